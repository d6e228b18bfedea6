// The object walk: the dumping thread alone, or with worker threads that
// take the breadth-first frontier level by level. The objects of one level
// are shared out in runs; each walker queues what it reaches in a list of
// its own, and the lists make the next level. An object's depth is that of
// the level that reached it first, as it is for the dumping thread alone.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "abandon.h"
#include "agent.h"
#include "console.h"
#include "dump.h"
#include "dumpRequest.h"
#include "properties.h"
#include "queue.h"
#include "walk.h"
#include "walkerPool.h"
#include "writers.h"

namespace peldor {

namespace {

// A level smaller than this is not worth waking the workers for.
constexpr std::size_t SHARED_LEVEL = 2048;
// Objects a walker takes from the level at a time.
constexpr std::size_t RUN = 256;
// Elements of a helped array a walker takes at a time.
constexpr jsize ELEMENT_RUN = 512;
// Walkers by default beyond this many add little: the walk waits on memory.
constexpr int DEFAULT_MOST_WALKERS = 16;

int processorsOfTheJvm(JNIEnv* jni, JavaClasses& classes) {
    jclass runtimeClass = classes.get(jni, JavaClass::RUNTIME);
    if (runtimeClass == nullptr) return 1;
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
    return processors;
}

using Clock = std::chrono::steady_clock;

// The walkers of one parallel walk and the level they share, or the
// elements of a big array met while the dumping thread walks alone. The
// walkers are the pool's, lent for the walk. The dump owns the walk; a dump
// given up on while a walker is stuck in the JVM is handed to the walk
// (adopt), and the last walker to leave deletes it.
class ParallelWalk : public ArrayHelp, public WalkerTask {
  public:
    explicit ParallelWalk(Dump& dump) : dump_(dump), bound_(dump_.stallBound()) {}
    ~ParallelWalk() override;
    ParallelWalk(const ParallelWalk&) = delete;
    ParallelWalk& operator=(const ParallelWalk&) = delete;

    // Walks every queued object; throws DumpAbandoned (DumpStalled when the
    // walkers made no progress for the dump's bound).
    void run();
    // Lets the walkers go: false when some have not come back within the
    // bound.
    bool stop();
    // The dump that owns this walk, given up on: deleted by the last walker
    // to leave; false when none is left (the caller deletes it).
    bool adopt(DumpRequest* request);
    bool writeElements(Walker& walker, jobjectArray array, jsize length,
                       const char* elementSignature, int elementDepth, std::int64_t* table,
                       std::int64_t& latest) override;
    void work(JNIEnv* jni, int index) override;

  private:
    // The calling walker's share of the level; false once any walker failed.
    void share(Walker& walker);
    // Objects [from, to) of the level.
    void writePartOfLevel(Walker& walker, std::size_t from, std::size_t to);
    std::size_t levelSize() const { return (levelTo_ - levelFrom_) + level_.size(); }
    void walkLevel();
    // The calling walker's share of the helped array's elements.
    void shareElements(Walker& walker);
    // Wakes the walkers for the task set up and has the caller do its share.
    void runTask(Walker& walker, bool elements);
    // Waits for the walkers of the task; throws DumpStalled when they made
    // no progress for the bound.
    void awaitTask();
    // The lists the walkers made: the next level, after the dumping thread's.
    void queueWhatWorkersReached();

