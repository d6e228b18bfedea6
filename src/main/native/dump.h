// One dump: everything a dump request acquires, owned by one object and
// released by it whether the dump completes or is abandoned. The writers
// receive it; nothing of a dump lives in globals.
//
// Acquired in this order: the file (with its header), the walkers and what
// holds the dump's objects (made before anything is suspended, since making
// them runs Java code and allocates in the Java heap), the suspension of the
// other threads, the four queues, then the records and the global references
// of the identity table as the writers meet entities. Released in reverse,
// except the file: it is closed first, so that it is complete (or cut short)
// before the records go and the threads run again. The JNI local frame of
// the dump is the request handler's, around the dump.
//
// A dump whose walk gave up on a walker stuck in the JVM lets the
// application go at once (letGo) and is handed to its walk, whose last
// walker to come back deletes it.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "agent.h"
#include "classTable.h"
#include "dumpCause.h"
#include "dumpFile.h"
#include "dumpTimes.h"
#include "identity.h"
#include "javaClasses.h"
#include "jniReferences.h"
#include "monitorUsage.h"
#include "queue.h"
#include "records.h"
#include "virtualThreads.h"
#include "walker.h"
#include "walkerPool.h"

namespace peldor {

class ArrayHelp;
class WalkerTask;

class Dump {
  public:
    // On the delivering thread, whose JNI environment the writers use, for
    // the agent that took the request.
    Dump(Agent& agent, JNIEnv* jni, DumpCause cause = DumpCause::REQUEST);
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Creates the next dump file and writes its header: false (with the
    // message printed) when it cannot be made. Reads the settings a dump
    // takes from the JVM's system properties; a dump on OutOfMemoryError
    // takes those of the dump before it (or of the start-up).
    bool openFile();
    // Before the suspension: the walkers ready and the identity's holders
    // made. On OutOfMemoryError: the walkers that are ready already, and no
    // holders (the identity holds its objects by global references).
    void prepare();
    // No Java code may run for this dump and nothing be allocated in the
    // Java heap, before the suspension either.
    bool heapExhausted() const { return cause_ == DumpCause::OUT_OF_MEMORY; }
    // Suspends every Java thread but the dumping one, listing the threads
    // again until no new one appears; false (nothing suspended, the reason
    // printed) when the dumping thread cannot be told apart from the others.
    bool suspendThreads();
    void createQueues();
    // A writer gave up: the rest of the teardown says so.
    void abandon() { abandoned_ = true; }
    // A wait passed its bound: the threads run again now, with one line
    // said, while the rest of the teardown waits for the walk's last walker.
    void letGo();
    // How long a wait of the dump may make no progress.
    std::chrono::milliseconds stallBound() const { return stallBound_; }
    // Arrays reached through references of a type that is not an array type
    // carry their elements, in an array record right after their object
    // record (peldor.arrays=all).
    bool arraysAll() const { return arraysAll_; }

    Agent& agent;
    JNIEnv* const jni;

  private:
    Walker walker_;

  public:
    // The dumping thread's share of the writing.
    Walker& walker() { return walker_; }
    // Threads that walk the objects: 1 (the dumping thread alone), or more
    // when the file was opened for several writers.
    int walkers() const { return walkers_; }

  public:
    DumpFile* dumpFile = nullptr;
    Queue* objectQueue = nullptr;  // records whose field values are pending
    Queue* classQueue = nullptr;   // class records whose statics and loader are pending
    Queue* tagQueue = nullptr;     // number 3 of the queues; identity needs no list
    Queue* loaderQueue = nullptr;  // loader records whose class slots are pending
    ObjectIdentity identity;
    // The java.base classes the dump calls into before the suspension.
    JavaClasses javaClasses;
    // The parallel walk while it runs, or after a stall until its walkers
    // have left.
    std::unique_ptr<WalkerTask> walk;
    // Set while a parallel walk runs.
    ArrayHelp* arrayHelp = nullptr;
    ClassTable classes;  // every class record, by JClass::index
    JClassLoader* bootstrapLoader = nullptr;
    // Listed and suspended with the platform threads, resumed with them.
    VirtualThreads virtualThreads;
    // How long its parts took, when the setting asks.
    DumpTimes times;
    // Where the threads' own monitor calls are not granted: the monitors the
    // threads hold and wait for, from the monitors' side.
    MonitorUsage monitorUsage;

  private:
    void holdStartingThreads();
    void releaseStartingThreads();
    void closeFile();
    void releaseRecords();
    void resumeThreads();
    void destroyQueues();

    const DumpCause cause_;
    int walkers_ = 1;
    bool arraysAll_ = false;
    std::chrono::milliseconds stallBound_;
    const std::thread::id dumpingThread_ = std::this_thread::get_id();
    bool letGo_ = false;
    bool holdingStarts_ = false;
    bool suspended_ = false;
    bool abandoned_ = false;
    jint threadCount_ = 0;
    jthread* threads_ = nullptr;  // JVMTI memory
    // Threads that appeared after the first list and were suspended by the
    // dump, held globally: resumed with the others.
    std::vector<jthread> lateThreads_;
};

// Takes the agent's own walker threads out of a list of threads held
// globally (their references deleted); returns the count left.
jint withoutWalkers(Dump& dump, jthread* threads, jint count);
inline void holdGlobally(Dump& dump, jobject* references, jint count) {
    holdGlobally(dump.jni, references, count);
}
inline void dropGlobals(Dump& dump, jobject* references, jint count) {
    dropGlobals(dump.jni, references, count);
}
inline void keepLocals(Dump& dump, jint count) {
    keepLocals(dump.jni, count);
}

}  // namespace peldor
