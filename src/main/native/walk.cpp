// The object walk: the dumping thread alone, or with worker threads that
// take the breadth-first frontier level by level. The objects of one level
// are shared out in runs; each walker queues what it reaches in a list of
// its own, and the lists make the next level. An object's depth is that of
// the level that reached it first, as it is for the dumping thread alone.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dump.h"
#include "queue.h"
#include "walk.h"
#include "writers.h"

namespace peldor {

int walkerThreads = 0;

namespace {

// A level smaller than this is not worth waking the workers for.
constexpr std::size_t SHARED_LEVEL = 2048;
// Objects a walker takes from the level at a time.
constexpr std::size_t RUN = 256;
// Elements of a helped array a walker takes at a time.
constexpr jsize ELEMENT_RUN = 512;
// Walkers by default beyond this many add little: the walk waits on memory.
constexpr int DEFAULT_MOST_WALKERS = 16;

thread_local bool walkerThread = false;

int processorsOfTheJvm(JNIEnv* jni) {
    jclass runtimeClass = jni->FindClass("java/lang/Runtime");
    if (runtimeClass == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return 1;
    }
    jint processors = 1;
    jmethodID getRuntime =
        jni->GetStaticMethodID(runtimeClass, "getRuntime", "()Ljava/lang/Runtime;");
    jmethodID available = jni->GetMethodID(runtimeClass, "availableProcessors", "()I");
    jobject runtime = getRuntime != nullptr && available != nullptr
                          ? jni->CallStaticObjectMethod(runtimeClass, getRuntime)
                          : nullptr;
    if (runtime != nullptr && !jni->ExceptionCheck()) {
        processors = jni->CallIntMethod(runtime, available);
        if (jni->ExceptionCheck()) processors = 1;
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (runtime != nullptr) jni->DeleteLocalRef(runtime);
    jni->DeleteLocalRef(runtimeClass);
    return processors;
}

// The workers of one parallel walk and the level they share, or the
// elements of a big array met while the dumping thread walks alone.
class ParallelWalk : public ArrayHelp {
  public:
    explicit ParallelWalk(Dump& dump) : dump_(dump) {}
    ~ParallelWalk() override {
        dump_.arrayHelp = nullptr;
        stop();
    }
    ParallelWalk(const ParallelWalk&) = delete;
    ParallelWalk& operator=(const ParallelWalk&) = delete;

    void run();
    bool writeElements(Walker& walker, jobjectArray array, jsize length,
                       const char* elementSignature, int elementDepth, std::int64_t* table,
                       std::int64_t& latest) override;

  private:
    struct Worker {
        std::thread thread;
        std::vector<std::uint32_t> next;
    };

    void start();
    void stop();
    void work(Worker& worker, int index);
    // The calling walker's share of the level; false once any walker failed.
    void share(Walker& walker);
    void walkLevel();
    // The calling walker's share of the helped array's elements.
    void shareElements(Walker& walker);
    // Wakes the workers for the task set up and has the caller do its share.
    void runTask(Walker& walker, bool elements);
    // The lists the workers made: the next level, after the dumping thread's.
    void queueWhatWorkersReached();

    Dump& dump_;
    // The workers' thread group: a group of their own that no other group
    // holds, so that the heap the dump walks does not show them.
    jobject group_ = nullptr;
    std::vector<Worker*> workers_;
    std::vector<std::uint32_t> level_;
    std::vector<std::uint32_t> mine_;  // what the dumping thread reaches

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;  // levels handed out
    int busy_ = 0;                  // workers still in the level
    int attached_ = 0;              // workers ready
    bool stopping_ = false;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> failed_{false};
    std::int64_t lastLevelStart_ = 0;
    bool sharedLevel_ = false;  // a level is shared out now

    // The helped array: its elements, where their offsets go, and the
    // largest offset written.
    bool elementsTask_ = false;
    jobjectArray array_ = nullptr;  // a global reference, for every walker
    jsize length_ = 0;
    const char* elementSignature_ = nullptr;
    int elementDepth_ = 0;
    std::int64_t* table_ = nullptr;
    std::atomic<jsize> elementsTaken_{0};
    std::int64_t latest_ = 0;  // under lock_
};

// A thread group with no parent, as the JVM makes its system group; null
// when the JVM does not give one (the workers then join the main group).
jobject ownThreadGroup(JNIEnv* jni) {
    jobject group = nullptr;
    jclass groupClass = jni->FindClass("java/lang/ThreadGroup");
    if (groupClass != nullptr) {
        jmethodID make = jni->GetMethodID(groupClass, "<init>", "()V");
        jobject local = make != nullptr ? jni->NewObject(groupClass, make) : nullptr;
        if (local != nullptr && !jni->ExceptionCheck()) group = jni->NewGlobalRef(local);
        if (local != nullptr) jni->DeleteLocalRef(local);
        jni->DeleteLocalRef(groupClass);
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return group;
}

void ParallelWalk::start() {
    const int count = dump_.walkers() - 1;
    group_ = ownThreadGroup(dump_.jni);
    try {
        workers_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            auto* worker = new Worker;
            workers_.push_back(worker);
            worker->thread = std::thread([this, worker, i] { work(*worker, i); });
        }
    } catch (...) {
        // Fewer workers: the walk goes on with those that started.
        if (!workers_.empty() && !workers_.back()->thread.joinable()) {
            delete workers_.back();
            workers_.pop_back();
        }
    }
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return attached_ == static_cast<int>(workers_.size()); });
}

void ParallelWalk::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (Worker* worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
        delete worker;
    }
    workers_.clear();
    if (group_ != nullptr) dump_.jni->DeleteGlobalRef(group_);
    group_ = nullptr;
}

