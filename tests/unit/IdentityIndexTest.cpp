// The index of a dump's records by identity hash: every entry is found again
// after its shard grew, alone and shared; entities of one hash are told
// apart by the caller and listed together; an entry renumbered names its new
// record; growth refused for want of memory keeps what the shard held; and
// every table is freed, the outgrown ones of a shared index among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

#include "base/Memory.h"
#include "dump/IdentityIndex.h"

namespace {

using peldor::IdentityIndex;

// Record number n stands for entity n, as the object holder would tell.
struct IsEntity {
    std::uint32_t entity;
    bool operator()(std::uint32_t number) const { return number == entity; }
};

// Every 1000th entity shares one hash with the others of its kind.
constexpr jint SHARED_HASH = 7;
jint hashOf(std::uint32_t entity) {
    return entity % 1000 == 0 ? SHARED_HASH : static_cast<jint>(entity * 2654435761u);
}

bool add(IdentityIndex& index, std::uint32_t entity) {
    IdentityIndex::Insertion insertion(index, hashOf(entity));
    if (insertion.find(IsEntity{entity}) != 0) return true;
    if (!insertion.makeRoom()) return false;
    insertion.add(entity);
    return true;
}

class IdentityIndexTest : public ::testing::Test {
  protected:
    void SetUp() override { allocations_ = peldor::testhooks::liveAllocations(); }
    void TearDown() override {
        peldor::testhooks::failAllocationAfter(-1);
        EXPECT_EQ(peldor::testhooks::liveAllocations(), allocations_) << "memory not freed";
    }

    std::atomic<std::size_t> recordsOfLastDump_{0};

  private:
    long allocations_ = 0;
};

// 10^5 entries where a first table holds 2^14: every shard grows several
// times, and a shared index keeps each outgrown table until the readers
// have been seen outside it.
TEST_F(IdentityIndexTest, EveryEntryIsFoundAgainAfterItsShardGrew) {
    constexpr std::uint32_t COUNT = 100000;
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared by two readers" : "alone");
        IdentityIndex index(recordsOfLastDump_);
        index.prepare(!shared);
        if (shared) index.setConcurrent(2);
        for (std::uint32_t n = 1; n <= COUNT; ++n) ASSERT_TRUE(add(index, n)) << n;
        for (std::uint32_t n = 1; n <= COUNT; ++n) {
            ASSERT_EQ(index.find(hashOf(n), IsEntity{n}), n);
        }
        EXPECT_EQ(index.find(hashOf(COUNT + 1), IsEntity{COUNT + 1}), 0u);
        std::vector<std::uint32_t> numbers;
        index.numbersWithHash(SHARED_HASH, numbers);
        std::sort(numbers.begin(), numbers.end());
        std::vector<std::uint32_t> expected;
        for (std::uint32_t n = 1000; n <= COUNT; n += 1000) expected.push_back(n);
        EXPECT_EQ(numbers, expected);
        index.quiescent(0);
        index.quiescent(1);
    }
}

// A plain record replaced by a class record: the entry names the new number.
TEST_F(IdentityIndexTest, AnEntryRenumberedNamesItsNewRecord) {
    IdentityIndex index(recordsOfLastDump_);
    for (std::uint32_t n = 1; n <= 3000; ++n) ASSERT_TRUE(add(index, n));
    constexpr std::uint32_t BIG = 0x80000000u;
    {
        IdentityIndex::Insertion insertion(index, hashOf(2000));
        insertion.renumber(2000, BIG | 1);
    }
    EXPECT_EQ(index.find(hashOf(2000), IsEntity{BIG | 1}), BIG | 1);
    EXPECT_EQ(index.find(hashOf(2000), IsEntity{2000}), 0u);
    // Its neighbours of the same hash keep theirs.
    EXPECT_EQ(index.find(hashOf(1000), IsEntity{1000}), 1000u);
    EXPECT_EQ(index.find(hashOf(3000), IsEntity{3000}), 3000u);
}

// The growth that memory refuses fails the insertion and nothing else: the
// shard keeps its table, and growth goes on once memory is there again.
TEST_F(IdentityIndexTest, GrowthRefusedKeepsWhatTheShardHeld) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared" : "alone");
        IdentityIndex index(recordsOfLastDump_);
        if (shared) index.setConcurrent(1);
        ASSERT_TRUE(add(index, 1));  // the first tables
        peldor::testhooks::failAllocationAfter(0);
        std::uint32_t added = 1;
        while (add(index, added + 1)) ++added;
        EXPECT_TRUE(peldor::testhooks::allocationWasRefused());
        EXPECT_GT(added, 1u);
        peldor::testhooks::failAllocationAfter(-1);
        for (std::uint32_t n = 1; n <= added; ++n) ASSERT_EQ(index.find(hashOf(n), IsEntity{n}), n);
        for (std::uint32_t n = added + 1; n <= 50000; ++n) ASSERT_TRUE(add(index, n)) << n;
        for (std::uint32_t n = 1; n <= 50000; ++n) ASSERT_EQ(index.find(hashOf(n), IsEntity{n}), n);
    }
}

}  // namespace
