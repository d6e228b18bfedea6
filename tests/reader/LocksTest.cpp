// Lock analysis on hand-made dumps: a deadlock of two threads over two
// monitors with a third thread waiting behind it, and the sample's one
// blocked thread; through the library and through `pldr locks` and `threads`.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "Cli.h"
#include "Golden.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Locks.h"

using namespace dumptest;

namespace {

// Decimal text for the offsets that stand after the "@" in pldr's output.
std::string n(uint64_t v) {
    return std::to_string(v);
}

// Two bits together: 0x0001 for alive and 0x0400 for blocked.
constexpr int32_t BLOCKED = 0x0401;  // alive, blocked on monitor enter

// Threads "A" (tid 11) and "B" (tid 12) each own one monitor and wait for the
// other's; "C" (tid 13) waits for A's. No frames.
struct Deadlock {
    // Holds the dump's bytes; the numbers below are offsets into them.
    DumpWriter w;
    uint64_t a = 0, b = 0, c = 0;  // thread records
    uint64_t m1 = 0, m2 = 0;       // monitors: A owns m1, B owns m2
    uint64_t aObject = 0;
};

// Records refer to each other by offset, and an offset is known once its record is written. So the
// slots are written first and patched afterwards, which also allows the references in both
// directions between classes and their loader.
Deadlock makeDeadlock() {
    Deadlock d;
    DumpWriter& w = d.w;
    // Room for three thread offsets of 8 bytes each, filled in by the loop below.
    uint64_t slots = w.threadList(3);
    // Has to come before Thread, which names this record's offset as its superclass.
    ClassRec object = w.klass({"Ljava/lang/Object;", "Object.java", 0x21, 0, {}, {}, {}, {}});
    ClassRec thread = w.klass({"Ljava/lang/Thread;",
                               "Thread.java",
                               0x21,
                               static_cast<int64_t>(object.offset),
                               {},
                               {},
                               {{"tid", "J", 0x2, 1}},
                               {}});
    std::vector<ObjectRec> objects;
    for (int64_t tid : {11, 12, 13}) {
        ObjectRec o = w.object(static_cast<int64_t>(thread.offset), 1);
        // The field does not hold the number itself but the offset of a record with the long
        // value. This is where the tid 11, 12 or 13 in the output comes from.
        w.patch64(o.slot(0), static_cast<int64_t>(w.longv(tid)));
        objects.push_back(o);
    }
    d.aObject = objects[0].offset;
    d.m1 = w.object(static_cast<int64_t>(object.offset), 0).offset;
    d.m2 = w.object(static_cast<int64_t>(object.offset), 0).offset;
    struct Row {
        const char* name;
        // Where in the result to store the offset of the thread record once it is written.
        uint64_t* record;
        uint64_t owns;  // 0: none
        uint64_t waits;
    };
    // A owns m1 and waits for m2, B the reverse, which closes the circle. C owns nothing and waits
    // for m1, so it is stuck behind the circle without being part of it.
    const Row rows[] = {{"A", &d.a, d.m1, d.m2}, {"B", &d.b, d.m2, d.m1}, {"C", &d.c, 0, d.m1}};
    for (size_t i = 0; i < 3; ++i) {
        const Row& s = rows[i];
        ThreadRec t = w.thread(s.name, static_cast<int64_t>(objects[i].offset), 5, 0, BLOCKED,
                               s.owns ? 1 : 0, 0);
        // C was written with no owned monitor, so it has no slot to patch.
        if (s.owns) w.patch64(t.ownedSlots, static_cast<int64_t>(s.owns));
        w.patch64(t.contendedSlot, static_cast<int64_t>(s.waits));
        // The place in the list becomes the thread's index in the analysis: A is 0, B is 1 and C
        // is 2, with C's slot at slots + 16.
        w.patch64(slots + 8 * i, static_cast<int64_t>(t.offset));
        *s.record = t.offset;
    }
    // The loader lists the classes, so it is written after them; the classes' own loader slots are
    // then patched to point back at it.
    uint64_t loader =
        w.loader(0, {static_cast<int64_t>(object.offset), static_cast<int64_t>(thread.offset)});
    w.patch64(object.loaderSlot, static_cast<int64_t>(loader));
    w.patch64(thread.loaderSlot, static_cast<int64_t>(loader));
    return d;
}

TEST(Locks, FindsTheCycleAndTheChainBehindIt) {
    Deadlock dl = makeDeadlock();
    auto d = pldr::Dump::fromBytes(dl.w.bytes.data(), dl.w.bytes.size());
    ASSERT_TRUE(d);
    pldr::Expected<pldr::LockAnalysis> a = pldr::analyzeLocks(*d, nullptr);
    ASSERT_TRUE(a) << a.error().message();
    // The circle is reported once, starting from A, and not a second time starting from B.
    EXPECT_EQ(a->deadlocks, (std::vector<std::vector<size_t>>{{0, 1}}));
    // The chain follows C to A to B and ends with the first thread that comes up again, so index 0
    // stands in it twice.
    EXPECT_EQ(a->chain(2), (std::vector<size_t>{2, 0, 1, 0}));
    ASSERT_EQ(a->threads.size(), 3u);
    EXPECT_EQ(a->threads[0].tid, 11);
    EXPECT_EQ(a->threads[2].waitsForThread, 0u);
    ASSERT_EQ(a->locks.size(), 2u);
    // m2 comes first although m1 was written first; it is the monitor that the first thread waits
    // for.
    EXPECT_EQ(a->locks[0].object, dl.m2);
    EXPECT_EQ(a->locks[0].owner, 1u);
    // Both the thread within the circle and the one behind it count as blocked on m1.
    EXPECT_EQ(a->locks[1].blocked, (std::vector<size_t>{1, 2}));

    std::string path = writeTemp(dl.w.bytes, "deadlock.pldr");
    std::string m1 = "java.lang.Object@" + n(dl.m1), m2 = "java.lang.Object@" + n(dl.m2);
    PldrRun r = runPldr({"locks", path});
    EXPECT_EQ(r.code, 0) << r.err;
    // Only C gets a line under "chains", as A and B are already told in the deadlock.
    EXPECT_EQ(r.out,
              "deadlock of 2 threads:\n"
              "  \"A\" waiting to lock " +
                  m2 +
                  ", held by \"B\"\n"
                  "  \"B\" waiting to lock " +
                  m1 +
                  ", held by \"A\"\n"
                  "\n" +
                  m2 +
                  " (monitor), held by \"B\"\n"
                  "  waiting to lock: \"A\"\n"
                  "\n" +
                  m1 +
                  " (monitor), held by \"A\"\n"
                  "  waiting to lock: \"B\"\n"
                  "  waiting to lock: \"C\"\n"
                  "\n"
                  "chains:\n"
                  "  \"C\" -> " +
                  m1 + " -> \"A\" -> " + m2 + " -> \"B\" -> " + m1 + " -> \"A\" (deadlock)\n");

    // Here the option and its value are two arguments; the other tests write --format=json as one.
    PldrRun j = runPldr({"locks", "--format", "json", path});
    EXPECT_EQ(j.code, 0);
    rapidjson::Document doc;
    doc.Parse(j.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << j.out;
    ASSERT_EQ(doc["deadlocks"].Size(), 1u);
    const auto& cycle = doc["deadlocks"][0]["threads"];
    ASSERT_EQ(cycle.Size(), 2u);
    EXPECT_STREQ(cycle[0]["name"].GetString(), "A");
    EXPECT_EQ(cycle[0]["tid"].GetInt64(), 11);
    EXPECT_EQ(cycle[0]["waitsFor"].GetUint64(), dl.m2);
    EXPECT_STREQ(cycle[0]["how"].GetString(), "waiting to lock");
    ASSERT_EQ(doc["chains"].Size(), 1u);
    // Three threads, where chain(2) gave four entries: the second A is not repeated, and
    // endsInDeadlock tells of it instead.
    EXPECT_EQ(doc["chains"][0]["threads"].Size(), 3u);
    EXPECT_TRUE(doc["chains"][0]["endsInDeadlock"].GetBool());
    EXPECT_TRUE(doc["locks"][1]["owner"]["name"] == "A");
}

TEST(Locks, ThreadsWithoutFramesShowTheirLockLinesInEveryForm) {
    Deadlock dl = makeDeadlock();
    std::string path = writeTemp(dl.w.bytes, "deadlock-threads.pldr");
    PldrRun text = runPldr({"threads", "--name=A", path});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "\"A\" tid=11 prio=5 daemon=false state=BLOCKED object=java.lang.Thread@" +
                            n(dl.aObject) + " record=" + n(dl.a) +
                            "\n"
                            "  - waiting to lock java.lang.Object@" +
                            n(dl.m2) + "\n  - locked java.lang.Object@" + n(dl.m1) + "\n\n");

    char m1[32], m2[32];
    // jstack prints addresses as 16 hexadecimal digits, so the record offsets are padded to that
    // width. With "0x" and the terminating zero this takes 19 of the 32 bytes. The cast matches
    // %llx on platforms where uint64_t is unsigned long.
    std::snprintf(m1, sizeof m1, "0x%016llx", static_cast<unsigned long long>(dl.m1));
    std::snprintf(m2, sizeof m2, "0x%016llx", static_cast<unsigned long long>(dl.m2));
    PldrRun jstack = runPldr({"threads", "--format=jstack", "-n", "A", path});
    EXPECT_EQ(jstack.code, 0) << jstack.err;
    std::vector<std::string> lines = splitLines(jstack.out);
    // Three lines of heading and the 29 compared below. As an ASSERT it also guards the indexing
    // and the begin() + 3 that follow.
    ASSERT_EQ(lines.size(), 32u) << jstack.out;
    // The time is that of the dump, not of the run, so the expected text can be fixed.
    EXPECT_EQ(lines[0], "2023-11-14 22:13:20");
    EXPECT_EQ(lines[1], "Full thread dump (pldr, from the dump " + path + "):");
    const std::string lockM1 = "\t- locked <" + std::string(m1) + "> (a java.lang.Object)";
    const std::string lockM2 = "\t- locked <" + std::string(m2) + "> (a java.lang.Object)";
    const std::string waitM1 = "\t- waiting to lock <" + std::string(m1) + "> (a java.lang.Object)";
    const std::string waitM2 = "\t- waiting to lock <" + std::string(m2) + "> (a java.lang.Object)";
    // The thread --name keeps, then the JVM's deadlock section, of all threads.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
              (std::vector<std::string>{
                  "\"A\" #11 prio=5 os_prio=0 cpu=0.00ms elapsed=0.00s tid=0x0000000000000000 "
                  "nid=0x0 waiting for monitor entry  [0x0000000000000000]",
                  "   java.lang.Thread.State: BLOCKED (on object monitor)",
                  waitM2,
                  lockM1,
                  "",
                  "   Locked ownable synchronizers:",
                  "\t- None",
                  "",
                  "Found one Java-level deadlock:",
                  "=============================",
                  "\"A\":",
                  "  waiting to lock monitor " + std::string(m2) + " (object " + m2 +
                      ", a java.lang.Object),",
                  "  which is held by \"B\"",
                  "",
                  "\"B\":",
                  "  waiting to lock monitor " + std::string(m1) + " (object " + m1 +
                      ", a java.lang.Object),",
                  "  which is held by \"A\"",
                  "",
                  "Java stack information for the threads listed above:",
                  "===================================================",
                  "\"A\":",
                  waitM2,
                  lockM1,
                  "\"B\":",
                  waitM1,
                  lockM2,
                  "",
                  "Found 1 deadlock.",
                  "",
              }));

