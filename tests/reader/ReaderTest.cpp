// The reader's views, read back from hand-made dumps.
#include <gtest/gtest.h>

#include <cmath>

#include "Sample.h"
#include "pldr/Dump.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

using namespace dumptest;

namespace {

// Uses EXPECT because the ASSERT macros return void and cannot be used in a function with a
// result. A parse error is therefore recorded but does not stop the helper, so it should be given
// only samples that parse.
pldr::Dump open(const Sample& s) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    EXPECT_TRUE(d) << d.error().message();
    return std::move(*d);
}

// Goes through a file on disk and Dump::open, and checks that the size seen there matches the
// bytes written. The two threads are tied by one lock: main owns it and worker is blocked on it,
// so both must report the same offset.
TEST(Reader, HeaderAndThreads) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "sample.pldr");
    pldr::Expected<pldr::Dump> d = pldr::Dump::open(path);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->header().version, 1);
    EXPECT_EQ(d->header().created, 1700000000);
    EXPECT_TRUE(d->header().zeroPrefix);
    EXPECT_EQ(d->size(), s.w.bytes.size());

    auto threads = d->threads();
    ASSERT_TRUE(threads) << threads.error().message();
    ASSERT_EQ(threads->size(), 2u);
    const pldr::Thread& main = (*threads)[0];
    EXPECT_EQ(main.offset, s.mainThread);
    EXPECT_EQ(main.name, "main");
    EXPECT_EQ(main.priority, 5);
    EXPECT_FALSE(main.isDaemon());
    EXPECT_EQ(pldr::threadStateName(main.state), "RUNNABLE");
    EXPECT_EQ(main.objectOffset, static_cast<int64_t>(s.mainThreadObject.offset));
    EXPECT_EQ(main.ownedMonitors(), std::vector<int64_t>{static_cast<int64_t>(s.lock.offset)});
    // 0 stands for no contended monitor.
    EXPECT_EQ(main.contendedMonitor, 0);

    const pldr::Thread& worker = (*threads)[1];
    EXPECT_EQ(worker.name, "worker");
    EXPECT_TRUE(worker.isDaemon());
    // One state value carries both the name and the details, and each function decodes its own
    // part: worker is BLOCKED and also suspended.
    EXPECT_EQ(pldr::threadStateName(worker.state), "BLOCKED");
    EXPECT_EQ(pldr::threadStateDetails(worker.state), "suspended");
    EXPECT_EQ(worker.contendedMonitor, static_cast<int64_t>(s.lock.offset));

    // The thread object's name field is a String.
    pldr::Object obj = *d->object(main.objectOffset);
    // A name is reached in steps: the field gives a value, the value gives the offset of a String
    // object, and stringValue decodes that. The offset is asserted because the next line
    // dereferences it.
    pldr::Value name = *obj.field("name");
    ASSERT_TRUE(name.objectOffset());
    EXPECT_EQ(*d->stringValue(*name.objectOffset()), "main");
    EXPECT_EQ(obj.field("priority")->asInt(), 5);
    EXPECT_EQ(obj.field("daemon")->asBoolean(), false);
}

