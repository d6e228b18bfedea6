// The records of one dump's entities, by number, and the objects behind
// them. Plain object records live in chunks of CHUNK, numbered from 1 in
// the order they are made; class and class loader records, which are few
// and bigger, are allocated one by one, numbered with the BIG bit, and hold
// a global reference each.
//
// The objects of plain records are held per chunk in a Java Object[] of the
// dump's own, itself held by one global reference: storing into an array
// takes no lock in the JVM, where every global reference is allocated under
// one lock. The arrays are made before the dump suspends anything
// (prepare), as many as the heap can spare for the records expected; a
// chunk beyond them holds one global reference per record instead.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "dump/Records.h"
#include "jvm/JavaClasses.h"

namespace peldor {

class ObjectHolder {
  public:
    // The numbers of big records have this bit; plain numbers stay below.
    static constexpr std::uint32_t BIG = 0x80000000u;

    // Sized, a dump after another, from the records the last one made.
    explicit ObjectHolder(const std::atomic<std::size_t>& recordsOfLastDump);
    ObjectHolder(const ObjectHolder&) = delete;
    ObjectHolder& operator=(const ObjectHolder&) = delete;
    ~ObjectHolder();

    // Before the suspension: makes the Java arrays that will hold the
    // objects (a dump allocates nothing in the Java heap afterwards).
    void prepare(JNIEnv* jni, JavaClasses& classes);
    // From here on several threads make records at once.
    void setConcurrent() { concurrent_ = true; }

    // Record numbers a walker takes for itself, a run at a time: the
    // records and held objects of one walker then lie side by side, away
    // from those of the others.
    struct Numbers {
        std::size_t next = 0;
        std::size_t end = 0;
    };
    // The number the walker's next plain record takes (a new run when its
    // run is used up), with its chunk made; 0 when none can be had (no
    // memory, or every plain number is taken). The number stays the
    // walker's until it uses it (++numbers.next): a number taken and not
    // used is a hole, a record of zeros that no entry names.
    std::uint32_t nextNumber(Numbers& numbers) {
        if (numbers.next == numbers.end) {
            numbers.next = objectCount_.fetch_add(NUMBERS_RUN, std::memory_order_relaxed);
            numbers.end = numbers.next + NUMBERS_RUN;
        }
        // Numbers of plain records stay below the mark of big ones.
        if (numbers.next + 1 >= BIG) return 0;
        const std::size_t i = numbers.next;
        if (!ensureChunk(i >> CHUNK_BITS)) return 0;
        return static_cast<std::uint32_t>(i + 1);
    }
    // Holds `object` for plain record `number`: false when the JVM gives no
    // room for it.
    bool hold(JNIEnv* jni, std::uint32_t number, jobject object);

    // A big record as addBig made it: null when memory or the global
    // reference for its entity could not be had (`referenceFailed` tells
    // which).
    struct Big {
        EntityRecord* record;
        std::uint32_t number;
        bool referenceFailed;
    };
    // Makes room for the next big record: false without memory.
    bool roomForBig();
    // A big record of `size` bytes (an EntityRecord first) and `kind`, with a
    // global reference to `object` (may be null: the bootstrap loader) and
    // the header of `replaced` when given. After roomForBig.
    Big addBig(JNIEnv* jni, jobject object, std::size_t size, RecordKind kind,
               const JObject* replaced);
    // The number of plain record `record`: its place in the chunks, plus
    // one; 0 when no chunk holds it.
    std::uint32_t numberOf(const JObject* record) const;

