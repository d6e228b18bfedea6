// The dump request handler: its console lines, the suspension and
// resumption of the other threads, and what is left after a dump, complete
// or abandoned.
#include <pldr/Dump.h>
#include <pldr/Verify.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "AgentTest.h"
#include "agent/AgentEntry.h"
#include "base/Agent.h"
#include "base/Memory.h"

namespace fake {
namespace {

class RequestTest : public AgentTest {
  protected:
    // The dumping thread "main" and a worker with one frame.
    void smallWorld() {
        main = &dumpingThread();
        worker = &jvm.newThread("worker");
        app = &jvm.defineClass("Lapp/Main;");
        app->sourceFile = "Main.java";
        Method& run = app->method("run", "()V").local(0, 10, "n", "I", 1).line(0, 7);
        worker->frame(run, 3).local(1, Value::ofInt(42));
    }

    std::string currentThreadLine() const {
        EXPECT_EQ(jvm.currentThreadHandles.size(), 1u);
        jthread handle = jvm.currentThreadHandles.empty() ? nullptr : jvm.currentThreadHandles[0];
        return format("Current thread is %llx \n",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    }

    Thread* main = nullptr;
    Thread* worker = nullptr;
    Class* app = nullptr;
};

TEST_F(RequestTest, ConsoleShowsEveryStageInOrder) {
    smallWorld();
    load();
    Console c = dump();
    EXPECT_EQ(c.out,
              "Creating dump file peldorV0.pldr\n"
              "Get current thread \n"
              "Suspend the VM threads \n" +
                  currentThreadLine() +
                  "Creating dump \n"
                  "2 threads \n"
                  "Thread main Number of frames 0\n"
                  "Thread worker Number of frames 1\n"
                  "Detag/deallocate\n"
                  "Resume threads \n"
                  "Finished creating dump file \n");
    EXPECT_EQ(c.err, "");
    auto d = openVerifiedDump(dumpName(0));
    ASSERT_TRUE(d);
}

TEST_F(RequestTest, RequestIsTakenUnderTheRawMonitor) {
    smallWorld();
    load();
    int depthWhileWriting = -1;
    jvm.onCall(fn::GetThreadInfo,
               [&](int, const void*) { depthWhileWriting = jvm.rawMonitorDepth; });
    dump();
    EXPECT_EQ(depthWhileWriting, 1);
    EXPECT_EQ(jvm.calls(fn::RawMonitorEnter), 1);
    EXPECT_EQ(jvm.calls(fn::RawMonitorExit), 1);
}

// Every line reaches standard output as it is printed: by the time the
// handler asks for the threads, the first two lines are in the file that
// standard output goes to, although a file is fully buffered.
TEST_F(RequestTest, LinesAreFlushedAsTheyArePrinted) {
    smallWorld();
    load();
    long written = -1;
    jvm.onCall(fn::GetAllThreads, [&](int call, const void*) {
        struct stat st {};
        if (call == 1 && fstat(STDOUT_FILENO, &st) == 0) written = static_cast<long>(st.st_size);
    });
    dump();
    EXPECT_EQ(written, static_cast<long>(std::string("Creating dump file peldorV0.pldr\n"
                                                     "Get current thread \n")
                                             .size()));
}

TEST_F(RequestTest, CurrentThreadLineIsTheReferenceInLowerCaseHex) {
    smallWorld();
    load();
    Console c = dump();
    std::string line = currentThreadLine();
    EXPECT_NE(c.out.find(line), std::string::npos) << c.out;
    // No leading zeros, lower case.
    std::string digits = line.substr(std::string("Current thread is ").size());
    EXPECT_NE(digits[0], '0');
    EXPECT_EQ(digits.find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(RequestTest, JniEnvironmentRefusedWritesNothingAndTheNextRequestWritesFileZero) {
    smallWorld();
    load();
    jvm.failNth(fn::GetEnvJni, 1, JNI_EDETACHED);
    Console first = dump();
    EXPECT_EQ(first.out, "Unable to load JNI environment");
    EXPECT_FALSE(dumpExists(0));
    EXPECT_EQ(jvm.calls(fn::GetCurrentThread), 0);
    EXPECT_EQ(jvm.calls(fn::SuspendThread), 0);
    EXPECT_EQ(jvm.calls(fn::PushLocalFrame), 0);

    Console second = dump();
    EXPECT_EQ(second.out.rfind("Creating dump file peldorV0.pldr\n", 0), 0u) << second.out;
    EXPECT_EQ(lastLine(second.out), "Finished creating dump file \n");
    EXPECT_TRUE(dumpExists(0));
    EXPECT_FALSE(dumpExists(1));
}

// GetCurrentThread failing while the delivering thread is listed: its JNI
// environment (Thread.currentThread()) names it, and it is not suspended
// (it would never wake). When nothing names it, nothing is suspended.
TEST_F(AgentTest, TheDumpingThreadIsToldApartWithoutGetCurrentThread) {
    struct Case {
        const char* name;
        bool jniFails;       // Thread.currentThread() fails too
        bool unknownThread;  // the delivering thread is none the fake knows
    } cases[] = {
        {"JNI names the listed delivering thread", false, false},
        {"JNI fails too", true, false},
        {"no thread at all", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm world;
        Thread& main = world.newThread("main");
        Thread& a = world.newThread("a");
        Thread& b = world.newThread("b");
        world.setCurrentThread(k.unknownThread ? nullptr : &main);
        world.fail(fn::GetCurrentThread, JVMTI_ERROR_UNATTACHED_THREAD);
        if (k.jniFails) world.fail(fn::CallStaticObjectMethodV, 1);
        Console c = loadAndDump(world);
        EXPECT_NE(c.out.find("Get current thread \nNull thread returned \nSuspend the VM threads \n"
                             "Current thread is 0 \n"),
                  std::string::npos)
            << c.out;
        EXPECT_EQ(world.calls(fn::SuspendThread, &main), 0)
            << "the dumping thread suspended itself";
        if (k.jniFails || k.unknownThread) {
            EXPECT_NE(
                c.out.find(
                    "Cannot tell the dumping thread from the others: no thread is "
                    "suspended \nDetag/deallocate\nDump abandoned, peldorV0.pldr is incomplete \n"),
                std::string::npos)
                << c.out;
            EXPECT_EQ(world.calls(fn::SuspendThread), 0);
        } else {
            EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
            for (Thread* t : {&a, &b}) {
                EXPECT_EQ(world.calls(fn::SuspendThread, t), 1);
                EXPECT_EQ(world.calls(fn::ResumeThread, t), 1);
            }
            auto d = readDump();
            ASSERT_TRUE(d);
            expectVerified(*d);
            EXPECT_EQ(*d->threadCount(), 3u);
        }
        for (const Jvm::TagChange& change : world.tagChanges) EXPECT_NE(change.tag, 1);
    }
}

TEST_F(RequestTest, DumpingThreadIsMarkedNotSuspendedAndUnmarkedBeforeTheWriters) {
    smallWorld();
    load();
    dump();
    EXPECT_EQ(jvm.calls(fn::SuspendThread, main), 0);
    EXPECT_EQ(jvm.calls(fn::SuspendThread, worker), 1);
    EXPECT_EQ(jvm.calls(fn::ResumeThread, main), 1);  // fails harmlessly: it runs
    EXPECT_EQ(jvm.calls(fn::ResumeThread, worker), 1);

    // Its tag is 1 in the agent's environment from before the suspension
    // loop until after it, and 0 before the first thread is written.
    std::vector<const Jvm::TagChange*> marks;
    for (const Jvm::TagChange& change : jvm.tagChanges) {
        if (change.object == main && change.environment == 0) marks.push_back(&change);
    }
    ASSERT_GE(marks.size(), 2u);
    EXPECT_EQ(marks[0]->tag, 1);
    EXPECT_LT(static_cast<long>(marks[0]->call), jvm.firstCall(fn::GetAllThreads));
    EXPECT_EQ(marks[1]->tag, 0);
    EXPECT_LT(static_cast<long>(marks[1]->call), jvm.firstCall(fn::GetThreadInfo));
}

TEST_F(RequestTest, ThreadTaggedBeforeTheRequestRunsOnIsUntaggedAndResumed) {
    smallWorld();
    load();
    worker->tags[0] = 77;  // a tag of the agent's environment
    Thread& other = jvm.newThread("other");
    jvmtiEnv* otherAgent = jvm.otherAgentEnvironment();
    other.tags[Jvm::indexOf(otherAgent)] = 5;  // another agent's tag does not count

    dump();
    EXPECT_EQ(jvm.calls(fn::SuspendThread, worker), 0);
    EXPECT_EQ(worker->tag(0), 0);
    EXPECT_EQ(jvm.calls(fn::ResumeThread, worker), 1);
    EXPECT_EQ(jvm.calls(fn::SuspendThread, &other), 1);
    EXPECT_EQ(jvm.calls(fn::ResumeThread, &other), 1);
    EXPECT_EQ(other.tag(Jvm::indexOf(otherAgent)), 5);
    // The worker was not stopped while its stack was read.
    EXPECT_GT(jvm.readsOfRunningThreads, 0);
}

TEST_F(RequestTest, ThreadSuspendedBeforeTheRequestIsResumed) {
    smallWorld();
    load();
    worker->suspended = true;  // by a debugger
    dump();
    EXPECT_EQ(jvm.calls(fn::SuspendThread, worker), 1);  // fails: already suspended
    EXPECT_EQ(jvm.calls(fn::ResumeThread, worker), 1);
    EXPECT_FALSE(worker->suspended);
}

TEST_F(RequestTest, ThreadsAreSuspendedWhileTheyAreWritten) {
    smallWorld();
    load();
    dump();
    auto d = readDump();
    ASSERT_TRUE(d);
    auto threads = d->threads();
    ASSERT_TRUE(threads) << threads.error().message();
    ASSERT_EQ(threads->size(), 2u);
    EXPECT_EQ((*threads)[0].name, "main");
    EXPECT_EQ((*threads)[0].state & JVMTI_THREAD_STATE_SUSPENDED, 0);
    EXPECT_EQ((*threads)[1].name, "worker");
    EXPECT_NE((*threads)[1].state & JVMTI_THREAD_STATE_SUSPENDED, 0);
    EXPECT_EQ(jvm.readsOfRunningThreads, 0);
}

TEST_F(RequestTest, GetAllThreadsFailingGivesAnEmptyListAndSuspendsNothing) {
    smallWorld();
    load();
    jvm.fail(fn::GetAllThreads, JVMTI_ERROR_OUT_OF_MEMORY);
    Console c = dump();
    EXPECT_NE(c.out.find("0 threads \n"), std::string::npos) << c.out;
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_EQ(jvm.calls(fn::SuspendThread), 0);
    auto d = readDump();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d->threadCount(), 0u);
}

TEST_F(RequestTest, TwoRequestsWriteFilesZeroAndOne) {
    smallWorld();
    load();
    dump();
    EXPECT_EQ(jvm.taggedObjects().size(), 0u);
    Console second = dump();
    EXPECT_EQ(second.out.rfind("Creating dump file peldorV1.pldr\n", 0), 0u);
    EXPECT_TRUE(dumpExists(0));
    EXPECT_TRUE(dumpExists(1));
}

class HashModeTest : public RequestTest, public testing::WithParamInterface<HashMode> {};

// A world where every kind of record is made and converted: a class mirror
// and a loader object reached as plain objects (monitors) before they are
// met as a class and as a loader.
void richWorld(Jvm& jvm) {
    Thread& main = jvm.newThread("main");
    jvm.setCurrentThread(&main);
    Thread& worker = jvm.newThread("worker");
    Class& loaderType = jvm.defineClass("Lapp/AppLoader;", nullptr, &jvm.loaderClass());
    Loader& loader = jvm.newLoader(loaderType);
    Class& point = jvm.defineClass("Lapp/Point;", &loader);
    Field& x = point.field("x", "I");
    Field& next = point.field("next", "Lapp/Point;");
    point.staticField("origin", "Lapp/Point;", Value::null());
    Object& p = jvm.newObject(point);
    Object& q = jvm.newObject(point);
    p.set(x, Value::ofInt(1)).set(next, Value::of(&q));
    q.set(x, Value::ofInt(2)).set(next, Value::of(&p));
    Method& run = point.method("run", "()V").local(0, 20, "p", "Lapp/Point;", 1);
    worker.frame(run, 5).local(1, Value::of(&p));
    main.owned = {&point, &loader};
    worker.contended = &jvm.newArray("[I", {Value::ofInt(3)});
}

TEST_P(HashModeTest, EveryRecordAndEveryReferenceIsReleased) {
    richWorld(jvm);
    load();
    useHashMode(GetParam());
    // The records' references outlast the pause: they are deleted after the
    // threads run again.
    int heldAtResume = -1;
    jvm.onCall(fn::ResumeThread, [&](int call, const void*) {
        if (call == 1) heldAtResume = jvm.liveGlobalReferences();
    });
    Console c = dump();
    EXPECT_GT(heldAtResume, 4);
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_EQ(jvm.taggedObjects().size(), 0u);
    EXPECT_EQ(peldor::testhooks::liveAllocations(), 0);
    // One global reference per entity with a record, each given back.
    EXPECT_GT(jvm.globalReferencesMade(), 4);
    EXPECT_EQ(jvm.calls(fn::DeleteGlobalRef), jvm.globalReferencesMade());
    EXPECT_EQ(jvm.liveGlobalReferences(), 0);
    EXPECT_EQ(jvm.calls(fn::DisposeEnvironment), 0) << "no environment of the dump's own";
    auto d = openVerifiedDump(dumpName(0));
    ASSERT_TRUE(d);
    // Tear-down checks the rest: no tag in any environment, memory, threads.
}

TEST_P(HashModeTest, AbandonedDumpLeavesNoTagNoSuspendedThreadAndNoLeak) {
    richWorld(jvm);
    load();
    useHashMode(GetParam());
    Thread* second = nullptr;
    for (const auto& o : jvm.objects()) {
        auto* t = dynamic_cast<Thread*>(o.get());
        if (t != nullptr && t->name == "worker") second = t;
    }
    jvm.failNth(fn::GetThreadInfo, 1, JVMTI_ERROR_INVALID_THREAD, second);
    Console c = dump();
    EXPECT_NE(c.out.find("Thread main Number of frames 0\nNo thread info 10 \n Detag/deallocate\n"
                         "Resume threads \n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
    EXPECT_EQ(jvm.taggedObjects().size(), 0u);
    EXPECT_EQ(peldor::testhooks::liveAllocations(), 0);
    expectCleanAfterDump(jvm, 0);

    // The JVM goes on, and the next request writes the next file completely.
    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV1.pldr\n", 0), 0u);
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n");
}

// Every allocation of a dump made to fail in turn: the dump either copes
// (a frame buffer, an element table) or is abandoned with its message, and
// in every case leaves nothing behind.
TEST_P(HashModeTest, AllocationFailureAnywhereLeavesNothingBehind) {
    int abandoned = 0;
    bool lastFinished = false;
    bool framelessWorker = false;
    // Each message, printed right before the closing lines of an abandoned dump.
    const std::string closing =
        "Detag/deallocate\nResume threads \nDump abandoned, peldorV0.pldr is incomplete \n";
    struct Message {
        const char* text;
        bool onStderr;
        int seen;
    } messages[] = {{"Problem with malloc \n", false, 0},
                    {"Failed to malloc object \n", false, 0},
                    {"Failed to malloc class \n", false, 0},
                    {"Failed to malloc instance fields\n", false, 0},
                    {"Failed to malloc JClassLoader structure.", true, 0}};
    for (long n = 0; n < 150; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Jvm world;
        withoutAgent();
        richWorld(world);
        Console c = loadAndDump(world, nullptr, [&] {
            if (GetParam() == HashMode::Colliding)
                world.identityHash = [](const Object*) { return 7; };
            peldor::testhooks::failAllocationAfter(n);
        });
        std::string last = lastLine(c.out);
        if (last == "Dump abandoned, peldorV0.pldr is incomplete \n") {
            ++abandoned;
            bool explained = false;
            for (Message& m : messages) {
                bool found = m.onStderr ? c.err == m.text
                                        : c.out.find(m.text + closing) != std::string::npos;
                m.seen += found ? 1 : 0;
                explained |= found;
            }
            EXPECT_TRUE(explained) << c.out << c.err;
            lastFinished = false;
        } else {
            EXPECT_EQ(last, "Finished creating dump file \n") << c.out;
            lastFinished = true;
            // The frame buffer could not be had: the thread is written with 0 frames.
            framelessWorker |=
                c.out.find("Thread worker Number of frames 0\n") != std::string::npos;
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(abandoned, 5);
    for (const Message& m : messages) EXPECT_GT(m.seen, 0) << m.text;
    EXPECT_TRUE(lastFinished) << "the sweep did not get past the dump's last allocation";
    EXPECT_TRUE(framelessWorker);
}

// The queues grow with their message: objectQueue (1) from 100 to 200 and
// 400 while 250 objects wait.
TEST_P(HashModeTest, QueuesGrowWithTheirMessage) {
    Thread& dumping = dumpingThread();
    Class& item = jvm.defineClass("Lapp/Item;");
    std::vector<Value> elements;
    for (int i = 0; i < 250; ++i) elements.push_back(Value::of(&jvm.newObject(item)));
    Class& holder = jvm.defineClass("Lapp/Holder;");
    Method& m = holder.method("m", "()V");
    m.local(0, 5, "items", "[Lapp/Item;", 0);
    dumping.frame(m, 1).local(0, Value::of(&jvm.newArray("[Lapp/Item;", elements)));
    load();
    useHashMode(GetParam());
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    std::regex growth("(\\d+ doubled \\d+ \n)");
    std::string lines;
    for (auto it = std::sregex_iterator(c.out.begin(), c.out.end(), growth);
         it != std::sregex_iterator(); ++it) {
        lines += it->str();
    }
    EXPECT_EQ(lines, "1 doubled 200 \n1 doubled 400 \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
}

// Identity told apart by IsSameObject alone gives the same file, byte for
// byte (but the creation time in the header), as identity by distinct hashes.
TEST_P(HashModeTest, TheFileDoesNotDependOnHowHashesCollide) {
    auto dumpOf = [this](HashMode mode) {
        Jvm world;
        withoutAgent();
        richWorld(world);
        Console c = loadAndDump(world, nullptr, [&] {
            if (mode == HashMode::Colliding) world.identityHash = [](const Object*) { return 7; };
        });
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
        expectCleanAfterDump(world, 0);
        std::ifstream in(dumpName(0), std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        std::filesystem::remove(dumpName(0));
        if (bytes.size() >= 32) std::fill(bytes.begin() + 24, bytes.begin() + 32, 0);
        return bytes;
    };
    const std::vector<std::uint8_t> distinct = dumpOf(HashMode::Distinct);
    ASSERT_GT(distinct.size(), 100u);
    EXPECT_EQ(dumpOf(GetParam()), distinct);
}

INSTANTIATE_TEST_SUITE_P(Hashes, HashModeTest,
                         testing::Values(HashMode::Distinct, HashMode::Colliding), hashModeName);

// The handler's own calls failing: the dump goes on and still ends with
// every thread running, whatever the JVM refused. The dumping thread's tag is
// only ever set (it is told apart by IsSameObject before any tag is read);
// GetTag failing for the other threads leaves them untagged, so suspended.
TEST_F(AgentTest, HandlerCallsFailingLetTheDumpGoOn) {
    struct Case {
        const char* function;
        bool onlyForTheDumpingThread;
    };
    const Case cases[] = {{fn::PushLocalFrame, false},
                          {fn::SuspendThread, false},
                          {fn::GetAllThreads, false},
                          {fn::SetTag, true},
                          {fn::GetTag, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.function);
        Jvm model;
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        Thread& worker = model.newThread("worker");
        Class& app = model.defineClass("Lapp/Main;");
        worker.frame(app.method("run", "()V"), -1);
        model.fail(k.function, JVMTI_ERROR_INTERNAL, k.onlyForTheDumpingThread ? &main : nullptr);
        Console c = loadAndDump(model);
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out;
        EXPECT_EQ(model.calls(fn::SuspendThread, &main), 0)
            << "the dumping thread suspended itself";
    }
}

TEST_F(AgentTest, ResumeThreadFailingEndsTheDumpAllTheSame) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    (void)main;
    load();
    jvm.fail(fn::ResumeThread, JVMTI_ERROR_INTERNAL);
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    EXPECT_EQ(jvm.calls(fn::ResumeThread, &worker), 1);
    EXPECT_TRUE(worker.suspended);  // the JVM refused; nothing more the agent can do
    worker.suspended = false;
}

// A dump file that cannot be made (the working directory removed, which
// stops even root): one message, nothing suspended, and the next request
// tries the same name again.
TEST_F(AgentTest, DumpFileThatCannotBeCreatedSuspendsNothing) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    (void)main;
    load();
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::create_directory("gone");
    std::filesystem::current_path("gone");
    std::filesystem::remove(here / "gone");
    Console c = dump();
    std::filesystem::current_path(here);
    EXPECT_EQ(c.out,
              "Creating dump file peldorV0.pldr\n"
              "Cannot create dump file peldorV0.pldr: No such file or directory \n");
    EXPECT_EQ(jvm.calls(fn::SuspendThread, &worker), 0);
    EXPECT_EQ(jvm.calls(fn::GetCurrentThread), 0);

    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV0.pldr\n", 0), 0u);
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n");
    EXPECT_TRUE(std::filesystem::is_regular_file(dumpName(0)));
}

// Whatever stands under a dump's name (an earlier run's dump, a directory) is
// kept and passed over, with one line, once; the dump goes to the next name.
TEST_F(AgentTest, ANameTakenIsPassedOverAndWhatHoldsItIsKept) {
    Thread& main = dumpingThread();
    (void)main;
    load();
    {
        std::ofstream incident(dumpName(0), std::ios::binary);
        incident << "the dump of the incident";
    }
    std::filesystem::create_directory(dumpName(1));
    Console c = dump();
    EXPECT_EQ(c.out.rfind("peldorV0.pldr to peldorV1.pldr exist and are kept \n"
                          "Creating dump file peldorV2.pldr\n",
                          0),
              0u)
        << c.out;
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    std::ifstream incident(dumpName(0), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(incident)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the dump of the incident");
    EXPECT_TRUE(std::filesystem::is_directory(dumpName(1)));
    auto d = readDump(2);
    ASSERT_TRUE(d);
    expectVerified(*d);

    // The names passed over are not tried, nor told, again.
    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV3.pldr\n", 0), 0u) << next.out;
}

// A runaway dump is stopped by the test: the fake throws out of the agent's
// JVMTI call, which the handler catches and abandons.
struct Runaway {};

// A class whose identity hash cannot be read gets no record, and is not
// written again at every meeting. Its loader's record cannot be completed
// without it: the dump ends there, as when the class's lookup fails while
// the loader's classes are patched.
TEST_F(AgentTest, ClassWithoutIdentityHashIsNeverWritten) {
    Thread& main = dumpingThread();
    Class& app = jvm.defineClass("Lapp/Untaggable;");
    app.staticField("n", "I", Value::ofInt(1));
    main.frame(app.method("run", "()V"), -1);
    jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INTERNAL, &app);
    int signatures = 0;
    Class* klass = &app;
    // Read while the threads are suspended: for a record (the lookup of
    // the few java.base classes the agent calls into reads every loaded
    // class's signature before).
    jvm.onCall(fn::GetClassSignature, [&](int, const void* subject) {
        if (subject == klass && jvm.calls(fn::SuspendThread) > 0 && ++signatures > 50) {
            throw Runaway{};
        }
    });
    load();
    Console c = dump();
    EXPECT_EQ(signatures, 0) << "a class record written without an identity";
    EXPECT_TRUE(std::regex_match(
        c.err, std::regex("Error getting tag from class (0x)?[0-9a-f]+, got error 113\n")))
        << c.err;
    EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
}

TEST_F(AgentTest, LoaderWithoutIdentityHashGetsAtMostOneRecord) {
    Thread& main = dumpingThread();
    Class& loaderType = jvm.defineClass("Lapp/AppLoader;", nullptr, &jvm.loaderClass());
    Loader& loader = jvm.newLoader(loaderType);
    for (const char* name : {"Lapp/A;", "Lapp/B;", "Lapp/C;"}) {
        Class& c = jvm.defineClass(name, &loader);
        main.frame(c.method("run", "()V"), -1);
    }
    jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INTERNAL, &loader);
    load();
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    std::vector<std::int64_t> records;
    for (const pldr::ClassLoader& l : d->loaders()) {
        if (l.classCount == 3) records.push_back(static_cast<std::int64_t>(l.offset));
    }
    EXPECT_LE(records.size(), 1u);
    for (const char* name : {"Lapp/A;", "Lapp/B;", "Lapp/C;"}) {
        const pldr::Class* k = classNamed(*d, name);
        ASSERT_NE(k, nullptr);
        EXPECT_TRUE(k->loader == 0 || (records.size() == 1 && k->loader == records[0])) << name;
    }
}

// Without the capabilities (AddCapabilities failed at load) the dump still
// completes: the JVM refuses source names, tables, locals and monitors, and
// the records carry their defaults.
TEST_F(AgentTest, DumpWithoutCapabilitiesCarriesTheDefaults) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    Class& app = jvm.defineClass("Lapp/Main;");
    app.sourceFile = "Main.java";
    Method& run = app.method("run", "()V").local(0, 10, "n", "I", 0).line(0, 7);
    worker.frame(run, 3).local(0, Value::ofInt(42));
    worker.owned = {&jvm.newObject(jvm.objectClass())};
    (void)main;
    jvm.failNth(fn::AddCapabilities, 1, JVMTI_ERROR_NOT_AVAILABLE);
    Console loaded = load();
    EXPECT_NE(loaded.out.find("can't turn on required capabilites\n"), std::string::npos);
    Console c = dump();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = classNamed(*d, "Lapp/Main;");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->sourceFile, "NoSource");
    ASSERT_EQ(k->methods.size(), 1u);
    EXPECT_EQ(k->methods[0].localCount, 0u);
    EXPECT_EQ(k->methods[0].lineCount, 0u);
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->ownedMonitorCount, 0u);
    EXPECT_EQ((*w->frames())[0].localsTag, pldr::TAG_NO_LOCALS);
}

// A global reference the JVM cannot give (out of memory for handles) leaves
// a thread or an object without provable identity: the dump is abandoned
// with its message, and every reference made before is given back. (The
// first two hold the threads that are suspended; the third and fourth those
// that are written, the rest the records.)
// Every global reference the dump asks for, refused in turn. Those that ask
// the heap for room or hold a chunk's array cost only the array: the chunk
// holds its objects by global references instead and the dump completes;
// any other abandons it with the message. Either way nothing is left behind.
TEST_F(AgentTest, GlobalReferenceRefusedAnywhereLeavesNothing) {
    int abandoned = 0;
    int completedDespiteRefusal = 0;
    const std::string closing =
        "Detag/deallocate\nResume threads \nDump abandoned, peldorV0.pldr is incomplete \n";
    for (int refused = 1; refused < 100; ++refused) {
        SCOPED_TRACE("global reference " + std::to_string(refused));
        Jvm world;
        richWorld(world);
        world.failGlobalRefAt = refused;
        Console c = loadAndDump(world);
        if (lastLine(c.out) == "Finished creating dump file \n") {
            auto d = openVerifiedDump(dumpName(0));
            ASSERT_TRUE(d);
            if (world.globalReferencesMade() < refused) {
                // Past the dump's last global reference: nothing was refused,
                // which is how the loop finds its end.
                world.failGlobalRefAt = 0;
                break;
            }
            ++completedDespiteRefusal;
            continue;
        }
        ++abandoned;
        const bool onStdout =
            c.out.find("No memory for a global reference \n" + closing) != std::string::npos;
        const bool onStderr = c.err == "No memory for a global reference \n" &&
                              c.out.find(closing) != std::string::npos;
        EXPECT_TRUE(onStdout || onStderr) << c.out << c.err;
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(abandoned, 3);
    EXPECT_GT(completedDespiteRefusal, 0);
}

// A symbolic link planted under the dump's name is not followed: what it
// points at is left alone, and the request writes nothing.
TEST_F(AgentTest, ASymbolicLinkUnderTheDumpsNameIsNotFollowed) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    (void)main;
    load();
    {
        std::ofstream precious("precious.txt");
        precious << "keep me";
    }
    std::filesystem::create_symlink("precious.txt", dumpName(0));
    Console c = dump();
    EXPECT_EQ(c.out,
              "Creating dump file peldorV0.pldr\n"
              "Cannot create dump file " +
                  std::filesystem::current_path().string() +
                  "/peldorV0.pldr: is a symbolic link, not followed \n");
    EXPECT_EQ(jvm.calls(fn::SuspendThread, &worker), 0);
    std::ifstream precious("precious.txt");
    std::string text((std::istreambuf_iterator<char>(precious)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep me");

    // A link to nowhere is not followed either (it would create its target),
    // and the next request tries the same name again.
    std::filesystem::remove(dumpName(0));
    std::filesystem::create_symlink("nowhere.pldr", dumpName(0));
    Console dangling = dump();
    EXPECT_EQ(dangling.out, c.out);
    EXPECT_FALSE(std::filesystem::exists("nowhere.pldr"));
}

// The file cannot grow any more (here: the process's file size limit, as a
// full disk would): the dump is abandoned with the reason, the JVM's threads
// run on, and the next request that fits writes its file.
TEST_F(AgentTest, AFileThatCannotGrowAbandonsTheDumpWithTheReason) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    Class& app = jvm.defineClass("Lapp/Big;");
    std::vector<Value> elements(2u << 20, Value::ofLong(-1));  // a 16 MB long[]
    app.staticField("values", "[J", Value::of(&jvm.newArray("[J", elements)));
    main.frame(app.method("run", "()V"), -1);
    load();

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 10u << 20;  // the first 8 MB written out fit, 16 do not
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Console c = dump();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_NE(c.out.find("Error writing dump file peldorV0.pldr: File too large \n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
    EXPECT_EQ(c.out.find("Finished creating dump file"), std::string::npos);
    EXPECT_FALSE(worker.suspended);
    EXPECT_TRUE(std::filesystem::is_regular_file(dumpName(0)));

    app.fields.front()->staticValue = Value{};  // now it fits
    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV1.pldr\n", 0), 0u);
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n");
}

// Not even the file's first write fits (a disk with less than that free):
// said like every other abandon, and no empty file is left under the name.
TEST_F(AgentTest, AFileThatCannotBeWrittenAtAllIsAbandonedAndRemoved) {
    Thread& main = dumpingThread();
    Thread& worker = jvm.newThread("worker");
    Class& app = jvm.defineClass("Lapp/Some;");
    std::vector<Value> elements(2048, Value::ofLong(-1));  // 16 KB, written out at the end
    app.staticField("values", "[J", Value::of(&jvm.newArray("[J", elements)));
    main.frame(app.method("run", "()V"), -1);
    load();
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 8192;  // the console's lines fit, the dump does not
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Console c = dump();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_NE(c.out.find("Error writing dump file peldorV0.pldr: File too large \n"
                         "Detag/deallocate\nResume threads \n"),
              std::string::npos)
        << c.out;
    EXPECT_EQ(lastLine(c.out), "Dump abandoned, peldorV0.pldr is incomplete \n");
    EXPECT_FALSE(std::filesystem::exists(dumpName(0)));
    EXPECT_FALSE(worker.suspended);

    app.fields.front()->staticValue = Value{};  // now it fits
    Console next = dump();
    EXPECT_EQ(next.out.rfind("Creating dump file peldorV1.pldr\n", 0), 0u) << next.out;
    EXPECT_EQ(lastLine(next.out), "Finished creating dump file \n");
}

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// VMDeath waits for a dump that runs (the request monitor, held by the dump)
// and marks the JVM as exiting: no dump starts after it.
TEST_F(AgentTest, NoDumpStartsOnceTheJvmAnnouncedItsDeath) {
    Thread& main = dumpingThread();
    (void)main;
    load();
    ASSERT_TRUE(jvm.callbacks.has_value());
    ASSERT_NE(jvm.callbacks->VMDeath, nullptr);
    int monitorDepth = -1;
    jvm.onCall(fn::RawMonitorEnter, [&](int, const void*) { monitorDepth = jvm.rawMonitorDepth; });
    jvm.callbacks->VMDeath(jvm.jvmtiEnvironment(), jvm.jniEnvironment());
    EXPECT_EQ(jvm.calls(fn::RawMonitorEnter), 1) << "VMDeath did not wait for a running dump";
    EXPECT_EQ(monitorDepth, 0);
    EXPECT_EQ(jvm.rawMonitorDepth, 0);
    Console c = dump();
    EXPECT_EQ(c.out, "The JVM is exiting: no dump \n");
    EXPECT_FALSE(dumpExists(0));
    EXPECT_EQ(jvm.calls(fn::SuspendThread), 0);
}

}  // namespace
}  // namespace fake
