// The parallel object walk: walker threads, started before the first dump
// suspends anything and kept for the next, take the wide levels, and the file
// holds the same content as the dumping thread alone writes; a walker the JVM
// will not start leaves its share to the others; a failure anywhere abandons
// the dump with nothing left behind; a walker stuck in the JVM makes the dump
// give up after its bound, with every thread resumed.
#include <pldr/Diff.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "AgentTest.h"
#include "base/HelperPool.h"
#include "base/Memory.h"

namespace fake {
namespace {

constexpr int WIDTH = 5000;
constexpr int BIG_ARRAY = 20000;

// A heap whose levels are wide enough to be shared out: an array of nodes
// in a static field, each node with a leaf of its own (the next level), an
// int array written inline, and a reference across the array. Besides, a
// lone object holding a big array, met while the dumping thread walks a
// narrow level: new leaves, nulls, nodes again and int arrays.
void wideWorld(Jvm& jvm) {
    Thread& main = jvm.newThread("main");
    jvm.setCurrentThread(&main);
    Class& node = jvm.defineClass("Lapp/Node;");
    Field& number = node.field("number", "I");
    Field& across = node.field("across", "Lapp/Node;");
    Field& leaf = node.field("leaf", "Lapp/Leaf;");
    Field& data = node.field("data", "[I");
    Class& leafClass = jvm.defineClass("Lapp/Leaf;");
    Field& value = leafClass.field("value", "J");
    std::vector<Object*> nodes;
    for (int i = 0; i < WIDTH; ++i) nodes.push_back(&jvm.newObject(node));
    std::vector<Value> elements;
    for (int i = 0; i < WIDTH; ++i) {
        Object& own = jvm.newObject(leafClass).set(value, Value::ofLong(3LL * i - 1));
        nodes[i]
            ->set(number, Value::ofInt(i))
            .set(across, Value::of(nodes[(7919 * i + 13) % WIDTH]))
            .set(leaf, Value::of(&own))
            .set(data, Value::of(&jvm.newArray("[I", {Value::ofInt(i), Value::ofInt(-i)})));
        elements.push_back(Value::of(nodes[i]));
    }
    Class& holder = jvm.defineClass("Lapp/Holder;");
    holder.staticField("nodes", "[Lapp/Node;", Value::of(&jvm.newArray("[Lapp/Node;", elements)));
    Class& bag = jvm.defineClass("Lapp/Bag;");
    Field& items = bag.field("items", "[Ljava/lang/Object;");
    std::vector<Value> mixed;
    for (int i = 0; i < BIG_ARRAY; ++i) {
        switch (i % 4) {
            case 0:
                mixed.push_back(Value::of(&jvm.newObject(leafClass).set(value, Value::ofLong(i))));
                break;
            case 1:
                mixed.push_back(Value::null());
                break;
            case 2:
                mixed.push_back(Value::of(nodes[i % WIDTH]));
                break;
            default:
                mixed.push_back(Value::of(&jvm.newArray("[I", {Value::ofInt(i)})));
        }
    }
    Object& lone =
        jvm.newObject(bag).set(items, Value::of(&jvm.newArray("[Ljava/lang/Object;", mixed)));
    bag.staticField("lone", "Lapp/Bag;", Value::of(&lone));
    Thread& worker = jvm.newThread("worker");
    Method& run = holder.method("run", "()V").local(0, 20, "first", "Lapp/Node;", 1);
    worker.frame(run, 5).local(1, Value::of(nodes[0]));
}

class WalkTest : public AgentTest {
  protected:
    // A dump of wideWorld by the JVM's processors as Runtime tells them,
    // kept as `name`.
    Console dumpWide(Jvm& world, jint processors, const std::string& name) {
        wideWorld(world);
        world.processors = processors;
        Console c = loadAndDump(world);
        std::filesystem::rename(dumpName(0), name);
        return c;
    }

