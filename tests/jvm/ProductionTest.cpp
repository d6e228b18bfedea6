// The agent in production: loaded into a JVM that runs already (jcmd
// JVMTI.agent_load), a dump when the Java heap is exhausted, and the agent's
// lines in a file or on standard error instead of the application's
// standard output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DumpedRun.h"
#include "Files.h"
#include "JvmProcess.h"
#include "TempDir.h"
#include "pldr/Dump.h"

namespace peldortest {
namespace {

CommandResult pldr(std::vector<std::string> args) {
    args.insert(args.begin(), PELDOR_PLDR_PATH);
    return runCommand(args);
}

bool hasLine(const std::string& text, const std::string& line) {
    std::vector<std::string> lines = splitLines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string lastLine(const std::string& text) {
    std::vector<std::string> lines = splitLines(text);
    return lines.empty() ? "" : lines.back() + "\n";
}

using testsupport::readText;

// Waits until the file holds `text` `count` times.
bool waitForFile(const std::string& path, const std::string& text, int count) {
    const auto deadline = std::chrono::steady_clock::now() + DUMP_TIMEOUT;
    while (countOf(readText(path), text) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::unique_ptr<pldr::Dump> openDump(const std::string& path) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::open(path);
    if (!d) {
        ADD_FAILURE() << path << ": " << d.error().message();
        return nullptr;
    }
    return std::make_unique<pldr::Dump>(std::move(*d));
}

const char ATTACHED_LINE[] = "Attached to a running JVM: no local variables \n";
const char REFUSED_LINE[] = "peldor is loaded in this JVM already: this load is refused \n";

// ---- loaded into a running JVM ---------------------------------------------

// The lock fixture started without the agent, which jcmd then loads: the
// dump verifies, holds every thread with its frames and lines and the heap
// the statics reach, no local variable anywhere, and the monitors, read from
// their own side, make the same deadlocks and lock lines as the JVM's own
// thread dump. A second load, of the same library or a copy, is refused.
TEST(Attach, ADumpAfterAttachingHasThreadsHeapAndMonitorsButNoLocals) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Locks";
    config.withAgent = false;
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    CommandResult load = jvm.jcmd("JVMTI.agent_load " + agentPath());
    ASSERT_EQ(load.status, 0) << load.output;
    EXPECT_NE(load.output.find("return code: 0"), std::string::npos) << load.output;
    ASSERT_TRUE(jvm.waitForOutput(ATTACHED_LINE));
    EXPECT_NE(jvm.out().find(std::string("PELDOR v0.1 \nUnlimited frame depth and reference depth "
                                         "set\n") +
                             ATTACHED_LINE),
              std::string::npos)
        << jvm.out();
    // From JDK 21 on the JVM warns of an agent loaded at run time.
    const bool warned = jvm.err().find("WARNING: A JVM TI agent has been loaded dynamically (" +
                                       agentPath() + ")") != std::string::npos;
    EXPECT_EQ(warned, Jdk::current().feature >= 21) << jvm.err();

    CommandResult print = jvm.jcmd("Thread.print -l");
    ASSERT_EQ(print.status, 0) << print.output;
    const std::string path = jvm.dumpWithJcmd();
    ASSERT_FALSE(path.empty());
    expectVerifyClean(path);
    EXPECT_EQ(countOf(jvm.out(), ATTACHED_LINE), 1) << "said once, at the load";
    auto dump = openDump(path);
    ASSERT_TRUE(dump);

    // No local anywhere; the frames keep their lines.
    auto threads = dump->threads();
    ASSERT_TRUE(threads);
    int javaFrames = 0;
    for (const pldr::Thread& t : *threads) {
        for (const pldr::Frame& f : framesOf(t)) {
            EXPECT_EQ(f.liveCount, 0u) << t.name << " " << f.methodName;
            if (!f.isNative()) {
                ++javaFrames;
                EXPECT_EQ(f.localsTag, pldr::TAG_LOCALS) << "the frame keeps its location";
            }
        }
    }
    EXPECT_GT(javaFrames, 10);
    auto monitorA = threadNamed(*dump, "peldor-monitor-a");
    ASSERT_TRUE(monitorA);
    auto run = frameOf(*monitorA, "run");
    ASSERT_TRUE(run);
    std::smatch printed;
    const std::regex runLine(
        R"(at peldor\.fixtures\.Locks\$MonitorThread\.run\(Locks\.java:(\d+)\))");
    ASSERT_TRUE(std::regex_search(print.output, printed, runLine)) << print.output;
    EXPECT_EQ(*run->line(), std::stoi(printed[1])) << "the line the JVM shows";
    // The heap: the statics' objects and what they reach.
    auto first = staticValue(*dump, "Lpeldor/fixtures/Locks;", "FIRST");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, pldr::ValueKind::Object);
    auto sync = follow(*dump, *staticValue(*dump, "Lpeldor/fixtures/Locks;", "LOCK_A"), {"sync"});
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->kind, pldr::ValueKind::Object);
    // The monitors: who holds what, and who waits, at the dump's moment.
    ASSERT_EQ(monitorA->ownedMonitorCount, 1u);
    EXPECT_EQ(monitorA->ownedMonitor(0), static_cast<int64_t>(first->offset));
    auto second = staticValue(*dump, "Lpeldor/fixtures/Locks;", "SECOND");
    ASSERT_TRUE(second);
    EXPECT_EQ(monitorA->contendedMonitor, static_cast<int64_t>(second->offset));

