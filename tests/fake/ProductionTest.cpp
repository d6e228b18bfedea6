// What operators of a running service need: the agent loaded into a JVM that
// runs already (the live phase's capabilities, frames without locals,
// monitors read from their own side, a second load refused), a dump when
// the Java heap is exhausted (inside the ResourceExhausted event, with no
// Java code and nothing allocated in the heap), and the agent's lines where
// the setting peldor.log sends them.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

#include "AgentTest.h"
#include "Files.h"
#include "agent/AgentEntry.h"
#include "agent/OutOfMemory.h"
#include "base/Agent.h"
#include "base/Memory.h"

namespace fake {
namespace {

// A variable of the agent's environment for one test.
class Variable {
  public:
    Variable(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~Variable() { unsetenv(name_); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

  private:
    const char* name_;
};

constexpr jint HEAP_EXHAUSTED =
    JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_JAVA_HEAP;

// Two threads in a monitor deadlock, a third in Object.wait on a monitor
// nobody holds, and the thread that writes the dump. Each frame has a live
// local the agent must not read after attaching.
struct Deadlocked {
    explicit Deadlocked(Jvm& jvm) {
        main = &jvm.newThread("main");
        jvm.setCurrentThread(main);
        Class& app = jvm.defineClass("Lapp/Locks;");
        Method& run = app.method("run", "()V").local(0, 20, "step", "I", 1).line(0, 40);
        first = &jvm.newObject(jvm.objectClass());
        second = &jvm.newObject(jvm.objectClass());
        waitedOn = &jvm.newObject(jvm.objectClass());
        // The monitors are where the walk finds them: in static fields.
        app.staticField("FIRST", "Ljava/lang/Object;", Value::of(first));
        app.staticField("SECOND", "Ljava/lang/Object;", Value::of(second));
        app.staticField("WAIT_ON", "Ljava/lang/Object;", Value::of(waitedOn));
        const jint blocked = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER;
        a = &jvm.newThread("a");
        a->owned = {first};
        a->contended = second;
        a->state = blocked;
        b = &jvm.newThread("b");
        b->owned = {second};
        b->contended = first;
        b->state = blocked;
        waiter = &jvm.newThread("waiter");
        waiter->contended = waitedOn;
        waiter->state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                        JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_IN_OBJECT_WAIT;
        for (Thread* t : {a, b, waiter}) t->frame(run, 7).local(1, Value::ofInt(3));
    }
    Thread* main;
    Thread* a;
    Thread* b;
    Thread* waiter;
    Object* first;
    Object* second;
    Object* waitedOn;
};

class AttachTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        jvm.livePhase = true;
    }
};

TEST_F(AttachTest, AsksForWhatTheRunningJvmGivesAndSaysOnceThatLocalsAreMissing) {
    Console c = attach("10,3");
    EXPECT_EQ(c.result, JNI_OK);
    EXPECT_EQ(c.out,
              "PELDOR v0.1 \nFrame Depth 10 ReferenceDepth 3 \n"
              "Attached to a running JVM: no local variables \n");
    ASSERT_TRUE(jvm.capabilities.has_value());
    const jvmtiCapabilities& held = *jvm.capabilities;
    EXPECT_TRUE(held.can_suspend && held.can_tag_objects && held.can_get_monitor_info &&
                held.can_get_line_numbers && held.can_get_source_file_name &&
                held.can_signal_thread);
    EXPECT_FALSE(held.can_access_local_variables || held.can_get_owned_monitor_info ||
                 held.can_get_current_contended_monitor || held.can_generate_exception_events);
    EXPECT_EQ(jvm.calls(fn::AddCapabilities), 1);
    EXPECT_TRUE(peldor::theAgent->attachedLive);
    EXPECT_EQ(jvm.callbacks->DataDumpRequest, &peldor::dumpRequest);
    // A dump says nothing of it again.
    dumpingThread();
    Console d = dump();
    EXPECT_EQ(messagesIn(d.out), "");
}

// The frames keep their location (the line) and hold no locals; the
// monitors the JVM's snapshot names are asked for their owner and waiters
// once the walk has written them: the deadlock and the waiter are in the
// thread records as a dump at start-up would have them.
TEST_F(AttachTest, DumpHasFramesWithoutLocalsAndMonitorsFromTheirSide) {
    Deadlocked world(jvm);
    jvm.defineManagement();
    attach();
    Console c = dump();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(jvm.calls(fn::GetLocalInt) + jvm.calls(fn::GetLocalObject), 0);
    EXPECT_EQ(jvm.calls(fn::GetOwnedMonitorInfo) + jvm.calls(fn::GetCurrentContendedMonitor), 0);
    // One call per monitor some thread holds or waits for.
    EXPECT_EQ(jvm.calls(fn::GetObjectMonitorUsage), 3);
    auto a = threadNamed(*d, "a");
    auto b = threadNamed(*d, "b");
    auto waiter = threadNamed(*d, "waiter");
    ASSERT_TRUE(a && b && waiter);
    ASSERT_EQ(a->ownedMonitorCount, 1u);
    ASSERT_EQ(b->ownedMonitorCount, 1u);
    EXPECT_EQ(a->contendedMonitor, b->ownedMonitor(0));
    EXPECT_EQ(b->contendedMonitor, a->ownedMonitor(0));
    EXPECT_EQ(waiter->ownedMonitorCount, 0u);
    EXPECT_NE(waiter->contendedMonitor, 0);
    EXPECT_NE(waiter->contendedMonitor, a->ownedMonitor(0));
    auto frames = a->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].localsTag, pldr::TAG_LOCALS);
    EXPECT_EQ((*frames)[0].location, 7);
    EXPECT_EQ((*frames)[0].liveCount, 0u);
    EXPECT_EQ(*(*frames)[0].line(), 40);
}

