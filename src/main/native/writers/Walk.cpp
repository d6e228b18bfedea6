// The object walk: the dumping thread alone, or with helper threads that
// take the breadth-first frontier level by level. The objects of one level
// are shared out in runs; each walker thread queues what it reaches in a
// list of its own, and the lists make the next level. An object's depth is
// that of the level that reached it first, as it is for the dumping thread
// alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "base/HelperPool.h"
#include "dump/Dump.h"
#include "dump/Queue.h"
#include "jvm/JniReferences.h"
#include "writers/Walk.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// A level smaller than this is not worth waking the helpers for.
constexpr std::size_t SHARED_LEVEL = 2048;
// Objects a walker thread takes from the level at a time.
constexpr std::size_t RUN = 256;
// Elements of a helped array a walker thread takes at a time.
constexpr jsize ELEMENT_RUN = 512;
// Room for a class's static fields and what writing them holds at once, as
// much as a batch of objects has.
constexpr jint CLASS_FRAME_CAPACITY = 1024;

using Clock = std::chrono::steady_clock;

// The elements of one big object array, shared out among the walker threads
// while the dumping thread stands between levels: each takes ELEMENT_RUN of
// them at a time, writes them as the array's own walker would and sets
// their offsets in the array's table.
struct ArrayTask {
    ArrayTask(JavaVM* jvm, jobjectArray held, jsize elements, const char* signature, int depth,
              std::int64_t* offsets, std::int64_t largest)
        : vm(jvm),
          array(held),
          length(elements),
          elementSignature(signature),
          elementDepth(depth),
          table(offsets),
          latest(largest) {}
    // A task given up on still holds its array; this may be a helper's
    // thread.
    ~ArrayTask() {
        if (array != nullptr) release(jniOfThisThread(vm));
    }
    ArrayTask(const ArrayTask&) = delete;
    ArrayTask& operator=(const ArrayTask&) = delete;

    void release(JNIEnv* jni) {
        if (jni != nullptr) jni->DeleteGlobalRef(array);
        array = nullptr;
    }
    // The calling walker's share of the elements, until they are taken or
    // `failed` is set (which a walker that gives up sets); returns the
    // largest offset it wrote. Each run done counts in `progress`.
    std::int64_t share(Walker& walker, std::atomic<bool>& failed,
                       std::atomic<std::uint64_t>& progress);

    JavaVM* const vm;
    jobjectArray array;  // a global reference, for every walker thread
    const jsize length;
    const char* const elementSignature;
    const int elementDepth;
    std::int64_t* const table;
    std::atomic<jsize> taken{0};
    std::int64_t latest;  // the largest offset written; under the walk's lock
};

