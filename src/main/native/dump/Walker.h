// One thread's share in writing a dump: the JNI environment it calls the JVM
// with, where its records go in the file, the classes it met last and where
// the objects it writes are queued. The dumping thread has one, the dump's
// own; every helper of a parallel object walk has another.
//
// Records are written as a whole: `begin` gives the offset of a record of
// known length, its bytes follow with `put`. Alone, a walker appends at the
// file's end; in a parallel walk it appends into its lane's blocks, except
// while it writes a class (ClassWriting), whose records of unknown length go
// to the end of the file under the dump's class lock.
//
// What a record refers to through its slots and is not yet in the file goes
// after it, with any number of walkers: the values of an object's fields, of
// a class's statics, and what they lead to. At the end of the file that
// holds by itself; a lane keeps it by leaving a block that lies before the
// record whose slots its walker fills (FillingSlots), and before the one its
// walker's helpers fill slots for (HelpedSlots).
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dump/ObjectIdentity.h"
#include "dump/Records.h"
#include "file/DumpFile.h"

namespace peldor {

class Dump;

// The classes of the last objects written. Objects come in runs of few
// classes, and IsSameObject is much cheaper than the class's identity lookup.
class RecentClasses {
  public:
    JClass* find(JNIEnv* jni, jclass klass);
    void add(JClass* record);

  private:
    static constexpr int SIZE = 4;
    JClass* entries_[SIZE] = {};
    int count_ = 0;
};

class Walker {
  public:
    Walker(Dump& owner, JNIEnv* env);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // The dump as its walkers share it (Dump.h): the file, the identity
    // table, the classes and the queues.
    Dump& dump;
    JNIEnv* const jni;
    RecentClasses recentClasses;
    // Class records this walker is inside of, for the dump's times.
    int classNesting = 0;
    // Which reader of the dump's identity table this walker is.
    int reader = 0;

    // The offset where the next record, of `length` bytes, goes.
    std::int64_t begin(std::size_t length) { return beginAfter(length, 0); }
    // The same for a record that must also follow the one at `after` in the
    // file (its class record, the elements of an array): a lane whose next
    // byte lies before `after` or before the record whose slots are filled
    // takes a new block.
    std::int64_t beginAfter(std::size_t length, std::int64_t after) {
        return beginIn(valueLane, length, after);
    }
    // The same for an object record, in a lane of object records of its
    // own: where `deferring` says so, its bytes are written only once its
    // slots are known (putPending), and the block's pages are not touched
    // until then.
    std::int64_t beginObjectAfter(std::size_t length, std::int64_t after) {
        return beginIn(lane, length, after);
    }
    // True when the object record just begun at `offset` may be written
    // later: a laned walker in its block of object records.
    bool deferring(std::int64_t offset) const { return laned() && DumpFile::inBlock(lane, offset); }
    // Inline: a record is a few puts of fixed sizes.
    void put(const void* data, std::size_t length) {
        if (!laned()) {
            file_->append(data, length);
            return;
        }
        std::memcpy(place_, data, length);
        place_ += length;
    }
    template <typename T>
    void putRaw(T value) {
        put(&value, sizeof value);  // little-endian, as are both targets
    }
    void putByte(int value) { putRaw(static_cast<std::uint8_t>(value)); }
    void putBoolean(jboolean value) { putRaw(static_cast<std::uint8_t>(value)); }
    void putInt(std::int32_t value) { putRaw(value); }
    void putLong(std::int64_t value) { putRaw(value); }
    // Zero-terminated, as JVMTI gives names (modified UTF-8).
    void putString(const char* text) { put(text, std::strlen(text) + 1); }
    // A jmethodID or jfieldID as the file stores it: a signed 64-bit number,
    // sign-extended where the identifier is narrower.
    template <typename Id>
    void putId(Id id) {
        putLong(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(id)));
    }
    // The object record begun last is not written after all.
    void unbegin(std::int64_t offset, std::size_t length);

