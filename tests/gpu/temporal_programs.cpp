/*
 * Runs the temporal kernels in two ways that can be compared texel by texel: as SPIR-V on a Vulkan
 * device, and as plain loops on the CPU. For the device, a kernel's program, inputs, output
 * formats and sizes are packed into one dispatch, and the images read back land in numbered slots.
 * The CPU path fills the same slots for the same constants and inputs, leaving empty those it does
 * not compute. Both take their formats from one table, so a slot's index means the same image in
 * either result.
 */
#include "tests/gpu/temporal_programs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kSpvAccumulateMotion.h"
#include "kSpvCaptureDepth.h"
#include "kSpvCaptureResidual.h"
#include "kSpvReprojectResidual.h"

namespace qvn::gputest {

namespace {

// Indexed by output slot: entry 0 is the dispatch's first output and entries 1 to 6 are its
// additional ones.
constexpr TexelFormat kOutputFormats[7] = {TexelFormat::kRg32Float,   TexelFormat::kR32Float,
                                           TexelFormat::kR32Float,    TexelFormat::kRgba16Float,
                                           TexelFormat::kRgba16Float, TexelFormat::kR32Float,
                                           TexelFormat::kRgba16Float};

// Tests the exponent bits, which are all set only for infinities and NaN, so the answer does not
// depend on how the compiler treats NaN comparisons.
bool Finite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

struct V4 {
  float v[4];
};

// Texels are four floats each in row order. Coordinates outside the image clamp to the nearest
// edge, and an absent texture reads as zeros; both samplers rely on this.
V4 Texel(const Texture* t, int x, int y) {
  if (t == nullptr) return V4{{0, 0, 0, 0}};
  x = std::min(std::max(x, 0), int(t->width) - 1);
  y = std::min(std::max(y, 0), int(t->height) - 1);
  V4 out;
  std::memcpy(out.v, &t->texels[(size_t(y) * t->width + x) * 4], 16);
  return out;
}

// The point sampler: the texel that contains uv, clamped to the edge.
V4 SamplePoint(const Texture* t, float u, float v) {
  if (t == nullptr) return V4{{0, 0, 0, 0}};
  return Texel(t, int(std::floor(u * float(t->width))), int(std::floor(v * float(t->height))));
}

// The linear sampler: bilinear between the four nearest texel centres, clamped to the edge.
V4 SampleLinear(const Texture* t, float u, float v) {
  if (t == nullptr) return V4{{0, 0, 0, 0}};
  // Texel centres lie at half-integers, hence the shift. At width 4, u = 0.5 gives x = 1.5, an
  // even mix of texels 1 and 2; u = 0 gives x = -0.5, where both neighbours clamp to texel 0.
  const float x = u * float(t->width) - 0.5f, y = v * float(t->height) - 0.5f;
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  const V4 a = Texel(t, int(x0), int(y0)), b = Texel(t, int(x0) + 1, int(y0));
  const V4 c = Texel(t, int(x0), int(y0) + 1), d = Texel(t, int(x0) + 1, int(y0) + 1);
  V4 out;
  for (int i = 0; i < 4; ++i) {
    const float top = a.v[i] + (b.v[i] - a.v[i]) * fx;
    const float bottom = c.v[i] + (d.v[i] - c.v[i]) * fx;
    out.v[i] = top + (bottom - top) * fy;
  }
  return out;
}

// Both ends are inclusive, and a NaN coordinate fails.
bool InUnit(float u, float v) { return u >= 0.0f && u <= 1.0f && v >= 0.0f && v <= 1.0f; }
// 65504 is the largest finite half float, so values that pass can be stored in the RGBA16F outputs
// without overflowing.
bool WithinHalf(const float* c) { return std::fabs(c[0]) <= 65504.0f && std::fabs(c[1]) <= 65504.0f && std::fabs(c[2]) <= 65504.0f; }
bool Finite3(const float* c) { return Finite(c[0]) && Finite(c[1]) && Finite(c[2]); }
// Needs a < b, since equal edges would divide by zero.
float Smoothstep(float a, float b, float x) {
  const float t = std::min(std::max((x - a) / (b - a), 0.0f), 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

void Store(std::vector<float>& out, uint32_t w, uint32_t x, uint32_t y, float a, float b, float c, float d) {
  float* o = &out[(size_t(y) * w + x) * 4];
  o[0] = a, o[1] = b, o[2] = c, o[3] = d;
}

// Rounds up so that a partial group still covers the last pixels: an extent of 9 gives 2 groups.
uint32_t Groups(uint32_t extent) { return (extent + 7) / 8; }

}  // namespace

Program TemporalProgram(TemporalKernel kernel) {
  switch (kernel) {
    case TemporalKernel::kCaptureDepth: return Program{kSpvCaptureDepth, sizeof(kSpvCaptureDepth), "CaptureDepth"};
    case TemporalKernel::kAccumulateMotion:
      return Program{kSpvAccumulateMotion, sizeof(kSpvAccumulateMotion), "AccumulateMotion"};
    case TemporalKernel::kCaptureResidual:
      return Program{kSpvCaptureResidual, sizeof(kSpvCaptureResidual), "CaptureResidual"};
    case TemporalKernel::kReprojectResidual:
      return Program{kSpvReprojectResidual, sizeof(kSpvReprojectResidual), "ReprojectResidual"};
  }
  return Program{};
}

// The dispatch keeps the address of `k`, so the constants must stay alive until it has run.
Dispatch TemporalDispatch(TemporalKernel kernel, const FrameConstants& k, const TemporalInputs& in) {
  Dispatch d;
  d.program = TemporalProgram(kernel);
  d.inputs[0] = in.current_color;
  d.inputs[1] = in.neural_output;
  d.inputs[2] = in.native_motion;
  // The order here is the slot order of the additional inputs, so it must not be rearranged on its
  // own. Every kernel gets the full list, including textures it does not use.
  const Texture* more[9] = {in.native_depth,  in.previous_motion, in.previous_validity,
                            in.saved_residual, in.saved_color,     in.saved_depth,
                            in.frame_depth,    in.frame_motion,    in.frame_validity};
  for (int i = 0; i < 9; ++i) d.more_inputs[i] = more[i];
  d.out_format = kOutputFormats[0];
  for (int i = 0; i < 6; ++i) d.more_output_formats[i] = kOutputFormats[i + 1];
  const bool motion = kernel == TemporalKernel::kAccumulateMotion;
  // Counts outputs beyond the first, up to the highest slot the kernel fills: depth capture writes
  // slot 2 and so needs 2, reprojection writes slot 6 and needs 6.
  d.more_outputs = motion ? 1 : kernel == TemporalKernel::kCaptureDepth ? 2
                          : kernel == TemporalKernel::kCaptureResidual ? 5 : 6;
  d.out_width = motion ? k.MotionSize[0] : k.WorkSize[0];
  d.out_height = motion ? k.MotionSize[1] : k.WorkSize[1];
  d.groups_x = Groups(d.out_width);
  d.groups_y = Groups(d.out_height);
  d.push_constants = &k;
  d.push_size = sizeof(FrameConstants);
  return d;
}

TemporalOutputs RunTemporal(VulkanRunner& runner, TemporalKernel kernel, const FrameConstants& k,
                            const TemporalInputs& in) {
  auto all = runner.RunAll(TemporalDispatch(kernel, k, in));
  TemporalOutputs out;
  for (size_t i = 0; i < all.size() && i < 7; ++i) out.u[i] = std::move(all[i]);
  return out;
}

TemporalOutputs ReferenceTemporal(TemporalKernel kernel, const FrameConstants& k, const TemporalInputs& in) {
  TemporalOutputs out;
  const uint32_t ww = k.WorkSize[0], wh = k.WorkSize[1], mw = k.MotionSize[0], mh = k.MotionSize[1];
  const float wx = float(ww), wy = float(wh);
  // Sizes an image and gives one- and two-channel formats an alpha of 1, matching what the stores
  // below write for channels the format lacks.
  auto blank = [](std::vector<float>& v, uint32_t w, uint32_t h, TexelFormat f) {
    v.assign(size_t(w) * h * 4, 0.0f);
    for (size_t i = 0; i < v.size(); i += 4) {
      if (f == TexelFormat::kR32Float) v[i + 3] = 1.0f;
      if (f == TexelFormat::kRg32Float) v[i + 3] = 1.0f;
    }
  };
  switch (kernel) {
    case TemporalKernel::kCaptureDepth:
      blank(out.u[2], ww, wh, kOutputFormats[2]);
      for (uint32_t y = 0; y < wh; ++y)
        for (uint32_t x = 0; x < ww; ++x) {
          // Sampling at the pixel centre lets the depth texture differ in size from the work area.
          // With 4 work pixels over 2 depth texels, x = 1 gives u = 0.375 and reads texel 0.
          const V4 d = SamplePoint(in.native_depth, (float(x) + 0.5f) / wx, (float(y) + 0.5f) / wy);
          Store(out.u[2], ww, x, y, d.v[0], 0, 0, 1);
        }
      break;
    case TemporalKernel::kAccumulateMotion:
      blank(out.u[0], mw, mh, kOutputFormats[0]);
      blank(out.u[1], mw, mh, kOutputFormats[1]);
      for (uint32_t y = 0; y < mh; ++y)
        for (uint32_t x = 0; x < mw; ++x) {
          const V4 m = Texel(in.native_motion, int(x), int(y));
          float dx = m.v[0] * k.MotionScale[0], dy = m.v[1] * k.MotionScale[1];
          // A vector that is not finite, or longer than the work area, is replaced by zero motion
          // and marked invalid.
          bool valid = Finite(dx) && Finite(dy) && std::fabs(dx) <= wx && std::fabs(dy) <= wy;
          if (!valid) dx = dy = 0.0f;
          float ax = dx, ay = dy;
          if (k.PreviousMotionValid != 0 && valid) {
            // Motion is in work pixels, while x counts motion texels, so each is divided by its
            // own extent. With mw = 4, wx = 8, x = 1 and dx = 2, u = 0.375 + 0.25 = 0.625.
            const float u = (float(x) + 0.5f) / float(mw) + dx / wx;
            const float v = (float(y) + 0.5f) / float(mh) + dy / wy;
            valid = InUnit(u, v);
            if (valid) {
              const float pv = SampleLinear(in.previous_validity, u, v).v[0];
              const V4 pm = SampleLinear(in.previous_motion, u, v);
              // Validity is filtered, so the threshold rejects a sample when an invalid neighbour
              // contributes noticeably: one zero among four equal weights gives 0.75.
              valid = Finite(pv) && pv >= 0.999f && Finite(pm.v[0]) && Finite(pm.v[1]);
              if (valid) ax += pm.v[0], ay += pm.v[1];
            }
          }
          // If the sum leaves the allowed range, this frame's motion is stored alone and the
          // validity is 0.
          const bool bounded = Finite(ax) && Finite(ay) && std::fabs(ax) <= wx && std::fabs(ay) <= wy;
          Store(out.u[0], mw, x, y, bounded ? ax : dx, bounded ? ay : dy, 0, 1);
          Store(out.u[1], mw, x, y, valid && bounded ? 1.0f : 0.0f, 0, 0, 1);
        }
      break;
    case TemporalKernel::kCaptureResidual:
      blank(out.u[3], ww, wh, kOutputFormats[3]);
      blank(out.u[4], ww, wh, kOutputFormats[4]);
      blank(out.u[5], ww, wh, kOutputFormats[5]);
      for (uint32_t y = 0; y < wh; ++y)
        for (uint32_t x = 0; x < ww; ++x) {
          const V4 c = Texel(in.current_color, int(x), int(y));
          const V4 n = Texel(in.neural_output, int(x), int(y));
          const float r[3] = {n.v[0] - c.v[0], n.v[1] - c.v[1], n.v[2] - c.v[2]};
          // The residual must fit a half float. Alpha 1 or 0 records the outcome, and reprojection
          // later reads it as validity.
          const bool valid = Finite3(r) && WithinHalf(r) && Finite3(c.v);
          if (valid) {
            Store(out.u[3], ww, x, y, r[0], r[1], r[2], 1);
          } else {
            Store(out.u[3], ww, x, y, 0, 0, 0, 0);
          }
          // Colour is judged separately from the residual, so a pixel whose residual is rejected
          // can still save its colour.
          if (Finite3(c.v) && Finite(c.v[3])) {
            Store(out.u[4], ww, x, y, c.v[0], c.v[1], c.v[2], c.v[3]);
          } else {
            Store(out.u[4], ww, x, y, 0, 0, 0, 0);
          }
          Store(out.u[5], ww, x, y, Texel(in.frame_depth, int(x), int(y)).v[0], 0, 0, 1);
        }
      break;
    case TemporalKernel::kReprojectResidual:
      blank(out.u[6], ww, wh, kOutputFormats[6]);
      for (uint32_t y = 0; y < wh; ++y)
        for (uint32_t x = 0; x < ww; ++x) {
          const V4 c = Texel(in.current_color, int(x), int(y));
          // Current colour is the fallback: every failed test below leaves it unchanged, and alpha
          // is always the current one.
          V4 result = c;
          const float u = (float(x) + 0.5f) / wx, v = (float(y) + 0.5f) / wy;
          const V4 m = SampleLinear(in.frame_motion, u, v);
          bool valid = k.HistoryValid != 0 && Finite(m.v[0]) && Finite(m.v[1]);
          // Rejected motion counts as zero, which keeps non-finite values out of the coordinates.
          const float pu = u + (valid ? m.v[0] : 0.0f) / wx, pv = v + (valid ? m.v[1] : 0.0f) / wy;
          if (valid) {
            const float validity = SampleLinear(in.frame_validity, u, v).v[0];
            valid = InUnit(pu, pv) && Finite(validity) && validity >= 0.999f;
          }
          if (valid) {
            const float cd = Texel(in.frame_depth, int(x), int(y)).v[0];
            // Depth and colour are point sampled, so the comparison uses one real saved texel and
            // not a blend across an edge; the residual is filtered.
            const float pd = SamplePoint(in.saved_depth, pu, pv).v[0];
            const V4 pc = SamplePoint(in.saved_color, pu, pv);
            const V4 res = SampleLinear(in.saved_residual, pu, pv);
            if (Finite(cd) && Finite(pd) && Finite3(pc.v) && Finite3(res.v) && Finite(res.v[3]) && Finite3(c.v) &&
                res.v[3] >= 0.999f) {
              // Relative depth difference; the floor prevents division by zero. Depths 0.50 and
              // 0.49 give 0.02, so Smoothstep returns about 0.26 and the depth factor of the
              // weight is about 0.74.
              const float rd = std::fabs(cd - pd) / std::max(std::max(std::fabs(cd), std::fabs(pd)), 0.001f);
              float diff = 0.0f, mag = 0.0f;
              for (int i = 0; i < 3; ++i) {
                diff = std::max(diff, std::fabs(c.v[i] - pc.v[i]));
                mag = std::max(mag, std::max(std::fabs(c.v[i]), std::fabs(pc.v[i])));
              }
              // The largest channel difference over the largest magnitude. The floor softens the
              // test in dark areas: a difference of 0.01 at magnitude 0.02 gives 0.2 instead of
              // 0.5.
              const float rc = diff / std::max(mag, 0.05f);
              const float weight = (1.0f - Smoothstep(0.01f, 0.04f, rd)) * (1.0f - Smoothstep(0.08f, 0.25f, rc));
              const float rec[3] = {c.v[0] + res.v[0] * weight, c.v[1] + res.v[1] * weight, c.v[2] + res.v[2] * weight};
              // A sum that a half float cannot hold is dropped whole, so no channel is corrected
              // without the others.
              if (Finite3(rec) && WithinHalf(rec)) {
                for (int i = 0; i < 3; ++i) result.v[i] = rec[i];
              }
            }
          }
          Store(out.u[6], ww, x, y, result.v[0], result.v[1], result.v[2], result.v[3]);
        }
      break;
  }
  return out;
}

}  // namespace qvn::gputest
