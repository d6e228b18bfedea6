// Object identity for one dump, kept by the agent itself: a table keyed by
// each entity's identity hash (JVMTI GetObjectHashCode, which never changes
// for an object's lifetime), with equal hashes told apart by IsSameObject
// against the object the table holds for every record. Nothing is stored in
// the JVM's tag table, so a garbage collection during the dump costs nothing
// here: the objects held are updated by the collector like any other
// reference, and hashes do not move with the objects.
//
// Plain object records live in chunks, addressed by their number; class and
// class loader records, which are few and bigger, are allocated one by one and
// hold a global reference each. The objects of plain records are held per
// chunk in a Java Object[] of the dump's own, itself held by one global
// reference: storing into an array takes no lock in the JVM, where every
// global reference is allocated under one lock. The arrays are made before
// the dump suspends anything (prepare), as many as the heap can spare for
// the records expected; a chunk beyond them holds one global reference per
// record instead.
//
// The table is split into shards by hash, each with 8-byte entries (the hash
// and the record's number) and linear probing. Once several threads walk the
// heap (setConcurrent), lookups stay free of locks: an entry is complete
// before it is published, and a shard that grows publishes a new table and
// keeps the old one until every thread that reads the table has been seen
// outside of it since (each reader says so between its batches of work,
// and while it waits). Insertions take their shard's lock and look again
// under it, so that every entity gets one record only.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "agent.h"
#include "javaClasses.h"
#include "records.h"

namespace peldor {

class ObjectIdentity {
  public:
    // With the agent whose JVMTI environment it reads hashes with, and which
    // keeps the count of records from one dump to the next.
    explicit ObjectIdentity(Agent& agent);
    ObjectIdentity(const ObjectIdentity&) = delete;
    ObjectIdentity& operator=(const ObjectIdentity&) = delete;
    ~ObjectIdentity();

    // What a lookup found. `error` is GetObjectHashCode's result; on failure
    // the entity has no identity this dump can keep, and `record` is null.
    struct Found {
        JObject* record;
        jint hash;
        jvmtiError error;
        std::uint32_t number;  // the record's number, 0 when there is none
    };

    // Before the suspension: makes the Java arrays that will hold the
    // objects (a dump allocates nothing in the Java heap afterwards).
    // `alone`: the dumping thread walks alone (its first tables then go on
    // huge pages, see firstTables_).
    void prepare(JNIEnv* jni, JavaClasses& classes, bool alone);

    // From here on several threads use the table at once: `readers` of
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
    // Reader `reader` reads nothing of the table until it says quiescent.
    void idle(int reader) {
        if (reader < 0 || reader >= readerCount_) return;
        readers_[reader].seen.store(IDLE, std::memory_order_seq_cst);
        if (retiredCount_.load(std::memory_order_relaxed) != 0) reclaim();
    }
    // Frees the tables that shards outgrew while several threads used them.
    // Only while no other thread can be reading the table.
    void freeRetired();
    bool concurrent() const { return concurrent_; }

    // The record of `object`, null when it has none.
    Found find(JNIEnv* jni, jobject object) {
        jint hash = 0;
        jvmtiError err = agent_.jvmti->GetObjectHashCode(object, &hash);
        if (err != JVMTI_ERROR_NONE) return {nullptr, 0, err, 0};
        std::uint32_t number = 0;
        JObject* record = find(jni, object, hash, number);
        return {record, hash, JVMTI_ERROR_NONE, number};
    }
    // The same, with the hash already read; `number` receives the record's.
    JObject* find(JNIEnv* jni, jobject object, jint hash, std::uint32_t& number) const;

    // The numbers of every record whose entity has identity hash `hash`.
    // Only while no other thread adds records.
    void numbersWithHash(jint hash, std::vector<std::uint32_t>& numbers) const;

    // Records are also known by their number, 4 bytes where a pointer takes 8.
    JObject* recordOf(std::uint32_t number) const {
        if ((number & BIG) != 0) {
            const std::uint32_t i = number & ~BIG;
            return &bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->header;
        }
        const std::uint32_t i = number - 1;
        return &chunks_[i >> CHUNK_BITS].records.load(std::memory_order_relaxed)[i & (CHUNK - 1)];
    }

    // Numbers of plain records (not of class and loader records) are given
    // out in rising order: those taken from `plainCount()` on are newer.
    static bool plainNumber(std::uint32_t number) { return (number & BIG) == 0; }
    std::size_t plainCount() const { return objectCount_.load(std::memory_order_relaxed); }
    // True when a plain record `number` may have been made: its chunk is
    // there (a number taken and never used may lie beyond the chunks).
    bool chunkOf(std::uint32_t number) const {
        const std::size_t c = (number - 1) >> CHUNK_BITS;
        return chunks_ != nullptr && c < MAX_CHUNKS &&
               chunks_[c].records.load(std::memory_order_acquire) != nullptr;
    }

    // A local reference to the entity of record `number`, the caller's to
    // delete (or its local frame's); null when the JVM could not give one.
    jobject objectOf(JNIEnv* jni, std::uint32_t number) const;

    // Brings the table's entry for `hash` towards the cache: a walk that
    // knows the next hashes early overlaps their cache misses.
    void prefetch(jint hash) const {
        const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
        if (table != nullptr) __builtin_prefetch(&table[slotOf(table, hash)]);
    }
    // The next step of the same: once the entry is near, the record of an
    // entry with that hash.
    void prefetchRecord(jint hash) const {
        const Entry* table = shardOf(hash).table.load(std::memory_order_acquire);
        if (table == nullptr) return;
        const Entry entry = load(table[slotOf(table, hash)]);
        if (entry != 0 && static_cast<jint>(static_cast<std::uint32_t>(entry)) == hash) {
            __builtin_prefetch(recordOf(static_cast<std::uint32_t>(entry >> 32)));
        }
    }

