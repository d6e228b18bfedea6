// Object records: one per object reached, written at once with placeholder
// slots; the field values follow when the object comes off objectQueue.
#include <cinttypes>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dumpFile.h"
#include "queue.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

// An item of objectQueue: the object with its record and class, so that
// taking it off the queue costs no lookup. Records are 8-byte aligned; the
// low bit marks a local reference that nothing else keeps, released once
// the object's values are written.
struct PendingObject {
    jobject object;
    std::uintptr_t recordAndOwnership;
    JClass* klass;  // null when not known

    // May have been replaced meanwhile (STATE_REPLACED): then see the tag.
    JObject* record() const {
        return reinterpret_cast<JObject*>(recordAndOwnership & ~std::uintptr_t(1));
    }
    bool ownReference() const { return (recordAndOwnership & 1) != 0; }
};

bool beyondLimit(int depth) {
    return referenceDepth != 0 && depth >= referenceDepth;
}

std::int32_t slotCountOf(const JClass* klass) {
    std::int32_t n = 0;
    for (const JClass* c = klass; c != nullptr; c = c->superclass) n += c->instanceFieldCount;
    return n;
}

void queueObject(jobject object, JObject* record, JClass* klass, bool ownReference) {
    PendingObject item{object, reinterpret_cast<std::uintptr_t>(record) | (ownReference ? 1 : 0),
                       klass};
    enqueue(&item, objectQueue);
}

// The classes of the last objects written. Objects come in runs of few
// classes, and IsSameObject is much cheaper than the class's tag lookup.
class RecentClasses {
  public:
    JClass* find(jclass klass) {
        for (int i = 0; i < count_; ++i) {
            JClass* record = entries_[i];
            if (jni->IsSameObject(klass, record->klass)) {
                for (int j = i; j > 0; --j) entries_[j] = entries_[j - 1];
                entries_[0] = record;
                return record;
            }
        }
        return nullptr;
    }
    void add(JClass* record) {
        if (count_ < SIZE) ++count_;
        for (int j = count_ - 1; j > 0; --j) entries_[j] = entries_[j - 1];
        entries_[0] = record;
    }
    void clear() { count_ = 0; }

  private:
    static constexpr int SIZE = 4;
    JClass* entries_[SIZE] = {};
    int count_ = 0;
};

RecentClasses recentClasses;

// The class record for an object, written first when new; null when the
// class gets no record.
JClass* classOf(jobject object) {
    jclass klass = jni->GetObjectClass(object);
    if (klass == nullptr) return nullptr;
    JClass* record = recentClasses.find(klass);
    if (record != nullptr) {
        jni->DeleteLocalRef(klass);
        return record;
    }
    bool written = false;
    record = addClass(klass, &written);
    if (!written) jni->DeleteLocalRef(klass);
    if (record != nullptr && record->klass != nullptr) recentClasses.add(record);
    return record;
}

// An object whose record exists, reached again: under a reference limit, a
// smaller depth lowers its depth, and values already written from the deeper
// position are written again from here, so that nothing within the limit is cut.
JObject* reachedAgain(jobject object, JObject* record, int depth, bool ownReference, bool& kept) {
    if (referenceDepth != 0 && depth < record->depth) {
        record->depth = depth;
        if (record->state == STATE_COMPLETE) {
            record->state = STATE_SLOTS_PENDING;
            queueObject(object, record, nullptr, ownReference);
            kept = true;
        }
    }
    return record;
}

