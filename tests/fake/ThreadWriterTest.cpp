// The thread section, frames and live locals when the JVM answers badly or
// at the edges: failing thread queries, frame buffer growth, the three forms
// of a frame's locals part, and liveness at the ends of a local's range.
#include <regex>

#include "AgentTest.h"

namespace fake {
namespace {

const std::string ABANDONED = "Dump abandoned, peldorV0.pldr is incomplete \n";

// A worker that owns a monitor, waits for another and has two frames; a
// third thread after it.
struct Threads {
    explicit Threads(Jvm& jvm) {
        main = &jvm.newThread("main");
        jvm.setCurrentThread(main);
        worker = &jvm.newThread("worker");
        third = &jvm.newThread("third");
        app = &jvm.defineClass("Lapp/Work;");
        step = &app->method("step", "()V");
        step->local(0, 10, "i", "I", 0);
        owned = &jvm.newObject(jvm.objectClass());
        contended = &jvm.newObject(jvm.objectClass());
        worker->owned = {owned};
        worker->contended = contended;
        worker->state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
        worker->priority = 7;
        worker->daemon = true;
        worker->frame(*step, 2).local(0, Value::ofInt(1));
        worker->frame(*step, 3).local(0, Value::ofInt(2));
        third->frame(*step, 4).local(0, Value::ofInt(3));
    }
    Thread* main;
    Thread* worker;
    Thread* third;
    Class* app;
    Method* step;
    Object* owned;
    Object* contended;
};

class ThreadWriterTest : public AgentTest {
  protected:
    Console run(const char* options = nullptr) {
        load(options);
        return dump();
    }
};

TEST_F(ThreadWriterTest, ThreadRecordHoldsWhatTheJvmReported) {
    Threads t(jvm);
    Thread& both = jvm.newThread("both");  // a thread that is also a monitor of main
    t.main->owned = {&both};
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->priority, 7);
    EXPECT_TRUE(w->isDaemon());
    EXPECT_EQ(w->state, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER |
                            JVMTI_THREAD_STATE_SUSPENDED);
    ASSERT_EQ(w->ownedMonitorCount, 1u);
    EXPECT_NE(w->ownedMonitor(0), 0);
    EXPECT_NE(w->contendedMonitor, 0);
    EXPECT_NE(w->contendedMonitor, w->ownedMonitor(0));
    EXPECT_EQ(w->frameCount, 2u);
    auto m = threadNamed(*d, "main");
    auto b = threadNamed(*d, "both");
    ASSERT_TRUE(m && b);
    EXPECT_EQ(m->ownedMonitor(0), b->objectOffset);
}

TEST_F(AgentTest, FailingThreadQueryLeavesItsPartEmptyAndTheNextThreadWhole) {
    for (const char* function : {fn::GetCurrentContendedMonitor, fn::GetOwnedMonitorInfo,
                                 fn::GetThreadState, fn::GetStackTrace}) {
        SCOPED_TRACE(function);
        Jvm model;
        Threads t(model);
        model.fail(function, JVMTI_ERROR_INTERNAL, t.worker);
        Console c = loadAndDump(model);
        EXPECT_EQ(messagesIn(c.out), "");
        auto d = openVerifiedDump(dumpName(0));
        ASSERT_TRUE(d);
        auto w = threadNamed(*d, "worker");
        ASSERT_TRUE(w);
        const std::string f = function;
        EXPECT_EQ(w->contendedMonitor == 0, f == fn::GetCurrentContendedMonitor);
        EXPECT_EQ(w->ownedMonitorCount == 0, f == fn::GetOwnedMonitorInfo);
        EXPECT_EQ(w->state == 0, f == fn::GetThreadState);
        EXPECT_EQ(w->frameCount == 0, f == fn::GetStackTrace);
        auto third = threadNamed(*d, "third");
        ASSERT_TRUE(third);
        EXPECT_EQ(third->frameCount, 1u);
        EXPECT_NE(third->state, 0);
    }
}

TEST_F(ThreadWriterTest, ThreadListOfTheSectionFailingGivesAnEmptyList) {
    Threads t(jvm);
    // The section's, not the handler's two (the threads, then the listing
    // that finds no thread started meanwhile).
    jvm.failNth(fn::GetAllThreads, 3, JVMTI_ERROR_INTERNAL);
    Console c = run();
    EXPECT_NE(c.out.find("0 threads \n"), std::string::npos);
    auto d = readDump();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->threadCount(), 0u);
    EXPECT_EQ(jvm.calls(fn::ResumeThread, t.worker), 1);
}

