#include "peldor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dumpFile.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "options.h"
#include "queue.h"
#include "tagRecords.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

JavaVM* javaVm = nullptr;
jvmtiEnv* jvmti = nullptr;
JNIEnv* jni = nullptr;
jint frameDepth = 0;
jint referenceDepth = 0;
jrawMonitorID callbackMonitor = nullptr;
DumpFile* dumpFile = nullptr;
int dumpCount = 0;

namespace {

char dumpFileName[32];

// Requests are taken one at a time: a second request (SIGQUIT while a jcmd
// request runs) waits on the agent's raw monitor until the first is done.
class RequestLock {
  public:
    RequestLock()
        : entered_(callbackMonitor != nullptr &&
                   jvmti->RawMonitorEnter(callbackMonitor) == JVMTI_ERROR_NONE) {}
    ~RequestLock() {
        if (entered_) jvmti->RawMonitorExit(callbackMonitor);
    }
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

  private:
    bool entered_;
};

jint addCapabilities() {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_get_owned_monitor_info = 1;
    capabilities.can_get_current_contended_monitor = 1;
    capabilities.can_get_monitor_info = 1;
    capabilities.can_access_local_variables = 1;
    capabilities.can_tag_objects = 1;
    capabilities.can_generate_exception_events = 1;
    capabilities.can_get_source_file_name = 1;
    capabilities.can_get_line_numbers = 1;
    capabilities.can_signal_thread = 1;
    capabilities.can_suspend = 1;
    return jvmti->AddCapabilities(&capabilities);
}

jint load(JavaVM* vm, char* options) {
    say("PELDOR v0.1 \n");
    javaVm = vm;
    jint rc = vm->GetEnv(reinterpret_cast<void**>(&jvmti), PELDOR_JVMTI_VERSION);
    if (rc != JNI_OK) {
        say("--- Cannot connect to JNI ---\n");
        return rc;
    }

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.DataDumpRequest = &dumpRequest;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE) {
        say("Could not set callbacks");
    }
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_DATA_DUMP_REQUEST, nullptr) !=
        JVMTI_ERROR_NONE) {
        say("Could not set event notification");
    }
    if (addCapabilities() != JVMTI_ERROR_NONE) say("can't turn on required capabilites\n");
    if (jvmti->CreateRawMonitor("cbmonitor", &callbackMonitor) != JVMTI_ERROR_NONE) {
        say("cannot create monitor");
    }
    dumpFile = nullptr;
    readOptions(options);
    return JNI_OK;
}

// Every thread but the caller is suspended for the length of the dump. A
// thread that carries a tag (the caller, marked with 1) is left running.
void suspendOthers(jthread current, jint threadCount, jthread* threads) {
    say("Suspend the VM threads \n");
    say("Current thread is %llx \n",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(current)));
    for (jint i = 0; i < threadCount; ++i) {
        // The mark alone is not enough: should tagging or reading it fail, the
        // dumping thread would suspend itself and never wake.
        if (current != nullptr && jni->IsSameObject(threads[i], current)) {
            jvmti->SetTag(threads[i], 0);
            continue;
        }
        jlong tag = 0;
        jvmti->GetTag(threads[i], &tag);
        if (tag != 0) {
            jvmti->SetTag(threads[i], 0);
        } else {
            jvmti->SuspendThread(threads[i]);
        }
    }
    jvmti->SetTag(current, 0);
}

void createQueues() {
    say("Creating dump \n");
    objectQueue = createQueue(100, OBJECT_QUEUE_ITEM_SIZE);
    classQueue = createQueue(100, sizeof(jclass));
    tagQueue = createQueue(200, sizeof(jobject));
    loaderQueue = createQueue(10, sizeof(JClassLoader*));
}

void patchClassLoaders() {
    JClassLoader* record = nullptr;
    while (dequeue(&record, loaderQueue)) patchClassLoader(record);
}

// An abandoned dump patches nothing more: the loaders are only untagged.
void dropClassLoaders() {
    if (loaderQueue == nullptr) return;
    JClassLoader* record = nullptr;
    while (dequeue(&record, loaderQueue)) {
        if (record->loader != nullptr) setTag(record->loader, 0);
    }
}

