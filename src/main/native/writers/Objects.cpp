// Object records: one per object reached, written at once with placeholder
// slots; the field values follow when the object comes off objectQueue.
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "dump/Dump.h"
#include "dump/Queue.h"
#include "file/DumpFormat.h"
#include "jvm/JniReferences.h"
#include "writers/ArrayContents.h"
#include "writers/Writers.h"

namespace peldor {

const JObject nullObject = {};

namespace {

constexpr std::uint8_t TAG_NULL_BYTE = TAG_NULL;

bool beyondLimit(const Walker& walker, int depth) {
    const jint limit = walker.dump.agent().referenceDepth;
    return limit != 0 && depth >= limit;
}

// objectQueue holds record numbers; a record replaced meanwhile
// (STATE_REPLACED) leads to its successor through the identity table.
// `object` is the record's entity.
JObject* currentRecord(Walker& walker, JObject* record, jobject object) {
    if (record->state() != STATE_REPLACED) return record;
    return walker.dump.identity().find(walker.jni, object).record;
}

// The class record for an object, written first when new; null when the
// class gets no record.
JClass* classOf(Walker& walker, jobject object) {
    JNIEnv* jni = walker.jni;
    jclass klass = jni->GetObjectClass(object);
    if (klass == nullptr) return nullptr;
    JClass* record = walker.recentClasses.find(jni, klass);
    if (record == nullptr) {
        record = addClass(walker, klass);
        if (record != nullptr) walker.recentClasses.add(record);
    }
    jni->DeleteLocalRef(klass);
    return record;
}

// An object whose record exists, reached again: under a reference limit, a
// smaller depth lowers its depth, and values already written from the deeper
// position are written again from here, so that nothing within the limit is cut.
JObject* reachedAgain(Walker& walker, JObject* record, std::uint32_t number, int depth) {
    if (walker.dump.agent().referenceDepth != 0 && depth < record->depth) {
        record->depth = depth;
        if (record->state() == STATE_COMPLETE) {
            record->setState(STATE_SLOTS_PENDING);
            walker.queue(number);
        }
    }
    return record;
}

const JObject* addHashedObject(Walker& walker, jobject object, ObjectIdentity::Found found,
                               int depth);

// A reference field read ahead of its turn, with its identity hash.
struct ReadAhead {
    jobject value;
    jint hash;
    jvmtiError error;
};

// At most this many reference fields of one object are read ahead: their
// local references are held at once.
constexpr std::size_t READ_AHEAD = 64;
// Objects taken off objectQueue together.
constexpr std::size_t BATCH = 8;

// An object off objectQueue with its reference fields read ahead.
struct PendingFields {
    JObject* record;
    jobject object;  // a local reference to the record's object
    int fieldDepth;  // the depth the fields were read for
    std::size_t count;
    ReadAhead ahead[READ_AHEAD];

