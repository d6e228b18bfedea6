// Virtual threads (JDK 21 and later) in the thread section: found by the heap
// iteration, suspended together, written after the platform threads in
// records of the same layout, resumed together; and what each failure costs.
#include <algorithm>
#include <functional>
#include <map>

#include <pldr/Text.h>

#include "AgentTest.h"

namespace fake {
namespace {

const std::string FINISHED = "Finished creating dump file \n";

// Three platform threads (the dumping one, one holding a lock, a carrier)
// and virtual threads: parked in a native frame under a frame with locals,
// an unnamed one mounted and running, one blocked on the holder's lock, one
// owning a monitor, one 30 frames deep; and two that are no thread of the
// dump, one never started and one ended.
struct VirtualWorld {
    explicit VirtualWorld(Jvm& jvm, int jdk = 25) {
        jvm.becomeJdk(jdk);
        main = &jvm.newThread("main");
        jvm.setCurrentThread(main);
        holder = &jvm.newThread("holder");
        carrier = &jvm.newThread("ForkJoinPool-1-worker-1");
        app = &jvm.defineClass("Lapp/Requests;");
        park = &app->method("park", "()V");
        park->modifiers = 0x0101;  // native
        handle = &app->method("handle", "(I)V");
        handle->local(0, 20, "id", "I", 0).local(0, 20, "total", "J", 1);
        spin = &app->method("spin", "()V");
        spin->local(0, 10, "count", "J", 0);
        enter = &app->method("enter", "()V");
        enter->local(0, 10, "order", "I", 0);
        Method& runContinuation = app->method("runContinuation", "()V");
        lock = &jvm.newObject(jvm.objectClass());
        held = &jvm.newObject(jvm.objectClass());
        holder->owned = {lock};
        holder->frame(*enter, 1).local(0, Value::ofInt(1));
        carrier->frame(runContinuation, -1);

        parked = &jvm.newVirtualThread("parked");
        parked->frame(*park, -1);
        parked->frame(*handle, 5).local(0, Value::ofInt(7)).local(1, Value::ofLong(7000));
        mounted = &jvm.newVirtualThread("");
        mounted->state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
        mounted->frame(*spin, 3).local(0, Value::ofLong(42));
        blocked = &jvm.newVirtualThread("blocked");
        blocked->state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
        blocked->contended = lock;
        blocked->frame(*enter, 2).local(0, Value::ofInt(3));
        owner = &jvm.newVirtualThread("owner");
        owner->owned = {held};
        owner->frame(*handle, 6).local(0, Value::ofInt(8)).local(1, Value::ofLong(8000));
        deep = &jvm.newVirtualThread("deep");
        for (int i = 0; i < 30; ++i) deep->frame(*spin, 1).local(0, Value::ofLong(i));
        unstarted = &jvm.newVirtualThread("unstarted");
        unstarted->state = 0;
        ended = &jvm.newVirtualThread("ended");
        ended->end();
    }
    std::vector<Thread*> virtuals() const { return {parked, mounted, blocked, owner, deep}; }

