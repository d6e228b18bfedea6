// Big blocks straight from the system: zero-filled and writable to their
// last byte however they are asked for, aligned to a huge page where huge
// pages are asked for, and given back.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Memory.h"

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

struct LargeCase {
    const char* name;
    std::size_t bytes;
    bool touched;
    bool hugePages;
};

class LargeBlockTest : public ::testing::TestWithParam<LargeCase> {};

TEST_P(LargeBlockTest, IsZeroedWritableToItsEndAndGivenBack) {
    const LargeCase c = GetParam();
    const long before = peldor::testhooks::liveAllocations();
    auto* block =
        static_cast<unsigned char*>(peldor::allocZeroedLarge(c.bytes, 1, c.touched, c.hugePages));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(peldor::testhooks::liveAllocations(), before + 1);
    if (c.hugePages && c.bytes >= HUGE_PAGE) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % HUGE_PAGE, 0u);
    }
    // Every page holds zeros and takes a write, the last byte included.
    std::size_t nonzero = block[c.bytes - 1] != 0;
    for (std::size_t i = 0; i < c.bytes; i += 4096) {
        nonzero += block[i] != 0;
        block[i] = 0xA5;
    }
    block[c.bytes - 1] = 0x5A;
    EXPECT_EQ(nonzero, 0u);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(block[c.bytes - 1], 0x5A);
    peldor::freeLarge(block, c.bytes, 1);
    EXPECT_EQ(peldor::testhooks::liveAllocations(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, LargeBlockTest,
    ::testing::Values(LargeCase{"small", 100, false, false},
                      LargeCase{"smallTouched", 4096 + 8, true, false},
                      LargeCase{"smallAskingHugePages", 64 * 1024 + 8, true, true},
                      LargeCase{"hugeUntouched", 3 * HUGE_PAGE + 8, false, true},
                      LargeCase{"hugeTouched", 3 * HUGE_PAGE + 8, true, true},
                      LargeCase{"hugeExact", 4 * HUGE_PAGE, true, true}),
    [](const ::testing::TestParamInfo<LargeCase>& param) { return std::string(param.param.name); });

// A refused allocation is told apart from one never asked to fail.
TEST(AllocationRefusal, IsReportedOnceItCame) {
    peldor::testhooks::failAllocationAfter(1);
    void* first = peldor::allocZeroedLarge(16, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_FALSE(peldor::testhooks::allocationWasRefused());
    EXPECT_EQ(peldor::allocZeroedLarge(16, 1), nullptr);
    EXPECT_TRUE(peldor::testhooks::allocationWasRefused());
    peldor::freeLarge(first, 16, 1);
    peldor::testhooks::failAllocationAfter(-1);
    EXPECT_FALSE(peldor::testhooks::allocationWasRefused());
}

}  // namespace