struct StackCase {
    const char* options;
    int frames;
    std::string messages;
    std::uint32_t written;
};

TEST_F(AgentTest, FrameBufferDoublesOnlyWithoutAFrameLimit) {
    const std::string twice =
        "Had to double frame buffer, recommend limiting stack depth current buffer size: ";
    const StackCase cases[] = {
        {nullptr, 19, "", 19},
        {nullptr, 20, twice + "40\n", 20},
        {nullptr, 45, twice + "40\n" + twice + "80\n", 45},
        {"5,0", 100, "", 5},
    };
    for (const StackCase& k : cases) {
        SCOPED_TRACE(std::to_string(k.frames) + " frames");
        Jvm model;
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        Class& deep = model.defineClass("Lapp/Deep;");
        std::vector<Method*> methods;
        for (int i = 0; i < k.frames; ++i) {
            methods.push_back(&deep.method("m" + std::to_string(i), "()V"));
            main.frame(*methods.back(), -1);
        }
        Console c = loadAndDump(model, k.options);
        EXPECT_EQ(messagesIn(c.out), k.messages);
        EXPECT_NE(c.out.find("Thread main Number of frames " + std::to_string(k.written) + "\n"),
                  std::string::npos);
        auto d = openVerifiedDump(dumpName(0));
        ASSERT_TRUE(d);
        auto t = threadNamed(*d, "main");
        ASSERT_TRUE(t);
        ASSERT_EQ(t->frameCount, k.written);
        auto frames = t->frames();
        ASSERT_TRUE(frames);
        // Slot 0 is the frame executing now; the most recent frames are kept.
        for (std::uint32_t i = 0; i < k.written; ++i) {
            EXPECT_EQ((*frames)[i].methodName, "m" + std::to_string(i));
        }
    }
}

// ---- frames ------------------------------------------------------------------------

TEST_F(ThreadWriterTest, DeclaringClassFailingAbandonsTheDump) {
    Threads t(jvm);
    jvm.fail(fn::GetMethodDeclaringClass, JVMTI_ERROR_INVALID_METHODID, t.step);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "Unexpected JVMTI error 23 \n" + ABANDONED);
}

TEST_F(ThreadWriterTest, DeclaringClassWithoutRecordIsZeroAndTheLocalsFollow) {
    Threads t(jvm);
    t.app->status = 0;
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    auto w = threadNamed(*d, "worker");
    auto frames = w->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].classOffset, 0);
    EXPECT_EQ((*frames)[0].localsTag, pldr::TAG_LOCALS);
    EXPECT_EQ((*frames)[0].liveCount, 1u);
    EXPECT_EQ(d->value((*frames)[0].entryValue(0))->asInt(), 1);
}