std::int64_t ArrayTask::share(Walker& walker, std::atomic<bool>& failed,
                              std::atomic<std::uint64_t>& progress) {
    JNIEnv* jni = walker.jni;
    std::int64_t mine = 0;
    try {
        while (!failed.load(std::memory_order_relaxed)) {
            const jsize from = taken.fetch_add(ELEMENT_RUN, std::memory_order_relaxed);
            if (from >= length) break;
            const jsize to = std::min<jsize>(from + ELEMENT_RUN, length);
            walker.dump.identity().quiescent(walker.reader);
            LocalFrame frame(jni, 64);
            for (jsize i = from; i < to; ++i) {
                jobject element = jni->GetObjectArrayElement(array, i);
                if (element == nullptr) continue;
                // writeValue releases the element's reference.
                const std::int64_t offset =
                    writeValue(walker, MODE_REFERENCE, element, nullptr, elementSignature, nullptr,
                               0, 0, elementDepth);
                if (offset == 0) say("Found left over ref\n");
                table[i] = offset;
                if (offset > mine) mine = offset;
            }
            progress.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        failed.store(true, std::memory_order_relaxed);
    }
    return mine;
}

// The walker threads of one parallel walk: the dumping thread and the
// helpers the pool lent for the walk. Its task is the level they share or,
// while the dumping thread stands between levels, the elements of a big
// array it met (an ArrayTask). The dump owns the walk; a dump given up on
// while a helper is stuck in the JVM is handed to the walk (adopt), and the
// last helper to leave deletes it.
class ParallelWalk : public ArrayHelp, public HelperTask {
  public:
    explicit ParallelWalk(Dump& dump) : dump_(dump), bound_(dump_.stallBound()) {}
    ParallelWalk(const ParallelWalk&) = delete;
    ParallelWalk& operator=(const ParallelWalk&) = delete;

    // Borrows the helpers from the pool; fewer than asked for (the pool
    // could not start them all, or some are still held by a dump given up
    // on) and the walk goes on with those.
    void start();
    // Walks the next level of queued objects; false when none is queued.
    // Throws DumpAbandoned (DumpStalled when the walker threads made no
    // progress for the dump's bound).
    bool writeLevel();
    // Lets the helpers go: false when some have not come back within the
    // bound.
    bool stop();
    // The owner of the dump that owns this walk, given up on: deleted by the
    // last helper to leave; false when none is left (the caller deletes it).
    bool adopt(WalkOwner* owner);
    // The help for big arrays, while helpers are lent.
    ArrayHelp* arrayHelp() { return lent_ > 0 ? this : nullptr; }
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
    // The calling walker's share of the array task.
    void shareElements(Walker& walker);
    // Wakes the helpers for the task set up (the array task when there is
    // one, else the level) and has the caller do its share.
    void runTask(Walker& walker);
    // Waits for the helpers of the task; throws DumpStalled when they made
    // no progress for the bound.
    void awaitTask();
    // The lists the helpers made: the next level, after the dumping thread's.
    void queueWhatHelpersReached();

    Dump& dump_;
    WalkOwner* adopted_ = nullptr;  // under lock_
    const std::chrono::milliseconds bound_;
    // What each helper reaches, by the index it took the walk with.
    std::vector<std::vector<std::uint32_t>> next_;
    int lent_ = 0;  // helpers the pool lent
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
    int busy_ = 0;                  // helpers still in the task
    int inside_ = 0;                // helpers lent and not yet returned
    bool stopping_ = false;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> failed_{false};
    // Runs (of objects or elements) done: what the watch for stalls reads.
    std::atomic<std::uint64_t> progress_{0};
    std::int64_t lastLevelStart_ = 0;
    bool sharedLevel_ = false;    // a level is shared out now
    std::uint32_t nextFrom_ = 0;  // the first number the shared level gives out
    // The task while a big array's elements are shared out; left (with its
    // global reference) by one given up on, until the walk goes.
    std::optional<ArrayTask> array_;
};

bool ParallelWalk::stop() {
    std::unique_lock<std::mutex> hold(lock_);
    stopping_ = true;
    wake_.notify_all();
    return done_.wait_for(hold, bound_, [this] { return inside_ == 0; });
}

bool ParallelWalk::adopt(WalkOwner* owner) {
    std::lock_guard<std::mutex> hold(lock_);
    if (inside_ == 0) return false;
    adopted_ = owner;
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
            bool elements = false;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) break;
                seen = generation_;
                elements = array_.has_value();
            }
            {
                // What the task leaves in this thread's frames goes with it:
                // a helper lives on after the dump.
                LocalFrame frame(jni, 64);
                dump_.identity().quiescent(walker.reader);
                if (elements) {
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
    WalkOwner* const last = inside_ == 0 ? adopted_ : nullptr;
    done_.notify_all();
    hold.unlock();
    // The walk may be gone from here on: nothing of it is touched. The last
    // helper out of a dump given up on tears it down (the walk with it).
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
    const std::int64_t latest = array_->share(walker, failed_, progress_);
    std::lock_guard<std::mutex> hold(lock_);
    if (latest > array_->latest) array_->latest = latest;
}

void ParallelWalk::runTask(Walker& walker) {
    const bool elements = array_.has_value();
    {
        std::lock_guard<std::mutex> hold(lock_);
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
    // Every helper waits for the next task, holding no table: the tables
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
            // A helper stuck in the JVM: the others stop at their next run.
            failed_.store(true, std::memory_order_relaxed);
            throw DumpStalled{};
        }
    }
}

void ParallelWalk::queueWhatHelpersReached() {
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
    // Only the dumping thread between shared levels finds the helpers idle;
    // one that holds the class lock would keep them from the file's end.
    if (&walker != &dump_.dumpingWalker() || sharedLevel_ || lent_ == 0 || walker.writingClass()) {
        return false;
    }
    JNIEnv* jni = walker.jni;
    auto held = static_cast<jobjectArray>(jni->NewGlobalRef(array));
    if (held == nullptr) {
        if (jni->ExceptionCheck()) jni->ExceptionClear();
        return false;
    }
    array_.emplace(dump_.agent().vm, held, length, elementSignature, elementDepth, table, latest);
    // The dumping thread queues into the dump's queue as it does alone; the
    // helpers' lists follow.
    runTask(walker);
    array_->release(jni);
    const std::int64_t written = array_->latest;
    array_.reset();
    if (failed_.load()) throw DumpAbandoned{};
    latest = written;
    queueWhatHelpersReached();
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
    // from here on, as every walker thread begins a new run of numbers.
    walker.numbers = {};
    nextFrom_ = static_cast<std::uint32_t>(dump_.identity().plainCount() + 1);
    walker.levelFrom = nextFrom_;
    sharedLevel_ = true;
    runTask(walker);
    sharedLevel_ = false;
    walker.nextLevel = nullptr;
    walker.levelFrom = Walker::NOT_BY_NUMBERS;
    if (failed_.load()) throw DumpAbandoned{};
    madeFrom_ = nextFrom_;
    madeTo_ = static_cast<std::uint32_t>(dump_.identity().plainCount() + 1);
    // The rest of the next level: the records listed (class and loader
    // records' objects), in walker order.
    queueWhatHelpersReached();
}

