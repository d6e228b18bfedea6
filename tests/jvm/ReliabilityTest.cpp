// What a dump must not do to the JVM it runs in, on a real JVM: let threads
// run on that start while it runs, die when the JVM exits under it, overflow
// its stack on nested arrays, or overwrite the dump of an earlier run.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "DumpedRun.h"
#include "pldr/Format.h"

namespace peldortest {
namespace {

JvmConfig reliability(std::vector<std::string> args, std::optional<std::string> options = {}) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Reliability";
    config.args = std::move(args);
    config.agentOptions = std::move(options);
    return config;
}

std::optional<pldr::Dump> openDump(const std::string& path) {
    auto d = pldr::Dump::open(path);
    if (!d) {
        ADD_FAILURE() << path << ": " << d.error().message();
        return std::nullopt;
    }
    return std::move(*d);
}

// "count BEATS STARTED": the heartbeat and the relay, as the fixture sees them.
std::optional<std::pair<long long, long long>> counters(JvmProcess& jvm) {
    int before = countOf(jvm.out(), "count ");
    jvm.sendLine("count");
    if (!jvm.waitForOutput("count ", before + 1)) return std::nullopt;
    std::string out = jvm.out();
    std::smatch m;
    std::string last = out.substr(out.rfind("count "));
    if (!std::regex_search(last, m, std::regex("count (\\d+) (\\d+)"))) return std::nullopt;
    return std::make_pair(std::stoll(m[1]), std::stoll(m[2]));
}

// A relay of short-lived threads, each starting the next: threads started
// while the dump suspends the others, or while it writes, are held too. The
// relay's counter in the dump (read after the whole heap) is where the
// newest listed relay thread left it, every thread but the dumping one is
// suspended in the dump, and after the dump everything runs again.
TEST(Reliability, ThreadsStartedDuringTheDumpAreHeldUntilItEnds) {
    JvmProcess jvm(reliability({"relay"}));
    ASSERT_TRUE(jvm.waitForReady());
    std::string path = jvm.dumpWithJcmd();
    ASSERT_FALSE(path.empty());
    auto d = openDump(path);
    ASSERT_TRUE(d);
    auto threads = d->threads();
    ASSERT_TRUE(threads) << threads.error().message();
    long long newest = 0;
    int running = 0;
    for (const pldr::Thread& t : *threads) {
        std::string name(t.name);
        if (name.rfind("relay-", 0) == 0) newest = std::max(newest, std::stoll(name.substr(6)));
        if ((t.state & pldr::THREAD_STATE_SUSPENDED) == 0) {
            ++running;
            EXPECT_EQ(name, "Attach Listener") << "a thread ran during the dump";
        }
    }
    EXPECT_EQ(running, 1);
    ASSERT_GT(newest, 0);
    auto started = staticValue(*d, "Lpeldor/fixtures/Reliability;", "started");
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->asLong());
    EXPECT_LE(*started->asLong(), newest + 1) << "the relay went on during the dump";
    EXPECT_GE(*started->asLong(), newest - 1);

    auto before = counters(jvm);
    ASSERT_TRUE(before);
    std::this_thread::sleep_for(Millis(300));
    auto after = counters(jvm);
    ASSERT_TRUE(after);
    EXPECT_GT(after->first, before->first) << "the heartbeat stands still after the dump";
    EXPECT_GT(after->second, before->second) << "the relay stands still after the dump";
    EXPECT_EQ(jvm.stop(), 0);
    expectVerifyClean(path);
}

// A thread that calls System.exit as soon as it sees a dump (the heartbeat
// or the relay standing still): the JVM exits as asked, after the dump, which
// is complete; nothing crashes.
TEST(Reliability, SystemExitFromAThreadDuringTheDumpWaitsForIt) {
    JvmProcess jvm(reliability({"exit"}));
    ASSERT_TRUE(jvm.waitForReady());
    std::string path = jvm.dumpWithSigquit();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(jvm.waitExit(), 42) << jvm.out() << jvm.err();
    EXPECT_EQ(jvm.out().find("A fatal error has been detected"), std::string::npos) << jvm.out();
    EXPECT_NE(jvm.out().find("Finished creating dump file \n"), std::string::npos) << jvm.out();
    expectVerifyClean(path);
}

// A chain of 10^6 Object[][], each held in the only element of the one
// before: written without recursion, the JVM lives and the dump verifies,
// with every level (no limit) or the levels within the reference limit.
struct ChainCase {
    const char* label;
    std::optional<std::string> options;
    long long levels;  // object array records along the chain
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.label;
}

class NestedArrayChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(NestedArrayChain, IsWrittenWhole) {
    constexpr long long CHAIN = 1000000;
    JvmProcess jvm(reliability({"chain", std::to_string(CHAIN)}, GetParam().options));
    ASSERT_TRUE(jvm.waitForReady());
    std::string path = jvm.dumpWithJcmd();
    ASSERT_FALSE(path.empty());
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
    expectVerifyClean(path);

    auto d = openDump(path);
    ASSERT_TRUE(d);
    auto v = staticValue(*d, "Lpeldor/fixtures/Reliability;", "chain");
    ASSERT_TRUE(v);
    long long levels = 0;
    pldr::Value at = *v;
    while (at.kind == pldr::ValueKind::Array) {
        auto a = d->array(*at.arrayOffset());
        ASSERT_TRUE(a) << a.error().message();
        ASSERT_EQ(a->length, 1u);
        ++levels;
        auto e = a->element(0);
        ASSERT_TRUE(e) << e.error().message();
        at = *e;
    }
    EXPECT_EQ(levels, GetParam().levels);
    // The end: the last array's null element (entry 0), or the null record
    // of the first level beyond the limit.
    EXPECT_TRUE(at.isNull());
}

INSTANTIATE_TEST_SUITE_P(Reliability, NestedArrayChain,
                         ::testing::Values(ChainCase{"unlimited", std::nullopt, 1000000},
                                           ChainCase{"depth1000", std::string("0,1000"), 1000}),
                         [](const ::testing::TestParamInfo<ChainCase>& param) {
                             return param.param.label;
                         });

// The dump of an earlier run (of the incident, say) in the working directory
// is kept: the new run's first dump passes over its name, says so once, and
// takes the next.
TEST(Reliability, TheDumpOfAnEarlierRunIsNeverOverwritten) {
    JvmProcess jvm(reliability({"chain", "1"}));
    ASSERT_TRUE(jvm.waitForReady());
    {
        std::ofstream incident(jvm.dumpPath(0), std::ios::binary);
        incident << "the dump of the incident";
    }
    std::string first = jvm.dumpWithJcmd();
    EXPECT_EQ(first, jvm.dumpPath(1));
    std::string second = jvm.dumpWithJcmd();
    EXPECT_EQ(second, jvm.dumpPath(2));
    EXPECT_EQ(jvm.stop(), 0);
    EXPECT_EQ(countOf(jvm.out(),
                      "peldorV0.pldr exists and is kept \nCreating dump file "
                      "peldorV1.pldr\n"),
              1)
        << jvm.out();
    EXPECT_EQ(countOf(jvm.out(), "exists and is kept"), 1);
    std::ifstream incident(jvm.dumpPath(0), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(incident)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text == "the dump of the incident") << "overwritten: " << text.size() << " bytes";
    expectVerifyClean(first);
    expectVerifyClean(second);
}

}  // namespace
}  // namespace peldortest
