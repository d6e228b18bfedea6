// One dump as its writers see it: what every walker that writes the dump
// reads and shares. The file, the identity table, the class records by
// index, the work queues, the bootstrap loader's record, the settings the
// dump was started with, its times and the monitors read from their side.
// A Walker holds a reference to it; the dump request (DumpRequest.h) owns
// it and decides when its parts are made and let go.
//
// Members are declared in the order they are acquired: the settings and the
// times (as the file is opened), the file, the monitor candidates and the
// identity's holders (before the suspension), the queues (after it), then
// the class and object records as the writers meet entities. The request's
// teardown releases them in steps around the resumption of the threads: the
// file first (closeFile), the class records (releaseClasses), and after the
// threads run again the identity, the monitors and the queues
// (releaseReferences); what is left goes in reverse order of declaration.
#pragma once

#include <jni.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/HelperPool.h"
#include "dump/ClassTable.h"
#include "dump/DumpTimes.h"
#include "dump/MonitorUsage.h"
#include "dump/ObjectIdentity.h"
#include "dump/Queue.h"
#include "dump/Records.h"
#include "dump/Walker.h"
#include "file/DumpFile.h"

namespace peldor {

struct Agent;

// The object queue's items: record numbers.
constexpr int OBJECT_QUEUE_ITEM_SIZE = sizeof(std::uint32_t);

class Dump {
  public:
    // For `agent`, written by the thread whose JNI environment is `jni`.
    Dump(Agent& agent, JNIEnv* jni, std::chrono::milliseconds stallBound);
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    Agent& agent() const { return agent_; }

    // The settings, read by the request before the suspension. How long a
    // wait of the dump may make no progress:
    std::chrono::milliseconds stallBound() const { return stallBound_; }
    // Arrays reached through references of a type that is not an array type
    // carry their elements, in an array record right after their object
    // record (peldor.arrays=all).
    bool arraysAll() const { return arraysAll_; }
    // Threads that walk the objects: 1 (the dumping thread alone), or more
    // when the file was opened for several writers.
    int walkerCount() const { return walkerCount_; }
    void setSettings(std::chrono::milliseconds stallBound, bool arraysAll) {
        stallBound_ = stallBound;
        arraysAll_ = arraysAll;
    }
    void setWalkerCount(int walkers) { walkerCount_ = walkers; }

    // How long its parts took, when the setting asks.
    DumpTimes& times() { return times_; }

    // The file, once it is open (null before).
    DumpFile* file() const { return file_.get(); }
    void setFile(std::unique_ptr<DumpFile> file) { file_ = std::move(file); }
    // Closes the file, first of the teardown: false when it could not be
    // written whole (said, and a file without its whole header removed).
    bool closeFile();

    // Where the threads' own monitor calls are not granted: the monitors the
    // threads hold and wait for, from the monitors' side.
    MonitorUsage& monitorUsage() { return monitorUsage_; }
    ObjectIdentity& identity() { return identity_; }
    const ObjectIdentity& identity() const { return identity_; }

    // After the suspension: the queues, numbered 1, 2 and 4 in every dump as
    // the line of a queue that grows names it (3 was a queue no dump uses).
    void createQueues();
    // Records whose field values are pending.
    Queue* objectQueue() const { return objectQueue_.get(); }
    // Class records whose statics and loader are pending.
    Queue* classQueue() const { return classQueue_.get(); }
    // Loader records whose class slots are pending.
    Queue* loaderQueue() const { return loaderQueue_.get(); }

    // Every class record, by JClass::index.
    ClassTable& classes() { return classes_; }
    const ClassTable& classes() const { return classes_; }
    // The record of the bootstrap loader, once written; one of the identity's.
    JClassLoader* bootstrapLoader() const { return bootstrapLoader_; }
    void setBootstrapLoader(JClassLoader* record) { bootstrapLoader_ = record; }
    // What the class records hold besides the identity's: before the
    // threads run again.
    void releaseClasses();
    // The identity's records and references, the monitors read and the
    // queues: after the threads run again, so that deleting millions of
    // references does not lengthen the pause. `jni` is the tearing-down
    // thread's.
    void releaseReferences(JNIEnv* jni);

    // The dumping thread's share of the writing.
    Walker& dumpingWalker() { return dumpingWalker_; }

    // The parallel walk while it runs, or after a stall until its helpers
    // have left; made and let go by the walk (drainQueues), which offers
    // its help for big arrays while it runs (arrayHelp, Walk.h).
    std::unique_ptr<HelperTask>& walk() { return walk_; }

  private:
    friend class Walker;  // writes through file_ itself, once it is open

    Agent& agent_;
    std::chrono::milliseconds stallBound_;
    bool arraysAll_ = false;
    int walkerCount_ = 1;
    DumpTimes times_;
    // Acquired before the rest, and still the first to go: the teardown
    // closes it (closeFile) before anything else is released, so that it is
    // complete (or cut short) before the records go and the threads run.
    std::unique_ptr<DumpFile> file_;
    MonitorUsage monitorUsage_;
    ObjectIdentity identity_;
    OwnedQueue objectQueue_;
    OwnedQueue classQueue_;
    OwnedQueue loaderQueue_;
    ClassTable classes_;
    JClassLoader* bootstrapLoader_ = nullptr;
    Walker dumpingWalker_;
    std::unique_ptr<HelperTask> walk_;
};

// Takes the agent's helpers out of a list of threads held globally (their
// references deleted); returns the count left.
jint withoutHelpers(const Agent& agent, JNIEnv* jni, jthread* threads, jint count);

}  // namespace peldor