// `kept` tells whether a queue now holds the reference `object`.
JObject* addObject(jobject object, int depth, bool ownReference, bool& kept) {
    kept = false;
    if (beyondLimit(depth)) return &nullObject;
    if (object == nullptr) return &nullObject;

    // An object that has its record costs one GetTag.
    JObject* record = lookUpRecord(object);
    if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
        return reachedAgain(object, record, depth, ownReference, kept);
    }

    JClass* classRecord = classOf(object);
    if (classRecord == nullptr) {
        if (record == nullptr && !ownReference) jni->DeleteLocalRef(object);
        return &nullObject;
    }
    if (classRecord->classOffset == 0) {
        say("Invalid class location %p %" PRId64 " %" PRId64 " \n", static_cast<void*>(classRecord),
            static_cast<std::int64_t>(classRecord->header.fileOffset), classRecord->classOffset);
        abandonDump(" %s, abort \n ", classRecord->signature);
    }

    // Writing the class may have tagged this very object: a class object
    // whose class (java.lang.Class) or interface mirror was met just now.
    if (record == nullptr) record = lookUpRecord(object);
    if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
        return reachedAgain(object, record, depth, ownReference, kept);
    }
    if (record == nullptr) {
        jvmtiError err = JVMTI_ERROR_NONE;
        record = attachRecord(object, sizeof(JObject), KIND_OBJECT, nullptr, &err);
        kept = tagsClearedOneByOne();  // in tagQueue
        if (record == nullptr) abandonDump("Failed to malloc object \n");
        if (err != JVMTI_ERROR_NONE) {
            say("JVMTI Error %d \n", err);
            return &nullObject;
        }
    }

    dumpFile->seekEnd();
    std::int32_t n = slotCountOf(classRecord);
    record->state = STATE_SLOTS_PENDING;
    if (referenceDepth != 0) record->depth = depth;
    record->setFileOffset(dumpFile->tell());
    writeByte(TAG_OBJECT, dumpFile);
    writeLong(classRecord->classOffset, dumpFile);
    writeInt(n, dumpFile);
    for (std::int32_t i = 0; i < n; ++i) writeLong(UNWRITTEN_REF, dumpFile);
    record->slotCount = n;
    dumpFile->seekEnd();
    queueObject(object, record, classRecord, ownReference && !kept);
    kept = true;
    return record;
}

JObject* currentRecord(jobject object, JObject* record) {
    return record != nullptr && record->state != STATE_REPLACED ? record : lookUpRecord(object);
}

JObject* writeObjectFields(const PendingObject& item) {
    JObject* record = currentRecord(item.object, item.record());
    if (record == nullptr || record->state == STATE_COMPLETE) return record;

    const JClass* classRecord = item.klass != nullptr ? item.klass : classOf(item.object);
    std::int64_t cursor = record->slotsOffset();
    const std::int64_t end = cursor + 8 * std::int64_t(record->slotCount);
    dumpFile->seekEnd();
    for (const JClass* c = classRecord; c != nullptr; c = c->superclass) {
        for (std::int32_t i = 0; i < c->instanceFieldCount && cursor < end; ++i) {
            std::int64_t value =
                writeValue(MODE_INSTANCE_FIELD, item.object, c->instanceFieldIds[i],
                           c->instanceFieldSignatures[i], nullptr, 0, 0, record->depth + 1);
            if (value == UNWRITTEN_REF) abandonDump("Error unwritten reference\n");
            dumpFile->patchLong(cursor, value);
            cursor += 8;
            dumpFile->seekEnd();
            // Writing a value can replace the record (a class object whose
            // class is met now): go on with the one the tag holds.
            record = currentRecord(item.object, record);
        }
    }
    record->state = STATE_COMPLETE;
    return record;
}

}  // namespace

const int OBJECT_QUEUE_ITEM_SIZE = sizeof(PendingObject);

void beginObjects() {
    recentClasses.clear();
}

JObject* addObject(jobject object, int depth) {
    bool kept;
    return addObject(object, depth, false, kept);
}

JObject* addObjectReleasing(jobject object, int depth) {
    bool kept;
    JObject* record = addObject(object, depth, true, kept);
    if (!kept && object != nullptr) jni->DeleteLocalRef(object);
    return record;
}

JObject* writeObjectFields(jobject object) {
    return writeObjectFields(PendingObject{object, 0, nullptr});
}

int drainQueues() {
    for (;;) {
        PendingObject item{};
        if (dequeue(&item, objectQueue)) {
            if (item.object != nullptr) {
                writeObjectFields(item);
                // Its values are written: a reference of our own is done with.
                if (item.ownReference()) jni->DeleteLocalRef(item.object);
            }
            continue;
        }
        jclass klass = nullptr;
        if (!dequeue(&klass, classQueue)) return 1;
        if (klass != nullptr) writeStaticFields(klass);
    }
}

}  // namespace peldor
