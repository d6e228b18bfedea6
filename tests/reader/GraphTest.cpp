// The record list, incoming references and paths (pldr/Graph.h), and the
// verbs built on them, on the hand-made sample dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Graph.h"

using namespace dumptest;

namespace {

std::string n(uint64_t v) {
    return std::to_string(v);
}

// Turns every incoming slot into the text of its referrer. The set drops the order of the slots,
// so expectations can be listed in any order, and two slots with the same text count once. A slot
// whose referrer can't be worked out becomes an "<error: ...>" entry, so the comparison fails and
// shows the message.
std::set<std::string> referrers(const pldr::Dump& d, const pldr::Graph& g, uint64_t target) {
    std::set<std::string> out;
    for (uint64_t slot : g.incoming(target)) {
        pldr::Expected<pldr::Referrer> r = pldr::referrerOf(d, g, slot);
        out.insert(r ? pldr::describeReferrer(d, *r) : "<error: " + r.error().message() + ">");
    }
    return out;
}

TEST(Graph, ListsEveryRecordOfTheSampleAndWhereEachByteBelongs) {
    Sample s = makeSample();
    auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(d);
    pldr::Graph g = pldr::Graph::build(*d);
    std::vector<uint64_t> records;
    for (uint64_t r : g.records()) records.push_back(r);
    std::vector<uint64_t> written = s.w.recordStarts;
    // Only the expected list is sorted: recordStarts follows the order of writing, while the graph
    // itself has to give its records by ascending offset. A missing, extra or misplaced record
    // makes the vectors differ.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(records, written) << "every record of the sample is reachable";
    EXPECT_EQ(g.recordCount(), written.size());

    // A slot, a class's method list and the second byte of an int value lie inside records.
    EXPECT_EQ(g.recordHolding(s.mainInstance.slot(3)), s.mainInstance.offset);
    EXPECT_EQ(g.recordHolding(s.main.offset + 7), s.main.offset);
    EXPECT_EQ(g.recordHolding(s.xValue + 2), s.xValue);
    EXPECT_EQ(g.recordHolding(s.xValue), s.xValue);
    // An offset that no record covers gives an empty result, both past the end of the file and
    // before the first record.
    EXPECT_FALSE(g.recordHolding(s.w.bytes.size() + 10));
    EXPECT_FALSE(g.recordHolding(10)) << "the header is no record";
}

TEST(Graph, IncomingReferencesNameTheirHolders) {
    Sample s = makeSample();
    auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(d);
    pldr::Graph g = pldr::Graph::build(*d);
    struct Case {
        uint64_t target;
        std::set<std::string> referrers;
    };
    // Each set is complete, so one referrer too many fails as well as one too few. The next field
    // of mainInstance points at the object itself, which makes it its own holder beside the
    // static.
    const Case cases[] = {
        {s.mainInstance.offset,
         {"static foo.Main.INSTANCE", "field next of foo.Main@" + n(s.mainInstance.offset)}},
        {s.hiString,
         {"element 0 of java.lang.String[1]@" + n(s.argsArray),
          "element 0 of java.lang.Object[3]@" + n(s.itemsArray)}},
        {s.lock.offset,
         {"monitor owned by thread \"main\"", "monitor thread \"worker\" waits for"}},
        {s.argsArray, {"local args of foo.Main.main (frame 0 of thread \"main\")"}},
        {s.mainThreadObject.offset, {"thread object of thread \"main\""}},
        {s.nativeFrame, {"frame 1 of thread \"main\""}},
        {s.workerThread, {"slot 1 of the thread list"}},
        {s.main.offset, {"class slot 4 of class loader@" + n(s.loader)}},
        {s.loader, {}},  // every class refers to it: see below
        {s.xValue, {}},  // references to values are not indexed
    };
    for (const Case& c : cases) {
        // The empty set in the loader's row is not an expectation; the loader is checked by count
        // and by one sample referrer after the loop.
        if (c.target == s.loader) continue;
        EXPECT_EQ(referrers(*d, g, c.target), c.referrers) << "target " << c.target;
    }
    // This counts slots, not texts: eleven references lead to the loader.
    EXPECT_EQ(g.incoming(s.loader).size(), 11u);
    EXPECT_TRUE(referrers(*d, g, s.loader).count("loader of class foo.Main@" + n(s.main.offset)));
    // Without the index nothing is incoming, and the records are the same.
    pldr::Graph plain = pldr::Graph::build(*d, pldr::GraphOptions{false});
    // Switching the index off must leave only the references out. The records are still found by
    // following the same slots, so their count can't change.
    EXPECT_EQ(plain.referenceCount(), 0u);
    EXPECT_EQ(plain.recordCount(), g.recordCount());
}

TEST(Graph, ShortestPathStartsAtARoot) {
    Sample s = makeSample();
    auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(d);
    pldr::Graph g = pldr::Graph::build(*d);
    // A path is a list of slots with the root's slot first, and each slot is described like an
    // incoming reference. The last one is the slot that holds the target.
    auto describe = [&](uint64_t target) {
        std::vector<std::string> out;
        for (uint64_t slot : pldr::shortestPath(*d, g, target))
            out.push_back(pldr::describeReferrer(*d, *pldr::referrerOf(*d, g, slot)));
        return out;
    };
    // Through the local (two steps) rather than the static (three).
    EXPECT_EQ(describe(s.hiString),
              (std::vector<std::string>{"local args of foo.Main.main (frame 0 of thread \"main\")",
                                        "element 0 of java.lang.String[1]@" + n(s.argsArray)}));
    EXPECT_EQ(describe(s.dataArray),
              (std::vector<std::string>{"static foo.Main.INSTANCE",
                                        "field data of foo.Main@" + n(s.mainInstance.offset)}));
    // The thread list is itself a root, so the path to a thread is a single step.
    EXPECT_EQ(describe(s.mainThread), (std::vector<std::string>{"slot 0 of the thread list"}));
}

TEST(Graph, CorruptSlotsAndCutFilesGiveNoRecordOutsideTheFile) {
    Sample s = makeSample();
    struct Corruption {
        const char* what;
        uint64_t slot;
        int64_t value;
    };
    // Every row overwrites the same slot, the object's reference to itself, with a value that is
    // not the start of a record. The rows cover offsets past the end, below zero, in the middle of
    // a record and in the header.
    const Corruption corruptions[] = {
        {"out of range", s.mainInstance.slot(Sample::NEXT_SLOT), 1 << 30},
        {"negative", s.mainInstance.slot(Sample::NEXT_SLOT), -5},
        {"placeholder", s.mainInstance.slot(Sample::NEXT_SLOT), PLACEHOLDER},
        {"into a record", s.mainInstance.slot(Sample::NEXT_SLOT),
         static_cast<int64_t>(s.mainInstance.offset + 3)},
        {"into the header", s.mainInstance.slot(Sample::NEXT_SLOT), 8},
    };
    for (const Corruption& c : corruptions) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps one corruption from leaking into the next.
        std::vector<uint8_t> bytes = s.w.bytes;
        // The slot is a plain byte offset with no promise of alignment, so the eight bytes are
        // copied rather than stored through an int64_t pointer.
        std::memcpy(&bytes[c.slot], &c.value, 8);
        auto d = pldr::Dump::fromBytes(bytes.data(), bytes.size());
        ASSERT_TRUE(d);
        pldr::Graph g = pldr::Graph::build(*d);
        // The object is still reached through INSTANCE, but not from its own slot.
        std::vector<uint64_t> in = g.incoming(s.mainInstance.offset);
        // In the intact sample the object has two referrers, the static and its own next field.
        // With next corrupted, its slot has to vanish from the index and exactly the static must
        // remain.
        EXPECT_EQ(std::count(in.begin(), in.end(), c.slot), 0);
        EXPECT_EQ(in.size(), 1u);
    }
    for (uint64_t cut : s.w.recordStarts) {
        SCOPED_TRACE("cut at " + n(cut + 3));
        // The copy keeps three bytes of the record at the cut, its tag and two more, so the file
        // ends inside it. The record must have at least three bytes for this range to be valid.
        std::vector<uint8_t> bytes(s.w.bytes.begin(), s.w.bytes.begin() + cut + 3);
        auto d = pldr::Dump::fromBytes(bytes.data(), bytes.size());
        // A cut that already makes the dump unreadable leaves no graph to check.
        if (!d) continue;
        pldr::Graph g = pldr::Graph::build(*d);
        for (uint64_t r : g.records()) {
            // Every record the graph lists must have an end that can be worked out, so the record
            // that was cut may be referred to but must not be listed.
            pldr::Expected<uint64_t> end = pldr::recordEnd(*d, r);
            ASSERT_TRUE(end) << "record " << r << ": " << end.error().message();
            // The end is the offset just past the record, so it may equal the file size.
            EXPECT_LE(*end, bytes.size());
            // The whole slot of eight bytes has to lie in the file. With 100 bytes, slot 92 passes
            // (100 < 101) and slot 93 fails (101 < 101).
            for (uint64_t slot : g.incoming(r)) EXPECT_LT(slot + 8, bytes.size() + 1);
        }
    }
}

