// The helpers: the agent's own threads that walk a dump's objects beside
// the dumping thread (walker threads, with it; each writes with a Walker of
// its own, see Walk.h). They are JVMTI agent threads (RunAgentThread),
// started before the first dump that wants them suspends anything, and
// kept, waiting in native code, for the dumps after it. So while the
// application stands still a dump starts, attaches, detaches and ends no
// thread and runs no Java code for its helpers: making a java.lang.Thread
// (JDK 17 does it under the monitor of the Thread class) and the thread's
// start happen before the suspension, once. GetAllThreads lists agent
// threads: the dump leaves its helpers out of the threads it suspends and
// writes. The JVM's own thread dumps show them, waiting, as "peldor walker
// 1", "peldor walker 2", …
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace peldor {

// What a dump gives its helpers to do.
class HelperTask {
  public:
    virtual ~HelperTask() = default;
    // Runs on one helper with its own JNI environment, `index` from 0 in the
    // order the helpers took the task; returns when the task lets it go.
    // The task stays alive until every helper lent to it has come into
    // work and left it; the helper touches nothing of it afterwards.
    virtual void work(JNIEnv* jni, int index) = 0;
};

class HelperPool {
  public:
    static constexpr int MOST = 64;

    HelperPool() = default;
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    // Before the suspension, on the dumping thread: starts helpers until
    // `count` are there (agent threads of `jvmti`) and waits, at most
    // `bound`, until they are ready.
    // Returns how many are ready and free now (fewer when the JVM would not
    // start more, or when some are still busy with a dump given up on).
    int prepare(jvmtiEnv* jvmti, JNIEnv* jni, jclass threadGroupClass, jclass threadClass,
                int count, std::chrono::milliseconds bound);
    // How many helpers, at most `count`, are ready and free now; none is
    // started (a dump that may run no Java code).
    int freeNow(int count) const;
    // Hands `task` to at most `count` free helpers; returns how many.
    int lend(HelperTask* task, int count);
    // Ends every helper and waits, at most `bound`, until they have left;
    // false when some did not. A JVM keeps its helpers to the end; the
    // fake environment's tests end them after each run.
    bool shutdown(JNIEnv* jni, std::chrono::milliseconds bound);
    // Helpers started and not ended.
    int started() const;
    // True when `thread` is one of them. GetAllThreads lists agent
    // threads: a dump neither suspends nor writes them.
    bool holds(JNIEnv* jni, jobject thread) const;

  private:
    struct Slot {
        bool entered = false;        // its thread came to the pool's loop
        bool running = false;        // and is in it
        HelperTask* task = nullptr;  // lent to it, until it returns
        int index = 0;
        jobject thread = nullptr;  // its java.lang.Thread, a global reference
    };
    static void JNICALL run(jvmtiEnv* jvmtiEnv, JNIEnv* jni, void* arg);
    void serve(JNIEnv* jni, int slot);
    bool start(jvmtiEnv* jvmti, JNIEnv* jni, jclass threadClass, int slot);
    int freeLocked() const;

    mutable std::mutex lock_;
    std::condition_variable wake_;     // helpers wait here for a task
    std::condition_variable changed_;  // the pool waits here for its helpers
    Slot slots_[MOST];
    int started_ = 0;          // slots whose thread was started
    bool stopping_ = false;    // set by shutdown: a free helper that sees it leaves
    jobject group_ = nullptr;  // the helpers' thread group, a global reference
};

// True on a helper: its ThreadStart event must not hold it.
bool isHelperThread();

}  // namespace peldor
