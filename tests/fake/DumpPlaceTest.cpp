// Where a dump file goes and who may read it: the directory setting (the
// system property peldor.dir, else PELDOR_DIR), its one line when the
// directory cannot be used, and the file's mode whatever the umask.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AgentTest.h"

namespace fake {
namespace {

namespace fs = std::filesystem;

// PELDOR_DIR for the length of a test.
class EnvironmentDirectory {
  public:
    explicit EnvironmentDirectory(const std::string& value) {
        ::setenv("PELDOR_DIR", value.c_str(), 1);
    }
    ~EnvironmentDirectory() { ::unsetenv("PELDOR_DIR"); }
    EnvironmentDirectory(const EnvironmentDirectory&) = delete;
    EnvironmentDirectory& operator=(const EnvironmentDirectory&) = delete;
};

class DumpPlaceTest : public AgentTest {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        ::unsetenv("PELDOR_DIR");
        here = fs::current_path().string();
        Thread& main = dumpingThread();
        (void)main;
        worker = &jvm.newThread("worker");
    }
    std::string here;
    Thread* worker = nullptr;
};

// Modes as the owner sees them with ls -l.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(DumpPlaceTest, ADumpFileIsTheOwnersAloneWhateverTheUmask) {
    load();
    int number = 0;
    // 0277 would take the owner's own read and write away as well.
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0), mode_t(0277)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t saved = ::umask(mask);
        Console c = dump();
        ::umask(saved);
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
        EXPECT_EQ(modeOf(dumpName(number)), 0600u);
        ++number;
    }
}

// The property, read at each dump, comes first; the environment variable
// next; a relative directory is taken from the JVM's current directory and
// said as an absolute path.
TEST_F(DumpPlaceTest, TheDumpDirectoryIsThePropertyElseTheEnvironmentVariable) {
    fs::create_directories("from-property");
    fs::create_directories("from-environment");
    struct Case {
        std::optional<std::string> property;
        const char* environment;
        std::string directory;  // where the file must be
    };
    const Case cases[] = {
        {std::nullopt, nullptr, here},
        {std::nullopt, "from-environment", here + "/from-environment"},
        {"from-property", "from-environment", here + "/from-property"},
        {here + "/from-property/", nullptr, here + "/from-property/"},
    };
    int reads = 0, readsWhileSuspended = 0;
    jvm.onCall(fn::GetStringUTFChars, [&](int, const void*) {
        ++reads;
        if (worker->suspended) ++readsWhileSuspended;
    });
    load();
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        jvm.systemProperties.clear();
        if (c.property) jvm.systemProperties["peldor.dir"] = *c.property;
        std::optional<EnvironmentDirectory> environment;
        if (c.environment != nullptr) environment.emplace(c.environment);
        Console console = dump();
        const std::string name = dumpName(number);
        EXPECT_EQ(lastLine(console.out), "Finished creating dump file \n");
        EXPECT_TRUE(fs::is_regular_file(fs::path(c.directory) / name)) << console.out;
        const std::string said = "Dump directory " + c.directory + " \n";
        const bool set = c.property || c.environment != nullptr;
        EXPECT_EQ(console.out.rfind((set ? said : "") + "Creating dump file " + name + "\n", 0), 0u)
            << console.out;
        auto d = openVerifiedDump(c.directory + "/" + name);
        ASSERT_TRUE(d);
        ++number;
    }
    // The property was read before anything was suspended.
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(readsWhileSuspended, 0);
}

// A directory that cannot be used: one line with the absolute path and the
// reason, nothing suspended, no file anywhere, and the next request, with
// the directory put right, writes file 0.
TEST_F(DumpPlaceTest, ADirectoryThatCannotBeUsedIsSaidInOneLineAndNothingIsSuspended) {
    { std::ofstream("a-file") << "not a directory"; }
    struct Case {
        std::string setting;
        std::string line;
    };
    const Case cases[] = {
        {"missing", "Cannot use dump directory " + here + "/missing: No such file or directory \n"},
        {here + "/a-file", "Cannot use dump directory " + here + "/a-file: not a directory \n"},
        {"a-file/below", "Cannot use dump directory " + here + "/a-file/below: Not a directory \n"},
    };
    load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        jvm.systemProperties["peldor.dir"] = c.setting;
        Console console = dump();
        EXPECT_EQ(console.out, c.line);
        EXPECT_EQ(console.err, "");
        EXPECT_EQ(jvm.calls(fn::SuspendThread, worker), 0);
    }
    EXPECT_FALSE(fs::exists(dumpName(0)));

    // Unless run by root, whom no mode stops: a directory without write permission.
    fs::create_directories("locked");
    fs::permissions("locked", fs::perms::owner_read | fs::perms::owner_exec);
    jvm.systemProperties["peldor.dir"] = "locked";
    Console locked = dump();
    if (::geteuid() != 0) {
        EXPECT_EQ(locked.out,
                  "Cannot use dump directory " + here + "/locked: Permission denied \n");
    }
    fs::permissions("locked", fs::perms::owner_all);
    const int next = fs::exists("locked/" + dumpName(0)) ? 1 : 0;

    fs::create_directories("missing");
    jvm.systemProperties["peldor.dir"] = "missing";
    Console fixed = dump();
    EXPECT_EQ(lastLine(fixed.out), "Finished creating dump file \n");
    EXPECT_TRUE(fs::is_regular_file("missing/" + dumpName(next)));
}

// The property cannot be read (the JVM refuses a step of System.getProperty):
// the environment variable or the current directory is used, and nothing of
// the attempt is left behind (checked after every test).
TEST_F(DumpPlaceTest, APropertyThatCannotBeReadLeavesTheOtherSettings) {
    fs::create_directories("from-environment");
    EnvironmentDirectory environment("from-environment");
    jvm.systemProperties["peldor.dir"] = "elsewhere";
    load();
    int number = 0;
    for (const char* step : {fn::FindClass, fn::GetStaticMethodID, fn::NewStringUTF,
                             fn::CallStaticObjectMethodV, fn::GetStringUTFChars}) {
        SCOPED_TRACE(step);
        jvm.clearFailures();
        jvm.fail(step, 1);
        Console c = dump();
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
        EXPECT_TRUE(fs::is_regular_file("from-environment/" + dumpName(number))) << c.out;
        ++number;
    }
    jvm.clearFailures();
}

// What the agent says of a file that cannot be created names where it
// tried: the absolute path, in the directory set or the current one.
TEST_F(DumpPlaceTest, AFileThatCannotBeCreatedIsNamedByItsAbsolutePath) {
    fs::create_directories("dumps");
    fs::create_symlink("../precious.txt", "dumps/" + dumpName(0));
    fs::create_symlink("precious.txt", dumpName(0));
    load();
    Console inCurrent = dump();
    EXPECT_EQ(inCurrent.out,
              "Creating dump file peldorV0.pldr\n"
              "Cannot create dump file " +
                  here + "/peldorV0.pldr: is a symbolic link, not followed \n");
    jvm.systemProperties["peldor.dir"] = "dumps";
    Console inSet = dump();
    EXPECT_EQ(inSet.out, "Dump directory " + here +
                             "/dumps \n"
                             "Creating dump file peldorV0.pldr\n"
                             "Cannot create dump file " +
                             here + "/dumps/peldorV0.pldr: is a symbolic link, not followed \n");
    EXPECT_FALSE(fs::exists("precious.txt"));
}

}  // namespace
}  // namespace fake
