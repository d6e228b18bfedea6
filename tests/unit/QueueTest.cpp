// The work queues: first in, first out across wrap-around and growth, growth
// before the insert that would fill the queue, with its console line, and
// the numbers of the queues a dump makes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "UnitSupport.h"
#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "dump/Queue.h"

namespace {

using peldor::Queue;

// Every test frees the queues it made.
class QueueTest : public ::testing::Test {
  protected:
    void SetUp() override { allocations_ = peldor::testhooks::liveAllocations(); }
    void TearDown() override {
        peldor::testhooks::failAllocationAfter(-1);
        EXPECT_EQ(peldor::testhooks::liveAllocations(), allocations_) << "memory not freed";
    }

    // Items are as wide as the queue's (a pointer's width for the tag queue):
    // a number goes in as its low bytes and comes out widened again.
    static std::string enqueueAll(Queue* queue, const std::vector<std::int64_t>& items) {
        return unittest::captureStdout([&] {
            for (std::int64_t item : items) {
                std::uint8_t bytes[8];
                std::memcpy(bytes, &item, sizeof bytes);
                EXPECT_EQ(peldor::enqueue(bytes, queue), 1);
            }
        });
    }
    static std::vector<std::int64_t> dequeueAll(Queue* queue) {
        const auto width = static_cast<std::size_t>(queue->itemSize);
        std::vector<std::int64_t> items;
        std::uint8_t bytes[8];
        std::memset(bytes, 0xFF, sizeof bytes);
        while (peldor::dequeue(bytes, queue) == 1) {
            std::int64_t item = 0;
            std::memcpy(&item, bytes, width);
            items.push_back(item);
            std::memset(bytes, 0xFF, sizeof bytes);
        }
        EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + width),
                  std::vector<std::uint8_t>(width, 0))
            << "an empty dequeue zeroes its output";
        return items;
    }
    static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> items;
        for (std::int64_t i = from; i <= to; ++i) items.push_back(i);
        return items;
    }

  private:
    long allocations_ = 0;
};

TEST_F(QueueTest, GrowsBeforeStoringTheItemThatWouldFillIt) {
    Queue* queue = peldor::createQueue(1, 10, sizeof(std::int64_t));
    const std::string id = std::to_string(queue->id);

    EXPECT_EQ(enqueueAll(queue, range(1, 9)), "") << "9 items fit into capacity 10";
    EXPECT_EQ(queue->capacity, 10);
    EXPECT_EQ(enqueueAll(queue, {10}), id + " doubled 20 \n");
    EXPECT_EQ(queue->capacity, 20);
    EXPECT_EQ(queue->head, 0);
    EXPECT_EQ(queue->tail, 10);
    EXPECT_EQ(peldor::queueLength(queue), 10);

    EXPECT_EQ(dequeueAll(queue), range(1, 10));
    peldor::destroyQueue(queue);
}

TEST_F(QueueTest, KeepsItsOrderWhenGrowingWithItsItemsWrappedAroundTheEnd) {
    const int capacity = 5;
    for (int shift = 0; shift < capacity; ++shift) {
        SCOPED_TRACE("head moved by " + std::to_string(shift));
        Queue* queue = peldor::createQueue(1, capacity, sizeof(std::int64_t));
        // Move head and tail forward so that the next items wrap around.
        EXPECT_EQ(enqueueAll(queue, range(-shift, -1)), "");
        EXPECT_EQ(dequeueAll(queue), range(-shift, -1));
        ASSERT_EQ(queue->head, shift);

        EXPECT_EQ(enqueueAll(queue, range(1, 4)), "");
        if (shift > 1) {
            EXPECT_GT(queue->head, queue->tail) << "the items wrap around the end";
        }
        EXPECT_EQ(enqueueAll(queue, {5}), std::to_string(queue->id) + " doubled 10 \n");
        EXPECT_EQ(enqueueAll(queue, range(6, 9)), "");
        EXPECT_EQ(enqueueAll(queue, {10}), std::to_string(queue->id) + " doubled 20 \n");
        EXPECT_EQ(dequeueAll(queue), range(1, 10));
        peldor::destroyQueue(queue);
    }
}

TEST_F(QueueTest, ItemsAreCopiedInAndOutByValue) {
    struct Item {
        std::int64_t a;
        std::int32_t b;
        char text[12];
    };
    Queue* queue = peldor::createQueue(1, 3, sizeof(Item));
    Item in{0x0102030405060708, -7, "queued"};
    peldor::enqueue(&in, queue);
    in.a = 0;
    std::strcpy(in.text, "changed");

    Item out{};
    EXPECT_EQ(peldor::dequeue(&out, queue), 1);
    EXPECT_EQ(out.a, 0x0102030405060708);
    EXPECT_EQ(out.b, -7);
    EXPECT_STREQ(out.text, "queued");
    peldor::destroyQueue(queue);
}