TEST(Reader, FramesLinesAndLocals) {
    Sample s = makeSample();
    pldr::Dump d = open(s);
    // Copied out, so the thread does not depend on how long the list from threads() lives.
    pldr::Thread main = (*d.threads())[0];
    auto frames = main.frames();
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), 2u);

    const pldr::Frame& top = (*frames)[0];
    EXPECT_EQ(top.offset, s.mainFrame);
    EXPECT_EQ(top.methodName, "main");
    EXPECT_EQ(top.location, 20);
    EXPECT_EQ((*top.declaringClass())->signature, "Lfoo/Main;");
    EXPECT_EQ((*top.method())->signature, "([Ljava/lang/String;)V");
    EXPECT_EQ(*top.line(), 12);  // the entry starting at 15 covers location 20

    auto locals = top.locals();
    ASSERT_TRUE(locals) << locals.error().message();
    ASSERT_EQ(locals->size(), 3u);  // `later` starts after location 20; `msg` ends exactly at it
    EXPECT_EQ((*locals)[0].name, "args");
    EXPECT_EQ((*locals)[0].signature, "[Ljava/lang/String;");
    EXPECT_EQ((*locals)[0].value.arrayOffset(), s.argsArray);
    EXPECT_EQ((*locals)[1].name, "x");
    EXPECT_EQ((*locals)[1].slot, 1);
    EXPECT_EQ((*locals)[1].value.asInt(), 42);
    EXPECT_EQ((*locals)[2].name, "msg");
    // The text comes back as UTF-8, so the single character U+00E9 is the two bytes C3 A9.
    EXPECT_EQ(*d.stringValue(*(*locals)[2].value.objectOffset()), "h\xc3\xa9llo");

    const pldr::Frame& native = (*frames)[1];
    EXPECT_TRUE(native.isNative());
    // A native frame has no line, which is reported as a successful -1 and not as an error. Its
    // locals are likewise an empty list that can still be dereferenced.
    EXPECT_EQ(*native.line(), -1);
    EXPECT_TRUE(native.locals()->empty());

    pldr::Frame work = (*(*d.threads())[1].frames())[0];
    // The tag records that the frame has no locals information, while its class can still be
    // resolved.
    EXPECT_EQ(work.localsTag, pldr::TAG_NO_LOCALS);
    EXPECT_EQ((*work.declaringClass())->signature, "Lfoo/Base;");
}

// Slots are matched to fields by walking from the object's own class up to Object, so an inherited
// field comes after the subclass's own. Here baseCount, from foo.Base, takes the last of 12 slots,
// index 11. A wrong order or a skipped class would shift values onto the wrong names.
TEST(Reader, ObjectFieldsFollowTheClassChain) {
    Sample s = makeSample();
    pldr::Dump d = open(s);
    const pldr::Class* main = *d.classBySignature("Lfoo/Main;");
    EXPECT_EQ(main->offset, s.main.offset);
    EXPECT_EQ(main->sourceFile, "Main.java");
    auto chain = d.superclassChain(*main);
    ASSERT_TRUE(chain);
    // The chain starts with the class itself, hence 3 and not 2.
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ((*chain)[1]->signature, "Lfoo/Base;");
    EXPECT_EQ((*chain)[2]->signature, "Ljava/lang/Object;");

    pldr::Object o = *d.object(s.mainInstance.offset);
    EXPECT_EQ(o.slotCount, 12u);
    EXPECT_EQ(o.field("flag")->asBoolean(), true);
    // The value does not fit in 32 bits, so a reader that cut a long short would fail here.
    EXPECT_EQ(o.field("big")->asLong(), -9000000000LL);
    EXPECT_EQ(o.field("ratio")->asDouble(), 1.5);
    // The sign bit is tested because -0.0 and 0.0 compare equal.
    EXPECT_TRUE(std::signbit(*o.field("f")->asFloat()));
    EXPECT_EQ(o.field("c")->asChar(), u'Q');
    EXPECT_EQ(o.field("s")->asShort(), -7);
    EXPECT_EQ(o.field("b")->asByte(), 100);
    EXPECT_EQ(o.field("baseCount")->asInt(), 3);  // foo.Base's field, after foo.Main's own
    // The object refers to itself. Reading the field yields just the offset and does not follow
    // it, so the loop does no harm.
    EXPECT_EQ(o.field("next")->objectOffset(), s.mainInstance.offset);
    EXPECT_FALSE(o.field("nosuchfield"));
    EXPECT_EQ(o.field("flag")->asInt(), std::nullopt);  // typed accessors do not convert

    auto fields = o.fields();
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 12u);
    EXPECT_EQ((*fields)[11].field->name, "baseCount");
    EXPECT_EQ((*fields)[11].declaringClass->signature, "Lfoo/Base;");

    pldr::Array data = *d.array(*o.field("data")->arrayOffset());
    EXPECT_EQ(data.length, 3u);
    EXPECT_EQ(data.element(2)->asInt(), 3);
    EXPECT_EQ(*data.signature(), "[I");
    pldr::Array items = *d.array(*o.field("items")->arrayOffset());
    EXPECT_EQ(*items.signature(), "[Ljava/lang/Object;");
    // A null element is a successful read whose value has no record, unlike index 3 below, which
    // is past the end and fails.
    EXPECT_EQ(items.element(1)->kind, pldr::ValueKind::NoRecord);  // a null element is 0
    EXPECT_EQ(items.element(0)->objectOffset(), s.hiString);
    EXPECT_FALSE(items.element(3));

    // Statics of foo.Main.
    ASSERT_EQ(main->staticFields.size(), 3u);
    // Static values are stored as offsets of value records, so each one has to be looked up
    // through the dump.
    EXPECT_EQ(d.value(main->staticValues[0])->asInt(), 7);
    EXPECT_EQ(d.value(main->staticValues[1])->objectOffset(), s.mainInstance.offset);
}

