/*
 * Turns material settings into shader constants and maps depth formats to readable view formats.
 * The finiteness check belongs before the fill, because clamping lets NaN through. The functions
 * keep no state and report bad input only through their return values.
 */
#include "gpu/material_lab/material_lab_constants.h"

#include <cstddef>
#include <cstring>

namespace qvn {

namespace {

bool Finite(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return (bits & 0x7F800000u) != 0x7F800000u;
}

float Clamp(float value, float low, float high) { return value < low ? low : (value > high ? high : value); }

}  // namespace

// One infinite or NaN value rejects the whole set. DepthInverted is a byte and needs no check.
bool MaterialLabParametersFinite(const MaterialLabParameters& p) {
  const float values[10] = {p.SurfaceDiffusion, p.DiffusionRadius, p.MicroSheen,     p.MicroContact,
                            p.HighlightRolloff, p.HighlightPivot,  p.LumaSaturation, p.SoftRangeGuard,
                            p.RangeHigh,        p.EdgeProtection};
  for (float v : values) {
    if (!Finite(v)) return false;
  }
  return true;
}

MaterialLabConstants FillMaterialLabConstants(uint32_t width, uint32_t height, bool has_depth,
                                              const MaterialLabParameters& p) {
  MaterialLabConstants k{};
  k.TextureSize[0] = width;
  k.TextureSize[1] = height;
  k.HasDepth = has_depth ? 1u : 0u;
  k.DepthInverted = p.DepthInverted != 0 ? 1u : 0u;
  k.SurfaceDiffusion = Clamp(p.SurfaceDiffusion, 0.0f, 1.0f);
  k.DiffusionRadius = Clamp(p.DiffusionRadius, 0.5f, 3.0f);
  k.MicroSheen = Clamp(p.MicroSheen, 0.0f, 1.0f);
  k.MicroContact = Clamp(p.MicroContact, 0.0f, 1.0f);
  k.HighlightRolloff = Clamp(p.HighlightRolloff, 0.0f, 1.0f);
  // A floor above zero, as for DiffusionRadius and RangeHigh: an input of 0 becomes 0.01 here, 0.5
  // and 0.25 there.
  k.HighlightPivot = Clamp(p.HighlightPivot, 0.01f, 64.0f);
  k.LumaSaturation = Clamp(p.LumaSaturation, 0.0f, 2.0f);
  k.SoftRangeGuard = Clamp(p.SoftRangeGuard, 0.0f, 1.0f);
  k.RangeHigh = Clamp(p.RangeHigh, 0.25f, 64.0f);
  k.EdgeProtection = Clamp(p.EdgeProtection, 0.0f, 1.0f);
  return k;
}

// Typeless formats cannot be viewed directly, so each maps to a typed one that reads depth.
// Formats not listed give 0, DXGI_FORMAT_UNKNOWN, including D32_FLOAT (40); callers must treat 0
// as unsupported.
uint32_t DepthGuideViewFormat(uint32_t format) {
  switch (format) {
    case 19: return 21;         // R32G8X24_TYPELESS -> R32_FLOAT_X8X24_TYPELESS
    case 39: case 41: return 41;  // R32_TYPELESS, R32_FLOAT -> R32_FLOAT
    case 44: return 46;         // R24G8_TYPELESS -> R24_UNORM_X8_TYPELESS
    case 53: case 56: return 56;  // R16_TYPELESS, R16_UNORM -> R16_UNORM
    case 54: return 54;         // R16_FLOAT
    default: return 0;
  }
}

}  // namespace qvn