TEST_F(ThreadWriterTest, NativeFrameAndFrameWithoutTableHaveTheirOneByte) {
    Threads t(jvm);
    Method& native = t.app->method("nativeCall", "()V");
    native.modifiers = 0x0101;
    Method& bare = t.app->method("bare", "()V");  // no local variable table
    t.third->frames.clear();
    t.third->frame(native, -1);
    t.third->frame(bare, 6);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto frames = threadNamed(*d, "third")->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[0].localsTag, pldr::TAG_NO_LOCATION);
    EXPECT_EQ((*frames)[0].end, (*frames)[0].offset + 1 + 8 + 11 + 8 + 1);  // "nativeCall"
    EXPECT_EQ((*frames)[1].localsTag, pldr::TAG_NO_LOCALS);
    // The native frame's table is not asked for: only the method list did.
    EXPECT_EQ(jvm.calls(fn::GetLocalVariableTable, &native), 1);
    EXPECT_EQ(jvm.calls(fn::GetLocalVariableTable, &bare), 2);
}

// Liveness includes both ends of a range. Frame 0 stands at 10, frame 1 at 12.
TEST_F(ThreadWriterTest, LocalsLiveAtBothEndsOfTheirRangeAreWritten) {
    Thread& main = dumpingThread();
    Class& app = jvm.defineClass("Lapp/Live;");
    Method& m = app.method("m", "()V");
    m.local(10, 5, "startsHere", "I", 0)  // 10..15
        .local(4, 6, "endsHere", "I", 1)  // 4..10
        .local(11, 3, "startsAfter", "I", 2)
        .local(0, 9, "endedBefore", "I", 4)
        .local(0, 10, "firstOfSlot3", "I", 3)    // 0..10
        .local(10, 5, "secondOfSlot3", "F", 3);  // 10..15
    main.frame(m, 10)
        .local(0, Value::ofInt(100))
        .local(1, Value::ofInt(101))
        .local(2, Value::ofInt(102))
        .local(3, Value::ofInt(103))
        .local(4, Value::ofInt(104));
    main.frame(m, 12)
        .local(0, Value::ofInt(200))
        .local(2, Value::ofInt(202))
        .local(3, Value::ofFloat(2.5f));
    load();
    dump();
    auto d = readDump();
    ASSERT_TRUE(d);
    auto frames = threadNamed(*d, "main")->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 2u);

    const pldr::Frame& at10 = (*frames)[0];
    EXPECT_EQ(at10.location, 10);
    ASSERT_EQ(at10.liveCount, 4u);
    const std::int32_t slots[] = {0, 1, 3, 3};
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(at10.entrySlot(i), slots[i]) << i;
    EXPECT_EQ(d->value(at10.entryValue(0))->asInt(), 100);
    EXPECT_EQ(d->value(at10.entryValue(1))->asInt(), 101);
    // Slot 3 twice, each read with its own entry's type: the int is there;
    // the float read of an int slot fails and is written as 0.
    EXPECT_EQ(d->value(at10.entryValue(2))->asInt(), 103);
    auto asFloat = d->value(at10.entryValue(3));
    EXPECT_EQ(asFloat->tag, pldr::TAG_FLOAT);
    EXPECT_EQ(asFloat->bits, 0u);

    // Disjoint ranges of one slot: only the entry live at 12.
    const pldr::Frame& at12 = (*frames)[1];
    ASSERT_EQ(at12.liveCount, 3u);
    EXPECT_EQ(at12.entrySlot(0), 0);
    EXPECT_EQ(at12.entrySlot(1), 2);
    EXPECT_EQ(at12.entrySlot(2), 3);
    EXPECT_EQ(d->value(at12.entryValue(1))->asInt(), 202);
    EXPECT_EQ(d->value(at12.entryValue(2))->asFloat(), 2.5f);
}

TEST_F(ThreadWriterTest, NoLiveLocalGivesAnEmptyList) {
    Thread& main = dumpingThread();
    Class& app = jvm.defineClass("Lapp/Live;");
    Method& m = app.method("m", "()V");
    m.local(20, 5, "later", "I", 0);
    main.frame(m, 3);
    load();
    dump();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Frame f = (*threadNamed(*d, "main")->frames())[0];
    EXPECT_EQ(f.localsTag, pldr::TAG_LOCALS);
    EXPECT_EQ(f.location, 3);
    EXPECT_EQ(f.liveCount, 0u);
    EXPECT_EQ(f.end, f.entriesOffset);
}