    // Record numbers a walker takes for itself, a run at a time: the
    // records and held objects of one walker then lie side by side, away
    // from those of the others.
    struct Numbers {
        std::size_t next = 0;
        std::size_t end = 0;
    };

    // A plain record for `object`, whose hash `find` gave, made from
    // `initial`: the table holds the object from here on. Concurrently,
    // another thread may have made the object's record since the caller
    // looked: that one is returned, with `made` false. Null when memory or a
    // reference to hold the object cannot be had (`referenceFailed` tells
    // which).
    JObject* addObject(JNIEnv* jni, jobject object, jint hash, const JObject& initial,
                       Numbers& numbers, bool& referenceFailed, std::uint32_t& number, bool& made);

    // A new class or loader record of `size` bytes (an EntityRecord first),
    // `kind` and a global reference of its own. When `replaced` is given (a
    // plain record of the same entity), the new record takes over its header
    // and stands in the table in its place; `replaced` is marked
    // STATE_REPLACED. `object` may be null only for the bootstrap loader,
    // which is not in the table. Concurrently, the caller holds the dump's
    // class lock, and a plain record that another walker made for the entity
    // after the caller looked is replaced in the same way: every entity has
    // one record.
    EntityRecord* addBigRecord(JNIEnv* jni, jobject object, jint hash, std::size_t size,
                               RecordKind kind, JObject* replaced, bool& referenceFailed);

    // Records made so far (plain and big).
    std::size_t recordCount() const {
        return objectCount_.load(std::memory_order_relaxed) + bigCount_;
    }

    // Chunks whose objects are held in a Java array, and those held by
    // global references (the heap had no room).
    std::size_t arrayChunks() const;
    std::size_t referenceChunks() const { return chunkCount() - arrayChunks(); }

    // Deletes every global reference and frees every record and the table.
    void release(JNIEnv* jni);

  private:
    Agent& agent_;
    using Entry = std::uint64_t;  // (record number << 32) | hash; 0: empty
    static constexpr std::uint32_t BIG = 0x80000000u;
    // 2^14 records: the chunk's Java array (64 or 128 KB) stays below the
    // size a collector treats as a huge object even in its smallest regions.
    static constexpr std::size_t CHUNK_BITS = 14;
    static constexpr std::size_t CHUNK = std::size_t(1) << CHUNK_BITS;
    static constexpr std::size_t MAX_CHUNKS = (std::size_t(1) << 31) >> CHUNK_BITS;
    static constexpr std::size_t NUMBERS_RUN = 256;
    static constexpr unsigned SHARD_BITS = 6;
    static constexpr std::size_t SHARDS = std::size_t(1) << SHARD_BITS;

    // The records of one chunk and the objects behind them: `array` (a
    // global reference to an Object[] of CHUNK elements), or else `globals`
    // (a global reference per record). Published by `records`.
    struct Chunk {
        std::atomic<JObject*> records;
        jobjectArray array;
        jobject* globals;
    };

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

    std::uint32_t probe(JNIEnv* jni, const Entry* table, jobject object, jint hash) const;
    bool makeRoom(Shard& shard);
    static void insert(Entry* table, jint hash, std::uint32_t number);
    // Shard `shard`'s part of the first tables, made with `capacity` when
    // there are none yet; `capacity` receives the one they have.
    Entry* firstTableOf(const Shard& shard, std::size_t& capacity);
    // Each shard's first capacity: room for the last dump's records, so that
    // the next dump of the same JVM starts with tables that hold as many
    // without growing.
    std::size_t firstCapacity() const;
    void freeTable(Entry* table);
    void replace(Shard& shard, jint hash, std::uint32_t from, std::uint32_t to);
    bool ensureChunk(std::size_t index);
    bool holdObject(JNIEnv* jni, std::uint32_t number, jobject object);
    bool sameObject(JNIEnv* jni, std::uint32_t number, jobject object) const;
    std::size_t chunkCount() const;

    bool concurrent_ = false;
    Shard shards_[SHARDS];
    ReaderSlot* readers_ = nullptr;  // in readersMemory_
    void* readersMemory_ = nullptr;
    int readerCount_ = 0;
    std::atomic<std::uint64_t> epoch_{1};
    std::atomic<std::size_t> retiredCount_{0};
    std::mutex retiredLock_;  // taken after a shard's lock, never before
    std::vector<Retired> retired_;
    Chunk* chunks_ = nullptr;  // MAX_CHUNKS of them, made on first use
    std::atomic<std::size_t> objectCount_{0};
    std::mutex chunkLock_;
    // Every shard's first table, side by side in one mapping. On huge pages
    // where the dumping thread walks alone: its every lookup would wait for
    // a TLB miss. On small pages where walkers share the walk: making tens
    // of megabytes of huge pages present took longer (the system compacts
    // memory for them) than their fewer TLB misses saved the walkers.
    Entry* firstTables_ = nullptr;
    std::size_t firstCapacity_ = 0;  // of each
    bool hugeFirstTables_ = true;
    std::mutex firstTablesLock_;
    // Big records in chunks of pointers, so that a reader never sees a
    // container move; MAX_BIG_CHUNKS of them, made on first use.
    static constexpr std::size_t MAX_BIG_CHUNKS = 1024;
    EntityRecord*** bigChunks_ = nullptr;
    std::size_t bigCount_ = 0;
    // The arrays prepare made (global references), taken by chunks in order.
    jobjectArray* spareArrays_ = nullptr;
    std::size_t spareCount_ = 0;
    std::size_t sparesUsed_ = 0;
};

}  // namespace peldor
