/*
 * Wraps two SPIR-V compute programs for a Vulkan runner and computes the same kind of images on
 * the CPU, pixel by pixel. Both routes take the same constants, inputs and window and return
 * CascadeOutputs, so their results can be set side by side. On the CPU, a Reference supplies
 * clamped texture reads, stage-dependent radii and edge-aware blurs, and the two
 * Reference...Expert functions build on it. The prepare step writes only the prepared image; the
 * resolve step reads in.prepared along with a candidate, and reads in.history in the layout it
 * writes to next_history: a luma value, then a depth.
 */
#include "tests/gpu/cascade_programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kSpvPrepareExpert.h"
#include "kSpvResolveExpert.h"

namespace qvn::gputest {

namespace {

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Lerp(float a, float b, float t) { return a + (b - a) * t; }
V3 Lerp(V3 a, V3 b, float t) { return {Lerp(a.x, b.x, t), Lerp(a.y, b.y, t), Lerp(a.z, b.z, t)}; }
float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
float Saturate(float v) { return Clamp(v, 0.0f, 1.0f); }
V3 Saturate(V3 v) { return {Saturate(v.x), Saturate(v.y), Saturate(v.z)}; }
float Smoothstep(float a, float b, float x) {
  const float t = Saturate((x - a) / (b - a));
  return t * t * (3.0f - 2.0f * t);
}
// Tests the exponent bits instead of comparing floats: all ones means infinity or NaN, so the
// answer holds even where the compiler may assume finite math.
bool Finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}
// Replaces each bad channel on its own, so one NaN does not discard the other two. The fallback
// must itself be finite, since Clamp lets a NaN through; callers chain cand to prev to base to
// black to ensure that. 65504 is the largest finite half float.
V3 FiniteColor(V3 c, V3 f) {
  V3 r{Finite(c.x) ? c.x : f.x, Finite(c.y) ? c.y : f.y, Finite(c.z) ? c.z : f.z};
  return {Clamp(r.x, -65504.0f, 65504.0f), Clamp(r.y, -65504.0f, 65504.0f), Clamp(r.z, -65504.0f, 65504.0f)};
}
float Luminance(V3 c) { return Dot(c, {0.2126f, 0.7152f, 0.0722f}); }
V3 ToYCoCg(V3 c) { return {Dot(c, {0.25f, 0.5f, 0.25f}), Dot(c, {0.5f, 0.0f, -0.5f}), Dot(c, {-0.25f, 0.5f, -0.25f})}; }
// Exact inverse of ToYCoCg apart from rounding. Both are linear, so they work on signed
// differences as well as on colours.
V3 FromYCoCg(V3 v) { return {v.x + v.y - v.z, v.x + v.z, v.x - v.y - v.z}; }

// Holds references to the constants and inputs, not copies, so both must outlive it.
struct Reference {
  const AdaptiveCascadeConstants& k;
  const CascadeInputs& in;
  int w, h;    // the image, to which coordinates are clamped
  int ow, oh;  // the window computed

  // A texel of a texture (zeros for a null view), at a coordinate clamped to the texture.
  static const float* Texel(const Texture* t, int x, int y) {
    static const float kZero[4] = {0, 0, 0, 0};
    if (!t) return kZero;
    x = std::min(std::max(x, 0), int(t->width) - 1);
    y = std::min(std::max(y, 0), int(t->height) - 1);
    return &t->texels[(size_t(y) * t->width + x) * 4];
  }
  // Clamps to the image first and then, in Texel, to the texture, so a texture smaller than the
  // image repeats its last row and column.
  const float* At(const Texture* t, int x, int y) const {
    return Texel(t, std::min(std::max(x, 0), w - 1), std::min(std::max(y, 0), h - 1));
  }
  static V3 Rgb(const float* p) { return {p[0], p[1], p[2]}; }

  float Stage(float a, float b, float c) const { return k.StageIndex == 1 ? a : k.StageIndex == 2 ? b : c; }
  V3 Base(int x, int y) const { return FiniteColor(Rgb(At(in.base, x, y)), {0, 0, 0}); }
  V3 Prev(int x, int y) const { return FiniteColor(Rgb(At(in.previous, x, y)), Base(x, y)); }

