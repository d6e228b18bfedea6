// Dumps hold secrets. On real JVMs: the dump file is its owner's alone
// whatever the umask, it goes where peldor.dir or PELDOR_DIR says, a
// directory that cannot be used is said in one line, limits that make no
// sense are said and not taken; and `pldr redact` leaves none of the
// secrets a JVM held in the copy, which the verbs still read.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DumpedRun.h"
#include "JvmProcess.h"
#include "TempDir.h"
#include "pldr/Dump.h"
#include "pldr/Verify.h"

namespace peldortest {
namespace {

namespace fs = std::filesystem;

CommandResult pldr(std::vector<std::string> args) {
    args.insert(args.begin(), PELDOR_PLDR_PATH);
    return runCommand(args);
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

bool holds(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& needle) {
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

std::vector<uint8_t> latin1(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> utf16(const std::string& text) {
    std::vector<uint8_t> out;
    for (char c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// A fresh directory outside the JVM's working directory, removed at the end.
using testsupport::TempDir;

// Whether a user who is not the owner (nobody) can open the file: in a child
// that becomes that user. Only root can become another user.
bool anotherUserCanRead(const std::string& path) {
    pid_t child = ::fork();
    if (child == 0) {
        const gid_t nobodyGroup = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGroup) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Privacy, ADumpFileIsTheOwnersAloneWhateverTheUmask) {
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        JvmConfig config;
        config.mainClass = "peldor.fixtures.Idle";
        config.umask = mask;
        JvmProcess jvm(config);
        ASSERT_TRUE(jvm.waitForReady());
        const std::string path = jvm.dumpWithJcmd();
        ASSERT_EQ(path, jvm.dumpPath(0));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (::geteuid() == 0) {
            // The directory open to all, so that only the file's mode stands in the way.
            fs::permissions(jvm.workDir(),
                            fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
            EXPECT_FALSE(anotherUserCanRead(path));
        }
        EXPECT_EQ(jvm.stop(), 0);
    }
}

// peldor.dir, set at start-up or later by the application, and PELDOR_DIR,
// relative to the JVM's working directory; each dump says where it goes.
TEST(Privacy, DumpsGoWherePeldorDirOrPeldorDirVariableSays) {
    TempDir first, second;
    {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.Idle";
        config.jvmArgs = {"-Dpeldor.dir=" + first.path()};
        config.environment = {"PELDOR_DIR=" + second.path()};  // the property comes first
        JvmProcess jvm(config);
        ASSERT_TRUE(jvm.waitForReady());
        jvm.dumpWithJcmd();
        ASSERT_TRUE(jvm.command("property peldor.dir " + second.path(),
                                "property peldor.dir " + second.path()));
        jvm.dumpWithJcmd();
        EXPECT_EQ(jvm.stop(), 0);
        const std::string out = jvm.out();
        EXPECT_NE(
            out.find("Dump directory " + first.path() + " \nCreating dump file peldorV0.pldr\n"),
            std::string::npos)
            << out;
        EXPECT_NE(
            out.find("Dump directory " + second.path() + " \nCreating dump file peldorV1.pldr\n"),
            std::string::npos)
            << out;
        for (const std::string& file :
             {first.path() + "/peldorV0.pldr", second.path() + "/peldorV1.pldr"}) {
            CommandResult v = pldr({"verify", file});
            EXPECT_EQ(v.status, 0) << file << "\n" << v.output;
        }
        EXPECT_FALSE(fs::exists(jvm.dumpPath(0)));
    }
    {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.Idle";
        config.environment = {"PELDOR_DIR=dumps"};
        JvmProcess jvm(config);
        ASSERT_TRUE(jvm.waitForReady());
        fs::create_directory(jvm.path("dumps"));
        jvm.dumpWithJcmd();
        EXPECT_EQ(jvm.stop(), 0);
        EXPECT_NE(jvm.out().find("Dump directory " + jvm.path("dumps") + " \n"), std::string::npos)
            << jvm.out();
        EXPECT_TRUE(fs::is_regular_file(jvm.path("dumps/peldorV0.pldr")));
    }
}

// A directory that is not there: one line with where and why, nothing
// suspended (the JVM answers at once), and the next request, once the
// directory is there, writes file 0.
TEST(Privacy, ADirectoryThatCannotBeUsedIsOneLineAndTheJvmGoesOn) {
    TempDir parent;
    const std::string missing = parent.path() + "/not-yet";
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.jvmArgs = {"-Dpeldor.dir=" + missing};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    ASSERT_EQ(jvm.jcmd("JVMTI.data_dump").status, 0);
    ASSERT_TRUE(jvm.waitForOutput("Cannot use dump directory "));
    EXPECT_TRUE(jvm.command("ping", "pong"));
    fs::create_directory(missing);
    jvm.dumpWithJcmd();
    EXPECT_EQ(jvm.stop(), 0);
    const std::string out = jvm.out();
    EXPECT_NE(out.find("ready\nCannot use dump directory " + missing +
                       ": No such file or directory \npong\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(countOf(out, "Suspend the VM threads"), 1);
    CommandResult v = pldr({"verify", missing + "/peldorV0.pldr"});
    EXPECT_EQ(v.status, 0) << v.output;
}

// Negative limits would write no frame and no object: said, not taken.
TEST(Privacy, NegativeLimitsAreSaidAndTheDumpHoldsTheStacksAndTheHeap) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Idle";
    config.agentOptions = "-5,-1";
    DumpedRun run(config);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.console().rfind("PELDOR v0.1 \nFrame Depth -5 ReferenceDepth -1 \n"
                                  "Frame depth -5 and reference depth -1 are not taken: no limit "
                                  "is used \n",
                                  0),
              0u)
        << run.console();
    pldr::VerifyResult v = pldr::verify(run.dump());
    EXPECT_TRUE(v.clean());
    EXPECT_GT(v.index.counts.frames, 5u);
    EXPECT_GT(v.index.counts.objects, 1000u);
}

// A JVM holding secrets in the usual places (Secrets.java), dumped, and the
// dump redacted: each secret is in the dump and in no byte of the copy, as
// Latin-1 or UTF-16; the copy verifies clean and the verbs read it.
TEST(Privacy, RedactionLeavesNoSecretAndTheVerbsStillAnswer) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Secrets";
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    const std::string dump = jvm.dumpWithJcmd();
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(jvm.stop(), 0);

    const std::vector<std::string> texts = {"hunter2-7f3a9c1e-field", "tok-5b2d8e0f-local",
                                            "pw-c4a1d9e7-chars", "key-9e6b3f2a-bytes"};
    const long long card = 4929180719324581LL;
    std::vector<uint8_t> cardBytes(8);
    std::memcpy(cardBytes.data(), &card, 8);
    const std::vector<uint8_t> original = slurp(dump);
    for (const std::string& t : texts)
        EXPECT_TRUE(holds(original, latin1(t)) || holds(original, utf16(t))) << t;
    EXPECT_TRUE(holds(original, cardBytes));

    const std::string copy = jvm.path("shared.pldr");
    CommandResult redact = pldr({"redact", dump, copy});
    ASSERT_EQ(redact.status, 0) << redact.output;
    EXPECT_EQ(redact.output.rfind("redact: " + copy + " ", 0), 0u) << redact.output;
    const std::vector<uint8_t> bytes = slurp(copy);
    EXPECT_EQ(bytes.size(), original.size());
    for (const std::string& t : texts) {
        EXPECT_FALSE(holds(bytes, latin1(t))) << t;
        EXPECT_FALSE(holds(bytes, utf16(t))) << t;
    }
    EXPECT_FALSE(holds(bytes, cardBytes));

    CommandResult verify = pldr({"verify", copy});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find(" errors=0\n"), std::string::npos);
    CommandResult threads = pldr({"threads", "--name=keeper", copy});
    EXPECT_EQ(threads.status, 0) << threads.output;
    EXPECT_NE(threads.output.find("at peldor.fixtures.Secrets.holdToken(Secrets.java:"),
              std::string::npos)
        << threads.output;
    EXPECT_NE(threads.output.find("token = \"" + std::string(texts[1].size(), '*') + "\""),
              std::string::npos)
        << threads.output;
    CommandResult instances = pldr({"instances", copy, "peldor.fixtures.Secrets"});
    ASSERT_EQ(instances.status, 0) << instances.output;
    const std::string offset = instances.output.substr(0, instances.output.find(' '));
    CommandResult show = pldr({"show", copy, offset});
    EXPECT_EQ(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("java.lang.String password = \"" +
                               std::string(texts[0].size(), '*') + "\""),
              std::string::npos)
        << show.output;
    EXPECT_NE(show.output.find("long card = 0"), std::string::npos) << show.output;
    CommandResult path = pldr({"path", copy, offset});
    EXPECT_EQ(path.status, 0) << path.output;
    EXPECT_NE(path.output.find("peldor.fixtures.Secrets.instance"), std::string::npos)
        << path.output;

    // What --keep names stays: the fixture's own fields and locals, one
    // reference away; the key, whose class (Secrets$Key) is not named, does not.
    const std::string kept = jvm.path("kept.pldr");
    CommandResult keep = pldr({"redact", "--keep=peldor.fixtures.Secrets", dump, kept});
    ASSERT_EQ(keep.status, 0) << keep.output;
    const std::vector<uint8_t> keptBytes = slurp(kept);
    EXPECT_TRUE(holds(keptBytes, latin1(texts[0])) || holds(keptBytes, utf16(texts[0])));
    EXPECT_TRUE(holds(keptBytes, latin1(texts[1])) || holds(keptBytes, utf16(texts[1])));
    EXPECT_TRUE(holds(keptBytes, utf16(texts[2])));  // the char[] field
    EXPECT_TRUE(holds(keptBytes, cardBytes));
    EXPECT_FALSE(holds(keptBytes, latin1(texts[3])));
}

}  // namespace
}  // namespace peldortest
