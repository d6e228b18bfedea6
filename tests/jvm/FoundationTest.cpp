// The agent's spine on a real JVM: loading with options, dump files named
// and headed correctly from jcmd and SIGQUIT requests, the progress lines in
// order, a request whose file cannot be created, two requests at once, and
// a JVM that goes on and exits normally.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DumpFiles.h"
#include "DumpedRun.h"
#include "JvmProcess.h"

namespace peldortest {
namespace {

const char UNLIMITED[] = "Unlimited frame depth and reference depth set";

// The lines of one complete dump of `name`, from its "Creating dump file"
// line on; `from` is the index to search from. Returns the index after the
// dump's last line, or 0 (with a failure) when the lines are not there in
// order.
size_t expectDumpLines(const std::vector<std::string>& lines, size_t from,
                       const std::string& name) {
    const std::string opening = "Creating dump file " + name;
    size_t i = from;
    while (i < lines.size() && lines[i] != opening) ++i;
    if (i == lines.size()) {
        ADD_FAILURE() << "no line \"" << opening << "\" after line " << from;
        return 0;
    }
    if (i + 5 > lines.size()) {
        ADD_FAILURE() << "the dump of " << name << " stops after its first line";
        return 0;
    }
    EXPECT_EQ(lines[i + 1], "Get current thread ");
    EXPECT_EQ(lines[i + 2], "Suspend the VM threads ");
    // The thread reference in lower-case hexadecimal, without leading zeros.
    EXPECT_TRUE(std::regex_match(lines[i + 3], std::regex("Current thread is [1-9a-f][0-9a-f]* ")))
        << lines[i + 3];
    EXPECT_EQ(lines[i + 4], "Creating dump ");
    // The writers' lines, then the closing lines.
    size_t j = i + 5;
    while (j < lines.size() && lines[j] != "Detag/deallocate") {
        EXPECT_EQ(lines[j].rfind("Dump abandoned", 0), std::string::npos) << lines[j];
        EXPECT_NE(lines[j], "Get current thread ") << "a second dump inside the dump of " << name;
        ++j;
    }
    if (j + 3 > lines.size()) {
        ADD_FAILURE() << "the dump of " << name << " has no closing lines";
        return 0;
    }
    EXPECT_EQ(lines[j + 1], "Resume threads ");
    EXPECT_EQ(lines[j + 2], "Finished creating dump file ");
    return j + 3;
}

// A finished dump file's header, created between `before` and `after`.
void expectHeader(const std::string& path, std::time_t before, std::time_t after) {
    SCOPED_TRACE(path);
    auto header = readHeader(path);
    ASSERT_TRUE(header) << "missing or shorter than 32 bytes";
    EXPECT_EQ(header->prefix, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(header->version, 1);
    EXPECT_EQ(header->magic, "PELDOR V0.01");
    EXPECT_GE(header->created, static_cast<int64_t>(before));
    EXPECT_LE(header->created, static_cast<int64_t>(after));
    // The thread list follows the header.
    EXPECT_GT(std::filesystem::file_size(path), 32u);
}

JvmConfig idle(std::optional<std::string> options = std::nullopt) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.agentOptions = std::move(options);
    return config;
}

TEST(Foundation, JcmdAndSigquitRequestsWriteNumberedFilesAndTheJvmGoesOn) {
    JvmProcess jvm(idle());
    ASSERT_TRUE(jvm.waitForReady());

    std::time_t t0 = std::time(nullptr);
    std::string first = jvm.dumpWithJcmd();
    std::time_t t1 = std::time(nullptr);
    std::string second = jvm.dumpWithSigquit();
    std::time_t t2 = std::time(nullptr);
    EXPECT_EQ(first, jvm.dumpPath(0));
    EXPECT_EQ(second, jvm.dumpPath(1));
    expectHeader(jvm.dumpPath(0), t0, t1);
    expectHeader(jvm.dumpPath(1), t1, t2);
    expectVerifyClean(jvm.dumpPath(0));
    expectVerifyClean(jvm.dumpPath(1));

    // The JVM still runs Java code, and exits normally.
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);

    const std::string out = jvm.out();
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(out.rfind("PELDOR v0.1 \n" + std::string(UNLIMITED) + "\nready\n", 0), 0u)
        << "the agent's load lines, then the fixture's first line";
    size_t next = expectDumpLines(lines, 3, "peldorV0.pldr");
    // SIGQUIT: HotSpot prints its own thread dump before the agent's dump.
    size_t threadDump = next;
    while (threadDump < lines.size() && lines[threadDump].rfind("Full thread dump", 0) != 0) {
        ++threadDump;
    }
    EXPECT_LT(threadDump, lines.size()) << "no HotSpot thread dump for SIGQUIT";
    next = expectDumpLines(lines, next, "peldorV1.pldr");
    EXPECT_EQ(countOf(out, "Creating dump file "), 2);
    // The unload line comes last, after everything the program printed.
    EXPECT_GT(out.size(), 0u);
    EXPECT_EQ(lines.back(), "Agent released ");
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.find("pong\nbye\nAgent released \n"), std::string::npos);
    EXPECT_EQ(jvm.err(), "");
}

