// Arrays reached through references of a type that is not an array type, in
// a real JVM: with peldor.arrays=all their elements are in the dump, beside
// their object records, and every figure counts them; without it the dump
// says how many arrays lack their elements.
#include <gtest/gtest.h>

#include <cstring>

#include "DumpedRun.h"
#include "pldr/Retained.h"
#include "pldr/Verify.h"

namespace peldortest {
namespace {

constexpr const char* LEAK = "Lpeldor/fixtures/Leak;";

DumpedRun* leakRun(bool all) {
    JvmConfig config;
    config.mainClass = "peldor.fixtures.Leak";
    if (all) config.jvmArgs.push_back("-Dpeldor.arrays=all");
    return new DumpedRun(config);
}

class LeakWithArrays : public DumpedSuite<LeakWithArrays> {
  public:
    static DumpedRun* makeRun() { return leakRun(true); }
};

class LeakWithoutArrays : public DumpedSuite<LeakWithoutArrays> {
  public:
    static DumpedRun* makeRun() { return leakRun(false); }
};

std::optional<pldr::Array> arrayOf(const pldr::Dump& d, std::optional<pldr::Value> v) {
    if (!v) return std::nullopt;
    EXPECT_EQ(v->kind, pldr::ValueKind::Array) << "at " << v->offset;
    if (v->kind != pldr::ValueKind::Array) return std::nullopt;
    return arrayAt(d, static_cast<int64_t>(v->offset));
}

TEST_F(LeakWithArrays, AnObjectFieldAndAnObjectArrayElementCarryTheirElements) {
    ASSERT_TRUE(dump().carriesArrays());
    auto holder = staticValue(dump(), LEAK, "holder");
    ASSERT_TRUE(holder);
    auto longs = arrayOf(dump(), follow(dump(), *holder, {"longs"}));
    ASSERT_TRUE(longs);
    ASSERT_EQ(longs->length, 3u);
    EXPECT_EQ(longs->element(0)->asLong(), 7);
    EXPECT_EQ(longs->element(1)->asLong(), -8);
    EXPECT_EQ(longs->element(2)->asLong(), int64_t{1} << 40);
    auto mixed = arrayOf(dump(), follow(dump(), *holder, {"mixed"}));
    ASSERT_TRUE(mixed);
    auto chars = arrayOf(dump(), *mixed->element(0));
    ASSERT_TRUE(chars);
    ASSERT_EQ(chars->length, 4u);
    std::string text;
    for (uint32_t i = 0; i < 4; ++i) text += static_cast<char>(*chars->element(i)->asChar());
    EXPECT_EQ(text, "leak");
}

TEST_F(LeakWithArrays, AnArrayListOfIntArraysHoldsEachArray) {
    auto ints = staticValue(dump(), LEAK, "ints");
    ASSERT_TRUE(ints);
    auto data = arrayOf(dump(), follow(dump(), *ints, {"elementData"}));
    ASSERT_TRUE(data);
    for (uint32_t k = 1; k <= 3; ++k) {
        auto values = arrayOf(dump(), *data->element(k - 1));
        ASSERT_TRUE(values) << k;
        ASSERT_EQ(values->length, 10 * k);
        for (uint32_t i = 0; i < values->length; ++i)
            EXPECT_EQ(values->element(i)->asInt(), static_cast<int32_t>(k * 100 + i));
    }
}

TEST_F(LeakWithArrays, TheListOfMapsRetainsEveryPayloadAndTopsTheRetainedSizes) {
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(dump());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->arraysWithoutContents, 0u);
    auto sessions = staticValue(dump(), LEAK, "sessions");
    ASSERT_TRUE(sessions);
    uint32_t list = r->nodeOf(sessions->offset);
    ASSERT_NE(list, 0u);
    const long long payload = *run_->factNumber("payloadBytes");
    // Each payload is a byte array of its size, its header and alignment.
    EXPECT_GE(r->retained[list], static_cast<uint64_t>(payload));
    EXPECT_LT(r->retained[list], static_cast<uint64_t>(payload) * 2);
    uint64_t most = 0;
    uint32_t top = 0;
    for (uint32_t v = 1; v < r->size(); ++v)
        if (r->reached[v] && dump().data()[r->offsets[v]] != pldr::TAG_CLASS &&
            r->retained[v] > most) {
            most = r->retained[v];
            top = v;
        }
    EXPECT_EQ(top, list);
}

TEST_F(LeakWithArrays, EveryArrayReachedAsAnObjectHasItsElements) {
    EXPECT_EQ(dump().index().arraysWithoutContents, 0u);
}

TEST_F(LeakWithoutArrays, TheArraysLackTheirElementsAndTheDumpSaysHowMany) {
    EXPECT_FALSE(dump().carriesArrays());
    auto holder = staticValue(dump(), LEAK, "holder");
    ASSERT_TRUE(holder);
    auto longs = follow(dump(), *holder, {"longs"});
    ASSERT_TRUE(longs);
    EXPECT_EQ(longs->kind, pldr::ValueKind::Object);
    EXPECT_TRUE(dump().arrayWithoutContents(longs->offset));
    // The fixture's own: 30 payloads, 3 int arrays, the long and the char array.
    const uint64_t own = static_cast<uint64_t>(*run_->factNumber("maps")) + 3 + 2;
    EXPECT_GE(dump().index().arraysWithoutContents, own);
    pldr::Expected<pldr::Retained> r = pldr::computeRetained(dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->arraysWithoutContents, dump().index().arraysWithoutContents);
}

}  // namespace
}  // namespace peldortest
