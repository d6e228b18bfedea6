// Object records, instance values and the value encoder on a real JVM: the
// ObjectGraph fixture's objects read back through the reader and compared
// with what the Java program held; reference depth limits with DepthChain.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "DumpedRun.h"
#include "pldr/Diff.h"

namespace peldortest {
namespace {

using pldr::Value;
using pldr::ValueKind;

const char GRAPH[] = "Lpeldor/fixtures/ObjectGraph;";
constexpr int MANY_NODES = 3000;

class ObjectGraphDump : public DumpedSuite<ObjectGraphDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ObjectGraph";
        config.args = {std::to_string(MANY_NODES)};
        // Two dumps of the same heap: the second must not see anything the
        // first left behind (tags, records).
        return new DumpedRun(config, 2);
    }

  protected:
    static std::optional<Value> graphStatic(const char* name) {
        return staticValue(dump(), GRAPH, name);
    }
    static std::optional<Value> shapesField(const char* name) {
        std::optional<Value> shapes = graphStatic("shapes");
        if (!shapes) return std::nullopt;
        return follow(dump(), *shapes, {name});
    }
    static std::optional<std::string> classSignatureOf(const Value& v) {
        if (v.kind != ValueKind::Object) {
            ADD_FAILURE() << "offset " << v.offset << " is no object record";
            return std::nullopt;
        }
        std::optional<pldr::Object> o = objectAt(dump(), static_cast<int64_t>(v.offset));
        if (!o) return std::nullopt;
        const pldr::Class* c = classOf(*o);
        if (c == nullptr) return std::nullopt;
        return std::string(c->signature);
    }
};

TEST_F(ObjectGraphDump, AnObjectReachedTwiceHasOneRecord) {
    auto shared = graphStatic("shared");
    auto twice = graphStatic("twice");
    ASSERT_TRUE(shared && twice);
    ASSERT_EQ(shared->kind, ValueKind::Object);
    auto first = follow(dump(), *twice, {"first"});
    auto second = follow(dump(), *twice, {"second"});
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->offset, shared->offset);
    EXPECT_EQ(second->offset, shared->offset);
    auto id = follow(dump(), *shared, {"id"});
    ASSERT_TRUE(id);
    EXPECT_EQ(id->asInt(), 1);
}

TEST_F(ObjectGraphDump, TwoObjectsReferringToEachOtherPointAtEachOther) {
    auto a = graphStatic("pairA");
    auto b = graphStatic("pairB");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->kind, ValueKind::Object);
    ASSERT_EQ(b->kind, ValueKind::Object);
    EXPECT_NE(a->offset, b->offset);
    auto aOther = follow(dump(), *a, {"other"});
    auto bOther = follow(dump(), *b, {"other"});
    ASSERT_TRUE(aOther && bOther);
    EXPECT_EQ(aOther->offset, b->offset);
    EXPECT_EQ(bOther->offset, a->offset);
    EXPECT_EQ(follow(dump(), *a, {"other", "other", "id"})->asInt(), 1);
    EXPECT_EQ(follow(dump(), *b, {"other", "id"})->asInt(), 1);
}

TEST_F(ObjectGraphDump, APlainObjectHasNoSlots) {
    auto plain = shapesField("plain");
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->kind, ValueKind::Object);
    auto o = objectAt(dump(), static_cast<int64_t>(plain->offset));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->slotCount, 0u);
    EXPECT_EQ(classSignatureOf(*plain), "Ljava/lang/Object;");
}