    // Writes into lanes from now on (a parallel walk), or no more.
    void useLane(bool on) { laned_ = on; }
    // Writes out what this walker's lanes hold so far (at the end of its
    // share of a task); false when the write failed (the file says why).
    bool flushLanes();
    // An object record whose place was reserved earlier, in two parts:
    // gathered with the records just before it in the file and written out
    // with them (writePending), past the mapping, so that the record's
    // pages are never mapped. Throws DumpAbandoned when a write fails.
    void putPending(std::int64_t offset, const void* head, std::size_t headLength, const void* rest,
                    std::size_t restLength);
    void writePending();
    bool laned() const { return laned_ && tailDepth_ == 0; }
    // True while the walker writes a class (and holds the class lock).
    bool writingClass() const { return tailDepth_ != 0; }
    // The blocks of the file this walker takes records into: object records
    // in one lane, every other record in the other; and the record numbers
    // it gives out.
    Lane lane;
    Lane valueLane;
    ObjectIdentity::Numbers numbers;

    // Where objects written from here on are queued: a helper's list of the
    // next level, or (null) the dump's objectQueue. Plain records numbered
    // from `levelFrom` on are not listed: the next level takes every number
    // from there (a parallel level).
    std::vector<std::uint32_t>* nextLevel = nullptr;
    std::uint32_t levelFrom = NOT_BY_NUMBERS;
    static constexpr std::uint32_t NOT_BY_NUMBERS = 0xFFFFFFFFu;
    void queue(std::uint32_t number);

  private:
    std::int64_t beginIn(Lane& into, std::size_t length, std::int64_t after);
    friend class ClassWriting;
    friend class FillingSlots;
    friend class HelpedSlots;
    const std::unique_ptr<DumpFile>& file_;  // the dump's file, once it is open
    bool laned_ = false;
    int tailDepth_ = 0;
    std::uint8_t* place_ = nullptr;  // laned: where put writes next
    // The pending records gathered: `pendingLength_` bytes from
    // `pendingStart_` on, in `pending_` (PENDING_BYTES, made on first use).
    static constexpr std::size_t PENDING_BYTES = 64u << 10;
    std::uint8_t* pending_ = nullptr;
    std::int64_t pendingStart_ = 0;
    std::size_t pendingLength_ = 0;
    // The record whose slots this walker fills now, 0 when none.
    std::int64_t holder_ = 0;
    // The dumping walker's only: while the other walkers help it with the
    // elements of a big array, the record that holds the array. Set and
    // cleared while they wait, so it never changes while they read it; in a
    // cache line of its own, away from what the dumping walker changes as it
    // writes.
    alignas(64) std::int64_t helpedHolder_ = 0;
};

// While a walker writes the values for the slots of the record at `holder`
// (an object's fields, a class's statics): the records it begins meanwhile
// go after that record.
class FillingSlots {
  public:
    FillingSlots(Walker& walker, std::int64_t holder);
    ~FillingSlots() { walker_.holder_ = saved_; }
    FillingSlots(const FillingSlots&) = delete;
    FillingSlots& operator=(const FillingSlots&) = delete;

  private:
    Walker& walker_;
    std::int64_t saved_;
};

// While the other walkers of a parallel walk write elements for the dumping
// walker (a big array among the values it writes for a record's slots):
// their records go after that record too.
class HelpedSlots {
  public:
    explicit HelpedSlots(Walker& walker);
    ~HelpedSlots() { walker_.helpedHolder_ = 0; }
    HelpedSlots(const HelpedSlots&) = delete;
    HelpedSlots& operator=(const HelpedSlots&) = delete;

  private:
    Walker& walker_;
};

// While a walker writes a class (or a loader, or the object record of an
// entity that has a class or loader record): in a parallel walk it holds the
// dump's class lock, which also keeps every other writer from the file's end,
// and its records go to the end.
class ClassWriting {
  public:
    explicit ClassWriting(Walker& walker);
    ~ClassWriting();
    ClassWriting(const ClassWriting&) = delete;
    ClassWriting& operator=(const ClassWriting&) = delete;

  private:
    Walker& walker_;
    bool locked_;
};

}  // namespace peldor
