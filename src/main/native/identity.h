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
// global reference is allocated under one lock. Where the Java heap has no
// room to spare for such an array, the chunk holds one global reference per
// record instead. The table holds 8-byte entries: the hash and the record's
// number.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "agent.h"
#include "records.h"

namespace peldor {

class ObjectIdentity {
  public:
    ObjectIdentity() = default;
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

    // The record of `object`, null when it has none.
    Found find(JNIEnv* jni, jobject object) {
        jint hash = 0;
        jvmtiError err = jvmti->GetObjectHashCode(object, &hash);
        if (err != JVMTI_ERROR_NONE) return {nullptr, 0, err, 0};
        std::uint32_t number = 0;
        JObject* record = find(jni, object, hash, number);
        return {record, hash, JVMTI_ERROR_NONE, number};
    }
    // The same, with the hash already read; `number` receives the record's.
    JObject* find(JNIEnv* jni, jobject object, jint hash, std::uint32_t& number);

    // Records are also known by their number, 4 bytes where a pointer takes 8.
    JObject* recordOf(std::uint32_t number) const {
        if ((number & BIG) != 0) return &bigRecords_[number & ~BIG]->header;
        const std::uint32_t i = number - 1;
        return &chunks_[i >> CHUNK_BITS].records[i & (CHUNK - 1)];
    }

    // A local reference to the entity of record `number`, the caller's to
    // delete (or its local frame's); null when the JVM could not give one.
    jobject objectOf(JNIEnv* jni, std::uint32_t number) const;

    // Brings the table's entry for `hash` towards the cache: a walk that
    // knows the next hashes early overlaps their cache misses.
    void prefetch(jint hash) const {
        if (table_ != nullptr) __builtin_prefetch(&table_[slotOf(hash)]);
    }
    // The next step of the same: once the entry is near, the record of an
    // entry with that hash.
    void prefetchRecord(jint hash) const {
        if (table_ == nullptr) return;
        const Entry entry = table_[slotOf(hash)];
        if (entry != 0 && static_cast<jint>(static_cast<std::uint32_t>(entry)) == hash) {
            __builtin_prefetch(recordOf(static_cast<std::uint32_t>(entry >> 32)));
        }
    }

    // A new plain record for `object`, whose hash `find` gave; the table
    // holds the object. Null when memory or a reference to hold it cannot be
    // had (`referenceFailed` tells which).
    JObject* addObject(JNIEnv* jni, jobject object, jint hash, bool& referenceFailed,
                       std::uint32_t& number);

    // A new class or loader record of `size` bytes (an EntityRecord first),
    // `kind` and a global reference of its own. When `replaced` is given (a
    // plain record of the same entity), the new record takes over its header
    // and stands in the table in its place; `replaced` is marked
    // STATE_REPLACED. `object` may be null only for the bootstrap loader,
    // which is not in the table.
    EntityRecord* addBigRecord(JNIEnv* jni, jobject object, jint hash, std::size_t size, RecordKind kind,
                          JObject* replaced, bool& referenceFailed);

    // Records made so far (plain and big).
    std::size_t recordCount() const { return objectCount_ + bigRecords_.size(); }

    // Chunks whose objects are held in a Java array, and those held by
    // global references (the heap had no room).
    std::size_t arrayChunks() const;
    std::size_t referenceChunks() const { return chunks_.size() - arrayChunks(); }

    // Deletes every global reference and frees every record and the table.
    void release(JNIEnv* jni);

    // Forgets the size the last dump needed (tests start each from scratch).
    static void forgetLastDump();

  private:
    using Entry = std::uint64_t;  // (record number << 32) | hash; 0: empty
    static constexpr std::uint32_t BIG = 0x80000000u;
    // 2^14 records: the chunk's Java array (64 or 128 KB) stays below the
    // size a collector treats as a huge object even in its smallest regions.
    static constexpr std::size_t CHUNK_BITS = 14;
    static constexpr std::size_t CHUNK = std::size_t(1) << CHUNK_BITS;

    std::size_t slotOf(jint hash) const {
        return static_cast<std::size_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) *
             0x9E3779B97F4A7C15ull) >>
            shift_);
    }
    // The records of one chunk and the objects behind them: `array` (a
    // global reference to an Object[] of CHUNK elements), or else `globals`
    // (a global reference per record).
    struct Chunk {
        JObject* records;
        jobjectArray array;
        jobject* globals;
    };

    bool makeRoom();
    void insert(jint hash, std::uint32_t number);
    void replace(jint hash, std::uint32_t from, std::uint32_t to);
    bool addChunk(JNIEnv* jni);
    bool sameObject(JNIEnv* jni, std::uint32_t number, jobject object) const;
    bool heapHasRoom(JNIEnv* jni, std::size_t bytes);

    Entry* table_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two
    std::size_t used_ = 0;
    unsigned shift_ = 64;
    std::vector<Chunk> chunks_;
    std::size_t objectCount_ = 0;
    std::vector<EntityRecord*> bigRecords_;
    // java.lang.Object, for the chunks' arrays; java.lang.Runtime, to see
    // how much room the heap has. Global references, made on first use.
    jclass objectClass_ = nullptr;
    jclass runtimeClass_ = nullptr;
    bool heapFull_ = false;  // once refused, no array is asked for again
};

}  // namespace peldor
