// Arrays held through references of a type that is not an array type (an
// Object field, an element of an Object[] held that way, an Object static):
// under peldor.arrays=all their records follow their object records with
// the elements, a primitive array whose elements cannot be had gets a null
// record there; without the setting the dump is byte for byte the one the
// agent wrote before the setting existed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "AgentTest.h"
#include "base/Memory.h"
#include "pldr/Verify.h"

namespace fake {
namespace {

// A holder whose Object fields hold an int[], an Object[] (of a char[], a
// null and a holder) and a long[], and an Object static holding a byte[].
struct Boxes {
    explicit Boxes(Jvm& jvm) {
        Thread& main = jvm.newThread("main");
        jvm.setCurrentThread(&main);
        holder = &jvm.defineClass("Lapp/Boxes;");
        Method& hold = holder->method("hold", "()V");
        hold.local(0, 100, "this", "Lapp/Boxes;", 0);
        Field& ints = holder->field("ints", "Ljava/lang/Object;");
        Field& mixed = holder->field("mixed", "Ljava/lang/Object;");
        Field& longs = holder->field("longs", "Ljava/lang/Object;");
        instance = &jvm.newObject(*holder);
        Object& other = jvm.newObject(*holder);
        intArray = &jvm.newArray("[I", {Value::ofInt(7), Value::ofInt(-8), Value::ofInt(9)});
        instance->set(ints, Value::of(intArray));
        Object& chars = jvm.newArray("[C", {Value::ofChar('o'), Value::ofChar('k')});
        instance->set(mixed,
                      Value::of(&jvm.newArray("[Ljava/lang/Object;",
                                              {Value::of(&chars), Value{}, Value::of(&other)})));
        instance->set(longs, Value::of(&jvm.newArray("[J", {Value::ofLong(1LL << 40)})));
        holder->staticField("BYTES", "Ljava/lang/Object;",
                            Value::of(&jvm.newArray("[B", {Value::ofByte(-1), Value::ofByte(2)})));
        main.frame(hold, 10).local(0, Value::of(instance));
    }
    Class* holder;
    Object* instance;
    Object* intArray;
};

// PELDOR_THREADS=1 while it lives: the dumping thread alone walks, in the
// file's one order.
struct OneWalker {
    OneWalker() { ::setenv("PELDOR_THREADS", "1", 1); }
    ~OneWalker() { ::unsetenv("PELDOR_THREADS"); }
    OneWalker(const OneWalker&) = delete;
    OneWalker& operator=(const OneWalker&) = delete;
};

std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class ArrayContentsTest : public AgentTest {
  protected:
    Console dumpWith(const char* arrays) {
        OneWalker one;
        if (arrays != nullptr) jvm.systemProperties["peldor.arrays"] = arrays;
        load();
        return dump();
    }
    std::optional<pldr::Object> holderObject(const pldr::Dump& d) {
        auto frames = (*d.threads())[0].frames();
        if (!frames || frames->empty()) return std::nullopt;
        auto locals = (*frames)[0].locals();
        if (!locals || locals->empty()) return std::nullopt;
        auto o = d.object((*locals)[0].value.offset);
        if (!o) return std::nullopt;
        return *o;
    }
};

TEST_F(ArrayContentsTest, WithTheSettingEachArrayHasItsElementsBesideItsObjectRecord) {
    Boxes boxes(jvm);
    Console c = dumpWith("all");
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_TRUE(d->carriesArrays());
    EXPECT_EQ(d->index().arraysWithoutContents, 0u);
    auto o = holderObject(*d);
    ASSERT_TRUE(o);
    auto ints = o->field("ints");
    ASSERT_TRUE(ints);
    ASSERT_EQ(ints->kind, pldr::ValueKind::Array);
    // The slot holds the object record; its array record follows its 13 bytes.
    auto slot = o->fields();
    ASSERT_TRUE(slot);
    EXPECT_EQ(static_cast<std::uint64_t>((*slot)[0].slot) + 13, ints->offset);
    auto a = d->array(ints->offset);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->length, 3u);
    EXPECT_EQ(a->element(0)->asInt(), 7);
    EXPECT_EQ(a->element(1)->asInt(), -8);
    EXPECT_EQ(a->element(2)->asInt(), 9);

    auto mixed = d->array(o->field("mixed")->offset);
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->length, 3u);
    auto chars = d->array(mixed->element(0)->offset);
    ASSERT_TRUE(chars);
    EXPECT_EQ(chars->element(1)->asChar(), u'k');
    EXPECT_TRUE(mixed->element(1)->isNull());
    EXPECT_EQ(mixed->element(2)->kind, pldr::ValueKind::Object);

    auto longs = d->array(o->field("longs")->offset);
    ASSERT_TRUE(longs);
    EXPECT_EQ(longs->element(0)->asLong(), 1LL << 40);
    const pldr::Class* holder = classNamed(*d, "Lapp/Boxes;");
    ASSERT_NE(holder, nullptr);
    auto bytes = d->value(holder->staticValues[0]);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->kind, pldr::ValueKind::Array);
    EXPECT_EQ(d->array(bytes->offset)->element(0)->asByte(), -1);
}

