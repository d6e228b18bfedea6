#include "agent/AgentEntry.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "agent/OutOfMemory.h"
#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "base/HelperPool.h"
#include "base/Memory.h"
#include "dump/Queue.h"
#include "dump/Records.h"
#include "file/DumpDirectory.h"
#include "file/DumpFile.h"
#include "file/DumpFormat.h"
#include "jvm/Jdk21.h"
#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/Properties.h"
#include "jvm/VirtualThreads.h"
#include "platform/Platform.h"
#include "request/DumpRequest.h"
#include "settings/Options.h"
#include "writers/Walk.h"
#include "writers/Writers.h"

namespace peldor {

Agent* theAgent = nullptr;

namespace {

// Requests are taken one at a time: a second request (SIGQUIT while a jcmd
// request runs) waits on the agent's raw monitor until the first is done.
class RequestLock {
  public:
    explicit RequestLock(Agent& agent)
        : agent_(agent),
          entered_(agent.callbackMonitor != nullptr &&
                   agent.jvmti->RawMonitorEnter(agent.callbackMonitor) == JVMTI_ERROR_NONE) {}
    ~RequestLock() {
        if (entered_) agent_.jvmti->RawMonitorExit(agent_.callbackMonitor);
    }
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

  private:
    Agent& agent_;
    bool entered_;
};

// A thread that starts while a dump holds the others waits here, in native
// code and before its first Java instruction, until the dump has resumed them
// and released the request monitor. Between dumps the event is off.
void JNICALL threadStart(jvmtiEnv* /*jvmtiEnv*/, JNIEnv* /*jni*/, jthread /*thread*/) {
    try {
        // The dump's own helpers attach while it holds the others.
        Agent* agent = theAgent;
        if (agent == nullptr || isHelperThread() ||
            !agent->holdingStarts.load(std::memory_order_acquire)) {
            return;
        }
        RequestLock wait(*agent);
    } catch (...) {
    }
}

// The JVM is exiting (System.exit, the last thread ending, a signal): a dump
// that runs is finished first, since the JVM frees what its writer still
// uses once this event returns. No dump starts afterwards.
void JNICALL vmDeath(jvmtiEnv* /*jvmtiEnv*/, JNIEnv* /*jni*/) {
    try {
        Agent* agent = theAgent;
        if (agent == nullptr) return;
        RequestLock wait(*agent);
        agent->vmDead.store(true);
    } catch (...) {
    }
}

}  // namespace

namespace {

// The capabilities the dump reads with (what each is for, and what it costs
// while no dump runs, is in the README: "What the agent costs"). At start-up
// they are asked for as they are; an agent attached to a running JVM asks
// for those of them the JVM can still give (`live`), and `granted` says
// which it got.
jint addCapabilities(Agent& agent, CapabilitySet set, bool withVirtualThreads, bool live,
                     jvmtiCapabilities& granted) {
    jvmtiEnv* const jvmti = agent.jvmti;
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_get_owned_monitor_info = 1;
    capabilities.can_get_current_contended_monitor = 1;
    capabilities.can_get_monitor_info = 1;
    capabilities.can_access_local_variables = 1;
    capabilities.can_tag_objects = 1;
    // No event of exceptions is ever enabled, but holding the capability is
    // enough for HotSpot to give up its fast paths for every exception
    // thrown in the JVM: only on request.
    if (set == CapabilitySet::ALL) capabilities.can_generate_exception_events = 1;
    capabilities.can_get_source_file_name = 1;
    capabilities.can_get_line_numbers = 1;
    capabilities.can_signal_thread = 1;
    capabilities.can_suspend = 1;
    if (withVirtualThreads) jdk21::addVirtualThreadCapability(capabilities);
    if (agent.outOfMemoryWanted) addOutOfMemoryCapability(capabilities);
    if (live) {
        jvmtiCapabilities potential;
        std::memset(&potential, 0, sizeof potential);
        if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) {
            std::memset(&potential, 0, sizeof potential);
        }
        auto* wanted = reinterpret_cast<unsigned char*>(&capabilities);
        const auto* offered = reinterpret_cast<const unsigned char*>(&potential);
        for (std::size_t i = 0; i < sizeof capabilities; ++i) wanted[i] &= offered[i];
    }
    const jint added = jvmti->AddCapabilities(&capabilities);
    if (added == JVMTI_ERROR_NONE) {
        granted = capabilities;
    } else {
        std::memset(&granted, 0, sizeof granted);
    }
    return added;
}

// The settings that decide where the lines go, before the first of them.
void readConsoleSettings(Agent& agent) {
    std::string property;
    const bool hasProperty = jvmProperty(agent.jvmti, "peldor.log", property);
    agent.console.read(hasProperty ? property.c_str() : nullptr, std::getenv("PELDOR_LOG"));
}

jint load(JavaVM* vm, char* options, bool live) {
    jvmtiEnv* env = nullptr;
    const jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), PELDOR_JVMTI_VERSION);
    const bool loadedBefore = theAgent != nullptr && theAgent->active.load();
    if (loadedBefore) {
        // The JVM has this copy already, with its console and its settings.
        say("PELDOR v0.1 \n");
        say("peldor is loaded in this JVM already: this load is refused \n");
        if (rc == JNI_OK) env->DisposeEnvironment();
        return live ? JNI_ERR : JNI_OK;
    }
    // The agent lives as long as the process: the JVM may call its
    // callbacks until the very end. One that an earlier load left (it could
    // not connect, or found another copy) is replaced.
    Agent* const earlier = theAgent;
    theAgent = new (std::nothrow) Agent;
    if (earlier != nullptr && earlier->helpers.started() == 0) delete earlier;
    if (theAgent == nullptr) {
        if (rc == JNI_OK) env->DisposeEnvironment();
        return JNI_ERR;
    }
    Agent& agent = *theAgent;
    agent.vm = vm;
    agent.jvmti = rc == JNI_OK ? env : nullptr;
    readConsoleSettings(agent);
    say("PELDOR v0.1 \n");
    if (rc != JNI_OK) {
        say("--- Cannot connect to JNI ---\n");
        return rc;
    }
    if (platform::otherAgentCopyActive(PELDOR_ACTIVE_SYMBOL, &peldorAgentActive)) {
        say("peldor is loaded in this JVM already: this load is refused \n");
        agent.jvmti->DisposeEnvironment();
        agent.jvmti = nullptr;
        agent.console.reset();
        return live ? JNI_ERR : JNI_OK;
    }
    jvmtiEnv* const jvmti = agent.jvmti;
    agent.attachedLive = live;
    readOutOfMemorySetting(agent);

    jvmtiEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.DataDumpRequest = &dumpRequest;
    callbacks.ThreadStart = &threadStart;
    callbacks.VMDeath = &vmDeath;
    if (agent.outOfMemoryWanted) callbacks.ResourceExhausted = &resourceExhausted;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) !=
        JVMTI_ERROR_NONE) {
        say("Could not set callbacks");
    }
    if (jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_DATA_DUMP_REQUEST, nullptr) !=
        JVMTI_ERROR_NONE) {
        say("Could not set event notification");
    }

    std::string capabilities;
    const bool named = jvmProperty(jvmti, "peldor.capabilities", capabilities);
    const CapabilitySet set = readCapabilitySet(named ? capabilities.c_str() : nullptr,
                                                std::getenv("PELDOR_CAPABILITIES"));
    // Virtual threads are asked for only where the JVM offers them, so that
    // an older JVM gets the same request as ever. Should the JVM refuse them
    // after all, the dump goes on without them.
    agent.virtualThreadsSupported = jvmOffersVirtualThreads(jvmti);
    jvmtiCapabilities granted;
    jint added = addCapabilities(agent, set, agent.virtualThreadsSupported, live, granted);
    if (added != JVMTI_ERROR_NONE && agent.virtualThreadsSupported) {
        agent.virtualThreadsSupported = false;
        added = addCapabilities(agent, set, false, live, granted);
    }
    if (added != JVMTI_ERROR_NONE) say("can't turn on required capabilites\n");
    agent.canReadLocals = !live || granted.can_access_local_variables != 0;
    // Without the threads' own monitor calls the monitors' side tells.
    agent.monitorsByUsage =
        live && granted.can_get_monitor_info != 0 &&
        (granted.can_get_owned_monitor_info == 0 || granted.can_get_current_contended_monitor == 0);
    if (jvmti->CreateRawMonitor("cbmonitor", &agent.callbackMonitor) != JVMTI_ERROR_NONE) {
        say("cannot create monitor");
    }
    // The JVM's exit waits in VMDeath for a dump that runs. Without the
    // event, an exit during a dump could free the JVM under the writer; the
    // dump itself does not depend on it.
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
    readOptions(agent, options);
    readWalkerThreads(agent, std::getenv("PELDOR_THREADS"));
    readStallSeconds(agent, std::getenv("PELDOR_STALL"));
    readArrays(agent, std::getenv("PELDOR_ARRAYS"));
    readDumpTimes(agent, std::getenv("PELDOR_TIMES"));
    if (live && !agent.canReadLocals) say("Attached to a running JVM: no local variables \n");
    enableOutOfMemoryDumps(agent, granted);
    agent.active.store(true);
    return JNI_OK;
}

