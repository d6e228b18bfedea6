#include "dump.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "console.h"
#include "dumpDirectory.h"
#include "dumpFormat.h"
#include "jvmtiMemory.h"
#include "memory.h"
#include "options.h"
#include "peldor.h"
#include "platform.h"
#include "walk.h"
#include "walkerPool.h"
#include "writers.h"

namespace peldor {

jint withoutWalkers(Dump& dump, jthread* threads, jint count) {
    JNIEnv* const jni = dump.jni;
    jint kept = 0;
    for (jint i = 0; i < count; ++i) {
        if (threads[i] != nullptr && dump.agent.walkers.holds(jni, threads[i])) {
            jni->DeleteGlobalRef(threads[i]);
            continue;
        }
        threads[kept++] = threads[i];
    }
    for (jint i = kept; i < count; ++i) threads[i] = nullptr;
    return kept;
}

Dump::Dump(Agent& agentOfDump, JNIEnv* env, DumpCause cause)
    : agent(agentOfDump),
      jni(env),
      walker_(*this, env),
      identity(agentOfDump),
      cause_(cause),
      stallBound_(std::chrono::seconds(agentOfDump.stallSeconds)) {}

bool Dump::openFile() {
    LastDumpSettings& last = agent.lastDump;
    int wanted = 1;
    std::string directory;
    if (heapExhausted()) {
        // No Java code without the heap: the settings of the last dump (or
        // of the environment, before the first).
        const int stall = last.stallSeconds.load();
        stallBound_ = std::chrono::seconds(stall > 0 ? stall : agent.stallSeconds);
        const int arrays = last.arraysAll.load();
        arraysAll_ = arrays >= 0 ? arrays != 0 : agent.arraysAllDefault;
        directory = last.directory;
        if (stall == 0 && std::getenv("PELDOR_DIR") != nullptr)
            directory = std::getenv("PELDOR_DIR");
        // The walkers there are: none can be started without the heap.
        const int lastWanted = last.walkersWanted.load();
        const int most = lastWanted > 0            ? lastWanted
                         : agent.walkerThreads > 0 ? agent.walkerThreads
                                                   : WalkerPool::MOST;
        wanted = 1 + agent.walkers.freeNow(most - 1);
    } else {
        const int stall = stallSecondsWanted(agent, jni, javaClasses);
        stallBound_ = std::chrono::seconds(stall);
        arraysAll_ = arraysAllWanted(agent, jni, javaClasses);
        directory = dumpDirectorySetting(jni, javaClasses);
        wanted = walkersWanted(agent, jni, javaClasses);
        last.stallSeconds.store(stall);
        last.arraysAll.store(arraysAll_ ? 1 : 0);
        last.directory = directory;
        last.walkersWanted.store(wanted);
    }
    times.start(heapExhausted() ? last.times.load() : dumpTimesWanted(agent, jni, javaClasses));
    last.times.store(times.on());
    // Under a reference limit an object's depth may be lowered after it was
    // written, which one walker does alone.
    if (agent.referenceDepth != 0) wanted = 1;
    dumpFile = openDumpFile(agent, wanted > 1 ? FileMode::Shared : FileMode::Windowed, directory);
    if (dumpFile == nullptr) return false;
    // Without a file for several writers the walk is the dumping thread's.
    walkers_ = dumpFile->shared() ? wanted : 1;
    return true;
}

void Dump::prepare() {
    if (heapExhausted()) return;
    if (agent.monitorsByUsage) monitorUsage.collectCandidates(jni, javaClasses);
    if (walkers_ > 1) {
        // Walkers the pool cannot have ready (the JVM would not start more,
        // or some are still held by a dump given up on) are done without.
        const int ready = agent.walkers.prepare(jni, javaClasses, walkers_ - 1, stallBound_);
        if (ready + 1 < walkers_) walkers_ = ready + 1;
    }
    identity.prepare(jni, javaClasses, walkers_ <= 1);
}

void Dump::letGo() {
    if (letGo_) return;
    letGo_ = true;
    if (suspended_) resumeThreads();
    suspended_ = false;
    releaseStartingThreads();
    say("Dump abandoned after %lld s without progress, %s is incomplete \n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(stallBound_).count()),
        dumpFile != nullptr ? dumpFile->name().c_str() : "the dump file");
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
void Dump::holdStartingThreads() {
    agent.holdingStarts.store(true, std::memory_order_release);
    holdingStarts_ = true;
    if (agent.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) !=
        JVMTI_ERROR_NONE) {
        // Listing again until no thread is new still holds the threads that
        // Java code starts; only threads attached later would run.
        say("Threads starting during the dump are not held \n");
    }
}

void Dump::releaseStartingThreads() {
    if (!holdingStarts_) return;
    agent.jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_THREAD_START, nullptr);
    agent.holdingStarts.store(false, std::memory_order_release);
    holdingStarts_ = false;
}