TEST_F(ArrayContentsTest, ElementsThatCannotBeHadLeaveANullRecordAndTheRestOfTheDump) {
    Boxes boxes(jvm);
    jvm.fail(fn::GetIntArrayElements, JVMTI_ERROR_OUT_OF_MEMORY, boxes.intArray);
    Console c = dumpWith("all");
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(d->index().arraysWithoutContents, 1u);
    auto o = holderObject(*d);
    ASSERT_TRUE(o);
    auto ints = o->field("ints");
    ASSERT_TRUE(ints);
    EXPECT_EQ(ints->kind, pldr::ValueKind::Object);
    EXPECT_TRUE(d->arrayWithoutContents(ints->offset));
    EXPECT_EQ(d->data()[ints->offset + 13], pldr::TAG_NULL);
    auto longs = d->array(o->field("longs")->offset);
    ASSERT_TRUE(longs);
    EXPECT_EQ(longs->element(0)->asLong(), 1LL << 40);
}

// The dump of the same heap by the agent at 4ba8b4d, before the setting
// existed (one walker; its creation time, bytes 24 to 31, set to zero).
// PELDOR_WRITE_EXPECTED=FILE writes this build's bytes there instead.
TEST_F(ArrayContentsTest, WithoutTheSettingTheFileIsTheOneWrittenBeforeTheSettingExisted) {
    for (const char* setting : {static_cast<const char*>(nullptr), "none"}) {
        SCOPED_TRACE(setting ? setting : "unset");
        Jvm model;
        Boxes boxes(model);
        if (setting != nullptr) model.systemProperties["peldor.arrays"] = setting;
        OneWalker one;
        loadAndDump(model);
        std::vector<std::uint8_t> bytes = fileBytes(dumpName(0));
        ASSERT_GT(bytes.size(), 32u);
        std::fill(bytes.begin() + 24, bytes.begin() + 32, std::uint8_t{0});
        if (const char* out = std::getenv("PELDOR_WRITE_EXPECTED")) {
            std::ofstream(out, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
        }
        std::vector<std::uint8_t> expected =
            fileBytes(std::string(PELDOR_FAKE_DATA_DIR) + "/arraysAsObjects-4ba8b4d.pldr");
        ASSERT_FALSE(expected.empty()) << "the expected file is missing";
        EXPECT_EQ(bytes.size(), expected.size());
        auto diff = std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end());
        EXPECT_TRUE(diff.first == bytes.end() && diff.second == expected.end())
            << "first difference at offset " << (diff.first - bytes.begin());
        std::remove(dumpName(0).c_str());
    }
}

// Where the setting comes from: PELDOR_ARRAYS at load, peldor.arrays at the
// dump over it, and a word that is neither choice said once and not used.
TEST_F(ArrayContentsTest, ThePropertyOverTheEnvironmentAndWhatAWrongWordSays) {
    struct Case {
        const char* environment;
        const char* property;
        bool elements;
        const char* said;
    };
    const Case cases[] = {
        {"all", nullptr, true, ""},
        {"all", "none", false, ""},
        {"none", "all", true, ""},
        {"often", nullptr, false, "PELDOR_ARRAYS=often is neither all nor none: none is used \n"},
        {"all", "every", true, "peldor.arrays is neither all nor none: it is not used \n"},
    };
    std::size_t withoutElements = 0;
    {
        Jvm model;
        Boxes boxes(model);
        OneWalker one;
        loadAndDump(model);
        withoutElements = fileBytes(dumpName(0)).size();
        std::remove(dumpName(0).c_str());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.environment) + " / " + (c.property ? c.property : "-"));
        Jvm model;
        Boxes boxes(model);
        if (c.property != nullptr) model.systemProperties["peldor.arrays"] = c.property;
        OneWalker one;
        ::setenv("PELDOR_ARRAYS", c.environment, 1);
        withoutAgent();
        const Console loaded = loadInto(model, nullptr);
        ::unsetenv("PELDOR_ARRAYS");
        const long before = peldor::testhooks::liveAllocations();
        const Console dumped = dumpIn(model);
        expectCleanAfterDump(model, before);
        const std::size_t size = fileBytes(dumpName(0)).size();
        if (c.elements) {
            EXPECT_GT(size, withoutElements);
        } else {
            EXPECT_EQ(size, withoutElements);
        }
        const std::string all = loaded.out + loaded.err + dumped.out + dumped.err;
        if (*c.said != '\0') {
            EXPECT_NE(all.find(c.said), std::string::npos) << all;
        } else {
            EXPECT_EQ(all.find("is neither"), std::string::npos) << all;
        }
        std::remove(dumpName(0).c_str());
    }
}

}  // namespace
}  // namespace fake
