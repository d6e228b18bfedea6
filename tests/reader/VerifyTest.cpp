// `pldr verify` on a clean hand-made dump and on corrupt variants of it.
#include <gtest/gtest.h>

#include <functional>

#include "Cli.h"
#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Verify.h"

using namespace dumptest;

namespace {

// Builds a valid dump in memory, damages it at known offsets and checks what the verifier says
// about it. A test calls makeSample, patches or cuts the bytes, then either hands them to
// pldr::verify through verifyBytes or writes them to a file and runs the real command. Patches
// change the sample in place, so a test builds a new one for each separate damage. Expected
// messages are built from the offsets the sample recorded, after the patch has been applied. The
// command is expected to exit with 0 for a clean dump, 1 for problems found and 2 for a file it
// cannot open as a dump.
int64_t off(uint64_t v) {
    return static_cast<int64_t>(v);
}
// Diagnostic::text() starts with this prefix, while the message field is searched without it.
std::string at(uint64_t v) {
    return "offset " + std::to_string(v) + ": ";
}

// A failed open is recorded with EXPECT because the ASSERT macros cannot be used in a function
// that returns a value. The caller then gets a default result, so the test carries on to its own
// checks.
pldr::VerifyResult verifyBytes(const std::vector<uint8_t>& bytes) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(bytes.data(), bytes.size());
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return {};
    return pldr::verify(*d);
}

// Used as the failure message, so that a wrong first diagnostic is shown together with those that
// followed it.
std::string allText(const pldr::VerifyResult& r) {
    std::string s;
    for (const pldr::Diagnostic& d : r.diagnostics) s += d.text() + "\n";
    return s;
}

TEST(Verify, SampleIsClean) {
    Sample s = makeSample();
    pldr::VerifyResult r = verifyBytes(s.w.bytes);
    EXPECT_TRUE(r.clean()) << allText(r);
    const pldr::Counts& c = r.index.counts;
    // These totals are tied to makeSample: a record added there changes them here and in the
    // command's line below. The 11 classes are the ClassRec members of Sample, and the 3 frames
    // are its main, native and worker frames.
    EXPECT_EQ(c.threads, 2u);
    EXPECT_EQ(c.frames, 3u);
    EXPECT_EQ(c.classes, 11u);
    EXPECT_EQ(c.loaders, 1u);
    EXPECT_EQ(c.objects, 11u);
    EXPECT_EQ(c.arrays, 8u);
    EXPECT_EQ(c.values, 25u);

    PldrRun run = runPldr({"verify", writeTemp(s.w.bytes, "clean.pldr")});
    EXPECT_EQ(run.code, 0);
    // The whole output is compared, so a clean dump must print this one line and nothing before
    // it.
    EXPECT_EQ(
        run.out,
        "verify: threads=2 frames=3 classes=11 loaders=1 objects=11 arrays=8 values=25 errors=0\n");
    EXPECT_EQ(run.err, "");
}

// The JVM keeps a class's initialisation lock, an int[0], in java.lang.Class.componentType;
// the sample holds one there. The same object in any other field does not fit.
TEST(Verify, ComponentTypeMayHoldAnIntArrayButNoOtherFieldMay) {
    Sample s = makeSample();
    // This is the accepting half of the test: the sample already holds the int[0] in componentType
    // and must verify without errors.
    ASSERT_TRUE(verifyBytes(s.w.bytes).clean());
    pldr::Dump d = *pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    pldr::Value lock = *d.object(s.classMirror.offset)->field("componentType");
    // Makes sure the sample really has the lock in that field, and that it is an int[]. Without
    // this, the clean result above would prove nothing about the exception.
    ASSERT_EQ(lock.objectOffset(), s.initLock.offset);
    EXPECT_EQ((*d.object(s.initLock.offset)->klass())->signature, "[I");

    // Field next is declared as foo.Main, so the same int[] must be refused here. componentType
    // still holds it too, and exactly one error shows that the original use is still accepted.
    s.w.patch64(s.mainInstance.slot(Sample::NEXT_SLOT), off(s.initLock.offset));
    pldr::VerifyResult r = verifyBytes(s.w.bytes);
    ASSERT_EQ(r.index.errors, 1u) << allText(r);
    EXPECT_EQ(r.diagnostics[0].text(),
              at(s.mainInstance.slot(Sample::NEXT_SLOT)) + "slot 10 of object " +
                  std::to_string(s.mainInstance.offset) +
                  " (field next Lfoo/Main; of foo.Main): object " +
                  std::to_string(s.initLock.offset) +
                  " of class int[] does not fit the declared type foo.Main");

    // A field named componentType in another class gets no exception either.
    Sample t = makeSample();
    // The patched object is still the class mirror, so the exception has to depend on the field
    // and not just on the class of the object that holds it.
    t.w.patch64(t.classMirror.slot(1), off(t.initLock.offset));  // Class.name, a String
    pldr::VerifyResult r2 = verifyBytes(t.w.bytes);
    ASSERT_EQ(r2.index.errors, 1u) << allText(r2);
    EXPECT_NE(r2.diagnostics[0].message.find("does not fit the declared type java.lang.String"),
              std::string::npos);
}