// Every thread but the caller is suspended for the length of the dump. A
// thread that carries a tag (the caller, marked with 1) is left running.
bool Dump::suspendThreads() {
    say("Get current thread \n");
    jthread reported = nullptr;
    if (agent.jvmti->GetCurrentThread(&reported) != JVMTI_ERROR_NONE) reported = nullptr;
    if (reported == nullptr) say("Null thread returned \n");
    agent.jvmti->SetTag(reported, 1);
    // Should JVMTI not name the dumping thread, its JNI environment does: a
    // thread that suspended itself would never wake, and the JVM would hang.
    jthread current = reported != nullptr || heapExhausted()
                          ? reported
                          : threadOfJniEnvironment(jni, javaClasses.get(jni, JavaClass::THREAD));

    holdStartingThreads();
    {
        LocalFrame frame(jni, 64);
        if (agent.jvmti->GetAllThreads(&threadCount_, &threads_) != JVMTI_ERROR_NONE ||
            threads_ == nullptr) {
            threadCount_ = 0;
            threads_ = nullptr;
        }
        holdGlobally(*this, threads_, threadCount_);
        threadCount_ = withoutWalkers(*this, threads_, threadCount_);
    }
    say("Suspend the VM threads \n");
    say("Current thread is %llx \n",
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(reported)));
    if (current == nullptr) {
        agent.jvmti->SetTag(reported, 0);
        dropGlobals(*this, threads_, threadCount_);
        deallocate(threads_);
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
        if (jni->IsSameObject(threads_[i], current)) {
            agent.jvmti->SetTag(threads_[i], 0);
            continue;
        }
        jlong tag = 0;
        agent.jvmti->GetTag(threads_[i], &tag);
        if (tag != 0) {
            agent.jvmti->SetTag(threads_[i], 0);
            running.push_back(threads_[i]);
        } else {
            agent.jvmti->SuspendThread(threads_[i]);
        }
    }
    agent.jvmti->SetTag(reported, 0);

    // A thread started while the loop ran is not in the first list: list
    // again until a listing brings no thread that could still be suspended.
    // Each listing in a frame of its own, the threads it adds held globally:
    // no frame of the dump keeps a reference per thread. Listing goes on for
    // no longer than the dump's bound.
    const auto listingSince = std::chrono::steady_clock::now();
    for (int listing = 1; listing < MAX_LISTINGS; ++listing) {
        if (std::chrono::steady_clock::now() - listingSince > stallBound_) break;
        LocalFrame frame(jni, 64);
        jint count = 0;
        JvmtiArray<jthread> more;
        if (agent.jvmti->GetAllThreads(&count, more.out()) != JVMTI_ERROR_NONE || !more) break;
        keepLocals(*this, count);
        int added = 0;
        lateThreads_.reserve(lateThreads_.size() + static_cast<std::size_t>(count));
        for (jint i = 0; i < count; ++i) {
            bool leftRunning = agent.walkers.holds(jni, more[i]);
            for (jthread r : running) leftRunning = leftRunning || jni->IsSameObject(more[i], r);
            // A thread suspended already (by this dump or before it) is
            // passed over; should its state be unknown, SuspendThread tells.
            jint state = 0;
            const bool suspended =
                agent.jvmti->GetThreadState(more[i], &state) == JVMTI_ERROR_NONE &&
                (state & JVMTI_THREAD_STATE_SUSPENDED) != 0;
            if (!leftRunning && !suspended &&
                agent.jvmti->SuspendThread(more[i]) == JVMTI_ERROR_NONE) {
                jthread held = jni->NewGlobalRef(more[i]);
                if (held == nullptr) {
                    // Not held, so not resumed by the teardown: resumed now.
                    if (jni->ExceptionCheck()) jni->ExceptionClear();
                    agent.jvmti->ResumeThread(more[i]);
                } else {
                    lateThreads_.push_back(held);
                    ++added;
                }
            }
        }
        more.reset();
        if (added == 0) break;
    }
    virtualThreads.suspend(*this, current);
    return true;
}

