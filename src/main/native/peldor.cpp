/*
 * Connects the agent to the JVM at load time and writes a dump file when the JVM asks for a data
 * dump. Loading fills the globals that the rest of the agent reads: the VM, the JVMTI environment,
 * the monitor and the limits. A request then takes the monitor, opens a Dump, suspends the threads
 * and writes everything starting from them. A failure on the way abandons the dump, and the
 * exported functions and the request handler catch exceptions before they reach the JVM.
 */
#include "peldor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dump.h"
#include "dumpFile.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "options.h"
#include "queue.h"
#include "records.h"
#include "writer.h"
#include "writers.h"

namespace peldor {

JavaVM* javaVm = nullptr;
jvmtiEnv* jvmti = nullptr;
jint frameDepth = 0;
jint referenceDepth = 0;
jrawMonitorID callbackMonitor = nullptr;
int dumpCount = 0;

namespace {

// Large enough for the highest dumpCount: 2147483647 gives 22 characters and the terminator.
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
    // True only after a successful enter, so the destructor does not exit a monitor this thread
    // never entered. Without a monitor the request runs unlocked.
    bool entered_;
};

// Asked for in one call: JVMTI refuses the whole set when one of them is not available. Called
// while the agent loads, since a JVM may grant some capabilities only then.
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

// Only a missing JVMTI environment makes loading fail, and a result other than JNI_OK ends the
// start of the JVM. The later steps report their failure and go on.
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
    // Enabled after the callback is registered. The event is sent only in the live phase, so the
    // monitor created below exists before the first request can arrive.
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_DATA_DUMP_REQUEST, nullptr) !=
        JVMTI_ERROR_NONE) {
        say("Could not set event notification");
    }
    if (addCapabilities() != JVMTI_ERROR_NONE) say("can't turn on required capabilites\n");
    if (jvmti->CreateRawMonitor("cbmonitor", &callbackMonitor) != JVMTI_ERROR_NONE) {
        say("cannot create monitor");
    }
    readOptions(options);
    return JNI_OK;
}

void runDump() {
    JNIEnv* jni = nullptr;
    // GetEnv gives an environment only on a thread attached to the VM; on another thread the
    // request ends here, before a file is made.
    if (javaVm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) != JNI_OK ||
        jni == nullptr) {
        say("Unable to load JNI environment");
        return;
    }
    // Declared outside the try block, so that the handlers can still abandon it and its destructor
    // runs after them.
    Dump dump(jni);
    // Opened before the threads are suspended: when no file can be made, the application is not
    // stopped for nothing.
    if (!dump.openFile()) return;
    dump.suspendThreads();
    try {
        dump.createQueues();
        writeThreads(dump);
        patchClassLoaders(dump);
    } catch (const DumpAbandoned&) {
        dump.abandon();
    } catch (...) {
        say("Unexpected failure while writing the dump \n");
        dump.abandon();
    }
    // The dump's destructor closes the file, releases the records, resumes
    // the threads and pops the local frame.
}

}  // namespace

// Names the file after dumpCount, creates it and writes the header. Null means that there is no
// file to write to, and the reason for a failed creation is printed.
DumpFile* openDumpFile() {
    say("Creating dump file ");
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::snprintf(dumpFileName, sizeof dumpFileName, "peldorV%d.pldr", dumpCount);
    say("%s\n", dumpFileName);
    std::string error;
    DumpFile* file = DumpFile::create(dumpFileName, error);
    if (file == nullptr) {
        say("Cannot create dump file %s: %s \n", dumpFileName, error.c_str());
        return nullptr;
    }
    try {
        writeLong(0, file);
        writeInt(HEADER_VERSION, file);
        file->append(HEADER_MAGIC, sizeof HEADER_MAGIC);
        writeLong(now, file);
    } catch (const DumpAbandoned&) {
        // Not even the header fits: as if the file could not be made.
        delete file;
        return nullptr;
    }
    // Counted only when the header is complete, so a failed attempt does not use up a number:
    // after peldorV0.pldr fails, the next request tries that name again.
    ++dumpCount;
    return file;
}

void JNICALL dumpRequest(jvmtiEnv* jvmtiEnv) {
    try {
        jvmti = jvmtiEnv;
        // Outlives the Dump inside runDump, so the file is closed and the threads are resumed
        // before a waiting request gets the monitor.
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
        // An exception during loading becomes an error code, which stops the JVM from starting
        // with a half-initialised agent.
        return JNI_ERR;
    }
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {
    try {
        // A dump still running keeps its file: closed here, it ends where
        // it was written.
        if (peldor::activeDump != nullptr && peldor::activeDump->dumpFile != nullptr) {
            peldor::activeDump->dumpFile->close();
        }
        peldor::say("Agent released \n");
    } catch (...) {
    }
}

}  // extern "C"
