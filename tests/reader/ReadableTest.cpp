// Text from the dump made valid UTF-8, and the readable forms of enums,
// boxed values, classes and collections, on a hand-made dump.
#include <gtest/gtest.h>

#include "DumpWriter.h"
#include "pldr/Dump.h"
#include "pldr/Text.h"

using namespace dumptest;

namespace {

// Valid runs pass through untouched, and each byte that cannot be decoded becomes a four-character
// escape in upper-case hex, so ED A0 80 turns into three escapes. Two forms are repaired instead
// of escaped: C0 80 becomes a real NUL, and a surrogate pair written as two 3-byte sequences is
// joined. ED A0 BD is D83D and ED B8 80 is DE00, which together make U+1F600, or F0 9F 98 80.
TEST(Text, ValidUtf8KeepsValidTextAndEscapesTheRest) {
    struct Case {
        std::string in, out;
    };
    // The expected text with a NUL needs its explicit length of 3, since a plain literal would end
    // at the NUL. "\xff" and "abc" are separate literals because a hex escape takes in every hex
    // digit that follows it.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xce\xb1\xce\xb2 \xf0\x9f\x98\x80", "\xce\xb1\xce\xb2 \xf0\x9f\x98\x80"},
        {std::string("a\xc0\x80z"), std::string("a\0z", 3)},  // modified UTF-8 U+0000
        {"\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},     // a surrogate pair, 3+3 bytes
        {"\xed\xa0\x80!", "\\xED\\xA0\\x80!"},                // a lone surrogate
        {"\xff"
         "abc",
         "\\xFFabc"},
        {"abc\xc3", "abc\\xC3"},                       // cut inside a sequence
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"},           // overlong
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\x80x", "\\x80x"},                           // a stray continuation byte
    };
    for (const Case& c : cases) EXPECT_EQ(pldr::validUtf8(c.in), c.out) << c.in;
}

// Records hand out unsigned offsets while slots and class links are signed. The cast has to be
// explicit because the braced initialisers below reject the narrowing.
int64_t off(uint64_t v) {
    return static_cast<int64_t>(v);
}

// A dump with one thread whose only frame has the objects below as locals.
struct Shapes {
    DumpWriter w;
    // Offsets into w.bytes, filled in by makeShapes. A 0 here means not written yet.
    uint64_t red = 0, blue = 0, boxedInt = 0, boxedChar = 0, atomicFlag = 0, atomicLong = 0,
             namedClass = 0, anonymousClass = 0, list = 0, set = 0, plain = 0;
};

// Records are written in dependency order, since a class or slot can only name an offset that
// already exists. Each object is created first with its slot count, and its slots are patched once
// the value records are there.
Shapes makeShapes() {
    Shapes s;
    DumpWriter& w = s.w;
    // The thread list is empty: the test reaches every object directly by its offset.
    w.threadList(0);
    // Writes a class with instance fields only and returns its offset. A super of 0 means no
    // superclass, as for Object and the interfaces.
    auto cls = [&w](const char* sig, uint64_t super, std::vector<FieldSpec> fields,
                    std::vector<int64_t> interfaces = {}) {
        ClassRec r = w.klass({sig, "NoSource", 0x21, off(super), interfaces, {}, fields, {}});
        return r.offset;
    };
    uint64_t object = cls("Ljava/lang/Object;", 0, {});
    uint64_t string =
        cls("Ljava/lang/String;", object, {{"value", "[B", 0x12, 1}, {"coder", "B", 0x12, 2}});
    // Even the single coder byte is a record of its own, and the slot holds its offset. Coder 0
    // means one byte per character, so this helper suits only Latin-1 text; the names used here
    // are ASCII.
    auto str = [&](const std::string& text) {
        ObjectRec o = w.object(off(string), 2);
        w.patch64(o.slot(0), off(w.byteArray(std::vector<uint8_t>(text.begin(), text.end()))));
        w.patch64(o.slot(1), off(w.byte(0)));
        return o.offset;
    };
    uint64_t enumClass = cls("Ljava/lang/Enum;", object,
                             {{"name", "Ljava/lang/String;", 0x12, 3}, {"ordinal", "I", 0x12, 4}});
    uint64_t color = cls("Lfoo/Color;", enumClass, {});
    uint64_t colorBody = cls("Lfoo/Color$1;", color, {});
    // The enum classes declare no fields, so the two slots are the ones inherited from Enum: name,
    // then ordinal.
    auto constant = [&](uint64_t c, const char* name, int32_t ordinal) {
        ObjectRec o = w.object(off(c), 2);
        w.patch64(o.slot(0), off(str(name)));
        w.patch64(o.slot(1), off(w.intv(ordinal)));
        return o.offset;
    };
    s.red = constant(color, "RED", 0);
    s.blue = constant(colorBody, "BLUE", 1);
    // The value argument is the offset of a value record already written, not the value itself:
    // for the Integer, the slot points at the record holding 42.
    auto box = [&](const char* sig, const char* type, uint64_t value) {
        uint64_t c = cls(sig, object, {{"value", type, 0x12, 5}});
        ObjectRec o = w.object(off(c), 1);
        w.patch64(o.slot(0), off(value));
        return o.offset;
    };
    s.boxedInt = box("Ljava/lang/Integer;", "I", w.intv(42));
    s.boxedChar = box("Ljava/lang/Character;", "C", w.ch(u'x'));
    // AtomicBoolean keeps its flag in an int field, so the readable form has to turn 1 into true.
    s.atomicFlag = box("Ljava/util/concurrent/atomic/AtomicBoolean;", "I", w.intv(1));
    s.atomicLong = box("Ljava/util/concurrent/atomic/AtomicLong;", "J", w.longv(-5));
    uint64_t klass = cls("Ljava/lang/Class;", object, {{"name", "Ljava/lang/String;", 0x2, 6}});
    ObjectRec named = w.object(off(klass), 1);
    w.patch64(named.slot(0), off(str("foo.Color")));
    s.namedClass = named.offset;
    ObjectRec anonymous = w.object(off(klass), 1);
    // The slot points at an explicit null record, so the name field is present but holds no
    // string.
    w.patch64(anonymous.slot(0), off(w.null()));
    s.anonymousClass = anonymous.offset;
    uint64_t collection = cls("Ljava/util/Collection;", 0, {});
    uint64_t listIf = cls("Ljava/util/List;", 0, {}, {off(collection)});
    uint64_t mapIf = cls("Ljava/util/Map;", 0, {});
    // ArrayList names only List, and List names Collection, so recognising it as a collection by
    // the latter takes two steps through the interfaces.
    uint64_t arrayList =
        cls("Ljava/util/ArrayList;", object, {{"size", "I", 0x2, 7}}, {off(listIf)});
    ObjectRec list = w.object(off(arrayList), 1);
    w.patch64(list.slot(0), off(w.intv(3)));
    s.list = list.offset;
    uint64_t hashMap = cls("Ljava/util/HashMap;", object, {{"size", "I", 0x2, 8}}, {off(mapIf)});
    ObjectRec map = w.object(off(hashMap), 1);
    w.patch64(map.slot(0), off(w.intv(2)));
    // The set has no size field. Its size is found through its map: slot 0 of the set leads to the
    // HashMap object, whose slot 0 leads to the int 2.
    uint64_t hashSet = cls("Ljava/util/HashSet;", object, {{"map", "Ljava/util/HashMap;", 0x2, 9}},
                           {off(collection)});
    ObjectRec set = w.object(off(hashSet), 1);
    w.patch64(set.slot(0), off(map.offset));
    s.set = set.offset;
    uint64_t thing = cls("Lfoo/Thing;", object, {{"size", "I", 0x2, 10}});
    ObjectRec plain = w.object(off(thing), 1);
    w.patch64(plain.slot(0), off(w.intv(9)));
    s.plain = plain.offset;
    return s;
}

TEST(Text, ReadableFormsOfEnumsBoxesClassesAndCollections) {
    Shapes s = makeShapes();
    auto d = pldr::Dump::fromBytes(s.w.bytes.data(), s.w.bytes.size());
    ASSERT_TRUE(d);
    // Both dereferences are unchecked, so the offset passed in must be that of a record the reader
    // accepts.
    auto text = [&](uint64_t offset, bool readable = true) {
        pldr::FormatOptions opt;
        opt.readable = readable;
        return pldr::formatValue(*d, *d->value(off(offset)), opt);
    };
    // Offsets depend on how many bytes come before a record, so the expected suffixes are built
    // from them at run time.
    auto at = [](uint64_t o) { return "@" + std::to_string(o); };
    struct Case {
        uint64_t offset;
        std::string readable, raw;
    };
    const Case cases[] = {
        {s.red, "foo.Color.RED", "foo.Color" + at(s.red)},
        {s.blue, "foo.Color.BLUE", "foo.Color$1" + at(s.blue)},  // a constant with a body
        {s.boxedInt, "42", "java.lang.Integer" + at(s.boxedInt)},
        {s.boxedChar, "'x'", "java.lang.Character" + at(s.boxedChar)},
        {s.atomicFlag, "true", "java.util.concurrent.atomic.AtomicBoolean" + at(s.atomicFlag)},
        {s.atomicLong, "-5", "java.util.concurrent.atomic.AtomicLong" + at(s.atomicLong)},
        {s.namedClass, "class foo.Color", "java.lang.Class" + at(s.namedClass)},
        // Without its cached name a class object has no readable form.
        {s.anonymousClass, "java.lang.Class" + at(s.anonymousClass),
         "java.lang.Class" + at(s.anonymousClass)},
        {s.list, "java.util.ArrayList(size=3)" + at(s.list), "java.util.ArrayList" + at(s.list)},
        {s.set, "java.util.HashSet(size=2)" + at(s.set), "java.util.HashSet" + at(s.set)},
        // A `size` field alone does not make a collection.
        {s.plain, "foo.Thing" + at(s.plain), "foo.Thing" + at(s.plain)},
    };
    // The raw form is checked for every case too: it must show the runtime class and offset only,
    // even where a readable form exists.
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.offset), c.readable);
        EXPECT_EQ(text(c.offset, false), c.raw);
    }
}

}  // namespace
