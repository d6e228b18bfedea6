// One dump: everything a dump request acquires, owned by one object and
// released by it whether the dump completes or is abandoned. The writers
// receive it; nothing of a dump lives in globals.
//
// Acquired in this order: the JNI local frame, the file (with its header),
// the suspension of the other threads, the four queues, then the records and
// the global references of the identity table as the writers meet entities.
// Released in reverse, except the file: it is closed first, so that it is
// complete (or cut short) before the records go and the threads run again.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "dumpFile.h"
#include "identity.h"
#include "queue.h"
#include "records.h"
#include "virtualThreads.h"

namespace peldor {

// The classes of the last objects written. Objects come in runs of few
// classes, and IsSameObject is much cheaper than the class's identity lookup.
class RecentClasses {
  public:
    JClass* find(JNIEnv* jni, jclass klass);
    void add(JClass* record);

  private:
    static constexpr int SIZE = 4;
    JClass* entries_[SIZE] = {};
    int count_ = 0;
};

// A JNI local frame for one piece of work: the references made in it are
// released together when it ends, and a JVM that checks JNI use counts only
// these, not every reference of the dump.
class LocalFrame {
  public:
    LocalFrame(JNIEnv* jni, jint capacity);
    ~LocalFrame();
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;
    // False when the JVM could not give one: references must then be
    // deleted one by one.
    bool pushed() const { return pushed_; }

  private:
    JNIEnv* jni_;
    bool pushed_;
};

class Dump {
  public:
    // Pushes the dump's local frame on the delivering thread.
    explicit Dump(JNIEnv* jni);
    ~Dump();
    Dump(const Dump&) = delete;
    Dump& operator=(const Dump&) = delete;

    // Creates the next dump file and writes its header: false (with the
    // message printed) when it cannot be made.
    bool openFile();
    // Suspends every Java thread but the dumping one, listing the threads
    // again until no new one appears; false (nothing suspended, the reason
    // printed) when the dumping thread cannot be told apart from the others.
    bool suspendThreads();
    void createQueues();
    // A writer gave up: the rest of the teardown says so.
    void abandon() { abandoned_ = true; }

    JNIEnv* const jni;

  private:
    // The dump's own frame: popped last, after everything else has gone.
    LocalFrame frame_;

  public:
    DumpFile* dumpFile = nullptr;
    Queue* objectQueue = nullptr;  // records whose field values are pending
    Queue* classQueue = nullptr;   // class records whose statics and loader are pending
    Queue* tagQueue = nullptr;     // kept for the queue numbering; identity needs no list
    Queue* loaderQueue = nullptr;  // loader records whose class slots are pending
    ObjectIdentity identity;
    std::vector<JClass*> classes;  // every class record, by JClass::index
    JClassLoader* bootstrapLoader = nullptr;
    RecentClasses recentClasses;
    // Listed and suspended with the platform threads, resumed with them.
    VirtualThreads virtualThreads;

  private:
    void holdStartingThreads();
    void releaseStartingThreads();
    void closeFile();
    void releaseRecords();
    void resumeThreads();
    void destroyQueues();

    bool holdingStarts_ = false;
    bool suspended_ = false;
    bool abandoned_ = false;
    jint threadCount_ = 0;
    jthread* threads_ = nullptr;  // JVMTI memory
    // Threads that appeared after the first list and were suspended by the
    // dump, held globally: resumed with the others.
    std::vector<jthread> lateThreads_;
};

// JVMTI hands out arrays of local references (threads, a loader's classes).
// Held across many JNI calls they make a checking JVM's every call slower,
// so they are turned into global references in a frame of their own: call
// the JVMTI function inside a LocalFrame, then this, then let the frame go.
// An entry the JVM cannot hold globally (out of memory) becomes null.
void holdGlobally(Dump& dump, jobject* references, jint count);
void dropGlobals(Dump& dump, jobject* references, jint count);

// True while a dump holds the other threads: a thread that starts meanwhile
// waits in its ThreadStart event until the dump is over.
bool holdingStartingThreads();

// Tells the JVM that `count` local references handed out at once by a JVMTI
// call (threads, a loader's classes) are held on purpose, so that a JVM
// checking JNI use does not warn about the dump's frame capacity.
void keepLocals(Dump& dump, jint count);

// The dump that runs, null between dumps.
extern Dump* activeDump;

}  // namespace peldor