    // Deletes the references not used yet; in a local frame of their own
    // (`framed`), its end releases them all at once.
    void release(JNIEnv* jni, std::size_t from, bool framed) {
        if (!framed) {
            for (std::size_t i = from; i < count; ++i) {
                if (ahead[i].value != nullptr) jni->DeleteLocalRef(ahead[i].value);
            }
        }
        count = 0;
    }
    // Also lets the object go.
    void releaseAll(JNIEnv* jni, bool framed) {
        release(jni, 0, framed);
        if (!framed && object != nullptr) jni->DeleteLocalRef(object);
        object = nullptr;
    }
};

// The object record whose place was reserved earlier, with the values of
// its slots (null: placeholders), written at its place once.
void writePendingRecord(Walker& walker, JObject* record, const std::int64_t* slots) {
    Dump& dump = walker.dump;
    const JClass* classRecord = dump.classes()[static_cast<std::size_t>(record->classIndex)];
    const std::int32_t n = slotCountOf(classRecord);
    const std::int64_t offset = record->fileOffset();
    std::uint8_t head[OBJECT_SLOTS_AT];
    head[0] = TAG_OBJECT;
    std::memcpy(head + 1, &classRecord->classOffset, 8);
    std::memcpy(head + 1 + 8, &n, 4);
    if (slots != nullptr) {
        walker.putPending(offset, head, sizeof head, slots, 8 * std::size_t(n));
    } else {
        walker.putPending(offset, head, sizeof head, nullptr, 0);
        for (std::int32_t i = 0; i < n; ++i) {
            const std::int64_t placeholder = UNWRITTEN_REF;
            walker.putPending(offset + OBJECT_SLOTS_AT + 8 * std::int64_t(i), &placeholder, 8,
                              nullptr, 0);
        }
    }
    record->setBytesPending(false);
}

// Reads an object's reference fields and their hashes, and asks for their
// table entries: a batch of objects read this way overlaps the table's cache
// misses instead of taking them one after the other.
void readAhead(Walker& walker, std::uint32_t number, PendingFields& pending) {
    Dump& dump = walker.dump;
    pending.count = 0;
    pending.fieldDepth = 0;
    pending.record = nullptr;
    pending.object = dump.identity().objectOf(walker.jni, number);
    if (pending.object == nullptr) {
        // A record whose object the JVM cannot give back keeps its
        // placeholder slots, as when it was begun.
        JObject* held = dump.identity().recordOf(number);
        if (held->bytesPending()) writePendingRecord(walker, held, nullptr);
        return;
    }
    JObject* record = currentRecord(walker, dump.identity().recordOf(number), pending.object);
    pending.record = record;
    if (record == nullptr || record->state() == STATE_COMPLETE || record->classIndex < 0) return;
    pending.fieldDepth = record->depth + 1;
    if (beyondLimit(walker, pending.fieldDepth)) return;
    JNIEnv* jni = walker.jni;
    const JClass* classRecord = dump.classes()[static_cast<std::size_t>(record->classIndex)];
    for (const JClass* c = classRecord; c != nullptr && pending.count < READ_AHEAD;
         c = c->superclass) {
        for (std::int32_t i = 0; i < c->instanceFieldCount && pending.count < READ_AHEAD; ++i) {
            if (c->instanceFieldSignatures[i][0] != 'L') continue;
            ReadAhead& r = pending.ahead[pending.count++];
            r.value = jni->GetObjectField(pending.object, c->instanceFieldIds[i]);
            r.hash = 0;
            r.error = JVMTI_ERROR_NONE;
            // An object past the limit gets no record: no hash either.
            if (r.value == nullptr || beyondLimit(walker, pending.fieldDepth + 1)) continue;
            r.error = walker.dump.agent().jvmti->GetObjectHashCode(r.value, &r.hash);
            if (r.error == JVMTI_ERROR_NONE) dump.identity().prefetch(r.hash);
        }
    }
}

void prefetchRecords(const Dump& dump, const PendingFields& pending) {
    for (std::size_t i = 0; i < pending.count; ++i) {
        const ReadAhead& r = pending.ahead[i];
        if (r.value != nullptr && r.error == JVMTI_ERROR_NONE)
            dump.identity().prefetchRecord(r.hash);
    }
}

void writeObjectFields(Walker& walker, PendingFields& pending, bool framed) {
    Dump& dump = walker.dump;
    JNIEnv* jni = walker.jni;
    if (pending.record == nullptr) {
        pending.releaseAll(jni, framed);
        return;
    }
    jobject object = pending.object;
    JObject* record = currentRecord(walker, pending.record, object);
    if (record == nullptr || record->state() == STATE_COMPLETE || record->classIndex < 0) {
        pending.releaseAll(jni, framed);
        return;
    }
    // Objects written before this one may have lowered its depth: what was
    // read for the old one is read again.
    if (record->depth + 1 != pending.fieldDepth) pending.release(jni, 0, framed);

    const JClass* classRecord = dump.classes()[static_cast<std::size_t>(record->classIndex)];
    // What the fields lead to goes after the object's record, wherever that
    // lies among the walkers' blocks.
    FillingSlots filling(walker, record->fileOffset());
    std::int64_t cursor = record->slotsOffset();
    const std::int32_t slotCount = slotCountOf(classRecord);
    const std::int64_t end = cursor + 8 * std::int64_t(slotCount);
    // A record whose bytes were left for now gets its slots' values here,
    // and is written once they are all known.
    const bool pendingBytes = record->bytesPending();
    std::int64_t fewSlots[64];
    std::vector<std::int64_t> manySlots;
    std::int64_t* slots = fewSlots;
    if (pendingBytes && slotCount > 64) {
        try {
            manySlots.assign(static_cast<std::size_t>(slotCount), UNWRITTEN_REF);
        } catch (const std::bad_alloc&) {
            abandonDump("Problem with malloc \n");
        }
        slots = manySlots.data();
    }
    std::size_t slotIndex = 0;
    std::size_t next = 0;
    for (const JClass* c = classRecord; c != nullptr; c = c->superclass) {
        for (std::int32_t i = 0; i < c->instanceFieldCount && cursor < end; ++i) {
            std::int64_t value;
            if (next < pending.count && c->instanceFieldSignatures[i][0] == 'L') {
                ReadAhead& r = pending.ahead[next++];
                if (r.value == nullptr) {
                    value = walker.begin(1);
                    walker.putByte(TAG_NULL);
                } else {
                    value = addHashedObject(walker, r.value, {nullptr, r.hash, r.error, 0},
                                            pending.fieldDepth + 1)
                                ->fileOffset();
                    if (!framed) jni->DeleteLocalRef(r.value);
                    r.value = nullptr;
                }
            } else {
                value = writeValue(walker, MODE_INSTANCE_FIELD, object, c->instanceFieldIds[i],
                                   c->instanceFieldSignatures[i], nullptr, 0, 0, record->depth + 1);
            }
            if (value == UNWRITTEN_REF) abandonDump("Error unwritten reference\n");
            if (pendingBytes) {
                slots[slotIndex++] = value;
            } else {
                dump.file()->patchLong(cursor, value);
            }
            cursor += 8;
            // Writing a value can replace the record (a class object whose
            // class is met now): go on with the one the table holds.
            record = currentRecord(walker, record, object);
        }
    }
    if (pendingBytes) {
        for (std::size_t i = slotIndex; i < static_cast<std::size_t>(slotCount); ++i) {
            slots[i] = UNWRITTEN_REF;
        }
        writePendingRecord(walker, record, slots);
    }
    // Fields read ahead beyond the slots (a class changed under the dump).
    pending.release(jni, next, framed);
    if (carriesElementSlots(dump, classRecord)) {
        writeArrayElements(walker, record, object, classRecord, record->depth + 1);
    }
    pending.releaseAll(jni, framed);
    record->setState(STATE_COMPLETE);
}

// Fields read ahead and not written (the dump was abandoned) give back
// their references.
class PendingBatch {
  public:
    PendingBatch(JNIEnv* jni, bool framed) : jni_(jni), framed_(framed) {}
    ~PendingBatch() {
        for (std::size_t i = 0; i < size; ++i) items[i].releaseAll(jni_, framed_);
    }
    PendingBatch(const PendingBatch&) = delete;
    PendingBatch& operator=(const PendingBatch&) = delete;