    PldrRun group = runPldr({"threads", "--group", path});
    // The threads have the same state and no frames, so a single group holds them; its line leaves
    // out tids and locks.
    EXPECT_EQ(group.out, "3 threads state=BLOCKED: \"A\", \"B\", \"C\"\n\n");
    PldrRun none = runPldr({"threads", "--state=RUNNABLE,WAITING", path});
    EXPECT_EQ(none.code, 0);
    // A filter that keeps no thread is not an error: the output is empty and the exit code 0.
    EXPECT_EQ(none.out, "");
}

// T0 waits for T1, T1 for T2, T2 for T3, and E for T2 as well: the first
// chain tells T2's wait for T3; the later ones that reach T2 stop there, so
// that a long chain shared by many is not told again for each of them.
TEST(Locks, AChainThatReachesOneToldBeforeStopsThere) {
    DumpWriter w;
    const char* names[] = {"T0", "T1", "T2", "T3", "E"};
    uint64_t slots = w.threadList(5);
    ClassRec object = w.klass({"Ljava/lang/Object;", "Object.java", 0x21, 0, {}, {}, {}, {}});
    std::vector<uint64_t> m;
    // Monitor m[i] will belong to thread Ti; E, the fifth thread, owns none.
    for (int i = 0; i < 4; ++i)
        m.push_back(w.object(static_cast<int64_t>(object.offset), 0).offset);
    for (int i = 0; i < 5; ++i) {
        const bool owns = i < 4;
        // T0, T1 and T2 each wait for the next one's monitor, T3 waits for nothing, and E waits
        // for m[2], which T2 owns. Two threads thus wait for T2, and their chains share its tail.
        const uint64_t waits = i < 3 ? m[static_cast<size_t>(i) + 1] : i == 4 ? m[2] : 0;
        // T3 alone gets 0x5, in which the blocked bit 0x0400 is not set. The thread object is 0,
        // so these threads have no object from which a tid could be read.
        ThreadRec t = w.thread(names[i], 0, 5, 0, waits ? BLOCKED : 0x5, owns ? 1 : 0, 0);
        if (owns) w.patch64(t.ownedSlots, static_cast<int64_t>(m[static_cast<size_t>(i)]));
        w.patch64(t.contendedSlot, static_cast<int64_t>(waits));
        w.patch64(slots + 8 * static_cast<uint64_t>(i), static_cast<int64_t>(t.offset));
    }
    uint64_t loader = w.loader(0, {static_cast<int64_t>(object.offset)});
    w.patch64(object.loaderSlot, static_cast<int64_t>(loader));
    std::string path = writeTemp(w.bytes, "chains.pldr");
    // The link between two threads of a chain, naming the monitor that the first waits for and the
    // second owns.
    auto lock = [&m](size_t i) { return " -> java.lang.Object@" + n(m[i]) + " -> "; };
    PldrRun r = runPldr({"locks", path});
    EXPECT_EQ(r.code, 0) << r.err;
    // Cuts off the part about single locks. Without a "chains" heading find() gives npos and
    // substr() throws, which fails the test.
    const std::string chains = r.out.substr(r.out.find("chains:\n"));
    // T1 and E stop at T2, whose wait was told in the first line. T2's own line is written out
    // because a chain always shows its first step, and T3 needs no "as above" since nothing
    // follows it.
    EXPECT_EQ(chains,
              "chains:\n"
              "  \"T0\"" +
                  lock(1) + "\"T1\"" + lock(2) + "\"T2\"" + lock(3) +
                  "\"T3\"\n"
                  "  \"T1\"" +
                  lock(2) +
                  "\"T2\" -> ... (as above)\n"
                  "  \"T2\"" +
                  lock(3) +
                  "\"T3\"\n"
                  "  \"E\"" +
                  lock(2) + "\"T2\" -> ... (as above)\n");
    PldrRun j = runPldr({"locks", "--format=json", path});
    rapidjson::Document doc;
    doc.Parse(j.out.c_str());
    ASSERT_FALSE(doc.HasParseError()) << j.out;
    // T3 waits for nothing and so starts no chain, which leaves four for five threads.
    ASSERT_EQ(doc["chains"].Size(), 4u);
    EXPECT_FALSE(doc["chains"][0]["goesOnAsAbove"].GetBool());
    EXPECT_EQ(doc["chains"][0]["threads"].Size(), 4u);
    EXPECT_TRUE(doc["chains"][3]["goesOnAsAbove"].GetBool());
    // The thread at which a chain stops still counts: E and T2.
    EXPECT_EQ(doc["chains"][3]["threads"].Size(), 2u);
}

