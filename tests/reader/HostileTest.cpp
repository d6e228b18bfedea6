// Hand-made dumps whose counts claim more than the file holds, read by every
// verb: each answers at once with the error at the count's offset, whatever
// refers to the record how often. (Before, a class record whose local
// variable table ran past the end was parsed again at every object that
// reached it through its subclass, and `pldr instances` took minutes.)
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Cli.h"
#include "DumpWriter.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Verify.h"

using namespace dumptest;

namespace {

std::string at(uint64_t v) {
    return "offset " + std::to_string(v) + ": ";
}

// A thread that owns `objects` monitors, all objects of hostile.Victim, whose
// superclass hostile.Broken is the file's last record: its one method's local
// variable count says 60000, within what a class file holds and what the
// bytes left could hold, and the file ends after 54545 entries.
struct Hostile {
    DumpWriter w;
    uint64_t victim = 0, broken = 0, localCountAt = 0;
    std::vector<uint64_t> objects;
};

Hostile makeHostile(int32_t objects) {
    Hostile h;
    DumpWriter& w = h.w;
    uint64_t list = w.threadList(1);
    ThreadRec t = w.thread("main", 0, 5, 0, 0x4, objects, 0);
    w.patch64(list, static_cast<int64_t>(t.offset));
    w.patch64(t.contendedSlot, 0);
    ClassSpec victim;
    victim.signature = "Lhostile/Victim;";
    ClassRec v = w.klass(victim);
    h.victim = v.offset;
    w.patch64(v.loaderSlot, 0);
    for (int32_t i = 0; i < objects; ++i) {
        ObjectRec o = w.object(static_cast<int64_t>(v.offset), 0);
        w.patch64(t.ownedSlots + 8 * static_cast<uint64_t>(i), static_cast<int64_t>(o.offset));
        h.objects.push_back(o.offset);
    }
    h.broken = w.begin();
    w.patch64(v.superSlot, static_cast<int64_t>(h.broken));
    w.u8(29);
    w.i32(0x21);
    w.str("Lhostile/Broken;");
    w.str("NoSource");
    w.str(" ");
    w.u8(20);
    w.i32(1);
    w.u8(20);
    w.i64(1);
    w.str("run");
    w.str("()V");
    w.str(" ");
    w.i32(1);
    h.localCountAt = w.pos();
    w.i32(60000);
    // 60000 entries would need 1140000 bytes at the least (three empty texts
    // and 16 bytes each); there are 1200000, in entries of 22 bytes.
    for (int i = 0; i < 1200000 / 22; ++i) {
        w.str("a");
        w.str("I");
        w.str(" ");
        w.i32(10);
        w.i32(0);
        w.i64(0);
    }
    w.bytes.resize(w.bytes.size() + 1200000 % 22, 0);
    return h;
}

TEST(Hostile, AClassRecordRunningPastTheEndIsOneErrorAtItsCountForEveryVerb) {
    Hostile h = makeHostile(100000);
    const std::string file = writeTemp(h.w.bytes, "hostile.pldr");
    const std::string claim = at(h.localCountAt) +
                              "the local variable count 60000 claims more than the file holds: "
                              "local variable 54545 at offset ";

    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(h.w.bytes.data(), h.w.bytes.size());
    ASSERT_TRUE(d) << d.error().message();
    pldr::Expected<const pldr::Class*> c = d->classAt(h.broken);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message().rfind(claim, 0), 0u) << c.error().message();
    // Asked again, the same error, without reading the record again.
    EXPECT_EQ(d->classAt(h.broken).error().message(), c.error().message());

    PldrRun verify = runPldr({"verify", file});
    EXPECT_EQ(verify.code, 1);
    EXPECT_NE(verify.out.find(claim), std::string::npos) << verify.out;

    PldrRun instances = runPldr({"instances", file, "hostile.Victim"});
    EXPECT_EQ(instances.code, 0) << instances.err;
    EXPECT_NE(instances.out.find("100000 instances\n"), std::string::npos);
    EXPECT_NE(instances.out.find(std::to_string(h.objects.back()) + "  hostile.Victim@"),
              std::string::npos);

    PldrRun threads = runPldr({"threads", file});
    EXPECT_EQ(threads.code, 0) << threads.err;
    EXPECT_NE(threads.out.find("\"main\""), std::string::npos);

    // The verbs that walk everything: each ends, with its answer or the error.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"summary", file},
                                               {"histogram", file},
                                               {"locks", file},
                                               {"retained", file},
                                               {"refs", file, std::to_string(h.objects[7])},
                                               {"path", file, std::to_string(h.objects[7])},
                                               {"show", file, std::to_string(h.objects[7])},
                                               {"hprof", file, file + ".hprof"}}) {
        SCOPED_TRACE(args[0]);
        PldrRun run = runPldr(args);
        EXPECT_TRUE(run.code == 0 || run.code == 1) << run.code << run.err;
    }
    std::remove((file + ".hprof").c_str());
    std::remove(file.c_str());
}

