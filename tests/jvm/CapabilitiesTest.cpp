// The capability setting on a real JVM: read at load, before any Java code
// runs, from the system property as the command line gives it and from the
// environment; and a dump with every capability asked for.
//
// Which capabilities are asked for in each setting is checked against the
// fake JVM (tests/fake/LoadTest.cpp): a real JVM shows them only by how fast
// its exceptions are, which bench/idle.sh measures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DumpedRun.h"
#include "JvmProcess.h"

namespace peldortest {
namespace {

const char VERSION_LINE[] = "PELDOR v0.1 \n";
const char UNLIMITED[] = "Unlimited frame depth and reference depth set\n";
const char ALL[] = "Capabilities all, exception events included \n";

// `java -version` with the agent, in an environment cleared of the settings
// and given `environment` (NAME=VALUE each), with `jvmArgs` before -version.
CommandResult versionWithAgent(const std::vector<std::string>& environment,
                               const std::vector<std::string>& jvmArgs) {
    std::vector<std::string> argv = {"/usr/bin/env",      "-u", "PELDOR_CAPABILITIES", "-u",
                                     "JAVA_TOOL_OPTIONS", "-u", "JDK_JAVA_OPTIONS"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(Jdk::current().java());
    argv.push_back("-agentpath:" + agentPath());
    argv.insert(argv.end(), jvmArgs.begin(), jvmArgs.end());
    argv.push_back("-version");
    return runCommand(argv);
}

TEST(Capabilities, TheSettingComesFromTheCommandLineOrTheEnvironmentAtLoad) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::vector<std::string> jvmArgs;
        std::string said;  // between the version line and the limits line
    };
    const std::string all = ALL;
    const Case cases[] = {
        {"nothing set", {}, {}, ""},
        {"-D on the command line", {}, {"-Dpeldor.capabilities=all"}, all},
        {"-D in JAVA_TOOL_OPTIONS", {"JAVA_TOOL_OPTIONS=-Dpeldor.capabilities=all"}, {}, all},
        {"-D in JDK_JAVA_OPTIONS", {"JDK_JAVA_OPTIONS=-Dpeldor.capabilities=all"}, {}, all},
        {"the environment variable", {"PELDOR_CAPABILITIES=all"}, {}, all},
        {"the property before the variable",
         {"PELDOR_CAPABILITIES=all"},
         {"-Dpeldor.capabilities=default"},
         ""},
        {"a wrong property",
         {},
         {"-Dpeldor.capabilities=exceptions"},
         "peldor.capabilities=exceptions is neither all nor default: it is not used \n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CommandResult r = versionWithAgent(k.environment, k.jvmArgs);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(VERSION_LINE + k.said + UNLIMITED), std::string::npos) << r.output;
        EXPECT_EQ(countOf(r.output, "Capabilities all"), k.said == all ? 1 : 0) << r.output;
        EXPECT_EQ(countOf(r.output, "can't turn on required capabilites"), 0) << r.output;
    }
}

// With every capability asked for, as the agent always did before, a dump is
// complete and the JVM goes on.
TEST(Capabilities, ADumpWithEveryCapabilityIsWrittenAndVerifies) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.jvmArgs = {"-Dpeldor.capabilities=all"};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    EXPECT_EQ(jvm.dumpWithJcmd(), jvm.dumpPath(0));
    expectVerifyClean(jvm.dumpPath(0));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    EXPECT_EQ(jvm.stop(), 0);
    EXPECT_EQ(jvm.out().rfind(std::string(VERSION_LINE) + ALL + UNLIMITED + "ready\n", 0), 0u)
        << jvm.out();
}

}  // namespace
}  // namespace peldortest