    PendingFields items[BATCH];
    std::size_t size = 0;

  private:
    JNIEnv* jni_;
    bool framed_;
};

// Room for the fields read ahead and for what writing them holds at once.
constexpr jint BATCH_FRAME_CAPACITY = BATCH * READ_AHEAD + 512;

}  // namespace

const JObject* addObject(Walker& walker, jobject object, int depth) {
    if (beyondLimit(walker, depth)) return &nullObject;
    if (object == nullptr) return &nullObject;
    return addHashedObject(walker, object, walker.dump.identity().find(walker.jni, object), depth);
}

namespace {

// The object record of `record`'s entity, at `offset`, with placeholder slots.
// An array's contents follow it, when the dump carries them.
void writeObjectRecord(Walker& walker, JObject* record, std::uint32_t number,
                       const JClass* classRecord, std::int32_t slots,
                       const ArrayContents& contents) {
    walker.putByte(TAG_OBJECT);
    walker.putLong(classRecord->classOffset);
    walker.putInt(slots);
    for (std::int32_t i = 0; i < slots; ++i) walker.putLong(UNWRITTEN_REF);
    contents.write(walker);
    walker.queue(number);
    (void)record;
}

// addObject with the identity hash already read; `found.record` is not used.
const JObject* addHashedObject(Walker& walker, jobject object, ObjectIdentity::Found found,
                               int depth) {
    if (beyondLimit(walker, depth)) return &nullObject;
    Dump& dump = walker.dump;
    ObjectIdentity& identity = dump.identity();
    if (found.error == JVMTI_ERROR_NONE) {
        // An object that has its record costs one hash and one probe.
        found.record = identity.find(walker.jni, object, found.hash, found.number);
    } else {
        say("JVMTI Error %d \n", found.error);
        return &nullObject;
    }
    JObject* record = found.record;
    std::uint32_t number = found.number;
    if (record != nullptr && record->state() != STATE_NOT_WRITTEN) {
        return reachedAgain(walker, record, number, depth);
    }

    const std::size_t recordsBefore = identity.recordCount();
    JClass* classRecord = classOf(walker, object);
    if (classRecord == nullptr) return &nullObject;
    if (classRecord->classOffset == 0) {
        say("Invalid class location %p %" PRId64 " %" PRId64 " \n", static_cast<void*>(classRecord),
            static_cast<std::int64_t>(classRecord->header.fileOffset()), classRecord->classOffset);
        abandonDump(" %s, abort \n ", classRecord->signature);
    }

    // Writing the class may have given this very object its record: a class
    // object whose class (java.lang.Class) or interface mirror was met just
    // now. Several walkers at once make addObject look again instead.
    if (record == nullptr && !identity.concurrent() && identity.recordCount() != recordsBefore) {
        found = identity.find(walker.jni, object);
        record = found.record;
        number = found.number;
        if (record != nullptr && record->state() != STATE_NOT_WRITTEN) {
            return reachedAgain(walker, record, number, depth);
        }
    }

    const std::int32_t n = slotCountOf(classRecord);
    const ArrayContents contents(walker, object, classRecord);
    const std::size_t length = std::size_t(OBJECT_SLOTS_AT) + 8 * std::size_t(n) + contents.size();
    JObject initial{};
    initial.setState(STATE_SLOTS_PENDING);
    if (walker.dump.agent().referenceDepth != 0) initial.depth = depth;
    initial.classIndex = classRecord->index;
    if (record == nullptr) {
        // The record's place is known before the record can be seen: another
        // walker may take its offset at once.
        const std::int64_t offset = walker.beginObjectAfter(length, classRecord->classOffset);
        initial.setFileOffset(offset);
        // Placeholder slots only (no contents) need not be written now: the
        // record is written once, when its slots are filled.
        const bool later = contents.size() == 0 && walker.deferring(offset);
        initial.setBytesPending(later);
        const ObjectIdentity::Added added =
            identity.addObject(walker.jni, object, found.hash, initial, walker.numbers);
        if (added.outcome == ObjectIdentity::Outcome::NO_REFERENCE) {
            abandonDump("No memory for a global reference \n");
        }
        if (added.outcome == ObjectIdentity::Outcome::NO_MEMORY) {
            abandonDump("Failed to malloc object \n");
        }
        record = added.record;
        number = added.number;
        if (added.outcome == ObjectIdentity::Outcome::MADE) {
            if (later) {
                walker.queue(number);
            } else {
                writeObjectRecord(walker, record, number, classRecord, n, contents);
            }
            return record;
        }
        // Another walker made it meanwhile.
        walker.unbegin(offset, length);
        if (record->state() != STATE_NOT_WRITTEN)
            return reachedAgain(walker, record, number, depth);
    }

    // A class or loader record whose object record is due: written by one
    // walker at a time.
    ClassWriting writing(walker);
    if (record->state() != STATE_NOT_WRITTEN) return reachedAgain(walker, record, number, depth);
    const std::int64_t offset = walker.begin(length);
    if (walker.dump.agent().referenceDepth != 0) record->depth = depth;
    record->classIndex = classRecord->index;
    // Others that find the record written find its offset with it.
    record->setWritten(STATE_SLOTS_PENDING, offset);
    writeObjectRecord(walker, record, number, classRecord, n, contents);
    return record;
}

}  // namespace

const JObject* addObjectReleasing(Walker& walker, jobject object, int depth) {
    const JObject* record = addObject(walker, object, depth);
    if (object != nullptr) walker.jni->DeleteLocalRef(object);
    return record;
}

namespace {

// One batch: read ahead, prefetched, written.
template <typename Next>
void writeBatch(Walker& walker, Next next) {
    // Between batches a walker holds nothing of the identity table.
    walker.dump.identity().quiescent(walker.reader);
    LocalFrame frame(walker.jni, BATCH_FRAME_CAPACITY);
    PendingBatch batch(walker.jni, frame.pushed());
    std::uint32_t number = 0;
    while (batch.size < BATCH && next(number)) {
        if (number != 0) readAhead(walker, number, batch.items[batch.size++]);
    }
    for (std::size_t i = 0; i < batch.size; ++i) prefetchRecords(walker.dump, batch.items[i]);
    for (std::size_t i = 0; i < batch.size; ++i) {
        writeObjectFields(walker, batch.items[i], frame.pushed());
    }
    batch.size = 0;
}

}  // namespace

void writeFieldsOf(Walker& walker, const std::uint32_t* items, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        writeBatch(walker, [&](std::uint32_t& number) {
            if (i == count) return false;
            number = items[i++];
            return true;
        });
    }
    // The records gathered go out before the run is done.
    if (walker.dump.file()->shared()) walker.writePending();
}

// The dumping thread alone: up to BATCH objects at once, in queue order;
// what writing them queues comes after them, as it would one by one. Each
// batch has a local frame of its own.
bool writeQueuedObjects(Walker& walker, Queue* objectQueue) {
    std::uint32_t number = 0;
    if (!dequeue(&number, objectQueue)) return false;
    bool first = true;
    writeBatch(walker, [&](std::uint32_t& next) {
        if (first) {
            first = false;
            next = number;
            return true;
        }
        return dequeue(&next, objectQueue) != 0;
    });
    return true;
}

}  // namespace peldor
