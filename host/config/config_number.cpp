/*
 * Turns settings text into integers, floats and flags, and numbers back into text, without
 * depending on the process locale. The parsers share one pattern: skip leading white space, take
 * the sign by hand, then read digits or hand the rest to std::from_chars. They report failure by
 * return value and leave the output untouched. The strict boolean builds on the integer parser and
 * checks what follows the number, while the formatters wrap std::to_chars. No state is kept
 * between calls.
 */
#include "host/config/config_number.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace qvn {

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns text.size() when nothing but white space is left, so callers must test the index before
// reading a character.
std::size_t SkipCSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && IsCSpace(text[i])) ++i;
  return i;
}

// True when the number `number` (which did not fit a double) has a negative exponent, that is
// its magnitude is too small rather than too large.
bool HasNegativeExponent(std::string_view number) {
  for (std::size_t i = 0; i + 1 < number.size(); ++i) {
    if (number[i] == 'e' || number[i] == 'E') return number[i + 1] == '-';
  }
  return false;
}

}  // namespace

bool ParseCInt(std::string_view text, int32_t* out, std::size_t* consumed) {
  std::size_t i = SkipCSpace(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || !IsDigit(text[i])) return false;
  // Accumulate the magnitude, saturating once it is past the 32-bit range.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  while (i < text.size() && IsDigit(text[i])) {
    // Once past kLimit, further digits are consumed but no longer added, so the 64-bit magnitude
    // cannot overflow however long the text is. "99999999999" stops growing at 9999999999 and is
    // then clamped to 2147483647. The limit is one above INT32_MAX so that "-2147483648" stays
    // exact.
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - '0');
    ++i;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  *out = static_cast<int32_t>(value);
  if (consumed) *consumed = i;
  return true;
}

bool ParseCFloat(std::string_view text, float* out) {
  std::size_t i = SkipCSpace(text, 0);
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken here; from_chars must not see a second one.
  if (i >= text.size() || text[i] == '+' || text[i] == '-') return false;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();

  float value = 0.0f;
  auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec == std::errc::invalid_argument) return false;
  // On this error from_chars leaves `value` unchanged, so the same text is read again as a double
  // to tell too large from too small: 1e39 exceeds the float maximum and becomes infinity, 1e-50
  // narrows to zero.
  if (ec == std::errc::result_out_of_range) {
    // Outside the float range: the C conversion gives an infinity or a (denormal or zero) value.
    double wide = 0.0;
    auto [wide_end, wide_ec] = std::from_chars(first, last, wide, std::chars_format::general);
    if (wide_ec == std::errc{}) {
      if (std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
        value = std::numeric_limits<float>::infinity();
      } else {
        value = static_cast<float>(wide);
      }
    } else {
      // Even a double cannot hold the number, so the exponent's sign decides: 1e-400 gives zero,
      // 1e400 infinity. The view stops at `end`, so an "e" in later text is not examined.
      value = HasNegativeExponent(std::string_view(first, static_cast<std::size_t>(end - first)))
                  ? 0.0f
                  : std::numeric_limits<float>::infinity();
    }
    value = std::fabs(value);
  }
  *out = negative ? -value : value;
  return true;
}

int32_t ParseStrictBool(std::string_view text) {
  int32_t value = 0;
  std::size_t used = 0;
  // `used` marks where the digits stopped: for "1.0" it is 1, and the "." found there makes the
  // result 0.
  if (!ParseCInt(text, &value, &used) || value != 1) return 0;
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!IsCSpace(text[i])) return 0;
  }
  return 1;
}

bool ParseDecimalUnsigned(std::string_view text, uint32_t max, uint32_t* out) {
  std::size_t i = SkipCSpace(text, 0);
  if (i < text.size() && text[i] == '+') ++i;
  if (i >= text.size() || !IsDigit(text[i])) return false;
  uint64_t value = 0;
  while (i < text.size() && IsDigit(text[i])) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checking after each digit keeps `value` within `max` before the next multiplication, so the
    // 64-bit sum cannot wrap on long input.
    if (value > max) return false;
    ++i;
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

std::size_t FormatInteger(char* buffer, std::size_t capacity, int64_t value) {
  auto [end, ec] = std::to_chars(buffer, buffer + capacity, value);
  // to_chars reports a short buffer through `ec`; the buffer's contents are then unspecified and
  // must not be used.
  return ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0;
}

std::size_t FormatFixed(char* buffer, std::size_t capacity, double value, int precision) {
  auto [end, ec] =
      std::to_chars(buffer, buffer + capacity, value, std::chars_format::fixed, precision);
  return ec == std::errc{} ? static_cast<std::size_t>(end - buffer) : 0;
}

}  // namespace qvn