TEST_F(ObjectGraphDump, ASubclassInstanceListsItsOwnFieldsFirstThenEachSuperclass) {
    auto sub = graphStatic("sub");
    ASSERT_TRUE(sub);
    auto o = objectAt(dump(), static_cast<int64_t>(sub->offset));
    ASSERT_TRUE(o);
    auto fields = o->fields();
    ASSERT_TRUE(fields) << fields.error().message();
    std::vector<std::string> owners;
    for (const pldr::FieldValue& f : *fields) owners.emplace_back(f.declaringClass->signature);
    const std::string subSig = "Lpeldor/fixtures/ObjectGraph$Sub;";
    const std::string midSig = "Lpeldor/fixtures/ObjectGraph$Mid;";
    const std::string baseSig = "Lpeldor/fixtures/ObjectGraph$Base;";
    EXPECT_EQ(owners, (std::vector<std::string>{subSig, subSig, midSig, baseSig, baseSig}));
    EXPECT_EQ(o->slotCount, 5u);
    // Each slot pairs with its descriptor: the values are those of the fields.
    EXPECT_EQ(fieldOf(*o, "subValue")->asShort(), 33);
    EXPECT_EQ(fieldOf(*o, "subRatio")->asDouble(), 0.25);
    EXPECT_EQ(fieldOf(*o, "midValue")->asLong(), 22);
    EXPECT_EQ(fieldOf(*o, "baseValue")->asInt(), 11);
    auto name = fieldOf(*o, "baseName");
    ASSERT_TRUE(name);
    EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(name->offset)), "base");
}

TEST_F(ObjectGraphDump, AnIntArrayInAnObjectFieldIsAnObjectRecordOfItsArrayClass) {
    auto ints = shapesField("intsAsObject");
    ASSERT_TRUE(ints);
    ASSERT_EQ(ints->kind, ValueKind::Object) << "tag " << int{ints->tag};
    EXPECT_EQ(classSignatureOf(*ints), "[I");
    EXPECT_EQ(objectAt(dump(), static_cast<int64_t>(ints->offset))->slotCount, 0u);
}

TEST_F(ObjectGraphDump, AnIntMatrixIsAnObjectArrayOfIntArrays) {
    auto matrix = shapesField("matrix");
    ASSERT_TRUE(matrix);
    ASSERT_EQ(matrix->kind, ValueKind::Array);
    auto a = arrayAt(dump(), static_cast<int64_t>(matrix->offset));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tag, pldr::TAG_OBJECT_ARRAY);
    EXPECT_EQ(a->signature().valueOr(""), "[[I");
    ASSERT_EQ(a->length, 2u);
    const std::vector<std::vector<int32_t>> expected{{1, 2}, {3, 4, 5}};
    for (uint32_t i = 0; i < 2; ++i) {
        auto row = arrayAt(dump(), a->elementOffset(i));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->tag, pldr::TAG_INT_ARRAY);
        std::vector<int32_t> values;
        for (uint32_t k = 0; k < row->length; ++k) values.push_back(*row->element(k)->asInt());
        EXPECT_EQ(values, expected[i]);
    }
}

TEST_F(ObjectGraphDump, AStringArrayInAnObjectArrayFieldNamesItsOwnClass) {
    auto strings = shapesField("strings");
    ASSERT_TRUE(strings);
    ASSERT_EQ(strings->kind, ValueKind::Array);
    auto a = arrayAt(dump(), static_cast<int64_t>(strings->offset));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->signature().valueOr(""), "[Ljava/lang/String;");
    ASSERT_EQ(a->length, 2u);
    EXPECT_EQ(stringAt(dump(), a->elementOffset(0)), "alpha");
    EXPECT_EQ(stringAt(dump(), a->elementOffset(1)), "beta");
}

TEST_F(ObjectGraphDump, EmptyArraysHaveLengthZero) {
    auto ints = shapesField("emptyInts");
    auto objects = shapesField("emptyObjects");
    ASSERT_TRUE(ints && objects);
    auto i = arrayAt(dump(), static_cast<int64_t>(ints->offset));
    auto o = arrayAt(dump(), static_cast<int64_t>(objects->offset));
    ASSERT_TRUE(i && o);
    EXPECT_EQ(i->tag, pldr::TAG_INT_ARRAY);
    EXPECT_EQ(i->length, 0u);
    EXPECT_EQ(i->end(), i->offset + 5);
    EXPECT_EQ(o->tag, pldr::TAG_OBJECT_ARRAY);
    EXPECT_EQ(o->length, 0u);
    EXPECT_EQ(o->end(), o->offset + 13);
    EXPECT_EQ(o->signature().valueOr(""), "[Ljava/lang/Object;");
}