// One way to damage a sample and the first message it must cause. The function expected runs on
// the sample after apply has changed it, so it may read patched slots or records that apply
// appended. The name also serves as a lookup key for the command test below, so renaming a case
// means changing it there too.
struct Corruption {
    const char* name;
    std::function<void(Sample&)> apply;
    // The first diagnostic, built from the sample's offsets.
    std::function<std::string(const Sample&)> expected;
};

// The table is built on the first call and then shared, so references and pointers to its entries
// stay valid for the whole run.
const std::vector<Corruption>& corruptions() {
    static const std::vector<Corruption> cases = {
        {"placeholder left in an object slot",
         [](Sample& s) { s.w.patch64(s.mainInstance.slot(Sample::BIG_SLOT), PLACEHOLDER); },
         [](const Sample& s) {
             // The slot and field numbers are written out in these texts, so they must follow the
             // constants in Sample: BIG_SLOT is 1, hence "slot 1".
             return at(s.mainInstance.slot(Sample::BIG_SLOT)) + "slot 1 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field big J of foo.Main): placeholder UNWRITTEN_REF left in the slot";
         }},
        {"int slot pointing at a long record",
         [](Sample& s) {
             // Borrows the offset of the long record that field big uses. The target is a
             // well-formed record, so the tag is what is wrong: 6 where an int needs 5.
             s.w.patch64(s.mainInstance.slot(Sample::BASE_COUNT_SLOT),
                         s.w.read64(s.mainInstance.slot(Sample::BIG_SLOT)));
         },
         [](const Sample& s) {
             // Inherited fields come after the class's own: foo.Main fills slots 0 to 10 and
             // baseCount of foo.Base gets 11. The message names the declaring class, not the
             // object's class.
             return at(s.mainInstance.slot(Sample::BASE_COUNT_SLOT)) + "slot 11 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field baseCount I of foo.Base): expected 5 (TAG_INT) for a value of type "
                    "int at " +
                    std::to_string(s.w.read64(s.mainInstance.slot(Sample::BIG_SLOT))) +
                    ", found tag 6 (TAG_LONG)";
         }},
        {"reference slot pointing at an int record",
         [](Sample& s) { s.w.patch64(s.mainInstance.slot(Sample::NAME_SLOT), off(s.xValue)); },
         [](const Sample& s) {
             return at(s.mainInstance.slot(Sample::NAME_SLOT)) + "slot 7 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field name Ljava/lang/String; of foo.Main): expected an object record, tag "
                    "7 "
                    "(TAG_OBJECT), or 0 (TAG_NULL) for a value of type java.lang.String at " +
                    std::to_string(s.xValue) + ", found tag 5 (TAG_INT)";
         }},
        {"array slot pointing at an object record",
         [](Sample& s) { s.w.patch64(s.mainInstance.slot(Sample::DATA_SLOT), off(s.hiString)); },
         [](const Sample& s) {
             return at(s.mainInstance.slot(Sample::DATA_SLOT)) + "slot 8 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field data [I of foo.Main): expected an array record, tag 15 "
                    "(TAG_INT_ARRAY), or 0 "
                    "(TAG_NULL) for a value of type int[] at " +
                    std::to_string(s.hiString) + ", found tag 7 (TAG_OBJECT)";
         }},
        {"offset beyond the end of the file",
         [](Sample& s) {
             // Patching does not change the file size, so expected can compute the same offset
             // again from bytes.size().
             s.w.patch64(s.mainInstance.slot(Sample::RATIO_SLOT), off(s.w.bytes.size() + 1000));
         },
         [](const Sample& s) {
             return at(s.mainInstance.slot(Sample::RATIO_SLOT)) + "slot 2 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field ratio D of foo.Main): offset " +
                    std::to_string(s.w.bytes.size() + 1000) + " is out of range (file size " +
                    std::to_string(s.w.bytes.size()) + ")";
         }},
        {"negative offset", [](Sample& s) { s.w.patch64(s.mainFrameEntries + 16, -5); },
         [](const Sample& s) {
             // A local's entry takes 12 bytes, a 4-byte slot number and then an 8-byte offset.
             // Local 1 therefore starts at +12 and its offset lies at +16.
             return at(s.mainFrameEntries + 16) + "local 1 of frame " +
                    std::to_string(s.mainFrame) + " (x I): offset -5 is out of range (file size " +
                    std::to_string(s.w.bytes.size()) + ")";
         }},
        {"slot count that disagrees with the class chain",
         [](Sample& s) { s.w.patch32(s.mainInstance.offset + 9, 11); },
         [](const Sample& s) {
             // The 4-byte slot count lies 9 bytes into the object record. The right value is 12:
             // the 11 fields of foo.Main plus baseCount from foo.Base.
             return at(s.mainInstance.offset + 9) + "object " +
                    std::to_string(s.mainInstance.offset) +
                    ": slot count 11, but the class chain of foo.Main has 12 instance fields";
         }},
        {"slot pointing inside its own record",
         [](Sample& s) {
             // The slot is given its own address, which is inside the file and past the header, so
             // a plain range check would let it through.
             s.w.patch64(s.mainInstance.slot(Sample::BIG_SLOT),
                         off(s.mainInstance.slot(Sample::BIG_SLOT)));
         },
         [](const Sample& s) {
             return at(s.mainInstance.slot(Sample::BIG_SLOT)) + "slot 1 of object " +
                    std::to_string(s.mainInstance.offset) + " (field big J of foo.Main): offset " +
                    std::to_string(s.mainInstance.slot(Sample::BIG_SLOT)) +
                    " points inside its own record";
         }},
        {"superclass slot pointing at the class itself",
         [](Sample& s) { s.w.patch64(s.main.superSlot, off(s.main.offset)); },
         [](const Sample& s) {
             // A class's own offset is refused because a superclass must lie strictly earlier in
             // the file. That rule also keeps a walk up the class chain from looping, since the
             // offsets can only get smaller.
             return at(s.main.superSlot) + "superclass of class " + std::to_string(s.main.offset) +
                    ": offset " + std::to_string(s.main.offset) +
                    " does not precede the class record (ancestors are written first)";
         }},
        {"thread slot pointing into the header", [](Sample& s) { s.w.patch64(37, 8); },
         [](const Sample&) {
             // The thread slots start at 37, just after the 32-byte header and 5 bytes of the
             // thread list, and are 8 bytes apart, so slot 1 is at 45. Offset 8 is below 32 and so
             // falls in the header.
             return at(37) +
                    "thread slot 0 of the thread list: offset 8 points into the file header";
         }},
        {"thread slot pointing at an object",
         [](Sample& s) { s.w.patch64(45, off(s.lock.offset)); },
         [](const Sample& s) {
             return at(45) + "thread slot 1 of the thread list: expected 22 (TAG_THREAD) at " +
                    std::to_string(s.lock.offset) + ", found tag 7 (TAG_OBJECT)";
         }},
        {"boolean value that is neither 0 nor 1",
         [](Sample& s) {
             // The slot gives the offset of the boolean record; its tag is the first byte and the
             // value is the next one, hence the + 1.
             s.w.patch8(
                 static_cast<uint64_t>(s.w.read64(s.mainInstance.slot(Sample::FLAG_SLOT))) + 1, 2);
         },
         [](const Sample& s) {
             // The problem is reported at the start of the boolean record, one byte before the
             // patched value.
             return at(static_cast<uint64_t>(s.w.read64(s.mainInstance.slot(Sample::FLAG_SLOT)))) +
                    "boolean value 2 is neither 0 nor 1";
         }},
        {"object array element written after the array",
         [](Sample& s) {
             // An array record has 13 bytes before its elements, which are 8 bytes each here, so
             // element 2 is at 13 + 2 * 8. The new target is the value record of baseCount, which
             // lies after the array.
             s.w.patch64(s.itemsArray + 13 + 16,
                         s.w.read64(s.mainInstance.slot(Sample::BASE_COUNT_SLOT)));
         },
         [](const Sample& s) {
             // The target is an int record and so of the wrong kind as well, but the order rule is
             // what must be reported first.
             return at(s.itemsArray + 13 + 16) + "element 2 of array " +
                    std::to_string(s.itemsArray) + ": offset " +
                    std::to_string(s.w.read64(s.mainInstance.slot(Sample::BASE_COUNT_SLOT))) +
                    " does not precede the array record (elements are written first)";
         }},
        {"int value record before the object that holds it",
         [](Sample& s) {
             // xValue has the right tag for an int field, so its position is what is wrong. The
             // name slot case above uses the same record and fails on the tag instead.
             s.w.patch64(s.mainInstance.slot(Sample::BASE_COUNT_SLOT), off(s.xValue));
         },
         [](const Sample& s) {
             return at(s.mainInstance.slot(Sample::BASE_COUNT_SLOT)) + "slot 11 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field baseCount I of foo.Base): value record at " +
                    std::to_string(s.xValue) +
                    " precedes the record that holds it (a record's values are written after it)";
         }},
        {"array record before the object that holds it",
         [](Sample& s) { s.w.patch64(s.mainInstance.slot(Sample::ITEMS_SLOT), off(s.argsArray)); },
         [](const Sample& s) {
             // An array held by a field follows the same order as a primitive value, after its
             // holder. The elements of an object array go the other way and come before the array.
             return at(s.mainInstance.slot(Sample::ITEMS_SLOT)) + "slot 9 of object " +
                    std::to_string(s.mainInstance.offset) +
                    " (field items [Ljava/lang/Object; of foo.Main): value record at " +
                    std::to_string(s.argsArray) +
                    " precedes the record that holds it (a record's values are written after it)";
         }},
        {"live count that disagrees with the local variable table",
         [](Sample& s) { s.w.patch32(s.mainFrameEntries - 4, 2); },
         [](const Sample& s) {
             // The live count is the 4 bytes just before the first entry. It is checked against
             // the method's local variable table at the frame's location, where 3 locals are live.
             return at(s.mainFrameEntries - 4) + "frame " + std::to_string(s.mainFrame) +
                    ": live count 2, but 3 locals of main are live at location 20";
         }},
        {"local slot number that disagrees with the table",
         [](Sample& s) { s.w.patch32(s.mainFrameEntries + 12, 5); },
         [](const Sample& s) {
             // The slot number is the first part of an entry, so local 1 has it at +12. It must
             // equal the slot that the table gives for x.
             return at(s.mainFrameEntries + 12) + "local 1 of frame " +
                    std::to_string(s.mainFrame) +
                    ": slot 5, but the live local 1 of the table (x) has slot 1";
         }},
        {"frame method missing from its class",
         [](Sample& s) { s.w.patch64(s.mainFrame + 1, 999); },
         [](const Sample& s) {
             // The method identifier follows the frame's tag byte. It is looked up in the methods
             // of the frame's class, so a number that no method there has is enough to trigger
             // this.
             return at(s.mainFrame + 1) + "frame " + std::to_string(s.mainFrame) +
                    ": method identifier 999 is not in the method list of foo.Main";
         }},
        {"unknown tag for the locals part", [](Sample& s) { s.w.patch8(s.nativeFrame + 24, 10); },
         [](const Sample& s) {
             // The locals part may start with any of three tags, and the message lists them all.
             // Tag 10 belongs to no record kind, so no name can be printed for it.
             return at(s.nativeFrame + 24) +
                    "expected the locals part of a frame record, tag 33 (TAG_LOCALS), 34 "
                    "(TAG_NO_LOCALS) or 28 "
                    "(TAG_NO_LOCATION), found tag 10 (no such tag)";
         }},
        {"placeholder left in a static value slot",
         [](Sample& s) { s.w.patch64(s.main.staticSlots, PLACEHOLDER); },
         [](const Sample& s) {
             return at(s.main.staticSlots) + "static value 0 of class " +
                    std::to_string(s.main.offset) +
                    " (field COUNTER I of foo.Main): placeholder UNWRITTEN_REF left in the slot";
         }},
        {"loader slot pointing at a class",
         [](Sample& s) { s.w.patch64(s.main.loaderSlot, off(s.object.offset)); },
         [](const Sample& s) {
             // The target is the class record of java.lang.Object, a valid record of the wrong
             // kind.
             return at(s.main.loaderSlot) + "class loader of class " +
                    std::to_string(s.main.offset) + ": expected 26 (TAG_CLASS_LOADER) at " +
                    std::to_string(s.object.offset) + ", found tag 29 (TAG_CLASS)";
         }},
        {"interface slot pointing at an object",
         [](Sample& s) { s.w.patch64(s.string.interfaceSlots, off(s.hiString)); },
         [](const Sample& s) {
             return at(s.string.interfaceSlots) + "interface 0 of class " +
                    std::to_string(s.string.offset) + ": expected 29 (TAG_CLASS) at " +
                    std::to_string(s.hiString) + ", found tag 7 (TAG_OBJECT)";
         }},
        {"header bytes 0 to 7 not zero", [](Sample& s) { s.w.patch8(3, 1); },
         [](const Sample&) { return at(0) + "bytes 0 to 7 of the header are not zero"; }},
        {"a class written twice",
         [](Sample& s) {
             // Appends a second record for int[] at the end of the dump. The two patches after it
             // give the record a loader and list it there, so that the repeated class is the first
             // problem found.
             ClassRec again =
                 s.w.klass({"[I", "NoSource", 0x411, off(s.object.offset), {}, {}, {}, {}});
             s.w.patch64(again.loaderSlot, off(s.loader));
             // The loader record also has 13 bytes before its 8-byte slots. The sample has 11
             // classes, so the last slot has index 10.
             s.w.patch64(s.loader + 13 + 8 * 10,
                         off(again.offset));  // the loader's last class slot
         },
         [](const Sample& s) {
             // The last record start is the one apply has just appended, so this text would be
             // wrong if it were built before the patch.
             return at(s.w.recordStarts.back()) +
                    "class int[] has a second class record (the first is at " +
                    std::to_string(s.intArray.offset) + ")";
         }},
    };
    return cases;
}

