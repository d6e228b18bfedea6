// pldr diff --content: the same content wherever its records stand, and each
// kind of difference named where it is.
#include <gtest/gtest.h>

#include <regex>

#include <cstring>
#include <string>
#include <vector>

#include "Cli.h"
#include "Sample.h"
#include "pldr/Diff.h"
#include "pldr/Dump.h"

namespace dumptest {
namespace {

// The sample with its "hello" String moved to the end of the file: the only
// slot that refers to it (a local of main's frame) follows it there.
std::vector<uint8_t> sampleWithMovedString(const Sample& s) {
    // Works on a copy, so the sample keeps its bytes. The old String record stays where it was; a
    // second one is appended and the local's slot is pointed at that.
    std::vector<uint8_t> bytes = s.w.bytes;
    auto d = pldr::Dump::fromBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(d);
    auto o = d->object(s.helloString);
    EXPECT_TRUE(o);
    // The length of an object record as DumpWriter::object() lays it out: tag, class offset, slot
    // count, then 8 bytes a slot. With two slots that is 13 + 16 = 29 bytes.
    const size_t size = 1 + 8 + 4 + 8 * size_t{o->slotCount};
    // Taken before the insert, while the size is still the offset at which the copy will start.
    const int64_t moved = static_cast<int64_t>(bytes.size());
    // Copied out first because a vector may not insert a range of its own elements into itself.
    std::vector<uint8_t> record(bytes.begin() + static_cast<long>(s.helloString),
                                bytes.begin() + static_cast<long>(s.helloString + size));
    bytes.insert(bytes.end(), record.begin(), record.end());
    // An entry is 12 bytes, a 4-byte number and then the 8-byte offset, so 28 = 2 * 12 + 4 is the
    // offset of the third entry.
    std::memcpy(&bytes[s.mainFrameEntries + 28], &moved, 8);
    return bytes;
}

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which a
// function with a result can't do.
pldr::ContentComparison compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    auto x = pldr::Dump::fromBytes(a.data(), a.size());
    auto y = pldr::Dump::fromBytes(b.data(), b.size());
    EXPECT_TRUE(x && y);
    auto c = pldr::compareContent(*x, *y);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
}

TEST(DiffContent, TheSameContentWhereverItsRecordsStand) {
    Sample s = makeSample();
    std::vector<uint8_t> moved = sampleWithMovedString(s);
    // Shows that the bytes do differ, so that "same" below can't come from comparing equal files.
    ASSERT_NE(moved, s.w.bytes);
    pldr::ContentComparison c = compare(s.w.bytes, moved);
    EXPECT_TRUE(c.same()) << (c.differences.empty()
                                  ? ""
                                  : c.differences[0].where + ": " + c.differences[0].what);
    // The counts guard against a comparison that finds no difference because it looked at next to
    // nothing.
    EXPECT_EQ(c.threads, 2u);
    EXPECT_GT(c.objects, 5u);
    EXPECT_GT(c.classes, 5u);
    EXPECT_EQ(c.loaders, 1u);

    PldrRun run =
        runPldr({"diff", "--content", writeTemp(s.w.bytes, "a.pldr"), writeTemp(moved, "b.pldr")});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    // The expected line is built from the library's own counts, so the verb and compareContent()
    // are held to the same numbers.
    EXPECT_EQ(run.out, "same content: " + std::to_string(c.threads) + " threads, " +
                           std::to_string(c.objects) + " objects, " + std::to_string(c.classes) +
                           " classes, " + std::to_string(c.loaders) + " loaders\n");
}

// Every case makes one small change to a copy of the sample and checks the first difference twice,
// from the library and from the verb's output.
TEST(DiffContent, EachDifferenceIsNamedWhereItIs) {
    Sample s = makeSample();
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas can't capture; the sample's offsets and the
        // bytes to change come in as arguments.
        void (*change)(const Sample&, std::vector<uint8_t>&);
        std::string where;
        std::string said = "";  // how the difference is told, a pattern
    } cases[] = {
        {"a local's primitive value",
         [](const Sample& k, std::vector<uint8_t>& b) { b[k.xValue + 1] ^= 1; },
         "thread \"main\" frame 0 local x"},
        // Tags are named as the format names them.
        {"a local's type",
         [](const Sample& k, std::vector<uint8_t>& b) { b[k.xValue] = pldr::TAG_FLOAT; },
         "thread \"main\" frame 0 local x",
         "value of tag TAG_INT \\(5\\) and of tag TAG_FLOAT \\(4\\)"},
        {"a string's text",
         [](const Sample& k, std::vector<uint8_t>& b) {
             // The text lies in another record, so it is reached from the String through its value
             // field to the array's first element. Flipping 0x20 turns the 'h' (0x68) into 'H'
             // (0x48) and leaves the length alone.
             auto d = pldr::Dump::fromBytes(b.data(), b.size());
             auto o = d->object(k.helloString);
             auto value = o->field("value");
             auto array = d->array(value->offset);
             b[array->elementsOffset] ^= 0x20;
         },
         "thread \"main\" frame 0 local msg"},
        {"a thread's state",
         [](const Sample& k, std::vector<uint8_t>& b) {
             auto d = pldr::Dump::fromBytes(b.data(), b.size());
             auto t = d->thread(k.workerThread);
             // The state follows the object offset, the priority and the daemon flag.
             const uint64_t state = t->offset + 1 + t->name.size() + 1 + 8 + 4 + 1;
             // For "worker" the state lies 1 + 6 + 1 + 8 + 4 + 1 = 21 bytes into the record.
             // Flipping one bit of a single byte leaves the other fields and the record's length
             // as they were.
             b[state] ^= 4;
         },
         // The state bits by their meaning, and the number.
         "thread \"worker\"",
         "state [A-Z_]+ \\([a-z ,]*;? ?[0-9]+\\) and [A-Z_]+ \\([a-z ,]*;? ?[0-9]+\\)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh copy for each case, so that changes don't pile up and the first difference
        // belongs to this case.
        std::vector<uint8_t> changed = s.w.bytes;
        k.change(s, changed);
        pldr::ContentComparison c = compare(s.w.bytes, changed);
        ASSERT_FALSE(c.same());
        // The checks below read differences[0], so an empty list has to end the test here.
        ASSERT_FALSE(c.differences.empty());
        // A prefix test: the place may go on past the expected text, but it has to begin with it.
        EXPECT_EQ(c.differences[0].where.rfind(k.where, 0), 0u) << c.differences[0].where;
        if (!k.said.empty()) {
            // regex_match() needs the whole text to match, so a pattern has to cover the full
            // description, with its literal brackets escaped.
            EXPECT_TRUE(std::regex_match(c.differences[0].what, std::regex(k.said)))
                << c.differences[0].what;
        }

        PldrRun run = runPldr(
            {"diff", "--content", writeTemp(s.w.bytes, "a.pldr"), writeTemp(changed, "b.pldr")});
        // Status 1 means that the dumps differ; equal dumps give 0 and misuse gives 2.
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_EQ(run.out.rfind(k.where, 0), 0u) << run.out;
    }
}

TEST(DiffContent, MisuseIsAUsageError) {
    Sample s = makeSample();
    const std::string a = writeTemp(s.w.bytes, "a.pldr");
    // Two dumps without --content, then --content with one dump. The file named is a good dump, so
    // the failure comes from the arguments alone.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"diff", a, a}, {"diff", "--content", a}}) {
        PldrRun run = runPldr(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_NE(run.err.find("usage: pldr diff --content"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace dumptest