// The same three strings are stored in both layouts and must decode to the same UTF-8. They cover
// plain ASCII, a character within Latin-1, and Greek with an emoji, which needs 16-bit units and a
// surrogate pair.
TEST(Reader, StringsInEveryForm) {
    for (bool charArrays : {false, true}) {
        SCOPED_TRACE(charArrays ? "char[] strings" : "byte[] strings with coder");
        Sample s = makeSample({charArrays});
        pldr::Dump d = open(s);
        EXPECT_EQ(*d.stringValue(s.hiString), "hi");
        EXPECT_EQ(*d.stringValue(s.helloString), "h\xc3\xa9llo");
        EXPECT_EQ(*d.stringValue(s.greekString), "\xce\xb1\xce\xb2\xce\xb3 \xf0\x9f\x98\x80");
        // An object that is not a String is refused with its own offset and its class name, so the
        // message points to the culprit.
        auto notString = d.stringValue(s.mainInstance.offset);
        ASSERT_FALSE(notString);
        EXPECT_EQ(notString.error().offset, s.mainInstance.offset);
        EXPECT_NE(notString.error().what.find("foo.Main"), std::string::npos);
        EXPECT_TRUE(pldr::verify(d).clean());
    }
}

TEST(Reader, IndexFindsEveryClassAndLoader) {
    Sample s = makeSample();
    pldr::Dump d = open(s);
    EXPECT_EQ(d.classes().size(), 11u);
    auto loaders = d.loaders();
    ASSERT_EQ(loaders.size(), 1u);
    EXPECT_EQ(loaders[0].offset, s.loader);
    EXPECT_EQ(loaders[0].objectOffset, 0);  // the bootstrap loader
    // Equal to the number of classes above, so every class in the sample belongs to this one
    // loader.
    EXPECT_EQ(loaders[0].classCount, 11u);
    EXPECT_EQ((*d.classBySignature("[I"))->offset, s.intArray.offset);
    auto missing = d.classBySignature("Lno/Such;");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().what.find("Lno/Such;"), std::string::npos);
    // The cases cover a superclass, an interface, the reverse direction, which must be false, and
    // arrays: String[] counts as Object[] because its element type does. An int[] is not a Class.
    EXPECT_EQ(d.isSubtypeOf(**d.classBySignature("Lfoo/Main;"), "Lfoo/Base;"), true);
    EXPECT_EQ(d.isSubtypeOf(**d.classBySignature("Ljava/lang/String;"), "Ljava/lang/CharSequence;"),
              true);
    EXPECT_EQ(d.isSubtypeOf(**d.classBySignature("Lfoo/Base;"), "Lfoo/Main;"), false);
    EXPECT_EQ(d.isSubtypeOf(**d.classBySignature("[Ljava/lang/String;"), "[Ljava/lang/Object;"),
              true);
    EXPECT_EQ(d.isSubtypeOf(**d.classBySignature("[I"), "Ljava/lang/Class;"), false);
}

