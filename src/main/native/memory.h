// Heap memory of the agent: zero-filled blocks, freed explicitly. Tests can
// make an allocation fail, a path that a real JVM process almost never takes.
#pragma once

#include <cstddef>

namespace peldor {

// Zero-filled memory for count elements of size bytes; null on failure.
void* allocZeroed(std::size_t count, std::size_t size);
void freeMemory(void* memory);

template <typename T>
T* allocRecord() {
    return static_cast<T*>(allocZeroed(1, sizeof(T)));
}

namespace testhooks {
// The allocation after `skipped` further successful ones fails; -1 turns this off.
void failAllocationAfter(long skipped);
// Allocations made and not yet freed, for leak checks in tests.
long liveAllocations();
}  // namespace testhooks

}  // namespace peldor