TEST(Locks, TheSampleHasOneWaiterAndNoDeadlock) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "sample-locks.pldr");
    std::string lock = "java.lang.Object@" + n(s.lock.offset);
    PldrRun r = runPldr({"locks", path});
    EXPECT_EQ(r.code, 0) << r.err;
    // main is not blocked itself, so the chain ends there after a single step, with neither
    // "(deadlock)" nor "(as above)" behind it.
    EXPECT_EQ(r.out,
              "no deadlock\n"
              "\n" +
                  lock +
                  " (monitor), held by \"main\"\n"
                  "  waiting to lock: \"worker\"\n"
                  "\n"
                  "chains:\n"
                  "  \"worker\" -> " +
                  lock + " -> \"main\"\n");
}

// `pldr locks` whole, text and JSON: a deadlock with a thread behind it, and
// the sample's one waiter.
TEST(Locks, TheWholeOutputOfADeadlockAndOfTheSample) {
    // The output names monitors by record offset, so writing the records of makeDeadlock() in
    // another order changes the expected text even though the locks stay the same.
    Deadlock dl = makeDeadlock();
    expectGolden(inBothFormats({{"locks-deadlock", {"locks", "DUMP"}},
                                {"threads-deadlock", {"threads", "DUMP"}}}),
                 writeTemp(dl.w.bytes, "golden-deadlock.pldr"));
    Sample s = makeSample();
    expectGolden(inBothFormats({{"locks-sample", {"locks", "DUMP"}}}),
                 writeTemp(s.w.bytes, "golden-locks.pldr"));
}

}  // namespace