TEST_F(ThreadWriterTest, MethodNameFailingForAFrameGivesMissing) {
    Threads t(jvm);
    jvm.failNth(fn::GetMethodName, 1, JVMTI_ERROR_INVALID_METHODID, t.step);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    auto frames = threadNamed(*d, "worker")->frames();
    EXPECT_EQ((*frames)[0].methodName, "Missing");
    EXPECT_EQ((*frames)[1].methodName, "step");
    EXPECT_NE(classNamed(*d, "Lapp/Work;")->methodByName("step"), nullptr);
}

TEST_F(AgentTest, TwoFramesReferringToOneObjectShareItsRecordOrBothHoldZero) {
    for (const char* options : {static_cast<const char*>(nullptr), "0,1"}) {
        SCOPED_TRACE(options != nullptr ? options : "no limit");
        Jvm model;
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        Class& app = model.defineClass("Lapp/Share;");
        Method& m = app.method("m", "()V");
        m.local(0, 10, "o", "Ljava/lang/Object;", 0);
        Object& shared = model.newObject(model.objectClass());
        main.frame(m, 1).local(0, Value::of(&shared));
        main.frame(m, 2).local(0, Value::of(&shared));
        loadAndDump(model, options);
        auto d = readDump();
        ASSERT_TRUE(d);
        auto frames = (*d->threads())[0].frames();
        std::int64_t first = (*frames)[0].entryValue(0);
        std::int64_t second = (*frames)[1].entryValue(0);
        EXPECT_EQ(first, second);
        if (options == nullptr) {
            EXPECT_EQ(*d->tagAt(static_cast<std::uint64_t>(first)), pldr::TAG_OBJECT);
        } else {
            EXPECT_EQ(first, 0);
        }
    }
}

