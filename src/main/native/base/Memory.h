// Heap memory of the agent: zero-filled blocks, freed explicitly. Tests can
// make an allocation fail, a path that a real JVM process almost never takes.
#pragma once

#include <cstddef>

namespace peldor {

// Zero-filled memory for count elements of size bytes; null on failure.
void* allocZeroed(std::size_t count, std::size_t size);
void freeMemory(void* memory);

// For big blocks (the identity table, record chunks, queue buffers): zeroed
// pages from the system, given back to it when freed, so that a dump leaves
// no freed memory behind in the process. Freed with the size they were made
// with.
// `touched` and `hugePages` as for platform::mapMemory.
void* allocZeroedLarge(std::size_t count, std::size_t size, bool touched = false,
                       bool hugePages = false);
void freeLarge(void* memory, std::size_t count, std::size_t size);

template <typename T>
T* allocRecord() {
    return static_cast<T*>(allocZeroed(1, sizeof(T)));
}

namespace testhooks {
// True when the next allocation is to fail (and counts it as made).
bool allocationRefused();
// The allocation after `skipped` further successful ones fails; -1 turns this off.
void failAllocationAfter(long skipped);
// True once the allocation failAllocationAfter asked for failed.
bool allocationWasRefused();
// Allocations made and not yet freed, for leak checks in tests.
long liveAllocations();
}  // namespace testhooks

}  // namespace peldor
