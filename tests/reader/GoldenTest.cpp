// The verbs' whole output, text and JSON, byte for byte against the files
// of golden/ (see Golden.h): every record kind of the sample, dumps cut
// short or never finished, values that point where no record is, and the
// comparisons of two dumps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CacheDump.h"
#include "Cli.h"
#include "Golden.h"
#include "Sample.h"

using namespace dumptest;

namespace {

// Turns a record's offset into the decimal text that the verbs take as an argument.
std::string n(uint64_t v) {
    return std::to_string(v);
}

TEST(Golden, ShowOfEveryRecordKind) {
    // One sample serves every case, and the offsets passed to show are those of the very bytes
    // written to the file. A second sample with other options could place its records elsewhere.
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-show.pldr");
    // "32" is the thread list, which comes right after the 32-byte header. The last case points 3
    // bytes into an object, which is within its class offset (bytes 1 to 8) and so at no record's
    // start.
    expectGolden(inBothFormats({
                     {"show-object", {"show", "DUMP", n(s.mainInstance.offset)}},
                     {"show-string", {"show", "DUMP", n(s.helloString)}},
                     {"show-array", {"show", "DUMP", n(s.dataArray)}},
                     {"show-array-limited", {"show", "--limit=2", "DUMP", n(s.dataArray)}},
                     {"show-object-array", {"show", "DUMP", n(s.itemsArray)}},
                     {"show-string-array", {"show", "DUMP", n(s.argsArray)}},
                     {"show-class", {"show", "DUMP", n(s.main.offset)}},
                     {"show-class-by-name", {"show", "DUMP", "java.lang.String"}},
                     {"show-array-class", {"show", "DUMP", "int[]"}},
                     {"show-loader", {"show", "DUMP", n(s.loader)}},
                     {"show-thread-list", {"show", "DUMP", "32"}},
                     {"show-thread", {"show", "DUMP", n(s.mainThread)}},
                     {"show-frame", {"show", "DUMP", n(s.mainFrame)}},
                     {"show-native-frame", {"show", "DUMP", n(s.nativeFrame)}},
                     {"show-value", {"show", "DUMP", n(s.xValue)}},
                     {"show-no-class", {"show", "DUMP", "foo.Nope"}},
                     {"show-inside-a-record", {"show", "DUMP", n(s.mainInstance.offset + 3)}},
                 }),
                 path);
}

// Values that point into a record's middle or past the end: each printed
// as the error it is, the rest of the record as it stands.
TEST(Golden, ShowOfRecordsWhoseValuesPointNowhere) {
    // Each of the three parts spoils one slot of a new sample, so an output shows a single bad
    // value and not the sum of several.
    Sample inside = makeSample();
    // The value points back into the object that holds it, 3 bytes in, where the class offset lies
    // and no record starts.
    inside.w.patch64(inside.mainInstance.slot(Sample::NAME_SLOT),
                     static_cast<int64_t>(inside.mainInstance.offset + 3));
    expectGolden(
        inBothFormats({
            {"show-object-value-inside-a-record", {"show", "DUMP", n(inside.mainInstance.offset)}},
        }),
        writeTemp(inside.w.bytes, "golden-show-inside.pldr"));
    // The second element of the Object[] (a null) made to point inside it:
    // tag, class and length come before the slots.
    Sample element = makeSample();
    // 13 skips the tag, class and length, and 8 more skips the first element. The target, 5 bytes
    // in, lies in the array's own class offset.
    element.w.patch64(element.itemsArray + 13 + 8, static_cast<int64_t>(element.itemsArray + 5));
    expectGolden(
        inBothFormats({{"show-element-inside-a-record", {"show", "DUMP", n(element.itemsArray)}}}),
        writeTemp(element.w.bytes, "golden-show-element-inside.pldr"));
    Sample past = makeSample();
    // patch64() overwrites and doesn't lengthen the file, so the target stays 8 bytes past its
    // end.
    past.w.patch64(past.mainInstance.slot(Sample::DATA_SLOT),
                   static_cast<int64_t>(past.w.bytes.size() + 8));
    expectGolden(
        inBothFormats({
            {"show-object-value-past-the-end", {"show", "DUMP", n(past.mainInstance.offset)}},
        }),
        writeTemp(past.w.bytes, "golden-show-past.pldr"));
}

TEST(Golden, SummaryAndHistogram) {
    // The first group runs on the whole sample, to set beside the cut and the unfinished dumps
    // that follow.
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-counts.pldr");
    expectGolden(inBothFormats({
                     {"summary", {"summary", "DUMP"}},
                     {"summary-top", {"summary", "--top=2", "DUMP"}},
                     {"histogram", {"histogram", "DUMP"}},
                     {"histogram-bytes-top", {"histogram", "--sort=bytes", "--top=3", "DUMP"}},
                     {"histogram-name", {"histogram", "--sort=name", "DUMP"}},
                 }),
                 path);
    // Cut short: what the walk could not read is counted as errors.
    std::vector<uint8_t> cut(s.w.bytes.begin(), s.w.bytes.begin() + s.mainInstance.offset + 20);
    // The cut leaves 20 bytes of the main object: its 13 bytes of tag, class and count, and 7 of
    // the 8 bytes of its first slot. The record thus breaks off inside a slot, and whatever was
    // written after it is gone.
    expectGolden(inBothFormats({{"summary-cut", {"summary", "DUMP"}},
                                {"histogram-cut", {"histogram", "DUMP"}}}),
                 writeTemp(cut, "golden-counts-cut.pldr"));
    // Never finished: slots that were never patched, and the room reserved
    // after the last record still zero.
    Sample unfinished = makeSample();
    // Puts the placeholder back into a run of slots of the main object, as if the writer had
    // stopped before patching them. The loop takes in both ends and relies on the slot constants
    // following one another in this order.
    for (size_t k = Sample::FLAG_SLOT; k <= Sample::BASE_COUNT_SLOT; ++k)
        unfinished.w.patch64(unfinished.mainInstance.slot(k), PLACEHOLDER);
    // A zero byte is also the whole record that DumpWriter::null() writes, so this tail looks just
    // like 4096 null records in a row. The golden file fixes how the summary counts it.
    unfinished.w.bytes.resize(unfinished.w.bytes.size() + 4096, 0);
    expectGolden(inBothFormats({{"summary-unfinished", {"summary", "DUMP"}}}),
                 writeTemp(unfinished.w.bytes, "golden-counts-unfinished.pldr"));
}

TEST(Golden, InstancesRefsAndPath) {
    // Nothing is patched here: the sample is used as built, and the odd cases come from the
    // arguments alone.
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-navigate.pldr");
    // Besides plain lookups, the cases cover a glob, a field filter, a class that isn't there, an
    // offset inside a record and one 5 bytes past the end of the file. Options stand before the
    // dump's path, and inBothFormats() puts the JSON option before them.
    expectGolden(inBothFormats({
                     {"instances-class", {"instances", "DUMP", "foo.Main"}},
                     {"instances-glob-limited", {"instances", "--limit=2", "DUMP", "java.lang.*"}},
                     {"instances-primitive-arrays", {"instances", "DUMP", "int[]"}},
                     {"instances-where",
                      {"instances", "--where", "name=worker", "DUMP", "java.lang.Thread"}},
                     {"instances-no-class", {"instances", "DUMP", "foo.Nope"}},
                     {"refs-object", {"refs", "DUMP", n(s.mainInstance.offset)}},
                     {"refs-limited", {"refs", "--limit=1", "DUMP", n(s.lock.offset)}},
                     {"refs-thread", {"refs", "DUMP", n(s.workerThread)}},
                     {"refs-value-record", {"refs", "DUMP", n(s.xValue)}},
                     {"refs-inside-a-record", {"refs", "DUMP", n(s.mainInstance.offset + 3)}},
                     {"path-object", {"path", "DUMP", n(s.mainInstance.offset)}},
                     {"path-array", {"path", "DUMP", n(s.dataArray)}},
                     {"path-class", {"path", "DUMP", n(s.main.offset)}},
                     {"path-nowhere", {"path", "DUMP", n(s.w.bytes.size() + 5)}},
                 }),
                 path);
}

TEST(Golden, Retained) {
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-retained.pldr");
    // The first three cases differ only in --top: left out, 3, and 0, whose output is kept under
    // the name "retained-all". The last two group the same dump by root and by class.
    expectGolden(inBothFormats({
                     {"retained", {"retained", "DUMP"}},
                     {"retained-top", {"retained", "--top=3", "DUMP"}},
                     {"retained-all", {"retained", "--top=0", "DUMP"}},
                     {"retained-by-root", {"retained", "--by=root", "DUMP"}},
                     {"retained-by-class", {"retained", "--by=class", "DUMP"}},
                 }),
                 path);
}

TEST(Golden, Threads) {
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-threads.pldr");
    std::vector<Golden> cases = inBothFormats({
        {"threads", {"threads", "DUMP"}},
        {"threads-no-locals", {"threads", "--no-locals", "DUMP"}},
        {"threads-named", {"threads", "--name=work*", "DUMP"}},
        {"threads-state", {"threads", "--state=blocked,runnable", "DUMP"}},
        {"threads-group", {"threads", "--group", "DUMP"}},
    });
    // Added after inBothFormats() has run, so these two are checked in text only. The jstack case
    // sets --format itself and would otherwise get a second --format option.
    cases.push_back({"threads-jstack", {"threads", "--format=jstack", "DUMP"}});
    cases.push_back({"threads-retained", {"threads", "--retained", "DUMP"}});
    expectGolden(cases, path);
    SampleOptions old;
    // A dump of its own, as the option changes how the strings are stored. The case passes no
    // offsets, so it doesn't matter where the records of this sample lie.
    old.charArrayStrings = true;
    Sample oldStrings = makeSample(old);
    expectGolden(inBothFormats({{"threads-char-array-strings", {"threads", "DUMP"}}}),
                 writeTemp(oldStrings.w.bytes, "golden-threads-old.pldr"));
}

TEST(Golden, DiffContent) {
    Sample s = makeSample();
    const std::string path = writeTemp(s.w.bytes, "golden-diff-a.pldr");
    // The same dump but for the String that main's `name` holds.
    Sample other = makeSample();
    // Only the 8 bytes of one slot change. Both files have the same length and the same record
    // offsets, so the difference lies in what the slot refers to.
    other.w.patch64(other.mainInstance.slot(Sample::NAME_SLOT),
                    static_cast<int64_t>(other.helloString));
    const std::string changed = writeTemp(other.w.bytes, "golden-diff-b.pldr");
    // Both arguments are the same file, so no second path is passed; it defaults to empty, which
    // replaceAll() skips.
    expectGolden({{"diff-content-same", {"diff", "--content", "DUMP", "DUMP"}}}, path);
    // The same pair twice, the second time with --max=1, so the two golden files show what the
    // limit changes.
    expectGolden({{"diff-content-differs", {"diff", "--content", "DUMP", "DUMP2"}},
                  {"diff-content-max", {"diff", "--content", "--max=1", "DUMP", "DUMP2"}}},
                 path, changed);
}

TEST(Golden, DiffGrowth) {
    // One shape is changed step by step and a dump is built from it at each stage. Settings carry
    // over, so the order of the assignments decides what each dump holds.
    CacheShape shape;
    shape.payloads = {100, 200};
    const std::string before = writeTemp(makeCacheDump(shape).w.bytes, "golden-growth-a.pldr");
    // The first two payloads are those of the earlier dump and three are new, so the growth sets
    // in from a part that both dumps share.
    shape.payloads = {100, 200, 300, 400, 500};
    shape.olds = 2;
    shape.fresh = true;
    // Moves the creation time on by 90, which makes this dump the later one. The backwards case
    // below relies on that order.
    shape.created += 90;
    const std::string after = writeTemp(makeCacheDump(shape).w.bytes, "golden-growth-b.pldr");
    // All cases use the same two files. The backwards one swaps the arguments and not the paths,
    // so its output still calls the later dump DUMP2 although it comes first on the command line.
    expectGolden(
        inBothFormats({
            {"diff-growth", {"diff", "--growth", "DUMP", "DUMP2"}},
            {"diff-growth-top-paths",
             {"diff", "--growth", "--top=2", "--paths=1", "--sample=1", "DUMP", "DUMP2"}},
            {"diff-growth-by-retained", {"diff", "--growth", "--sort=retained", "DUMP", "DUMP2"}},
            {"diff-growth-by-count",
             {"diff", "--growth", "--sort=count", "--sample=0", "DUMP", "DUMP2"}},
            {"diff-growth-all", {"diff", "--growth", "--top=0", "--paths=9", "DUMP", "DUMP2"}},
            // Backwards: what shrank, and the second dump is the older.
            {"diff-growth-backwards", {"diff", "--growth", "DUMP2", "DUMP"}},
        }),
        before, after);

    // Without the arrays' elements, of another JVM run.
    shape.arrays = false;
    // Gives the methods other ids than the earlier dump has, which is what sets this one apart as
    // coming from another run. The five payloads and the later creation time stay from the step
    // before.
    shape.methodIds = 9000;
    const std::string lacking = writeTemp(makeCacheDump(shape).w.bytes, "golden-growth-c.pldr");
    expectGolden(inBothFormats({{"diff-growth-without-arrays-other-run",
                                 {"diff", "--growth", "--top=3", "DUMP", "DUMP2"}}}),
                 before, lacking);

    // A dump cut short, named in the error, and one that is not there.
    std::vector<uint8_t> bytes = makeCacheDump(shape).w.bytes;
    // Keeps the 32-byte header and 8 bytes of what follows, so the file still begins like a dump
    // but breaks off almost at once.
    bytes.resize(40);
    const std::string cut = writeTemp(bytes, "golden-growth-cut.pldr");
    // The whole dump is passed first and the cut one second, so an error that names its file has
    // to show DUMP2.
    expectGolden(inBothFormats({{"diff-growth-second-cut", {"diff", "--growth", "DUMP", "DUMP2"}}}),
                 before, cut);
    expectGolden({{"diff-content-second-cut", {"diff", "--content", "DUMP", "DUMP2"}}}, before,
                 cut);
    // The paths change places here: the cut file is now DUMP and the whole one DUMP2, so the error
    // has to name the first.
    expectGolden({{"diff-growth-first-cut", {"diff", "--growth", "DUMP", "DUMP2"}},
                  {"diff-content-first-cut", {"diff", "--content", "DUMP", "DUMP2"}}},
                 cut, before);
    // No file is written under this path. It begins with the first dump's whole path, the case for
    // which seen() replaces the longer path first; otherwise the output would read "DUMP.missing".
    expectGolden({{"diff-growth-second-missing", {"diff", "--growth", "DUMP", "DUMP2"}}}, before,
                 before + ".missing");
}

}  // namespace
