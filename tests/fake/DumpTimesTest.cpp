// The times of a dump's parts: one line at the end of the dump when the
// system property peldor.times or PELDOR_TIMES (read at load) asks for it,
// none otherwise, and every other line as without the setting.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "AgentTest.h"
#include "base/Memory.h"

namespace fake {
namespace {

// PELDOR_TIMES for the length of a test.
class EnvironmentTimes {
  public:
    explicit EnvironmentTimes(const char* value) { ::setenv("PELDOR_TIMES", value, 1); }
    ~EnvironmentTimes() { ::unsetenv("PELDOR_TIMES"); }
    EnvironmentTimes(const EnvironmentTimes&) = delete;
    EnvironmentTimes& operator=(const EnvironmentTimes&) = delete;
};

// The console without the times line, and without the one line that
// differs between any two runs (the dumping thread's address).
std::string withoutTimes(const std::string& out) {
    const std::string rest = std::regex_replace(out, std::regex("Dump times in ms: [^\n]*\n"), "");
    return std::regex_replace(rest, std::regex("Current thread is [0-9a-f]+ \n"), "");
}

const std::regex& timesLine() {
    static const std::regex line(
        "Dump times in ms: file [0-9]+\\.[0-9], prepare [0-9]+\\.[0-9], suspend [0-9]+\\.[0-9], "
        "threads [0-9]+\\.[0-9], walk [0-9]+\\.[0-9], loaders [0-9]+\\.[0-9], close "
        "[0-9]+\\.[0-9], release [0-9]+\\.[0-9], resume [0-9]+\\.[0-9], after [0-9]+\\.[0-9]; "
        "pause [0-9]+\\.[0-9], class records [0-9]+\\.[0-9] \n");
    return line;
}

class DumpTimesTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        ::unsetenv("PELDOR_TIMES");
    }
    // A JVM of two threads, one holding two objects.
    static void build(Jvm& world) {
        Thread& main = world.newThread("main");
        world.setCurrentThread(&main);
        Thread& worker = world.newThread("worker");
        Class& holder = world.defineClass("Lapp/Holder;");
        Field& next = holder.field("next", "Lapp/Holder;");
        Object& first = world.newObject(holder);
        first.set(next, Value::of(&world.newObject(holder)));
        worker.owned = {&first};
    }
};

// Which source wins, and what a value that is no choice says: the line is
// the dump's last, after the line that ends it, and nothing else changes.
TEST_F(DumpTimesTest, TheLineComesWhereTheSettingAsksAndChangesNothingElse) {
    struct Case {
        const char* environment;  // at load
        const char* property;     // at the dump
        bool line;
        const char* said;  // besides the usual lines, at load or at the dump
    };
    const Case cases[] = {
        {nullptr, nullptr, false, ""},
        {nullptr, "true", true, ""},
        {nullptr, "1", true, ""},
        {"true", nullptr, true, ""},
        {"1", "false", false, ""},
        {"true", "0", false, ""},
        {nullptr, "yes", false, "peldor.times is neither true nor false: it is not used \n"},
        {"true", "yes", true, "peldor.times is neither true nor false: it is not used \n"},
        {"often", nullptr, false, "PELDOR_TIMES=often is neither true nor false: false is used \n"},
    };
    std::string plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment ? c.environment : "-") + " / " +
                     (c.property ? c.property : "-"));
        Jvm world;
        build(world);
        if (c.property != nullptr) world.systemProperties["peldor.times"] = c.property;
        std::optional<EnvironmentTimes> environment;
        if (c.environment != nullptr) environment.emplace(c.environment);
        withoutAgent();
        std::remove(dumpName().c_str());
        Console loaded = loadInto(world, nullptr);
        const long before = peldor::testhooks::liveAllocations();
        Console dumped = dumpIn(world);
        expectCleanAfterDump(world, before);
        const std::string out = loaded.out + dumped.out;
        if (c.line) {
            EXPECT_TRUE(std::regex_match(lastLine(dumped.out), timesLine())) << dumped.out;
        } else {
            EXPECT_EQ(lastLine(dumped.out), "Finished creating dump file \n") << dumped.out;
        }
        EXPECT_EQ(withoutTimes(out).find("Dump times"), std::string::npos) << out;
        // Every other line as without any setting, the message of the case aside.
        std::string rest = withoutTimes(out);
        if (*c.said != '\0') {
            const std::size_t at = rest.find(c.said);
            ASSERT_NE(at, std::string::npos) << out;
            rest.erase(at, std::string(c.said).size());
        }
        if (plain.empty()) plain = rest;
        EXPECT_EQ(rest, plain);
        auto d = readDump();
        ASSERT_TRUE(d);
        expectVerified(*d);
    }
}

}  // namespace
}  // namespace fake