    Dump& dump_;
    DumpRequest* adopted_ = nullptr;  // under lock_
    const std::chrono::milliseconds bound_;
    // What each walker reaches, by the index it took the walk with.
    std::vector<std::vector<std::uint32_t>> next_;
    int lent_ = 0;  // walkers the pool lent
    // The level: the plain records numbered [levelFrom_, levelTo_) (those a
    // parallel level made, holes among them), then level_.
    std::uint32_t levelFrom_ = 0;
    std::uint32_t levelTo_ = 0;
    std::vector<std::uint32_t> level_;
    std::vector<std::uint32_t> mine_;  // what the dumping thread reaches
    // The numbers the last parallel level gave out, its next level.
    std::uint32_t madeFrom_ = 0;
    std::uint32_t madeTo_ = 0;

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::uint64_t generation_ = 0;  // tasks handed out
    int busy_ = 0;                  // walkers still in the task
    int inside_ = 0;                // walkers lent and not yet returned
    bool stopping_ = false;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> failed_{false};
    // Runs (of objects or elements) done: what the watch for stalls reads.
    std::atomic<std::uint64_t> progress_{0};
    std::int64_t lastLevelStart_ = 0;
    bool sharedLevel_ = false;    // a level is shared out now
    std::uint32_t nextFrom_ = 0;  // the first number the shared level gives out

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

ParallelWalk::~ParallelWalk() {
    // Left by an array task given up on; this may be a walker's thread.
    if (array_ != nullptr) {
        JNIEnv* jni = jniOfThisThread();
        if (jni != nullptr) jni->DeleteGlobalRef(array_);
    }
}

bool ParallelWalk::stop() {
    std::unique_lock<std::mutex> hold(lock_);
    stopping_ = true;
    wake_.notify_all();
    return done_.wait_for(hold, bound_, [this] { return inside_ == 0; });
}

bool ParallelWalk::adopt(DumpRequest* request) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inside_ == 0) return false;
    adopted_ = request;
    return true;
}

void ParallelWalk::work(JNIEnv* jni, int index) {
    {
        Walker walker(dump_, jni);
        walker.useLane(true);
        walker.reader = index + 1;
        walker.nextLevel = &next_[static_cast<std::size_t>(index)];
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) break;
                seen = generation_;
            }
            {
                // What the task leaves in this thread's frames goes with it:
                // a walker thread lives on after the dump.
                LocalFrame frame(jni, 64);
                dump_.identity().quiescent(walker.reader);
                if (elementsTask_) {
                    walker.levelFrom = Walker::NOT_BY_NUMBERS;
                    shareElements(walker);
                } else {
                    // The records this level makes are numbered from the
                    // count at its start: no walker keeps a run from before.
                    walker.numbers = {};
                    walker.levelFrom = nextFrom_;
                    share(walker);
                }
                dump_.identity().idle(walker.reader);
                // The bytes held for this walker's block go to the file
                // before the dump that waits for the task may close it.
                if (!walker.flushLanes()) failed_.store(true, std::memory_order_relaxed);
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                --busy_;
            }
            done_.notify_all();
        }
    }
    std::unique_lock<std::mutex> hold(lock_);
    --inside_;
    DumpRequest* const last = inside_ == 0 ? adopted_ : nullptr;
    done_.notify_all();
    hold.unlock();
    // The walk may be gone from here on: nothing of it is touched. The last
    // walker out of a dump given up on tears it down (the walk with it).
    delete last;
}

void ParallelWalk::writePartOfLevel(Walker& walker, std::size_t from, std::size_t to) {
    const std::size_t numbered = levelTo_ - levelFrom_;
    if (from < numbered) {
        // Numbers given out by the last level: holes (numbers taken and not
        // used) are passed over where no chunk holds them, and have no
        // object where one does.
        std::uint32_t run[RUN];
        std::size_t count = 0;
        const std::size_t end = std::min(to, numbered);
        for (std::size_t i = from; i < end; ++i) {
            const auto number = static_cast<std::uint32_t>(levelFrom_ + i);
            if (dump_.identity().chunkOf(number)) run[count++] = number;
        }
        writeFieldsOf(walker, run, count);
        from = end;
    }
    if (from < to) writeFieldsOf(walker, level_.data() + (from - numbered), to - from);
}

