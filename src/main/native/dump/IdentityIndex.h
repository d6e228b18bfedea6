// The index of one dump's records by identity hash (JVMTI
// GetObjectHashCode, which never changes for an object's lifetime): hash to
// record number, equal hashes told apart by the caller (IsSameObject
// against the object held for each candidate, see ObjectHolder.h).
//
// The index is split into shards by hash, each with 8-byte entries (the
// hash and the record's number) and linear probing. Once several threads
// walk the heap (setConcurrent), lookups stay free of locks: an entry is
// complete before it is published, and a shard that grows publishes a new
// table and keeps the old one until every thread that reads the index has
// been seen outside of it since (each reader says so between its batches of
// work, and while it waits). Insertions take their shard's lock (Insertion)
// and look again under it, so that every entity gets one record only.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace peldor {

class IdentityIndex {
    struct Shard;

  public:
    // Sized, a dump after another, from the records the last one made.
    explicit IdentityIndex(const std::atomic<std::size_t>& recordsOfLastDump);
    IdentityIndex(const IdentityIndex&) = delete;
    IdentityIndex& operator=(const IdentityIndex&) = delete;
    ~IdentityIndex();

    // Before the suspension. `alone`: the dumping thread walks alone (its
    // first tables then go on huge pages, see firstTables_).
    void prepare(bool alone);

    // From here on several threads use the index at once: `readers` of
    // them, numbered from 0, each saying when it holds nothing of it.
    // Reader 0 (the dumping thread) reads from now on, the others once they
    // say quiescent.
    void setConcurrent(int readers);
    // Reader `reader` reads no table now: what shards outgrew before may go.
    void quiescent(int reader) {
        if (reader < 0 || reader >= readerCount_) return;
        readers_[reader].seen.store(epoch_.load(std::memory_order_seq_cst),
                                    std::memory_order_seq_cst);
        if (retiredCount_.load(std::memory_order_relaxed) != 0) reclaim();
    }
    // Reader `reader` reads nothing of the index until it says quiescent.
    void idle(int reader) {
        if (reader < 0 || reader >= readerCount_) return;
        readers_[reader].seen.store(IDLE, std::memory_order_seq_cst);
        if (retiredCount_.load(std::memory_order_relaxed) != 0) reclaim();
    }
    // Frees the tables that shards outgrew while several threads used them.
    // Only while no other thread can be reading the index.
    void freeRetired();
    bool concurrent() const { return concurrent_; }

    // The number of the record with hash `hash` for which `same(number)`
    // holds, 0 when there is none. Free of locks also when the index is
    // shared: a miss because the shard grew meanwhile is caught by an
    // Insertion, which looks again under the lock.
    template <typename Same>
    std::uint32_t find(jint hash, const Same& same) const {
        return probe(shardOf(hash).table.load(std::memory_order_acquire), hash, same);
    }
    // The numbers of every record with hash `hash`. Only while no other
    // thread inserts.
    void numbersWithHash(jint hash, std::vector<std::uint32_t>& numbers) const;

    // Brings the entry for `hash` towards the cache: a walk that knows the
    // next hashes early overlaps their cache misses.
    void prefetch(jint hash) const {
        const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
        if (table != nullptr) __builtin_prefetch(&table[slotOf(table, hash)]);
    }
    // The number in the entry where the probe for `hash` starts, when that
    // entry has the hash (the likely record, for prefetching it); else 0.
    std::uint32_t likelyNumber(jint hash) const {
        const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
        if (table == nullptr) return 0;
        const Entry entry = load(table[slotOf(table, hash)]);
        if (entry != 0 && static_cast<jint>(static_cast<std::uint32_t>(entry)) == hash) {
            return static_cast<std::uint32_t>(entry >> 32);
        }
        return 0;
    }

    // The shard of one hash, held for inserting into it: locked while the
    // index is shared.
    class Insertion {
      public:
        Insertion(IdentityIndex& index, jint hash)
            : index_(index),
              shard_(index.shardOf(hash)),
              hash_(hash),
              hold_(shard_.lock, std::defer_lock) {
            if (index.concurrent_) hold_.lock();
        }
        Insertion(const Insertion&) = delete;
        Insertion& operator=(const Insertion&) = delete;

        // As IdentityIndex::find, under the lock.
        template <typename Same>
        std::uint32_t find(const Same& same) const {
            return probe(shard_.table.load(std::memory_order_relaxed), hash_, same);
        }
        // Room for one more entry: false without memory.
        bool makeRoom() { return index_.makeRoom(shard_); }
        // After makeRoom.
        void add(std::uint32_t number) {
            insert(shard_.table.load(std::memory_order_relaxed), hash_, number);
            ++shard_.used;
        }
        // The entry of record `from` names record `to` from here on.
        void renumber(std::uint32_t from, std::uint32_t to) {
            index_.replace(shard_, hash_, from, to);
        }

      private:
        IdentityIndex& index_;
        Shard& shard_;
        const jint hash_;
        std::unique_lock<std::mutex> hold_;
    };

    // Frees every table.
    void release();

