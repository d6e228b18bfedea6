// pldr diff --growth on hand-made dumps of a leaking cache: what grew, by
// class, which instances are new and how a root reaches them; a class only
// in the second dump, one that shrank, empty dumps, and dumps of two runs.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include "CacheDump.h"
#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Growth.h"
#include "pldr/ShallowSize.h"

namespace dumptest {
namespace {

std::string n(uint64_t v) {
    return std::to_string(v);
}

// Looks a class up by name, so a test doesn't depend on the row's place in the sort order. The
// pointer leads into g.classes and is good only while that comparison lives unchanged. A missing
// row is recorded as a failure and gives null, so callers assert the pointer before they use it.
const pldr::ClassGrowth* row(const pldr::GrowthComparison& g, const std::string& name) {
    for (const pldr::ClassGrowth& c : g.classes)
        if (c.name == name) return &c;
    ADD_FAILURE() << "no row for " << name;
    return nullptr;
}

// Compares two dumps in memory; sample limits how many new instances are kept for each class. Both
// Dump objects end with this function, so a test can use only what the comparison itself holds. If
// the comparison fails, the error is recorded and an empty result returned, which a later check on
// its rows then catches.
pldr::GrowthComparison growth(const CacheDump& a, const CacheDump& b, size_t sample = 2,
                              pldr::GrowthOrder order = pldr::GrowthOrder::Bytes) {
    auto x = pldr::Dump::fromBytes(a.w.bytes.data(), a.w.bytes.size());
    auto y = pldr::Dump::fromBytes(b.w.bytes.data(), b.w.bytes.size());
    EXPECT_TRUE(x && y);
    auto g = pldr::compareGrowth(*x, *y, sample, order);
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    return g ? std::move(*g) : pldr::GrowthComparison{};
}

// Each payload is the length of one byte array held by one app.Entry, so {100, 200} gives two
// entries. olds is the number of app.Old objects, and fresh adds one app.Fresh.
CacheDump cache(std::vector<int32_t> payloads, int32_t olds = 0, bool fresh = false) {
    CacheShape shape;
    shape.payloads = std::move(payloads);
    shape.olds = olds;
    shape.fresh = fresh;
    return makeCacheDump(shape);
}

TEST(Growth, TheLeakingArraysComeFirstWithTheirDeltasAndTheNewOnesAreTheAddedEntries) {
    CacheDump a = cache({100, 200});
    CacheDump b = cache({100, 200, 300, 400, 500});
    pldr::GrowthComparison g = growth(a, b);
    ASSERT_GE(g.classes.size(), 2u);
    // The payloads and the boxed byte[3].
    const pldr::ClassGrowth& bytes = g.classes[0];
    EXPECT_EQ(bytes.name, "byte[]");
    // Two payloads and the byte[3] make 3 before; three more payloads make 6.
    EXPECT_EQ(bytes.count[0], 3u);
    EXPECT_EQ(bytes.count[1], 6u);
    // The arrays that are in both dumps cancel out, so the change is exactly the sizes of the
    // three new ones.
    const uint64_t added =
        pldr::arraySize(1, 300) + pldr::arraySize(1, 400) + pldr::arraySize(1, 500);
    EXPECT_EQ(bytes.bytesChange(), static_cast<int64_t>(added));
    // A byte array holds no references and so retains only itself: both changes are the same.
    EXPECT_EQ(bytes.retainedChange(), static_cast<int64_t>(added));
    // added counts all the new instances, while sample stops at the default limit of 2. That is
    // why 500, the third new array, is counted but not listed.
    EXPECT_EQ(bytes.added, 3u);
    EXPECT_EQ(bytes.sample, (std::vector<uint64_t>{b.payloadData[2], b.payloadData[3]}));

    const pldr::ClassGrowth& entries = g.classes[1];
    EXPECT_EQ(entries.name, "app.Entry");
    EXPECT_EQ(entries.countChange(), 3);
    EXPECT_EQ(entries.bytesChange(), 3 * 24);  // a header and one reference each
    // An entry retains its own 24 bytes and its payload, so three entries add 72 bytes to what the
    // arrays add.
    EXPECT_EQ(entries.retainedChange(), static_cast<int64_t>(added + 3 * 24));
    EXPECT_EQ(entries.added, 3u);
    EXPECT_EQ(entries.sample, (std::vector<uint64_t>{b.entries[2], b.entries[3]}));

    // The entries' Object[] grew by three references and is the same array.
    const pldr::ClassGrowth* arrays = row(g, "java.lang.Object[]");
    ASSERT_TRUE(arrays);
    EXPECT_EQ(arrays->countChange(), 0);
    EXPECT_EQ(arrays->bytesChange(), 24);
    EXPECT_EQ(arrays->added, 0u);
    // Three byte arrays and three entries; the Object[] that grew is no new instance.
    EXPECT_EQ(g.added, 6u);
    EXPECT_TRUE(g.sameJvm());
    // Without any method compared, sameJvm would have nothing to go by, so the check before this
    // one would prove little.
    EXPECT_GT(g.methodsCompared, 0u);

    // Sorted by retained growth, the holder's array comes first.
    pldr::GrowthComparison byRetained = growth(a, b, 0, pldr::GrowthOrder::Retained);
    // The Object[] retains the new payloads, the new entries (72 bytes) and its own three new
    // references (24 bytes), which is more than either other class gains. A sample limit of 0
    // keeps the counts but lists no instance.
    EXPECT_EQ(byRetained.classes[0].name, "java.lang.Object[]");
    EXPECT_TRUE(byRetained.classes[0].sample.empty());
}

TEST(Growth, TheTableTheTotalsAndThePathsOfTheNewInstances) {
    CacheDump a = cache({100, 200});
    CacheDump b = cache({100, 200, 300, 400, 500});
    const std::string pa = writeTemp(a.w.bytes, "a.pldr"), pb = writeTemp(b.w.bytes, "b.pldr");
    // The three limits work on different things: two rows in the table, paths for one class, and
    // one new instance of that class.
    PldrRun run = runPldr({"diff", "--growth", "--top=2", "--paths=1", "--sample=1", pa, pb});
    EXPECT_EQ(run.code, 0) << run.err;
    const uint64_t added =
        pldr::arraySize(1, 300) + pldr::arraySize(1, 400) + pldr::arraySize(1, 500);
    const uint64_t before =
        pldr::arraySize(1, 100) + pldr::arraySize(1, 200) + pldr::arraySize(1, 3);
    const uint64_t after = before + added;
    // Lays out ten texts in the columns of the table, right-aligned and followed by two blanks,
    // where the class name goes. The widths come to 119 characters (4 times 9, 6 times 12, 9
    // separators and the 2 blanks), well within the buffer. Fewer than ten texts would read past
    // the end of the vector.
    auto cols = [](const std::vector<std::string>& v) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%9s %9s %9s %12s %12s %12s %12s %12s %12s %9s  ",
                      v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(),
                      v[5].c_str(), v[6].c_str(), v[7].c_str(), v[8].c_str(), v[9].c_str());
        return std::string(buf);
    };
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_GE(lines.size(), 9u) << run.out;
    EXPECT_EQ(lines[0], "growth from " + pa + " (2023-11-14 22:13:20 UTC) to " + pb +
                            " (2023-11-14 22:13:20 UTC), biggest change in bytes first");
    EXPECT_EQ(lines[1], cols({"count A", "count B", "change", "bytes A", "bytes B", "change",
                              "retained A", "retained B", "change", "new"}) +
                            "class");
    const std::string change = "+" + n(added);
    // For byte arrays the retained columns repeat the byte columns, as each array retains just
    // itself.
    EXPECT_EQ(lines[2], cols({"3", "6", "+3", n(before), n(after), change, n(before), n(after),
                              change, "3"}) +
                            "byte[]");
    // The first 30 characters are the three count columns: 3 times 9 plus 3 blanks. The sizes
    // after them are left out of this comparison.
    EXPECT_EQ(lines[3].substr(0, 30),
              cols({"2", "5", "+3", "", "", "", "", "", "", ""}).substr(0, 30));
    // The class name ends the row, and "app.Entry" has 9 characters.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 9), "app.Entry");
    // The totals cover all three classes that changed, though --top=2 shows only two of them.
    EXPECT_NE(lines[4].find("  (3 classes, retained by the roots)"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "new byte[] (3 in B), the shortest path from a root to the first:");
    EXPECT_EQ(lines[7], "  byte[300]@" + n(b.payloadData[2]));
    // The path has three steps, and each starts at what the one before led to: array, entry,
    // payload. 300 is the third payload, hence element 2 and index 2 in entries and payloadData.
    EXPECT_EQ(lines[8], "    static app.Main.entries -> java.lang.Object[5]@" + n(b.entriesArray));
    EXPECT_EQ(lines[9], "    element 2 of java.lang.Object[5]@" + n(b.entriesArray) +
                            " -> app.Entry@" + n(b.entries[2]));
    EXPECT_EQ(lines[10], "    field value of app.Entry@" + n(b.entries[2]) + " -> byte[300]@" +
                             n(b.payloadData[2]));
    EXPECT_EQ(lines.size(), 11u) << run.out;
}

TEST(Growth, AClassOnlyInTheSecondAndOneThatShrank) {
    // Both caches hold the same payload, so the difference lies in the two classes: app.Old goes
    // from 5 objects to 2, and app.Fresh from none to 1.
    pldr::GrowthComparison g = growth(cache({10}, 5), cache({10}, 2, true));
    const pldr::ClassGrowth* fresh = row(g, "app.Fresh");
    const pldr::ClassGrowth* old = row(g, "app.Old");
    ASSERT_TRUE(fresh && old);
    EXPECT_EQ(fresh->count[0], 0u);
    EXPECT_EQ(fresh->count[1], 1u);
    EXPECT_EQ(fresh->bytesChange(), 16);
    EXPECT_EQ(fresh->added, 1u);
    EXPECT_EQ(old->countChange(), -3);
    EXPECT_EQ(old->bytesChange(), -3 * 20);
    EXPECT_EQ(old->added, 0u);  // the two left are the first two of before
    // Growth first, shrinking last.
    EXPECT_EQ(g.classes[0].name, "app.Fresh");
    EXPECT_EQ(g.classes.back().name, "app.Old");
}

TEST(Growth, EmptyDumpsCompareToNothing) {
    DumpWriter empty;
    // A thread list with no threads is enough for a dump that opens, with no objects to compare.
    empty.threadList(0);
    const std::string pa = writeTemp(empty.bytes, "a.pldr"), pb = writeTemp(empty.bytes, "b.pldr");
    PldrRun run = runPldr({"diff", "--growth", pa, pb});
    EXPECT_EQ(run.code, 0) << run.err;
    std::vector<std::string> lines = splitLines(run.out);
    // The title, the column heads and the totals: with no class there are no rows, and no paths
    // follow.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    // A lone 0 in a column of 9 has 8 blanks before it. Later columns add the separating blank,
    // which gives 9 blanks for a width of 9 and 12 for a width of 12.
    EXPECT_EQ(lines[2], std::string(8, ' ') + "0" + std::string(9, ' ') + "0" +
                            std::string(9, ' ') + "0" + std::string(12, ' ') + "0" +
                            std::string(12, ' ') + "0" + std::string(12, ' ') + "0" +
                            std::string(12, ' ') + "0" + std::string(12, ' ') + "0" +
                            std::string(12, ' ') + "0" + std::string(9, ' ') +
                            "0  (0 classes, retained by the roots)");
    // A cache against an empty dump: everything is gone.
    CacheDump c = cache({10});
    PldrRun gone = runPldr({"diff", "--growth", writeTemp(c.w.bytes, "c.pldr"), pb});
    EXPECT_EQ(gone.code, 0) << gone.err;
    // The cache had a single app.Entry, so its count changes by -1. The blanks after it belong to
    // the next right-aligned column and keep a number such as -12 from matching.
    EXPECT_NE(gone.out.find("-1  "), std::string::npos) << gone.out;
}

TEST(Growth, DumpsOfTwoRunsAndOutOfOrderSaySo) {
    CacheShape shape;
    shape.payloads = {10};
    CacheDump a = makeCacheDump(shape);
    // The same shape is used again, so the second dump differs only in its method identifiers and
    // in its time, 60 seconds earlier. Each of the two differences must bring its own note.
    shape.methodIds = 9000;
    shape.created -= 60;
    CacheDump b = makeCacheDump(shape);
    pldr::GrowthComparison g = growth(a, b);
    EXPECT_FALSE(g.sameJvm());
    // Every method that could be compared has another identifier, so the note below gives the same
    // number twice.
    EXPECT_EQ(g.methodsDiffering, g.methodsCompared);
    PldrRun run = runPldr(
        {"diff", "--growth", writeTemp(a.w.bytes, "a.pldr"), writeTemp(b.w.bytes, "b.pldr")});
    EXPECT_EQ(run.code, 0);
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_GE(lines.size(), 3u);
    // The notes stand between the title and the table, the one about the runs first.
    EXPECT_EQ(lines[1], "note: the dumps come from different JVM runs: " + n(g.methodsDiffering) +
                            " of " + n(g.methodsCompared) +
                            " methods of the classes both hold have other identifiers");
    EXPECT_EQ(lines[2], "note: the second dump was written before the first");
    // The same run: no note.
    PldrRun same = runPldr(
        {"diff", "--growth", writeTemp(a.w.bytes, "a2.pldr"), writeTemp(a.w.bytes, "a3.pldr")});
    // Two files with the same bytes have the same identifiers and the same time, so neither note
    // may appear.
    EXPECT_EQ(same.out.find("note:"), std::string::npos) << same.out;
}

TEST(Growth, WithoutTheArraysEachDumpSaysWhatItLacks) {
    CacheShape shape;
    shape.arrays = false;
    shape.payloads = {100};
    CacheDump a = makeCacheDump(shape);
    shape.payloads = {100, 200, 300};
    CacheDump b = makeCacheDump(shape);
    PldrRun run = runPldr(
        {"diff", "--growth", writeTemp(a.w.bytes, "a.pldr"), writeTemp(b.w.bytes, "b.pldr")});
    EXPECT_EQ(run.code, 0) << run.err;
    const std::string lacks =
        " arrays held through Object-typed references (their elements are written under "
        "peldor.arrays=all)\n";
    // One payload gives 2 arrays of unknown size and three give 4, one more than the payloads each
    // time. The newline in front makes sure that the letter of the dump starts its line.
    EXPECT_NE(run.out.find("\nA: size unknown: 2" + lacks), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nB: size unknown: 4" + lacks), std::string::npos) << run.out;
}

TEST(Growth, Json) {
    CacheDump a = cache({100, 200});
    CacheDump b = cache({100, 200, 300});
    PldrRun run = runPldr({"diff", "--growth", "--format=json", "--top=1", "--sample=1",
                           writeTemp(a.w.bytes, "a.pldr"), writeTemp(b.w.bytes, "b.pldr")});
    EXPECT_EQ(run.code, 0) << run.err;
    rapidjson::Document doc;
    doc.Parse(run.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << run.out;
    EXPECT_TRUE(doc["sameJvm"].GetBool());
    // This total covers all classes, one byte array and one entry, although --top=1 leaves a
    // single class in the list.
    EXPECT_EQ(doc["new"].GetUint64(), 2u);
    // These dumps hold the elements of their arrays, so none is counted as lacking them.
    EXPECT_EQ(doc["first"]["arraysWithoutElements"].GetUint64(), 0u);
    ASSERT_EQ(doc["classes"].Size(), 1u);
    const auto& c = doc["classes"][0];
    EXPECT_STREQ(c["class"].GetString(), "byte[]");
    // The byte[3] counts here too: two payloads and it make 3, three payloads and it make 4.
    EXPECT_EQ(c["count"]["first"].GetUint64(), 3u);
    EXPECT_EQ(c["count"]["second"].GetUint64(), 4u);
    EXPECT_EQ(c["bytes"]["change"].GetInt64(), static_cast<int64_t>(pldr::arraySize(1, 300)));
    EXPECT_EQ(c["new"].GetUint64(), 1u);
    ASSERT_EQ(c["sample"].Size(), 1u);
    EXPECT_EQ(c["sample"][0]["offset"].GetUint64(), b.payloadData[2]);
    // The path is an array of steps with the root first, in the same words as the text output. The
    // last of the three, index 2, ends at the sampled array itself.
    ASSERT_EQ(c["sample"][0]["path"].Size(), 3u);
    EXPECT_EQ(
        std::string(c["sample"][0]["path"][2].GetString()),
        "field value of app.Entry@" + n(b.entries[2]) + " -> byte[300]@" + n(b.payloadData[2]));
}

TEST(Growth, CommandLineErrors) {
    CacheDump a = cache({1});
    const std::string p = writeTemp(a.w.bytes, "a.pldr");
    // In turn: neither --growth nor --content, both at once, an unknown sort key, one file instead
    // of two, and JSON asked for with --content. Each has to end with code 2 and the usage text on
    // stderr.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"diff", p, p},
                                               {"diff", "--growth", "--content", p, p},
                                               {"diff", "--growth", "--sort=size", p, p},
                                               {"diff", "--growth", p},
                                               {"diff", "--content", "--format=json", p, p}}) {
        PldrRun run = runPldr(args);
        EXPECT_EQ(run.code, 2) << args.size();
        EXPECT_NE(run.err.find("usage: pldr diff"), std::string::npos) << run.err;
    }
    // A file that can't be opened also gives code 2, though the command line itself is well
    // formed.
    PldrRun missing = runPldr({"diff", "--growth", p, p + ".none"});
    EXPECT_EQ(missing.code, 2);
}

}  // namespace
}  // namespace dumptest