// Without java.lang.management, or with GetObjectMonitorUsage failing, the
// threads are written without monitors and the dump is whole.
TEST_F(AgentTest, AttachedDumpWithoutMonitorUsageWritesThreadsWithoutMonitors) {
    for (bool management : {false, true}) {
        SCOPED_TRACE(management ? "GetObjectMonitorUsage failing" : "no java.lang.management");
        Jvm model;
        model.livePhase = true;
        Deadlocked world(model);
        if (management) {
            model.defineManagement();
            model.fail(fn::GetObjectMonitorUsage, JVMTI_ERROR_INTERNAL);
        }
        withoutAgent();
        std::filesystem::remove("peldorV0.pldr");
        attachInto(model, nullptr);
        const long before = peldor::testhooks::liveAllocations();
        Console c = dumpIn(model);
        EXPECT_EQ(messagesIn(c.out).find("abandoned"), std::string::npos) << c.out;
        expectCleanAfterDump(model, before);
        auto d = readDump();
        ASSERT_TRUE(d);
        expectVerified(*d);
        auto a = threadNamed(*d, "a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->ownedMonitorCount, 0u);
        EXPECT_EQ(a->contendedMonitor, 0);
        EXPECT_EQ(model.calls(fn::GetObjectMonitorUsage), management ? 3 : 0);
    }
}

// Every call of the monitors' side failing in turn (the JVM's thread
// snapshot through JNI, GetObjectMonitorUsage): the threads lose the monitors
// that call would have told, the dump is whole and nothing is left behind.
// GetObjectArrayElement failing also loses the objects the identity holds in
// its Java arrays: a thread object looked up again gets a second record,
// which must not land inside the thread's record (attached or not). Loaded
// at start-up the agent reads monitors through JVMTI alone: of these calls
// it makes only those the identity and the heap's room need.
TEST_F(AgentTest, AttachedDumpOutlivesEveryFailingCallOfTheMonitorsSide) {
    struct Case {
        const char* function;
        bool atStartUpToo;
    };
    const Case cases[] = {{fn::GetStaticMethodID, true},
                          {fn::CallStaticObjectMethodV, true},
                          {fn::GetMethodID, true},
                          {fn::CallObjectMethodV, false},
                          {fn::GetArrayLength, false},
                          {fn::GetObjectArrayElement, true},
                          {fn::CallIntMethodV, true},
                          {fn::GetObjectMonitorUsage, false},
                          {fn::GetPotentialCapabilities, false}};
    for (bool live : {true, false}) {
        for (const Case& k : cases) {
            if (!live && !k.atStartUpToo) continue;
            const char* function = k.function;
            SCOPED_TRACE(std::string(function) + (live ? ", attached" : ", at start-up"));
            Jvm model;
            model.livePhase = live;
            Deadlocked world(model);
            model.defineManagement();
            model.fail(function, JVMTI_ERROR_INTERNAL);
            withoutAgent();
            std::filesystem::remove("peldorV0.pldr");
            Console loaded = live ? attachInto(model, nullptr) : loadInto(model, nullptr);
            EXPECT_EQ(loaded.result, JNI_OK);
            const long before = peldor::testhooks::liveAllocations();
            Console c = dumpIn(model);
            EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out;
            expectCleanAfterDump(model, before);
            auto d = readDump();
            ASSERT_TRUE(d);
            expectVerified(*d);
        }
    }
}

TEST_F(AgentTest, ASecondLoadIsRefusedAndChangesNothing) {
    load("10,3");
    const auto callbacks = jvm.callbacks;
    const int addCalls = jvm.calls(fn::AddCapabilities);
    Console again = loadAgain("5,5");
    EXPECT_EQ(again.out,
              "PELDOR v0.1 \npeldor is loaded in this JVM already: this load is refused \n");
    // At start-up a refusal must not end the JVM's start: the load succeeds
    // and does nothing.
    EXPECT_EQ(again.result, JNI_OK);
    Console attached = attach("5,5");
    EXPECT_EQ(attached.out, again.out);
    EXPECT_EQ(attached.result, JNI_ERR);
    EXPECT_EQ(jvm.calls(fn::AddCapabilities), addCalls);
    EXPECT_EQ(jvm.calls(fn::SetEventCallbacks), 1);
    EXPECT_EQ(std::memcmp(&*jvm.callbacks, &*callbacks, sizeof *callbacks), 0);
    EXPECT_EQ(peldor::theAgent->frameDepth, 10);
    EXPECT_EQ(jvm.environmentsNotDisposed(), 0) << "the refused loads' environments";
    dumpingThread();
    Console d = dump();
    EXPECT_EQ(messagesIn(d.out), "");
    EXPECT_TRUE(dumpExists(0));
}

// ---- OutOfMemoryError ------------------------------------------------------

// The thread that meets the exhaustion, with its locals, in the middle of a
// heap with more threads.
struct Exhausted {
    explicit Exhausted(Jvm& jvm) {
        filler = &jvm.newThread("filler");
        jvm.setCurrentThread(filler);
        Class& app = jvm.defineClass("Lapp/Fill;");
        Method& fill = app.method("fill", "(I)V")
                           .local(0, 30, "round", "I", 0)
                           .local(0, 30, "label", "Ljava/lang/String;", 1)
                           .local(0, 30, "hoard", "Ljava/lang/Object;", 2);
        hoard = &jvm.newObject(jvm.objectClass());
        filler->frame(fill, 12)
            .local(0, Value::ofInt(7))
            .local(1, Value::null())
            .local(2, Value::of(hoard));
        other = &jvm.newThread("other");
        other->frame(fill, 3).local(0, Value::ofInt(1));
    }
    Thread* filler;
    Thread* other;
    Object* hoard;
};

class OutOfMemoryTest : public AgentTest {
  protected:
    Console loadWith(const char* value) {
        jvm.systemProperties["peldor.onOutOfMemory"] = value;
        return load();
    }
};

TEST_F(OutOfMemoryTest, DumpsOnceOnTheFailingThreadWithoutJavaCodeOrHeap) {
    Exhausted world(jvm);
    Console loaded = loadWith("true");
    EXPECT_EQ(loaded.out,
              "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n"
              "Dump on OutOfMemoryError: the first \n");
    ASSERT_TRUE(jvm.capabilities);
    EXPECT_TRUE(jvm.capabilities->can_generate_resource_exhaustion_heap_events);
    jvm.heapExhausted = true;
    bool raised = false;
    Console c = exhaust(HEAP_EXHAUSTED, "Java heap space", &raised);
    ASSERT_TRUE(raised);
    EXPECT_EQ(
        c.out.rfind("OutOfMemoryError: Java heap space \nCreating dump file peldorV0.pldr\n", 0),
        0u)
        << c.out;
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_EQ(jvm.javaUseWhileExhausted, std::vector<std::string>{});
    // No walker could be made: the failing thread wrote it alone, and the
    // identity held its objects by global references.
    EXPECT_EQ(jvm.calls(fn::RunAgentThread), 0);
    EXPECT_EQ(jvm.calls(fn::NewObjectArray), 0);
    EXPECT_GT(jvm.globalReferencesMade(), 0);
    EXPECT_FALSE(world.filler->suspended);
    EXPECT_FALSE(world.other->suspended);
    EXPECT_EQ(jvm.calls(fn::SuspendThread, world.other), 1);
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto filler = threadNamed(*d, "filler");
    ASSERT_TRUE(filler);
    auto frames = filler->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    auto locals = (*frames)[0].locals();
    ASSERT_TRUE(locals);
    ASSERT_EQ(locals->size(), 3u);
    EXPECT_EQ((*locals)[0].name, "round");
    EXPECT_EQ((*locals)[0].value.asInt(), 7);
    EXPECT_EQ((*locals)[2].name, "hoard");
    EXPECT_EQ((*locals)[2].value.kind, pldr::ValueKind::Object);

    // Once: the next exhaustion goes by.
    Console next = exhaust(HEAP_EXHAUSTED, "Java heap space");
    EXPECT_EQ(next.out, "");
    EXPECT_FALSE(dumpExists(1));
    EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), 0);
}

