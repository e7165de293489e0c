/*
 * Builds the dispatches that run the two resample programs on the GPU and computes the same
 * filters on the CPU, so a test can compare the two texel by texel. Both reference functions read
 * the source through one loader, filter a 4x4 neighbourhood per destination texel, and clamp the
 * filtered value to the range of the central four texels. Neither keeps state between calls.
 */
#include "tests/gpu/resample_programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kSpvDownsample2x.h"
#include "kSpvUpsample2x.h"

namespace qvn::gputest {

namespace {

// Rounds up so a partial group still covers the last texels: 17 gives 3 groups, 16 gives 2.
uint32_t Groups(uint32_t extent) { return (extent + 7) / 8; }

// An exponent of all ones marks NaN and both infinities; the mask drops sign and mantissa, so one
// test covers them all.
bool Finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

struct Texel {
  float c[4];
};

// Coordinates are signed because the filters reach past the edges: -1 clamps to 0. One non-finite
// channel zeroes all four.
Texel Load(const Texture& t, int x, int y) {
  x = std::min(std::max(x, 0), int(t.width) - 1);
  y = std::min(std::max(y, 0), int(t.height) - 1);
  const float* p = &t.texels[(size_t(y) * t.width + x) * 4];
  Texel out{};
  if (Finite(p[0]) && Finite(p[1]) && Finite(p[2]) && Finite(p[3])) std::memcpy(out.c, p, 16);
  return out;
}

float Saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Weight by distance from the sample point. At a fraction of 0.25 the four taps weigh -0.0703,
// 0.8672, 0.2266 and -0.0234, which sum to 1.
float CatmullRom(float d) {
  const float x = std::fabs(d);
  if (x < 1.0f) return (1.5f * x - 2.5f) * x * x + 1.0f;
  if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
  return 0.0f;
}

}  // namespace

Program DownsampleProgram() { return Program{kSpvDownsample2x, sizeof(kSpvDownsample2x), "Downsample2x"}; }
Program UpsampleProgram() { return Program{kSpvUpsample2x, sizeof(kSpvUpsample2x), "Upsample2x"}; }

Dispatch DownsampleDispatch(const DownsampleBlock& k, const Texture& source) {
  Dispatch d;
  d.program = DownsampleProgram();
  // The dispatch keeps the source's address, so the texture must outlive it as the block must.
  d.inputs[0] = &source;
  d.push_constants = &k;
  d.push_size = sizeof(DownsampleBlock);
  d.out_width = k.DestinationSize[0];
  d.out_height = k.DestinationSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = Groups(k.DestinationSize[0]);
  d.groups_y = Groups(k.DestinationSize[1]);
  return d;
}

Dispatch UpsampleDispatch(const UpsampleBlock& k, const Texture& source) {
  Dispatch d;
  d.program = UpsampleProgram();
  d.inputs[0] = &source;
  d.push_constants = &k;
  d.push_size = sizeof(UpsampleBlock);
  d.out_width = k.DestinationSize[0];
  d.out_height = k.DestinationSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = Groups(k.DestinationSize[0]);
  d.groups_y = Groups(k.DestinationSize[1]);
  return d;
}

std::vector<float> ReferenceDownsample(const Texture& source, uint32_t width, uint32_t height, float strength) {
  // The weights sum to 1, so flat areas keep their level; the negative outer taps sharpen.
  static const float w[4] = {-0.0625f, 0.5625f, 0.5625f, -0.0625f};
  std::vector<float> out(size_t(width) * height * 4);
  for (uint32_t py = 0; py < height; ++py)
    for (uint32_t px = 0; px < width; ++px) {
      float lanczos[4] = {}, box[4] = {};
      float lo[4] = {65504, 65504, 65504, 65504}, hi[4] = {-65504, -65504, -65504, -65504};
      float luma_lo = 65504, luma_hi = -65504;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          // Destination texel 0 reads source columns -1 to 2; its centre lies between columns 0
          // and 1.
          const Texel t = Load(source, int(px) * 2 - 1 + x, int(py) * 2 - 1 + y);
          for (int c = 0; c < 4; ++c) lanczos[c] += t.c[c] * (w[x] * w[y]);
          if (x >= 1 && x <= 2 && y >= 1 && y <= 2) {
            for (int c = 0; c < 4; ++c) {
              box[c] += t.c[c] * 0.25f;
              lo[c] = std::min(lo[c], t.c[c]);
              hi[c] = std::max(hi[c], t.c[c]);
            }
            const float luma = t.c[0] * 0.2126f + t.c[1] * 0.7152f + t.c[2] * 0.0722f;
            luma_lo = std::min(luma_lo, luma);
            luma_hi = std::max(luma_hi, luma);
          }
        }
      // The floor of 0.001 prevents division by zero on black.
      const float scale = std::max(std::max(std::fabs(luma_lo), std::fabs(luma_hi)), 0.001f);
      const float contrast = (luma_hi - luma_lo) / scale;
      const float e = Saturate((contrast - 0.01f) / (0.20f - 0.01f));
      const float edge = e * e * (3.0f - 2.0f * e);
      // Lumas 0.9 and 1.0 give contrast 0.1, e 0.474, edge 0.461 and, at strength 1, a blend of
      // about 0.65.
      const float s = Saturate(strength) * (0.35f + (1.0f - 0.35f) * edge);
      float* o = &out[(size_t(py) * width + px) * 4];
      for (int c = 0; c < 4; ++c) {
        const float sharp = std::min(std::max(lanczos[c], lo[c]), hi[c]);
        o[c] = box[c] + (sharp - box[c]) * s;
      }
    }
  return out;
}

std::vector<float> ReferenceUpsample(const Texture& source, uint32_t width, uint32_t height) {
  std::vector<float> out(size_t(width) * height * 4);
  for (uint32_t py = 0; py < height; ++py)
    for (uint32_t px = 0; px < width; ++px) {
      const float sx = (float(px) + 0.5f) * 0.5f - 0.5f, sy = (float(py) + 0.5f) * 0.5f - 0.5f;
      // Floor, not truncation: px 0 gives sx -0.25, hence base -1 and fraction 0.75.
      const float bx = std::floor(sx), by = std::floor(sy);
      const float fx = sx - bx, fy = sy - by;
      float cubic[4] = {};
      float lo[4] = {65504, 65504, 65504, 65504}, hi[4] = {-65504, -65504, -65504, -65504};
      for (int y = 0; y < 4; ++y) {
        const float wy = CatmullRom(float(y - 1) - fy);
        for (int x = 0; x < 4; ++x) {
          const float wx = CatmullRom(float(x - 1) - fx);
          const Texel t = Load(source, int(bx) + x - 1, int(by) + y - 1);
          for (int c = 0; c < 4; ++c) {
            cubic[c] += t.c[c] * (wx * wy);
            if (x >= 1 && x <= 2 && y >= 1 && y <= 2) {
              lo[c] = std::min(lo[c], t.c[c]);
              hi[c] = std::max(hi[c], t.c[c]);
            }
          }
        }
      }
      float* o = &out[(size_t(py) * width + px) * 4];
      // Clamping removes the overshoot that the negative weights cause beside bright texels.
      for (int c = 0; c < 4; ++c) o[c] = std::min(std::max(cubic[c], lo[c]), hi[c]);
    }
  return out;
}

}  // namespace qvn::gputest
