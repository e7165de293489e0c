// FP16 and float comparison helpers of the GPU tests: conversion with round-to-nearest-even,
// the FP16 quantisation of a float, its unit in the last place, and 8-bit normalised storage.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qvn::gputest {

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Round to nearest even; values beyond the FP16 range become infinity, NaN stays NaN.
inline uint16_t FloatToHalf(float f) {
  const uint32_t u = FloatBits(f);
  const uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
  const uint32_t exp = (u >> 23) & 0xFFu;
  uint32_t mant = u & 0x7FFFFFu;
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0u));
  const int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return sign;
    mant |= 0x800000u;
    const int shift = 14 - e;
    uint32_t half = mant >> shift;
    const uint32_t rest = mant & ((1u << shift) - 1);
    const uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1Fu;
  const uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    const float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 31) return BitsFloat(sign | 0x7F800000u | (mant << 13));
  return BitsFloat(sign | ((exp + 112) << 23) | (mant << 13));
}

inline float QuantizeHalf(float f) { return HalfToFloat(FloatToHalf(f)); }

// The FP16 unit in the last place at the magnitude of v (at least the smallest subnormal).
inline float HalfUlp(float v) {
  const float a = std::fabs(v);
  if (!(a >= std::ldexp(1.0f, -14))) return std::ldexp(1.0f, -24);
  int e = 0;
  std::frexp(a, &e);  // a = m * 2^e, 0.5 <= m < 1
  return std::ldexp(1.0f, e - 11);
}

// True when a and b are within `ulps` FP16 ulps of the larger magnitude (or both NaN).
inline bool WithinHalfUlps(float a, float b, float ulps = 1.0f) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  const float ulp = HalfUlp(std::fabs(a) > std::fabs(b) ? a : b);
  return std::fabs(a - b) <= ulps * ulp;
}

// True when a and b are within a relative tolerance (and an absolute floor).
inline bool WithinFloat(float a, float b, float relative, float absolute) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= absolute + relative * std::fmax(std::fabs(a), std::fabs(b));
}

inline uint8_t UnormByte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

inline int8_t SnormByte(float v) {
  if (std::isnan(v)) return 0;
  if (v <= -1.0f) return -127;
  if (v >= 1.0f) return 127;
  return static_cast<int8_t>(std::lround(v * 127.0f));
}

}  // namespace qvn::gputest
