// The walker's puts and the dump file they write through: the bytes of
// each put, slot patches that leave the position alone, 64-bit
// positions, and the file cut to what was written. The dump file's tests run
// against each way of holding the file: mapped, and windowed with its block
// cache, with a window and a cache small enough to be moved and evicted many
// times, and with each patch written at once.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UnitSupport.h"
#include "base/Abandon.h"
#include "base/Agent.h"
#include "dump/Dump.h"
#include "dump/Walker.h"
#include "file/DumpFile.h"
#include "file/DumpFormat.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using peldor::DumpFile;

// Creates a dump file in a temporary folder, lets `write` fill it, closes it
// and returns its bytes.
Bytes writeFile(const std::function<void(DumpFile*)>& write,
                const peldor::DumpFileOptions& options = {}) {
    unittest::TempDir dir;
    const std::string path = dir.file("test.pldr");
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error, options);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create " << path << ": " << error;
        return {};
    }
    write(file);
    EXPECT_TRUE(file->close()) << file->error();
    delete file;
    return unittest::readBytes(path);
}

// A dump's walker on a file of its own in a temporary folder, writing at the
// file's end as the dumping thread does: lets `write` put its bytes, closes
// the file and returns them.
Bytes writeThroughWalker(const std::function<void(peldor::Walker&)>& write) {
    unittest::TempDir dir;
    const std::string path = dir.file("test.pldr");
    std::string error;
    std::unique_ptr<DumpFile> file(DumpFile::create(path.c_str(), error));
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create " << path << ": " << error;
        return {};
    }
    peldor::Agent agent;
    peldor::Dump dump(agent, nullptr, std::chrono::seconds(1));
    dump.setFile(std::move(file));
    write(dump.dumpingWalker());
    EXPECT_TRUE(dump.closeFile());
    return unittest::readBytes(path);
}

struct PrimitiveCase {
    const char* what;
    std::function<void(peldor::Walker&)> write;
    Bytes bytes;
};