  // Linear size relative to 1920x1080: 3840x2160 has four times the pixels and gives 2, the upper
  // bound.
  float Scale() const {
    const float pixels = float(k.TextureSize[0]) * float(k.TextureSize[1]);
    return Clamp(std::sqrt(std::max(pixels, 1.0f) / (1920.0f * 1080.0f)), 0.75f, 2.0f);
  }
  int SmallRadius() const { return int(Clamp(std::floor(Stage(2, 1, 1) * Scale() + 0.5f), 1, 4)); }
  // At stage 1 this is 6 for 1920x1080 and 12 for 3840x2160. The cap of 12 must not exceed the
  // loop range in Blur, or the outer taps would be lost.
  int LargeRadius() const { return int(Clamp(std::floor(Stage(6, 3, 2) * Scale() + 0.5f), 2, 12)); }

  // Spatial falloff times a penalty on the relative guide difference. With c = 0.5, s = 0.45 and
  // an offset of one pixel, the difference is 0.1 of the larger value, so the penalty is 2^-1 and
  // the weight 0.5 * 0.5 = 0.25. The 0.04 floor keeps noise in dark areas from looking like an
  // edge.
  static float EdgeWeight(float c, float s, float ox, float oy) {
    const float spatial = 1.0f / (1.0f + ox * ox + oy * oy);
    return spatial * std::exp2(-std::min(10.0f * std::fabs(s - c) / std::max(std::max(std::fabs(c), std::fabs(s)), 0.04f), 32.0f));
  }

  // Field 0 the excitation source, 1 the mixed residual, 2 the accumulated residual.
  void Field(int field, int x, int y, V3* value, float* guide) const {
    const V3 base = Base(x, y), prev = Prev(x, y);
    if (field == 0) {
      *value = Lerp(base, prev, Saturate(k.NeuralFeedback));
      *guide = Luminance(*value);
    } else if (field == 1) {
      // Candidate and prepared both fall back to prev, so a bad channel in both gives a residual
      // of zero there instead of a false detail.
      const V3 cand = FiniteColor(Rgb(At(in.candidate, x, y)), prev);
      const V3 prep = FiniteColor(Rgb(At(in.prepared, x, y)), prev);
      *value = Lerp(ToYCoCg(cand - prev), ToYCoCg(cand - prep), Saturate(k.ResponseWeight));
      *guide = Luminance(prev);
    } else {
      const V3 found = FiniteColor(Rgb(At(in.foundation, x, y)), base);
      *value = ToYCoCg(prev - found);
      *guide = Luminance(prev);
    }
  }
  // Averages a cross of taps, one row and one column, in a single pass. The centre and g0 must be
  // what Field returns for the same field at (x, y); they are passed in so the caller's values are
  // reused, and the centre counts with weight 2.
  V3 Blur(int field, int x, int y, int radius, V3 centre, float g0) const {
    V3 sum = centre * 2.0f;
    float weight = 2.0f;
    for (int i = -12; i <= 12; ++i) {
      // The centre is already in the sum, and taps outside the radius are skipped.
      if (i == 0 || std::abs(i) > radius) continue;
      V3 v;
      float g;
      Field(field, x + i, y, &v, &g);
      float wt = EdgeWeight(g0, g, float(i), 0.0f);
      sum = sum + v * wt;
      weight += wt;
      Field(field, x, y + i, &v, &g);
      wt = EdgeWeight(g0, g, 0.0f, float(i));
      sum = sum + v * wt;
      weight += wt;
    }
    return sum * (1.0f / std::max(weight, 0.0001f));
  }
  // Splits the field by frequency: stage 1 keeps what lies between the two blurs, stage 2 adds
  // 0.45 of the finer centre - small part to that, and other stages keep only the finest part.
  V3 Band(int field, int x, int y, V3 centre, float g0) const {
    const V3 small = Blur(field, x, y, SmallRadius(), centre, g0);
    const V3 large = Blur(field, x, y, LargeRadius(), centre, g0);
    if (k.StageIndex == 1) return small - large;
    if (k.StageIndex == 2) return Lerp(small - large, centre - large, 0.45f);
    return centre - small;
  }

