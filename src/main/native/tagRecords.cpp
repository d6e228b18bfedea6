/*
 * Keeps the dump's records in memory blocks and ties them to Java objects by storing each record's
 * address in the object's JVMTI tag. beginTags must run before any tag is read or set, because it
 * picks the environment that getTag, setTag and attachRecord then share. attachRecord carves a
 * record from the current block and tags it onto the object, and lookUpRecord turns the tag back
 * into that record. endTags drops the tags first and then frees the records, so no tag is left
 * pointing at freed memory.
 */
#include "tagRecords.h"

#include "agent.h"
#include "console.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "queue.h"

namespace peldor {

JObject nullObject = {};
JClassLoader* bootstrapLoader = nullptr;

namespace {

// The environment that holds the tags: jvmti itself, unless ownTagEnv says beginTags obtained a
// separate one.
jvmtiEnv* tagEnv = nullptr;
bool ownTagEnv = false;
JClass* writtenClasses = nullptr;

// Records are carved from large zero-filled blocks, all freed together.
struct Block {
    Block* previous;
    std::size_t used;
    std::size_t size;
    alignas(std::max_align_t) unsigned char data[1];
};
constexpr std::size_t BLOCK_SIZE = 1u << 20;
Block* currentBlock = nullptr;

void freeBlocks() {
    while (currentBlock != nullptr) {
        Block* previous = currentBlock->previous;
        freeMemory(currentBlock);
        currentBlock = previous;
    }
}

}  // namespace

void beginTags() {
    tagEnv = jvmti;
    ownTagEnv = false;
    writtenClasses = nullptr;
    // GetEnv with a JVMTI version creates a new environment, whose tags are separate from those of
    // jvmti. Each early return below leaves the fallback set above in force.
    jvmtiEnv* env = nullptr;
    if (javaVm == nullptr ||
        javaVm->GetEnv(reinterpret_cast<void**>(&env), JVMTI_VERSION_1_1) != JNI_OK ||
        env == nullptr || env == jvmti) {
        return;
    }
    // Capabilities belong to one environment, so the new one has to ask for tagging itself.
    jvmtiCapabilities capabilities{};
    capabilities.can_tag_objects = 1;
    if (env->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
        env->DisposeEnvironment();
        return;
    }
    tagEnv = env;
    ownTagEnv = true;
}

bool tagsClearedOneByOne() {
    return !ownTagEnv;
}

jvmtiError getTag(jobject object, jlong* tag) {
    return tagEnv->GetTag(object, tag);
}
jvmtiError setTag(jobject object, jlong tag) {
    return tagEnv->SetTag(object, tag);
}

void endTags() {
    say("Detag/deallocate\n");
    if (ownTagEnv) {
        tagEnv->DisposeEnvironment();
    } else if (tagQueue != nullptr) {
        jobject object = nullptr;
        while (dequeue(&object, tagQueue)) setTag(object, 0);
    }
    tagEnv = jvmti;
    ownTagEnv = false;
    releaseRecords();
}

JObject* lookUpRecord(jobject object, jvmtiError* error) {
    jlong tag = 0;
    jvmtiError err = getTag(object, &tag);
    if (error != nullptr) *error = err;
    if (err != JVMTI_ERROR_NONE) return nullptr;
    return recordOf(tag);
}

void* allocTagRecord(std::size_t size) {
    constexpr std::size_t ALIGNMENT = alignof(std::int64_t);
    // Rounds up to a multiple of 8, so the next record starts aligned too: 41 becomes (41 + 7) &
    // ~7 = 48.
    size = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (testhooks::allocationRefused()) return nullptr;
    if (currentBlock == nullptr || currentBlock->used + size > currentBlock->size) {
        // A record larger than BLOCK_SIZE gets a block of exactly its own size. What was left of
        // the previous block stays unused.
        std::size_t capacity = size > BLOCK_SIZE ? size : BLOCK_SIZE;
        auto* block = static_cast<Block*>(allocZeroedBlock(sizeof(Block) + capacity));
        if (block == nullptr) return nullptr;
        block->previous = currentBlock;
        block->size = capacity;
        currentBlock = block;
    }
    void* record = currentBlock->data + currentBlock->used;
    currentBlock->used += size;
    return record;
}

JObject* attachRecord(jobject object, std::size_t size, RecordKind kind, JObject* replaced,
                      jvmtiError* setTagError) {
    // Noted in tagQueue first: should that abandon the dump, no tag is left
    // that the release at the end cannot find.
    if (!ownTagEnv) enqueue(&object, tagQueue);
    auto* record = static_cast<JObject*>(allocTagRecord(size));
    if (record == nullptr) return nullptr;
    // The copy also brings the old kind along, so setKind has to come after it.
    if (replaced != nullptr) *record = *replaced;
    record->setKind(kind);
    jvmtiError err = setTag(object, tagOf(record));
    if (setTagError != nullptr) *setTagError = err;
    // Without the tag the old record stays the object's.
    if (replaced != nullptr && err == JVMTI_ERROR_NONE) replaced->state = STATE_REPLACED;
    return record;
}

void noteClassRecord(JClass* record) {
    record->nextWritten = writtenClasses;
    writtenClasses = record;
}

void releaseRecords() {
    // The list runs through records that lie in the blocks, so it has to be walked before
    // freeBlocks.
    for (JClass* klass = writtenClasses; klass != nullptr; klass = klass->nextWritten) {
        for (std::int32_t i = 0; i < klass->instanceFieldCount; ++i) {
            if (klass->instanceFieldGenerics != nullptr)
                deallocate(klass->instanceFieldGenerics[i]);
            if (klass->instanceFieldSignatures != nullptr) {
                deallocate(klass->instanceFieldSignatures[i]);
            }
        }
        deallocate(klass->signature);
        freeMemory(klass->instanceFieldGenerics);
        freeMemory(klass->instanceFieldIds);
        freeMemory(klass->instanceFieldSignatures);
        freeMemory(klass->instanceFieldModifiers);
    }
    writtenClasses = nullptr;
    freeBlocks();
}

}  // namespace peldor