void Dump::createQueues() {
    say("Creating dump \n");
    // Numbered one to four in every dump, as the lines of a queue that grows
    // name them.
    objectQueue = createQueue(1, 100, OBJECT_QUEUE_ITEM_SIZE);
    classQueue = createQueue(2, 100, sizeof(JClass*));
    tagQueue = createQueue(3, 200, sizeof(jobject));
    loaderQueue = createQueue(4, 10, sizeof(JClassLoader*));
}

void Dump::closeFile() {
    if (dumpFile == nullptr) return;
    const bool reported = dumpFile->failed();  // a failed write has said so already
    if (!dumpFile->close()) {
        if (!reported) {
            say("Error writing dump file %s: %s \n", dumpFile->name().c_str(),
                dumpFile->error().c_str());
        }
        abandoned_ = true;
        // Without its whole header what is there cannot be a dump: it goes,
        // and the name is free for the next request.
        if (dumpFile->closedSize() < static_cast<std::uint64_t>(HEADER_SIZE)) {
            platform::removeFile(dumpFile->name().c_str());
        }
    }
}

void Dump::releaseRecords() {
    if (!letGo_) say("Detag/deallocate\n");
    for (std::size_t c = 0; c < classes.size(); ++c) {
        JClass* klass = classes[c];
        for (std::int32_t i = 0; i < klass->instanceFieldCount; ++i) {
            if (klass->instanceFieldGenerics != nullptr) {
                deallocate(klass->instanceFieldGenerics[i]);
            }
            if (klass->instanceFieldSignatures != nullptr) {
                deallocate(klass->instanceFieldSignatures[i]);
            }
        }
        deallocate(klass->signature);
        freeMemory(klass->instanceFieldGenerics);
        freeMemory(klass->instanceFieldIds);
        freeMemory(klass->instanceFieldSignatures);
        freeMemory(klass->instanceFieldModifiers);
    }
    classes.clear();
    bootstrapLoader = nullptr;
}

void Dump::resumeThreads() {
    say("Resume threads \n");
    for (jint i = 0; i < threadCount_; ++i) {
        if (threads_[i] != nullptr) agent.jvmti->ResumeThread(threads_[i]);
    }
    dropGlobals(*this, threads_, threadCount_);
    for (jthread thread : lateThreads_) {
        agent.jvmti->ResumeThread(thread);
        jni->DeleteGlobalRef(thread);
    }
    lateThreads_.clear();
    virtualThreads.resume(*this);
    deallocate(threads_);
    threads_ = nullptr;
    threadCount_ = 0;
}

void Dump::destroyQueues() {
    for (Queue** queue : {&tagQueue, &objectQueue, &classQueue, &loaderQueue}) {
        if (*queue != nullptr) destroyQueue(*queue);
        *queue = nullptr;
    }
}

Dump::~Dump() {
    // A dump let go is torn down by the walker that came back last, with
    // that thread's JNI environment; the dump's end was said already.
    JNIEnv* const env = std::this_thread::get_id() == dumpingThread_ ? jni : jniOfThisThread();
    if (dumpFile != nullptr) {
        const std::string name = dumpFile->name();
        closeFile();
        delete dumpFile;
        dumpFile = nullptr;
        times.end(DumpTimes::CLOSE);
        releaseRecords();
        times.end(DumpTimes::RELEASE);
        if (suspended_) {
            resumeThreads();
        } else {
            deallocate(threads_);
            threads_ = nullptr;
        }
        releaseStartingThreads();
        times.end(DumpTimes::RESUME);
        // The records and their references hold nothing the application
        // needs: they go after the threads run again, so that deleting
        // millions of references does not lengthen the pause.
        identity.release(env);
        monitorUsage.release();
        javaClasses.release(env);
        destroyQueues();
        times.end(DumpTimes::AFTER);
        if (letGo_) return;
        if (abandoned_) {
            say("Dump abandoned, %s is incomplete \n", name.c_str());
        } else {
            say("Finished creating dump file \n");
        }
        times.say();
    } else {
        identity.release(env);
        monitorUsage.release();
        javaClasses.release(env);
    }
}

}  // namespace peldor
