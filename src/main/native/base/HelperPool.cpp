#include "base/HelperPool.h"

#include <cstdio>

#include "base/Agent.h"

namespace peldor {

namespace {

thread_local bool onHelper = false;

void clearException(JNIEnv* jni) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
}

// A thread group with no parent, as the JVM makes its system group: no other
// group holds it, so that the heap a dump walks does not show the helpers.
// Null when the JVM does not give one (the helpers then join the group of
// the thread that starts them).
jobject ownThreadGroup(JNIEnv* jni, jclass groupClass) {
    jobject group = nullptr;
    if (groupClass != nullptr) {
        jmethodID make = jni->GetMethodID(groupClass, "<init>", "()V");
        jobject local = make != nullptr ? jni->NewObject(groupClass, make) : nullptr;
        if (local != nullptr && !jni->ExceptionCheck()) group = jni->NewGlobalRef(local);
        if (local != nullptr) jni->DeleteLocalRef(local);
    }
    clearException(jni);
    return group;
}

}  // namespace

bool isHelperThread() {
    return onHelper;
}

void JNICALL HelperPool::run(jvmtiEnv* /*jvmtiEnv*/, JNIEnv* jni, void* arg) {
    try {
        // The agent that started the helper outlives it: a JVM keeps both
        // to its end, and the tests end the helpers before they drop it.
        Agent* const agent = theAgent;
        if (agent == nullptr) return;
        agent->helpers.serve(jni, static_cast<int>(reinterpret_cast<std::intptr_t>(arg)));
    } catch (...) {
        // Nothing may unwind into the JVM.
    }
}

void HelperPool::serve(JNIEnv* jni, int slot) {
    onHelper = true;
    std::unique_lock<std::mutex> hold(lock_);
    Slot& mine = slots_[slot];
    mine.entered = true;
    mine.running = true;
    changed_.notify_all();
    for (;;) {
        wake_.wait(hold, [&] { return stopping_ || mine.task != nullptr; });
        // A helper lent to a task finishes it before it leaves.
        if (mine.task == nullptr) break;
        HelperTask* task = mine.task;
        const int index = mine.index;
        hold.unlock();
        try {
            task->work(jni, index);
        } catch (...) {
        }
        hold.lock();
        // The task may be gone by now.
        mine.task = nullptr;
        changed_.notify_all();
    }
    mine.running = false;
    changed_.notify_all();
}

bool HelperPool::start(jvmtiEnv* jvmti, JNIEnv* jni, jclass threadClass, int slot) {
    // An unstarted java.lang.Thread for RunAgentThread to run, named and in
    // the helpers' group.
    if (threadClass == nullptr) return false;
    jmethodID make =
        jni->GetMethodID(threadClass, "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V");
    char name[32];
    std::snprintf(name, sizeof name, "peldor walker %d", slot + 1);
    jstring text = make != nullptr ? jni->NewStringUTF(name) : nullptr;
    jobject thread = text != nullptr ? jni->NewObject(threadClass, make, group_, text) : nullptr;
    bool started = false;
    jobject held =
        thread != nullptr && !jni->ExceptionCheck() ? jni->NewGlobalRef(thread) : nullptr;
    if (held != nullptr) {
        void* arg = reinterpret_cast<void*>(static_cast<std::intptr_t>(slot));
        started = jvmti->RunAgentThread(thread, &HelperPool::run, arg,
                                        JVMTI_THREAD_NORM_PRIORITY) == JVMTI_ERROR_NONE;
        if (started) {
            slots_[slot].thread = held;
        } else {
            jni->DeleteGlobalRef(held);
        }
    }
    clearException(jni);
    if (thread != nullptr) jni->DeleteLocalRef(thread);
    if (text != nullptr) jni->DeleteLocalRef(text);
    return started;
}

int HelperPool::freeLocked() const {
    int free = 0;
    for (int i = 0; i < started_; ++i) free += slots_[i].running && slots_[i].task == nullptr;
    return free;
}

int HelperPool::prepare(jvmtiEnv* jvmti, JNIEnv* jni, jclass threadGroupClass, jclass threadClass,
                        int count, std::chrono::milliseconds bound) {
    if (count > MOST) count = MOST;
    if (count <= 0) return 0;
    // Only the dumping thread, under the request monitor, starts helpers:
    // the JNI calls run without the pool's lock.
    if (started_ < count && group_ == nullptr) {
        group_ = ownThreadGroup(jni, threadGroupClass);
    }
    while (started_ < count && start(jvmti, jni, threadClass, started_)) {
        std::lock_guard<std::mutex> hold(lock_);
        ++started_;
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, bound, [&] {
        for (int i = 0; i < started_; ++i) {
            if (!slots_[i].entered) return false;
        }
        return true;
    });
    return freeLocked();
}

int HelperPool::freeNow(int count) const {
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> hold(lock_);
    const int free = freeLocked();
    return free < count ? free : count;
}

int HelperPool::lend(HelperTask* task, int count) {
    int lent = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (int i = 0; i < started_ && lent < count; ++i) {
            Slot& slot = slots_[i];
            if (!slot.running || slot.task != nullptr) continue;
            slot.task = task;
            slot.index = lent++;
        }
    }
    if (lent > 0) wake_.notify_all();
    return lent;
}

bool HelperPool::shutdown(JNIEnv* jni, std::chrono::milliseconds bound) {
    bool left = false;
    {
        std::unique_lock<std::mutex> hold(lock_);
        stopping_ = true;
        wake_.notify_all();
        left = changed_.wait_for(hold, bound, [&] {
            for (int i = 0; i < started_; ++i) {
                if (!slots_[i].entered || slots_[i].running) return false;
            }
            return true;
        });
        if (left) {
            for (int i = 0; i < started_; ++i) {
                slots_[i].entered = false;
                if (slots_[i].thread != nullptr && jni != nullptr) {
                    jni->DeleteGlobalRef(slots_[i].thread);
                }
                slots_[i].thread = nullptr;
            }
            started_ = 0;
            stopping_ = false;
        }
    }
    if (left && group_ != nullptr) {
        if (jni != nullptr) jni->DeleteGlobalRef(group_);
        group_ = nullptr;
    }
    return left;
}

bool HelperPool::holds(JNIEnv* jni, jobject thread) const {
    // The slots' threads change only on the dumping thread, which asks.
    for (int i = 0; i < started_; ++i) {
        if (slots_[i].thread != nullptr && jni->IsSameObject(slots_[i].thread, thread)) {
            return true;
        }
    }
    return false;
}

int HelperPool::started() const {
    std::lock_guard<std::mutex> hold(lock_);
    return started_;
}

}  // namespace peldor