TEST(Verify, EveryCorruptionIsReportedWithItsOffset) {
    for (const Corruption& c : corruptions()) {
        SCOPED_TRACE(c.name);
        Sample s = makeSample();
        c.apply(s);
        pldr::VerifyResult r = verifyBytes(s.w.bytes);
        // These two are fatal because the next check reads diagnostics[0]. A failure here ends the
        // whole test, so the cases after it do not run.
        ASSERT_FALSE(r.clean());
        ASSERT_FALSE(r.diagnostics.empty());
        // One patch can cause several diagnostics, so just the first is compared and the full list
        // is printed on failure.
        EXPECT_EQ(r.diagnostics[0].text(), c.expected(s)) << allText(r);
    }
}

TEST(Verify, FrameSlotPointingAtItsOwnThreadRecord) {
    Sample s = makeSample();
    pldr::Dump d = *pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    // Sample does not record where a thread's frame slots are, so the reader finds the place, and
    // it must do so before the patch.
    pldr::Thread t = *d.thread(s.mainThread);
    s.w.patch64(t.frameSlotsOffset, off(s.mainThread));
    pldr::VerifyResult r = verifyBytes(s.w.bytes);
    ASSERT_FALSE(r.diagnostics.empty());
    EXPECT_EQ(r.diagnostics[0].text(),
              at(t.frameSlotsOffset) + "frame slot 0 of thread " + std::to_string(s.mainThread) +
                  ": offset " + std::to_string(s.mainThread) + " points inside its own record");
    // Opens the patched bytes again to check that the reading calls refuse the slot too, not just
    // verify. The error must carry the slot's offset, not the thread's.
    pldr::Dump d2 = *pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    auto frames = d2.thread(s.mainThread)->frames();
    ASSERT_FALSE(frames);
    EXPECT_EQ(frames.error().offset, t.frameSlotsOffset);
}