    JObject* recordOf(std::uint32_t number) const {
        if ((number & BIG) != 0) {
            const std::uint32_t i = number & ~BIG;
            return &bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->header;
        }
        const std::uint32_t i = number - 1;
        return &chunks_[i >> CHUNK_BITS].records.load(std::memory_order_relaxed)[i & (CHUNK - 1)];
    }
    // True when record `number`'s entity is `object`.
    bool sameObject(JNIEnv* jni, std::uint32_t number, jobject object) const {
        if ((number & BIG) != 0) {
            const std::uint32_t i = number & ~BIG;
            return jni->IsSameObject(bigChunks_[i >> CHUNK_BITS][i & (CHUNK - 1)]->reference,
                                     object);
        }
        const std::uint32_t i = number - 1;
        const Chunk& chunk = chunks_[i >> CHUNK_BITS];
        if (chunk.array == nullptr) {
            return jni->IsSameObject(chunk.globals[i & (CHUNK - 1)], object);
        }
        jobject held = jni->GetObjectArrayElement(chunk.array, static_cast<jsize>(i & (CHUNK - 1)));
        const bool same = held != nullptr && jni->IsSameObject(held, object);
        if (held != nullptr) jni->DeleteLocalRef(held);
        return same;
    }
    // A local reference to the entity of record `number`, the caller's to
    // delete (or its local frame's); null when the JVM could not give one.
    jobject objectOf(JNIEnv* jni, std::uint32_t number) const;

    static bool plainNumber(std::uint32_t number) { return (number & BIG) == 0; }
    std::size_t plainCount() const { return objectCount_.load(std::memory_order_relaxed); }
    // True when a plain record `number` may have been made: its chunk is
    // there (a number taken and never used may lie beyond the chunks).
    bool chunkOf(std::uint32_t number) const {
        const std::size_t c = (number - 1) >> CHUNK_BITS;
        return chunks_ != nullptr && c < MAX_CHUNKS &&
               chunks_[c].records.load(std::memory_order_acquire) != nullptr;
    }
    // Records made so far (plain and big).
    std::size_t recordCount() const {
        return objectCount_.load(std::memory_order_relaxed) + bigCount_;
    }
    // Chunks whose objects are held in a Java array, and those held by
    // global references (the heap had no room).
    std::size_t arrayChunks() const;
    std::size_t referenceChunks() const { return chunkCount() - arrayChunks(); }

    // Deletes every global reference (none without `jni`) and frees every
    // record.
    void release(JNIEnv* jni);

  private:
    // 2^14 records: the chunk's Java array (64 or 128 KB) stays below the
    // size a collector treats as a huge object even in its smallest regions.
    static constexpr std::size_t CHUNK_BITS = 14;
    static constexpr std::size_t CHUNK = std::size_t(1) << CHUNK_BITS;
    static constexpr std::size_t MAX_CHUNKS = (std::size_t(1) << 31) >> CHUNK_BITS;
    static constexpr std::size_t NUMBERS_RUN = 256;
    // Big records in chunks of pointers, so that a reader never sees a
    // container move; MAX_BIG_CHUNKS of them, made on first use.
    static constexpr std::size_t MAX_BIG_CHUNKS = 1024;

    // The records of one chunk and the objects behind them: `array` (a
    // global reference to an Object[] of CHUNK elements), or else `globals`
    // (a global reference per record). Published by `records`.
    struct Chunk {
        std::atomic<JObject*> records;
        jobjectArray array;
        jobject* globals;
    };

    bool ensureChunk(std::size_t index) {
        if (index < MAX_CHUNKS && chunks_ != nullptr &&
            chunks_[index].records.load(std::memory_order_acquire) != nullptr) {
            return true;
        }
        return makeChunks(index);
    }
    // Makes the chunks up to `index`, in order.
    bool makeChunks(std::size_t index);
    std::size_t chunkCount() const;

    const std::atomic<std::size_t>& recordsOfLastDump_;
    bool concurrent_ = false;
    Chunk* chunks_ = nullptr;  // MAX_CHUNKS of them, made on first use
    std::atomic<std::size_t> objectCount_{0};
    std::mutex chunkLock_;
    EntityRecord*** bigChunks_ = nullptr;
    std::size_t bigCount_ = 0;
    // The arrays prepare made (global references), taken by chunks in order.
    jobjectArray* spareArrays_ = nullptr;
    std::size_t spareCount_ = 0;
    std::size_t sparesUsed_ = 0;
};

}  // namespace peldor
