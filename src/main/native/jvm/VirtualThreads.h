// Virtual threads (JDK 21 and later) in the dump. JVMTI's GetAllThreads lists
// platform threads only; the virtual threads are found at the dump itself, so
// that nothing runs for them while no dump does:
//
// 1. After the platform threads are suspended, SuspendAllVirtualThreads
//    suspends every virtual thread, mounted or not, and those that start
//    later when they first mount.
// 2. The instances of java.lang.VirtualThread are tagged by a heap iteration
//    filtered to that class, in an environment of the dump's own, and
//    fetched with GetObjectsWithTags; disposing of the environment drops the
//    tags. Instances not started yet or ended are left out by their state.
// 3. Each one is then a thread of the thread list, after the platform
//    threads, and is resumed at the end of the dump with ResumeAllVirtualThreads.
//
// A virtual thread that cannot be suspended is listed with what JVMTI tells
// of a running thread (name, state) and without its monitors, frames and
// locals; one that ends during the dump keeps what could still be read.
// Nothing of this is called on a JVM before JDK 21 (see Jdk21.h).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <vector>

namespace peldor {

struct Agent;

// At load, before the capabilities are added: whether the JVM reports JVMTI
// 21 or later and offers can_support_virtual_threads.
bool jvmOffersVirtualThreads(jvmtiEnv* jvmti);

struct VirtualThread {
    jthread thread;  // a global reference
    // Suspended while the dump runs (or the thread that writes it): its
    // monitors, frames and locals can be read. Otherwise the record holds
    // only what JVMTI tells of a running thread.
    bool readable;
    bool suspendedOnItsOwn;  // by SuspendThread, and resumed so
};

class VirtualThreads {
  public:
    VirtualThreads() = default;
    VirtualThreads(const VirtualThreads&) = delete;
    VirtualThreads& operator=(const VirtualThreads&) = delete;

    // Called once the platform threads are suspended: suspends the virtual
    // threads and lists those alive. `current` is the thread that writes the dump.
    void suspend(Agent& agent, JNIEnv* jni, jthread current);
    // Resumes what `suspend` suspended and lets the references go. Runs
    // however the dump ends.
    void resume(Agent& agent, JNIEnv* jni);

    const std::vector<VirtualThread>& listed() const { return listed_; }

  private:
    void list(Agent& agent, JNIEnv* jni, jclass klass, jthread current);

    std::vector<VirtualThread> listed_;
    bool allSuspended_ = false;
};

}  // namespace peldor
