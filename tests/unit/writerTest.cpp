// The writer primitives and the dump file they write through: the bytes of
// each primitive, slot patches that leave the position alone, 64-bit
// positions, and the file cut to what was written.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "abandon.h"
#include "dumpFile.h"
#include "dumpFormat.h"
#include "unitSupport.h"
#include "writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using peldor::DumpFile;

// Creates a dump file in a temporary folder, lets `write` fill it, closes it
// and returns its bytes.
Bytes writeFile(const std::function<void(DumpFile*)>& write) {
    // The folder is declared first and so is destroyed last: the bytes are read into the return
    // value before the destructor removes the file.
    unittest::TempDir dir;
    const std::string path = dir.file("test.pldr");
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot create " << path << ": " << error;
        // Reached only after a recorded failure. A fatal ASSERT cannot be used in a function that
        // returns a value, so callers get an empty vector and `write` never runs.
        return {};
    }
    write(file);
    // The file is closed before it is read back, since the tests expect the size it has after
    // closing; `error()` needs the object, so the delete comes last.
    EXPECT_TRUE(file->close()) << file->error();
    delete file;
    return unittest::readBytes(path);
}

// One row of the table: `what` names the row in a failure, and `bytes` is the whole content
// expected of a file that holds this single write.
struct PrimitiveCase {
    const char* what;
    std::function<int(DumpFile*)> write;
    Bytes bytes;
};

