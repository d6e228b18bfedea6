// Tag records: the agent's heap record for each object, class and class loader
// that a dump reaches, attached through the object's JVMTI tag. The tag holds
// the record's address; 0 means no record. Every record begins with a JObject
// header, so any record can be handled as the object view of its entity.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

namespace peldor {

enum RecordKind : std::int32_t {
    KIND_OBJECT = 0,
    KIND_CLASS = 1,
    KIND_CLASS_LOADER = 2,
};

enum ObjectState : std::int32_t {
    STATE_NOT_WRITTEN = 0,  // no object record yet (a class or loader met first as such)
    STATE_SLOTS_PENDING = 1,
    STATE_COMPLETE = 2,
};

struct JObject {
    std::int32_t state;
    std::int64_t fileOffset;
    std::int64_t slotsOffset;
    std::int32_t slotCount;
    std::int32_t kind;
    // Depth at which the object record was written; kept only under a
    // reference limit. 32 bits, so that every depth of the limit fits.
    std::int32_t depth;
};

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

inline jlong tagOf(const void* record) {
    return static_cast<jlong>(reinterpret_cast<std::intptr_t>(record));
}
inline JObject* recordOf(jlong tag) {
    return reinterpret_cast<JObject*>(static_cast<std::intptr_t>(tag));
}

// Look up: the record attached to `object`, null when it has none. `error`
// receives the result of GetTag; on failure the result is null as well.
JObject* lookUpRecord(jobject object, jvmtiError* error = nullptr);

// Attach: a zero-filled record of `size` bytes and `kind`, tagged onto
// `object` and noted in tagQueue. Null when the allocation fails.
// When `replaced` is given (a KIND_OBJECT record found on the object), its
// header is copied into the new record, which keeps its own kind, and it is
// freed. `setTagError` receives the result of SetTag.
JObject* attachRecord(jobject object, std::size_t size, RecordKind kind, JObject* replaced,
                      jvmtiError* setTagError = nullptr);

// Frees a record and everything it owns (a JClass's JVMTI strings and arrays).
void releaseRecord(JObject* record);

}  // namespace peldor
