// A dump never takes the JVM hostage and changes nothing of the heap it
// writes: whatever the application's threads hold at the moment they are
// suspended (the Thread class's monitor, a class loader's lock for a class
// name) and whatever request comes while a dump runs, every dump finishes,
// and the application runs on after it; and no garbage collection starts
// inside a dump.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DumpedRun.h"
#include "JvmProcess.h"

namespace peldortest {
namespace {

constexpr Millis BOUND{120000};

// The fixture's rounds so far ("progress N"), -1 when it does not answer.
long progressOf(JvmProcess& jvm) {
    const std::string before = jvm.out();
    jvm.sendLine("progress");
    if (!jvm.waitForOutput("progress ", countOf(before, "progress ") + 1, Millis(30000))) return -1;
    const std::string out = jvm.out();
    const std::size_t at = out.rfind("progress ");
    return std::stol(out.substr(at + 9));
}

struct HeldCase {
    const char* name;
    const char* what;  // Contention's argument
};

class HeldLockTest : public ::testing::TestWithParam<HeldCase> {};

// Four threads take the lock again and again; ten dumps suspend them where
// they happen to be, often holding it. Each dump finishes, verifies, and
// the threads go on after the last.
TEST_P(HeldLockTest, EveryDumpFinishesAndTheApplicationGoesOn) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Contention";
    config.args = {GetParam().what};
    config.jvmArgs = {"-Dpeldor.threads=8"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    for (int n = 0; n < 10; ++n) {
        CommandResult jcmd = jvm.jcmd("JVMTI.data_dump", BOUND);
        ASSERT_FALSE(jcmd.timedOut) << "dump " << n << " did not finish";
        ASSERT_EQ(jcmd.status, 0) << jcmd.output;
        ASSERT_TRUE(jvm.waitForOutput("Finished creating dump file \n", n + 1, BOUND));
    }
    for (int n = 0; n < 10; n += 3) expectVerifyClean(jvm.dumpPath(n));
    const long before = progressOf(jvm);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(progressOf(jvm), before) << "the threads did not run on after the dumps";
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
    EXPECT_EQ(countOf(jvm.out(), "Dump abandoned"), 0) << jvm.out();
}

INSTANTIATE_TEST_SUITE_P(Locks, HeldLockTest,
                         ::testing::Values(HeldCase{"ThreadClassMonitor", "threads"},
                                           HeldCase{"ClassLoadingLock", "classes"}),
                         [](const ::testing::TestParamInfo<HeldCase>& param) {
                             return std::string(param.param.name);
                         });

// A SIGQUIT while a jcmd dump of a big heap runs: HotSpot's own thread dump
// and its deadlock search run first on the Signal Dispatcher, which then
// waits for the running dump. Both dumps finish, one after the other.
TEST(Hostage, ASigquitDuringABigJcmdDumpWaitsForItAndBothFinish) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Heap";
    config.args = {"2000000"};
    config.jvmArgs = {"-Dpeldor.threads=8"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    for (int round = 0; round < 2; ++round) {
        CommandResult jcmd;
        std::thread request([&] { jcmd = jvm.jcmd("JVMTI.data_dump", BOUND); });
        const bool started = jvm.waitForOutput("Creating dump \n", 2 * round + 1, BOUND);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        jvm.sigquit();
        request.join();
        ASSERT_TRUE(started);
        ASSERT_FALSE(jcmd.timedOut) << "the jcmd dump did not finish";
        EXPECT_EQ(jcmd.status, 0) << jcmd.output;
        ASSERT_TRUE(jvm.waitForOutput("Finished creating dump file \n", 2 * round + 2, BOUND))
            << "the dump the signal asked for did not finish";
    }
    expectVerifyClean(jvm.dumpPath(0));
    expectVerifyClean(jvm.dumpPath(3));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
}

// The dump allocates nothing in the Java heap while the application stands
// still, so that no collection runs inside it and the dump shows no
// collector's state that no Java code sees. A young generation small enough
// that the dump's own allocations would fill it shows one.
TEST(SideEffects, NoCollectionRunsInsideADump) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Heap";
    config.args = {"300000"};
    config.jvmArgs = {"-Dpeldor.threads=8", "-XX:+UseSerialGC", "-Xmn6m", "-Xlog:gc:stdout"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    for (int n = 0; n < 3; ++n) ASSERT_FALSE(jvm.dumpWithJcmd().empty());
    EXPECT_EQ(jvm.stop(), 0);
    const std::regex collection("\\[gc\\s*\\] GC\\(\\d+\\) Pause");
    bool inside = false;
    int dumps = 0;
    for (const std::string& line : splitLines(jvm.out())) {
        if (line == "Creating dump ") {
            inside = true;
            ++dumps;
        }
        if (line == "Resume threads ") inside = false;
        EXPECT_FALSE(inside && std::regex_search(line, collection))
            << "a collection inside dump " << dumps << ": " << line;
    }
    EXPECT_EQ(dumps, 3);
}

}  // namespace
}  // namespace peldortest