void ParallelWalk::share(Walker& walker) {
    try {
        const std::size_t size = levelSize();
        while (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t from = taken_.fetch_add(RUN, std::memory_order_relaxed);
            if (from >= size) break;
            const std::size_t to = std::min(from + RUN, size);
            // A run lies on one side of the numbered part's end.
            const std::size_t numbered = levelTo_ - levelFrom_;
            if (from < numbered && to > numbered) {
                writePartOfLevel(walker, from, numbered);
                writePartOfLevel(walker, numbered, to);
            } else {
                writePartOfLevel(walker, from, to);
            }
            progress_.fetch_add(1, std::memory_order_relaxed);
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
            walker.dump.identity().quiescent(walker.reader);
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
            progress_.fetch_add(1, std::memory_order_relaxed);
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
        busy_ = lent_;
        ++generation_;
    }
    wake_.notify_all();
    walker.useLane(true);
    if (elements) {
        shareElements(walker);
    } else {
        share(walker);
    }
    const bool flushed = walker.flushLanes();
    walker.useLane(false);
    dump_.identity().idle(walker.reader);
    awaitTask();
    if (!flushed) failed_.store(true, std::memory_order_relaxed);
    // Every walker waits for the next task, holding no table: the tables
    // the identity outgrew in this one can go.
    dump_.identity().freeRetired();
    dump_.identity().quiescent(walker.reader);
}

void ParallelWalk::awaitTask() {
    std::unique_lock<std::mutex> hold(lock_);
    std::uint64_t seen = progress_.load(std::memory_order_relaxed);
    Clock::time_point since = Clock::now();
    for (;;) {
        if (done_.wait_for(hold, std::chrono::milliseconds(100), [this] { return busy_ == 0; })) {
            return;
        }
        const std::uint64_t now = progress_.load(std::memory_order_relaxed);
        if (now != seen) {
            seen = now;
            since = Clock::now();
        } else if (Clock::now() - since >= bound_) {
            // A walker stuck in the JVM: the others stop at their next run.
            failed_.store(true, std::memory_order_relaxed);
            throw DumpStalled{};
        }
    }
}

void ParallelWalk::queueWhatWorkersReached() {
    for (std::uint32_t number : mine_) enqueue(&number, dump_.objectQueue());
    mine_.clear();
    for (int i = 0; i < lent_; ++i) {
        std::vector<std::uint32_t>& next = next_[static_cast<std::size_t>(i)];
        for (std::uint32_t number : next) enqueue(&number, dump_.objectQueue());
        next.clear();
    }
}

bool ParallelWalk::writeElements(Walker& walker, jobjectArray array, jsize length,
                                 const char* elementSignature, int elementDepth,
                                 std::int64_t* table, std::int64_t& latest) {
    // Only the dumping thread between shared levels finds the workers idle;
    // one that holds the class lock would keep them from the file's end.
    if (&walker != &dump_.dumpingWalker() || sharedLevel_ || lent_ == 0 || walker.writingClass()) {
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
    DumpFile* file = dump_.file();
    file->releaseBefore(lastLevelStart_);
    {
        std::lock_guard<std::recursive_mutex> hold(file->endLock());
        lastLevelStart_ = file->end();
    }
    taken_.store(0, std::memory_order_relaxed);
    Walker& walker = dump_.dumpingWalker();
    walker.nextLevel = &mine_;
    // Every plain record this level makes is of the next level: numbered
    // from here on, as every walker begins a new run of numbers.
    walker.numbers = {};
    nextFrom_ = static_cast<std::uint32_t>(dump_.identity().plainCount() + 1);
    walker.levelFrom = nextFrom_;
    sharedLevel_ = true;
    runTask(walker, false);
    sharedLevel_ = false;
    walker.nextLevel = nullptr;
    walker.levelFrom = Walker::NOT_BY_NUMBERS;
    if (failed_.load()) throw DumpAbandoned{};
    madeFrom_ = nextFrom_;
    madeTo_ = static_cast<std::uint32_t>(dump_.identity().plainCount() + 1);
    // The rest of the next level: the records listed (class and loader
    // records' objects), in walker order.
    queueWhatWorkersReached();
}

void ParallelWalk::run() {
    const int wanted = dump_.walkerCount() - 1;
    // The dumping thread reads the table as reader 0, the walkers after it.
    dump_.identity().setConcurrent(wanted + 1);
    try {
        next_.resize(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
        abandonDump("Problem with malloc \n");
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        lent_ = dump_.agent().walkers.lend(this, wanted);
        inside_ = lent_;
    }
    // Fewer walkers than asked for (the pool could not start them all, or
    // some are still held by a dump given up on): the walk goes on with those.
    dump_.setArrayHelp(lent_ > 0 ? this : nullptr);
    struct NoHelp {
        Dump& dump;
        ~NoHelp() { dump.setArrayHelp(nullptr); }
    } noHelp{dump_};
    Walker& walker = dump_.dumpingWalker();
    for (;;) {
        level_.clear();
        // After a parallel level the next one is the numbers it gave out.
        levelFrom_ = madeFrom_;
        levelTo_ = madeTo_;
        madeFrom_ = madeTo_ = 0;
        std::uint32_t number = 0;
        try {
            if (levelTo_ > levelFrom_ && levelTo_ - levelFrom_ < SHARED_LEVEL) {
                // Too few for the walkers: listed, for the dumping thread.
                for (std::uint32_t n = levelFrom_; n < levelTo_; ++n) {
                    if (dump_.identity().chunkOf(n)) level_.push_back(n);
                }
                levelFrom_ = levelTo_ = 0;
            }
            while (dequeue(&number, dump_.objectQueue())) level_.push_back(number);
        } catch (const std::bad_alloc&) {
            abandonDump("Problem with malloc \n");
        }
        if (levelSize() == 0) {
            JClass* klass = nullptr;
            if (!dequeue(&klass, dump_.classQueue())) break;
            if (klass != nullptr) {
                LocalFrame frame(walker.jni, 512);
                writeStaticFields(walker, klass);
            }
            continue;
        }
        if ((levelSize() < SHARED_LEVEL && levelTo_ == levelFrom_) || lent_ == 0) {
            // A narrow level: the dumping thread alone, at the file's end.
            writeFieldsOf(walker, level_.data(), level_.size());
            continue;
        }
        walkLevel();
    }
}

// The system property peldor.threads, which the application may set at any
// time; 0 when it is not set, -1 when it is no number from 1 to
// MOST_WALKER_THREADS. Read before the other threads are suspended.
int walkersOfTheProperty(JNIEnv* jni, JavaClasses& classes) {
    std::string text;
    if (!systemProperty(jni, classes, "peldor.threads", text)) return 0;
    long walkers = 0;
    return numberIn(text, 1, MOST_WALKER_THREADS, walkers) ? static_cast<int>(walkers) : -1;
}

}  // namespace

int walkersWanted(const Agent& agent, JNIEnv* jni, JavaClasses& classes) {
    const int property = walkersOfTheProperty(jni, classes);
    if (property > 0) return property;
    if (property < 0) {
        say("peldor.threads is not a number from 1 to %d: it is not used \n", MOST_WALKER_THREADS);
    }
    if (agent.walkerThreads > 0) return agent.walkerThreads;
    const int processors = processorsOfTheJvm(jni, classes);
    if (processors < 1) return 1;
    return processors > DEFAULT_MOST_WALKERS ? DEFAULT_MOST_WALKERS : processors;
}

int drainQueues(Dump& dump) {
    if (dump.walkerCount() <= 1) return drainQueuesAlone(dump);
    auto* walk = new ParallelWalk(dump);
    dump.walk().reset(walk);
    try {
        walk->run();
    } catch (...) {
        // Given up on, by a writer or for a stall: the walkers stop at their
        // next run. While one has not come back the walk stays, with the
        // dump that owns it (DumpStalled: the dump lets the application go
        // and hands itself to the walk).
        if (!walk->stop()) throw DumpStalled{};
        dump.walk().reset();
        throw;
    }
    if (!walk->stop()) throw DumpStalled{};
    dump.walk().reset();
    return 1;
}

bool handOver(DumpRequest* request) {
    auto* walk = static_cast<ParallelWalk*>(request->dump().walk().get());
    return walk != nullptr && walk->adopt(request);
}

}  // namespace peldor