    // Whether `name` verifies and holds what the dumping thread alone wrote.
    void expectContentOfOneWalker(const std::string& name) {
        Jvm alone;
        Console c = dumpWide(alone, 1, "alone.pldr");
        ASSERT_EQ(lastLine(c.out), "Finished creating dump file \n");
        EXPECT_EQ(alone.threadsAttached(), 0);
        auto a = testsupport::openDump("alone.pldr");
        auto b = openVerifiedDump(name);
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        auto same = pldr::compareContent(*a, *b);
        ASSERT_TRUE(same) << same.takeError().message();
        for (const pldr::ContentDifference& d : same->differences) {
            ADD_FAILURE() << d.where << ": " << d.what;
        }
        EXPECT_GT(same->objects, 2u * WIDTH);
    }
};

struct WalkerCase {
    jint processors;
    int attached;  // walker threads besides the dumping thread
};

class WalkerCountTest : public WalkTest, public testing::WithParamInterface<WalkerCase> {};

// One walker per processor, at most 16 unless the user says otherwise.
TEST_P(WalkerCountTest, TheWalkersWriteTheContentOfOne) {
    const WalkerCase w = GetParam();
    Jvm world;
    Console c = dumpWide(world, w.processors, "walked.pldr");
    ASSERT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out << c.err;
    EXPECT_EQ(world.threadsAttached(), w.attached);
    std::vector<std::string> names;
    for (int i = 1; i <= w.attached; ++i) names.push_back("peldor walker " + std::to_string(i));
    std::vector<std::string> attachedNames = world.attachedThreadNames;
    std::sort(attachedNames.begin(), attachedNames.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(attachedNames, names);
    // The walkers took part through their own JNIEnv: in the shared levels,
    // and with the big array's elements.
    EXPECT_EQ(world.callsOnAttachedThreads(fn::GetObjectClass) > 0, w.attached > 0);
    EXPECT_EQ(world.callsOnAttachedThreads(fn::GetObjectArrayElement) > 0, w.attached > 0);
    expectContentOfOneWalker("walked.pldr");
}

INSTANTIATE_TEST_SUITE_P(Processors, WalkerCountTest,
                         testing::Values(WalkerCase{1, 0}, WalkerCase{4, 3}, WalkerCase{64, 15}),
                         [](const testing::TestParamInfo<WalkerCase>& param) {
                             return "processors" + std::to_string(param.param.processors);
                         });

// A walker thread the JVM will not start takes no part, nor do those after
// it; the others, or the dumping thread alone, walk its share.
TEST_F(WalkTest, AWalkerTheJvmWillNotStartLeavesItsShareToTheOthers) {
    struct Case {
        const char* name;
        int refused;  // the n-th RunAgentThread, 0: every one
        int started;
    };
    for (const Case& w : {Case{"every start refused", 0, 0}, Case{"the first refused", 1, 0},
                          Case{"the third refused", 3, 2}}) {
        SCOPED_TRACE(w.name);
        Jvm world;
        if (w.refused == 0) {
            world.fail(fn::RunAgentThread, JVMTI_ERROR_OUT_OF_MEMORY);
        } else {
            world.failNth(fn::RunAgentThread, w.refused, JVMTI_ERROR_OUT_OF_MEMORY);
        }
        Console c = dumpWide(world, 4, "walked.pldr");
        ASSERT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out << c.err;
        EXPECT_EQ(world.threadsAttached(), w.started);
        expectContentOfOneWalker("walked.pldr");
    }
}

// Calls that start or end a thread, run Java code or allocate in the Java
// heap: none may come while the application stands still.
bool startsRunsOrAllocates(const std::string& function) {
    static const std::set<std::string> calls = {
        fn::RunAgentThread,      fn::AttachCurrentThreadAsDaemon,
        fn::DetachCurrentThread, fn::NewObjectV,
        fn::NewObjectArray,      fn::NewStringUTF,
        fn::FindClass,           fn::CallStaticObjectMethodV,
        fn::CallLongMethodV,     fn::CallIntMethodV,
        fn::GetMethodID,         fn::GetStaticMethodID};
    return calls.count(function) != 0;
}

// The walkers are started before the first dump suspends anything and kept
// for the next: while the threads are suspended no thread starts or ends,
// no Java code runs and nothing is allocated in the Java heap, in either
// dump.
TEST_F(WalkTest, WalkersStartBeforeTheSuspensionAndServeTheNextDumpToo) {
    wideWorld(jvm);
    jvm.processors = 4;
    load();
    for (int n = 0; n < 2; ++n) {
        const std::size_t from = jvm.callLog().size();
        Console c = dump();
        ASSERT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out << c.err;
        EXPECT_EQ(jvm.threadsAttached(), 3) << "dump " << n;
        const std::vector<std::string>& log = jvm.callLog();
        std::size_t firstSuspend = log.size(), lastResume = 0;
        for (std::size_t i = from; i < log.size(); ++i) {
            if (log[i] == fn::SuspendThread && firstSuspend == log.size()) firstSuspend = i;
            if (log[i] == fn::ResumeThread) lastResume = i;
        }
        ASSERT_LT(firstSuspend, lastResume);
        for (std::size_t i = firstSuspend; i <= lastResume; ++i) {
            EXPECT_FALSE(startsRunsOrAllocates(log[i])) << log[i] << " while suspended, dump " << n;
        }
        auto d = readDump(n);
        ASSERT_TRUE(d);
        expectVerified(*d);
    }
    std::vector<std::string> names = jvm.attachedThreadNames;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"peldor walker 1", "peldor walker 2", "peldor walker 3"}));
}