TEST_F(ObjectGraphDump, ANullElementIsZeroWhileANullFieldIsANullRecord) {
    auto withNull = shapesField("withNull");
    auto nullField = shapesField("nullField");
    ASSERT_TRUE(withNull && nullField);
    auto a = arrayAt(dump(), static_cast<int64_t>(withNull->offset));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->length, 2u);
    EXPECT_EQ(a->elementOffset(0), 0);
    EXPECT_EQ(stringAt(dump(), a->elementOffset(1)), "x");
    EXPECT_EQ(nullField->kind, ValueKind::Null);
    EXPECT_NE(nullField->offset, 0u);
    EXPECT_EQ(dump().tagAt(nullField->offset).valueOr(0xFF), pldr::TAG_NULL);
}

TEST_F(ObjectGraphDump, TheSameArrayFromTwoFieldsIsWrittenTwice) {
    auto twice = graphStatic("twice");
    ASSERT_TRUE(twice);
    auto a = follow(dump(), *twice, {"arrayA"});
    auto b = follow(dump(), *twice, {"arrayB"});
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->kind, ValueKind::Array);
    ASSERT_EQ(b->kind, ValueKind::Array);
    EXPECT_NE(a->offset, b->offset);
    for (const Value* v : {&*a, &*b}) {
        auto arr = arrayAt(dump(), static_cast<int64_t>(v->offset));
        ASSERT_TRUE(arr);
        ASSERT_EQ(arr->length, 2u);
        EXPECT_EQ(arr->element(0)->asInt(), 5);
        EXPECT_EQ(arr->element(1)->asInt(), 6);
    }
}

uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t doubleBits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

