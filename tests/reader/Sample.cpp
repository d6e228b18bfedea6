/*
 * Builds, byte by byte through a DumpWriter, a small heap dump with known contents, and writes
 * byte vectors to temporary files for the tests. Records are appended one after another and refer
 * to each other by offset, so a slot whose target comes later is patched once that target has been
 * written. The offsets are kept in the Sample, which lets a test find a record again or damage it
 * at a known place. Two threads, their frames and locals, a lock, and one foo.Main instance with
 * fields of many types hang together this way, and the class loader comes last because it lists
 * the classes.
 */
#include "Sample.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "Files.h"

namespace dumptest {

namespace {
// Record offsets are held as uint64_t, while the slots and writer arguments take signed 64-bit
// numbers.
int64_t off(uint64_t v) {
    return static_cast<int64_t>(v);
}
}  // namespace

// Offsets rather than pointers are kept, so they stay valid while the byte vector grows. Inserting
// or moving a write shifts the offset of every later record, so tests should take positions from
// the Sample and not spell them out.
Sample makeSample(const SampleOptions& opt) {
    Sample s;
    DumpWriter& w = s.w;
    uint64_t threadSlots = w.threadList(2);

    s.object =
        w.klass({"Ljava/lang/Object;",
                 "Object.java",
                 0x21,
                 0,
                 {},
                 {{1, "<init>", "()V", 0x1, {}, {{37, 0}}}, {2, "hashCode", "()I", 0x101, {}, {}}},
                 {},
                 {}});
    // The interface is a placeholder because java.lang.Runnable is written only after this class;
    // its slot is patched below. The three fields fix the slots of both thread objects: name 0,
    // priority 1, daemon 2.
    s.thread = w.klass({"Ljava/lang/Thread;",
                        "Thread.java",
                        0x21,
                        off(s.object.offset),
                        {PLACEHOLDER},
                        {{10, "run", "()V", 0x1, {}, {}}},
                        {{"name", "Ljava/lang/String;", 0x2, 11},
                         {"priority", "I", 0x2, 12},
                         {"daemon", "Z", 0x2, 13}},
                        {}});
    s.runnable = w.klass({"Ljava/lang/Runnable;",
                          "Runnable.java",
                          0x601,
                          0,
                          {},
                          {{20, "run", "()V", 0x401, {}, {}}},
                          {},
                          {}});
    w.patch64(s.thread.interfaceSlots, off(s.runnable.offset));

    s.mainThreadObject = w.object(off(s.thread.offset), 3);
    s.workerThreadObject = w.object(off(s.thread.offset), 3);

    // Thread "main": runnable, owns the lock, two frames.
    ThreadRec mt = w.thread("main", off(s.mainThreadObject.offset), 5, 0, 0x0005, 1, 2);
    s.mainThread = mt.offset;
    w.patch64(threadSlots, off(mt.offset));
    s.lock = w.object(0, 0);  // class patched below, once java.lang.Object is known to the test
    // The class offset lies one byte into an object record, after the tag, hence the + 1.
    w.patch64(s.lock.offset + 1, off(s.object.offset));
    // The lock ties the threads together: main owns it here and contends for nothing, and worker's
    // contended slot later gets the same offset.
    w.patch64(mt.ownedSlots, off(s.lock.offset));
    w.patch64(mt.contendedSlot, 0);

    s.base = w.klass({"Lfoo/Base;",
                      "Base.java",
                      0x21,
                      off(s.object.offset),
                      {},
                      {{300, "work", "()V", 0x1, {}, {{5, 0}}}},
                      {{"baseCount", "I", 0x4, 30}},
                      {}});
    // Each local is given by name, signature, slot, start and length. args, x and later run to 50
    // (0 + 50, 5 + 45, 21 + 29), but msg ends at 20 (10 + 10), just before later starts at 21.
    MethodSpec mainMethod{200,
                          "main",
                          "([Ljava/lang/String;)V",
                          0x9,
                          {{"args", "[Ljava/lang/String;", 0, 0, 50},
                           {"x", "I", 1, 5, 45},
                           {"msg", "Ljava/lang/String;", 2, 10, 10},
                           {"later", "J", 3, 21, 29}},
                          {{10, 0}, {11, 5}, {12, 15}, {13, 25}}};
    // The order of the instance fields decides which slot of the instance each value goes into, so
    // a field added or moved here changes the slot numbers used further down.
    s.main = w.klass({"Lfoo/Main;",
                      "Main.java",
                      0x21,
                      off(s.base.offset),
                      {},
                      {mainMethod, {201, "sleepy", "()V", 0x109, {}, {}}},
                      {{"flag", "Z", 0x2, 40},
                       {"big", "J", 0x2, 41},
                       {"ratio", "D", 0x2, 42},
                       {"f", "F", 0x2, 43},
                       {"c", "C", 0x2, 44},
                       {"s", "S", 0x2, 45},
                       {"b", "B", 0x2, 46},
                       {"name", "Ljava/lang/String;", 0x2, 47},
                       {"data", "[I", 0x2, 48},
                       {"items", "[Ljava/lang/Object;", 0x2, 49},
                       {"next", "Lfoo/Main;", 0x2, 50}},
                      {{"COUNTER", "I", 0x8, 51},
                       {"INSTANCE", "Lfoo/Main;", 0x8, 52},
                       {"TYPE", "Ljava/lang/Class;", 0x8, 53}}});
    s.mainFrame = w.frameHead(200, "main", off(s.main.offset));
    // Three entries for args, x and msg; later starts at 21 and gets none. An entry takes 12
    // bytes, a 4-byte slot number and an 8-byte offset, so they begin at 0, 12 and 24 and their
    // offsets at 4, 16 and 28.
    s.mainFrameEntries = w.locals(20, 3);
    w.patch64(mt.frameSlots, off(s.mainFrame));

    // What the live locals refer to.
    std::vector<FieldSpec> stringFields;
    // The two layouts differ in slot count: char[] strings have value and hash, byte[] strings
    // have coder between them, which moves hash from slot 1 to slot 2. makeString has to fill the
    // slots in this same order.
    if (opt.charArrayStrings)
        stringFields = {{"value", "[C", 0x12, 60}, {"hash", "I", 0x2, 61}};
    else
        stringFields = {
            {"value", "[B", 0x12, 60}, {"coder", "B", 0x12, 62}, {"hash", "I", 0x2, 61}};
    s.string = w.klass({"Ljava/lang/String;",
                        "String.java",
                        0x31,
                        off(s.object.offset),
                        {PLACEHOLDER},
                        {{70, "length", "()I", 0x1, {}, {}}},
                        stringFields,
                        {}});
    s.charSequence =
        w.klass({"Ljava/lang/CharSequence;", "CharSequence.java", 0x601, 0, {}, {}, {}, {}});
    w.patch64(s.string.interfaceSlots, off(s.charSequence.offset));

    // Writes the String object first, then its array and values, and patches their offsets into
    // its slots. With latin1 each char is cut to one byte, so the text must not go above U+00FF: é
    // (E9) fits, α (03B1) would become B1. The flag changes nothing for char[] strings.
    auto makeString = [&](const std::u16string& text, bool latin1) {
        ObjectRec o = w.object(off(s.string.offset), opt.charArrayStrings ? 2 : 3);
        uint64_t value;
        if (opt.charArrayStrings) {
            value = w.charArray(text);
        } else if (latin1) {
            std::vector<uint8_t> b;
            for (char16_t c : text) b.push_back(static_cast<uint8_t>(c));
            value = w.byteArray(b);
        } else {
            std::vector<uint8_t> b;
            for (char16_t c : text) {
                // UTF-16 is stored low byte first, so α (03B1) becomes B1 03.
                b.push_back(static_cast<uint8_t>(c & 0xFF));
                b.push_back(static_cast<uint8_t>(c >> 8));
            }
            value = w.byteArray(b);
        }
        w.patch64(o.slot(0), off(value));
        if (opt.charArrayStrings) {
            // A hash of 0 is what a String holds before its hash has been computed; a test that
            // needs another value patches this record.
            w.patch64(o.slot(1), off(w.intv(0)));
        } else {
            w.patch64(o.slot(1), off(w.byte(latin1 ? 0 : 1)));
            w.patch64(o.slot(2), off(w.intv(0)));
        }
        return o.offset;
    };

    s.stringArray =
        w.klass({"[Ljava/lang/String;", "NoSource", 0x411, off(s.object.offset), {}, {}, {}, {}});
    s.hiString = makeString(u"hi", true);
    s.argsArray = w.objectArray(off(s.stringArray.offset), {off(s.hiString)});
    w.patch32(s.mainFrameEntries, 0);
    w.patch64(s.mainFrameEntries + 4, off(s.argsArray));
    // A primitive is a record of its own, and the local's entry holds its offset, not the number
    // 42.
    s.xValue = w.intv(42);
    w.patch32(s.mainFrameEntries + 12, 1);
    w.patch64(s.mainFrameEntries + 16, off(s.xValue));
    s.helloString = makeString(u"h\u00e9llo", true);
    w.patch32(s.mainFrameEntries + 24, 2);
    w.patch64(s.mainFrameEntries + 28, off(s.helloString));

    // Frame 1: a native method.
    s.nativeFrame = w.frameHead(201, "sleepy", off(s.main.offset));
    w.u8(28);
    w.patch64(mt.frameSlots + 8, off(s.nativeFrame));

    // Thread "worker": a daemon, blocked on the lock, one frame without locals.
    ThreadRec wt = w.thread("worker", off(s.workerThreadObject.offset), 10, 1, 0x100401, 0, 1);
    s.workerThread = wt.offset;
    w.patch64(threadSlots + 8, off(wt.offset));
    w.patch64(wt.contendedSlot, off(s.lock.offset));
    s.workerFrame = w.frameHead(300, "work", off(s.base.offset));
    w.u8(34);
    w.patch64(wt.frameSlots, off(s.workerFrame));

    // Field values of the thread objects.
    s.mainName = makeString(u"main", true);
    w.patch64(s.mainThreadObject.slot(0), off(s.mainName));
    // Priority and daemon repeat what the thread records were given, 5 and false for main, 10 and
    // true for worker, so both sources agree.
    w.patch64(s.mainThreadObject.slot(1), off(w.intv(5)));
    w.patch64(s.mainThreadObject.slot(2), off(w.boolean(false)));
    s.workerName = makeString(u"worker", true);
    w.patch64(s.workerThreadObject.slot(0), off(s.workerName));
    w.patch64(s.workerThreadObject.slot(1), off(w.intv(10)));
    w.patch64(s.workerThreadObject.slot(2), off(w.boolean(true)));

    // Static values of foo.Main: COUNTER, INSTANCE, TYPE.
    w.patch64(s.main.staticSlots, off(w.intv(7)));
    // Twelve slots: the eleven fields of foo.Main and then baseCount from foo.Base.
    s.mainInstance = w.object(off(s.main.offset), 12);
    w.patch64(s.main.staticSlots + 8, off(s.mainInstance.offset));
    s.klass = w.klass({"Ljava/lang/Class;",
                       "Class.java",
                       0x31,
                       off(s.object.offset),
                       {},
                       {},
                       {{"componentType", "Ljava/lang/Class;", 0x12, 80},
                        {"name", "Ljava/lang/String;", 0x2, 81}},
                       {}});
    s.classMirror = w.object(off(s.klass.offset), 2);
    w.patch64(s.main.staticSlots + 16, off(s.classMirror.offset));

    // The mirror's componentType holds the class's initialisation lock, an int[0].
    s.intArray = w.klass({"[I", "NoSource", 0x411, off(s.object.offset), {}, {}, {}, {}});
    s.initLock = w.object(off(s.intArray.offset), 0);
    w.patch64(s.classMirror.slot(0), off(s.initLock.offset));
    // A null field refers to a null record, whereas the items array below has a plain 0 as its
    // middle element.
    w.patch64(s.classMirror.slot(1), off(w.null()));

    // foo.Main's instance: its own fields, then foo.Base's.
    const ObjectRec& m = s.mainInstance;
    w.patch64(m.slot(Sample::FLAG_SLOT), off(w.boolean(true)));
    // Too large for 32 bits, so a reader that cuts a long to an int gets a wrong number.
    w.patch64(m.slot(Sample::BIG_SLOT), off(w.longv(-9000000000LL)));
    w.patch64(m.slot(Sample::RATIO_SLOT), off(w.doublev(1.5)));
    // Negative zero compares equal to 0, so only its sign bit tells whether the value was read
    // exactly.
    w.patch64(m.slot(Sample::F_SLOT), off(w.floatv(-0.0f)));
    w.patch64(m.slot(Sample::C_SLOT), off(w.ch(u'Q')));
    w.patch64(m.slot(Sample::S_SLOT), off(w.shortv(-7)));
    w.patch64(m.slot(Sample::B_SLOT), off(w.byte(100)));
    // Six UTF-16 units, since the emoji takes a surrogate pair: with byte[] strings that makes 12
    // bytes and a coder of 1.
    s.greekString = makeString(u"\u03b1\u03b2\u03b3 \U0001F600", false);
    w.patch64(m.slot(Sample::NAME_SLOT), off(s.greekString));
    s.dataArray = w.intArray({1, 2, 3});
    w.patch64(m.slot(Sample::DATA_SLOT), off(s.dataArray));
    s.objectArray =
        w.klass({"[Ljava/lang/Object;", "NoSource", 0x411, off(s.object.offset), {}, {}, {}, {}});
    // The string "hi" and the lock array are shared, the first with main's args and the second
    // with the class mirror, so each is reachable by more than one path.
    s.itemsArray =
        w.objectArray(off(s.objectArray.offset), {off(s.hiString), 0, off(s.initLock.offset)});
    w.patch64(m.slot(Sample::ITEMS_SLOT), off(s.itemsArray));
    w.patch64(m.slot(Sample::NEXT_SLOT), off(m.offset));  // a field that refers to its own object
    w.patch64(m.slot(Sample::BASE_COUNT_SLOT), off(w.intv(3)));

    // The bootstrap loader and every class's loader slot; no class here has static values but
    // foo.Main.
    std::vector<ClassRec*> all = {&s.object, &s.thread,   &s.runnable,     &s.base,
                                  &s.main,   &s.string,   &s.charSequence, &s.stringArray,
                                  &s.klass,  &s.intArray, &s.objectArray};
    std::vector<int64_t> classOffsets;
    for (ClassRec* c : all) classOffsets.push_back(off(c->offset));
    s.loader = w.loader(0, classOffsets);
    for (ClassRec* c : all) w.patch64(c->loaderSlot, off(s.loader));
    return s;
}

// The process id and the test's name keep apart files of tests that run at the same time. Two
// calls with the same name within one test give the same path. The file is not deleted here.
std::string writeTemp(const std::vector<uint8_t>& bytes, const std::string& name) {
    const char* dir = std::getenv("TEST_TMPDIR");
    std::string base = dir ? dir : "/tmp";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    // Names of parameterized tests contain slashes, which would otherwise be taken for
    // directories.
    for (char& c : test)
        if (c == '/') c = '_';
    std::string path = base + "/pldr-" + std::to_string(getpid()) + "-" + test + "-" + name;
    testsupport::writeBytes(path, bytes);
    return path;
}

}  // namespace dumptest
