/*
 * Builds the shared state of a dump and takes it down in steps. The queues are made by their own
 * call, not by the constructor. In the teardown, releaseClasses has to run before
 * releaseReferences, because it reaches through the class table into records that the identity
 * lets go.
 */
#include "dump/Dump.h"

#include "base/Agent.h"
#include "base/Console.h"
#include "base/Memory.h"
#include "file/DumpFormat.h"
#include "jvm/JvmtiMemory.h"
#include "platform/Platform.h"

namespace peldor {

// Compacts the list in place and keeps its order: {A, helper, B} becomes {A, B, null} and returns
// 2. A null entry is kept and counted.
jint withoutHelpers(const Agent& agent, JNIEnv* jni, jthread* threads, jint count) {
    jint kept = 0;
    for (jint i = 0; i < count; ++i) {
        if (threads[i] != nullptr && agent.helpers.holds(jni, threads[i])) {
            jni->DeleteGlobalRef(threads[i]);
            continue;
        }
        threads[kept++] = threads[i];
    }
    for (jint i = kept; i < count; ++i) threads[i] = nullptr;
    return kept;
}

Dump::Dump(Agent& agent, JNIEnv* jni, std::chrono::milliseconds stallBound)
    : agent_(agent), stallBound_(stallBound), identity_(agent), dumpingWalker_(*this, jni) {}

Dump::~Dump() = default;

void Dump::createQueues() {
    say("Creating dump \n");
    objectQueue_.reset(createQueue(1, 100, OBJECT_QUEUE_ITEM_SIZE));
    classQueue_.reset(createQueue(2, 100, sizeof(JClass*)));
    loaderQueue_.reset(createQueue(4, 10, sizeof(JClassLoader*)));
}

bool Dump::closeFile() {
    // With no file open, or on a second call, there is nothing to lose and the result is true.
    if (file_ == nullptr) return true;
    const bool reported = file_->failed();  // a failed write has said so already
    const bool closed = file_->close();
    if (!closed) {
        if (!reported) {
            say("Error writing dump file %s: %s \n", file_->name().c_str(), file_->error().c_str());
        }
        // Without its whole header what is there cannot be a dump: it goes,
        // and the name is free for the next request.
        if (file_->closedSize() < static_cast<std::uint64_t>(HEADER_SIZE)) {
            platform::removeFile(file_->name().c_str());
        }
    }
    // Dropped even after a failed close, and only now, since the messages and the removal above
    // read its name.
    file_.reset();
    return closed;
}

void Dump::releaseClasses() {
    jvmtiEnv* const jvmti = agent_.jvmti;
    for (std::size_t c = 0; c < classes_.size(); ++c) {
        JClass* klass = classes_[c];
        // The strings go before the arrays that hold their pointers; each array may be null, so it
        // is tested by itself.
        for (std::int32_t i = 0; i < klass->instanceFieldCount; ++i) {
            if (klass->instanceFieldGenerics != nullptr) {
                deallocate(jvmti, klass->instanceFieldGenerics[i]);
            }
            if (klass->instanceFieldSignatures != nullptr) {
                deallocate(jvmti, klass->instanceFieldSignatures[i]);
            }
        }
        deallocate(jvmti, klass->signature);
        freeMemory(klass->instanceFieldGenerics);
        freeMemory(klass->instanceFieldIds);
        freeMemory(klass->instanceFieldSignatures);
        freeMemory(klass->instanceFieldModifiers);
    }
    // Empties the table too, so that no pointer outlives the records.
    classes_.clear();
    bootstrapLoader_ = nullptr;
}

void Dump::releaseReferences(JNIEnv* jni) {
    identity_.release(jni);
    monitorUsage_.release();
    objectQueue_.reset();
    classQueue_.reset();
    loaderQueue_.reset();
}

}  // namespace peldor
