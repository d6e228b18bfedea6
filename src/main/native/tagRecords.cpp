#include "tagRecords.h"

#include "agent.h"
#include "memory.h"
#include "queue.h"

namespace peldor {

JObject nullObject = {};
JClassLoader* bootstrapLoader = nullptr;

JObject* lookUpRecord(jobject object, jvmtiError* error) {
    jlong tag = 0;
    jvmtiError err = jvmti->GetTag(object, &tag);
    if (error != nullptr) *error = err;
    if (err != JVMTI_ERROR_NONE) return nullptr;
    return recordOf(tag);
}

JObject* attachRecord(jobject object, std::size_t size, RecordKind kind, JObject* replaced,
                      jvmtiError* setTagError) {
    // Noted in tagQueue first: should that abandon the dump, no record is
    // left that the release at the end cannot find.
    enqueue(&object, tagQueue);
    auto* record = static_cast<JObject*>(allocZeroed(1, size));
    if (record == nullptr) return nullptr;
    if (replaced != nullptr) {
        *record = *replaced;
        freeMemory(replaced);
    }
    record->kind = kind;
    jvmtiError err = jvmti->SetTag(object, tagOf(record));
    if (setTagError != nullptr) *setTagError = err;
    return record;
}

namespace {
void deallocate(void* memory) {
    if (memory != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(memory));
}
}  // namespace

void releaseRecord(JObject* record) {
    if (record->kind == KIND_CLASS) {
        auto* klass = reinterpret_cast<JClass*>(record);
        for (std::int32_t i = 0; i < klass->instanceFieldCount; ++i) {
            if (klass->instanceFieldGenerics != nullptr)
                deallocate(klass->instanceFieldGenerics[i]);
            if (klass->instanceFieldSignatures != nullptr)
                deallocate(klass->instanceFieldSignatures[i]);
        }
        deallocate(klass->signature);
        freeMemory(klass->instanceFieldGenerics);
        freeMemory(klass->instanceFieldIds);
        freeMemory(klass->instanceFieldSignatures);
        freeMemory(klass->instanceFieldModifiers);
    }
    freeMemory(record);
}

}  // namespace peldor