TEST(WalkerPuts, WriteTheirValuesLittleEndian) {
    const PrimitiveCase cases[] = {
        {"putByte 0x7F", [](peldor::Walker& w) { w.putByte(0x7F); }, {0x7F}},
        {"putByte keeps the low 8 bits", [](peldor::Walker& w) { w.putByte(0x1A5); }, {0xA5}},
        {"putByte -1", [](peldor::Walker& w) { w.putByte(-1); }, {0xFF}},
        {"putBoolean true", [](peldor::Walker& w) { w.putBoolean(JNI_TRUE); }, {0x01}},
        {"putBoolean false", [](peldor::Walker& w) { w.putBoolean(JNI_FALSE); }, {0x00}},
        {"putInt 1", [](peldor::Walker& w) { w.putInt(1); }, {1, 0, 0, 0}},
        {"putInt 0x01020304", [](peldor::Walker& w) { w.putInt(0x01020304); }, {4, 3, 2, 1}},
        {"putInt -2", [](peldor::Walker& w) { w.putInt(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"putInt INT_MIN", [](peldor::Walker& w) { w.putInt(INT_MIN); }, {0, 0, 0, 0x80}},
        {"putLong UNWRITTEN_REF",
         [](peldor::Walker& w) { w.putLong(peldor::UNWRITTEN_REF); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"putLong 0x0102030405060708",
         [](peldor::Walker& w) { w.putLong(0x0102030405060708); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"putLong -1", [](peldor::Walker& w) { w.putLong(-1); }, Bytes(8, 0xFF)},
        {"putLong 0", [](peldor::Walker& w) { w.putLong(0); }, Bytes(8, 0)},
        {"putId of a method id sign-extended",
         [](peldor::Walker& w) { w.putId(reinterpret_cast<jmethodID>(std::intptr_t{-2})); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"putString of an empty text", [](peldor::Walker& w) { w.putString(""); }, {0}},
        {"putString", [](peldor::Walker& w) { w.putString("Ab c"); }, {'A', 'b', ' ', 'c', 0}},
        {"putString of modified UTF-8",
         [](peldor::Walker& w) { w.putString("\xC3\xA9\xC0\x80"); },
         {0xC3, 0xA9, 0xC0, 0x80, 0}},
    };
    for (const PrimitiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = writeThroughWalker([&](peldor::Walker& walker) {
            c.write(walker);
            EXPECT_EQ(walker.dump.file()->end(), static_cast<std::int64_t>(c.bytes.size()));
        });
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(WalkerPuts, FieldsFollowEachOtherWithoutPadding) {
    const Bytes bytes = writeThroughWalker([](peldor::Walker& walker) {
        walker.putByte(peldor::TAG_INT);
        walker.putInt(-1);
        walker.putString("x");
        walker.putLong(2);
    });
    EXPECT_EQ(bytes, (Bytes{5, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

// The file's own tests append numbers as the walker would, little-endian.
template <typename T>
void appendValue(DumpFile* file, T value) {
    file->append(&value, sizeof value);
}

struct Writing {
    const char* name;
    peldor::DumpFileOptions options;
};

void PrintTo(const Writing& writing, std::ostream* out) {
    *out << writing.name;
}

peldor::DumpFileOptions windowed(std::size_t windowBytes, std::size_t cacheBlocks,
                                 std::size_t blockBytes) {
    peldor::DumpFileOptions options;
    options.mode = peldor::FileMode::Windowed;
    options.windowBytes = windowBytes;
    options.cacheBlocks = cacheBlocks;
    options.blockBytes = blockBytes;
    return options;
}

peldor::DumpFileOptions mapped() {
    peldor::DumpFileOptions options;
    options.mode = peldor::FileMode::Mapped;
    return options;
}

const Writing WRITINGS[] = {
    {"Mapped", mapped()},
    {"Windowed",
     windowed(peldor::DumpFileOptions().windowBytes, peldor::DumpFileOptions().cacheBlocks,
              peldor::DumpFileOptions().blockBytes)},
    {"SmallWindowAndCache", windowed(100, 4, 64)},
    {"PatchesWrittenAtOnce", windowed(4096, 0, 64)},
};

class DumpFileTest : public ::testing::TestWithParam<Writing> {
  protected:
    Bytes write(const std::function<void(DumpFile*)>& writer) {
        return writeFile(writer, GetParam().options);
    }
};

std::string writingName(const ::testing::TestParamInfo<Writing>& writing) {
    return writing.param.name;
}

INSTANTIATE_TEST_SUITE_P(Writings, DumpFileTest, ::testing::ValuesIn(WRITINGS), writingName);

std::int64_t longAt(const Bytes& bytes, std::size_t offset) {
    std::int64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + i];
    return value;
}

TEST_P(DumpFileTest, AppendGivesTheOffsetAndAPatchLeavesTheEndAlone) {
    const Bytes bytes = write([](DumpFile* file) {
        appendValue<std::int64_t>(file, peldor::UNWRITTEN_REF);
        const std::int64_t slot = file->append("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);
        EXPECT_EQ(slot, 8);
        const std::int64_t count = file->end();
        appendValue<std::int32_t>(file, 0);
        EXPECT_EQ(file->append("\x42", 1), 20);
        ASSERT_EQ(file->end(), 21);

        file->patchLong(slot, 0x1122334455667788);
        file->patchInt(count, -2);
        EXPECT_EQ(file->end(), 21);
        appendValue<std::uint8_t>(file, 0x43);  // appends, the patches moved nothing
    });
    EXPECT_EQ(bytes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,  //
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  //
                            0xFE, 0xFF, 0xFF, 0xFF, 0x42, 0x43}));
}

// A patch past what was appended would write where no record is yet: the
// writer's fault, caught before it loses data.
TEST_P(DumpFileTest, APatchBeyondTheEndAbandonsTheDump) {
    const Bytes bytes = write([](DumpFile* file) {
        appendValue<std::int64_t>(file, 1);
        for (std::int64_t offset : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{1} << 32}) {
            SCOPED_TRACE(offset);
            bool abandoned = false;
            const std::string out = unittest::captureStdout([&] {
                try {
                    file->patchLong(offset, 5);
                } catch (const peldor::DumpAbandoned&) {
                    abandoned = true;
                }
            });
            EXPECT_TRUE(abandoned);
            EXPECT_NE(out.find("Assertion failed: "), std::string::npos) << out;
        }
        appendValue<std::uint8_t>(file, 2);
    });
    EXPECT_EQ(bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST_P(DumpFileTest, IsCutToWhatWasWrittenAndGrowsPastItsFirstMappingOrWindow) {
    // More than the first mapping and the default window hold, so that the
    // file grows, or the window moves, while written.
    const std::size_t count = (10u << 20) / 8;
    const Bytes bytes = write([&](DumpFile* file) {
        for (std::size_t i = 0; i < count; ++i) appendValue<std::int64_t>(file, std::int64_t(i));
        file->patchLong(8, -5);
    });
    ASSERT_EQ(bytes.size(), count * 8);
    EXPECT_EQ(longAt(bytes, 0), 0);
    EXPECT_EQ(longAt(bytes, 8), -5);
    EXPECT_EQ(longAt(bytes, 16), 2);
    EXPECT_EQ(longAt(bytes, (count - 1) * 8), std::int64_t(count - 1));
}

// Appends of every length, some longer than a window, and patches of 1 to 16
// bytes anywhere behind the end: at the start of the file, across the edge of
// the window, over each other (the later patch wins where they meet) and on
// the same bytes again. The file must hold what a plain array given the same
// writes holds.
TEST_P(DumpFileTest, HoldsWhatTheSameAppendsAndPatchesGiveInMemory) {
    std::mt19937_64 random(17);
    // A number in [0, bound).
    auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(random() % bound); };
    Bytes expected;
    const Bytes bytes = write([&](DumpFile* file) {
        auto randomBytes = [&](std::size_t n) {
            Bytes b(n);
            for (auto& x : b) x = static_cast<std::uint8_t>(random());
            return b;
        };
        for (int step = 0; step < 20000; ++step) {
            const std::size_t what = pick(100);
            if (what < 40 || expected.size() < 16) {
                const std::size_t n = what < 2 ? 200 + pick(5000) : pick(24);
                const Bytes b = randomBytes(n);
                const void* data = n > 0 ? static_cast<const void*>(b.data()) : "";  // never null
                ASSERT_EQ(file->append(data, n), std::int64_t(expected.size()));
                expected.insert(expected.end(), b.begin(), b.end());
            } else {
                const std::size_t n = 1 + pick(16);
                std::size_t at;
                if (what < 55) {
                    at = pick(expected.size() - n + 1);  // anywhere
                } else if (what < 80) {
                    // Near the end.
                    at = expected.size() - n -
                         pick(std::min<std::size_t>(expected.size() - n + 1, 300));
                } else {
                    // Over a recent patch: the same cell, or partly overlapping.
                    at =
                        std::min(expected.size() - n, pick(64) + (expected.size() > 400 ? 300 : 0));
                }
                const Bytes b = randomBytes(n);
                file->patch(std::int64_t(at), b.data(), n);
                std::copy(b.begin(), b.end(), expected.begin() + std::ptrdiff_t(at));
            }
            ASSERT_EQ(file->end(), std::int64_t(expected.size()));
        }
    });
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_TRUE(bytes == expected)
        << "first difference at "
        << std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin();
}

TEST(DumpFileCreate, CreatingAFileInAMissingFolderGivesTheReason) {
    std::string error;
    DumpFile* file = DumpFile::create("/nonexistent-peldor-folder/x.pldr", error);
    EXPECT_EQ(file, nullptr);
#ifdef _WIN32
    EXPECT_EQ(error, unittest::systemMessage(3));  // ERROR_PATH_NOT_FOUND
#else
    EXPECT_EQ(error, "No such file or directory");
#endif
}

#ifdef _WIN32
// The DACL of a file, as GetFileSecurity gives it back.
struct FileDacl {
    std::vector<unsigned char> buffer;
    bool isProtected = false;
    PACL acl = nullptr;
};

bool readDacl(const std::string& path, FileDacl& out) {
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed == 0) return false;
    out.buffer.resize(needed);
    PSECURITY_DESCRIPTOR descriptor = out.buffer.data();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor, needed, &needed) ||
        !GetSecurityDescriptorControl(descriptor, &control, &revision) ||
        !GetSecurityDescriptorDacl(descriptor, &present, &out.acl, &defaulted) || !present) {
        return false;
    }
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    return true;
}

// The file's DACL as Windows keeps it: protected from what the folder would
// pass on, and granting full access to the process's user, SYSTEM and the
// Administrators, nobody else.
TEST(DumpFileCreate, AFileIsPrivateToItsUserSystemAndTheAdministrators) {
    unittest::TempDir dir;
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(DWORD) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    CloseHandle(token);
    alignas(DWORD) unsigned char system[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD systemLength = sizeof system, adminsLength = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemLength));
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsLength));
    PSID expected[] = {reinterpret_cast<TOKEN_USER*>(user)->User.Sid, system, admins};

    // Whether this system keeps a DACL given at creation at all: wine turns
    // it into Unix mode bits and makes up another when asked.
    {
        alignas(DWORD) unsigned char aclBytes[256];
        auto* acl = reinterpret_cast<PACL>(aclBytes);
        SECURITY_DESCRIPTOR probe;
        ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
        for (PSID sid : expected)
            ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid));
        ASSERT_TRUE(InitializeSecurityDescriptor(&probe, SECURITY_DESCRIPTOR_REVISION));
        ASSERT_TRUE(SetSecurityDescriptorDacl(&probe, TRUE, acl, FALSE));
        ASSERT_TRUE(SetSecurityDescriptorControl(&probe, SE_DACL_PROTECTED, SE_DACL_PROTECTED));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, &probe, FALSE};
        const std::string probePath = dir.file("probe");
        HANDLE h = CreateFileA(probePath.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
        FileDacl kept;
        if (!readDacl(probePath, kept) || !kept.isProtected || kept.acl == nullptr ||
            kept.acl->AceCount != 3) {
            GTEST_SKIP() << "this system does not keep a file's DACL as it was given";
        }
    }

    const std::string path = dir.file("private.pldr");
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_TRUE(file->close());
    delete file;
    FileDacl dacl;
    ASSERT_TRUE(readDacl(path, dacl));
    EXPECT_TRUE(dacl.isProtected) << "the folder's entries would be inherited";
    ASSERT_NE(dacl.acl, nullptr) << "a null DACL grants everyone everything";
    ASSERT_EQ(dacl.acl->AceCount, 3);
    for (DWORD i = 0; i < dacl.acl->AceCount; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(dacl.acl, i, &entry));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), expected[i]));
    }
}
#endif

