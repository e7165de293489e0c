// The transfer curves of the codec programs, run on the CPU Vulkan driver for every FP16 input of
// 0..1 (the signals and values the curves see are saturated or clamped to that range) at the
// extremes of the diffuse white, against double-precision references: each result within a
// quarter of an FP16 ulp of the exact value, so that its FP16 rounding is at most one ulp away
// from that of the exact value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gpu/codec/codec_constants.h"
#include "kSpvPqCurves.h"
#include "tests/gpu/codec_programs.h"
#include "tests/gpu/fp16.h"

namespace qvn::gputest {
namespace {

constexpr double kM1 = 0.1593017578125, kM2 = 78.84375, kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;

double PqEncodeExact(double y) {
  const double p = std::pow(y, kM1);
  return std::pow((kC1 + kC2 * p) / (1.0 + kC3 * p), kM2);
}
double PqDecodeExact(double e) {
  const double p = std::pow(e, 1.0 / kM2);
  return std::pow(std::fmax(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}
double SrgbEncodeExact(double x) { return x > 0.0031308 ? 1.055 * std::pow(x, 1.0 / 2.4) - 0.055 : 12.92 * x; }
double SrgbDecodeExact(double x) { return x > 0.04045 ? std::pow((x + 0.055) / 1.055, 2.4) : x / 12.92; }

struct Curve {
  const char* name;
  double (*exact)(double x, double d);
};
const Curve kCurves[4] = {
    {"ST 2084 encode", [](double x, double) { return PqEncodeExact(x); }},
    {"ST 2084 decode", [](double x, double) { return PqDecodeExact(x); }},
    {"carrier of signal", [](double x, double d) { return SrgbEncodeExact(std::fmin(PqDecodeExact(x) * 10000.0 / d, 1.0)); }},
    {"signal of carrier",
     [](double x, double d) { return std::fmin(PqEncodeExact(std::fmin(SrgbDecodeExact(x) * d / 10000.0, 1.0)), 1.0); }},
};

TEST(PqCurves, EveryHalfInputWithinAQuarterUlp) {
  std::string why;
  auto runner = VulkanRunner::Create(&why);
  if (!runner) GTEST_SKIP() << "no CPU Vulkan device: " << why;
  // Every FP16 bit pattern from 0 to 1.0 (0x3C00), one per texel.
  const uint32_t count = 0x3C01, width = 128, height = (count + width - 1) / width;
  Texture source{width, height, TexelFormat::kRgba32Float, std::vector<float>(size_t(width) * height * 4, 0.0f)};
  for (uint32_t i = 0; i < count; ++i) source.texels[4 * i] = HalfToFloat(uint16_t(i));
  for (float d : {40.0f, 100.0f, 1000.0f}) {
    CodecConstants k{};
    k.DisplaySize[0] = width;
    k.DisplaySize[1] = height;
    k.DiffuseWhiteNits = d;
    Dispatch dispatch;
    dispatch.program = Program{kSpvPqCurves, sizeof(kSpvPqCurves), "PqCurves"};
    dispatch.inputs[0] = &source;
    dispatch.push_constants = &k;
    dispatch.push_size = kCodecConstantCount * 4;
    dispatch.out_width = width;
    dispatch.out_height = height;
    dispatch.out_format = TexelFormat::kRgba32Float;
    dispatch.groups_x = CodecGroupCount(width);
    dispatch.groups_y = CodecGroupCount(height);
    const std::vector<float> out = runner->Run(dispatch);
    for (int c = 0; c < 4; ++c) {
      double worst = 0.0;
      float worst_x = 0.0f;
      for (uint32_t i = 0; i < count; ++i) {
        const float x = source.texels[4 * i];
        const double exact = kCurves[c].exact(x, d);
        const double ulps = std::fabs(double(out[4 * i + c]) - exact) / HalfUlp(float(exact));
        if (!(ulps <= worst)) {
          worst = ulps;
          worst_x = x;
        }
      }
      std::printf("%s, diffuse white %g: at most %.4f FP16 ulp (at %.9g)\n", kCurves[c].name, d, worst, worst_x);
      EXPECT_LE(worst, 0.25) << kCurves[c].name << " at " << worst_x << ", diffuse white " << d;
    }
  }
}

}  // namespace
}  // namespace qvn::gputest