    Thread* main;
    Thread* holder;
    Thread* carrier;
    Class* app;
    Method* park;
    Method* handle;
    Method* spin;
    Method* enter;
    Object* lock;
    Object* held;
    Thread* parked;
    Thread* mounted;
    Thread* blocked;
    Thread* owner;
    Thread* deep;
    Thread* unstarted;
    Thread* ended;
};

// A thread record as the reader gives it back, in one line: priority, daemon
// flag, state, monitors, and the frames with their locals (frames past the
// second are counted only).
std::string describe(const pldr::Dump& d, const pldr::Thread& t) {
    std::string s = "prio=" + std::to_string(t.priority) + " daemon=" + std::to_string(t.daemon) +
                    " " + pldr::threadStateName(t.state);
    if ((t.state & JVMTI_THREAD_STATE_SUSPENDED) != 0) s += "+suspended";
    s += " owned=" + std::to_string(t.ownedMonitorCount);
    s += t.contendedMonitor != 0 ? " contended" : "";
    auto frames = t.frames();
    if (!frames) return s + " <" + frames.error().message() + ">";
    s += " frames=" + std::to_string(frames->size());
    for (std::size_t i = 0; i < frames->size() && i < 2; ++i) {
        const pldr::Frame& f = (*frames)[i];
        s += " " + std::string(f.methodName);
        auto locals = f.locals();
        if (!locals || locals->empty()) continue;
        s += "(";
        for (const pldr::Local& l : *locals) {
            if (s.back() != '(') s += " ";
            s += std::string(l.name) + "=" + pldr::formatValue(d, l.value);
        }
        s += ")";
    }
    return s;
}

const std::map<std::string, std::string> WHOLE = {
    {"parked", "prio=5 daemon=1 WAITING+suspended owned=0 frames=2 park handle(id=7 total=7000)"},
    {"", "prio=5 daemon=1 RUNNABLE+suspended owned=0 frames=1 spin(count=42)"},
    {"blocked", "prio=5 daemon=1 BLOCKED+suspended owned=0 contended frames=1 enter(order=3)"},
    {"owner", "prio=5 daemon=1 WAITING+suspended owned=1 frames=1 handle(id=8 total=8000)"},
    {"deep", "prio=5 daemon=1 WAITING+suspended owned=0 frames=30 spin(count=0) spin(count=1)"},
};

// The virtual threads of a dump by name, described; the platform threads'
// names in list order. Fails the test when a virtual thread is listed before
// a platform thread.
struct Listed {
    std::vector<std::string> platform;
    std::map<std::string, std::string> virtuals;
};

Listed listed(const pldr::Dump& d) {
    Listed out;
    auto threads = d.threads();
    if (!threads) {
        ADD_FAILURE() << threads.error().message();
        return out;
    }
    for (const pldr::Thread& t : *threads) {
        if (t.isVirtual()) {
            EXPECT_EQ(out.virtuals.count(std::string(t.name)), 0u) << "listed twice: " << t.name;
            out.virtuals[std::string(t.name)] = describe(d, t);
        } else {
            EXPECT_TRUE(out.virtuals.empty())
                << "platform thread " << t.name << " after a virtual one";
            out.platform.emplace_back(t.name);
        }
    }
    return out;
}

const std::vector<std::string> PLATFORM = {"main", "holder", "ForkJoinPool-1-worker-1"};

int virtualCalls(const Jvm& jvm, const std::string& function, const VirtualWorld& w) {
    int n = 0;
    for (Thread* t : w.virtuals()) n += jvm.calls(function, t);
    return n;
}

TEST_F(AgentTest, EveryLiveVirtualThreadFollowsThePlatformThreadsWithItsStackAndMonitors) {
    VirtualWorld w(jvm);
    load();
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), FINISHED);
    EXPECT_NE(c.out.find("8 threads \n5 of them virtual \n"), std::string::npos) << c.out;
    // One line per platform thread, none per virtual thread; no advice to
    // limit the depth for the deep one.
    EXPECT_NE(c.out.find("Thread holder Number of frames 1\n"), std::string::npos);
    EXPECT_EQ(c.out.find("Thread parked"), std::string::npos);
    EXPECT_EQ(c.out.find("Had to double"), std::string::npos);

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    Listed l = listed(*d);
    EXPECT_EQ(l.platform, PLATFORM);
    EXPECT_EQ(l.virtuals, WHOLE);

    // The blocked virtual thread waits for the lock the platform thread holds.
    auto holder = threadNamed(*d, "holder");
    auto blocked = threadNamed(*d, "blocked");
    ASSERT_TRUE(holder && blocked);
    EXPECT_EQ(blocked->contendedMonitor, holder->ownedMonitor(0));
    auto o = d->object(static_cast<std::uint64_t>(blocked->objectOffset));
    ASSERT_TRUE(o);
    EXPECT_EQ((*o->klass())->signature, "Ljava/lang/VirtualThread;");

    // Suspended together, found with one heap iteration in an environment of
    // the dump's own (disposed of: no tag is left, see the teardown), resumed
    // together.
    EXPECT_EQ(jvm.calls(fn::SuspendAllVirtualThreads), 1);
    EXPECT_EQ(jvm.calls(fn::ResumeAllVirtualThreads), 1);
    EXPECT_EQ(jvm.calls(fn::IterateThroughHeap), 1);
    EXPECT_EQ(virtualCalls(jvm, fn::SuspendThread, w), 0);
    EXPECT_EQ(virtualCalls(jvm, fn::ResumeThread, w), 0);
    EXPECT_EQ(jvm.calls(fn::DisposeEnvironment), 1);
    EXPECT_LT(jvm.firstCall(fn::SuspendThread), jvm.firstCall(fn::SuspendAllVirtualThreads))
        << "the platform threads are suspended first";
    for (Thread* t : w.virtuals()) EXPECT_FALSE(t->suspended) << t->name;
    EXPECT_EQ(jvm.readsOfRunningThreads, 0);
}