// A cache whose size overflows the address space: no file to write, and the
// reason, where a wrapped size would have given a small cache and writes past
// its end.
TEST(DumpFileCreate, ACacheLargerThanTheAddressSpaceGivesOutOfMemory) {
    unittest::TempDir dir;
    std::string error;
    const std::size_t blocks = std::numeric_limits<std::size_t>::max() / 2 + 1;
    DumpFile* file =
        DumpFile::create(dir.file("x.pldr").c_str(), error, windowed(4096, blocks, 64));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, "out of memory");
    delete file;
}

// Offsets past 2 GiB and 4 GiB stay 64-bit all the way in the windowed
// writer, whose process may have a 32-bit size_t: each patch lands where it
// was aimed, and the file is as long as what was appended.
TEST(DumpFileLarge, AWindowedFilePast4GiBTakesPatchesAtEveryOffset) {
    unittest::TempDir dir;
    const std::string path = dir.file("large.pldr");
    // A machine without the room says so instead of failing on a full disk.
    std::error_code ignored;
    const std::uint64_t available = std::filesystem::space(dir.path(), ignored).available;
    if (available < (std::uint64_t{5} << 30)) {
        GTEST_SKIP() << "needs 5 GiB of free disk, " << (available >> 20) << " MiB free";
    }
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error, windowed(8u << 20, 4, 1u << 20));
    ASSERT_NE(file, nullptr) << error;
    const std::uint64_t total = (std::uint64_t{4} << 30) + (3u << 20) + 5;
    const std::vector<std::uint64_t> slots = {0, (std::uint64_t{1} << 31) - 4,
                                              (std::uint64_t{1} << 32) - 3,
                                              (std::uint64_t{1} << 32) + 1000, total - 8};
    Bytes chunk(1u << 20, 0xA5);
    while (static_cast<std::uint64_t>(file->end()) + chunk.size() <= total) {
        file->append(chunk.data(), chunk.size());
    }
    file->append(chunk.data(), static_cast<std::size_t>(total - std::uint64_t(file->end())));
    ASSERT_EQ(static_cast<std::uint64_t>(file->end()), total);
    for (std::uint64_t slot : slots) file->patchLong(std::int64_t(slot), std::int64_t(slot) * 3);
    ASSERT_TRUE(file->close()) << file->error();
    delete file;

    std::ifstream in(path, std::ios::binary);
    in.seekg(0, std::ios::end);
    EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), total);
    for (std::uint64_t slot : slots) {
        SCOPED_TRACE(slot);
        Bytes around(16);
        const std::uint64_t from = slot >= 4 ? slot - 4 : 0;
        in.seekg(static_cast<std::streamoff>(from));
        in.read(reinterpret_cast<char*>(around.data()), std::streamsize(around.size()));
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        in.clear();
        const auto inside = static_cast<std::size_t>(slot - from);
        ASSERT_GE(got, inside + 8);
        EXPECT_EQ(longAt(around, inside), std::int64_t(slot) * 3);
        for (std::size_t i = 0; i < inside; ++i) EXPECT_EQ(around[i], 0xA5) << i;
        for (std::size_t i = inside + 8; i < got; ++i) EXPECT_EQ(around[i], 0xA5) << i;
    }
}

