#include "request/DumpRequest.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Agent.h"
#include "base/Console.h"
#include "base/Memory.h"
#include "file/DumpDirectory.h"
#include "jvm/JvmtiMemory.h"
#include "settings/Options.h"

namespace peldor {

DumpRequest::DumpRequest(Agent& agent, JNIEnv* jni, DumpCause cause)
    : agent_(agent),
      jni_(jni),
      cause_(cause),
      frame_(jni, DUMP_FRAME_CAPACITY),
      javaClasses_(agent.jvmti),
      dump_(agent, jni, std::chrono::seconds(agent.stallSeconds)) {}

bool DumpRequest::openFile() {
    LastDumpSettings& last = agent_.lastDump;
    int wanted = 1;
    std::string directory;
    std::chrono::milliseconds stallBound{};
    bool arraysAll = false;
    if (heapExhausted()) {
        // No Java code without the heap: the settings of the last dump (or
        // of the environment, before the first).
        const int stall = last.stallSeconds.load();
        stallBound = std::chrono::seconds(stall > 0 ? stall : agent_.stallSeconds);
        const int arrays = last.arraysAll.load();
        arraysAll = arrays >= 0 ? arrays != 0 : agent_.arraysAllDefault;
        directory = last.directory;
        if (stall == 0 && std::getenv("PELDOR_DIR") != nullptr)
            directory = std::getenv("PELDOR_DIR");
        // The helpers there are: none can be started without the heap.
        const int lastWanted = last.walkerThreads.load();
        const int most = lastWanted > 0             ? lastWanted
                         : agent_.walkerThreads > 0 ? agent_.walkerThreads
                                                    : HelperPool::MOST;
        wanted = 1 + agent_.helpers.freeNow(most - 1);
    } else {
        const int stall = stallSecondsWanted(agent_, jni_, javaClasses_);
        stallBound = std::chrono::seconds(stall);
        arraysAll = arraysAllWanted(agent_, jni_, javaClasses_);
        directory = dumpDirectorySetting(jni_, javaClasses_);
        wanted = walkerThreadsWanted(agent_, jni_, javaClasses_);
        last.stallSeconds.store(stall);
        last.arraysAll.store(arraysAll ? 1 : 0);
        last.directory = directory;
        last.walkerThreads.store(wanted);
    }
    dump_.setSettings(stallBound, arraysAll);
    DumpTimes& times = dump_.times();
    times.start(heapExhausted() ? last.times.load() : dumpTimesWanted(agent_, jni_, javaClasses_));
    last.times.store(times.on());
    // Under a reference limit an object's depth may be lowered after it was
    // written, which one walker does alone.
    if (agent_.referenceDepth != 0) wanted = 1;
    std::unique_ptr<DumpFile> file(
        openDumpFile(agent_, wanted > 1 ? FileMode::Shared : FileMode::Windowed, directory));
    if (file == nullptr) return false;
    // Without a file for several writers the walk is the dumping thread's.
    dump_.setWalkerCount(file->shared() ? wanted : 1);
    dump_.setFile(std::move(file));
    return true;
}

void DumpRequest::prepare() {
    if (heapExhausted()) return;
    if (agent_.monitorsByUsage) dump_.monitorUsage().collectCandidates(jni_, javaClasses_);
    const int walkers = dump_.walkerCount();
    if (walkers > 1) {
        // Helpers the pool cannot have ready (the JVM would not start more,
        // or some are still held by a dump given up on) are done without.
        const int ready = agent_.helpers.prepare(
            agent_.jvmti, jni_, javaClasses_.get(jni_, JavaClass::THREAD_GROUP),
            javaClasses_.get(jni_, JavaClass::THREAD), walkers - 1, dump_.stallBound());
        if (ready + 1 < walkers) dump_.setWalkerCount(ready + 1);
    }
    dump_.identity().prepare(jni_, javaClasses_, dump_.walkerCount() <= 1);
}

void DumpRequest::letGo() {
    if (letGo_) return;
    letGo_ = true;
    if (suspended_) resumeThreads();
    suspended_ = false;
    releaseStartingThreads();
    say("Dump abandoned after %lld s without progress, %s is incomplete \n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(dump_.stallBound()).count()),
        dump_.file() != nullptr ? dump_.file()->name().c_str() : "the dump file");
    // The rest of the teardown may run on another thread: the dump's frame
    // is the dumping thread's, and goes now.
    frame_.end();
}

namespace {

// A listing of the threads that turns up new ones again and again (a
// thread pool refilling faster than the loop suspends) is not followed
// further than this.
constexpr int MAX_LISTINGS = 64;

// The dumping thread as its JNI environment knows it: Thread.currentThread(),
// for when JVMTI cannot say. Null when that fails too.
jthread threadOfJniEnvironment(JNIEnv* jni, jclass threadClass) {
    if (threadClass == nullptr) return nullptr;
    jthread thread = nullptr;
    jmethodID currentThread =
        jni->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;");
    if (currentThread != nullptr) thread = jni->CallStaticObjectMethod(threadClass, currentThread);
    if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        if (thread != nullptr) jni->DeleteLocalRef(thread);
        thread = nullptr;
    }
    return thread;
}

}  // namespace

