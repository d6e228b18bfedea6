// What `pldr hprof` and `pldr redact` do with the file they are told to
// write: never the dump they read, by any name; never through a symbolic
// link; never over an existing file without --force; the owner's alone,
// whatever the umask; and nothing left when they fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Cli.h"
#include "Files.h"
#include "Sample.h"
#include "TempDir.h"

using namespace dumptest;
using testsupport::readText;
using testsupport::writeBytes;
namespace fs = std::filesystem;

namespace {

unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class OutputTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        in = dir + "/in.pldr";
        dump = makeSample().w.bytes;
        writeBytes(in, dump);
    }
    PldrRun run(const std::string& out, bool force = false) {
        std::vector<std::string> args{GetParam()};
        if (force) args.push_back("--force");
        args.push_back(in);
        args.push_back(out);
        return runPldr(args);
    }
    std::string refusal(const std::string& out, const std::string& why) const {
        return "pldr " + std::string(GetParam()) + ": refusing to write " + out + ": " + why + "\n";
    }
    void expectInputIntact() const {
        const std::string now = readText(in);
        EXPECT_TRUE(now == std::string(dump.begin(), dump.end())) << "the dump was changed";
    }

    testsupport::TempDir place{"pldr-output-"};
    std::string dir = place.path(), in;
    std::vector<uint8_t> dump;
};

// The dump being read, by its own name, another path, a hard or a symbolic
// link: refused, even with --force, and the dump is as it was.
TEST_P(OutputTest, TheDumpBeingReadIsNeverWritten) {
    ASSERT_EQ(::link(in.c_str(), (dir + "/hard.pldr").c_str()), 0);
    fs::create_symlink("in.pldr", dir + "/soft.pldr");
    fs::create_symlink("nowhere.pldr", dir + "/dangling.pldr");
    const std::string reading = "it is the dump being read, " + in;
    const std::string link = "it is a symbolic link (not followed)";
    struct Case {
        std::string out;
        std::string why;
    };
    const Case cases[] = {{in, reading},
                          {dir + "/./in.pldr", reading},
                          {dir + "/hard.pldr", reading},
                          {dir + "/soft.pldr", link},
                          {dir + "/dangling.pldr", link}};
    for (const Case& c : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(c.out + (force ? " --force" : ""));
            PldrRun r = run(c.out, force);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.err, refusal(c.out, c.why));
            EXPECT_EQ(r.out, "");
            expectInputIntact();
        }
    }
    EXPECT_FALSE(fs::exists(dir + "/nowhere.pldr"));
    EXPECT_EQ(namesIn(dir),
              (std::vector<std::string>{"dangling.pldr", "hard.pldr", "in.pldr", "soft.pldr"}));
}

// An existing file stays unless --force is given; a directory stays always.
TEST_P(OutputTest, AnExistingFileIsReplacedOnlyWithForce) {
    const std::string out = dir + "/out";
    { std::ofstream(out) << "keep me"; }
    PldrRun kept = run(out);
    EXPECT_EQ(kept.code, 2);
    EXPECT_EQ(kept.err, refusal(out, "it exists (--force replaces it)"));
    EXPECT_EQ(readText(out), "keep me");

    PldrRun replaced = run(out, true);
    EXPECT_EQ(replaced.code, 0) << replaced.err;
    EXPECT_NE(readText(out), "keep me");
    EXPECT_EQ(modeOf(out), 0600u);

    fs::create_directory(dir + "/folder");
    PldrRun folder = run(dir + "/folder", true);
    EXPECT_EQ(folder.code, 2);
    EXPECT_EQ(folder.err, refusal(dir + "/folder", "it exists and is not a regular file"));
    EXPECT_TRUE(fs::is_empty(dir + "/folder"));
    expectInputIntact();
}

// The output is the owner's alone, whatever the umask; the dump's own mode
// does not carry over.
TEST_P(OutputTest, TheOutputIsTheOwnersAloneWhateverTheUmask) {
    fs::permissions(in, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const std::string out = dir + "/out-" + std::to_string(mask);
        const mode_t saved = ::umask(mask);
        PldrRun r = run(out);
        ::umask(saved);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(modeOf(out), 0600u);
    }
}

// A conversion that fails (the dump cut inside a record), an output that
// runs past the file size limit, a directory that is not there: nothing is
// left behind, no partial output and no temporary file.
TEST_P(OutputTest, NothingIsLeftWhenWritingFails) {
    const std::vector<std::string> before = namesIn(dir);
    Sample s = makeSample();
    std::vector<uint8_t> cut(s.w.bytes.begin(),
                             s.w.bytes.begin() + static_cast<std::ptrdiff_t>(s.dataArray + 3));
    std::ofstream(dir + "/cut.pldr", std::ios::binary)
        .write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
    PldrRun failed = runPldr({GetParam(), dir + "/cut.pldr", dir + "/out"});
    EXPECT_EQ(failed.code, 1);
    EXPECT_NE(failed.err.find("offset " + std::to_string(s.dataArray + 1) + ": truncated"),
              std::string::npos)
        << failed.err;
    fs::remove(dir + "/cut.pldr");
    EXPECT_EQ(namesIn(dir), before);

    // Killed by SIGXFSZ at the first write past 1 KB.
    const std::string command = "ulimit -f 1; exec " + std::string(PLDR_BINARY) + " " + GetParam() +
                                " " + in + " " + dir + "/big 2>/dev/null";
    const int status = std::system(("sh -c '" + command + "' 2>/dev/null").c_str());
    EXPECT_NE(status, 0);
    EXPECT_EQ(namesIn(dir), before);

    PldrRun nowhere = run(dir + "/missing/out");
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_EQ(nowhere.err, "pldr " + std::string(GetParam()) + ": cannot create " + dir +
                               "/missing/out: No such file or directory\n");
    EXPECT_EQ(namesIn(dir), before);
}

INSTANTIATE_TEST_SUITE_P(Verbs, OutputTest, ::testing::Values("hprof", "redact"));

}  // namespace