  int GuideTexel(int x, int y, uint32_t sx, uint32_t sy, int* gx, int* gy) const;
};

// Maps the pixel centre to a texel of a guide image of another size. For a 1920-wide image and a
// 960-wide guide, x = 3 gives 3.5 / 1920 * 960 = 1.75, so texel 1. The caller must rule out a zero
// sx or sy, which would clamp to -1.
int Reference::GuideTexel(int x, int y, uint32_t sx, uint32_t sy, int* gx, int* gy) const {
  *gx = std::min(std::max(int((float(x) + 0.5f) / float(k.TextureSize[0]) * float(sx)), 0), int(sx) - 1);
  *gy = std::min(std::max(int((float(y) + 0.5f) / float(k.TextureSize[1]) * float(sy)), 0), int(sy) - 1);
  return 0;
}

// Chroma counts for 0.35 of luma, so the budget and threshold tests respond mainly to brightness
// detail.
float Energy(V3 v) { return std::fabs(v.x) + 0.35f * (std::fabs(v.y) + std::fabs(v.z)); }

// Squeezes each channel smoothly towards the limit: small values pass almost unchanged, c = l
// gives about 0.618 l, and large ones approach l without a hard corner. The sign is kept.
V3 SoftLimit(V3 v, float limit) {
  const float l = std::max(limit, 0.000001f);
  auto one = [l](float c) { return 2.0f * c * l / (l + std::sqrt(l * l + 4.0f * c * c)); };
  return {one(v.x), one(v.y), one(v.z)};
}

// Scores from 0 to 1 how far a colour has red above green above blue at moderate saturation. (0.8,
// 0.55, 0.4) has saturation 0.5 and both differences past their upper bounds, so it scores 1; any
// grey scores 0 because its differences are zero.
float Skin(V3 c) {
  c = {std::max(c.x, 0.0f), std::max(c.y, 0.0f), std::max(c.z, 0.0f)};
  const float hi = std::max(std::max(c.x, c.y), c.z), lo = std::min(std::min(c.x, c.y), c.z);
  const float sat = (hi - lo) / std::max(hi, 0.001f);
  const float l = std::max(Luminance(c), 0.001f);
  const float warm = Smoothstep(0.015f, 0.22f, (c.x - c.y) / l) * Smoothstep(0.005f, 0.20f, (c.y - c.z) / l);
  return Saturate(warm * Smoothstep(0.04f, 0.18f, sat) * (1.0f - Smoothstep(0.72f, 0.98f, sat)));
}

// Here w is the row length of the output, so callers pass the window width and not the image
// width.
void Store(std::vector<float>& out, int w, int x, int y, V3 c, float a) {
  float* o = &out[(size_t(y) * w + x) * 4];
  o[0] = c.x, o[1] = c.y, o[2] = c.z, o[3] = a;
}

// A zero window extent means the full image, and a larger one is cut to it. The window starts at
// the top left corner; blurs inside it still read pixels beyond it, up to the image edge.
Reference Make(const AdaptiveCascadeConstants& k, const CascadeInputs& in, CascadeWindow window) {
  const int w = int(k.TextureSize[0]), h = int(k.TextureSize[1]);
  return Reference{k, in, w, h, window.width ? std::min(int(window.width), w) : w,
                   window.height ? std::min(int(window.height), h) : h};
}

// Images that a reference does not write keep this 0.25 fill, as composite does after the prepare
// step and debug does when capture is off.
CascadeOutputs Blank(const Reference& r) {
  const size_t n = size_t(r.ow) * r.oh * 4;
  CascadeOutputs o;
  o.composite.assign(n, 0.25f);
  o.prepared.assign(n, 0.25f);
  o.debug.assign(n, 0.25f);
  o.next_history.assign(n, 0.25f);
  // History has only two channels of data, so the other two hold 0 and 1, the values Vulkan
  // supplies when a two-channel texel is read.
  for (size_t i = 2; i < n; i += 4) o.next_history[i] = 0.0f, o.next_history[i + 1] = 1.0f;
  return o;
}

// Rounds up so a partial block still gets a group: 17 pixels need 3 groups.
uint32_t Groups(uint32_t extent) { return (extent + 7) / 8; }

}  // namespace

Program PrepareExpertProgram() { return Program{kSpvPrepareExpert, sizeof(kSpvPrepareExpert), "PrepareExpert"}; }
Program ResolveExpertProgram() { return Program{kSpvResolveExpert, sizeof(kSpvResolveExpert), "ResolveExpert"}; }