// From here on a thread that starts (or attaches) waits in its ThreadStart
// event until the dump is over; one that started before is listed.
void DumpRequest::holdStartingThreads() {
    agent_.holdingStarts.store(true, std::memory_order_release);
    holdingStarts_ = true;
    if (agent_.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) !=
        JVMTI_ERROR_NONE) {
        // Listing again until no thread is new still holds the threads that
        // Java code starts; only threads attached later would run.
        say("Threads starting during the dump are not held \n");
    }
}

void DumpRequest::releaseStartingThreads() {
    if (!holdingStarts_) return;
    agent_.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_THREAD_START, nullptr);
    agent_.holdingStarts.store(false, std::memory_order_release);
    holdingStarts_ = false;
}

// Every thread but the caller is suspended for the length of the dump. A
// thread that carries a tag (the caller, marked with 1) is left running.
bool DumpRequest::suspendThreads() {
    say("Get current thread \n");
    jthread reported = nullptr;
    if (agent_.jvmti->GetCurrentThread(&reported) != JVMTI_ERROR_NONE) reported = nullptr;
    if (reported == nullptr) say("Null thread returned \n");
    agent_.jvmti->SetTag(reported, 1);
    // Should JVMTI not name the dumping thread, its JNI environment does: a
    // thread that suspended itself would never wake, and the JVM would hang.
    jthread current = reported != nullptr || heapExhausted()
                          ? reported
                          : threadOfJniEnvironment(jni_, javaClasses_.get(jni_, JavaClass::THREAD));

    holdStartingThreads();
    {
        LocalFrame frame(jni_, 64);
        if (agent_.jvmti->GetAllThreads(&threadCount_, &threads_) != JVMTI_ERROR_NONE ||
            threads_ == nullptr) {
            threadCount_ = 0;
            threads_ = nullptr;
        }
        holdGlobally(jni_, threads_, threadCount_);
        threadCount_ = withoutHelpers(agent_, jni_, threads_, threadCount_);
    }
    say("Suspend the VM threads \n");
    say("Current thread is %llx \n",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(reported)));
    if (current == nullptr) {
        agent_.jvmti->SetTag(reported, 0);
        dropGlobals(jni_, threads_, threadCount_);
        deallocate(agent_.jvmti, threads_);
        threads_ = nullptr;
        threadCount_ = 0;
        say("Cannot tell the dumping thread from the others: no thread is suspended \n");
        return false;
    }

    // Threads left running on purpose, not to be suspended by a later listing.
    std::vector<jthread> running;
    running.reserve(static_cast<std::size_t>(threadCount_) + 1);
    running.push_back(current);
    // From here on the teardown resumes every listed thread (resuming one
    // that runs fails harmlessly).
    suspended_ = true;
    for (jint i = 0; i < threadCount_; ++i) {
        if (threads_[i] == nullptr) continue;  // not held: neither suspended nor resumed
        // The mark alone is not enough: should tagging or reading it fail, the
        // dumping thread would suspend itself and never wake.
        if (jni_->IsSameObject(threads_[i], current)) {
            agent_.jvmti->SetTag(threads_[i], 0);
            continue;
        }
        jlong tag = 0;
        agent_.jvmti->GetTag(threads_[i], &tag);
        if (tag != 0) {
            agent_.jvmti->SetTag(threads_[i], 0);
            running.push_back(threads_[i]);
        } else {
            agent_.jvmti->SuspendThread(threads_[i]);
        }
    }
    agent_.jvmti->SetTag(reported, 0);

    // A thread started while the loop ran is not in the first list: list
    // again until a listing brings no thread that could still be suspended.
    // Each listing in a frame of its own, the threads it adds held globally:
    // no frame of the dump keeps a reference per thread. Listing goes on for
    // no longer than the dump's bound.
    const auto listingSince = std::chrono::steady_clock::now();
    for (int listing = 1; listing < MAX_LISTINGS; ++listing) {
        if (std::chrono::steady_clock::now() - listingSince > dump_.stallBound()) break;
        LocalFrame frame(jni_, 64);
        jint count = 0;
        JvmtiArray<jthread> more(agent_.jvmti);
        if (agent_.jvmti->GetAllThreads(&count, more.out()) != JVMTI_ERROR_NONE || !more) break;
        keepLocals(jni_, count);
        int added = 0;
        lateThreads_.reserve(lateThreads_.size() + static_cast<std::size_t>(count));
        for (jint i = 0; i < count; ++i) {
            bool leftRunning = agent_.helpers.holds(jni_, more[i]);
            for (jthread r : running) leftRunning = leftRunning || jni_->IsSameObject(more[i], r);
            // A thread suspended already (by this dump or before it) is
            // passed over; should its state be unknown, SuspendThread tells.
            jint state = 0;
            const bool suspended =
                agent_.jvmti->GetThreadState(more[i], &state) == JVMTI_ERROR_NONE &&
                (state & JVMTI_THREAD_STATE_SUSPENDED) != 0;
            if (!leftRunning && !suspended &&
                agent_.jvmti->SuspendThread(more[i]) == JVMTI_ERROR_NONE) {
                jthread held = jni_->NewGlobalRef(more[i]);
                if (held == nullptr) {
                    // Not held, so not resumed by the teardown: resumed now.
                    if (jni_->ExceptionCheck()) jni_->ExceptionClear();
                    agent_.jvmti->ResumeThread(more[i]);
                } else {
                    lateThreads_.push_back(held);
                    ++added;
                }
            }
        }
        more.reset();
        if (added == 0) break;
    }
    virtualThreads_.suspend(agent_, jni_, current);
    return true;
}