// False when the file could not be completed; the message is printed.
bool closeDumpFile() {
    if (dumpFile == nullptr) return true;
    const bool reported = dumpFile->failed();  // a failed write has said so already
    bool ok = dumpFile->close();
    if (!ok && !reported) {
        say("Error writing dump file %s: %s \n", dumpFileName, dumpFile->error().c_str());
    }
    delete dumpFile;
    dumpFile = nullptr;
    return ok;
}

void destroyQueues() {
    for (Queue** queue : {&tagQueue, &objectQueue, &classQueue, &loaderQueue}) {
        if (*queue != nullptr) destroyQueue(*queue);
        *queue = nullptr;
    }
}

void runDump() {
    jint rc = javaVm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4);
    if (rc != JNI_OK) {
        jni = nullptr;
        say("Unable to load JNI environment");
        return;
    }
    // Without its own frame (no memory for it) the dump must not pop the
    // caller's: references then live until the callback returns.
    const bool framePushed = jni->PushLocalFrame(5000) == JNI_OK;
    if (!framePushed && jni->ExceptionCheck()) jni->ExceptionClear();
    nullObject.fileOffset = 0;
    bootstrapLoader = nullptr;
    if (!openDumpFile()) {
        if (framePushed) jni->PopLocalFrame(nullptr);
        return;
    }

    say("Get current thread \n");
    jthread current = nullptr;
    if (jvmti->GetCurrentThread(&current) != JVMTI_ERROR_NONE) current = nullptr;
    if (current == nullptr) say("Null thread returned \n");
    jvmti->SetTag(current, 1);

    jint threadCount = 0;
    JvmtiArray<jthread> threads;
    if (jvmti->GetAllThreads(&threadCount, threads.out()) != JVMTI_ERROR_NONE || !threads) {
        threadCount = 0;
    }
    suspendOthers(current, threadCount, threads.get());

    bool abandoned = false;
    try {
        beginTags();
        beginObjects();
        createQueues();
        writeThreads();
        patchClassLoaders();
    } catch (const DumpAbandoned&) {
        abandoned = true;
    } catch (...) {
        say("Unexpected failure while writing the dump \n");
        abandoned = true;
    }
    if (abandoned) dropClassLoaders();
    if (!closeDumpFile()) abandoned = true;

    try {
        endTags();
    } catch (...) {
        // dequeue abandons only on a null queue, which endTags tests for
    }
    say("Resume threads \n");
    for (jint i = 0; i < threadCount; ++i) jvmti->ResumeThread(threads[i]);
    destroyQueues();
    bootstrapLoader = nullptr;
    threads.reset();
    if (abandoned) {
        say("Dump abandoned, %s is incomplete \n", dumpFileName);
    } else {
        say("Finished creating dump file \n");
    }
    if (framePushed) jni->PopLocalFrame(nullptr);
}

}  // namespace

int openDumpFile() {
    say("Creating dump file ");
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::snprintf(dumpFileName, sizeof dumpFileName, "peldorV%d.pldr", dumpCount);
    say("%s\n", dumpFileName);
    std::string error;
    dumpFile = DumpFile::create(dumpFileName, error);
    if (dumpFile == nullptr) {
        say("Cannot create dump file %s: %s \n", dumpFileName, error.c_str());
        return 0;
    }
    try {
        writeLong(0, dumpFile);
        writeInt(HEADER_VERSION, dumpFile);
        dumpFile->write(HEADER_MAGIC, sizeof HEADER_MAGIC);
        writeLong(now, dumpFile);
    } catch (const DumpAbandoned&) {
        // Not even the header fits: as if the file could not be made.
        delete dumpFile;
        dumpFile = nullptr;
        return 0;
    }
    ++dumpCount;
    return 1;
}

void JNICALL dumpRequest(jvmtiEnv* jvmtiEnv) {
    try {
        jvmti = jvmtiEnv;
        RequestLock lock;
        runDump();
    } catch (...) {
        // Nothing may unwind into the JVM.
    }
}

}  // namespace peldor

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    try {
        return peldor::load(vm, options);
    } catch (...) {
        return JNI_ERR;
    }
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {
    try {
        if (peldor::dumpFile != nullptr) {
            peldor::dumpFile->close();
            delete peldor::dumpFile;
            peldor::dumpFile = nullptr;
        }
        peldor::say("Agent released \n");
    } catch (...) {
    }
}

}  // extern "C"
