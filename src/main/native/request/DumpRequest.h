// One dump request: everything a request acquires besides what the writers
// share (Dump.h), owned by one object and released by it whether the dump
// completes or is abandoned. Nothing of a dump lives in globals.
//
// Acquired in this order: the JNI local frame of the dump, the settings and
// the file (with its header), the walkers and what holds the dump's objects
// (made before anything is suspended, since making them runs Java code and
// allocates in the Java heap), the suspension of the other threads (the
// virtual ones with them), then the queues and the records of the shared
// dump. The teardown (the destructor) closes the file first, so that it is
// complete (or cut short) before the records go and the threads run again;
// then the class records, the suspension, and last the identity's records
// and references, after the threads run again.
//
// A dump whose walk gave up on a walker stuck in the JVM lets the
// application go at once (letGo) and is handed to its walk, whose last
// walker to come back deletes it.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/DumpCause.h"
#include "dump/Dump.h"
#include "jvm/JavaClasses.h"
#include "jvm/JniReferences.h"
#include "jvm/VirtualThreads.h"
#include "writers/Walk.h"

namespace peldor {

struct Agent;

class DumpRequest : public WalkOwner {
  public:
    // On the delivering thread, whose JNI environment the writers use, for
    // the agent that took the request.
    DumpRequest(Agent& agent, JNIEnv* jni, DumpCause cause = DumpCause::REQUEST);
    ~DumpRequest() override;
    DumpRequest(const DumpRequest&) = delete;
    DumpRequest& operator=(const DumpRequest&) = delete;

    // Creates the next dump file and writes its header: false (with the
    // message printed) when it cannot be made. Reads the settings a dump
    // takes from the JVM's system properties; a dump on OutOfMemoryError
    // takes those of the dump before it (or of the start-up).
    bool openFile();
    // Before the suspension: the walkers ready and the identity's holders
    // made. On OutOfMemoryError: the walkers that are ready already, and no
    // holders (the identity holds its objects by global references).
    void prepare();
    // Suspends every Java thread but the dumping one, listing the threads
    // again until no new one appears; false (nothing suspended, the reason
    // printed) when the dumping thread cannot be told apart from the others.
    bool suspendThreads();
    // A writer gave up: the rest of the teardown says so.
    void abandon() { abandoned_ = true; }
    // A wait passed its bound: the threads run again now, with one line
    // said, while the rest of the teardown waits for the walk's last walker.
    void letGo();

    // What the writers share.
    Dump& dump() { return dump_; }
    // The virtual threads listed and suspended with the platform threads.
    const std::vector<VirtualThread>& virtualThreads() const { return virtualThreads_.listed(); }

  private:
    // No Java code may run for this dump and nothing be allocated in the
    // Java heap, before the suspension either.
    bool heapExhausted() const { return cause_ == DumpCause::OUT_OF_MEMORY; }
    void holdStartingThreads();
    void releaseStartingThreads();
    void resumeThreads();

    Agent& agent_;
    JNIEnv* const jni_;
    const DumpCause cause_;
    const std::thread::id dumpingThread_ = std::this_thread::get_id();
    // Without its own frame (no memory for it) the dump does not pop the
    // caller's: its references then live until the callback returns. Ended
    // by letGo, on the dumping thread, when the teardown may run elsewhere.
    LocalFrame frame_;
    // The java.base classes the dump calls into before the suspension.
    JavaClasses javaClasses_;
    Dump dump_;
    bool holdingStarts_ = false;
    bool suspended_ = false;
    jint threadCount_ = 0;
    jthread* threads_ = nullptr;  // JVMTI memory
    // Threads that appeared after the first list and were suspended by the
    // dump, held globally: resumed with the others.
    std::vector<jthread> lateThreads_;
    // Listed and suspended with the platform threads, resumed with them.
    VirtualThreads virtualThreads_;
    bool letGo_ = false;
    bool abandoned_ = false;
};

}  // namespace peldor
