// First-in, first-out work queues: a circular buffer of fixed-size items that
// doubles when full. One slot always stays free, so a queue of capacity c holds
// at most c - 1 items.
#pragma once

#include <cstdint>
#include <memory>

namespace peldor {

struct Queue {
    std::uint8_t* items;
    std::int32_t head;
    std::int32_t tail;
    std::int32_t capacity;
    std::int32_t itemSize;
    std::int32_t id;
};

// `id` names the queue in the line said when it grows.
Queue* createQueue(std::int32_t id, int capacity, int itemSize);
int enqueue(const void* item, Queue* queue);
int dequeue(void* out, Queue* queue);
int growQueue(Queue* queue);
int destroyQueue(Queue* queue);

// A queue owned: destroyed with its owner.
struct QueueDestroyer {
    void operator()(Queue* queue) const { destroyQueue(queue); }
};
using OwnedQueue = std::unique_ptr<Queue, QueueDestroyer>;

inline std::int32_t queueLength(const Queue* queue) {
    std::int32_t n = queue->tail - queue->head;
    return n < 0 ? n + queue->capacity : n;
}

}  // namespace peldor