// Set while this thread runs a dump: an event the dump itself sets off (an
// OutOfMemoryError while it makes its helpers) starts no other.
thread_local bool dumpOnThisThread = false;

void runDump(Agent& agent, DumpCause cause) {
    JNIEnv* jni = nullptr;
    if (agent.vm->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_4) != JNI_OK ||
        jni == nullptr) {
        say("Unable to load JNI environment");
        return;
    }
    std::unique_ptr<DumpRequest> request;
    try {
        request = std::make_unique<DumpRequest>(agent, jni, cause);
    } catch (const std::bad_alloc&) {
        say("Problem with malloc \n");
        return;
    }
    if (!request->openFile()) return;
    Dump& dump = request->dump();
    DumpTimes& times = dump.times();
    times.end(DumpTimes::SETTINGS_AND_FILE);
    try {
        // Whatever runs Java code or allocates in the Java heap is done
        // before anything is suspended.
        request->prepare();
        times.end(DumpTimes::PREPARE);
        if (!request->suspendThreads()) {
            request->abandon();
            return;
        }
        dump.createQueues();
        times.end(DumpTimes::SUSPEND);
        writeThreads(dump.dumpingWalker(), request->virtualThreads());
        patchClassLoaders(dump.dumpingWalker());
        times.end(DumpTimes::LOADERS);
    } catch (const DumpStalled&) {
        request->abandon();
        request->letGo();
        // Walkers still in the walk: the last to leave tears the dump down.
        if (handOver(dump, request.get())) request.release();
    } catch (const DumpAbandoned&) {
        request->abandon();
    } catch (...) {
        say("Unexpected failure while writing the dump \n");
        request->abandon();
    }
    // The dump's teardown (here, or after a stall by its last walker)
    // closes the file, releases the records and resumes the threads.
}

}  // namespace

