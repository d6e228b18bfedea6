// The agent's process-wide state: one object, made where the JVM loads the
// agent and kept until the process ends. It holds the JVM, the JVMTI
// environment, the settings read at load, the monitor that takes requests
// one at a time, the helpers (the agent's own walker threads, see
// HelperPool.h) and what one dump leaves for the next. What belongs to a
// dump (its JNI environment among it) is the dump's own (Dump.h).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "base/Console.h"
#include "base/HelperPool.h"

namespace peldor {

// How long a dump may wait without progress (for its helpers) before it
// gives up and lets the application go, unless PELDOR_STALL says otherwise.
constexpr int DEFAULT_STALL_SECONDS = 30;

// The settings the last dump read, for a dump on OutOfMemoryError, which
// cannot read them (0, -1 and empty: none read yet). The directory is the
// dumping thread's alone, under the request monitor.
struct LastDumpSettings {
    std::atomic<int> stallSeconds{0};
    std::atomic<int> walkerThreads{0};  // asked for, the dumping thread among them
    std::atomic<int> arraysAll{-1};
    std::atomic<bool> times{false};
    std::string directory;
};

struct Agent {
    JavaVM* vm = nullptr;
    jvmtiEnv* jvmti = nullptr;
    // Set once the load has taken the JVM: a second load of this copy, or
    // of another, is refused.
    std::atomic<bool> active{false};
    // Set once the JVM has announced its death: no dump starts after it.
    std::atomic<bool> vmDead{false};
    // Requests are taken one at a time: a second request (SIGQUIT while a
    // jcmd request runs) waits on it until the first is done.
    jrawMonitorID callbackMonitor = nullptr;

    // The option string.
    jint frameDepth = 0;      // frames written per thread, 0 = no limit
    jint referenceDepth = 0;  // depth to which references are followed, 0 = no limit

    // How the agent was loaded and what the JVM granted. An agent attached
    // to a running JVM (attachedLive) gets no local variables and no
    // monitors of a thread from HotSpot, which grants those capabilities at
    // start-up only: its frames have no locals, and the monitors threads
    // hold or wait for are read from the monitors' side, with
    // GetObjectMonitorUsage (monitorsByUsage).
    bool attachedLive = false;
    bool canReadLocals = true;
    bool monitorsByUsage = false;
    // The JVM has virtual threads and granted the capability.
    bool virtualThreadsSupported = false;

    // The environment as the agent was loaded with it: PELDOR_THREADS (the
    // walker threads, the dumping thread among them; 0: the default),
    // PELDOR_STALL, PELDOR_ARRAYS, PELDOR_TIMES.
    int walkerThreads = 0;
    int stallSeconds = DEFAULT_STALL_SECONDS;
    bool arraysAllDefault = false;
    bool dumpTimesDefault = false;

    // Dumps on OutOfMemoryError the setting allows, taken one by one, and
    // whether it asks for any.
    bool outOfMemoryWanted = false;
    std::atomic<int> outOfMemoryDumpsLeft{0};

    // The number of the next dump file's name, past the names taken.
    int dumpCount = 0;
    // Records the last dump made: the first size of the next one's identity
    // table. Written by a dump's teardown, which may run on a helper's thread
    // while the next dump reads it.
    std::atomic<std::size_t> recordsOfLastDump{0};
    LastDumpSettings lastDump;
    // True while a dump holds the other threads: a thread that starts
    // meanwhile waits in its ThreadStart event until the dump is over.
    std::atomic<bool> holdingStarts{false};
    // Where the agent's lines go (peldor.log / PELDOR_LOG).
    Console console;
    // The helpers, kept from one dump to the next. The agent is never
    // deleted while they run: at the process's exit they still wait on the
    // pool's condition variable, whose destruction would wait for them for
    // ever.
    HelperPool helpers;
};

// The agent the JVM loaded, for the JVMTI callbacks, which get no state of
// their own; null before the load.
extern Agent* theAgent;

// JVMTI version asked for at load: interface JVMTI, version 1.1.102.
constexpr jint PELDOR_JVMTI_VERSION = 0x30010166;

}  // namespace peldor