#ifndef _WIN32
// A file that cannot grow (the process's file size limit here, as a full disk
// would) ends the dump: the write prints the file's name and the reason and
// abandons; what was written before stays in the file, and nothing else.
TEST_P(DumpFileTest, AWriteTheFileCannotHoldAbandonsWithTheReason) {
    unittest::TempDir dir;
    const std::string path = dir.file("full.pldr");
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error, GetParam().options);
    ASSERT_NE(file, nullptr) << error;

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    const std::size_t limit = 12u << 20;
    small.rlim_cur = limit;
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool abandoned = false;
    const std::string out = unittest::captureStdout([&] {
        try {
            for (int i = 0; i < (24 << 20) / 8; ++i) appendValue<std::int64_t>(file, 7);
        } catch (const peldor::DumpAbandoned&) {
            abandoned = true;
        }
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(abandoned);
    EXPECT_EQ(out, "Error writing dump file " + path + ": File too large \n");
    EXPECT_TRUE(file->failed());
    EXPECT_FALSE(file->close());
    delete file;
    const Bytes bytes = unittest::readBytes(path);
    EXPECT_GT(bytes.size(), 0u);
    EXPECT_LE(bytes.size(), limit);
    // The longs 7, one after the other, as far as they were written.
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] != (at % 8 == 0 ? 7 : 0)) {
            ADD_FAILURE() << "not a written byte at " << at;
            break;
        }
    }
}
#endif

}  // namespace
