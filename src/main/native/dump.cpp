#include "dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "agent.h"
#include "console.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "peldor.h"
#include "writers.h"

namespace peldor {

Dump* activeDump = nullptr;

namespace {
constexpr jint LOCAL_FRAME_CAPACITY = 5000;
}  // namespace

JClass* RecentClasses::find(JNIEnv* jni, jclass klass) {
    for (int i = 0; i < count_; ++i) {
        JClass* record = entries_[i];
        if (jni->IsSameObject(klass, record->klass())) {
            for (int j = i; j > 0; --j) entries_[j] = entries_[j - 1];
            entries_[0] = record;
            return record;
        }
    }
    return nullptr;
}

void RecentClasses::add(JClass* record) {
    if (count_ < SIZE) ++count_;
    for (int j = count_ - 1; j > 0; --j) entries_[j] = entries_[j - 1];
    entries_[0] = record;
}

LocalFrame::LocalFrame(JNIEnv* jni, jint capacity)
    : jni_(jni), pushed_(jni->PushLocalFrame(capacity) == JNI_OK) {
    if (!pushed_ && jni->ExceptionCheck()) jni->ExceptionClear();
}

LocalFrame::~LocalFrame() {
    if (pushed_) jni_->PopLocalFrame(nullptr);
}

void keepLocals(Dump& dump, jint count) {
    // Room beyond the frame's own capacity; a refusal (past the JVM's limit)
    // changes nothing for the dump.
    if (count <= 0) return;
    if (dump.jni->EnsureLocalCapacity(count + LOCAL_FRAME_CAPACITY) != JNI_OK &&
        dump.jni->ExceptionCheck()) {
        dump.jni->ExceptionClear();
    }
}

void holdGlobally(Dump& dump, jobject* references, jint count) {
    keepLocals(dump, count);
    for (jint i = 0; i < count; ++i) {
        jobject local = references[i];
        if (local == nullptr) continue;
        references[i] = dump.jni->NewGlobalRef(local);
        if (references[i] == nullptr && dump.jni->ExceptionCheck()) dump.jni->ExceptionClear();
        dump.jni->DeleteLocalRef(local);
    }
}

void dropGlobals(Dump& dump, jobject* references, jint count) {
    for (jint i = 0; i < count; ++i) {
        if (references[i] != nullptr) dump.jni->DeleteGlobalRef(references[i]);
        references[i] = nullptr;
    }
}

Dump::Dump(JNIEnv* env) : jni(env) {
    // Without its own frame (no memory for it) the dump must not pop the
    // caller's: references then live until the callback returns.
    framePushed_ = jni->PushLocalFrame(LOCAL_FRAME_CAPACITY) == JNI_OK;
    if (!framePushed_ && jni->ExceptionCheck()) jni->ExceptionClear();
    activeDump = this;
}

bool Dump::openFile() {
    dumpFile = openDumpFile();
    return dumpFile != nullptr;
}

// Every thread but the caller is suspended for the length of the dump. A
// thread that carries a tag (the caller, marked with 1) is left running.
void Dump::suspendThreads() {
    say("Get current thread \n");
    jthread current = nullptr;
    if (jvmti->GetCurrentThread(&current) != JVMTI_ERROR_NONE) current = nullptr;
    if (current == nullptr) say("Null thread returned \n");
    jvmti->SetTag(current, 1);

    {
        LocalFrame frame(jni, 64);
        if (jvmti->GetAllThreads(&threadCount_, &threads_) != JVMTI_ERROR_NONE ||
            threads_ == nullptr) {
            threadCount_ = 0;
            threads_ = nullptr;
        }
        holdGlobally(*this, threads_, threadCount_);
    }
    say("Suspend the VM threads \n");
    say("Current thread is %llx \n",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(current)));
    for (jint i = 0; i < threadCount_; ++i) {
        if (threads_[i] == nullptr) continue;  // not held: neither suspended nor resumed
        // The mark alone is not enough: should tagging or reading it fail, the
        // dumping thread would suspend itself and never wake.
        if (current != nullptr && jni->IsSameObject(threads_[i], current)) {
            jvmti->SetTag(threads_[i], 0);
            continue;
        }
        jlong tag = 0;
        jvmti->GetTag(threads_[i], &tag);
        if (tag != 0) {
            jvmti->SetTag(threads_[i], 0);
        } else {
            jvmti->SuspendThread(threads_[i]);
        }
    }
    jvmti->SetTag(current, 0);
    suspended_ = true;
}

void Dump::createQueues() {
    say("Creating dump \n");
    objectQueue = createQueue(100, OBJECT_QUEUE_ITEM_SIZE);
    classQueue = createQueue(100, sizeof(JClass*));
    tagQueue = createQueue(200, sizeof(jobject));
    loaderQueue = createQueue(10, sizeof(JClassLoader*));
}

void Dump::closeFile() {
    if (dumpFile == nullptr) return;
    const bool reported = dumpFile->failed();  // a failed write has said so already
    if (!dumpFile->close()) {
        if (!reported) {
            say("Error writing dump file %s: %s \n", dumpFile->name().c_str(),
                dumpFile->error().c_str());
        }
        abandoned_ = true;
    }
}

void Dump::releaseRecords() {
    say("Detag/deallocate\n");
    for (JClass* klass : classes) {
        for (std::int32_t i = 0; i < klass->instanceFieldCount; ++i) {
            if (klass->instanceFieldGenerics != nullptr) {
                deallocate(klass->instanceFieldGenerics[i]);
            }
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
    classes.clear();
    bootstrapLoader = nullptr;
    identity.release(jni);
}

void Dump::resumeThreads() {
    say("Resume threads \n");
    for (jint i = 0; i < threadCount_; ++i) {
        if (threads_[i] != nullptr) jvmti->ResumeThread(threads_[i]);
    }
    dropGlobals(*this, threads_, threadCount_);
    deallocate(threads_);
    threads_ = nullptr;
    threadCount_ = 0;
}

void Dump::destroyQueues() {
    for (Queue** queue : {&tagQueue, &objectQueue, &classQueue, &loaderQueue}) {
        if (*queue != nullptr) destroyQueue(*queue);
        *queue = nullptr;
    }
}

Dump::~Dump() {
    activeDump = nullptr;
    if (dumpFile != nullptr) {
        const std::string name = dumpFile->name();
        closeFile();
        delete dumpFile;
        dumpFile = nullptr;
        releaseRecords();
        if (suspended_) resumeThreads();
        destroyQueues();
        if (abandoned_) {
            say("Dump abandoned, %s is incomplete \n", name.c_str());
        } else {
            say("Finished creating dump file \n");
        }
    }
    if (framePushed_) jni->PopLocalFrame(nullptr);
}

}  // namespace peldor