namespace testhooks {

bool endHelpers() {
    Agent* const agent = theAgent;
    if (agent == nullptr || agent->helpers.started() == 0) return true;
    return agent->helpers.shutdown(jniOfThisThread(agent->vm), std::chrono::seconds(10));
}

void forgetLoad() {
    // Helpers that do not end (the test says so) keep their agent.
    const bool helpersEnded = endHelpers();
    Agent* const agent = theAgent;
    theAgent = nullptr;
    if (helpersEnded) delete agent;
}

}  // namespace testhooks

bool dumpRunsOnThisThread() {
    return dumpOnThisThread;
}

void takeRequest(Agent& agent, DumpCause cause) {
    if (dumpOnThisThread) return;
    RequestLock lock(agent);
    if (agent.vmDead.load()) {
        say("The JVM is exiting: no dump \n");
        return;
    }
    struct OnThisThread {
        OnThisThread() { dumpOnThisThread = true; }
        ~OnThisThread() { dumpOnThisThread = false; }
    } mark;
    runDump(agent, cause);
}

void JNICALL dumpRequest(jvmtiEnv* /*jvmtiEnv*/) {
    try {
        if (theAgent != nullptr) takeRequest(*theAgent, DumpCause::REQUEST);
    } catch (...) {
        // Nothing may unwind into the JVM.
    }
}

}  // namespace peldor

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    try {
        return peldor::load(vm, options, false);
    } catch (...) {
        return JNI_ERR;
    }
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* /*reserved*/) {
    try {
        return peldor::load(vm, options, true);
    } catch (...) {
        return JNI_ERR;
    }
}

#ifdef _WIN32
int peldorAgentActive() {
#else
JNIEXPORT int peldorAgentActive() {
#endif
    return peldor::theAgent != nullptr && peldor::theAgent->active.load() ? 1 : 0;
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {
    try {
        // A dump still running here (the JVM exited without its VMDeath
        // event) is left alone: its thread may be writing into the file this
        // very moment, and the process ends with it.
        peldor::say("Agent released \n");
    } catch (...) {
    }
}

}  // extern "C"
