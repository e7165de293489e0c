/*
 * Pairs each shader dispatch with a CPU computation of the same result, so that a test can run
 * both on one constant block and compare them. The dispatch builders record only addresses of the
 * block and the textures, so these must outlive the run. The references walk the texels row by row
 * and return four floats for each, also where only x carries a value. The small helpers hold the
 * shared rules: reads clamp to the edge, non-finite colour becomes 0, and sharpening is bounded. A
 * change to a helper therefore moves several expected results at once.
 */
#include "tests/gpu/branch_programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kSpvCompositeB.h"
#include "kSpvConditionA.h"
#include "kSpvRemapDepthGuide.h"

namespace qvn::gputest {

namespace {

// Rounds up so that a partly filled last group still covers the edge: 8 gives 1, 9 gives 2 and 17
// gives 3.
uint32_t Groups(uint32_t extent) { return (extent + 7) / 8; }

// An exponent with all bits set means infinity or NaN, whatever the sign and mantissa.
bool Finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

float Saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }
float Smoothstep(float e0, float e1, float x) {
  const float t = Saturate((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}
float Lerp(float a, float b, float t) { return a + (b - a) * t; }

// Coordinates outside the texture clamp to the border, so a missing neighbour of a border texel is
// that texel itself and adds no difference. The texture must hold at least one texel.
const float* At(const Texture& t, int x, int y) {
  x = std::min(std::max(x, 0), int(t.width) - 1);
  y = std::min(std::max(y, 0), int(t.height) - 1);
  return &t.texels[(size_t(y) * t.width + x) * 4];
}

struct C3 {
  float r, g, b;
};
C3 operator+(C3 a, C3 b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
C3 operator*(C3 a, float s) { return {a.r * s, a.g * s, a.b * s}; }

// The finite test comes before the clamp because std::max would let a NaN first argument through.
// Infinity becomes 0 and not the limit, while a finite 70000 becomes 65504, the largest half
// float.
float FiniteChannel(float v) { return std::min(std::max(Finite(v) ? v : 0.0f, -65504.0f), 65504.0f); }
C3 FiniteColor(const float* p) { return {FiniteChannel(p[0]), FiniteChannel(p[1]), FiniteChannel(p[2])}; }
C3 FiniteColor(C3 c) { return {FiniteChannel(c.r), FiniteChannel(c.g), FiniteChannel(c.b)}; }
float Luminance(C3 c) { return c.r * 0.2126f + c.g * 0.7152f + c.b * 0.0722f; }
// The floor of 0.08 keeps noise near black from counting as a strong edge: 0 against 0.04 gives
// 0.5 instead of 1.
float RelativeDifference(float a, float b) {
  return std::fabs(a - b) / std::max(std::max(std::fabs(a), std::fabs(b)), 0.08f);
}
C3 NonNegative(C3 c) { return {std::max(c.r, 0.0f), std::max(c.g, 0.0f), std::max(c.b, 0.0f)}; }
float Saturation(C3 c) {
  const C3 p = NonNegative(c);
  const float high = std::max(std::max(p.r, p.g), p.b), low = std::min(std::min(p.r, p.g), p.b);
  return (high - low) / std::max(high, 0.001f);
}
// Warm needs red above green and green above blue, each gap taken relative to luminance; moderate
// rejects both near-grey and very saturated colours. For (0.80, 0.55, 0.42) the gaps are about
// 0.42 and 0.22 and the saturation is 0.475, so the result is 1.
float Skin(C3 c) {
  const C3 p = NonNegative(c);
  const float l = std::max(Luminance(p), 0.001f);
  const float warm = Smoothstep(0.015f, 0.22f, (p.r - p.g) / l) * Smoothstep(0.005f, 0.20f, (p.g - p.b) / l);
  const float s = Saturation(p);
  const float moderate = Smoothstep(0.04f, 0.18f, s) * (1.0f - Smoothstep(0.72f, 0.98f, s));
  return Saturate(warm * moderate);
}
// The difference from the blur is clamped before s scales it, so s above 1 can exceed the limit.
// With c 1 and blur 0.5 the limit is 0.14: s 1 gives 1.14 and s 1.2 gives 1.168.
float BoundedChannel(float c, float blur, float s) {
  const float limit = std::max(0.14f * std::fabs(c), 0.01f);
  return FiniteChannel(c + std::min(std::max(c - blur, -limit), limit) * s);
}
C3 BoundedUnsharp(C3 c, C3 blur, float s) {
  return {BoundedChannel(c.r, blur.r, s), BoundedChannel(c.g, blur.g, s), BoundedChannel(c.b, blur.b, s)};
}

// A non-finite neighbour counts as 1, far above the 0.02 at which edge protection is complete.
float NeighbourDifference(float n, float d) { return Finite(n) ? std::fabs(n - d) : 1.0f; }

}  // namespace

// The size is in bytes, not in 32-bit words.
Program DepthRemapProgram() { return Program{kSpvRemapDepthGuide, sizeof(kSpvRemapDepthGuide), "RemapDepthGuide"}; }
Program ConditionAProgram() { return Program{kSpvConditionA, sizeof(kSpvConditionA), "ConditionA"}; }
Program CompositeBProgram() { return Program{kSpvCompositeB, sizeof(kSpvCompositeB), "CompositeB"}; }

Dispatch DepthRemapDispatch(const DepthRemapBlock& k, const Texture& depth) {
  Dispatch d;
  d.program = DepthRemapProgram();
  d.inputs[0] = &depth;
  d.push_constants = &k;
  d.push_size = sizeof(DepthRemapBlock);
  d.out_width = k.TextureSize[0];
  d.out_height = k.TextureSize[1];
  d.out_format = TexelFormat::kR32Float;
  d.groups_x = Groups(k.TextureSize[0]);
  d.groups_y = Groups(k.TextureSize[1]);
  return d;
}

Dispatch ConditionADispatch(const EnvironmentBlock& k, const Texture& a) {
  Dispatch d;
  d.program = ConditionAProgram();
  d.inputs[0] = &a;
  // The mask is a second output beside the colour, with its own single-channel format.
  d.more_outputs = 1;
  d.more_output_formats[0] = TexelFormat::kR16Float;
  d.push_constants = &k;
  d.push_size = sizeof(EnvironmentBlock);
  d.out_width = k.TextureSize[0];
  d.out_height = k.TextureSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = Groups(k.TextureSize[0]);
  d.groups_y = Groups(k.TextureSize[1]);
  return d;
}

Dispatch CompositeBDispatch(const EnvironmentBlock& k, const Texture& a, const Texture& b, const Texture& mask) {
  // Starts from the other dispatch for the shared block, extent, groups and colour format; the
  // extra mask output has to be switched off again below.
  Dispatch d = ConditionADispatch(k, a);
  d.program = CompositeBProgram();
  d.inputs[1] = &b;
  d.inputs[2] = &mask;
  d.more_outputs = 0;
  return d;
}

std::vector<float> ReferenceDepthRemap(const DepthRemapBlock& k, const Texture& depth) {
  const uint32_t w = k.TextureSize[0], h = k.TextureSize[1];
  std::vector<float> out(size_t(w) * h * 4, 0.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* o = &out[(size_t(y) * w + x) * 4];
      o[3] = 1.0f;
      const float d = At(depth, x, y)[0];
      if (!Finite(d)) {
        // Non-finite depth goes to the far end, which is 0 when depth is inverted and 1 otherwise.
        o[0] = k.DepthInverted == 1 ? 0.0f : 1.0f;
        continue;
      }
      if (d < 0.0f || d > 1.0f) {
        o[0] = d;
        continue;
      }
      float attenuation = 1.0f;
      if (k.EdgeProtection > 0.0f) {
        float difference = 0.0f;
        const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
        for (int i = 0; i < 4; ++i)
          difference = std::max(difference, NeighbourDifference(At(depth, int(x) + dx[i], int(y) + dy[i])[0], d));
        // Steps up to 0.001 are not protected and steps from 0.02 on fully: EdgeProtection 0.6
        // then leaves 0.4 of the strength.
        attenuation = 1.0f - Saturate(k.EdgeProtection) * Smoothstep(0.001f, 0.02f, difference);
      }
      const float s = Saturate(k.Strength) * attenuation;
      float result = d;
      if (k.Mode == 1) {
        result = Lerp(d, 1.0f - d, s);
      } else {
        // Inverted depth is flipped so that Start and FarLimit mean the same in both conventions,
        // and flipped back after the remap.
        const float ordered = k.DepthInverted == 1 ? 1.0f - d : d;
        // The bounds are exclusive, and a FarLimit at or below Start leaves the depth unchanged.
        if (ordered > k.Start && ordered < k.FarLimit) {
          const float span = std::max(k.FarLimit - k.Start, 0.0001f);
          const float t = Saturate((ordered - k.Start) / span);
          // A curve of at least 1 can only lower t, so depth moves towards Start. With Start 0.65,
          // FarLimit 1, curve 2 and full strength, 0.825 gives t 0.5, shaped 0.25 and result
          // 0.7375.
          const float shaped = std::pow(t, std::max(k.Curve, 1.0f));
          const float remapped = k.Start + span * Lerp(t, shaped, Saturate(s));
          result = k.DepthInverted == 1 ? 1.0f - remapped : remapped;
        }
      }
      o[0] = result;
    }
  return out;
}

void ReferenceConditionA(const EnvironmentBlock& k, const Texture& a, std::vector<float>* color,
                         std::vector<float>* mask) {
  const uint32_t w = k.TextureSize[0], h = k.TextureSize[1];
  color->assign(size_t(w) * h * 4, 0.0f);
  mask->assign(size_t(w) * h * 4, 0.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int ix = int(x), iy = int(y);
      const float* texel = At(a, ix, iy);
      const C3 c = FiniteColor(texel);
      const C3 l = FiniteColor(At(a, ix - 1, iy)), r = FiniteColor(At(a, ix + 1, iy));
      const C3 u = FiniteColor(At(a, ix, iy - 1)), d = FiniteColor(At(a, ix, iy + 1));
      // The weights add up to 8, so the factor 0.125 keeps a flat area unchanged.
      const C3 blur = (c * 4.0f + l + r + u + d) * 0.125f;
      const float cL = Luminance(c);
      const float horizontal = RelativeDifference(Luminance(l), cL) + RelativeDifference(Luminance(r), cL);
      const float vertical = RelativeDifference(Luminance(u), cL) + RelativeDifference(Luminance(d), cL);
      const float energy = (horizontal + vertical) * 0.25f;
      // Squaring gives finer control at low settings: 0, 0.5 and 1 give thresholds of 0.008, 0.091
      // and 0.34.
      const float threshold = Lerp(0.008f, 0.34f, k.DetailThreshold * k.DetailThreshold);
      const float detail = Smoothstep(threshold, threshold + 0.10f, energy);
      // Detail along both axes gives nearly 1, a straight edge along one axis gives 0 and so keeps
      // only 0.35 of its weight below. The small term avoids 0 / 0 in flat areas.
      const float support = Saturate(2.0f * std::min(horizontal, vertical) / (horizontal + vertical + 0.0001f));
      const float hint = Lerp(1.0f, 0.35f + 0.65f * Saturate(Saturation(c)), k.ColorSelectivity);
      const float guard = 1.0f - Skin(c) * k.SkinProtection;
      const float m = Saturate(detail * (0.35f + 0.65f * support) * hint * guard);
      const C3 out = BoundedUnsharp(c, blur, k.EdgeBoost * m);
      float* o = &(*color)[(size_t(y) * w + x) * 4];
      o[0] = out.r;
      o[1] = out.g;
      o[2] = out.b;
      // Alpha is copied from the source texel without the finite clamp.
      o[3] = texel[3];
      float* q = &(*mask)[(size_t(y) * w + x) * 4];
      q[0] = m;
      q[3] = 1.0f;
    }
}

std::vector<float> ReferenceCompositeB(const EnvironmentBlock& k, const Texture& a, const Texture& b,
                                       const Texture& mask) {
  const uint32_t w = k.TextureSize[0], h = k.TextureSize[1];
  std::vector<float> out(size_t(w) * h * 4, 0.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const int ix = int(x), iy = int(y);
      const C3 aC = FiniteColor(At(a, ix, iy));
      const float* bt = At(b, ix, iy);
      const C3 bC = FiniteColor(bt);
      // A NaN mask value becomes 0 here and so selects A.
      const float m = Saturate(FiniteChannel(At(mask, ix, iy)[0]));
      const float cL = Luminance(bC);
      C3 sum = bC * 4.0f;
      float total = 4.0f;
      const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
      for (int i = 0; i < 4; ++i) {
        const C3 n = FiniteColor(At(b, ix + dx[i], iy + dy[i]));
        // Neighbours across an edge count less: a relative difference of 0 weighs 1, and 0.25
        // weighs 2^-3 = 0.125. This keeps the blur from mixing both sides.
        const float wt = std::exp2(-std::min(12.0f * RelativeDifference(cL, Luminance(n)), 64.0f));
        sum = sum + n * wt;
        total += wt;
      }
      const C3 blur = sum * (1.0f / std::max(total, 0.0001f));
      // The mask acts twice, here on the sharpening at half strength and below on the blend from A
      // to the sharpened B.
      const C3 sharp = BoundedUnsharp(bC, blur, k.EdgeBoost * m * 0.5f);
      const float t = Saturate(m * k.CompositeStrength);
      C3 result = {Lerp(aC.r, sharp.r, t), Lerp(aC.g, sharp.g, t), Lerp(aC.b, sharp.b, t)};
      if (k.FullBPreview == 1) result = sharp;
      // This comes after the preview so that the mask view wins when both flags are set.
      if (k.DebugMask == 1) result = {m, m, m};
      result = FiniteColor(result);
      float* o = &out[(size_t(y) * w + x) * 4];
      o[0] = result.r;
      o[1] = result.g;
      o[2] = result.b;
      o[3] = bt[3];
    }
  return out;
}

}  // namespace qvn::gputest
