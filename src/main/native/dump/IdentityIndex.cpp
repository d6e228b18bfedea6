#include "dump/IdentityIndex.h"

#include <new>

#include "base/Memory.h"

namespace peldor {

namespace {
// 64 shards: 2^14 entries in all, 128 KB for a first dump of a small heap.
constexpr std::size_t FIRST_SHARD_CAPACITY = std::size_t(1) << 8;
}  // namespace

IdentityIndex::IdentityIndex(const std::atomic<std::size_t>& recordsOfLastDump)
    : recordsOfLastDump_(recordsOfLastDump) {}

IdentityIndex::~IdentityIndex() {
    release();
}

void IdentityIndex::numbersWithHash(jint hash, std::vector<std::uint32_t>& numbers) const {
    const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
    if (table == nullptr) return;
    const std::size_t capacity = capacityOf(table);
    for (std::size_t i = slotOf(table, hash);; i = i == capacity ? 1 : i + 1) {
        const Entry entry = load(table[i]);
        if (entry == 0) return;
        if (static_cast<jint>(static_cast<std::uint32_t>(entry)) == hash) {
            numbers.push_back(static_cast<std::uint32_t>(entry >> 32));
        }
    }
}

bool IdentityIndex::grow(Shard& shard) {
    Entry* old = shard.table.load(std::memory_order_relaxed);
    const std::size_t oldCapacity = old != nullptr ? capacityOf(old) : 0;
    // Twice as big: four times would take fewer growths, each holding the
    // shard's walker threads back under its lock, but left a first dump's
    // table up to twice the size it needs.
    // A first table may have been made before the suspension: its capacity
    // is the one taken.
    std::size_t capacity = old == nullptr ? firstCapacity() : 2 * oldCapacity;
    if (concurrent_ && old != nullptr) {
        std::lock_guard<std::mutex> hold(retiredLock_);
        try {
            // Room for every shard's next one: each shard pushes its own
            // under its lock, after this.
            retired_.reserve(retired_.size() + SHARDS);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    auto* table =
        old == nullptr
            ? firstTableOf(shard, capacity)
            : static_cast<Entry*>(allocZeroedLarge(capacity + 1, sizeof(Entry), true, true));
    if (table == nullptr) return false;
    Entry bits = 0;
    while ((std::size_t(1) << bits) < capacity) ++bits;
    table[0] = bits;
    // The new table is filled before anyone sees it; a reader of the old one
    // finds what that held.
    for (std::size_t i = 1; i <= oldCapacity; ++i) {
        if (old[i] != 0) {
            insert(table, static_cast<jint>(static_cast<std::uint32_t>(old[i])),
                   static_cast<std::uint32_t>(old[i] >> 32));
        }
    }
    shard.table.store(table, std::memory_order_seq_cst);
    if (old != nullptr) {
        if (concurrent_) {
            // A reader seen in this epoch or later loaded the new table.
            const std::uint64_t epoch = epoch_.fetch_add(1, std::memory_order_seq_cst) + 1;
            std::lock_guard<std::mutex> hold(retiredLock_);
            retired_.push_back({old, epoch});  // room reserved above
            retiredCount_.store(retired_.size(), std::memory_order_relaxed);
        } else {
            freeTable(old);
        }
    }
    return true;
}

void IdentityIndex::setConcurrent(int readers) {
    concurrent_ = true;
    if (readers_ != nullptr || readers <= 0) return;
    // Without the slots the outgrown tables stay until freeRetired.
    void* memory = allocZeroed(static_cast<std::size_t>(readers) + 1, sizeof(ReaderSlot));
    if (memory == nullptr) return;
    // Aligned for the slots' own cache lines: allocZeroed's memory is
    // aligned for any scalar only.
    auto address = reinterpret_cast<std::uintptr_t>(memory);
    const std::uintptr_t aligned = (address + alignof(ReaderSlot) - 1) & ~(alignof(ReaderSlot) - 1);
    readersMemory_ = memory;
    readers_ = new (reinterpret_cast<void*>(aligned)) ReaderSlot[static_cast<std::size_t>(readers)];
    readerCount_ = readers;
    readers_[0].seen.store(epoch_.load(std::memory_order_seq_cst), std::memory_order_seq_cst);
}

void IdentityIndex::reclaim() {
    std::unique_lock<std::mutex> hold(retiredLock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another reader is at it
    std::uint64_t least = IDLE;
    for (int i = 0; i < readerCount_; ++i) {
        const std::uint64_t seen = readers_[i].seen.load(std::memory_order_seq_cst);
        if (seen < least) least = seen;
    }
    std::size_t kept = 0;
    for (const Retired& r : retired_) {
        if (r.epoch <= least) {
            freeTable(r.table);
        } else {
            retired_[kept++] = r;
        }
    }
    retired_.resize(kept);
    retiredCount_.store(kept, std::memory_order_relaxed);
}

std::size_t IdentityIndex::firstCapacity() const {
    std::size_t capacity = FIRST_SHARD_CAPACITY;
    while (capacity * LOAD_PERCENT * SHARDS < recordsOfLastDump_ * 100) capacity *= 2;
    return capacity;
}

// Every shard's first table has the same capacity: the last dump's records
// decide it for all.
IdentityIndex::Entry* IdentityIndex::firstTableOf(const Shard& shard, std::size_t& capacity) {
    std::unique_lock<std::mutex> hold(firstTablesLock_, std::defer_lock);
    if (concurrent_) hold.lock();
    if (firstTables_ == nullptr) {
        firstTables_ = static_cast<Entry*>(
            allocZeroedLarge(SHARDS * (capacity + 1), sizeof(Entry), true, hugeFirstTables_));
        if (firstTables_ == nullptr) return nullptr;
        firstCapacity_ = capacity;
    }
    capacity = firstCapacity_;
    return firstTables_ + static_cast<std::size_t>(&shard - shards_) * (capacity + 1);
}

// The first tables of a dump after another, sized from it, are made here:
// their pages are made present at once, which takes the longer the bigger
// the last dump was, and is better done while the application runs. A
// first dump's tables are small and grow.
void IdentityIndex::prepare(bool alone) {
    hugeFirstTables_ = alone;
    if (recordsOfLastDump_.load(std::memory_order_relaxed) != 0 && firstTables_ == nullptr) {
        std::size_t capacity = firstCapacity();
        firstTableOf(shards_[0], capacity);
    }
}

void IdentityIndex::freeRetired() {
    std::lock_guard<std::mutex> hold(retiredLock_);
    for (const Retired& r : retired_) freeTable(r.table);
    retired_.clear();
    retiredCount_.store(0, std::memory_order_relaxed);
}

void IdentityIndex::freeTable(Entry* table) {
    if (table == nullptr) return;
    // A first table goes with the others, in release.
    if (firstTables_ != nullptr && table >= firstTables_ &&
        table < firstTables_ + SHARDS * (firstCapacity_ + 1)) {
        return;
    }
    freeLarge(table, capacityOf(table) + 1, sizeof(Entry));
}

void IdentityIndex::replace(Shard& shard, jint hash, std::uint32_t from, std::uint32_t to) {
    Entry* table = shard.table.load(std::memory_order_relaxed);
    const std::size_t capacity = capacityOf(table);
    const Entry old = (Entry(from) << 32) | static_cast<std::uint32_t>(hash);
    for (std::size_t i = slotOf(table, hash); table[i] != 0; i = i == capacity ? 1 : i + 1) {
        if (table[i] == old) {
            store(table[i], (Entry(to) << 32) | static_cast<std::uint32_t>(hash));
            return;
        }
    }
}

void IdentityIndex::release() {
    freeRetired();
    for (Shard& shard : shards_) {
        freeTable(shard.table.load(std::memory_order_relaxed));
        shard.table.store(nullptr, std::memory_order_relaxed);
        shard.used = 0;
    }
    freeLarge(firstTables_, SHARDS * (firstCapacity_ + 1), sizeof(Entry));
    firstTables_ = nullptr;
    firstCapacity_ = 0;
    freeMemory(readersMemory_);
    readersMemory_ = nullptr;
    readers_ = nullptr;
    readerCount_ = 0;
    concurrent_ = false;
}

}  // namespace peldor