// A walker made by an earlier dump is there already: the dump on
// OutOfMemoryError takes it, and starts none.
TEST_F(OutOfMemoryTest, TakesTheWalkersAnEarlierDumpStarted) {
    Exhausted world(jvm);
    // A level wide enough for the walkers to share.
    Class& item = jvm.defineClass("Lapp/Item;");
    Field& number = item.field("number", "I");
    std::vector<Value> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back(Value::of(&jvm.newObject(item).set(number, Value::ofInt(i))));
    }
    jvm.defineClass("Lapp/Many;")
        .staticField("ALL", "[Ljava/lang/Object;",
                     Value::of(&jvm.newArray("[Ljava/lang/Object;", many)));
    jvm.processors = 4;
    loadWith("2");
    dump();
    const int started = jvm.calls(fn::RunAgentThread);
    ASSERT_EQ(started, 3);
    const int walked = jvm.callsOnAttachedThreads(fn::GetIntField);
    ASSERT_GT(walked, 0);
    jvm.heapExhausted = true;
    Console c = exhaust(HEAP_EXHAUSTED, "Java heap space");
    EXPECT_NE(c.out.find("Creating dump file peldorV1.pldr\n"), std::string::npos) << c.out;
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_EQ(jvm.calls(fn::RunAgentThread), started);
    EXPECT_GT(jvm.callsOnAttachedThreads(fn::GetIntField), walked) << "the walkers helped";
    EXPECT_EQ(jvm.javaUseWhileExhausted, std::vector<std::string>{});
    auto d = readDump(1);
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), 1);
}