TEST_F(QueueTest, CapacityOneIsFullWhileEmptyAndGrowsOnTheFirstEnqueue) {
    Queue* queue = peldor::createQueue(1, 1, sizeof(std::int64_t));
    EXPECT_EQ(enqueueAll(queue, {42}), std::to_string(queue->id) + " doubled 2 \n");
    EXPECT_EQ(queue->capacity, 2);
    EXPECT_EQ(dequeueAll(queue), std::vector<std::int64_t>{42});
    EXPECT_EQ(enqueueAll(queue, {43}), "");
    EXPECT_EQ(enqueueAll(queue, {44}), std::to_string(queue->id) + " doubled 4 \n");
    EXPECT_EQ(dequeueAll(queue), (std::vector<std::int64_t>{43, 44}));
    peldor::destroyQueue(queue);
}

TEST_F(QueueTest, DequeueFromAnEmptyQueueReturnsZeroAndZeroesItsItem) {
    constexpr int ITEM_SIZE = 24;
    Queue* queue = peldor::createQueue(1, 4, ITEM_SIZE);
    std::uint8_t item[ITEM_SIZE];
    std::memset(item, 0xAB, sizeof item);
    peldor::enqueue(item, queue);

    std::uint8_t out[ITEM_SIZE + 8];
    std::memset(out, 0xCD, sizeof out);
    EXPECT_EQ(peldor::dequeue(out, queue), 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + ITEM_SIZE),
              std::vector<std::uint8_t>(ITEM_SIZE, 0xAB));

    // `out` still holds the item that came out; the empty dequeue clears it.
    EXPECT_EQ(peldor::dequeue(out, queue), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + ITEM_SIZE),
              std::vector<std::uint8_t>(ITEM_SIZE, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(out + ITEM_SIZE, out + sizeof out),
              std::vector<std::uint8_t>(8, 0xCD))
        << "only itemSize bytes are written";
    peldor::destroyQueue(queue);
}

// The four queues of a dump, as the dump request handler makes them.
// The queues a dump makes are numbered 1, 2 and 4 in every dump, as the line
// of a queue that grows names them (3 was a queue no dump uses), and each
// holds items of its own width: record numbers, class and loader records.
TEST_F(QueueTest, EveryDumpNumbersItsQueuesOneTwoAndFour) {
    peldor::Agent agent;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("dump " + std::to_string(round));
        peldor::Dump dump(agent, nullptr, std::chrono::seconds(1));
        EXPECT_EQ(unittest::captureStdout([&] { dump.createQueues(); }), "Creating dump \n");
        EXPECT_EQ(dump.objectQueue()->itemSize, 4);
        EXPECT_EQ(dump.classQueue()->itemSize, static_cast<int>(sizeof(void*)));
        EXPECT_EQ(dump.loaderQueue()->itemSize, static_cast<int>(sizeof(void*)));

        EXPECT_EQ(enqueueAll(dump.objectQueue(), range(1, 99)), "");
        EXPECT_EQ(enqueueAll(dump.objectQueue(), {100}), "1 doubled 200 \n");
        EXPECT_EQ(enqueueAll(dump.classQueue(), range(1, 100)), "2 doubled 200 \n");
        EXPECT_EQ(enqueueAll(dump.loaderQueue(), range(1, 10)), "4 doubled 20 \n");
        EXPECT_EQ(dequeueAll(dump.objectQueue()), range(1, 100));
        EXPECT_EQ(dequeueAll(dump.loaderQueue()), range(1, 10));
    }
}

TEST_F(QueueTest, AFailedAllocationPrintsItsMessageAndAbandonsTheDump) {
    std::string printed;
    peldor::testhooks::failAllocationAfter(1);  // the Queue itself, then its items fail
    printed = unittest::captureStdout(
        [] { EXPECT_THROW(peldor::createQueue(1, 4, 8), peldor::DumpAbandoned); });
    EXPECT_EQ(printed, "Problem with malloc \n");

    Queue* queue = peldor::createQueue(1, 2, sizeof(std::int64_t));
    EXPECT_EQ(enqueueAll(queue, {1}), "");
    peldor::testhooks::failAllocationAfter(0);
    printed = unittest::captureStdout([&] {
        std::int64_t item = 2;
        EXPECT_THROW(peldor::enqueue(&item, queue), peldor::DumpAbandoned);
    });
    EXPECT_EQ(printed, "Problem with malloc \n");
    // The queue is as it was: its item is still there and it can be destroyed.
    EXPECT_EQ(dequeueAll(queue), std::vector<std::int64_t>{1});
    peldor::destroyQueue(queue);
}

TEST_F(QueueTest, ANullQueuePrintsItsMessageAndAbandonsTheDump) {
    std::int64_t item = 1;
    const std::string printed = unittest::captureStdout([&] {
        EXPECT_THROW(peldor::enqueue(&item, nullptr), peldor::DumpAbandoned);
        EXPECT_THROW(peldor::dequeue(&item, nullptr), peldor::DumpAbandoned);
        EXPECT_THROW(peldor::growQueue(nullptr), peldor::DumpAbandoned);
    });
    EXPECT_EQ(printed,
              "null queue passed, abort \nnull queue passed, abort \nnull queue passed, abort \n");
}

}  // namespace