// What a virtual thread that fails costs: its own detail, and nothing of the
// others or of the dump.
struct FailureCase {
    const char* name;
    std::function<void(Jvm&, VirtualWorld&)> arrange;
    std::map<std::string, std::string> changed;  // described threads that differ from WHOLE
    std::string messages;
    bool resumedTogether;
};

TEST_F(AgentTest, AVirtualThreadThatFailsCostsItsOwnDetailOnly) {
    const std::string running =
        "1 virtual threads could not be suspended: written without "
        "their stacks \n";
    const std::string oneByOne =
        "Virtual threads are suspended one by one (SuspendAllVirtualThreads: error 113) \n";
    const FailureCase cases[] = {
        {"suspended one by one",
         [](Jvm& j, VirtualWorld&) { j.fail(fn::SuspendAllVirtualThreads, JVMTI_ERROR_INTERNAL); },
         {},
         oneByOne,
         false},
        {"one cannot be suspended, one by one",
         [](Jvm& j, VirtualWorld& w) {
             j.fail(fn::SuspendAllVirtualThreads, JVMTI_ERROR_INTERNAL);
             w.parked->refusesSuspension = true;
         },
         {{"parked", "prio=5 daemon=1 WAITING owned=0 frames=0"}},
         oneByOne + running,
         false},
        {"one is left out by the suspension of all",
         [](Jvm&, VirtualWorld& w) { w.blocked->refusesSuspension = true; },
         {{"blocked", "prio=5 daemon=1 BLOCKED owned=0 frames=0"}},
         running,
         true},
        {"its stack cannot be read",
         [](Jvm& j, VirtualWorld& w) { j.fail(fn::GetStackTrace, JVMTI_ERROR_INTERNAL, w.owner); },
         {{"owner", "prio=5 daemon=1 WAITING+suspended owned=1 frames=0"}},
         "",
         true},
        {"its monitors cannot be read",
         [](Jvm& j, VirtualWorld& w) {
             j.fail(fn::GetCurrentContendedMonitor, JVMTI_ERROR_INTERNAL, w.blocked);
             j.fail(fn::GetOwnedMonitorInfo, JVMTI_ERROR_INTERNAL, w.owner);
         },
         {{"blocked", "prio=5 daemon=1 BLOCKED+suspended owned=0 frames=1 enter(order=3)"},
          {"owner", "prio=5 daemon=1 WAITING+suspended owned=0 frames=1 handle(id=8 total=8000)"}},
         "",
         true},
        {"its name cannot be read",
         [](Jvm& j, VirtualWorld& w) {
             j.fail(fn::GetThreadInfo, JVMTI_ERROR_INTERNAL, w.mounted);
         },
         // No name, priority or daemon flag; the rest is there.
         {{"", "prio=0 daemon=0 RUNNABLE+suspended owned=0 frames=1 spin(count=42)"}},
         "",
         true},
        {"it ends before it is listed",
         [](Jvm& j, VirtualWorld& w) {
             j.onCall(fn::GetObjectsWithTags, [&w](int, const void*) { w.owner->end(); });
         },
         {{"owner", ""}},
         "",
         true},
        {"it ends before it can be suspended on its own",
         [](Jvm& j, VirtualWorld& w) {
             j.fail(fn::SuspendAllVirtualThreads, JVMTI_ERROR_INTERNAL);
             j.onCall(fn::SuspendThread, [&w](int, const void* subject) {
                 if (subject == w.deep) w.deep->end();
             });
         },
         {{"deep", "prio=5 daemon=1 TERMINATED owned=0 frames=0"}},
         oneByOne + running,
         false},
        {"it ends while the dump runs, not suspended",
         [](Jvm& j, VirtualWorld& w) {
             w.parked->refusesSuspension = true;
             j.onCall(fn::GetThreadInfo, [&w](int, const void* subject) {
                 if (subject == w.parked) w.parked->end();
             });
         },
         {{"parked", "prio=5 daemon=1 TERMINATED owned=0 frames=0"}},
         running,
         true},
        {"its reference cannot be held",
         [](Jvm& j, VirtualWorld& w) { j.fail(fn::NewGlobalRef, 1, w.owner); },
         {{"owner", ""}},
         "",
         true},
        {"the threads cannot be resumed together",
         [](Jvm& j, VirtualWorld&) { j.fail(fn::ResumeAllVirtualThreads, JVMTI_ERROR_INTERNAL); },
         {},
         "Virtual threads are resumed one by one (ResumeAllVirtualThreads: error 113) \n",
         true},
    };
    for (const FailureCase& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        VirtualWorld w(model);
        k.arrange(model, w);
        Console c = loadAndDump(model);
        EXPECT_EQ(messagesIn(c.out), k.messages);
        EXPECT_EQ(lastLine(c.out), FINISHED);
        auto d = openVerifiedDump(dumpName(0));
        ASSERT_TRUE(d);
        Listed l = listed(*d);
        EXPECT_EQ(l.platform, PLATFORM);
        std::map<std::string, std::string> expected = WHOLE;
        // An empty description: the thread is not in the list.
        for (const auto& [name, description] : k.changed) {
            if (description.empty()) {
                expected.erase(name);
            } else {
                expected[name] = description;
            }
        }
        EXPECT_EQ(l.virtuals, expected);
        EXPECT_EQ(model.calls(fn::ResumeAllVirtualThreads) > 0, k.resumedTogether);
        // Nothing of a thread that runs is read beyond its name and state.
        EXPECT_EQ(model.readsOfRunningThreads, 0);
    }
}