TEST_F(ObjectGraphDump, PrimitiveFieldsHoldTheirBoundaryValues) {
    auto prims = graphStatic("prims");
    ASSERT_TRUE(prims);
    auto o = objectAt(dump(), static_cast<int64_t>(prims->offset));
    ASSERT_TRUE(o);
    auto f = [&](const char* name) { return fieldOf(*o, name).value_or(Value{}); };
    EXPECT_EQ(f("byteMin").asByte(), INT8_MIN);
    EXPECT_EQ(f("byteMax").asByte(), INT8_MAX);
    EXPECT_EQ(f("shortMin").asShort(), INT16_MIN);
    EXPECT_EQ(f("shortMax").asShort(), INT16_MAX);
    EXPECT_EQ(f("charMin").asChar(), 0);
    EXPECT_EQ(f("charMax").asChar(), 0xFFFF);
    EXPECT_EQ(f("intMin").asInt(), INT32_MIN);
    EXPECT_EQ(f("intMax").asInt(), INT32_MAX);
    EXPECT_EQ(f("longMin").asLong(), INT64_MIN);
    EXPECT_EQ(f("longMax").asLong(), INT64_MAX);
    // Floating-point values bit for bit: NaN, negative zero, the extremes.
    EXPECT_EQ(floatBits(f("floatNaN").asFloat().value_or(0)), 0x7fc00000u);
    EXPECT_EQ(floatBits(f("floatNegZero").asFloat().value_or(0)), 0x80000000u);
    EXPECT_EQ(f("floatTiny").asFloat(), std::numeric_limits<float>::denorm_min());
    EXPECT_EQ(f("floatMax").asFloat(), std::numeric_limits<float>::max());
    EXPECT_EQ(f("floatNegInf").asFloat(), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(doubleBits(f("doubleNaN").asDouble().value_or(0)), 0x7ff8000000000000ull);
    EXPECT_EQ(doubleBits(f("doubleNegZero").asDouble().value_or(0)), 0x8000000000000000ull);
    EXPECT_EQ(f("doubleTiny").asDouble(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(f("doubleMax").asDouble(), std::numeric_limits<double>::max());
    EXPECT_EQ(f("doublePosInf").asDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(f("yes").asBoolean(), true);
    EXPECT_EQ(f("no").asBoolean(), false);
    // Each value record has the tag of its type.
    EXPECT_EQ(f("byteMin").tag, pldr::TAG_BYTE);
    EXPECT_EQ(f("charMax").tag, pldr::TAG_CHAR);
    EXPECT_EQ(f("doubleNaN").tag, pldr::TAG_DOUBLE);
    EXPECT_EQ(f("floatNaN").tag, pldr::TAG_FLOAT);
    EXPECT_EQ(f("intMin").tag, pldr::TAG_INT);
    EXPECT_EQ(f("longMin").tag, pldr::TAG_LONG);
    EXPECT_EQ(f("shortMin").tag, pldr::TAG_SHORT);
    EXPECT_EQ(f("yes").tag, pldr::TAG_BOOLEAN);
}

TEST_F(ObjectGraphDump, PrimitiveArraysHoldTheirElements) {
    struct Case {
        const char* field;
        uint8_t tag;
        std::vector<uint64_t> bits;  // raw element bits
    };
    const std::vector<Case> cases{
        {"longs", pldr::TAG_LONG_ARRAY, {0x8000000000000000ull, ~0ull, 0x7fffffffffffffffull}},
        {"chars", pldr::TAG_CHAR_ARRAY, {'a', 0xe9, 0xffff}},
        {"booleans", pldr::TAG_BOOLEAN_ARRAY, {1, 0, 1}},
        {"bytes", pldr::TAG_BYTE_ARRAY, {0x80, 0, 0x7f}},
        {"shorts", pldr::TAG_SHORT_ARRAY, {0x8000, 1, 0x7fff}},
        {"floats", pldr::TAG_FLOAT_ARRAY, {0x3fc00000, 0x80000000}},
        {"doubles", pldr::TAG_DOUBLE_ARRAY, {doubleBits(M_PI), doubleBits(-1e300)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto v = shapesField(c.field);
        ASSERT_TRUE(v);
        auto a = arrayAt(dump(), static_cast<int64_t>(v->offset));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->tag, c.tag);
        ASSERT_EQ(a->length, c.bits.size());
        for (uint32_t i = 0; i < a->length; ++i) EXPECT_EQ(a->element(i)->bits, c.bits[i]) << i;
    }
}

TEST_F(ObjectGraphDump, StringsDecodeToTheirText) {
    struct Case {
        const char* field;
        std::string text;  // UTF-8
    };
    for (const Case& c :
         {Case{"latin", "caf\xc3\xa9"},
          Case{"utf16", "snow \xe2\x98\x83 \xe9\x9b\xaa \xf0\x9f\x98\x80"}, Case{"empty", ""}}) {
        SCOPED_TRACE(c.field);
        auto v = graphStatic(c.field);
        ASSERT_TRUE(v);
        EXPECT_EQ(classSignatureOf(*v), "Ljava/lang/String;");
        EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(v->offset)), c.text);
    }
}

// The ArrayList of MANY_NODES nodes, node i with id i and label "node i".
void expectManyNodes(const pldr::Dump& d) {
    auto many = staticValue(d, GRAPH, "many");
    ASSERT_TRUE(many);
    auto size = follow(d, *many, {"size"});
    auto data = follow(d, *many, {"elementData"});
    ASSERT_TRUE(size && data);
    ASSERT_EQ(size->asInt(), MANY_NODES);
    auto a = arrayAt(d, static_cast<int64_t>(data->offset));
    ASSERT_TRUE(a);
    ASSERT_GE(a->length, static_cast<uint32_t>(MANY_NODES));
    int wrong = 0;
    for (int i = 0; i < MANY_NODES && wrong < 5; ++i) {
        int64_t node = a->elementOffset(static_cast<uint32_t>(i));
        auto id = fieldOf(d, node, "id");
        auto label = fieldOf(d, node, "label");
        if (!id || !label || id->asInt() != i ||
            stringAt(d, static_cast<int64_t>(label->offset)) != "node " + std::to_string(i)) {
            ADD_FAILURE() << "node " << i << " at " << node;
            ++wrong;
        }
    }
}

TEST_F(ObjectGraphDump, ThousandsOfListedObjectsHoldTheirValues) {
    auto many = graphStatic("many");
    ASSERT_TRUE(many);
    EXPECT_EQ(classSignatureOf(*many), "Ljava/util/ArrayList;");
    expectManyNodes(dump());
}

// Two dumps of a heap that did not change in between hold the same content:
// the same threads, frames, locals, objects, values, classes and loaders.
// The one change a dump makes to the heap it walks: each of its worker
// threads, attached for the walk, takes the next thread number (JDK 17 counts
// them in Thread.threadSeqNumber). Nothing else may differ.
TEST_F(ObjectGraphDump, TwoDumpsOfAnUnchangedHeapHaveTheSameContent) {
    auto c = pldr::compareContent(dump(), run_->dump(1));
    ASSERT_TRUE(c) << c.error().message();
    for (const pldr::ContentDifference& d : c->differences) {
        if (d.where == "class Ljava/lang/Thread; static threadSeqNumber") continue;
        ADD_FAILURE() << d.where << ": " << d.what;
    }
    EXPECT_GT(c->objects, static_cast<uint64_t>(MANY_NODES));
}

// The same heap dumped by eight walkers and then by the dumping thread alone:
// the records lie elsewhere in the file, and hold the same content. (In this
// order the thread numbers the walkers took are in both dumps.)
class WalkerCountDump : public DumpedSuite<WalkerCountDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ObjectGraph";
        config.args = {std::to_string(MANY_NODES)};
        return new DumpedRun(config, 2, {"threads 8=threads 8", "threads 1=threads 1"});
    }
};

TEST_F(WalkerCountDump, EightWalkersAndOneWriteTheSameContent) {
    const pldr::Dump& several = dump();
    const pldr::Dump& alone = run_->dump(1);
    auto c = pldr::compareContent(several, alone);
    ASSERT_TRUE(c) << c.error().message();
    // The two heaps differ where the command that set the walker count left
    // its digit: the text of "threads 8" and "threads 1" in the console's
    // buffers (character 8) and the property's value (character 0).
    for (const pldr::ContentDifference& d : c->differences) {
        const bool commandDigit = d.what == "element 8 differs";
        const bool propertyValue = d.where.rfind("class Ljava/lang/System; static props", 0) == 0 &&
                                   d.what == "element 0 differs";
        if (!commandDigit && !propertyValue) ADD_FAILURE() << d.where << ": " << d.what;
    }
    EXPECT_GT(c->objects, static_cast<uint64_t>(MANY_NODES));
    // The walkers' blocks leave null records between them: another layout.
    EXPECT_NE(several.size(), alone.size());
    expectManyNodes(several);
}

// Under -Xcheck:jni the JVM checks every JNI call of the dump and warns when
// a frame holds more local references than it asked for: the dump of
// thousands of objects must give it nothing to say, and hold the same values.
class CheckedJniDump : public DumpedSuite<CheckedJniDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ObjectGraph";
        config.args = {std::to_string(MANY_NODES)};
        config.jvmArgs = {"-Xcheck:jni"};
        return new DumpedRun(config);
    }
};

