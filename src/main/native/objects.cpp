// Object records: one per object reached, written at once with placeholder
// slots; the field values follow when the object comes off objectQueue.
#include <cinttypes>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dump.h"
#include "queue.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

const JObject nullObject = {};

namespace {

bool beyondLimit(int depth) {
    return referenceDepth != 0 && depth >= referenceDepth;
}

// objectQueue holds records; a record replaced meanwhile (STATE_REPLACED)
// leads to its successor through the identity table.
void queueObject(Dump& dump, JObject* record) {
    enqueue(&record, dump.objectQueue);
}

JObject* currentRecord(Dump& dump, JObject* record) {
    if (record->state != STATE_REPLACED) return record;
    return dump.identity.find(dump.jni, record->reference).record;
}

// The class record for an object, written first when new; null when the
// class gets no record.
JClass* classOf(Dump& dump, jobject object) {
    jclass klass = dump.jni->GetObjectClass(object);
    if (klass == nullptr) return nullptr;
    JClass* record = dump.recentClasses.find(dump.jni, klass);
    if (record == nullptr) {
        record = addClass(dump, klass);
        if (record != nullptr) dump.recentClasses.add(record);
    }
    dump.jni->DeleteLocalRef(klass);
    return record;
}

// An object whose record exists, reached again: under a reference limit, a
// smaller depth lowers its depth, and values already written from the deeper
// position are written again from here, so that nothing within the limit is cut.
JObject* reachedAgain(Dump& dump, JObject* record, int depth) {
    if (referenceDepth != 0 && depth < record->depth) {
        record->depth = depth;
        if (record->state == STATE_COMPLETE) {
            record->state = STATE_SLOTS_PENDING;
            queueObject(dump, record);
        }
    }
    return record;
}

void writeObjectFields(Dump& dump, JObject* queued) {
    JObject* record = currentRecord(dump, queued);
    if (record == nullptr || record->state == STATE_COMPLETE || record->classIndex < 0) return;

    const JClass* classRecord = dump.classes[static_cast<std::size_t>(record->classIndex)];
    std::int64_t cursor = record->slotsOffset();
    const std::int64_t end = cursor + 8 * std::int64_t(slotCountOf(classRecord));
    for (const JClass* c = classRecord; c != nullptr; c = c->superclass) {
        for (std::int32_t i = 0; i < c->instanceFieldCount && cursor < end; ++i) {
            std::int64_t value = writeValue(dump, MODE_INSTANCE_FIELD, record->reference,
                                            c->instanceFieldIds[i], c->instanceFieldSignatures[i],
                                            nullptr, 0, 0, record->depth + 1);
            if (value == UNWRITTEN_REF) abandonDump("Error unwritten reference\n");
            dump.dumpFile->patchLong(cursor, value);
            cursor += 8;
            // Writing a value can replace the record (a class object whose
            // class is met now): go on with the one the table holds.
            record = currentRecord(dump, record);
        }
    }
    record->state = STATE_COMPLETE;
}

}  // namespace

const int OBJECT_QUEUE_ITEM_SIZE = sizeof(JObject*);

const JObject* addObject(Dump& dump, jobject object, int depth) {
    if (beyondLimit(depth)) return &nullObject;
    if (object == nullptr) return &nullObject;

    // An object that has its record costs one hash and one probe.
    ObjectIdentity::Found found = dump.identity.find(dump.jni, object);
    if (found.error != JVMTI_ERROR_NONE) {
        say("JVMTI Error %d \n", found.error);
        return &nullObject;
    }
    JObject* record = found.record;
    if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
        return reachedAgain(dump, record, depth);
    }

    const std::size_t recordsBefore = dump.identity.recordCount();
    JClass* classRecord = classOf(dump, object);
    if (classRecord == nullptr) return &nullObject;
    if (classRecord->classOffset == 0) {
        say("Invalid class location %p %" PRId64 " %" PRId64 " \n", static_cast<void*>(classRecord),
            static_cast<std::int64_t>(classRecord->header.fileOffset), classRecord->classOffset);
        abandonDump(" %s, abort \n ", classRecord->signature);
    }

    // Writing the class may have given this very object its record: a class
    // object whose class (java.lang.Class) or interface mirror was met just now.
    if (record == nullptr && dump.identity.recordCount() != recordsBefore) {
        record = dump.identity.find(dump.jni, object).record;
        if (record != nullptr && record->state != STATE_NOT_WRITTEN) {
            return reachedAgain(dump, record, depth);
        }
    }
    if (record == nullptr) {
        bool referenceFailed = false;
        record = dump.identity.addObject(dump.jni, object, found.hash, referenceFailed);
        if (record == nullptr) {
            if (referenceFailed) abandonDump("No memory for a global reference \n");
            abandonDump("Failed to malloc object \n");
        }
    }

    DumpFile* file = dump.dumpFile;
    const std::int32_t n = slotCountOf(classRecord);
    record->state = STATE_SLOTS_PENDING;
    if (referenceDepth != 0) record->depth = depth;
    record->classIndex = classRecord->index;
    record->setFileOffset(file->end());
    writeByte(TAG_OBJECT, file);
    writeLong(classRecord->classOffset, file);
    writeInt(n, file);
    for (std::int32_t i = 0; i < n; ++i) writeLong(UNWRITTEN_REF, file);
    queueObject(dump, record);
    return record;
}

const JObject* addObjectReleasing(Dump& dump, jobject object, int depth) {
    const JObject* record = addObject(dump, object, depth);
    if (object != nullptr) dump.jni->DeleteLocalRef(object);
    return record;
}

int drainQueues(Dump& dump) {
    for (;;) {
        JObject* record = nullptr;
        if (dequeue(&record, dump.objectQueue)) {
            if (record != nullptr) writeObjectFields(dump, record);
            continue;
        }
        JClass* klass = nullptr;
        if (!dequeue(&klass, dump.classQueue)) return 1;
        if (klass != nullptr) writeStaticFields(dump, klass);
    }
}

}  // namespace peldor