// Only an exhausted Java heap: a refused thread or metaspace is met where
// the JVM may hold locks that a dump would wait for.
TEST_F(OutOfMemoryTest, OtherExhaustionsWriteNothing) {
    Exhausted world(jvm);
    loadWith("true");
    const jint flagsOf[] = {JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR,
                            JVMTI_RESOURCE_EXHAUSTED_OOM_ERROR | JVMTI_RESOURCE_EXHAUSTED_THREADS};
    for (jint flags : flagsOf) {
        Console c = exhaust(flags, "Metaspace");
        EXPECT_EQ(c.out, "");
    }
    EXPECT_FALSE(dumpExists(0));
    EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), 1);
}

// An exhaustion that a dump meets itself (making its identity's arrays
// before the suspension) does not start another dump inside it.
TEST_F(OutOfMemoryTest, AnExhaustionInsideADumpStartsNoOther) {
    Exhausted world(jvm);
    loadWith("true");
    int inside = 0;
    jvm.onCall(fn::NewObjectArray, [&](int call, const void*) {
        if (call == 1) inside += jvm.raiseResourceExhausted(HEAP_EXHAUSTED, "Java heap space");
    });
    Console c = dump();
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(c.out.find("OutOfMemoryError"), std::string::npos) << c.out;
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_FALSE(dumpExists(1));
    EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), 1);
}

