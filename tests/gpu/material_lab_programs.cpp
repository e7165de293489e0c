/*
 * Packages a compute shader for dispatch and recomputes its image effects on the CPU, so that the
 * two results can be compared. The reference works pixel by pixel: it takes cleaned colour and
 * depth through a small sampling helper, derives an edge measure from depth, then applies
 * diffusion, sheen, contact darkening, highlight rolloff, saturation and range guard in that
 * order. Each effect works on the result of the one before, so the order matters. When no effect
 * is active, the source texels are copied unchanged.
 */
#include "tests/gpu/material_lab_programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kSpvMaterialLab.h"

namespace qvn::gputest {

namespace {

// Infinity and NaN have all exponent bits set. Testing the bits keeps the answer right even where
// the compiler may assume finite arithmetic.
bool Finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

float Saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }
float Lerp(float a, float b, float t) { return a + (b - a) * t; }
// Needs a and b to differ. Halfway between them, such as 0.45 between 0.05 and 0.85, it returns
// 0.5.
float Smoothstep(float a, float b, float x) {
  const float t = Saturate((x - a) / (b - a));
  return t * t * (3.0f - 2.0f * t);
}

struct Rgb {
  float c[3];
};

float Luminance(const Rgb& v) { return v.c[0] * 0.2126f + v.c[1] * 0.7152f + v.c[2] * 0.0722f; }

// Borrows the constants and textures for one call. The depth pointer may be null, so Depth may be
// called only when HasDepth is 1.
struct Lab {
  const MaterialLabConstants& k;
  const Texture& source;
  const Texture* depth;
  int w, h;