TEST_F(CheckedJniDump, TheCheckFindsNothingToWarnAbout) {
    std::istringstream console(run_->console());
    for (std::string line; std::getline(console, line);) {
        EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    }
    expectManyNodes(dump());
}

TEST_F(ObjectGraphDump, ASecondDumpOfTheSameHeapHoldsTheSameValues) {
    const pldr::Dump& second = run_->dump(1);
    expectManyNodes(second);
    auto a = staticValue(second, GRAPH, "pairA");
    auto b = staticValue(second, GRAPH, "pairB");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(follow(second, *a, {"other"})->offset, b->offset);
    EXPECT_EQ(follow(second, *b, {"other"})->offset, a->offset);
    auto latin = staticValue(second, GRAPH, "latin");
    ASSERT_TRUE(latin);
    EXPECT_EQ(stringAt(second, static_cast<int64_t>(latin->offset)), "caf\xc3\xa9");
    // The same classes were written again, each once (checked by DumpedRun).
    EXPECT_EQ(second.classes().size(), dump().classes().size());
    const std::vector<std::string> lines = run_->dumpLines(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Finished creating dump file ");
}

TEST_F(ObjectGraphDump, AnArrayHoldingItselfThroughANestedTypeEndsWithEntryZero) {
    auto self = graphStatic("selfNested");
    ASSERT_TRUE(self);
    ASSERT_EQ(self->kind, ValueKind::Array);
    auto a = arrayAt(dump(), static_cast<int64_t>(self->offset));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->signature().valueOr(""), "[[Ljava/lang/Object;");
    ASSERT_EQ(a->length, 2u);
    EXPECT_EQ(a->elementOffset(0), 0) << "the array itself, already being written";
    auto inner = arrayAt(dump(), a->elementOffset(1));
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->length, 1u);
    EXPECT_EQ(stringAt(dump(), inner->elementOffset(0)), "inner");
}