// Settings that cannot be read from the JVM are taken from the environment;
// an event the JVM does not enable is said once, and no such dump comes.
TEST_F(AgentTest, WithoutThePropertiesOrTheEventTheRestGoesOn) {
    {
        Jvm model;
        model.systemProperties["peldor.onOutOfMemory"] = "false";
        model.fail(fn::GetSystemProperty, JVMTI_ERROR_INTERNAL);
        Variable variable("PELDOR_ON_OOM", "1");
        Console c = loadInto(model, nullptr);
        EXPECT_EQ(c.out,
                  "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n"
                  "Dump on OutOfMemoryError: the first \n");
    }
    Jvm model;
    model.systemProperties["peldor.onOutOfMemory"] = "true";
    // DataDumpRequest, VMDeath, then ResourceExhausted.
    model.failNth(fn::SetEventNotificationMode, 3, JVMTI_ERROR_INTERNAL);
    Console c = loadInto(model, nullptr);
    EXPECT_EQ(c.out,
              "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n"
              "The JVM does not report an exhausted heap: no dump on OutOfMemoryError \n");
    EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), 0);
}

struct SettingCase {
    const char* property;  // null: not set
    const char* variable;
    int dumps;
    const char* said;  // the line of the setting, after the options line
};

TEST_F(AgentTest, TheSettingTakesTrueOrACountThePropertyFirst) {
    const SettingCase cases[] = {
        {"true", nullptr, 1, "Dump on OutOfMemoryError: the first \n"},
        {nullptr, "1", 1, "Dump on OutOfMemoryError: the first \n"},
        {"3", "1", 3, "Dump on OutOfMemoryError: the first 3 \n"},
        {"false", "1", 0, ""},
        {nullptr, "0", 0, ""},
        {"sometimes", "2", 2,
         "peldor.onOutOfMemory=sometimes is neither true, false nor a number of dumps from 0 to "
         "1000: it is not used \n"},
        {nullptr, "1001", 0,
         "PELDOR_ON_OOM=1001 is neither true, false nor a number of dumps from 0 to 1000: it is "
         "not used \n"},
    };
    for (const SettingCase& k : cases) {
        SCOPED_TRACE(std::string(k.property ? k.property : "-") + " / " +
                     (k.variable ? k.variable : "-"));
        Jvm model;
        if (k.property) model.systemProperties["peldor.onOutOfMemory"] = k.property;
        std::unique_ptr<Variable> variable;
        if (k.variable) variable = std::make_unique<Variable>("PELDOR_ON_OOM", k.variable);
        Console c = loadInto(model, nullptr);
        std::string expected = std::string("PELDOR v0.1 \n");
        const std::string said = k.said;
        const bool parseLine = said.find("not used") != std::string::npos;
        if (parseLine) expected += said;
        expected += "Unlimited frame depth and reference depth set\n";
        if (k.dumps == 1) expected += "Dump on OutOfMemoryError: the first \n";
        if (k.dumps > 1) expected += format("Dump on OutOfMemoryError: the first %d \n", k.dumps);
        EXPECT_EQ(c.out, expected);
        EXPECT_EQ(peldor::testhooks::outOfMemoryDumpsLeft(), k.dumps);
        EXPECT_EQ(model.callbacks->ResourceExhausted != nullptr, k.dumps > 0);
        EXPECT_EQ(model.capabilities->can_generate_resource_exhaustion_heap_events != 0,
                  k.dumps > 0);
    }
}