  void Clamp(int* x, int* y) const {
    *x = std::min(std::max(*x, 0), w - 1);
    *y = std::min(std::max(*y, 0), h - 1);
  }
  Rgb Colour(int x, int y) const {
    Clamp(&x, &y);
    const float* p = &source.texels[(size_t(y) * w + x) * 4];
    Rgb out{};
    // Non-finite channels become 0 and the rest is held to the largest finite FP16 value, so one
    // bad texel can't spread through the blur.
    for (int c = 0; c < 3; ++c) out.c[c] = std::min(std::max(Finite(p[c]) ? p[c] : 0.0f, -65504.0f), 65504.0f);
    return out;
  }
  float Depth(int x, int y) const {
    Clamp(&x, &y);
    float d = depth->texels[(size_t(y) * w + x) * 4];
    d = Finite(d) ? std::min(std::max(d, -1e20f), 1e20f) : 0.0f;
    // Negating inverted depth makes a smaller value mean nearer under both conventions, which the
    // contact step relies on.
    return k.DepthInverted == 1 ? -d : d;
  }
  static float Relative(float a, float b) {
    return std::min(std::fabs(a - b) / std::max(std::max(std::fabs(a), std::fabs(b)), 0.001f), 64.0f);
  }
  float SampleWeight(float c, float s) const {
    if (k.HasDepth != 1) return 1.0f;
    // Depth differences cut the weight exponentially. For a relative difference of 0.01, full
    // protection gives 2^-1.12, about 0.46, and none gives 2^-0.08, about 0.95.
    return std::exp2(-std::min(Relative(c, s) * Lerp(8.0f, 112.0f, Saturate(k.EdgeProtection)), 64.0f));
  }
  // Weighted mean of the centre and eight neighbours at distance r. The centre counts 2, so the
  // total is never zero even when depth rejects all neighbours.
  Rgb Ring(int x, int y, float centre_depth, int r) const {
    static const int kOffsets[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    const Rgb centre = Colour(x, y);
    Rgb sum{};
    for (int c = 0; c < 3; ++c) sum.c[c] = centre.c[c] * 2.0f;
    float total = 2.0f;
    for (int i = 0; i < 8; ++i) {
      const int sx = x + kOffsets[i][0] * r, sy = y + kOffsets[i][1] * r;
      const float s = k.HasDepth == 1 ? Depth(sx, sy) : centre_depth;
      const float weight = (i < 4 ? 1.0f : 0.70710678f) * SampleWeight(centre_depth, s);
      const Rgb v = Colour(sx, sy);
      for (int c = 0; c < 3; ++c) sum.c[c] += v.c[c] * weight;
      total += weight;
    }
    for (int c = 0; c < 3; ++c) sum.c[c] /= std::max(total, 0.0001f);
    return sum;
  }
  Rgb Blur(int x, int y, float centre_depth, float radius) const {
    const float r = std::min(std::max(radius, 0.5f), 3.0f);
    Rgb out{};
    if (r <= 1.0f) {
      const Rgb a = Colour(x, y), b = Ring(x, y, centre_depth, 1);
      for (int c = 0; c < 3; ++c) out.c[c] = Lerp(a.c[c], b.c[c], r);
    } else {
      // Fractional radii blend two whole rings: 2.4 takes 60% of ring 2 and 40% of ring 3. At 3
      // both are the same ring.
      const float lower = std::min(std::floor(r), 3.0f), upper = std::min(lower + 1.0f, 3.0f);
      const Rgb a = Ring(x, y, centre_depth, int(lower)), b = Ring(x, y, centre_depth, int(upper));
      for (int c = 0; c < 3; ++c) out.c[c] = Lerp(a.c[c], b.c[c], Saturate(r - lower));
    }
    return out;
  }
  float Guard(float m) const {
    // Leaves magnitudes up to the knee alone and bends the rest towards RangeHigh. With RangeHigh
    // 1, an input of 1 gives 0.82 + 0.18 * (1 - 1/e), about 0.934.
    const float knee = 0.82f * k.RangeHigh;
    const float width = std::max(k.RangeHigh - knee, 0.0001f);
    return m > knee ? knee + width * (1.0f - std::exp(-std::min((m - knee) / width, 64.0f))) : m;
  }
};

}  // namespace

Program MaterialLabProgram() { return Program{kSpvMaterialLab, sizeof(kSpvMaterialLab), "MaterialLab"}; }

// The dispatch keeps pointers to the constants and textures, so the caller must keep them alive
// until it has run. Group counts round up: a width of 61 needs 8 groups of 8.
Dispatch MaterialLabDispatch(const MaterialLabConstants& k, const Texture& source, const Texture* depth) {
  Dispatch d;
  d.program = MaterialLabProgram();
  d.inputs[0] = &source;
  d.inputs[1] = depth;
  d.push_constants = &k;
  d.push_size = sizeof(MaterialLabConstants);
  d.out_width = k.TextureSize[0];
  d.out_height = k.TextureSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = (k.TextureSize[0] + 7) / 8;
  d.groups_y = (k.TextureSize[1] + 7) / 8;
  return d;
}

std::vector<float> ReferenceMaterialLab(const MaterialLabConstants& k, const Texture& source, const Texture* depth) {
  const int w = int(k.TextureSize[0]), h = int(k.TextureSize[1]);
  const Lab lab{k, source, depth, w, h};
  const bool has_depth = k.HasDepth == 1;
  const float sheen = has_depth ? k.MicroSheen : 0.0f;
  const float contact = has_depth ? k.MicroContact : 0.0f;
  const bool saturation = std::fabs(k.LumaSaturation - 1.0f) > 0.000001f;
  // Sheen and contact were zeroed above if there is no depth, so they can't defeat this shortcut.
  // It copies raw bits, without the clean-up and clamping of the normal path.
  const bool neutral = k.SurfaceDiffusion <= 0 && sheen <= 0 && contact <= 0 && k.HighlightRolloff <= 0 &&
                       !saturation && k.SoftRangeGuard <= 0;
  std::vector<float> out(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float* texel = &source.texels[(size_t(y) * w + x) * 4];
      float* o = &out[(size_t(y) * w + x) * 4];
      if (neutral) {
        std::memcpy(o, texel, 16);
        continue;
      }
      Rgb result = lab.Colour(x, y);
      float c = 0, l = 0, r = 0, u = 0, d = 0, edge = 0;
      if (has_depth) {
        c = lab.Depth(x, y);
        l = lab.Depth(x - 1, y);
        r = lab.Depth(x + 1, y);
        u = lab.Depth(x, y - 1);
        d = lab.Depth(x, y + 1);
        const float largest = std::max(std::max(Lab::Relative(c, l), Lab::Relative(c, r)),
                                       std::max(Lab::Relative(c, u), Lab::Relative(c, d)));
        // Saturates at a relative step of 1/12, about 0.083. Without depth the edge stays 0 and
        // the interior factor below is 1.
        edge = Saturate(12.0f * largest);
      }
      const float interior = 1.0f - Saturate(k.EdgeProtection) * Smoothstep(0.05f, 0.85f, edge);
      if (k.SurfaceDiffusion > 0) {
        const float radius = k.DiffusionRadius;
        // Red spreads furthest and blue least: radius 1 gives 1.5, 1 and 0.72. All three blurs
        // read the source, not the running result.
        const float red = lab.Blur(x, y, c, std::min(1.5f * radius, 3.0f)).c[0];
        const float green = lab.Blur(x, y, c, radius).c[1];
        const float blue = lab.Blur(x, y, c, std::max(0.72f * radius, 0.5f)).c[2];
        const float blurred[3] = {red, green, blue};
        for (int i = 0; i < 3; ++i) result.c[i] = Lerp(result.c[i], blurred[i], k.SurfaceDiffusion * interior);
      }
      if (sheen > 0) {
        const float scale = std::max({std::fabs(c), std::fabs(l), std::fabs(r), std::fabs(u), std::fabs(d), 0.001f});
        const float aspect = float(h) / float(std::max(w, 1));
        const float hx = (r - l) / scale, vy = (d - u) / scale;
        // Surface normal from central depth differences. Its z of 1 before scaling keeps the
        // length at least 1, so the division is always defined.
        float n[3] = {-hx * aspect * 4.0f, -vy * 4.0f, 1.0f};
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        for (float& v : n) v /= len;
        const float facing = Saturate(n[2]);
        const float grazing = (1 - facing) * (1 - facing) * (1 - facing);
        const float slope = Saturate(std::sqrt(n[0] * n[0] + n[1] * n[1]));
        const float detail = Saturate(3.0f * edge);
        const float mask = (0.65f * grazing + 0.35f * slope * detail) * interior;
        const float lp = std::max(Luminance(result), 0.0f);
        const float amplitude = 0.015f + 0.035f * std::min(lp, 8.0f);
        for (int i = 0; i < 3; ++i) {
          const float tint = Lerp(1.0f, Saturate(std::max(result.c[i], 0.0f) / std::max(lp, 0.0001f)), 0.2f);
          result.c[i] += tint * amplitude * mask * sheen;
        }
      }
      if (contact > 0) {
        static const int kOffsets[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};
        float sum = 0;
        for (const auto& off : kOffsets) {
          const float s = lab.Depth(x + off[0], y + off[1]);
          const float nearer = std::max((c - s) / std::max(std::max(std::fabs(c), std::fabs(s)), 0.001f), 0.0f);
          // Counts neighbours that are slightly nearer: 0.05 counts fully, while 0.25 or more
          // counts nothing, as with a separate object in front.
          sum += Smoothstep(0.0005f, 0.025f, nearer) * (1.0f - Smoothstep(0.075f, 0.25f, nearer));
        }
        const float occlusion = Saturate(sum * 0.125f);
        for (float& v : result.c) v *= 1.0f - contact * (occlusion * interior) * 0.35f;
      }
      if (k.HighlightRolloff > 0) {
        const float luma = Luminance(result);
        if (luma > k.HighlightPivot) {
          const float excess = luma - k.HighlightPivot;
          // Continuous at the pivot. With pivot 1, rolloff 1 and luma 3, the result is 1 + 2 / 3,
          // about 1.67; scaling all channels alike keeps their ratios.
          const float rolled =
              k.HighlightPivot + excess / (1.0f + k.HighlightRolloff * excess / std::max(k.HighlightPivot, 0.01f));
          for (float& v : result.c) v *= rolled / std::max(luma, 0.0001f);
        }
      }
      if (saturation) {
        const float luma = Luminance(result);
        // The luminance weights add up to 1, so this keeps luminance while moving the channels
        // around it.
        for (float& v : result.c) v = luma + (v - luma) * k.LumaSaturation;
      }
      if (k.SoftRangeGuard > 0) {
        for (float& v : result.c) {
          const float g = lab.Guard(std::fabs(v));
          v = Lerp(v, v < 0 ? -g : g, k.SoftRangeGuard);
        }
      }
      for (int i = 0; i < 3; ++i) o[i] = std::min(std::max(result.c[i], -65504.0f), 65504.0f);
      // Alpha comes straight from the source, outside every effect and clamp.
      o[3] = texel[3];
    }
  return out;
}

}  // namespace qvn::gputest
