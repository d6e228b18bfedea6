// The thread section: the thread list after the file header and one thread
// record per live thread. Everything else in the dump is reached from here.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "file/DumpFormat.h"
#include "jvm/JniReferences.h"
#include "jvm/JvmtiMemory.h"
#include "jvm/VirtualThreads.h"
#include "writers/ArrayContents.h"
#include "writers/Walk.h"
#include "writers/Writers.h"

namespace peldor {

namespace {

// With a frame limit, the first frame buffer holds at most this many frames.
constexpr jint LARGEST_FIRST_BUFFER = 1024;

class FrameBuffer {
  public:
    FrameBuffer() = default;
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;
    ~FrameBuffer() { freeMemory(frames_); }

    // A capacity of 0 or less (a negative limit) gets no buffer: no frames.
    void allocate(jint capacity) {
        freeMemory(frames_);
        frames_ = nullptr;
        capacity_ = capacity;
        if (capacity > 0) {
            frames_ = static_cast<jvmtiFrameInfo*>(allocZeroed(capacity, sizeof(jvmtiFrameInfo)));
        }
    }
    jvmtiFrameInfo* get() const { return frames_; }
    jint capacity() const { return capacity_; }

  private:
    jvmtiFrameInfo* frames_ = nullptr;
    jint capacity_ = 0;
};

jint stackTrace(jvmtiEnv* jvmti, jthread thread, FrameBuffer& buffer) {
    if (buffer.get() == nullptr) return 0;
    jint count = 0;
    if (jvmti->GetStackTrace(thread, 0, buffer.capacity(), buffer.get(), &count) !=
        JVMTI_ERROR_NONE) {
        return 0;
    }
    return count;
}

}  // namespace

void writeThreads(Walker& walker, const std::vector<VirtualThread>& virtuals) {
    Dump& dump = walker.dump;
    JNIEnv* const jni = walker.jni;
    DumpFile* file = dump.file();
    jint threadCount = 0;
    jvmtiEnv* const jvmti = dump.agent().jvmti;
    JvmtiArray<jthread> threads(jvmti);
    {
        LocalFrame frame(jni, 64);
        if (jvmti->GetAllThreads(&threadCount, threads.out()) != JVMTI_ERROR_NONE || !threads) {
            threadCount = 0;
        }
        holdGlobally(jni, threads.get(), threadCount);
        threadCount = withoutHelpers(dump.agent(), jni, threads.get(), threadCount);
    }
    // Held globally from here: released however the dump ends.
    struct Release {
        JNIEnv* jni;
        jthread* threads;
        jint count;
        ~Release() { dropGlobals(jni, threads, count); }
    } release{jni, threads.get(), threadCount};
    for (jint i = 0; i < threadCount; ++i) {
        if (threads[i] == nullptr) abandonDump("No memory for a global reference \n");
    }
    // The virtual threads follow the platform threads in the same list, each
    // in a thread record of the same layout. They were listed and suspended
    // with the others, so the count is known before the list is written.
    const jint virtualCount = static_cast<jint>(
        std::min<std::size_t>(virtuals.size(), static_cast<std::size_t>(INT32_MAX - threadCount)));
    const jint listCount = threadCount + virtualCount;
    walker.putByte(TAG_THREAD);
    walker.putInt(listCount);
    std::int64_t slot = file->end();
    for (jint i = 0; i < listCount; ++i) walker.putLong(UNWRITTEN_REF);
    if (dump.arraysAll()) writeArraysMarker(walker);
    say("%d threads \n", static_cast<int>(listCount));
    if (virtualCount > 0) say("%d of them virtual \n", static_cast<int>(virtualCount));

    // Every thread object has its record before the first thread record begins.
    for (jint i = 0; i < threadCount; ++i) addObject(walker, threads[i], 0);
    for (jint i = 0; i < virtualCount; ++i) addObject(walker, virtuals[i].thread, 0);

    // Monitors known from their own side only: the objects are written
    // first, so that every monitor the walk reaches can be asked who holds
    // it and who waits for it before the thread records are.
    if (dump.agent().monitorsByUsage) {
        dump.times().end(DumpTimes::THREADS);
        drainQueues(dump);
        dump.times().end(DumpTimes::WALK);
        dump.monitorUsage().read(walker, threads.get(), threadCount);
    }

    for (jint i = 0; i < threadCount; ++i) {
        std::int64_t offset = writeThread(walker, &threads[i], ThreadKind::PLATFORM, i);
        file->patchLong(slot, offset);
        slot += 8;
    }
    for (jint i = 0; i < virtualCount; ++i) {
        const VirtualThread& v = virtuals[static_cast<std::size_t>(i)];
        jthread thread = v.thread;
        std::int64_t offset = writeThread(
            walker, &thread, v.readable ? ThreadKind::VIRTUAL : ThreadKind::VIRTUAL_RUNNING);
        file->patchLong(slot, offset);
        slot += 8;
    }
    dump.times().end(DumpTimes::THREADS);
    drainQueues(dump);
    dump.times().end(DumpTimes::WALK);
}

std::int64_t writeThread(Walker& walker, jthread* thread, ThreadKind kind, jint index) {
    Dump& dump = walker.dump;
    const Agent& agent = dump.agent();
    JNIEnv* jni = walker.jni;
    DumpFile* file = dump.file();
    const bool isVirtual = kind != ThreadKind::PLATFORM;
    // A thread that runs on is not read beyond what JVMTI tells of any
    // thread: its stack and monitors change while they are read.
    const bool detail = kind != ThreadKind::VIRTUAL_RUNNING;
    FrameBuffer frames;
    if (detail)
        frames.allocate(agent.frameDepth != 0 ? std::min(agent.frameDepth, LARGEST_FIRST_BUFFER)
                                              : 20);

    jvmtiThreadInfo info{};
    jvmtiError err = agent.jvmti->GetThreadInfo(*thread, &info);
    JvmtiString name(agent.jvmti);
    *name.out() = info.name;
    // Only the name is used: the other references go at once.
    if (info.thread_group != nullptr) jni->DeleteLocalRef(info.thread_group);
    if (info.context_class_loader != nullptr) jni->DeleteLocalRef(info.context_class_loader);
    if (err != JVMTI_ERROR_NONE) {
        // A virtual thread is one of possibly millions: it loses its name,
        // priority and daemon flag, and the dump goes on.
        if (!isVirtual) abandonDump("No thread info %d \n ", err);
        name.reset();
        info = jvmtiThreadInfo{};
    }

    jobject contended = nullptr;
    jint ownedCount = 0;
    JvmtiArray<jobject> owned(agent.jvmti);
    const std::vector<std::uint32_t>* ownedRecords = nullptr;
    if (agent.monitorsByUsage) {
        // Records written already: their objects are found again when the
        // slots are patched.
        ownedRecords = &dump.monitorUsage().owned(index);
        ownedCount = static_cast<jint>(ownedRecords->size());
        const std::uint32_t waitsFor = dump.monitorUsage().contended(index);
        contended = waitsFor != 0 ? dump.identity().objectOf(jni, waitsFor) : nullptr;
    } else {
        if (!detail ||
            agent.jvmti->GetCurrentContendedMonitor(*thread, &contended) != JVMTI_ERROR_NONE) {
            contended = nullptr;
        }
        if (!detail || agent.jvmti->GetOwnedMonitorInfo(*thread, &ownedCount, owned.out()) !=
                           JVMTI_ERROR_NONE) {
            ownedCount = 0;
            owned.reset();
        }
    }
    jint state = 0;
    if (agent.jvmti->GetThreadState(*thread, &state) != JVMTI_ERROR_NONE) state = 0;

    jint frameCount = stackTrace(agent.jvmti, *thread, frames);
    if (agent.frameDepth == 0 && isVirtual) {
        // Silently: the advice to limit the depth would come once per thread.
        while (frameCount == frames.capacity() && frameCount > 0) {
            frames.allocate(2 * frames.capacity());
            frameCount = stackTrace(agent.jvmti, *thread, frames);
        }
    } else if (agent.frameDepth == 0) {
        while (frameCount == frames.capacity()) {
            say("Had to double frame buffer, recommend limiting stack depth current buffer "
                "size: %d\n",
                static_cast<int>(2 * frames.capacity()));
            frames.allocate(2 * frames.capacity());
            frameCount = stackTrace(agent.jvmti, *thread, frames);
        }
    } else {
        // A limit far above any stack (2147483647 for "all of it") is reached
        // by doubling, silently, instead of a buffer of that size up front.
        while (frameCount == frames.capacity() && frames.capacity() < agent.frameDepth) {
            frames.allocate(frames.capacity() > agent.frameDepth / 2 ? agent.frameDepth
                                                                     : 2 * frames.capacity());
            frameCount = stackTrace(agent.jvmti, *thread, frames);
        }
    }
    const char* threadName = name ? name.get() : "";
    // One line per platform thread; virtual threads may be millions.
    if (!isVirtual)
        say("Thread %s Number of frames %d\n", threadName, static_cast<int>(frameCount));

    // The thread object's record, written before this one began: looked up
    // before the record starts, so that should the lookup fail (a JVM that
    // cannot give the object the identity holds) a new record goes before
    // it and not into its middle.
    const std::int64_t threadObject = addObject(walker, *thread, 0)->fileOffset();
    const std::int64_t offset = file->end();
    walker.putByte(TAG_THREAD);
    walker.putString(threadName);
    name.reset();
    walker.putLong(threadObject);
    walker.putInt(info.priority);
    walker.putBoolean(info.is_daemon);
    walker.putInt(state);
    walker.putInt(ownedCount);
    std::int64_t slot = file->end();
    for (jint i = 0; i < ownedCount; ++i) walker.putLong(UNWRITTEN_REF);
    walker.putLong(UNWRITTEN_REF);  // contended monitor
    walker.putByte(TAG_FRAME);
    walker.putInt(frameCount);
    for (jint i = 0; i < frameCount; ++i) walker.putLong(UNWRITTEN_REF);

    for (jint i = 0; i < ownedCount; ++i) {
        jobject monitor =
            ownedRecords != nullptr
                ? dump.identity().objectOf(jni, (*ownedRecords)[static_cast<std::size_t>(i)])
                : owned[i];
        file->patchLong(
            slot, monitor != nullptr ? addObjectReleasing(walker, monitor, 0)->fileOffset() : 0);
        slot += 8;
    }
    owned.reset();
    std::int64_t monitor =
        contended != nullptr ? addObjectReleasing(walker, contended, 0)->fileOffset() : 0;
    file->patchLong(slot, monitor);
    slot += 8 + 1 + 4;  // past the contended slot, the frame list tag and count

    for (jint i = 0; i < frameCount; ++i) {
        std::int64_t frame = writeFrame(walker, i, &frames.get()[i], thread);
        file->patchLong(slot, frame);
        slot += 8;
    }
    return offset;
}

}  // namespace peldor
