// Dumps that hold no local variables at all (what an agent attached to a
// running JVM writes), told apart by pldr summary and threads; and lock lines
// of a monitor that synchronized methods re-entered, one per frame that
// holds it. Hand-made: a thread in Holder.inner (synchronized), called by
// Holder.middle, called by Holder.outer (synchronized), all on the one
// Holder it owns.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>

#include "Cli.h"
#include "DumpWriter.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Provenance.h"

using namespace dumptest;

namespace {

// The two kinds of debug information vary independently, because the check under test depends on
// their combination: lines without locals is the one case that counts as attached.
struct Shape {
    bool tables;  // the methods' local variable tables and the frames' `this`
    bool lines;   // line number tables
};

// Keeps the writer together with the offset of the Holder, which the tests need to build the
// addresses they expect in lock lines.
struct Reentered {
    DumpWriter w;
    uint64_t holder = 0;
};

// The JVM's method flags public (0x0001) and synchronized (0x0020). The class records below use
// the same number, where the second bit has another meaning.
constexpr int32_t SYNCHRONIZED = 0x0021;
constexpr int32_t SLEEPING = 0x0095;  // alive, waiting, with timeout, sleeping

// Writes the records in dependency order: a record is appended first, then its offset is patched
// into the slots that refer to it. The thread list comes first and its slot is filled near the
// end, once the thread record exists.
Reentered makeReentered(const Shape& shape) {
    Reentered r;
    DumpWriter& w = r.w;
    uint64_t slots = w.threadList(1);
    ClassRec object = w.klass({"Ljava/lang/Object;", "Object.java", 0x21, 0, {}, {}, {}, {}});
    ClassRec thread = w.klass({"Ljava/lang/Thread;",
                               "Thread.java",
                               0x21,
                               static_cast<int64_t>(object.offset),
                               {},
                               {},
                               {{"tid", "J", 0x2, 1}},
                               {}});
    std::vector<MethodSpec> methods;
    const char* names[] = {"inner", "middle", "outer"};
    const int32_t modifiers[] = {SYNCHRONIZED, 0x0001, SYNCHRONIZED};
    for (int i = 0; i < 3; ++i) {
        MethodSpec m;
        m.id = 100 + i;
        m.name = names[i];
        m.modifiers = modifiers[i];
        if (shape.tables) m.locals = {{"this", "Lfoo/Holder;", 0, 0, 10}};
        if (shape.lines) m.lines = {{10 + i, 0}};
        methods.push_back(m);
    }
    ClassRec holder = w.klass({"Lfoo/Holder;",
                               "Holder.java",
                               0x21,
                               static_cast<int64_t>(object.offset),
                               {},
                               methods,
                               {},
                               {}});
    ObjectRec threadObject = w.object(static_cast<int64_t>(thread.offset), 1);
    // The tid field is the thread object's single slot; its value 7 is what the threads output
    // shows as tid=7.
    w.patch64(threadObject.slot(0), static_cast<int64_t>(w.longv(7)));
    r.holder = w.object(static_cast<int64_t>(holder.offset), 0).offset;
    ThreadRec t =
        w.thread("worker", static_cast<int64_t>(threadObject.offset), 5, 0, SLEEPING, 1, 3);
    // The Holder is entered once in the owned list although two synchronized frames took it, so
    // the reader has to work out the frames from their modifiers and their `this`.
    w.patch64(t.ownedSlots, static_cast<int64_t>(r.holder));
    w.patch64(t.contendedSlot, 0);
    // Frame 0 is the top of the stack, so the order of the names array, inner to outer, is also
    // the order in which the stack is printed.
    for (int i = 0; i < 3; ++i) {
        uint64_t frame = w.frameHead(100 + i, names[i], static_cast<int64_t>(holder.offset));
        uint64_t entry = w.locals(2, shape.tables ? 1 : 0);
        // A local's entry begins with its 4-byte slot number, and the value's offset follows at
        // entry + 4. Slot 0 is where an instance method keeps `this`, matching the slot in the
        // variable table above.
        if (shape.tables) {
            w.patch32(entry, 0);
            w.patch64(entry + 4, static_cast<int64_t>(r.holder));
        }
        w.patch64(t.frameSlots + 8 * i, static_cast<int64_t>(frame));
    }
    w.patch64(slots, static_cast<int64_t>(t.offset));
    uint64_t loader =
        w.loader(0, {static_cast<int64_t>(object.offset), static_cast<int64_t>(thread.offset),
                     static_cast<int64_t>(holder.offset)});
    // The loader record lists the class offsets and each class refers back to the loader, so this
    // side of the cycle can be patched only after both exist.
    for (const ClassRec* c : {&object, &thread, &holder}) {
        w.patch64(c->loaderSlot, static_cast<int64_t>(loader));
    }
    return r;
}

// A dump that does not parse fails the test through the EXPECT and then returns false, so the
// check is not run on a missing dump.
bool attached(const Shape& shape) {
    Reentered r = makeReentered(shape);
    auto d = pldr::Dump::fromBytes(r.w.bytes.data(), r.w.bytes.size());
    EXPECT_TRUE(d) << d.error().message();
    return d && pldr::attachedWithoutLocals(*d);
}

// Covers the cases around the rule: lines alone count, lines with locals do not, and neither kind
// of table gives no evidence either way. The full sample dump, which has locals, must not count
// either.
TEST(Attached, OnlyADumpWithLinesAndNoLocalAnywhereCounts) {
    EXPECT_TRUE(attached({false, true}));
    EXPECT_FALSE(attached({true, true})) << "locals read: a dump of an agent loaded at start-up";
    EXPECT_FALSE(attached({false, false})) << "no debug information at all says nothing";
    Sample s = makeSample();
    auto sample = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(sample);
    EXPECT_FALSE(pldr::attachedWithoutLocals(*sample));
}

TEST(Attached, SummaryAndThreadsSayItOnce) {
    Reentered r = makeReentered({false, true});
    std::string path = writeTemp(r.w.bytes, "attached.pldr");
    PldrRun summary = runPldr({"summary", path});
    ASSERT_EQ(summary.code, 0) << summary.err;
    std::vector<std::string> lines = splitLines(summary.out);
    auto errors = std::find(lines.begin(), lines.end(), "errors: 0");
    ASSERT_NE(errors, lines.end()) << summary.out;
    // Guards the errors[1] below, which reads the line after "errors: 0" and needs that line to
    // exist.
    ASSERT_NE(errors + 1, lines.end());
    EXPECT_EQ(errors[1], "attached to a running JVM: no local variables");
    // The notice must not turn up a second time elsewhere in the summary.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), errors[1]), 1);

    PldrRun threads = runPldr({"threads", path});
    ASSERT_EQ(threads.code, 0) << threads.err;
    lines = splitLines(threads.out);
    ASSERT_GE(lines.size(), 3u);
    // In the threads output the notice comes first and an empty line separates it from the first
    // thread.
    EXPECT_EQ(lines[0], "attached to a running JVM: no local variables");
    EXPECT_EQ(lines[1], "");
    // A search from the end limited to position 0 matches only at the start of the line, so this
    // is a prefix test.
    EXPECT_EQ(lines[2].rfind("\"worker\" tid=7 ", 0), 0u) << lines[2];
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  at foo.Holder.middle(Holder.java:11)"),
              lines.end())
        << "frames keep their lines: " << threads.out;