// Negative limits are said and not taken: taken as they are, a negative
// frame limit would ask for a frame buffer that cannot be had and a negative
// reference limit would cut every reference, leaving a dump of nothing.
TEST_F(ThreadWriterTest, NegativeLimitsAreSaidAndTheDumpGoesWithoutThem) {
    Threads t(jvm);
    Console loaded = load("-1,-1");
    EXPECT_EQ(loaded.out,
              "PELDOR v0.1 \nFrame Depth -1 ReferenceDepth -1 \n"
              "Frame depth -1 and reference depth -1 are not taken: no limit is used \n");
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->frameCount, 2u);
    EXPECT_NE(w->objectOffset, 0);
    EXPECT_NE(w->ownedMonitor(0), 0);
    EXPECT_NE(w->contendedMonitor, 0);
}

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// The class of a thread object, or of a loader object, that gets no record
// (a status no class record is written for, or its lookup failing): the
// object gets none either, and the reference its caller holds stays alive for
// the caller. The thread is still written, by name, and resumed; the loader's
// record still lists its own classes.
TEST_F(AgentTest, ObjectWithoutClassRecordLeavesTheCallersReferenceAlive) {
    struct Case {
        const char* name;
        bool threadClass;  // else the loader's class
        bool lookupFails;  // GetObjectClass fails, else the class's status gives no record
    } cases[] = {{"a thread's class without record", true, false},
                 {"a loader's class without record", false, false},
                 {"a thread's class not found", true, true},
                 {"a loader's class not found", false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm world;
        Thread& main = world.newThread("main");
        world.setCurrentThread(&main);
        Class& workerType = world.defineClass("Lapp/WorkerThread;", nullptr, &world.threadClass());
        Thread& worker = world.newThread("worker");
        worker.klass = &workerType;
        Class& loaderType = world.defineClass("Lapp/AppLoader;", nullptr, &world.loaderClass());
        Loader& loader = world.newLoader(loaderType);
        Class& app = world.defineClass("Lapp/A;", &loader);
        worker.frame(app.method("run", "()V"), -1);
        if (k.lookupFails) {
            world.fail(fn::GetObjectClass, 1,
                       k.threadClass ? static_cast<Object*>(&worker) : &loader);
        } else {
            (k.threadClass ? workerType : loaderType).status = 0;
        }

        Console c = loadAndDump(world);
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out;
        EXPECT_EQ(world.calls(fn::SuspendThread, &worker), 1);
        EXPECT_EQ(world.calls(fn::ResumeThread, &worker), 1);
        auto d = openVerifiedDump("peldorV0.pldr");
        ASSERT_TRUE(d);
        auto w = threadNamed(*d, "worker");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->objectOffset == 0, k.threadClass);
        EXPECT_EQ(w->frameCount, 1u);
        const pldr::Class* a = classNamed(*d, "Lapp/A;");
        ASSERT_NE(a, nullptr);
        bool listed = false;
        for (const pldr::ClassLoader& l : d->loaders()) {
            if (static_cast<std::int64_t>(l.offset) != a->loader) continue;
            EXPECT_EQ(l.objectOffset == 0, !k.threadClass);
            for (std::uint32_t i = 0; i < l.classCount; ++i) {
                listed |= l.classOffset(i) == static_cast<std::int64_t>(a->offset);
            }
        }
        EXPECT_TRUE(listed) << "the loader's record does not list its class";
    }
}

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// A thread started while the suspension loop runs is not in its list: the
// next listing finds it, it is suspended for the dump and resumed after, also
// when the dump is abandoned. Meanwhile ThreadStart is on, so that a thread
// starting later waits.
TEST_F(AgentTest, AThreadStartedDuringTheSuspensionLoopIsHeldToo) {
    for (bool abandoned : {false, true}) {
        SCOPED_TRACE(abandoned ? "abandoned" : "complete");
        Jvm world;
        Thread& main = world.newThread("main");
        world.setCurrentThread(&main);
        Thread& worker = world.newThread("worker");
        Thread* late = nullptr;
        world.onCall(fn::SuspendThread, [&](int call, const void*) {
            if (call == 1) late = &world.newThread("late");
        });
        if (abandoned) world.fail(fn::GetThreadInfo, JVMTI_ERROR_INTERNAL, &worker);
        Console c = loadAndDump(world);
        const std::size_t loaded = 2;  // DataDumpRequest and VMDeath
        EXPECT_EQ(lastLine(c.out), abandoned ? "Dump abandoned, peldorV0.pldr is incomplete \n"
                                             : "Finished creating dump file \n");
        ASSERT_NE(late, nullptr);
        for (Thread* t : {&worker, late}) {
            EXPECT_EQ(world.calls(fn::SuspendThread, t), 1) << t->name;
            EXPECT_EQ(world.calls(fn::ResumeThread, t), 1) << t->name;
        }
        EXPECT_EQ(world.calls(fn::SuspendThread, &main), 0);
        EXPECT_EQ(world.readsOfRunningThreads, 0);
        ASSERT_EQ(world.notifications.size(), loaded + 2);
        EXPECT_EQ(world.notifications[loaded].mode, JVMTI_ENABLE);
        EXPECT_EQ(world.notifications[loaded].event, JVMTI_EVENT_THREAD_START);
        EXPECT_EQ(world.notifications[loaded + 1].mode, JVMTI_DISABLE);
        EXPECT_EQ(world.notifications[loaded + 1].event, JVMTI_EVENT_THREAD_START);
        if (abandoned) continue;
        auto d = readDump();
        ASSERT_TRUE(d);
        expectVerified(*d);
        auto t = threadNamed(*d, "late");
        ASSERT_TRUE(t);
        EXPECT_NE(t->state & JVMTI_THREAD_STATE_SUSPENDED, 0);
    }
}

}  // namespace
}  // namespace fake