// A walker stuck in the JVM: the dump waits no longer than its bound
// without progress, then gives up, resumes every thread and says so on one
// line. The stuck walker, once it comes back, ends the dump's teardown and
// leaves nothing behind.
TEST_F(WalkTest, AStalledWalkerAbandonsTheDumpAndEveryThreadIsResumed) {
    Jvm world;
    wideWorld(world);
    world.processors = 4;
    std::atomic<bool> release{false};
    std::atomic<int> stalled{0};
    world.onCall(fn::GetObjectField, [&](int, const void*) {
        if (!peldor::isHelperThread() || stalled.exchange(1) != 0) return;
        Jvm::stallUntil([&] { return release.load(); }, std::chrono::seconds(60));
    });
    withoutAgent();
    setenv("PELDOR_STALL", "1", 1);
    loadInto(world, nullptr);
    unsetenv("PELDOR_STALL");
    const long before = peldor::testhooks::liveAllocations();
    const auto start = std::chrono::steady_clock::now();
    Console c = dumpIn(world);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stalled.load(), 1);
    EXPECT_EQ(lastLine(c.out),
              "Dump abandoned after 1 s without progress, peldorV0.pldr is incomplete \n")
        << c.out;
    EXPECT_LT(waited, std::chrono::seconds(30));
    {
        std::lock_guard<std::recursive_mutex> hold(modelLock());
        for (const auto& o : world.objects()) {
            if (auto* t = dynamic_cast<const Thread*>(o.get())) {
                EXPECT_FALSE(t->suspended) << "thread " << t->name << " still suspended";
            }
        }
    }
    release = true;
    expectCleanAfterDump(world, before);
    // The next dump finds the walkers free again.
    Console next = dumpIn(world);
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n") << next.out;
    EXPECT_EQ(world.threadsAttached(), 6);
    expectCleanAfterDump(world, before);
}

