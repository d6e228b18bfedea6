// Object identity for one dump, kept by the agent itself: an index keyed by
// each entity's identity hash (JVMTI GetObjectHashCode, which never changes
// for an object's lifetime, see IdentityIndex.h), with equal hashes told
// apart by IsSameObject against the object held for every record (see
// ObjectHolder.h). Nothing is stored in the JVM's tag table, so a garbage
// collection during the dump costs nothing here: the objects held are
// updated by the collector like any other reference, and hashes do not move
// with the objects.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Agent.h"
#include "dump/IdentityIndex.h"
#include "dump/ObjectHolder.h"
#include "dump/Records.h"
#include "jvm/JavaClasses.h"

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
    // `alone`: the dumping thread walks alone.
    void prepare(JNIEnv* jni, JavaClasses& classes, bool alone) {
        index_.prepare(alone);
        holder_.prepare(jni, classes);
    }

    // From here on several threads use the identity at once: `readers` of
    // them, numbered from 0 (see IdentityIndex::setConcurrent).
    void setConcurrent(int readers) {
        index_.setConcurrent(readers);
        holder_.setConcurrent();
    }
    void quiescent(int reader) { index_.quiescent(reader); }
    void idle(int reader) { index_.idle(reader); }
    void freeRetired() { index_.freeRetired(); }
    bool concurrent() const { return index_.concurrent(); }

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
    void numbersWithHash(jint hash, std::vector<std::uint32_t>& numbers) const {
        index_.numbersWithHash(hash, numbers);
    }

    // Records are also known by their number, 4 bytes where a pointer takes 8.
    JObject* recordOf(std::uint32_t number) const { return holder_.recordOf(number); }
    // Numbers of plain records (not of class and loader records) are given
    // out in rising order: those taken from `plainCount()` on are newer.
    static bool plainNumber(std::uint32_t number) { return ObjectHolder::plainNumber(number); }
    std::size_t plainCount() const { return holder_.plainCount(); }
    bool chunkOf(std::uint32_t number) const { return holder_.chunkOf(number); }
    jobject objectOf(JNIEnv* jni, std::uint32_t number) const {
        return holder_.objectOf(jni, number);
    }

    // Brings the index's entry for `hash` towards the cache: a walk that
    // knows the next hashes early overlaps their cache misses.
    void prefetch(jint hash) const { index_.prefetch(hash); }
    // The next step of the same: once the entry is near, the record of an
    // entry with that hash.
    void prefetchRecord(jint hash) const {
        const std::uint32_t number = index_.likelyNumber(hash);
        if (number != 0) __builtin_prefetch(holder_.recordOf(number));
    }

    using Numbers = ObjectHolder::Numbers;

    // What addObject or addBigRecord did.
    enum class Outcome {
        MADE,          // the record, made from `initial`
        FOUND,         // the record another walker made since the caller looked
        NO_MEMORY,     // none: no memory for it
        NO_REFERENCE,  // none: the JVM gave no room to hold the object
    };
    struct Added {
        Outcome outcome;
        JObject* record;       // null without one
        std::uint32_t number;  // 0 without one
    };
    // A plain record for `object`, whose hash `find` gave, made from
    // `initial`: the identity holds the object from here on.
    Added addObject(JNIEnv* jni, jobject object, jint hash, const JObject& initial,
                    Numbers& numbers);

    // A new class or loader record of `size` bytes (an EntityRecord first),
    // `kind` and a global reference of its own. When `replaced` is given (a
    // plain record of the same entity), the new record takes over its header
    // and stands in the index in its place; `replaced` is marked
    // STATE_REPLACED. `object` may be null only for the bootstrap loader,
    // which is not in the index. Concurrently, the caller holds the dump's
    // class lock, and a plain record that another walker made for the entity
    // after the caller looked is replaced in the same way: every entity has
    // one record. MADE, NO_MEMORY or NO_REFERENCE.
    struct BigAdded {
        Outcome outcome;
        EntityRecord* record;  // null without one
    };
    BigAdded addBigRecord(JNIEnv* jni, jobject object, jint hash, std::size_t size, RecordKind kind,
                          JObject* replaced);

    // Records made so far (plain and big).
    std::size_t recordCount() const { return holder_.recordCount(); }
    // Chunks whose objects are held in a Java array, and those held by
    // global references (the heap had no room).
    std::size_t arrayChunks() const { return holder_.arrayChunks(); }
    std::size_t referenceChunks() const { return holder_.referenceChunks(); }

    // Deletes every global reference and frees every record and the index;
    // the agent keeps how many records there were, for the next dump.
    void release(JNIEnv* jni);

  private:
    Agent& agent_;
    ObjectHolder holder_;
    IdentityIndex index_;
};

}  // namespace peldor