void DumpRequest::resumeThreads() {
    say("Resume threads \n");
    for (jint i = 0; i < threadCount_; ++i) {
        if (threads_[i] != nullptr) agent_.jvmti->ResumeThread(threads_[i]);
    }
    dropGlobals(jni_, threads_, threadCount_);
    for (jthread thread : lateThreads_) {
        agent_.jvmti->ResumeThread(thread);
        jni_->DeleteGlobalRef(thread);
    }
    lateThreads_.clear();
    virtualThreads_.resume(agent_, jni_);
    deallocate(agent_.jvmti, threads_);
    threads_ = nullptr;
    threadCount_ = 0;
}

DumpRequest::~DumpRequest() {
    // A dump let go is torn down by the walker that came back last, with
    // that thread's JNI environment; the dump's end was said already.
    JNIEnv* const env =
        std::this_thread::get_id() == dumpingThread_ ? jni_ : jniOfThisThread(agent_.vm);
    DumpTimes& times = dump_.times();
    if (dump_.file() != nullptr) {
        const std::string name = dump_.file()->name();
        // The file first: complete (or cut short) before anything else goes.
        if (!dump_.closeFile()) abandoned_ = true;
        times.end(DumpTimes::CLOSE);
        if (!letGo_) say("Detag/deallocate\n");
        dump_.releaseClasses();
        times.end(DumpTimes::RELEASE);
        if (suspended_) {
            resumeThreads();
        } else {
            deallocate(agent_.jvmti, threads_);
            threads_ = nullptr;
        }
        releaseStartingThreads();
        times.end(DumpTimes::RESUME);
        // The records and their references hold nothing the application
        // needs: they go after the threads run again, so that deleting
        // millions of references does not lengthen the pause.
        dump_.releaseReferences(env);
        javaClasses_.release(env);
        times.end(DumpTimes::AFTER);
        if (letGo_) return;
        if (abandoned_) {
            say("Dump abandoned, %s is incomplete \n", name.c_str());
        } else {
            say("Finished creating dump file \n");
        }
        times.say();
    } else {
        dump_.releaseReferences(env);
        javaClasses_.release(env);
    }
}

}  // namespace peldor