// Reference depth 5: objects at depth 4 written, at depth 5 cut.
class DepthLimitDump : public DumpedSuite<DepthLimitDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.DepthChain";
        config.agentOptions = "0,5";
        return new DumpedRun(config);
    }

  protected:
    static std::optional<Value> chainStatic(const char* name) {
        return staticValue(dump(), "Lpeldor/fixtures/DepthChain;", name);
    }
};

TEST_F(DepthLimitDump, AnObjectAtTheLimitGetsNoRecordEvenWhenWrittenFromElsewhere) {
    EXPECT_EQ(run_->console().find("PELDOR v0.1 \nFrame Depth 0 ReferenceDepth 5 \n"), 0u);
    auto chain = chainStatic("chain");
    auto alsoL3 = chainStatic("alsoL3");
    ASSERT_TRUE(chain && alsoL3);
    // L1 at depth 1 and L2 at depth 3 are written.
    EXPECT_EQ(follow(dump(), *chain, {"id"})->asInt(), 1);
    EXPECT_EQ(follow(dump(), *chain, {"next", "id"})->asInt(), 2);
    // L3 would be at depth 5 through L2: slot 0, though it has a record from alsoL3.
    auto l2next = follow(dump(), *chain, {"next", "next"});
    ASSERT_TRUE(l2next);
    EXPECT_EQ(l2next->kind, ValueKind::NoRecord);
    EXPECT_EQ(l2next->offset, 0u);
    ASSERT_EQ(alsoL3->kind, ValueKind::Object);
    EXPECT_EQ(follow(dump(), *alsoL3, {"id"})->asInt(), 3);
}

TEST_F(DepthLimitDump, ReferenceFieldsOfAnObjectBelowTheLimitAreNullRecords) {
    auto row = chainStatic("row");
    ASSERT_TRUE(row);
    auto rowArray = arrayAt(dump(), static_cast<int64_t>(row->offset));
    ASSERT_TRUE(rowArray);
    ASSERT_EQ(rowArray->length, 1u);
    auto m1 = dump().value(rowArray->elementOffset(0));
    ASSERT_TRUE(m1);
    // M2 is at depth 4: written, with its primitive value, and its reference
    // fields (values at depth 5) are null records although next is not null.
    auto m2 = follow(dump(), *m1, {"next"});
    ASSERT_TRUE(m2);
    ASSERT_EQ(m2->kind, ValueKind::Object);
    EXPECT_EQ(follow(dump(), *m2, {"id"})->asInt(), 12);
    auto m2next = follow(dump(), *m2, {"next"});
    ASSERT_TRUE(m2next);
    EXPECT_EQ(m2next->kind, ValueKind::Null);
    EXPECT_NE(m2next->offset, 0u);
}

TEST_F(DepthLimitDump, ArrayElementsBeyondTheLimitAreZeroOrNullRecords) {
    auto row = chainStatic("row");
    ASSERT_TRUE(row);
    auto rowArray = arrayAt(dump(), static_cast<int64_t>(row->offset));
    ASSERT_TRUE(rowArray);
    auto m1 = dump().value(rowArray->elementOffset(0));
    ASSERT_TRUE(m1);
    // m1.refs is a value at depth 3: its element object would be at depth 5,
    // so the entry is 0 and the agent says it left a reference over.
    auto refs = follow(dump(), *m1, {"refs"});
    ASSERT_TRUE(refs);
    auto refsArray = arrayAt(dump(), static_cast<int64_t>(refs->offset));
    ASSERT_TRUE(refsArray);
    ASSERT_EQ(refsArray->length, 2u);
    EXPECT_EQ(refsArray->elementOffset(0), 0);
    EXPECT_EQ(refsArray->elementOffset(1), 0);
    EXPECT_NE(run_->console().find("\nFound left over ref\n"), std::string::npos);
    // m1.nested[0] is a value at depth 4: its non-null element is a value at
    // depth 5, a null record; its null element stays 0.
    auto nested = follow(dump(), *m1, {"nested"});
    ASSERT_TRUE(nested);
    auto outer = arrayAt(dump(), static_cast<int64_t>(nested->offset));
    ASSERT_TRUE(outer);
    ASSERT_EQ(outer->length, 1u);
    auto inner = arrayAt(dump(), outer->elementOffset(0));
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->length, 2u);
    EXPECT_NE(inner->elementOffset(0), 0);
    EXPECT_EQ(dump().tagAt(static_cast<uint64_t>(inner->elementOffset(0))).valueOr(0xFF),
              pldr::TAG_NULL);
    EXPECT_EQ(inner->elementOffset(1), 0);
}