TEST(WriterPrimitives, WriteTheirValuesLittleEndianAndReturnOne) {
    // Multi-byte values are listed lowest byte first: -2 is 0xFFFFFFFE, so FE FF FF FF. 0x1A5
    // loses its upper bits and leaves A5. A string ends with one zero byte; in the modified UTF-8
    // row C0 80 stands for the character U+0000, so the text itself holds no zero byte that could
    // be taken for that end.
    const PrimitiveCase cases[] = {
        {"writeByte 0x7F", [](DumpFile* f) { return peldor::writeByte(0x7F, f); }, {0x7F}},
        {"writeByte keeps the low 8 bits",
         [](DumpFile* f) { return peldor::writeByte(0x1A5, f); },
         {0xA5}},
        {"writeByte -1", [](DumpFile* f) { return peldor::writeByte(-1, f); }, {0xFF}},
        {"writeBoolean true",
         [](DumpFile* f) { return peldor::writeBoolean(JNI_TRUE, f); },
         {0x01}},
        {"writeBoolean false",
         [](DumpFile* f) { return peldor::writeBoolean(JNI_FALSE, f); },
         {0x00}},
        {"writeInt 1", [](DumpFile* f) { return peldor::writeInt(1, f); }, {1, 0, 0, 0}},
        {"writeInt 0x01020304",
         [](DumpFile* f) { return peldor::writeInt(0x01020304, f); },
         {4, 3, 2, 1}},
        {"writeInt -2",
         [](DumpFile* f) { return peldor::writeInt(-2, f); },
         {0xFE, 0xFF, 0xFF, 0xFF}},
        {"writeInt INT_MIN",
         [](DumpFile* f) { return peldor::writeInt(INT_MIN, f); },
         {0, 0, 0, 0x80}},
        {"writeLong UNWRITTEN_REF",
         [](DumpFile* f) { return peldor::writeLong(peldor::UNWRITTEN_REF, f); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"writeLong 0x0102030405060708",
         [](DumpFile* f) { return peldor::writeLong(0x0102030405060708, f); },
         {8, 7, 6, 5, 4, 3, 2, 1}},
        {"writeLong -1", [](DumpFile* f) { return peldor::writeLong(-1, f); }, Bytes(8, 0xFF)},
        {"writeLong 0", [](DumpFile* f) { return peldor::writeLong(0, f); }, Bytes(8, 0)},
        {"writeString of an empty text",
         [](DumpFile* f) { return peldor::writeString("", f); },
         {0}},
        {"writeString",
         [](DumpFile* f) { return peldor::writeString("Ab c", f); },
         {'A', 'b', ' ', 'c', 0}},
        {"writeString of modified UTF-8",
         [](DumpFile* f) { return peldor::writeString("\xC3\xA9\xC0\x80", f); },
         {0xC3, 0xA9, 0xC0, 0x80, 0}},
    };
    for (const PrimitiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts at a value no case expects, so a callback that never ran cannot pass for a
        // success.
        int result = 0;
        // `end()` is checked while the file is still open, the bytes only after closing, so the
        // position and the content are verified separately.
        const Bytes bytes = writeFile([&](DumpFile* file) {
            result = c.write(file);
            EXPECT_EQ(file->end(), static_cast<std::int64_t>(c.bytes.size()));
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// The fields take 1 + 4 + 2 + 8 = 15 bytes. The int starts at offset 1 and the long at 7, both
// unaligned, so any padding would shift the bytes after it.
TEST(WriterPrimitives, FieldsFollowEachOtherWithoutPadding) {
    const Bytes bytes = writeFile([](DumpFile* file) {
        peldor::writeByte(peldor::TAG_INT, file);
        peldor::writeInt(-1, file);
        peldor::writeString("x", file);
        peldor::writeLong(2, file);
    });
    EXPECT_EQ(bytes, (Bytes{5, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 0, 2, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(DumpFileTest, AppendGivesTheOffsetAndAPatchLeavesTheEndAlone) {
    const Bytes bytes = writeFile([](DumpFile* file) {
        peldor::writeLong(peldor::UNWRITTEN_REF, file);
        // The explicit length of 8 keeps the literal's own terminating zero out of the file.
        const std::int64_t slot = file->append("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);
        EXPECT_EQ(slot, 8);
        const std::int64_t count = file->end();
        peldor::writeInt(0, file);
        EXPECT_EQ(file->append("\x42", 1), 20);
        // Offsets so far: first long 0-7, slot 8-15, int 16-19, byte 20. A failed ASSERT leaves
        // only this lambda, so the file is still closed and compared.
        ASSERT_EQ(file->end(), 21);

        file->patchLong(slot, 0x1122334455667788);
        file->patchInt(count, -2);
        EXPECT_EQ(file->end(), 21);
        peldor::writeByte(0x43, file);  // appends, the patches moved nothing
    });
    EXPECT_EQ(bytes, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,  //
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  //
                            0xFE, 0xFF, 0xFF, 0xFF, 0x42, 0x43}));
}

// A patch past what was appended would write where no record is yet: the
// writer's fault, caught before it loses data.
TEST(DumpFileTest, APatchBeyondTheEndAbandonsTheDump) {
    const Bytes bytes = writeFile([](DumpFile* file) {
        peldor::writeLong(1, file);
        // The file holds 8 bytes. Offset 1 would cover bytes 1 to 8, one too far; -1 lies before
        // the start; 1 << 32 would turn into a valid 0 if the offset were cut to 32 bits.
        for (std::int64_t offset : {std::int64_t{1}, std::int64_t{-1}, std::int64_t{1} << 32}) {
            SCOPED_TRACE(offset);
            bool abandoned = false;
            const std::string out = unittest::captureStdout([&] {
                // Caught inside the captured action: an exception leaving it would pass through
                // captureStdout and the printed text would be lost.
                try {
                    file->patchLong(offset, 5);
                } catch (const peldor::DumpAbandoned&) {
                    abandoned = true;
                }
            });
            EXPECT_TRUE(abandoned);
            EXPECT_NE(out.find("Assertion failed: "), std::string::npos) << out;
        }
        // A refused patch leaves the file usable: this byte lands at offset 8 and the long before
        // it is unchanged.
        peldor::writeByte(2, file);
    });
    EXPECT_EQ(bytes, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 2}));
}

TEST(DumpFileTest, IsCutToWhatWasWrittenAndGrowsPastItsFirstMapping) {
    // More than the first mapping holds, so that the file grows while written.
    const std::size_t count = (6u << 20) / 8;
    const Bytes bytes = writeFile([&](DumpFile* file) {
        for (std::size_t i = 0; i < count; ++i) peldor::writeLong(std::int64_t(i), file);
        // Patches the second value after the file has grown, so an early offset must still reach
        // the right place.
        file->patchLong(8, -5);
    });
    // Fatal, because `longAt` indexes the vector without a bounds check.
    ASSERT_EQ(bytes.size(), count * 8);
    // Rebuilds a little-endian long from its highest byte down, so byte 7 ends up in the top bits
    // and brings the sign with it.
    auto longAt = [&](std::size_t offset) {
        std::int64_t value = 0;
        for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[offset + i];
        return value;
    };
    EXPECT_EQ(longAt(0), 0);
    EXPECT_EQ(longAt(8), -5);
    // The neighbour of the patched value, which shows that the patch wrote 8 bytes and no more.
    EXPECT_EQ(longAt(16), 2);
    EXPECT_EQ(longAt((count - 1) * 8), std::int64_t(count - 1));
}

// A failed create returns null and hands the system's text back through `error`, instead of
// abandoning.
TEST(DumpFileTest, CreatingAFileInAMissingFolderGivesTheReason) {
    std::string error;
    DumpFile* file = DumpFile::create("/nonexistent-peldor-folder/x.pldr", error);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(error, "No such file or directory");
}

// A file that cannot grow (the process's file size limit here, as a full disk
// would) ends the dump: the write prints the file's name and the reason and
// abandons; what was written before stays in the file.
TEST(DumpFileTest, AWriteTheFileCannotHoldAbandonsWithTheReason) {
    unittest::TempDir dir;
    const std::string path = dir.file("full.pldr");
    std::string error;
    DumpFile* file = DumpFile::create(path.c_str(), error);
    ASSERT_NE(file, nullptr) << error;

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without privileges. 6 MiB lies
    // between the 4 MiB first mapping and the 8 MiB the loop tries to write.
    small.rlim_cur = 6u << 20;
    // By default SIGXFSZ ends the process. Ignored, it lets the call that exceeds the limit fail
    // with an error, which the test needs to see.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool abandoned = false;
    const std::string out = unittest::captureStdout([&] {
        try {
            for (int i = 0; i < (8 << 20) / 8; ++i) peldor::writeLong(7, file);
        } catch (const peldor::DumpAbandoned&) {
            abandoned = true;
        }
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Put back after the limit, so the default action is not active while the small limit still
    // holds. Both are process-wide and would affect later tests.
    std::signal(SIGXFSZ, previous);

    EXPECT_TRUE(abandoned);
    // The whole output is compared, so a second message would fail the test too.
    EXPECT_EQ(out, "Error writing dump file " + path + ": File too large \n");
    EXPECT_TRUE(file->failed());
    // Closing after a failed write still reports the failure.
    EXPECT_FALSE(file->close());
    delete file;
    // 4 MiB is exactly 524,288 longs, so the values written before the failure fill it without a
    // partial one.
    EXPECT_EQ(unittest::readBytes(path).size(), std::size_t(4u << 20));  // the first mapping
}

}  // namespace
