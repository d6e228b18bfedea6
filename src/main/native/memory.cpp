/*
 * Hands out zero-filled blocks, small ones from calloc and large ones mapped by the platform, with
 * one live count and one test countdown shared by both kinds.
 */
#include "memory.h"

#include <cstdint>
#include <cstdlib>

#include "platform.h"

namespace peldor {

namespace {
long failCountdown = -1;
long live = 0;
}  // namespace

void* allocZeroed(std::size_t count, std::size_t size) {
    if (testhooks::allocationRefused()) return nullptr;
    // calloc(0, ...) may give null; an empty array is not a failure.
    void* memory = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
    if (memory != nullptr) ++live;
    return memory;
}

void* allocZeroedLarge(std::size_t count, std::size_t size) {
    if (testhooks::allocationRefused()) return nullptr;
    // Checked by division, since count * size could wrap and map too small a block.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* memory = platform::mapMemory(count * size == 0 ? 1 : count * size);
    if (memory != nullptr) ++live;
    return memory;
}

// count and size must be those of the allocation, because the length to unmap is computed from
// them again.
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
// Set to 2, the countdown lets two calls pass (2 to 1, 1 to 0); the third is refused and leaves
// -1, which turns it off.
bool allocationRefused() {
    return failCountdown >= 0 && failCountdown-- == 0;
}
void failAllocationAfter(long skipped) {
    failCountdown = skipped;
}
long liveAllocations() {
    return live;
}
}  // namespace testhooks

}  // namespace peldor
