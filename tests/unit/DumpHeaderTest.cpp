// openDumpFile: the file's name from dumpCount, its 32-byte header, the
// console lines, and a folder in which the file cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "UnitSupport.h"
#include "base/Agent.h"
#include "file/DumpDirectory.h"
#include "file/DumpFile.h"
#include "writers/Writers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class DumpHeaderTest : public ::testing::Test {
  protected:
    void TearDown() override { closeDumpFile(); }

    void closeDumpFile() {
        if (file_ == nullptr) return;
        EXPECT_TRUE(file_->close());
        delete file_;
        file_ = nullptr;
    }

    // Runs openDumpFile and returns what it printed; leaves the file open.
    std::string open(int& result) {
        return unittest::captureStdout([&] {
            file_ = peldor::openDumpFile(agent_);
            result = file_ != nullptr ? 1 : 0;
        });
    }

    peldor::Agent agent_;
    peldor::DumpFile* file_ = nullptr;

    static void expectHeader(const Bytes& bytes, std::time_t before, std::time_t after) {
        ASSERT_EQ(bytes.size(), 32u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), Bytes(8, 0));
        EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), (Bytes{1, 0, 0, 0}));
        EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 24), "PELDOR V0.01");
        std::int64_t time = 0;
        for (int i = 31; i >= 24; --i) time = (time << 8) | bytes[i];
        EXPECT_GE(time, static_cast<std::int64_t>(before));
        EXPECT_LE(time, static_cast<std::int64_t>(after));
    }
};

TEST_F(DumpHeaderTest, WritesTheHeaderOfEachNewFileAndCountsTheFiles) {
    unittest::TempDir dir;
    unittest::ChangeDir cwd(dir.path());
    for (int n = 0; n < 3; ++n) {
        const std::string name = "peldorV" + std::to_string(n) + ".pldr";
        SCOPED_TRACE(name);
        const std::time_t before = std::time(nullptr);
        int result = 0;
        EXPECT_EQ(open(result), "Creating dump file " + name + "\n");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(agent_.dumpCount, n + 1);
        ASSERT_NE(file_, nullptr);
        EXPECT_EQ(file_->end(), 32) << "the first record starts after the header";
        closeDumpFile();
        const std::time_t after = std::time(nullptr);
        expectHeader(unittest::readBytes(dir.file(name)), before, after);
    }
    // The earlier files are still there, each with its own header.
    EXPECT_EQ(unittest::readBytes(dir.file("peldorV0.pldr")).size(), 32u);
}

// A new run never truncates the dump of an earlier one (maybe the dump of the
// incident): names taken are passed over with one line, once, and the count
// goes on after them.
TEST_F(DumpHeaderTest, KeepsTheFilesOfAnEarlierRunAndGoesOnAfterThem) {
    unittest::TempDir dir;
    unittest::ChangeDir cwd(dir.path());
    const std::string junk(1000, 'x');
    for (const char* name : {"peldorV0.pldr", "peldorV1.pldr", "peldorV3.pldr"}) {
        std::FILE* old = std::fopen(name, "wb");
        ASSERT_NE(old, nullptr);
        std::fwrite(junk.data(), 1, junk.size(), old);
        std::fclose(old);
    }
    struct Case {
        const char* printed;
        int count;  // dumpCount after the file is made
        const char* made;
    } cases[] = {
        {"peldorV0.pldr to peldorV1.pldr exist and are kept \nCreating dump file peldorV2.pldr\n",
         3, "peldorV2.pldr"},
        {"peldorV3.pldr exists and is kept \nCreating dump file peldorV4.pldr\n", 5,
         "peldorV4.pldr"},
        {"Creating dump file peldorV5.pldr\n", 6, "peldorV5.pldr"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.made);
        const std::time_t before = std::time(nullptr);
        int result = 0;
        EXPECT_EQ(open(result), k.printed);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(agent_.dumpCount, k.count);
        closeDumpFile();
        expectHeader(unittest::readBytes(dir.file(k.made)), before, std::time(nullptr));
    }
    for (const char* name : {"peldorV0.pldr", "peldorV1.pldr", "peldorV3.pldr"}) {
        const auto bytes = unittest::readBytes(dir.file(name));
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), junk) << name;
    }
}

TEST_F(DumpHeaderTest, AFolderWithoutTheFileGivesOneLineAndTheSameNameNextTime) {
    std::string printed;
    int result = -1;
#ifdef _WIN32
    // Windows keeps the current folder from being removed, and a folder
    // under the dump's name is a taken name, passed over for the next one:
    // there is no folder here in which the file cannot be made.
    GTEST_SKIP() << "no folder refuses the dump file on Windows";
    const std::string reason;
#else
    // Tests may run as root, where permissions do not stop a write: the
    // working folder is removed instead.
    {
        unittest::TempDir gone;
        unittest::ChangeDir cwd(gone.path());
        ASSERT_EQ(::rmdir(gone.path().c_str()), 0);
        printed = open(result);
    }
    const std::string reason = "No such file or directory";
#endif
    EXPECT_EQ(printed,
              "Creating dump file peldorV0.pldr\n"
              "Cannot create dump file peldorV0.pldr: " +
                  reason + " \n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(file_, nullptr);
    EXPECT_EQ(agent_.dumpCount, 0) << "no file was created";

    unittest::TempDir dir;
    unittest::ChangeDir cwd(dir.path());
    EXPECT_EQ(open(result), "Creating dump file peldorV0.pldr\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(agent_.dumpCount, 1);
}

}  // namespace