    for (const char* verb : {"summary", "threads"}) {
        CommandResult r = pldr({verb, path});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(hasLine(r.output, "attached to a running JVM: no local variables")) << r.output;
    }
    CommandResult locks = pldr({"locks", path});
    std::vector<std::string> lockLines = splitLines(locks.output);
    EXPECT_EQ(std::count(lockLines.begin(), lockLines.end(), "deadlock of 2 threads:"), 2)
        << locks.output;
    EXPECT_TRUE(hasLine(locks.output, "  waiting on: \"peldor-waiter\"")) << locks.output;
    CommandResult jstack = pldr({"threads", "--format=jstack", path});
    ASSERT_EQ(jstack.status, 0) << jstack.output;
    EXPECT_EQ(deadlockSection(jstack.output), deadlockSection(print.output))
        << "pldr:\n"
        << jstack.output << "\njcmd:\n"
        << print.output;

    // A second load, and a copy of the library, are refused; the agent
    // loaded first goes on.
    const std::string copy = jvm.path("copy-of-the-agent.so");
    std::filesystem::copy_file(agentPath(), copy);
    for (const std::string& library : {agentPath(), copy}) {
        SCOPED_TRACE(library);
        const int before = countOf(jvm.out(), REFUSED_LINE);
        CommandResult again = jvm.jcmd("JVMTI.agent_load " + library);
        EXPECT_NE(again.output.find("return code: -1"), std::string::npos) << again.output;
        EXPECT_TRUE(jvm.waitForOutput(REFUSED_LINE, before + 1));
    }
    const std::string next = jvm.dumpWithJcmd();
    EXPECT_EQ(next, jvm.dumpPath(1));
    expectVerifyClean(next);
    EXPECT_EQ(countOf(jvm.out(), "Creating dump file "), 2) << "one agent writes each request";
    EXPECT_EQ(jvm.stop(), 0);
}

// A JVM started with the agent refuses it when jcmd loads it again; the
// flag -XX:+EnableDynamicAgentLoading silences the JVM's warning.
TEST(Attach, AJvmStartedWithTheAgentRefusesItAtRunTime) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.jvmArgs = {"-XX:+EnableDynamicAgentLoading"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    CommandResult again = jvm.jcmd("JVMTI.agent_load " + agentPath() + " 10,3");
    EXPECT_NE(again.output.find("return code: -1"), std::string::npos) << again.output;
    ASSERT_TRUE(jvm.waitForOutput(REFUSED_LINE));
    EXPECT_EQ(jvm.out().find("Frame Depth 10"), std::string::npos) << "the options are not taken";
    EXPECT_EQ(jvm.err().find("WARNING"), std::string::npos) << jvm.err();
    const std::string path = jvm.dumpWithJcmd();
    ASSERT_FALSE(path.empty());
    expectVerifyClean(path);
    // Loaded at start-up, the agent reads the locals: no note of it.
    CommandResult summary = pldr({"summary", path});
    EXPECT_EQ(summary.output.find("attached to a running JVM"), std::string::npos)
        << summary.output;
    EXPECT_EQ(jvm.stop(), 0);
}

// ---- a dump on OutOfMemoryError --------------------------------------------

struct Filled {
    std::string answer;  // the fixture's "caught ..." line
    int line = 0;        // of the allocation that failed
};

// "fill": the thread fills the heap, catches the error and answers.
std::optional<Filled> fill(JvmProcess& jvm) {
    const int before = countOf(jvm.out(), "caught ");
    jvm.sendLine("fill");
    if (!jvm.waitForOutput("caught ", before + 1)) return std::nullopt;
    const std::string out = jvm.out();
    const size_t at = out.rfind("caught ");
    Filled f;
    f.answer = out.substr(at, out.find('\n', at) - at);
    std::smatch m;
    static const std::regex line(" at line (\\d+) ");
    if (std::regex_search(f.answer, m, line)) f.line = std::stoi(m[1]);
    return f;
}

void expectTheFillerAsItFailed(const std::string& path, const Filled& filled, int round) {
    expectVerifyClean(path);
    auto dump = openDump(path);
    ASSERT_TRUE(dump);
    auto filler = threadNamed(*dump, "filler");
    ASSERT_TRUE(filler);
    auto frame = frameOf(*filler, "fill");
    ASSERT_TRUE(frame) << "the failing thread's frames";
    EXPECT_EQ(*frame->line(), filled.line);
    auto roundLocal = localNamed(*frame, "round");
    auto label = localNamed(*frame, "label");
    auto mark = localNamed(*frame, "mark");
    auto hoard = localNamed(*frame, "hoard");
    ASSERT_TRUE(roundLocal && label && mark && hoard);
    EXPECT_EQ(roundLocal->value.asInt(), round);
    EXPECT_EQ(stringAt(*dump, static_cast<int64_t>(label->value.offset)), "filling the heap");
    EXPECT_EQ(mark->value.asLong(), 1234567890123LL);
    ASSERT_EQ(hoard->value.kind, pldr::ValueKind::Object);
    auto size = fieldOf(*dump, static_cast<int64_t>(hoard->value.offset), "size");
    ASSERT_TRUE(size);
    EXPECT_GT(*size->asInt(), 10) << "the arrays that filled the heap";
}

// The heap exhausted by a thread with known locals: the dump is written
// inside the JVM's ResourceExhausted event, on that thread, and holds its
// frame at the failing allocation with the locals; the JVM then throws the
// OutOfMemoryError, which the thread catches, and runs on. Once: the next
// exhaustion writes nothing.
TEST(OutOfMemory, TheDumpHoldsTheFailingThreadAndTheJvmThrowsTheErrorAfterIt) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.HeapExhaustion";
    config.jvmArgs = {"-Xmx64m", "-Dpeldor.onOutOfMemory=true"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    EXPECT_NE(jvm.out().find("Dump on OutOfMemoryError: the first \n"), std::string::npos)
        << jvm.out();
    std::optional<Filled> filled = fill(jvm);
    ASSERT_TRUE(filled) << jvm.out();
    EXPECT_EQ(filled->answer.rfind("caught java.lang.OutOfMemoryError: Java heap space after ", 0),
              0u)
        << filled->answer;
    EXPECT_GT(filled->line, 0);
    const std::string out = jvm.out();
    const size_t said =
        out.find("OutOfMemoryError: Java heap space \nCreating dump file peldorV0.pldr\n");
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_LT(out.find("Finished creating dump file \n", said), out.find("caught ", said))
        << "the dump is written before the error is thrown";
    expectTheFillerAsItFailed(jvm.dumpPath(0), *filled, 1);

    std::optional<Filled> again = fill(jvm);
    ASSERT_TRUE(again);
    EXPECT_EQ(countOf(jvm.out(), "Creating dump file "), 1);
    EXPECT_FALSE(std::filesystem::exists(jvm.dumpPath(1)));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
}

// PELDOR_ON_OOM asks for two; the walkers an earlier dump started help.
TEST(OutOfMemory, TheVariableAsksForTwoAndTheWalkersOfAnEarlierDumpHelp) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.HeapExhaustion";
    config.jvmArgs = {"-Xmx64m", "-Dpeldor.threads=4"};
    config.environment = {"PELDOR_ON_OOM=2"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    EXPECT_NE(jvm.out().find("Dump on OutOfMemoryError: the first 2 \n"), std::string::npos);
    ASSERT_FALSE(jvm.dumpWithJcmd().empty());
    for (int round = 1; round <= 3; ++round) {
        std::optional<Filled> filled = fill(jvm);
        ASSERT_TRUE(filled) << jvm.out();
        if (round <= 2) expectTheFillerAsItFailed(jvm.dumpPath(round), *filled, round);
    }
    EXPECT_EQ(countOf(jvm.out(), "OutOfMemoryError: Java heap space \n"), 2);
    EXPECT_EQ(countOf(jvm.out(), "Creating dump file "), 3);
    EXPECT_EQ(jvm.stop(), 0);
}

struct EndingCase {
    const char* name;
    const char* flag;
    int status;
    const char* said;  // the JVM's line
};

class OutOfMemoryEnding : public ::testing::TestWithParam<EndingCase> {};

// With -XX:+ExitOnOutOfMemoryError or -XX:+CrashOnOutOfMemoryError the JVM
// ends on the first exhaustion before it reports it to any agent: no dump.
TEST_P(OutOfMemoryEnding, TheJvmEndsBeforeAnyDump) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.HeapExhaustion";
    config.jvmArgs = {"-Xmx64m", "-Dpeldor.onOutOfMemory=true", GetParam().flag,
                      "-XX:-CreateCoredumpOnCrash", "-XX:ErrorFile=hs_err.log"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    jvm.sendLine("fill");
    EXPECT_EQ(jvm.waitExit(), GetParam().status);
    EXPECT_NE(jvm.out().find(GetParam().said), std::string::npos) << jvm.out() << jvm.err();
    EXPECT_EQ(jvm.out().find("OutOfMemoryError: Java heap space \n"), std::string::npos);
    EXPECT_EQ(jvm.out().find("Creating dump file"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(jvm.dumpPath(0)));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, OutOfMemoryEnding,
    ::testing::Values(EndingCase{"Exit", "-XX:+ExitOnOutOfMemoryError", 3,
                                 "Terminating due to java.lang.OutOfMemoryError: Java heap space"},
                      // Without a core file HotSpot ends with 1 after its fatal-error report.
                      EndingCase{"Crash", "-XX:+CrashOnOutOfMemoryError", 1,
                                 "Aborting due to java.lang.OutOfMemoryError: Java heap space"}),
    [](const ::testing::TestParamInfo<EndingCase>& param) {
        return std::string(param.param.name);
    });

// ---- where the lines go ----------------------------------------------------

// Every line of the agent in the file, appended, made for its owner alone;
// nothing of the agent's on standard output.
TEST(Log, AFileTakesTheAgentsLinesAndStandardOutputNone) {
    // A place of its own, so that a second JVM appends to the same file.
    testsupport::TempDir place("peldor-log-");
    const std::string log = place.file("agent.log");
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.jvmArgs = {"-Dpeldor.log=" + log};
    {
        JvmProcess jvm(config);
        ASSERT_TRUE(jvm.waitForReady());
        for (int n = 1; n <= 2; ++n) {
            CommandResult r = jvm.jcmd("JVMTI.data_dump");
            ASSERT_EQ(r.status, 0) << r.output;
            ASSERT_TRUE(waitForFile(log, "Finished creating dump file \n", n)) << readText(log);
            expectVerifyClean(jvm.dumpPath(n - 1));
        }
        EXPECT_EQ(jvm.stop(), 0);
        EXPECT_EQ(splitLines(jvm.out()), (std::vector<std::string>{"ready", "bye"}));
        EXPECT_EQ(jvm.err(), "");
    }
    const std::string text = readText(log);
    EXPECT_EQ(text.rfind("PELDOR v0.1 \nUnlimited frame depth and reference depth set\n"
                         "Creating dump file peldorV0.pldr\nGet current thread \n",
                         0),
              0u)
        << text;
    EXPECT_EQ(countOf(text, "Creating dump file peldorV1.pldr\n"), 1);
    EXPECT_EQ(lastLine(text), "Agent released \n");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The next JVM appends.
    {
        JvmProcess second(config);
        ASSERT_TRUE(second.waitForReady());
        EXPECT_EQ(second.stop(), 0);
    }
    const std::string both = readText(log);
    EXPECT_EQ(both.rfind(text, 0), 0u);
    EXPECT_EQ(both.substr(text.size()),
              "PELDOR v0.1 \nUnlimited frame depth and reference depth set\nAgent released \n");
}

TEST(Log, TheVariableSendsTheLinesToStandardError) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.environment = {"PELDOR_LOG=stderr"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    CommandResult r = jvm.jcmd("JVMTI.data_dump");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto deadline = std::chrono::steady_clock::now() + DUMP_TIMEOUT;
    while (countOf(jvm.err(), "Finished creating dump file \n") < 1 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(countOf(jvm.err(), "Finished creating dump file \n"), 1) << jvm.err();
    EXPECT_EQ(jvm.err().rfind("PELDOR v0.1 \nUnlimited frame depth and reference depth set\n", 0),
              0u)
        << jvm.err();
    expectVerifyClean(jvm.dumpPath(0));
    EXPECT_EQ(jvm.stop(), 0);
    EXPECT_EQ(splitLines(jvm.out()), (std::vector<std::string>{"ready", "bye"}));
}

}  // namespace
}  // namespace peldortest
