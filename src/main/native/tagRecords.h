// Tag records: the agent's heap record for each object, class and class loader
// that a dump reaches, attached through the object's JVMTI tag. The tag holds
// the record's address; 0 means no record. Every record begins with a JObject
// header, so any record can be handled as the object view of its entity.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <cstdint>

namespace peldor {

enum RecordKind : std::int8_t {
    KIND_OBJECT = 0,
    KIND_CLASS = 1,
    KIND_CLASS_LOADER = 2,
};

enum ObjectState : std::int8_t {
    STATE_NOT_WRITTEN = 0,  // no object record yet (a class or loader met first as such)
    STATE_SLOTS_PENDING = 1,
    STATE_COMPLETE = 2,
    // Taken over by a bigger record (a class or loader record): the tag holds
    // the new one. The memory stays valid until the end of the dump.
    STATE_REPLACED = 3,
};

// The object record's slots follow its tag, class offset and slot count.
constexpr std::int64_t OBJECT_SLOTS_AT = 1 + 8 + 4;

// 16 bytes: a dump of a big heap holds one per object.
struct JObject {
    std::int64_t fileOffset : 56;  // offset of the object record, 0 while none
    std::int64_t state : 4;        // ObjectState
    std::int64_t kind : 4;         // RecordKind
    std::int32_t slotCount;
    // Depth at which the object record was written; kept only under a
    // reference limit. 32 bits, so that every depth of the limit fits.
    std::int32_t depth;

    // File offsets stay far below 2^55 (32 PiB).
    void setFileOffset(std::int64_t offset) { fileOffset = offset & 0x7FFFFFFFFFFFFF; }
    void setKind(RecordKind newKind) { kind = newKind & 0x7; }
    std::int64_t slotsOffset() const { return fileOffset + OBJECT_SLOTS_AT; }
};
static_assert(sizeof(JObject) == 16, "one record per object: keep it small");

struct JClass {
    JObject header;
    std::int32_t staticsWritten;
    char* signature;  // JVMTI memory, owned
    std::int64_t classOffset;
    std::int64_t loaderOffset;
    std::int64_t staticsOffset;
    JClass* superclass;
    std::int32_t staticFieldCount;
    std::int32_t instanceFieldCount;
    jfieldID* instanceFieldIds;
    char** instanceFieldSignatures;  // JVMTI memory, owned
    char** instanceFieldGenerics;    // JVMTI memory, owned; null where none
    std::int32_t* instanceFieldModifiers;
    jclass klass;         // the reference the record was made for; valid all dump
    JClass* nextWritten;  // every JClass of the dump, for the release at its end
};

struct JClassLoader {
    JObject header;
    std::int64_t recordOffset;
    jobject loader;   // null for the bootstrap loader
    jint classCount;  // class slots of the record in the file
};

// Stands for a missing object record; its fileOffset is 0 during every dump.
extern JObject nullObject;
// The record of the bootstrap loader, which has no object to carry a tag.
extern JClassLoader* bootstrapLoader;

// --- Tags ------------------------------------------------------------------
// Tags live in a JVMTI environment of the dump's own when the JVM gives one:
// disposing of it at the end drops every tag at once. Otherwise they live in
// the agent's environment and are cleared one by one through tagQueue.

void beginTags();
// Clears every tag the dump set: disposes of the dump's environment, or walks
// tagQueue. Then releases every record.
void endTags();
// True while tags are cleared one by one, so that tagQueue must list every
// tagged reference (and keep the reference alive).
bool tagsClearedOneByOne();

jvmtiError getTag(jobject object, jlong* tag);
jvmtiError setTag(jobject object, jlong tag);

inline jlong tagOf(const void* record) {
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(record));
}
inline JObject* recordOf(jlong tag) {
    return reinterpret_cast<JObject*>(static_cast<std::intptr_t>(tag));
}

// --- Records -----------------------------------------------------------------

// Look up: the record attached to `object`, null when it has none. `error`
// receives the result of GetTag; on failure the result is null as well.
JObject* lookUpRecord(jobject object, jvmtiError* error = nullptr);

// A zero-filled record of `size` bytes, freed with all others at the end of
// the dump; null when memory runs out.
void* allocTagRecord(std::size_t size);

// Attach: a new record of `size` bytes and `kind`, tagged onto `object` (and
// noted in tagQueue when tags are cleared one by one). Null when the
// allocation fails. When `replaced` is given (a KIND_OBJECT record found on
// the object), the new record takes over its header and keeps its own kind;
// `replaced` is marked STATE_REPLACED. `setTagError` receives SetTag's result.
JObject* attachRecord(jobject object, std::size_t size, RecordKind kind, JObject* replaced,
                      jvmtiError* setTagError = nullptr);

// Notes a new JClass for the release of what it owns at the end of the dump.
void noteClassRecord(JClass* record);

// Releases every record of the dump and what the JClass records own.
void releaseRecords();

}  // namespace peldor