// The real binary, for the exit codes and the console lines.
TEST(Verify, CommandReportsProblemsAndExitsOne) {
    for (const char* name :
         {"placeholder left in an object slot", "slot count that disagrees with the class chain",
          "slot pointing inside its own record", "int slot pointing at a long record"}) {
        SCOPED_TRACE(name);
        const Corruption* c = nullptr;
        for (const Corruption& k : corruptions())
            if (std::string(k.name) == name) c = &k;
        // Stops the test if a name in the list no longer matches a case, before the null pointer
        // is used.
        ASSERT_NE(c, nullptr);
        Sample s = makeSample();
        c->apply(s);
        PldrRun run = runPldr({"verify", writeTemp(s.w.bytes, "corrupt.pldr")});
        EXPECT_EQ(run.code, 1);
        std::vector<std::string> lines = splitLines(run.out);
        ASSERT_GE(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0], c->expected(s));
        // Searching backwards from position 0 can match at the start only, so this means "begins
        // with".
        EXPECT_EQ(lines.back().rfind("verify: threads=2 frames=3 ", 0), 0u) << lines.back();
        // Diagnostics take one line each and the totals come last, so two lines must mean
        // errors=1. This holds while a case stays below the command's limit on printed errors.
        EXPECT_NE(lines.back().find(" errors=" + std::to_string(lines.size() - 1)),
                  std::string::npos)
            << lines.back();
    }
}