// ---- where the lines go ----------------------------------------------------

class LogTest : public AgentTest {
  protected:
    // A load and a dump of `model` whose class loader writer fails, so that
    // a line of standard error comes too; the dumps are removed.
    static Console run(Jvm& model) {
        withoutAgent();
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        model.loaderClassesWithoutArray = true;
        Console c = loadInto(model, "10,3");
        const long before = peldor::testhooks::liveAllocations();
        Console d = dumpIn(model);
        expectCleanAfterDump(model, before);
        std::filesystem::remove("peldorV0.pldr");
        c.out += d.out;
        c.err += d.err;
        return c;
    }
};

TEST_F(LogTest, AFileTakesEveryLineAppendedAndIsMadeForItsOwnerAlone) {
    Jvm plain;
    Console expected = run(plain);
    ASSERT_NE(expected.err, "");
    {
        std::ofstream before("agent.log");
        before << "earlier\n";
    }
    std::filesystem::permissions("agent.log", std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_write |
                                                  std::filesystem::perms::group_read);
    Jvm logged;
    logged.systemProperties["peldor.log"] = "agent.log";
    Console c = run(logged);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    // The same lines in the same order, those of standard error among them;
    // the address of the dumping thread aside, which differs between runs.
    std::string lines = expected.out;
    lines.insert(lines.find("Detag/deallocate\n"), expected.err);
    const std::regex address("Current thread is [0-9a-f]+ ");
    EXPECT_EQ(
        std::regex_replace(testsupport::readText("agent.log"), address, "Current thread is X "),
        "earlier\n" + std::regex_replace(lines, address, "Current thread is X "));
    struct stat st {};
    ASSERT_EQ(stat("agent.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";

    jvm.systemProperties["peldor.log"] = "new.log";
    load();
    ASSERT_EQ(stat("new.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readText("new.log"),
              "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n");
}

TEST_F(LogTest, StandardErrorTakesEveryLineThePropertyBeforeTheVariable) {
    Variable variable("PELDOR_LOG", "ignored.log");
    jvm.systemProperties["peldor.log"] = "stderr";
    Console c = run(jvm);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err.rfind("PELDOR v0.1 \nFrame Depth 10 ReferenceDepth 3 \n", 0), 0u) << c.err;
    EXPECT_NE(c.err.find("GetClassloaderClasses returns a NULL class array.\n"), std::string::npos);
    EXPECT_EQ(lastLine(c.err), "Dump abandoned, peldorV0.pldr is incomplete \n");
    EXPECT_FALSE(std::filesystem::exists("ignored.log"));
}

TEST_F(LogTest, TheVariableAloneAndAFileThatCannotBeOpened) {
    {
        Jvm model;
        Variable variable("PELDOR_LOG", "from-variable.log");
        loadInto(model, nullptr);
        EXPECT_EQ(testsupport::readText("from-variable.log"),
                  "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n");
    }
    jvm.systemProperties["peldor.log"] = "no/such/directory/agent.log";
    Console c = load();
    EXPECT_EQ(c.out,
              "Cannot open log file no/such/directory/agent.log: No such file or directory, the "
              "agent's lines go to standard output \nPELDOR v0.1 \nUnlimited frame depth and "
              "reference depth set\n");
}

}  // namespace
}  // namespace fake