void ParallelWalk::work(Worker& worker, int index) {
    // Attached for the walk only: started after the other threads were
    // suspended, never suspended itself, and gone before they run again.
    walkerThread = true;
    char name[32];
    std::snprintf(name, sizeof name, "peldor walker %d", index + 1);
    JavaVMAttachArgs args{JNI_VERSION_1_6, name, group_};
    JNIEnv* jni = nullptr;
    const bool attached =
        javaVm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&jni), &args) == JNI_OK &&
        jni != nullptr;
    std::uint64_t seen = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ++attached_;
    }
    done_.notify_all();
    if (attached) {
        Walker walker(dump_, jni);
        walker.useLane(true);
        walker.nextLevel = &worker.next;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) break;
                seen = generation_;
            }
            if (elementsTask_) {
                shareElements(walker);
            } else {
                share(walker);
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                --busy_;
            }
            done_.notify_all();
        }
        javaVm->DetachCurrentThread();
    } else {
        // Not attached: takes no part. The level's count goes without it.
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) break;
            seen = generation_;
            --busy_;
            done_.notify_all();
        }
    }
}

void ParallelWalk::share(Walker& walker) {
    try {
        while (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t from = taken_.fetch_add(RUN, std::memory_order_relaxed);
            if (from >= level_.size()) break;
            const std::size_t count = std::min(RUN, level_.size() - from);
            writeFieldsOf(walker, level_.data() + from, count);
        }
    } catch (...) {
        // The walker that gave up has said why; the others stop soon after.
        failed_.store(true, std::memory_order_relaxed);
    }
}

void ParallelWalk::shareElements(Walker& walker) {
    JNIEnv* jni = walker.jni;
    std::int64_t latest = 0;
    try {
        while (!failed_.load(std::memory_order_relaxed)) {
            const jsize from = elementsTaken_.fetch_add(ELEMENT_RUN, std::memory_order_relaxed);
            if (from >= length_) break;
            const jsize to = std::min<jsize>(from + ELEMENT_RUN, length_);
            LocalFrame frame(jni, 64);
            for (jsize i = from; i < to; ++i) {
                jobject element = jni->GetObjectArrayElement(array_, i);
                if (element == nullptr) continue;
                // writeValue releases the element's reference.
                const std::int64_t offset =
                    writeValue(walker, MODE_REFERENCE, element, nullptr, elementSignature_, nullptr,
                               0, 0, elementDepth_);
                if (offset == 0) say("Found left over ref\n");
                table_[i] = offset;
                if (offset > latest) latest = offset;
            }
        }
    } catch (...) {
        failed_.store(true, std::memory_order_relaxed);
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (latest > latest_) latest_ = latest;
}

void ParallelWalk::runTask(Walker& walker, bool elements) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        elementsTask_ = elements;
        busy_ = static_cast<int>(workers_.size());
        ++generation_;
    }
    wake_.notify_all();
    walker.useLane(true);
    if (elements) {
        shareElements(walker);
    } else {
        share(walker);
    }
    walker.useLane(false);
    {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [this] { return busy_ == 0; });
    }
    // Every worker waits for the next task, holding no table: the tables
    // the identity outgrew in this one can go.
    dump_.identity.freeRetired();
}

void ParallelWalk::queueWhatWorkersReached() {
    for (std::uint32_t number : mine_) enqueue(&number, dump_.objectQueue);
    mine_.clear();
    for (Worker* worker : workers_) {
        for (std::uint32_t number : worker->next) enqueue(&number, dump_.objectQueue);
        worker->next.clear();
    }
}