// Without the list of virtual threads the dump still holds every platform
// thread; the virtual threads suspended meanwhile run on after it.
struct ListingCase {
    const char* name;
    std::function<void(Jvm&)> arrange;
    std::string messages;
    bool suspendedTogether;
};

TEST_F(AgentTest, WhenTheVirtualThreadsCannotBeListedTheDumpHoldsThePlatformThreads) {
    const ListingCase cases[] = {
        {"the heap iteration fails",
         [](Jvm& j) { j.fail(fn::IterateThroughHeap, JVMTI_ERROR_OUT_OF_MEMORY); },
         "Virtual threads are not listed: IterateThroughHeap error 110 \n", true},
        {"the tagged objects cannot be fetched",
         [](Jvm& j) { j.fail(fn::GetObjectsWithTags, JVMTI_ERROR_OUT_OF_MEMORY); },
         "Virtual threads are not listed: GetObjectsWithTags error 110 \n", true},
        {"no environment for the iteration",
         [](Jvm& j) { j.failNth(fn::GetEnvJvmti, 2, JNI_EVERSION); },
         "Virtual threads are not listed: no JVMTI environment for the heap iteration \n", true},
        {"the environment cannot tag",
         [](Jvm& j) { j.failNth(fn::AddCapabilities, 2, JVMTI_ERROR_NOT_AVAILABLE); },
         "Virtual threads are not listed: no JVMTI environment for the heap iteration \n", true},
        // Without the class no virtual thread is known to exist: none is suspended.
        {"the bootstrap loader's classes cannot be read",
         [](Jvm& j) { j.failNth(fn::GetClassLoaderClasses, 1, JVMTI_ERROR_INTERNAL); }, "", false},
    };
    for (const ListingCase& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        VirtualWorld w(model);
        k.arrange(model);
        Console c = loadAndDump(model);
        EXPECT_EQ(messagesIn(c.out), k.messages);
        EXPECT_EQ(lastLine(c.out), FINISHED);
        EXPECT_NE(c.out.find("3 threads \n"), std::string::npos);
        auto d = openVerifiedDump(dumpName(0));
        ASSERT_TRUE(d);
        Listed l = listed(*d);
        EXPECT_EQ(l.platform, PLATFORM);
        EXPECT_TRUE(l.virtuals.empty());
        EXPECT_EQ(model.calls(fn::SuspendAllVirtualThreads), k.suspendedTogether ? 1 : 0);
        EXPECT_EQ(model.calls(fn::ResumeAllVirtualThreads), k.suspendedTogether ? 1 : 0);
        // The iteration's environment went, with its tags (the teardown
        // checks that none is left).
        EXPECT_EQ(model.environmentsNotDisposed(), 0);
    }
}