// The options as the JVM hands them over, and the whole console of a JVM
// that only starts and ends.
struct OptionsCase {
    const char* label;
    std::optional<std::string> options;  // nullopt: "-agentpath:<lib>" without "="
    std::string line;                    // the agent's second line
};

void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.label;
}

class AgentOptions : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(AgentOptions, PrintTheLimitsLineAndUnloadAtExit) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Hello";
    config.agentOptions = GetParam().options;
    JvmProcess jvm(config);
    EXPECT_EQ(jvm.waitExit(), 0);
    EXPECT_EQ(jvm.out(), "PELDOR v0.1 \n" + GetParam().line + "\nhello\nAgent released \n");
    EXPECT_EQ(jvm.err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Foundation, AgentOptions,
    ::testing::Values(
        OptionsCase{"none", std::nullopt, UNLIMITED},
        OptionsCase{"empty", std::string(""), UNLIMITED},
        OptionsCase{"tenThree", std::string("10,3"), "Frame Depth 10 ReferenceDepth 3 "},
        OptionsCase{"extraCommas", std::string(",10,,3"), "Frame Depth 10 ReferenceDepth 3 "},
        OptionsCase{"zeros", std::string("0,0"), UNLIMITED},
        OptionsCase{"oneNumber", std::string("10"), UNLIMITED},
        OptionsCase{"notANumber", std::string("abc,7"), "Frame Depth abc ReferenceDepth 7 "}),
    [](const ::testing::TestParamInfo<OptionsCase>& param) { return param.param.label; });

// Limits a user can write that no stack or heap reaches, or that are
// negative: the dump ends, the file is sound and the JVM goes on.
class ExtremeLimits : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtremeLimits, LeaveASoundFileAndARunningJvm) {
    JvmProcess jvm(idle(std::string(GetParam())));
    ASSERT_TRUE(jvm.waitForReady());
    std::string path = jvm.dumpWithJcmd();
    ASSERT_EQ(path, jvm.dumpPath(0));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
    expectVerifyClean(path);
    const std::vector<std::string> lines = splitLines(jvm.out());
    EXPECT_GT(expectDumpLines(lines, 0, "peldorV0.pldr"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Foundation, ExtremeLimits,
                         ::testing::Values("-1,-1", "-5,3", "2147483647,2147483647"));

TEST(Foundation, AFileThatCannotBeCreatedWritesNothingAndTheJvmGoesOn) {
    JvmProcess jvm(idle("10,3"));
    ASSERT_TRUE(jvm.waitForReady());
    // The JVM's working directory goes away under it: even root cannot create
    // a file in a removed directory.
    std::filesystem::remove_all(jvm.workDir());
    ASSERT_FALSE(std::filesystem::exists(jvm.workDir()));

    EXPECT_EQ(jvm.dumpWithJcmd(), jvm.dumpPath(0));
    // No file was created, so the next request tries the same name again.
    EXPECT_EQ(jvm.dumpWithSigquit(), jvm.dumpPath(0));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);

    const std::string out = jvm.out();
    const std::string failure =
        "Creating dump file peldorV0.pldr\n"
        "Cannot create dump file peldorV0.pldr: No such file or directory \n";
    EXPECT_EQ(countOf(out, failure), 2) << out;
    // Nothing suspended, nothing written, nothing to release.
    for (const char* line :
         {"Get current thread \n", "Suspend the VM threads \n", "Creating dump \n",
          "Detag/deallocate\n", "Resume threads \n", "Finished creating dump file \n"}) {
        EXPECT_EQ(countOf(out, line), 0) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(jvm.workDir()));
    EXPECT_EQ(out.rfind("PELDOR v0.1 \nFrame Depth 10 ReferenceDepth 3 \nready\n", 0), 0u);
    EXPECT_NE(out.find("pong\nbye\nAgent released \n"), std::string::npos);
}

TEST(Foundation, ASigquitDuringAJcmdDumpWaitsAndWritesTheNextFile) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Heap";
    config.args = {"200000"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());

    std::time_t t0 = std::time(nullptr);
    CommandResult jcmd;
    std::thread request([&] { jcmd = jvm.jcmd("JVMTI.data_dump"); });
    // The first dump is under way (the threads are suspended) when the
    // signal arrives.
    bool started = jvm.waitForOutput("Creating dump \n");
    jvm.sigquit();
    const std::string atSignal = jvm.out();
    request.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(countOf(atSignal, "Finished creating dump file \n"), 0)
        << "the first dump ended before the signal was sent";
    EXPECT_EQ(jcmd.status, 0) << jcmd.output;
    ASSERT_TRUE(jvm.waitForOutput("Finished creating dump file \n", 2));
    std::time_t t1 = std::time(nullptr);
    expectHeader(jvm.dumpPath(0), t0, t1);
    expectHeader(jvm.dumpPath(1), t0, t1);
    expectVerifyClean(jvm.dumpPath(0));
    expectVerifyClean(jvm.dumpPath(1));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);

    // One dump after the other, never interleaved.
    const std::vector<std::string> lines = splitLines(jvm.out());
    size_t next = expectDumpLines(lines, 0, "peldorV0.pldr");
    ASSERT_GT(next, 0u);
    expectDumpLines(lines, next, "peldorV1.pldr");
}

}  // namespace
}  // namespace peldortest
