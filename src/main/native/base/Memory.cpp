/*
 * Hands out zero-filled blocks, from calloc or as mapped pages, and counts those still live. Both
 * allocators first ask the test countdown whether to fail, and count a block only once they have
 * it.
 */
#include "base/Memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"

namespace peldor {

namespace {
// Atomic: the walker threads of a parallel walk allocate too.
std::atomic<long> failCountdown{-1};
std::atomic<long> live{0};
}  // namespace

void* allocZeroed(std::size_t count, std::size_t size) {
    if (testhooks::allocationRefused()) return nullptr;
    // calloc(0, ...) may give null; an empty array is not a failure.
    void* memory = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (memory != nullptr) ++live;
    return memory;
}

void* allocZeroedLarge(std::size_t count, std::size_t size, bool touched, bool hugePages) {
    if (testhooks::allocationRefused()) return nullptr;
    // Keeps count * size from wrapping: with 64-bit sizes, 2^61 elements of 8 bytes would come to
    // 0.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* memory = platform::mapMemory(count * size == 0 ? 1 : count * size, touched, hugePages);
    if (memory != nullptr) ++live;
    return memory;
}

void freeLarge(void* memory, std::size_t count, std::size_t size) {
    if (memory == nullptr) return;
    --live;
    platform::unmapMemory(memory, count * size == 0 ? 1 : count * size);
}

void freeMemory(void* memory) {
    if (memory == nullptr) return;
    --live;
    std::free(memory);
}

namespace testhooks {
// The countdown once the refusal came.
constexpr long REFUSED = -2;

bool allocationRefused() {
    // With 2 skipped, calls take the countdown from 2 to 1, 1 to 0, then 0 to REFUSED, and only
    // the third fails. A failed exchange reloads left, so two threads cannot both take the 0.
    long left = failCountdown.load(std::memory_order_relaxed);
    while (left >= 0 &&
           !failCountdown.compare_exchange_weak(left, left == 0 ? REFUSED : left - 1)) {
    }
    return left == 0;
}
bool allocationWasRefused() {
    return failCountdown == REFUSED;
}
void failAllocationAfter(long skipped) {
    failCountdown = skipped;
}
long liveAllocations() {
    return live;
}
}  // namespace testhooks

}  // namespace peldor