bool ParallelWalk::writeElements(Walker& walker, jobjectArray array, jsize length,
                                 const char* elementSignature, int elementDepth,
                                 std::int64_t* table, std::int64_t& latest) {
    // Only the dumping thread between shared levels finds the workers idle;
    // one that holds the class lock would keep them from the file's end.
    if (&walker != &dump_.walker() || sharedLevel_ || workers_.empty() || walker.writingClass()) {
        return false;
    }
    JNIEnv* jni = walker.jni;
    array_ = static_cast<jobjectArray>(jni->NewGlobalRef(array));
    if (array_ == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return false;
    }
    length_ = length;
    elementSignature_ = elementSignature;
    elementDepth_ = elementDepth;
    table_ = table;
    latest_ = latest;
    elementsTaken_.store(0, std::memory_order_relaxed);
    // The dumping thread queues into the dump's queue as it does alone; the
    // workers' lists follow.
    runTask(walker, true);
    jni->DeleteGlobalRef(array_);
    array_ = nullptr;
    table_ = nullptr;
    if (failed_.load()) throw DumpAbandoned{};
    latest = latest_;
    queueWhatWorkersReached();
    return true;
}

void ParallelWalk::walkLevel() {
    // The records of the levels before the last are complete: their pages
    // may go. The last level's records are this level's to patch.
    DumpFile* file = dump_.dumpFile;
    file->releaseBefore(lastLevelStart_);
    {
        std::lock_guard<std::recursive_mutex> hold(file->endLock());
        lastLevelStart_ = file->end();
    }
    taken_.store(0, std::memory_order_relaxed);
    Walker& walker = dump_.walker();
    walker.nextLevel = &mine_;
    sharedLevel_ = true;
    runTask(walker, false);
    sharedLevel_ = false;
    walker.nextLevel = nullptr;
    if (failed_.load()) throw DumpAbandoned{};
    // The next level: what each walker reached, in walker order.
    queueWhatWorkersReached();
}

void ParallelWalk::run() {
    dump_.identity.setConcurrent();
    start();
    if (!workers_.empty()) dump_.arrayHelp = this;
    Walker& walker = dump_.walker();
    for (;;) {
        level_.clear();
        std::uint32_t number = 0;
        try {
            while (dequeue(&number, dump_.objectQueue)) level_.push_back(number);
        } catch (const std::bad_alloc&) {
            abandonDump("Problem with malloc \n");
        }
        if (level_.empty()) {
            JClass* klass = nullptr;
            if (!dequeue(&klass, dump_.classQueue)) break;
            if (klass != nullptr) {
                LocalFrame frame(walker.jni, 512);
                writeStaticFields(walker, klass);
            }
            continue;
        }
        if (level_.size() < SHARED_LEVEL || workers_.empty()) {
            // A narrow level: the dumping thread alone, at the file's end.
            writeFieldsOf(walker, level_.data(), level_.size());
            continue;
        }
        walkLevel();
    }
    stop();
}

// The system property peldor.threads, which the application may set at any
// time; 0 when it is not set, -1 when it is no number from 1 to
// MOST_WALKER_THREADS. Read before the other threads are suspended.
int walkersOfTheProperty(JNIEnv* jni) {
    int walkers = 0;
    jclass systemClass = jni->FindClass("java/lang/System");
    jmethodID getProperty = systemClass != nullptr
                                ? jni->GetStaticMethodID(systemClass, "getProperty",
                                                         "(Ljava/lang/String;)Ljava/lang/String;")
                                : nullptr;
    jstring key = getProperty != nullptr ? jni->NewStringUTF("peldor.threads") : nullptr;
    auto value =
        key != nullptr
            ? static_cast<jstring>(jni->CallStaticObjectMethod(systemClass, getProperty, key))
            : nullptr;
    if (value != nullptr && !jni->ExceptionCheck()) {
        const char* text = jni->GetStringUTFChars(value, nullptr);
        if (text != nullptr) {
            char* end = nullptr;
            const long n = std::strtol(text, &end, 10);
            walkers = *text != '\0' && *end == '\0' && n >= 1 && n <= MOST_WALKER_THREADS
                          ? static_cast<int>(n)
                          : -1;
            jni->ReleaseStringUTFChars(value, text);
        }
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (value != nullptr) jni->DeleteLocalRef(value);
    if (key != nullptr) jni->DeleteLocalRef(key);
    if (systemClass != nullptr) jni->DeleteLocalRef(systemClass);
    return walkers;
}

}  // namespace

int walkersWanted(JNIEnv* jni) {
    const int property = walkersOfTheProperty(jni);
    if (property > 0) return property;
    if (property < 0) {
        say("peldor.threads is not a number from 1 to %d: it is not used \n", MOST_WALKER_THREADS);
    }
    if (walkerThreads > 0) return walkerThreads;
    const int processors = processorsOfTheJvm(jni);
    if (processors < 1) return 1;
    return processors > DEFAULT_MOST_WALKERS ? DEFAULT_MOST_WALKERS : processors;
}

bool isWalkerThread() {
    return walkerThread;
}

int drainQueues(Dump& dump) {
    if (dump.walkers() <= 1) return drainQueuesAlone(dump);
    ParallelWalk walk(dump);
    walk.run();
    return 1;
}

}  // namespace peldor