Dispatch CascadeDispatch(const Program& program, const AdaptiveCascadeConstants& k, const CascadeInputs& in) {
  return CascadeDispatch(program, k, in, CascadeWindow{});
}

Dispatch CascadeDispatch(const Program& program, const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                         CascadeWindow window) {
  Dispatch d;
  d.program = program;
  d.inputs[0] = in.base;
  d.inputs[1] = in.foundation;
  d.inputs[2] = in.previous;
  d.more_inputs[0] = in.candidate;
  d.more_inputs[1] = in.history;
  d.more_inputs[2] = in.depth;
  d.more_inputs[3] = in.motion;
  d.more_inputs[4] = in.prepared;
  d.more_outputs = 3;
  d.more_output_formats[0] = TexelFormat::kRg16Float;
  // Only the address is stored, so k must stay alive until the dispatch has run.
  d.push_constants = &k;
  d.push_size = sizeof(AdaptiveCascadeConstants);
  // Uses the same zero and clamping rules as Make, so the GPU and CPU images have equal sizes.
  d.out_width = window.width ? std::min(window.width, k.TextureSize[0]) : k.TextureSize[0];
  d.out_height = window.height ? std::min(window.height, k.TextureSize[1]) : k.TextureSize[1];
  d.out_format = TexelFormat::kRgba16Float;
  d.groups_x = Groups(d.out_width);
  d.groups_y = Groups(d.out_height);
  return d;
}

CascadeOutputs RunCascade(VulkanRunner& runner, const Program& program, const AdaptiveCascadeConstants& k,
                          const CascadeInputs& in) {
  return RunCascade(runner, program, k, in, CascadeWindow{});
}

CascadeOutputs RunCascade(VulkanRunner& runner, const Program& program, const AdaptiveCascadeConstants& k,
                          const CascadeInputs& in, CascadeWindow window) {
  // Four images are expected back: the main output plus the three set in more_outputs. Their order
  // must match the member order of CascadeOutputs.
  auto all = runner.RunAll(CascadeDispatch(program, k, in, window));
  return CascadeOutputs{std::move(all[0]), std::move(all[1]), std::move(all[2]), std::move(all[3])};
}

CascadeOutputs ReferencePrepareExpert(const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                                      CascadeWindow window) {
  const Reference r = Make(k, in, window);
  CascadeOutputs out = Blank(r);
  for (int y = 0; y < r.oh; ++y)
    for (int x = 0; x < r.ow; ++x) {
      const V3 base = r.Base(x, y);
      const float* prev4 = r.At(in.previous, x, y);
      const V3 prev = FiniteColor(Reference::Rgb(prev4), base);
      // The two blends run in opposite directions: RendererAnchor pulls the result towards base,
      // while NeuralFeedback pulls the signal measured for excitation towards prev.
      const V3 anchored = Lerp(prev, base, Saturate(k.RendererAnchor));
      const V3 source = Lerp(base, prev, Saturate(k.NeuralFeedback));
      const float cS = Luminance(source);
      const float sS = Luminance(r.Blur(0, x, y, r.SmallRadius(), source, cS));
      const float lS = Luminance(r.Blur(0, x, y, r.LargeRadius(), source, cS));
      float excitation = k.StageIndex == 1 ? sS - lS : k.StageIndex == 2 ? Lerp(sS - lS, cS - lS, 0.5f) : cS - sS;
      const float rel = std::max(k.ExcitationLimit, 0.0f);
      // The limit follows the brightness of the source but never drops below that of a luma of
      // 0.04, so dark pixels can still be excited.
      const float absolute = std::max(std::fabs(cS) * rel, 0.04f * rel);
      excitation = Clamp(excitation * std::max(k.ExcitationStrength, 0.0f), -absolute, absolute);
      const float aL = Luminance(anchored);
      const float scale = (aL + excitation) / std::max(std::fabs(aL), 0.02f);
      // The boost is a factor on the whole colour, which keeps the channel ratios, and it is
      // bounded a second time. With rel = 0.1, cS = 0.5 and aL = 0.4, an excitation of 0.08 is cut
      // to 0.05, the scale becomes 0.45 / 0.4 = 1.125, and the clamp leaves 1.1. With rel = 0 the
      // output is simply the anchored colour.
      const V3 excited = anchored * Clamp(scale, 1.0f - rel, 1.0f + rel);
      Store(out.prepared, r.ow, x, y, FiniteColor(excited, anchored), prev4[3]);
    }
  return out;
}

