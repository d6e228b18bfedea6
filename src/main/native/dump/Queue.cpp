/*
 * Moves fixed-size items by byte copy through a ring buffer, where head is the next slot to read
 * and tail the next to write. Enqueueing grows the ring before it would fill, so head equal to
 * tail can only mean empty. There is no locking here, so threads sharing a queue must take turns
 * by other means.
 */
#include "dump/Queue.h"

#include <cstring>

#include "base/Abandon.h"
#include "base/Console.h"
#include "base/Memory.h"

namespace peldor {

namespace {
void checkQueue(const Queue* queue) {
    if (queue == nullptr) abandonDump("null queue passed, abort \n");
}

// Buffers of a megabyte and more come from the system and go back to it.
constexpr std::size_t LARGE_BUFFER = std::size_t(1) << 20;

std::uint8_t* allocItems(std::size_t capacity, std::size_t itemSize) {
    void* items = capacity * itemSize >= LARGE_BUFFER ? allocZeroedLarge(capacity, itemSize)
                                                      : allocZeroed(capacity, itemSize);
    return static_cast<std::uint8_t*>(items);
}

// Capacity and item size must be those the buffer was allocated with: their product selects the
// matching way to free it.
void freeItems(std::uint8_t* items, std::size_t capacity, std::size_t itemSize) {
    if (capacity * itemSize >= LARGE_BUFFER) {
        freeLarge(items, capacity, itemSize);
    } else {
        freeMemory(items);
    }
}
}  // namespace

Queue* createQueue(std::int32_t id, int capacity, int itemSize) {
    auto* queue = allocRecord<Queue>();
    if (queue == nullptr) abandonDump("Problem with malloc \n");
    queue->items = allocItems(std::size_t(capacity), std::size_t(itemSize));
    if (queue->items == nullptr) {
        freeMemory(queue);
        abandonDump("Problem with malloc \n");
    }
    queue->id = id;
    queue->itemSize = itemSize;
    queue->capacity = capacity;
    queue->head = 0;
    queue->tail = 0;
    return queue;
}

int enqueue(const void* item, Queue* queue) {
    checkQueue(queue);
    // Growing replaces the buffer, so `item` must not point into this queue's own storage.
    if ((queue->tail + 1) % queue->capacity == queue->head) growQueue(queue);
    std::memcpy(queue->items + std::size_t(queue->tail) * queue->itemSize, item, queue->itemSize);
    queue->tail = (queue->tail + 1) % queue->capacity;
    return 1;
}

int dequeue(void* out, Queue* queue) {
    checkQueue(queue);
    if (queue->head == queue->tail) {
        // An empty queue still overwrites `out` with zeros, so the return value alone tells this
        // from an item that is all zeros.
        std::memset(out, 0, queue->itemSize);
        return 0;
    }
    std::memcpy(out, queue->items + std::size_t(queue->head) * queue->itemSize, queue->itemSize);
    queue->head = (queue->head + 1) % queue->capacity;
    return 1;
}

int growQueue(Queue* queue) {
    checkQueue(queue);
    std::int32_t capacity = queue->capacity;
    std::uint8_t* items = allocItems(std::size_t(capacity) * 2, std::size_t(queue->itemSize));
    if (items == nullptr) abandonDump("Problem with malloc \n");
    const std::size_t size = queue->itemSize;
    for (std::int32_t i = 0; i < capacity; ++i) {
        // Unwraps the ring so that the oldest item lands in slot 0; the free slot is copied along
        // harmlessly.
        std::memcpy(items + i * size, queue->items + ((queue->head + i) % capacity) * size, size);
    }
    freeItems(queue->items, std::size_t(capacity), std::size_t(queue->itemSize));
    say("%d doubled %d \n", queue->id, 2 * capacity);
    // Tail becomes the item count, worked out while head still has its old value: with capacity 8,
    // head 5 and tail 4, it is 8 - 5 + 4 = 7.
    queue->tail = queue->tail >= queue->head ? queue->tail - queue->head
                                             : capacity - queue->head + queue->tail;
    queue->head = 0;
    queue->items = items;
    queue->capacity = 2 * capacity;
    return 1;
}

int destroyQueue(Queue* queue) {
    freeItems(queue->items, std::size_t(queue->capacity), std::size_t(queue->itemSize));
    freeMemory(queue);
    return 1;
}

}  // namespace peldor