TEST(Cli, RefsPathAndInstancesOnTheSample) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "nav.pldr");
    PldrRun refs = runPldr({"refs", path, n(s.hiString)});
    EXPECT_EQ(refs.code, 0) << refs.err;
    std::vector<std::string> lines = splitLines(refs.out);
    // One heading and one line for each of the two referrers.
    ASSERT_EQ(lines.size(), 3u) << refs.out;
    EXPECT_EQ(lines[0], "2 references to java.lang.String@" + n(s.hiString) + ":");

    // With a limit of 1 the first referrer is printed and the last line counts the rest: 2 - 1 =
    // 1.
    PldrRun limited = runPldr({"refs", "-l", "1", path, n(s.hiString)});
    EXPECT_EQ(splitLines(limited.out).back(), "  ... 1 more");

    // One line for each step, root first, with what the slot leads to after the arrow. The steps
    // are those shortestPath gives for dataArray.
    PldrRun p = runPldr({"path", path, n(s.dataArray)});
    EXPECT_EQ(p.code, 0) << p.err;
    EXPECT_EQ(p.out, "static foo.Main.INSTANCE -> foo.Main@" + n(s.mainInstance.offset) +
                         "\n"
                         "field data of foo.Main@" +
                         n(s.mainInstance.offset) + " -> int[3]@" + n(s.dataArray) + "\n");

    PldrRun inst = runPldr({"instances", path, "java.lang.Str*"});
    EXPECT_EQ(inst.code, 0) << inst.err;
    // Six instances and the line with the total make seven. The size is asserted, not just
    // expected, because the lines are then read by index.
    std::vector<std::string> strings = splitLines(inst.out);
    // The five strings and, as the glob also matches java.lang.String[], the array.
    ASSERT_EQ(strings.size(), 7u) << inst.out;
    EXPECT_EQ(strings[0], n(s.hiString) + "  \"hi\"");
    EXPECT_EQ(strings[1], n(s.argsArray) + "  java.lang.String[1]{\"hi\"}");
    EXPECT_EQ(strings.back(), "6 instances");
    // The long and the short option filter alike. The only foo.Main has baseCount 3, so 3 keeps it
    // and 4 leaves just the total, which is printed even for no match.
    PldrRun where = runPldr({"instances", "--where", "baseCount=3", path, "foo.Main"});
    EXPECT_EQ(where.out, n(s.mainInstance.offset) + "  foo.Main@" + n(s.mainInstance.offset) +
                             "\n1 instance\n");
    PldrRun notThere = runPldr({"instances", "-w", "baseCount=4", path, "foo.Main"});
    EXPECT_EQ(notThere.out, "0 instances\n");
    PldrRun ints = runPldr({"instances", path, "int[]"});
    // The int[3] array record, and the int[0] that is an object record of class [I.
    EXPECT_EQ(ints.out, n(s.initLock.offset) + "  int[]@" + n(s.initLock.offset) + "\n" +
                            n(s.dataArray) + "  int[3]{1, 2, 3}\n2 instances\n");
}