    // The JSON of both verbs carries the same flag as a boolean rather than as the text notice.
    for (const char* verb : {"summary", "threads"}) {
        PldrRun json = runPldr({verb, "--format=json", path});
        rapidjson::Document doc;
        doc.Parse(json.out.c_str());
        ASSERT_FALSE(doc.HasParseError()) << json.out;
        EXPECT_TRUE(doc["attachedWithoutLocals"].GetBool()) << verb;
    }

    // The counterpart with variable tables: the text must not mention attaching at all, while the
    // JSON still has the key, with the value false.
    Reentered started = makeReentered({true, true});
    std::string full = writeTemp(started.w.bytes, "started.pldr");
    PldrRun plain = runPldr({"summary", full});
    EXPECT_EQ(plain.out.find("attached"), std::string::npos) << plain.out;
    PldrRun json = runPldr({"threads", "--format=json", full});
    rapidjson::Document doc;
    doc.Parse(json.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << json.out;
    EXPECT_FALSE(doc["attachedWithoutLocals"].GetBool());
}

// The JVM lists a monitor a thread owns once, however many frames took it.
// The synchronized methods whose `this` it is each hold it, as the JVM's own
// thread dump shows; the frame between them, which holds it only through
// its `this`, shows none.
TEST(Attached, AMonitorReenteredBySynchronizedMethodsShowsAtEach) {
    Reentered r = makeReentered({true, true});
    std::string path = writeTemp(r.w.bytes, "reentered.pldr");
    char address[32];
    // The jstack format prints the monitor as 16 zero-padded hex digits, here made from the
    // Holder's offset in the dump. The plain text format further down prints the same offset in
    // decimal.
    std::snprintf(address, sizeof address, "0x%016llx", static_cast<unsigned long long>(r.holder));
    PldrRun jstack = runPldr({"threads", "--format=jstack", path});
    ASSERT_EQ(jstack.code, 0) << jstack.err;
    std::vector<std::string> lines = splitLines(jstack.out);
    auto top = std::find(lines.begin(), lines.end(), "\tat foo.Holder.inner(Holder.java:10)");
    ASSERT_NE(top, lines.end()) << jstack.out;
    const std::string locked = "\t- locked <" + std::string(address) + "> (a foo.Holder)";
    // Comparing five consecutive lines also proves where no lock line stands: middle is followed
    // directly by outer, with no line of its own between them.
    EXPECT_EQ(std::vector<std::string>(top, top + 5),
              (std::vector<std::string>{"\tat foo.Holder.inner(Holder.java:10)", locked,
                                        "\tat foo.Holder.middle(Holder.java:11)",
                                        "\tat foo.Holder.outer(Holder.java:12)", locked}));
    // Hiding the locals must not lose the lock lines: `this` is still needed to match the monitor
    // to inner and outer, which gives the count of 2.
    PldrRun text = runPldr({"threads", "--no-locals", path});
    lines = splitLines(text.out);
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "  - locked foo.Holder@" + std::to_string(r.holder)),
        2)
        << text.out;
}

}  // namespace