// A virtual thread class that is loaded and not initialised has no instance:
// the dump neither suspends the virtual threads nor iterates the heap for
// them (the iteration takes the longer, the bigger the heap). Once the class
// is initialised, or its status cannot be read, it does both.
TEST_F(AgentTest, WithTheVirtualThreadClassNotInitialisedTheHeapIsNotIterated) {
    struct Case {
        const char* name;
        jint status;
        bool statusFails;
        bool iterated;
    };
    const Case cases[] = {
        {"loaded, not initialised", JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED,
         false, false},
        {"initialised",
         JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_INITIALIZED,
         false, true},
        {"its initialisation failed", JVMTI_CLASS_STATUS_ERROR, false, true},
        {"its status cannot be read", JVMTI_CLASS_STATUS_VERIFIED, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        model.becomeJdk(25);
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        model.newThread("worker");
        model.virtualThreadClass().status = k.status;
        if (k.statusFails) model.failNth("GetClassStatus", 1, JVMTI_ERROR_INTERNAL);
        Console c = loadAndDump(model);
        EXPECT_EQ(lastLine(c.out), FINISHED);
        EXPECT_EQ(model.calls("IterateThroughHeap"), k.iterated ? 1 : 0);
        EXPECT_EQ(model.calls("SuspendAllVirtualThreads"), k.iterated ? 1 : 0);
        EXPECT_EQ(model.calls("ResumeAllVirtualThreads"), k.iterated ? 1 : 0);
        auto d = pldr::Dump::open(dumpName(0));
        ASSERT_TRUE(d) << d.error().message();
        expectVerified(*d);
        EXPECT_TRUE(listed(*d).virtuals.empty());
    }
}

// A dump abandoned half way resumes the virtual threads and lets their
// references go like every other; so does one abandoned before the virtual
// threads are written.
TEST_F(AgentTest, AnAbandonedDumpResumesTheVirtualThreads) {
    for (bool atVirtual : {false, true}) {
        SCOPED_TRACE(atVirtual ? "at a virtual thread" : "at a platform thread");
        Jvm model;
        VirtualWorld w(model);
        if (atVirtual) {
            model.fail(fn::GetMethodDeclaringClass, JVMTI_ERROR_INVALID_METHODID, w.handle);
        } else {
            model.fail(fn::GetThreadInfo, JVMTI_ERROR_INTERNAL, w.holder);
        }
        Console c = loadAndDump(model);
        EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
        EXPECT_EQ(model.calls(fn::SuspendAllVirtualThreads), 1);
        EXPECT_EQ(model.calls(fn::ResumeAllVirtualThreads), 1);
        EXPECT_LT(model.firstCall(fn::ResumeThread), model.firstCall(fn::ResumeAllVirtualThreads));
    }
}

// Should the JVM deliver a dump request on a virtual thread, that thread
// is kept out of the suspension and dumped with its own stack.
TEST_F(AgentTest, ADumpingVirtualThreadIsNotSuspendedAndHasItsStack) {
    VirtualWorld w(jvm);
    jvm.setCurrentThread(w.parked);
    load();
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), FINISHED);
    EXPECT_EQ(messagesIn(c.out), "");
    EXPECT_GE(jvm.calls(fn::IsVirtualThread, w.parked), 1);
    EXPECT_EQ(jvm.calls(fn::SuspendThread, w.parked), 0);
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    Listed l = listed(*d);
    std::map<std::string, std::string> expected = WHOLE;
    expected["parked"] = "prio=5 daemon=1 WAITING owned=0 frames=2 park handle(id=7 total=7000)";
    EXPECT_EQ(l.virtuals, expected);
    // The platform thread "main" is suspended like the others now.
    EXPECT_EQ(jvm.calls(fn::SuspendThread, w.main), 1);
}

// On JDK 17 nothing of this is asked for: no capability, no function of
// JDK 21, and the file is the one a JVM without virtual threads gives.
TEST_F(AgentTest, OnJdk17NothingOfVirtualThreadsIsAskedForAndTheFileIsUnchanged) {
    std::vector<std::uint8_t> files[2];
    for (int jdk : {17, 25}) {
        SCOPED_TRACE(jdk);
        Jvm model;
        VirtualWorld w(model, jdk);
        // A JVM before 21 has no virtual threads: the model's are taken away.
        for (Thread* t : w.virtuals()) t->end();
        w.unstarted->end();
        loadAndDump(model);
        std::vector<std::uint8_t> bytes = dumpBytes(0);
        ASSERT_GT(bytes.size(), 32u);
        std::fill(bytes.begin() + 24, bytes.begin() + 32, 0);  // the creation time
        files[jdk == 17 ? 0 : 1] = bytes;
        EXPECT_EQ(Jvm::hasVirtualThreadCapability(Jvm::capabilitiesOf(model.jvmtiEnvironment(0))),
                  jdk >= 21);
        if (jdk >= 21) continue;
        for (const char* f :
             {fn::GetPotentialCapabilities, fn::SuspendAllVirtualThreads,
              fn::ResumeAllVirtualThreads, fn::IterateThroughHeap, fn::GetObjectsWithTags,
              fn::IsVirtualThread, fn::GetVersion, fn::DisposeEnvironment}) {
            EXPECT_EQ(model.calls(f), 0) << f;
        }
        EXPECT_EQ(model.calls(fn::GetVersionNumber), 1);
        EXPECT_EQ(model.jvmtiEnvironmentCount(), 1);
    }
    EXPECT_EQ(files[0], files[1]);
}

}  // namespace
}  // namespace fake
