// Values printed as Java prints them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pldr/Text.h"

namespace {

// Compares pldr's text functions with fixed expected strings: numbers in Java's form, quoted chars
// and strings, type descriptors turned into source names, thread state bits, and UTF-16 or Latin-1
// bytes turned into UTF-8. The tests share no state and can run in any order. Most are tables of
// input and expected text walked by one loop, so a new case is one more row. Checks use EXPECT, so
// a bad row does not hide the rows after it.
TEST(Text, DoublesAsJavaPrintsThem) {
    struct Case {
        double v;
        const char* text;
    };
    // The rows sit on both sides of the change to exponent form: 0.001 and 9999999.0 stay plain,
    // while 0.0001 and 1.0E7 get an exponent.
    const Case cases[] = {
        {1.5, "1.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {0.1, "0.1"},
        {0.001, "0.001"},
        {0.0001, "1.0E-4"},
        {1.0E-5, "1.0E-5"},
        {9999999.0, "9999999.0"},
        {1.0E7, "1.0E7"},
        {1.0E10, "1.0E10"},
        {-123.456, "-123.456"},
        {1.0 / 3, "0.3333333333333333"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
        {std::numeric_limits<double>::denorm_min(), "4.9E-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    // Comparing text also covers what == on doubles cannot: NaN is unequal to itself, and -0.0
    // equals 0.0.
    for (const Case& c : cases) EXPECT_EQ(pldr::formatDouble(c.v), c.text) << c.text;
}

TEST(Text, FloatsAsJavaPrintsThem) {
    struct Case {
        float v;
        const char* text;
    };
    // Floats need their own shortest digits: 0.1f widened to double would print as
    // 0.10000000149011612.
    const Case cases[] = {
        {1.5f, "1.5"},
        {0.1f, "0.1"},
        {-0.0f, "-0.0"},
        {3.4028235E38f, "3.4028235E38"},
        {1.0E-3f, "0.001"},
        {1.4E-45f, "1.4E-45"},
        {16777216.0f, "1.6777216E7"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const Case& c : cases) EXPECT_EQ(pldr::formatFloat(c.v), c.text) << c.text;
}

TEST(Text, CharsAndStringsQuoted) {
    EXPECT_EQ(pldr::quoteChar(u'Q'), "'Q'");
    EXPECT_EQ(pldr::quoteChar(u'\''), "'\\''");
    EXPECT_EQ(pldr::quoteChar(u'\n'), "'\\n'");
    EXPECT_EQ(pldr::quoteChar(0), "'\\u0000'");
    EXPECT_EQ(pldr::quoteChar(0x00E9), "'\xc3\xa9'");
    EXPECT_EQ(pldr::quoteChar(0xD800), "'\\uD800'");  // half a surrogate pair
    EXPECT_EQ(pldr::quoteString("text"), "\"text\"");
    EXPECT_EQ(pldr::quoteString("say \"hi\"\\\t"), "\"say \\\"hi\\\"\\\\\\t\"");
    EXPECT_EQ(pldr::quoteString("h\xc3\xa9"), "\"h\xc3\xa9\"");
}

TEST(Text, TypeNames) {
    EXPECT_EQ(pldr::javaTypeName("Ljava/lang/String;"), "java.lang.String");
    EXPECT_EQ(pldr::javaTypeName("Lfoo/Outer$Inner;"), "foo.Outer$Inner");
    EXPECT_EQ(pldr::javaTypeName("[[I"), "int[][]");
    EXPECT_EQ(pldr::javaTypeName("[Ljava/lang/Object;"), "java.lang.Object[]");
    EXPECT_EQ(pldr::javaTypeName("Z"), "boolean");
}

TEST(Text, ThreadStates) {
    struct Case {
        int32_t bits;
        const char* name;
        const char* details;
    };
    // Bits may change the details alone: 0x0005 and 0x400005 are both RUNNABLE, but the second
    // adds "in native". Several details are joined with a comma.
    const Case cases[] = {
        {0, "NEW", ""},
        {0x0002, "TERMINATED", ""},
        {0x0005, "RUNNABLE", ""},
        {0x400005, "RUNNABLE", "in native"},
        {0x0401, "BLOCKED", ""},
        {0x0191, "WAITING", "in Object.wait"},
        {0x0291, "WAITING", "parked"},
        {0x1000E1, "TIMED_WAITING", "sleeping, suspended"},
        {0x2001A1, "TIMED_WAITING", "in Object.wait, interrupted"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pldr::threadStateName(c.bits), c.name) << c.bits;
        EXPECT_EQ(pldr::threadStateDetails(c.bits), c.details) << c.bits;
    }
}

TEST(Text, Utf16Decoding) {
    const uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0x00};  // U+1F600, 'A'
    // The length counts 16-bit units, low byte first, not bytes: six bytes make three units, and
    // D83D with DE00 joins into one character.
    EXPECT_EQ(pldr::utf16ToUtf8(pair, 3),
              "\xf0\x9f\x98\x80"
              "A");
    const uint8_t lone[] = {0x00, 0xDC, 0x42, 0x00};  // a low surrogate alone, 'B'
    // An unpaired surrogate becomes U+FFFD, and decoding goes on with the next unit.
    EXPECT_EQ(pldr::utf16ToUtf8(lone, 2),
              "\xef\xbf\xbd"
              "B");
    const uint8_t latin[] = {'a', 0xFF};
    EXPECT_EQ(pldr::latin1ToUtf8(latin, 2), "a\xc3\xbf");
}

}  // namespace