TEST_F(DepthLimitDump, AnObjectReachedDeepThenShallowGetsItsDeeperValues) {
    // X was written at depth 4 from main's local first, its next cut off;
    // reached again at depth 1 from a static, its values are written anew.
    auto x = chainStatic("shallowX");
    ASSERT_TRUE(x);
    ASSERT_EQ(x->kind, ValueKind::Object);
    EXPECT_EQ(follow(dump(), *x, {"id"})->asInt(), 21);
    auto y = follow(dump(), *x, {"next"});
    ASSERT_TRUE(y);
    ASSERT_EQ(y->kind, ValueKind::Object) << "X.next is still cut off (tag " << int{y->tag} << ")";
    EXPECT_EQ(follow(dump(), *y, {"id"})->asInt(), 22);
    // Y is at depth 3: Z would be at depth 5.
    auto z = follow(dump(), *y, {"next"});
    ASSERT_TRUE(z);
    EXPECT_EQ(z->kind, ValueKind::NoRecord);
    // The same X through main's local: deep[0].next.
    auto main = threadNamed(dump(), "main");
    ASSERT_TRUE(main);
    auto frame = frameOf(*main, "main");
    ASSERT_TRUE(frame);
    auto deep = localNamed(*frame, "deep");
    ASSERT_TRUE(deep);
    auto deepArray = arrayAt(dump(), static_cast<int64_t>(deep->value.offset));
    ASSERT_TRUE(deepArray);
    auto e = dump().value(deepArray->elementOffset(0));
    ASSERT_TRUE(e);
    EXPECT_EQ(follow(dump(), *e, {"next"})->offset, x->offset);
}

// The same program without a limit: everything the limit cut is there.
class NoDepthLimitDump : public DepthLimitDump {
  protected:
    static void SetUpTestSuite() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.DepthChain";
        run_ = new DumpedRun(config);
    }
};

TEST_F(NoDepthLimitDump, WritesEveryObjectTheLimitCut) {
    auto chain = chainStatic("chain");
    auto alsoL3 = chainStatic("alsoL3");
    ASSERT_TRUE(chain && alsoL3);
    EXPECT_EQ(follow(dump(), *chain, {"next", "next"})->offset, alsoL3->offset);
    auto x = chainStatic("shallowX");
    ASSERT_TRUE(x);
    EXPECT_EQ(follow(dump(), *x, {"next", "next", "id"})->asInt(), 23);
    EXPECT_EQ(run_->console().find("Found left over ref"), std::string::npos);
}

// A limit above 127: depths do not wrap around.
class WideDepthLimitDump : public DepthLimitDump {
  protected:
    static void SetUpTestSuite() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.DepthChain";
        config.agentOptions = "0,200";
        run_ = new DumpedRun(config);
    }
};

TEST_F(WideDepthLimitDump, CutsALongChainAtTheDepthOfTheLimit) {
    // Link k is an object at depth 2k - 1: links 1 to 100 are written, and
    // link 100's next is a value at depth 200, a null record.
    auto link = chainStatic("longChain");
    ASSERT_TRUE(link);
    for (int k = 1; k <= 100; ++k) {
        ASSERT_EQ(link->kind, ValueKind::Object) << "link " << k;
        ASSERT_EQ(follow(dump(), *link, {"id"})->asInt(), k);
        auto next = follow(dump(), *link, {"next"});
        ASSERT_TRUE(next);
        link = next;
    }
    EXPECT_EQ(link->kind, ValueKind::Null);
    EXPECT_NE(link->offset, 0u);
}

}  // namespace
}  // namespace peldortest