TEST(Reader, ErrorsCarryTheOffsetAndWhatWasExpected) {
    Sample s = makeSample();
    pldr::Dump d = open(s);
    // A valid record of the wrong kind: the error must give both the tag wanted and the tag found.
    auto notObject = d.object(s.mainThread);
    ASSERT_FALSE(notObject);
    EXPECT_EQ(notObject.error().offset, s.mainThread);
    EXPECT_EQ(notObject.error().what,
              "expected an object record, tag 7 (TAG_OBJECT), found tag 22 (TAG_THREAD)");
    EXPECT_EQ(notObject.error().message(), "offset " + std::to_string(s.mainThread) +
                                               ": expected an object record, tag 7 (TAG_OBJECT), "
                                               "found tag 22 (TAG_THREAD)");
    auto past = d.classAt(d.size() + 5);
    ASSERT_FALSE(past);
    EXPECT_NE(past.error().what.find("truncated"), std::string::npos);
    // Adding a record size to this offset could overflow, so it is refused as out of range,
    // whereas the offset just past the end above reads as truncated.
    auto huge = d.value(INT64_MAX - 1);
    ASSERT_FALSE(huge);
    EXPECT_NE(huge.error().what.find("out of range"), std::string::npos);

    // Not a dump at all.
    std::vector<uint8_t> junk(64, 'x');
    auto bad = pldr::Dump::fromBytes(junk.data(), junk.size());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().offset, 12u);
    auto missing = pldr::Dump::open("/nonexistent/dir/x.pldr");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().what.find("No such file"), std::string::npos);
}

// A variable is live from start to start + length, both included: 10 with length 10 covers 20 but
// not 21, and a length of -1 covers nothing, as its end would be 9.
TEST(Reader, LivenessIncludesBothEndsAndSurvivesExtremeNumbers) {
    struct Case {
        int64_t start;
        int32_t length;
        int64_t location;
        bool live;
    };
    // The extreme rows rule out plain signed arithmetic either way. INT64_MAX - 1 plus 2147483647
    // overflows as a sum, and 20 minus INT64_MIN overflows as a difference.
    const Case cases[] = {
        {10, 10, 10, true},
        {10, 10, 20, true},
        {10, 10, 21, false},
        {10, 10, 9, false},
        {10, 0, 10, true},
        {10, -1, 10, false},
        {INT64_MIN, 5, 20, false},
        {INT64_MIN + 5, 2147483647, INT64_MIN + 5, true},
        {INT64_MAX - 1, 2147483647, INT64_MAX, true},
        {-5, 10, 5, true},
    };
    for (const Case& c : cases) {
        pldr::LocalVariableInfo v;
        v.start = c.start;
        v.length = c.length;
        EXPECT_EQ(v.liveAt(c.location), c.live) << c.start << " " << c.length << " " << c.location;
    }
}

TEST(Reader, CyclicSuperclassChainIsAnErrorNotAHang) {
    // Two class records that name each other as superclass.
    DumpWriter w;
    w.threadList(0);
    // Class a is written with superclass 0 because b has no offset yet; patching its superclass
    // slot after b is written closes the loop.
    ClassRec a = w.klass({"La;", "NoSource", 0x21, 0, {}, {}, {{"x", "I"}}, {}});
    ClassRec b = w.klass(
        {"Lb;", "NoSource", 0x21, static_cast<int64_t>(a.offset), {}, {}, {{"y", "I"}}, {}});
    w.patch64(a.superSlot, static_cast<int64_t>(b.offset));
    // Two slots, one for each class's field, so that the cycle and not a missing slot is what
    // makes the lookup fail.
    ObjectRec o = w.object(static_cast<int64_t>(b.offset), 2);
    w.patch64(o.slot(0), static_cast<int64_t>(w.intv(1)));
    w.patch64(o.slot(1), static_cast<int64_t>(w.intv(2)));
    pldr::Dump d = *pldr::Dump::fromBytes(w.bytes.data(), w.bytes.size());
    const pldr::Class* cb = *d.classAt(b.offset);
    auto chain = d.superclassChain(*cb);
    ASSERT_FALSE(chain);
    EXPECT_NE(chain.error().what.find("cycle"), std::string::npos);
    // y is declared by the object's own class, yet the lookup still fails: the error from the
    // chain wins over a match at its first step.
    auto field = d.object(o.offset)->field("y");
    ASSERT_FALSE(field);
    EXPECT_NE(field.error().what.find("cycle"), std::string::npos);
    // The subtype check has to end as well, but it answers false instead of reporting the cycle.
    EXPECT_EQ(d.isSubtypeOf(*cb, "Lc;"), false);
}

}  // namespace