TEST(Verify, MaxErrorsLimitsTheLines) {
    Sample s = makeSample();
    for (size_t k : {Sample::FLAG_SLOT, Sample::BIG_SLOT, Sample::RATIO_SLOT, Sample::F_SLOT})
        s.w.patch64(s.mainInstance.slot(k), PLACEHOLDER);
    PldrRun run = runPldr({"verify", "--max-errors=2", writeTemp(s.w.bytes, "four.pldr")});
    EXPECT_EQ(run.code, 1);
    std::vector<std::string> lines = splitLines(run.out);
    // Four slots are bad and the limit is 2, which gives two diagnostics, the line for the rest
    // and the totals. The limit shortens the list but not the count, so errors=4 is still
    // expected.
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[2], "... and 2 more errors");
    EXPECT_NE(lines[3].find(" errors=4"), std::string::npos);
}

TEST(Verify, TruncatedAtEveryRecordBoundary) {
    Sample s = makeSample();
    const std::vector<uint8_t>& full = s.w.bytes;
    // Cutting where a record starts leaves the records before it whole, so the damage shows mainly
    // through offsets that now lead past the end.
    for (uint64_t cut : s.w.recordStarts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        pldr::VerifyResult r = verifyBytes(part);
        ASSERT_FALSE(r.clean());
        const std::string& m = r.diagnostics[0].message;
        // Either message is accepted, because what is met first depends on the cut: a slot that
        // leads past the new end, or a record that runs into it.
        EXPECT_TRUE(m.find("out of range (file size " + std::to_string(cut) + ")") !=
                        std::string::npos ||
                    m.find("truncated") != std::string::npos)
            << allText(r);
    }
    // A few through the binary: exit 1, the problem named, never a crash.
    for (size_t i : {size_t{0}, s.w.recordStarts.size() / 2, s.w.recordStarts.size() - 1}) {
        // Starting a process for every cut would be slow, so the first, middle and last boundaries
        // stand for the rest.
        uint64_t cut = s.w.recordStarts[i];
        std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        PldrRun run = runPldr({"verify", writeTemp(part, "cut.pldr")});
        EXPECT_EQ(run.code, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("file"), std::string::npos) << run.out;
    }
}

