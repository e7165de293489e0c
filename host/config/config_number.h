// Conversions between settings text and numbers. They reproduce the C conversions the
// configuration format was defined with (scanf "%d" and "%f", printf "%d" and "%.Nf") with
// std::from_chars / std::to_chars, so the result is the same whichever C runtime the add-on is
// loaded next to. Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qvn {

// White space as the C locale's isspace sees it: space, \t, \n, \v, \f, \r.
constexpr bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// scanf "%d": leading white space skipped, an optional sign, one or more decimal digits; the rest
// of the text is ignored. A value outside the 32-bit range saturates at INT32_MIN / INT32_MAX.
// False when there is no digit. `consumed`, when given, receives the length of the text used.
bool ParseCInt(std::string_view text, int32_t* out, std::size_t* consumed = nullptr);

// scanf "%f" into a float: leading white space skipped, an optional sign, then a decimal number
// with an optional exponent, "inf", "infinity" or "nan" (with an optional "(chars)"), letters in
// any case; the rest of the text is ignored. Too large a magnitude gives an infinity, too small
// a zero of the same sign. Hexadecimal forms are not read ("0x10" reads as 0). False when no
// number starts the text.
bool ParseCFloat(std::string_view text, float* out);

// Strict boolean: 1 only for an integer equal to 1 followed by nothing but white space ("1",
// " 1", "01", "+1"); 0 for everything else ("1.0", "1x", "2", "").
int32_t ParseStrictBool(std::string_view text);

// Base-10 unsigned integer: optional leading white space and an optional "+", one or more decimal
// digits, then nothing but spaces, tabs, CR or LF. False on any other text, on no digits and on a
// value above `max`.
bool ParseDecimalUnsigned(std::string_view text, uint32_t max, uint32_t* out);

// printf "%d" / "%ld" / "%u". Returns the number of characters written (no terminator), 0 when
// the buffer is too small.
std::size_t FormatInteger(char* buffer, std::size_t capacity, int64_t value);

// printf "%.<precision>f" of a float promoted to double: the exact binary value rounded to
// `precision` decimals; "inf", "-inf", "nan" or "-nan" for non-finite values. Returns the number
// of characters written (no terminator), 0 when the buffer is too small.
std::size_t FormatFixed(char* buffer, std::size_t capacity, double value, int precision);

}  // namespace qvn