TEST(Cli, AnOffsetInsideARecordIsReportedAsSuch) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "inside.pldr");
    struct Case {
        std::vector<std::string> verb;
        uint64_t offset;
        std::string err;
    };
    const std::string object = "foo.Main@" + n(s.mainInstance.offset);
    // The first three offsets lie inside a record, and the message names that record and its
    // start. The last is a proper record start but of a value, which has no incoming references in
    // the index, so path refuses it with another message.
    const Case cases[] = {
        // A slot of an object: its bytes start with 0, which would read as a null value.
        {{"show"},
         s.mainInstance.slot(2) + 7,
         "pldr show: offset " + n(s.mainInstance.slot(2) + 7) + " is inside the record " + object +
             ", which starts at " + n(s.mainInstance.offset) + "\n"},
        {{"show"},
         s.xValue + 1,
         "pldr show: offset " + n(s.xValue + 1) + " is inside the record TAG_INT@" + n(s.xValue) +
             ", which starts at " + n(s.xValue) + "\n"},
        {{"refs"},
         s.mainInstance.offset + 1,
         "pldr refs: offset " + n(s.mainInstance.offset + 1) + " is inside the record " + object +
             ", which starts at " + n(s.mainInstance.offset) + "\n"},
        {{"path"},
         s.xValue,
         "pldr path: offset " + n(s.xValue) +
             " is a TAG_INT value record; only references to objects, arrays, threads, frames, "
             "classes and loaders are indexed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb[0] + " " + n(c.offset));
        PldrRun r = runPldr({c.verb[0], path, n(c.offset)});
        // A refused offset ends with code 1 and the message on stderr alone; stdout stays empty,
        // with no partial answer.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
