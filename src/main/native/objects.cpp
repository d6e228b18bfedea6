// Object records: one per object reached, written at once with placeholder
// slots; the field values follow when the object comes off objectQueue.
#include <cinttypes>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dumpFile.h"
#include "memory.h"
#include "queue.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

namespace {

bool beyondLimit(int depth) {
    return referenceDepth != 0 && depth >= referenceDepth;
}

std::int32_t slotCountOf(const JClass* klass) {
    std::int32_t n = 0;
    for (const JClass* c = klass; c != nullptr; c = c->superclass) n += c->instanceFieldCount;
    return n;
}

// An object whose record exists, reached again: under a reference limit, a
// smaller depth lowers its depth, and values already written from the deeper
// position are written again from here, so that nothing within the limit is cut.
JObject* reachedAgain(jobject object, JObject* record, int depth, bool& kept) {
    if (referenceDepth != 0 && depth < record->depth) {
        record->depth = depth;
        if (record->state == STATE_COMPLETE) {
            record->state = STATE_SLOTS_PENDING;
            enqueue(&object, objectQueue);
            kept = true;
        }
    }
    return record;
}

// `kept` tells whether a queue now holds the reference `object`.
JObject* addObject(jobject object, int depth, bool& kept) {
    kept = false;
    if (beyondLimit(depth)) return &nullObject;
    if (object == nullptr) return &nullObject;

    // An object that has its record costs one GetTag.
    JObject* record = lookUpRecord(object);
    if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
        return reachedAgain(object, record, depth, kept);
    }

    jclass klass = jni->GetObjectClass(object);
    if (klass == nullptr) {
        if (record == nullptr) jni->DeleteLocalRef(object);
        return &nullObject;
    }
    bool classWritten = false;
    JClass* classRecord = addClass(klass, &classWritten);
    if (!classWritten) jni->DeleteLocalRef(klass);
    if (classRecord == nullptr) return &nullObject;
    if (classRecord->classOffset == 0) {
        say("Invalid class location %p %" PRId64 " %" PRId64 " \n", static_cast<void*>(classRecord),
            classRecord->header.fileOffset, classRecord->classOffset);
        abandonDump(" %s, abort \n ", classRecord->signature);
    }

    // Writing the class may have tagged this very object: a class object
    // whose class (java.lang.Class) or interface mirror was met just now.
    record = lookUpRecord(object);
    if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
        return reachedAgain(object, record, depth, kept);
    }
    if (record == nullptr) {
        jvmtiError err = JVMTI_ERROR_NONE;
        record = attachRecord(object, sizeof(JObject), KIND_OBJECT, nullptr, &err);
        kept = true;  // in tagQueue
        if (record == nullptr) abandonDump("Failed to malloc object \n");
        if (err != JVMTI_ERROR_NONE) {
            say("JVMTI Error %d \n", err);
            freeMemory(record);
            return &nullObject;
        }
    }

    dumpFile->seekEnd();
    std::int32_t n = slotCountOf(classRecord);
    record->state = STATE_SLOTS_PENDING;
    if (referenceDepth != 0) record->depth = depth;
    record->fileOffset = dumpFile->tell();
    writeByte(TAG_OBJECT, dumpFile);
    writeLong(classRecord->classOffset, dumpFile);
    writeInt(n, dumpFile);
    record->slotsOffset = dumpFile->tell();
    for (std::int32_t i = 0; i < n; ++i) writeLong(UNWRITTEN_REF, dumpFile);
    record->slotCount = n;
    dumpFile->seekEnd();
    enqueue(&object, objectQueue);
    kept = true;
    return record;
}

}  // namespace

JObject* addObject(jobject object, int depth) {
    bool kept;
    return addObject(object, depth, kept);
}

JObject* addObjectReleasing(jobject object, int depth) {
    bool kept;
    JObject* record = addObject(object, depth, kept);
    if (!kept && object != nullptr) jni->DeleteLocalRef(object);
    return record;
}

JObject* writeObjectFields(jobject object) {
    JObject* record = lookUpRecord(object);
    if (record == nullptr || record->state == STATE_COMPLETE) return record;

    jclass klass = jni->GetObjectClass(object);
    const JClass* classRecord = addClass(klass);
    jni->DeleteLocalRef(klass);

    std::int64_t cursor = record->slotsOffset;
    const std::int64_t end = cursor + 8 * std::int64_t(record->slotCount);
    dumpFile->seekEnd();
    for (const JClass* c = classRecord; c != nullptr; c = c->superclass) {
        for (std::int32_t i = 0; i < c->instanceFieldCount && cursor < end; ++i) {
            std::int64_t value =
                writeValue(MODE_INSTANCE_FIELD, object, c->instanceFieldIds[i],
                           c->instanceFieldSignatures[i], nullptr, 0, 0, record->depth + 1);
            if (value == UNWRITTEN_REF) abandonDump("Error unwritten reference\n");
            dumpFile->patchLong(cursor, value);
            cursor += 8;
            dumpFile->seekEnd();
            // Writing a value can replace the record (a class object whose
            // class is met now): go on with the one the tag holds.
            record = lookUpRecord(object);
        }
    }
    record->state = STATE_COMPLETE;
    return record;
}

int drainQueues() {
    for (;;) {
        jobject object = nullptr;
        if (dequeue(&object, objectQueue)) {
            if (object != nullptr) writeObjectFields(object);
            continue;
        }
        jclass klass = nullptr;
        if (!dequeue(&klass, classQueue)) return 1;
        if (klass != nullptr) writeStaticFields(klass);
    }
}

}  // namespace peldor