CascadeOutputs ReferenceResolveExpert(const AdaptiveCascadeConstants& k, const CascadeInputs& in,
                                      CascadeWindow window) {
  const Reference r = Make(k, in, window);
  CascadeOutputs out = Blank(r);
  const bool has_motion = k.HasMotion == 1, has_depth = k.HasDepth == 1;
  // History counts only when it is marked valid and no reset is asked for; otherwise both evidence
  // and temporal stay zero.
  const bool usable = k.HistoryValid == 1 && k.ResetHistory == 0;
  for (int y = 0; y < r.oh; ++y)
    for (int x = 0; x < r.ow; ++x) {
      const V3 base = r.Base(x, y);
      const float* prev4 = r.At(in.previous, x, y);
      const V3 prev = FiniteColor(Reference::Rgb(prev4), base);
      const V3 found = FiniteColor(Reference::Rgb(r.At(in.foundation, x, y)), base);
      const V3 cand = FiniteColor(Reference::Rgb(r.At(in.candidate, x, y)), prev);
      const V3 prep = FiniteColor(Reference::Rgb(r.At(in.prepared, x, y)), prev);
      const V3 novel = ToYCoCg(cand - prev), response = ToYCoCg(cand - prep);
      // Must equal field 1 of Reference::Field at this pixel, because Band takes it as the centre
      // of that blur.
      const V3 mixed = Lerp(novel, response, Saturate(k.ResponseWeight));
      const float prev_luma = Luminance(prev);
      V3 band = r.Band(1, x, y, mixed, prev_luma);
      const V3 accumulated = r.Band(2, x, y, ToYCoCg(prev - found), prev_luma);

      const float c = Luminance(base), l = Luminance(r.Base(x - 1, y)), rr = Luminance(r.Base(x + 1, y));
      const float u = Luminance(r.Base(x, y - 1)), d = Luminance(r.Base(x, y + 1));
      // The centre weighs as much as its four neighbours together, so contrast is half the
      // distance from the centre to the neighbours' average.
      const float mean = (4.0f * c + l + rr + u + d) * 0.125f;
      const float contrast = c - mean;
      const float gradient = std::fabs(rr - l) + std::fabs(d - u);
      const float variation = std::fabs(l - mean) + std::fabs(rr - mean) + std::fabs(u - mean) + std::fabs(d - mean);
      const float energy = Saturate((0.30f * gradient + 0.20f * variation) / std::max(std::fabs(c), 0.06f));

      const float budget =
          Lerp(0.010f, 0.12f, Saturate(energy * (0.55f + k.DetailBudgetStrength))) * r.Stage(1.0f, 0.72f, 0.46f);
      // Share of the detail budget left after earlier changes. At stage 2, energy 0.5 and
      // DetailBudgetStrength 0.45 give 0.065 * 0.72 = 0.0468; accumulated energy of 0.0234 then
      // leaves 0.5, and anything at or over the budget leaves 0.
      const float remaining = Saturate((budget - Energy(accumulated)) / std::max(budget, 0.0001f));
      const float bE = Energy(band), aE = Energy(accumulated);
      float corr = 0.0f;
      // Correlation is the cosine between the new band and the accumulated one. It stays 0 when
      // either is almost empty, which makes the band count as fully novel.
      if (bE > 0.00001f && aE > 0.00001f)
        corr = Clamp(Dot(band, accumulated) / std::sqrt(Dot(band, band) * Dot(accumulated, accumulated) + 0.0000001f),
                     -1.0f, 1.0f);
      const float overlap = Saturate(std::min(bE, aE) / std::max(std::max(bE, aE), 0.00001f));
      // Correlation of either sign lowers novelty, in proportion to how alike the energies are:
      // 0.8 with overlap 0.5 at full strength leaves 0.6. Only positive correlation feeds repeat
      // below.
      const float novelty = Saturate(1.0f - std::fabs(corr) * overlap * Saturate(k.NoveltyStrength));
      const float repeat = Saturate(corr) * overlap;
      // Estimates how much of the local contrast the residual would cancel; it is zero when both
      // have the same sign. A contrast of 0.02 with a residual luma of -0.01 gives about 0.43.
      const float opposing = Saturate(std::max(-contrast * mixed.x, 0.0f) / (contrast * contrast + 0.000064f));
      const float edge = Saturate(std::fabs(contrast) / (std::fabs(contrast) + 0.008f));
      const float halo = 1.0f - opposing * edge * r.Stage(0.65f, 0.82f, 0.94f);
      const float skin = 1.0f - Skin(base) * r.Stage(0.15f, 0.35f, 0.55f);
      const float t = std::max(k.ResidualEnergyThreshold, 0.0f);
      const float gate = Smoothstep(t, t + 0.0025f, bE);

      float mx = 0.0f, my = 0.0f;
      if (has_motion && k.MotionSize[0] != 0 && k.MotionSize[1] != 0) {
        int gx, gy;
        r.GuideTexel(x, y, k.MotionSize[0], k.MotionSize[1], &gx, &gy);
        const float* raw = Reference::Texel(in.motion, gx, gy);
        // A bad vector is treated as no motion, so it cannot reach the history coordinates.
        if (Finite(raw[0]) && Finite(raw[1])) {
          // Converts from guide texels to image pixels: 3 texels in a 960-wide guide are 6 pixels
          // in a 1920-wide image when the scale is 1.
          mx = raw[0] * k.MotionScaleX * float(k.TextureSize[0]) / float(k.MotionSize[0]);
          my = raw[1] * k.MotionScaleY * float(k.TextureSize[1]) / float(k.MotionSize[1]);
        }
      }
      const float motion_conf =
          has_motion ? std::exp2(-std::min(std::sqrt(mx * mx + my * my) * std::max(k.MotionRejection, 0.0f), 32.0f)) : 0.0f;
      const float px = float(x) + mx, py = float(y) + my;
      const bool inside = px >= 0.0f && py >= 0.0f && px < float(r.w) && py < float(r.h);
      // Nearest-texel read at the reprojected position. At clamps it to the edge, so a position
      // outside still yields a value, and disocc is set to zero for that case.
      const float* hist = r.At(in.history, int(std::floor(px + 0.5f)), int(std::floor(py + 0.5f)));
      float depth = 0.0f;
      if (has_depth && k.DepthSize[0] != 0 && k.DepthSize[1] != 0) {
        int gx, gy;
        r.GuideTexel(x, y, k.DepthSize[0], k.DepthSize[1], &gx, &gy);
        const float dv = Reference::Texel(in.depth, gx, gy)[0];
        if (Finite(dv)) depth = dv;
      }
      float change = 0.0f;
      if (has_depth && k.HistoryValid == 1)
        change = std::fabs(depth - hist[1]) / std::max(std::max(std::fabs(depth), std::fabs(hist[1])), 0.0005f);
      const float depth_conf = has_depth ? std::exp2(-std::min(change * std::max(k.DepthRejection, 0.0f) * 8.0f, 32.0f)) : 0.0f;
      const float disocc = inside ? std::exp2(-std::min(change * std::max(k.DisocclusionRejection, 0.0f) * 16.0f, 32.0f)) : 0.0f;

      // Limits chroma to a share of the band's luma, so faint luma detail cannot bring in strong
      // colour. This comes after bE and corr, which therefore still measure the unclamped band.
      const float chroma = std::max(std::fabs(band.x) * r.Stage(0.70f, 0.45f, 0.25f), 1.0f / 1024.0f);
      band.y = Clamp(band.y, -chroma, chroma);
      band.z = Clamp(band.z, -chroma, chroma);
      const float evidence = usable ? std::exp2(-std::min(std::fabs(band.x - hist[0]) * r.Stage(24, 36, 52), 32.0f)) : 0.0f;
      const float motion_term = has_motion ? motion_conf : 0.35f;
      const float depth_term = has_depth ? depth_conf * disocc : 1.0f;
      const float reinforcement = repeat * energy * evidence * motion_term * depth_term;
      // Detail passes either by being new or by repeating earlier detail that history supports.
      // The other factors multiply, so any one of them at zero blocks it.
      float acceptance = std::max(novelty, reinforcement * Saturate(k.ReinforcementAllowance)) * remaining * halo * skin * gate;
      if (has_motion) acceptance *= Lerp(1.0f, motion_conf, Saturate(k.MotionRejection));
      if (has_depth) acceptance *= Lerp(1.0f, depth_conf, Saturate(k.DepthRejection));
      V3 accepted = band * Saturate(acceptance);
      float temporal = 0.0f;
      if (usable)
        temporal = std::exp2(-std::min(std::fabs(accepted.x - hist[0]) * r.Stage(28, 42, 64), 32.0f)) * motion_term * depth_term;
      // Pulls the luma towards history; this unclamped value is what next_history keeps.
      const float stable = Lerp(accepted.x, hist[0], Saturate(k.TemporalDetailStrength * temporal));
      if (std::fabs(accepted.x) > 0.000001f)
        accepted = accepted * Clamp(stable / accepted.x, 0.0f, 2.0f);
      else
        accepted = {0, 0, 0};

      // The allowed change grows with base brightness, with a stage-dependent floor for dark
      // pixels. At stage 1, a luma of 0.5 and a headroom of 1 allow 0.05 per channel.
      const float limit = std::max(std::fabs(Luminance(base)) * r.Stage(0.10f, 0.065f, 0.035f), r.Stage(0.012f, 0.008f, 0.004f)) *
                          std::max(k.ContributionHeadroom, 0.5f);
      const V3 contribution = FromYCoCg(accepted) * std::max(k.DetailGain, 0.0f);
      const V3 detail = SoftLimit(contribution, limit);
      const float peak = std::max(std::max(std::fabs(contribution.x), std::fabs(contribution.y)), std::fabs(contribution.z));
      // Feeds only debug view 18: it rises from 0 at 85% of the limit to 1 at the limit.
      const float clamp_sat = Saturate((peak - 0.85f * limit) / std::max(0.15f * limit, 0.000001f));
      const V3 resolved = FiniteColor(prev + detail, prev);
      Store(out.composite, r.ow, x, y, resolved, prev4[3]);
      float* hno = &out.next_history[(size_t(y) * r.ow + x) * 4];
      hno[0] = stable, hno[1] = depth;

      if (k.CaptureDebug == 1) {
        const float sv = r.Stage(5.0f, 8.0f, 12.0f);
        // Shifts zero to mid grey so that negative and positive residuals are both visible.
        auto signed_view = [sv](V3 v) { return Saturate(FromYCoCg(v) * sv + V3{0.5f, 0.5f, 0.5f}); };
        auto grey = [](float v) { return V3{v, v, v}; };
        V3 shown = resolved;
        switch (k.DebugView) {
          case 1: shown = base; break;
          case 2: shown = found; break;
          case 3: shown = cand; break;
          case 4: shown = signed_view(novel); break;
          case 5: shown = signed_view(band); break;
          case 6: shown = signed_view(accepted); break;
          case 7: shown = signed_view(accumulated); break;
          case 8: shown = grey(novelty); break;
          case 9: shown = grey(Saturate(8.0f * budget)); break;
          case 10: shown = grey(remaining); break;
          case 11: shown = grey(motion_conf); break;
          case 12: shown = grey(depth_conf); break;
          case 13: shown = grey(temporal); break;
          case 14: shown = grey(Saturate(0.5f + 12.0f * hist[0])); break;
          case 15: shown = signed_view(response); break;
          case 16: shown = signed_view(mixed); break;
          case 17: shown = Saturate(contribution * 8.0f + V3{0.5f, 0.5f, 0.5f}); break;
          case 18: shown = grey(clamp_sat); break;
          case 19: shown = grey(reinforcement); break;
          // An unlisted view number shows the resolved colour.
          default: break;
        }
        Store(out.debug, r.ow, x, y, FiniteColor(shown, {0, 0, 0}), prev4[3]);
      }
    }
  return out;
}

void ReferenceCascadeRadii(const AdaptiveCascadeConstants& k, int* small, int* large) {
  // The radii depend only on the stage and texture size, so no texture is read. The empty inputs
  // still need a name, because the Reference keeps a reference to them.
  const CascadeInputs none;
  const Reference r = Make(k, none, CascadeWindow{});
  *small = r.SmallRadius();
  *large = r.LargeRadius();
}

}  // namespace qvn::gputest