// A thread whose frame slots lead to 500000 places in 10 MB that hold no 0
// byte: every one is a frame record whose method name never ends. The
// text's end is looked for once, not once for every place (which took
// minutes).
TEST(Hostile, TextsThatNeverEndAreSearchedOnce) {
    const int32_t frames = 500000;
    DumpWriter w;
    uint64_t list = w.threadList(1);
    ThreadRec t = w.thread("main", 0, 5, 0, 0x4, 0, frames);
    w.patch64(list, static_cast<int64_t>(t.offset));
    w.patch64(t.contendedSlot, 0);
    const uint64_t region = w.begin();
    w.bytes.resize(w.bytes.size() + (10u << 20), 23);  // TAG_FRAME, again and again
    for (int32_t i = 0; i < frames; ++i)
        w.patch64(t.frameSlots + 8 * static_cast<uint64_t>(i),
                  static_cast<int64_t>(region + static_cast<uint64_t>(i)));
    const std::string file = writeTemp(w.bytes, "endless.pldr");

    PldrRun verify = runPldr({"verify", "--max-errors=1", file});
    EXPECT_EQ(verify.code, 1);
    EXPECT_EQ(verify.out.rfind(at(region + 9) +
                                   "truncated: no 0 byte ends the method name before the end "
                                   "of the file\n",
                               0),
              0u)
        << verify.out;
    EXPECT_NE(verify.out.find(" errors=500000\n"), std::string::npos) << verify.out;
    PldrRun threads = runPldr({"threads", file});
    EXPECT_EQ(threads.code, 0);
    EXPECT_NE(threads.out.find("  <error: " + at(region + 9) + "truncated: no 0 byte ends"),
              std::string::npos);
    for (const char* verb : {"summary", "retained"}) {
        SCOPED_TRACE(verb);
        PldrRun run = runPldr({verb, file});
        EXPECT_TRUE(run.code == 0 || run.code == 1) << run.code << run.err;
    }
    std::remove(file.c_str());
}

// Records that share bytes: a thread listed twice, a frame in two threads,
// an array that starts inside a long one. Each would be gone over again for
// every place that refers to it; each is an error at the second place.
TEST(Hostile, RecordsThatShareBytesAreErrors) {
    const uint64_t slot0 = 32 + 5, slot1 = 32 + 5 + 8;
    {
        Sample s = makeSample();
        s.w.patch64(slot1, static_cast<int64_t>(s.mainThread));
        auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
        ASSERT_TRUE(d);
        auto threads = d->threads();
        ASSERT_FALSE(threads);
        EXPECT_EQ(threads.error().message(),
                  at(slot1) + "thread slot points at the record of the thread slot at " +
                      std::to_string(slot0) + ", " + std::to_string(s.mainThread));
        PldrRun run = runPldr({"threads", writeTemp(s.w.bytes, "twice.pldr")});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.err.find(threads.error().message()), std::string::npos) << run.err;
    }
    {
        Sample s = makeSample();
        auto d0 = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
        ASSERT_TRUE(d0);
        pldr::Thread main = *d0->thread(s.mainThread);
        pldr::Thread worker = *d0->thread(s.workerThread);
        s.w.patch64(worker.frameSlotsOffset, main.frameOffset(0));
        auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
        auto threads = d->threads();
        ASSERT_FALSE(threads);
        EXPECT_EQ(
            threads.error().message(),
            at(worker.frameSlotsOffset) + "frame slot points at the record of the frame slot at " +
                std::to_string(main.frameSlotsOffset) + ", " + std::to_string(main.frameOffset(0)));
    }
    {
        // An Object[300] whose elements 10 and 11 read as the head of an
        // Object[100] (tag, class offset, length) that lies inside it.
        DumpWriter w;
        std::vector<int64_t> elements(300, 0);
        const uint64_t outer = w.objectArray(0, elements);
        const uint64_t inner = outer + 13 + 10 * 8;
        w.patch8(inner, 17);
        w.patch32(inner + 9, 100);
        auto d = pldr::Dump::fromBytes(w.bytes.data(), w.bytes.size());
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->array(outer));
        ASSERT_TRUE(d->array(outer));  // the same record again
        auto a = d->array(inner);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().message(), at(inner) + "array record at " + std::to_string(inner) +
                                           " overlaps the array record at " +
                                           std::to_string(outer) + ", which ends at " +
                                           std::to_string(outer + 13 + 300 * 8));
    }
}

// Counts far beyond the file, or beyond what a class file holds, in every
// counted list of the records: each is the error at its own offset, found
// before anything is reserved for it.
TEST(Hostile, ACountFarBeyondTheFileIsAnErrorAtItsOffset) {
    struct Case {
        const char* what;
        std::function<uint64_t(Sample&)> countAt;  // where the count stands
        int32_t count;
        std::string error;  // what follows "offset N: "
    };
    // foo.Main's method count: past tag, modifiers, three texts and the list's tag.
    auto methodCount = [](Sample& s) {
        uint64_t p = s.main.offset + 5;
        for (int text = 0; text < 3; ++text)
            while (s.w.bytes[p++] != 0) {
            }
        return p + 1;
    };
    const Case cases[] = {
        {"methods", methodCount, 0x01588ceb,
         "the method count 22580459 is more than the 65535 a class file can hold"},
        {"methods in the file", methodCount, 40000, "the method count 40000 does not fit in the "},
        {"owned monitors", [](Sample& s) { return s.mainThread + 1 + 5 + 8 + 4 + 1 + 4; },
         0x7fffffff, "the owned monitor count 2147483647 does not fit in the "},
        {"object slots", [](Sample& s) { return s.mainInstance.offset + 9; }, 0x10000000,
         "truncated: the file ends inside the 268435456 slots of object "},
        {"array elements", [](Sample& s) { return s.dataArray + 1; }, 0x20000000,
         "the array length 536870912 does not fit in the "},
        {"loader classes", [](Sample& s) { return s.loader + 9; }, 1 << 30,
         "the class count 1073741824 does not fit in the "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Sample s = makeSample();
        const uint64_t where = k.countAt(s);
        s.w.patch32(where, k.count);
        PldrRun run = runPldr({"verify", writeTemp(s.w.bytes, "count.pldr")});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.out.find(at(where) + k.error), std::string::npos) << run.out;
    }
}

}  // namespace