TEST(Verify, TruncatedAtEveryByteNeverPassesOrCrashes) {
    Sample s = makeSample();
    const std::vector<uint8_t>& full = s.w.bytes;
    // Starts at 32 because anything shorter than the header cannot be opened at all, which
    // UnreadableFilesExitTwo covers. The last cut drops a single byte, and even that must be
    // noticed.
    for (size_t cut = 32; cut < full.size(); ++cut) {
        std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
        pldr::VerifyResult r = verifyBytes(part);
        EXPECT_FALSE(r.clean()) << "cut at " << cut;
    }
}

TEST(Verify, UnreadableFilesExitTwo) {
    std::vector<uint8_t> good = makeSample().w.bytes;
    std::vector<uint8_t> badMagic = good;
    // The magic text starts at byte 12 and the version number at byte 8. One changed byte in
    // either must be enough for the file to be refused.
    badMagic[12] = 'X';
    std::vector<uint8_t> badVersion = good;
    badVersion[8] = 2;
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    std::string dir = ::testing::TempDir();
    // The files are written while this table is built and are used later, so each needs a name of
    // its own.
    std::vector<Case> cases = {
        {"missing", "/nonexistent/peldorV0.pldr",
         "cannot open /nonexistent/peldorV0.pldr: No such file or directory"},
        {"empty", writeTemp({}, "empty.pldr"),
         "not a dump file: 0 bytes, shorter than the 32-byte header"},
        {"short", writeTemp(std::vector<uint8_t>(good.begin(), good.begin() + 31), "short.pldr"),
         "not a dump file: 31 bytes, shorter than the 32-byte header"},
        {"bad magic", writeTemp(badMagic, "magic.pldr"),
         "offset 12: not a dump file: expected \"PELDOR V0.01\" at offset 12"},
        {"bad version", writeTemp(badVersion, "version.pldr"),
         "offset 8: unsupported dump version 2 (expected 1)"},
        {"directory", "/tmp", "cannot read /tmp: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PldrRun run = runPldr({"verify", c.path});
        EXPECT_EQ(run.code, 2);
        // A file that cannot be opened as a dump leaves standard output empty, without a totals
        // line. The reason goes to standard error, after the program name and the path.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pldr: " + c.path + ": " + c.message + "\n");
    }
}

}  // namespace