// Memory refused at point after point of a dump by four walkers, the walk's
// own allocations (the identity table's, the walkers' lists) included: the
// dump is abandoned with its closing line, every walker back in the pool and nothing
// left behind (loadAndDump checks), until the refusal comes after the last
// allocation and the dump completes and verifies.
TEST_F(WalkTest, MemoryRefusedAnywhereAbandonsTheDumpAndLeavesNothing) {
    int abandonedWhileWalking = 0;
    bool completed = false;
    for (long skipped = 0; !completed && skipped < 100000; skipped += skipped < 40 ? 8 : 5) {
        SCOPED_TRACE("allocation " + std::to_string(skipped + 1) + " refused");
        Jvm world;
        wideWorld(world);
        world.processors = 4;
        Console c =
            loadAndDump(world, nullptr, [&] { peldor::testhooks::failAllocationAfter(skipped); });
        if (lastLine(c.out) == "Finished creating dump file \n") {
            // A refusal that costs a detail only (a thread's locals) leaves a
            // sound dump too; the walk's allocations come after it.
            auto d = openVerifiedDump(dumpName(0));
            ASSERT_TRUE(d);
            completed = !memoryWasRefused;
            continue;
        }
        EXPECT_NE((c.out + c.err).find("Dump abandoned, peldorV0.pldr is incomplete \n"),
                  std::string::npos)
            << c.out << c.err;
        if (world.threadsAttached() > 0) ++abandonedWhileWalking;
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(abandonedWhileWalking, 10);
    EXPECT_TRUE(completed);
}

// How long a hook of the race below waits for another walker before it
// gives up (and the test fails for not having forced the interleaving).
constexpr std::chrono::seconds RACE_WAIT{30};

// Waits, with the fake's lock let go so that the other walkers run, until
// `done` holds or the time is up.
bool waitLettingOthersRun(const std::atomic<bool>& done) {
    std::recursive_mutex& lock = modelLock();
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + RACE_WAIT;
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    lock.lock();
    return done.load();
}

// The file cannot grow while the walkers write a wide level (here: the
// process's file size limit, as a full disk would): the reason is said once,
// the dump is abandoned, every thread runs on, and the next request that
// fits writes its file with the walkers.
TEST_F(WalkTest, AFileThatCannotGrowWhileWalkersWriteIsAbandonedOnce) {
    Jvm& world = jvm;
    Thread& main = world.newThread("main");
    world.setCurrentThread(&main);
    Thread& worker = world.newThread("worker");
    Class& node = world.defineClass("Lapp/Node;");
    Field& data = node.field("data", "[J");
    // A level of nodes shared out, each with 4 KB of elements in the lanes.
    std::vector<Value> elements(512, Value::ofLong(-1));
    std::vector<Value> nodes;
    for (int i = 0; i < 4096; ++i) {
        nodes.push_back(Value::of(
            &world.newObject(node).set(data, Value::of(&world.newArray("[J", elements)))));
    }
    Class& holder = world.defineClass("Lapp/Holder;");
    Field& all = holder.staticField("nodes", "[Lapp/Node;",
                                    Value::of(&world.newArray("[Lapp/Node;", nodes)));
    world.processors = 4;

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 10u << 20;  // 16 MB of nodes do not fit
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    load();
    Console c = dump();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    const std::string said = "Error writing dump file peldorV0.pldr: File too large \n";
    const std::size_t at = c.out.find(said);
    EXPECT_NE(at, std::string::npos) << c.out;
    EXPECT_EQ(c.out.find(said, at + 1), std::string::npos) << c.out;
    EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
    EXPECT_FALSE(worker.suspended);
    EXPECT_GT(world.threadsAttached(), 0);

    // Now it fits.
    for (int i = 100; i < 4096; ++i) nodes[static_cast<std::size_t>(i)] = Value::null();
    all.staticValue = Value::of(&world.newArray("[Lapp/Node;", nodes));
    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV1.pldr\n", 0), 0u) << next.out;
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n");
    auto d = readDump(1);
    ASSERT_TRUE(d);
    expectVerified(*d);
}

// On a walker thread: it has met the class object of the race below.
thread_local bool metTheClassObject = false;

// One walker writes the class record of app.Raced, met as the class of an
// object: it looked the class up under the class lock and found nothing.
// Before it makes the record, another walker meets the same class as a
// Class object in a field, which takes no class lock, and makes a plain
// record for it. The class record takes that one over: one class record and
// one object record for the class, whatever came first.
TEST_F(WalkTest, AClassObjectMetByAnotherWalkerWhileItsClassIsWrittenKeepsOneRecord) {
    Jvm world;
    Thread& main = world.newThread("main");
    world.setCurrentThread(&main);
    // A class object among the roots: java.lang.Class has its record before
    // the walkers start, so meeting a class object takes no class lock.
    main.owned = {&world.defineClass("Lapp/Early;")};
    Class& raced = world.defineClass("Lapp/Raced;");
    Class& byInstance = world.defineClass("Lapp/HoldsInstance;");
    Field& instance = byInstance.field("instance", "Lapp/Raced;");
    Class& byMirror = world.defineClass("Lapp/HoldsClass;");
    Field& number = byMirror.field("number", "I");
    Field& other = byMirror.field("other", "Ljava/lang/Object;");
    Field& mirror = byMirror.field("mirror", "Ljava/lang/Class;");
    Class& otherClass = world.defineClass("Lapp/Other;");
    // One level of holders, shared out in runs of 256: the first run begins
    // with objects of app.Raced, the others hold its class object after an
    // int and an object of their own, whose record takes the walker a block
    // of object records: the class object's record then needs no new block,
    // which waits for the class writer's lock.
    constexpr int INSTANCE_HOLDERS = 128;
    constexpr int HOLDERS = 4096;
    std::vector<Value> holders;
    for (int i = 0; i < HOLDERS; ++i) {
        Object& holder = world.newObject(i < INSTANCE_HOLDERS ? byInstance : byMirror);
        if (i < INSTANCE_HOLDERS) {
            holder.set(instance, Value::of(&world.newObject(raced)));
        } else {
            holder.set(number, Value::ofInt(i))
                .set(other, Value::of(&world.newObject(otherClass)))
                .set(mirror, Value::of(&raced));
        }
        holders.push_back(Value::of(&holder));
    }
    Thread& worker = world.newThread("worker");
    Method& run = byMirror.method("run", "()V").local(0, 20, "holders", "[Ljava/lang/Object;", 1);
    worker.frame(run, 5).local(1, Value::of(&world.newArray("[Ljava/lang/Object;", holders)));

    // The order forced: a walker with a block of its own comes to the class
    // object and waits; the class writer looks the class up, and waits
    // before it makes the record until the class object has one.
    std::atomic<bool> classObjectAhead{false};
    std::atomic<bool> classWriterWaits{false};
    std::atomic<bool> classObjectWritten{false};
    bool forced = false;
    world.onCall(fn::GetObjectClass, [&](int, const void* subject) {
        const auto* object = static_cast<const Object*>(subject);
        if (object == &raced) {
            if (!classWriterWaits.load()) {
                classObjectAhead.store(true);
                waitLettingOthersRun(classWriterWaits);
            }
            metTheClassObject = true;
        } else if (object != nullptr && object->klass == &raced && !classWriterWaits.load()) {
            waitLettingOthersRun(classObjectAhead);
        }
    });
    // (Only once the threads are suspended: before, the agent reads every
    // loaded class's signature to find the java.base classes it calls into.)
    world.onCall(fn::GetClassSignature, [&](int, const void* subject) {
        if (subject != &raced || world.calls(fn::SuspendThread) == 0) return;
        if (classWriterWaits.exchange(true)) return;
        forced = waitLettingOthersRun(classObjectWritten);
    });
    // The next holder's int: the class object before it has its record.
    world.onCall(fn::GetIntField, [&](int, const void* subject) {
        if (subject == &number && metTheClassObject) classObjectWritten.store(true);
    });

    world.processors = 4;
    Console c = loadAndDump(world);
    ASSERT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out << c.err;
    EXPECT_TRUE(forced) << "the class object was not met while the class was written";
    auto d = openVerifiedDump(dumpName(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(classCount(*d, "Lapp/Raced;"), 1);
    const pldr::Class* racedRecord = classNamed(*d, "Lapp/Raced;");
    ASSERT_NE(racedRecord, nullptr);
    // Every holder leads to the one class record, or to the one object
    // record of the class object.
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    auto frames = w->frames();
    ASSERT_TRUE(frames && frames->size() == 1u);
    auto locals = (*frames)[0].locals();
    ASSERT_TRUE(locals && locals->size() == 1u);
    auto array = d->array(*(*locals)[0].value.arrayOffset());
    ASSERT_TRUE(array) << array.takeError().message();
    ASSERT_EQ(array->length, static_cast<std::uint32_t>(HOLDERS));
    std::set<std::uint64_t> classObjects;
    int instances = 0;
    for (std::uint32_t i = 0; i < array->length; ++i) {
        auto holder = d->object(static_cast<std::uint64_t>(array->elementOffset(i)));
        ASSERT_TRUE(holder) << holder.takeError().message();
        if (i < INSTANCE_HOLDERS) {
            auto o = d->object(*holder->field("instance")->objectOffset());
            ASSERT_TRUE(o);
            EXPECT_EQ(o->classOffset, static_cast<std::int64_t>(racedRecord->offset));
            ++instances;
        } else {
            classObjects.insert(*holder->field("mirror")->objectOffset());
        }
    }
    EXPECT_EQ(instances, INSTANCE_HOLDERS);
    EXPECT_EQ(classObjects.size(), 1u);
}

}  // namespace
}  // namespace fake
