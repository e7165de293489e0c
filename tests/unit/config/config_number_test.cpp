/*
 * Checks the conversions between configuration text and numbers with tables of literal inputs.
 * Each parser table presets the output to a sentinel, checks the returned flag, and compares the
 * value when success was expected, so the tests promise nothing about the output after a failed
 * parse. The formatting checks turn a buffer and its returned length into a string, which compares
 * length and characters together. The tests share no state and need no order.
 */
#include "host/config/config_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qvn {
namespace {

// Reading skips leading white space, takes one sign, then digits up to the first other character,
// so "1.9" gives 1 and "0x" gives 0 from its leading zero. Values beyond 32 bits stop at INT32_MIN
// or INT32_MAX instead of wrapping.
TEST(ConfigNumber, IntegersReadLikeScanfD) {
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"2x", true, 2},          {"  -7", true, -7},      {"+3", true, 3},
      {"\t\r\n\v\f 4", true, 4}, {"007", true, 7},        {"1.9", true, 1},
      {"2147483647", true, INT32_MAX}, {"2147483648", true, INT32_MAX},
      {"99999999999999999999", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
      {"-99999999999", true, INT32_MIN},
      {"", false, 0},           {"x1", false, 0},        {"+", false, 0},
      {"- 5", false, 0},        {"+-5", false, 0},       {"0x", true, 0},
  };
  for (const auto& c : cases) {
    int32_t v = -12345;
    EXPECT_EQ(c.ok, ParseCInt(c.text, &v)) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(c.value, v) << '"' << c.text << '"';
    }
  }
}

// An exponent without digits is left unread, so "1e" is 1, and hexadecimal is not recognised, so
// "0x10" stops after its zero. Overflow gives a signed infinity and "1e-999" gives 0, both as
// successful reads.
TEST(ConfigNumber, FloatsReadLikeScanfF) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    bool ok;
    float value;
  } cases[] = {
      {"1.5", true, 1.5f},     {" -2.5e1x", true, -25.0f}, {".5", true, 0.5f},
      {"+.5", true, 0.5f},     {"5.", true, 5.0f},         {"1e", true, 1.0f},
      {"2.35\r\n", true, 2.35f}, {"inf", true, inf},       {"-Infinity", true, -inf},
      {"1e999", true, inf},    {"-1e999", true, -inf},     {"1e39", true, inf},
      {"1e-999", true, 0.0f},  {"0x10", true, 0.0f},       {"1.0f", true, 1.0f},
      {"", false, 0},          {"abc", false, 0},          {"+-1", false, 0},
      {"-", false, 0},         {" .", false, 0},           {"e5", false, 0},
  };
  for (const auto& c : cases) {
    float v = -123.0f;
    EXPECT_EQ(c.ok, ParseCFloat(c.text, &v)) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(c.value, v) << '"' << c.text << '"';
    }
  }
  // These values stay out of the table because equality cannot test them: a NaN differs from
  // itself, and -0 compares equal to 0, so its sign bit is checked instead.
  float v = 0.0f;
  ASSERT_TRUE(ParseCFloat("nan", &v));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(ParseCFloat(" -NaN(123)", &v));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(ParseCFloat("-0", &v));
  EXPECT_TRUE(std::signbit(v));
  ASSERT_TRUE(ParseCFloat("1e-40", &v));  // denormal, kept
  EXPECT_GT(v, 0.0f);
  EXPECT_LT(v, std::numeric_limits<float>::min());
}

// "4294967297" is 2^32 + 1 and would become 1 if the digits wrapped at 32 bits, so the parser must
// not accept a wrapped value.
TEST(ConfigNumber, StrictBooleanIsOnOnlyForALoneOne) {
  for (const char* on : {"1", " 1", "01", "+1", "1 \t\r\n", "\n1"}) {
    EXPECT_EQ(1, ParseStrictBool(on)) << '"' << on << '"';
  }
  for (const char* off : {"1.0", "1x", "2", "", "true", "0", "-1", "1 0", "4294967297"}) {
    EXPECT_EQ(0, ParseStrictBool(off)) << '"' << off << '"';
  }
}

// The limit is inclusive and a larger number is rejected, not clamped: 16777215 is accepted and
// 16777216 fails.
TEST(ConfigNumber, DecimalUnsignedAcceptsDigitsAndLineEndOnly) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"4364026\r\n", true, 4364026}, {"0", true, 0},          {" +5\t", true, 5},
      {"16777215", true, 16777215},   {"16777216", false, 0},  {"99999999999999", false, 0},
      {"0x4296FA", false, 0},         {"12a", false, 0},       {"12 a", false, 0},
      {"", false, 0},                 {"-1", false, 0},        {"12\v", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 77;
    EXPECT_EQ(c.ok, ParseDecimalUnsigned(c.text, 16777215, &v)) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(c.value, v) << '"' << c.text << '"';
    }
  }
}

// FormatFixed returns the number of characters written, so a result of 0 becomes an empty string
// here.
std::string Fixed(double v, int precision) {
  char buffer[64];
  const std::size_t n = FormatFixed(buffer, sizeof buffer, v, precision);
  return std::string(buffer, n);
}

TEST(ConfigNumber, FixedFormattingMatchesPrintfOfTheFloatValue) {
  EXPECT_EQ("2.5", Fixed(25 / 10.0, 1));
  EXPECT_EQ("0.650", Fixed(0.65f, 3));
  EXPECT_EQ("1.765", Fixed(1.765f, 3));
  EXPECT_EQ("0.001500", Fixed(0.0015f, 6));
  EXPECT_EQ("0.8500", Fixed(0.85f, 4));
  EXPECT_EQ("0.12", Fixed(0.125, 2));  // exact tie, rounded to even like printf
  // 0.375 is also an exact tie, but here the even last digit is the upper one, 8.
  EXPECT_EQ("0.38", Fixed(0.375, 2));
  EXPECT_EQ("-0.000", Fixed(-0.0f, 3));
  EXPECT_EQ("inf", Fixed(std::numeric_limits<double>::infinity(), 3));
  EXPECT_EQ("-inf", Fixed(-std::numeric_limits<double>::infinity(), 3));
  EXPECT_EQ("nan", Fixed(std::numeric_limits<double>::quiet_NaN(), 3));
  // "1.765" needs five characters, so a three-byte buffer must yield length 0 and not a shortened
  // number.
  char small[3];
  EXPECT_EQ(0u, FormatFixed(small, sizeof small, 1.765, 3));
  char buffer[16];
  EXPECT_EQ(std::string("-2147483648"),
            std::string(buffer, FormatInteger(buffer, sizeof buffer, INT32_MIN)));
  EXPECT_EQ(std::string("4294967295"),
            std::string(buffer, FormatInteger(buffer, sizeof buffer, UINT32_MAX)));
}

}  // namespace
}  // namespace qvn