namespace {

// A dump cut short (the JVM killed while writing): slots never patched by
// the thousand and the zeroed room the writer had reserved. `pldr verify`
// says so once, with where writing stopped and how many slots, then lists
// the first few; `pldr summary` says the dump is incomplete and fails.
TEST(Verify, ADumpCutShortIsToldOnceWithWhereWritingStopped) {
    Sample s = makeSample();
    // Both ends are included, so this leaves placeholders in all 12 slots, 0 to 11.
    for (size_t k = Sample::FLAG_SLOT; k <= Sample::BASE_COUNT_SLOT; ++k)
        s.w.patch64(s.mainInstance.slot(k), PLACEHOLDER);
    // The expected stopping point is just past the last byte that is not zero. It is the same
    // whether it is taken before or after the zero padding is added below.
    uint64_t stopped = s.w.bytes.size();
    while (stopped > 0 && s.w.bytes[stopped - 1] == 0) --stopped;
    s.w.bytes.resize(s.w.bytes.size() + 4096, 0);
    const std::string size = std::to_string(s.w.bytes.size());
    const std::string path = writeTemp(s.w.bytes, "cut.pldr");

    PldrRun run = runPldr({"verify", path});
    EXPECT_EQ(run.code, 1);
    std::vector<std::string> lines = splitLines(run.out);
    // One line about the incomplete dump, 10 slots, the line for the rest and the totals make 13
    // lines.
    ASSERT_EQ(lines.size(), 13u) << run.out;
    EXPECT_EQ(lines[0], at(stopped) + "incomplete dump: writing stopped at offset " +
                            std::to_string(stopped) + " of " + size +
                            " bytes; 12 slots were never patched, the first 10 follow");
    for (size_t i = 1; i <= 10; ++i)
        EXPECT_NE(lines[i].find(": placeholder UNWRITTEN_REF left in the slot"), std::string::npos)
            << lines[i];
    EXPECT_EQ(lines[11], "... and 2 more errors");
    // The incomplete dump counts as an error itself: 12 slots plus 1 is 13. With 11 of them
    // printed, 2 are left over.
    EXPECT_NE(lines[12].find(" errors=13"), std::string::npos) << lines[12];

    PldrRun summary = runPldr({"summary", path});
    EXPECT_EQ(summary.code, 1);
    EXPECT_NE(summary.out.find("incomplete: writing stopped at offset " + std::to_string(stopped) +
                               ", 12 slots never patched\n"),
              std::string::npos)
        << summary.out;

    // A few slots left are told one by one, as before: no such line.
    Sample few = makeSample();
    // A single placeholder must not be taken for a dump cut short, so the extra line depends on
    // more than a slot left unpatched.
    few.w.patch64(few.mainInstance.slot(Sample::BIG_SLOT), PLACEHOLDER);
    PldrRun one = runPldr({"verify", writeTemp(few.w.bytes, "one.pldr")});
    EXPECT_EQ(one.out.find("incomplete dump"), std::string::npos) << one.out;
}

}  // namespace