  private:
    using Entry = std::uint64_t;  // (record number << 32) | hash; 0: empty
    static constexpr unsigned SHARD_BITS = 6;
    static constexpr std::size_t SHARDS = std::size_t(1) << SHARD_BITS;
    // Linear probing over 8-byte entries stays within a cache line or two up
    // to this load.
    static constexpr std::size_t LOAD_PERCENT = 70;

    // A shard's table: entry 0 holds log2 of the capacity, so that a reader
    // needs nothing but the table it loaded; the slots follow.
    // The table's address, which every lookup reads, has a cache line of
    // its own: the lock and the count, which every insertion writes, are on
    // the next, and no two shards share a line.
    struct alignas(64) Shard {
        std::atomic<Entry*> table{nullptr};
        alignas(64) std::mutex lock;
        std::size_t used = 0;
    };
    // A table outgrown while other threads might still read it, and the
    // epoch it was replaced in: it goes once every reader has been seen in
    // that epoch or a later one.
    struct Retired {
        Entry* table;
        std::uint64_t epoch;
    };
    static constexpr std::uint64_t IDLE = ~std::uint64_t(0);
    struct alignas(64) ReaderSlot {
        std::atomic<std::uint64_t> seen{IDLE};
    };
    void reclaim();

    static std::uint64_t mixed(jint hash) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) * 0x9E3779B97F4A7C15ull;
    }
    const Shard& shardOf(jint hash) const { return shards_[mixed(hash) >> (64 - SHARD_BITS)]; }
    Shard& shardOf(jint hash) { return shards_[mixed(hash) >> (64 - SHARD_BITS)]; }
    static std::size_t capacityOf(const Entry* table) { return std::size_t(1) << table[0]; }
    // The slot (1 to capacity) where the probe for `hash` starts.
    static std::size_t slotOf(const Entry* table, jint hash) {
        return 1 + static_cast<std::size_t>((mixed(hash) << SHARD_BITS) >> (64 - table[0]));
    }
    static Entry load(const Entry& entry) { return __atomic_load_n(&entry, __ATOMIC_ACQUIRE); }
    static void store(Entry& entry, Entry value) {
        __atomic_store_n(&entry, value, __ATOMIC_RELEASE);
    }

    template <typename Same>
    static std::uint32_t probe(const Entry* table, jint hash, const Same& same) {
        if (table == nullptr) return 0;
        const std::size_t capacity = capacityOf(table);
        for (std::size_t i = slotOf(table, hash);; i = i == capacity ? 1 : i + 1) {
            const Entry entry = load(table[i]);
            if (entry == 0) return 0;
            if (static_cast<jint>(static_cast<std::uint32_t>(entry)) != hash) continue;
            const auto candidate = static_cast<std::uint32_t>(entry >> 32);
            if (same(candidate)) return candidate;
        }
    }
    bool makeRoom(Shard& shard) {
        const Entry* table = shard.table.load(std::memory_order_relaxed);
        if (table != nullptr && (shard.used + 1) * 100 <= capacityOf(table) * LOAD_PERCENT) {
            return true;
        }
        return grow(shard);
    }
    // A new table for `shard`, its first or one twice as big.
    bool grow(Shard& shard);
    static void insert(Entry* table, jint hash, std::uint32_t number) {
        const std::size_t capacity = capacityOf(table);
        std::size_t i = slotOf(table, hash);
        while (table[i] != 0) i = i == capacity ? 1 : i + 1;
        store(table[i], (Entry(number) << 32) | static_cast<std::uint32_t>(hash));
    }
    // Shard `shard`'s part of the first tables, made with `capacity` when
    // there are none yet; `capacity` receives the one they have.
    Entry* firstTableOf(const Shard& shard, std::size_t& capacity);
    // Each shard's first capacity: room for the last dump's records, so that
    // the next dump of the same JVM starts with tables that hold as many
    // without growing.
    std::size_t firstCapacity() const;
    void freeTable(Entry* table);
    void replace(Shard& shard, jint hash, std::uint32_t from, std::uint32_t to);

    const std::atomic<std::size_t>& recordsOfLastDump_;
    bool concurrent_ = false;
    Shard shards_[SHARDS];
    ReaderSlot* readers_ = nullptr;  // in readersMemory_
    void* readersMemory_ = nullptr;
    int readerCount_ = 0;
    std::atomic<std::uint64_t> epoch_{1};
    std::atomic<std::size_t> retiredCount_{0};
    std::mutex retiredLock_;  // taken after a shard's lock, never before
    std::vector<Retired> retired_;
    // Every shard's first table, side by side in one mapping. On huge pages
    // where the dumping thread walks alone: its every lookup would wait for
    // a TLB miss. On small pages where walker threads share the walk: making
    // tens of megabytes of huge pages present took longer (the system
    // compacts memory for them) than their fewer TLB misses saved the
    // walker threads.
    Entry* firstTables_ = nullptr;
    std::size_t firstCapacity_ = 0;  // of each
    bool hugeFirstTables_ = true;
    std::mutex firstTablesLock_;
};

}  // namespace peldor