void ParallelWalk::start() {
    const int wanted = dump_.walkerCount() - 1;
    // The dumping thread reads the table as reader 0, the helpers after it.
    dump_.identity().setConcurrent(wanted + 1);
    try {
        next_.resize(static_cast<std::size_t>(wanted));
    } catch (const std::bad_alloc&) {
        abandonDump("Problem with malloc \n");
    }
    std::lock_guard<std::mutex> hold(lock_);
    lent_ = dump_.agent().helpers.lend(this, wanted);
    inside_ = lent_;
}

bool ParallelWalk::writeLevel() {
    Walker& walker = dump_.dumpingWalker();
    level_.clear();
    // After a parallel level the next one is the numbers it gave out.
    levelFrom_ = madeFrom_;
    levelTo_ = madeTo_;
    madeFrom_ = madeTo_ = 0;
    std::uint32_t number = 0;
    try {
        if (levelTo_ > levelFrom_ && levelTo_ - levelFrom_ < SHARED_LEVEL) {
            // Too few for the helpers: listed, for the dumping thread.
            for (std::uint32_t n = levelFrom_; n < levelTo_; ++n) {
                if (dump_.identity().chunkOf(n)) level_.push_back(n);
            }
            levelFrom_ = levelTo_ = 0;
        }
        while (dequeue(&number, dump_.objectQueue())) level_.push_back(number);
    } catch (const std::bad_alloc&) {
        abandonDump("Problem with malloc \n");
    }
    if (levelSize() == 0) return false;
    if ((levelSize() < SHARED_LEVEL && levelTo_ == levelFrom_) || lent_ == 0) {
        // A narrow level: the dumping thread alone, at the file's end.
        writeFieldsOf(walker, level_.data(), level_.size());
    } else {
        walkLevel();
    }
    return true;
}

// The static fields of the next class queued; false when none is.
bool writeQueuedClass(Walker& walker, Queue* classQueue) {
    JClass* klass = nullptr;
    if (!dequeue(&klass, classQueue)) return false;
    if (klass != nullptr) {
        LocalFrame frame(walker.jni, CLASS_FRAME_CAPACITY);
        writeStaticFields(walker, klass);
    }
    return true;
}

// The walk's end: the helpers let go, and the walk with them once all have
// come back. While one has not, the walk stays with the dump that owns it,
// and DumpStalled has the dump let the application go and hand itself to
// the walk.
void endWalk(Dump& dump, ParallelWalk& walk) {
    if (!walk.stop()) throw DumpStalled{};
    dump.walk().reset();
}

}  // namespace

int drainQueues(Dump& dump) {
    ParallelWalk* shared = nullptr;
    if (dump.walkerCount() > 1) {
        shared = new ParallelWalk(dump);
        dump.walk().reset(shared);
    }
    Walker& walker = dump.dumpingWalker();
    try {
        if (shared != nullptr) shared->start();
        // The objects queued and what they reach, then the statics of a class,
        // until both queues are empty.
        for (;;) {
            const bool objects = shared != nullptr ? shared->writeLevel()
                                                   : writeQueuedObjects(walker, dump.objectQueue());
            if (!objects && !writeQueuedClass(walker, dump.classQueue())) break;
        }
    } catch (...) {
        // Given up on, by a writer or for a stall: the helpers stop at their
        // next run.
        if (shared != nullptr) endWalk(dump, *shared);
        throw;
    }
    if (shared != nullptr) endWalk(dump, *shared);
    return 1;
}

ArrayHelp* arrayHelp(Dump& dump) {
    auto* walk = static_cast<ParallelWalk*>(dump.walk().get());
    return walk != nullptr ? walk->arrayHelp() : nullptr;
}

bool handOver(Dump& dump, WalkOwner* owner) {
    auto* walk = static_cast<ParallelWalk*>(dump.walk().get());
    return walk != nullptr && walk->adopt(owner);
}

}  // namespace peldor
