// Material Lab's parameters, its constant block with the clamps Record applies, and the depth
// view formats it accepts (platform-neutral: the native program tests fill the same block).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

// The argument of MaterialLabHelper::Record: ten floats, then the reversed-depth flag.
struct MaterialLabParameters {
  float SurfaceDiffusion;
  float DiffusionRadius;
  float MicroSheen;
  float MicroContact;
  float HighlightRolloff;
  float HighlightPivot;
  float LumaSaturation;
  float SoftRangeGuard;
  float RangeHigh;
  float EdgeProtection;
  uint8_t DepthInverted;  // non-zero: reversed depth
};

// Register b0 of MaterialLab: 16 32-bit values.
struct MaterialLabConstants {
  uint32_t TextureSize[2];
  uint32_t HasDepth;       // 1 when a depth was bound at Initialize
  uint32_t DepthInverted;  // 1 when the parameter's flag is non-zero
  float SurfaceDiffusion;  // 0..1
  float DiffusionRadius;   // 0.5..3
  float MicroSheen;        // 0..1
  float MicroContact;      // 0..1
  float HighlightRolloff;  // 0..1
  float HighlightPivot;    // 0.01..64
  float LumaSaturation;    // 0..2
  float SoftRangeGuard;    // 0..1
  float RangeHigh;         // 0.25..64
  float EdgeProtection;    // 0..1
  float Padding[2];
};
static_assert(sizeof(MaterialLabConstants) == 64, "16 root constants");
static_assert(offsetof(MaterialLabConstants, SurfaceDiffusion) == 16, "layout of the constant block");
static_assert(offsetof(MaterialLabConstants, EdgeProtection) == 52, "layout of the constant block");

// True when all ten floats are finite (exponent bits; NaN and both infinities refused).
bool MaterialLabParametersFinite(const MaterialLabParameters& parameters);

// The block for finite parameters, each float clamped to its range.
MaterialLabConstants FillMaterialLabConstants(uint32_t width, uint32_t height, bool has_depth,
                                              const MaterialLabParameters& parameters);

// The shader-resource view format (a DXGI_FORMAT value) of a depth guide resource format, or 0
// for a format that is not read: R32G8X24_TYPELESS as R32_FLOAT_X8X24_TYPELESS; R32_TYPELESS and
// R32_FLOAT as R32_FLOAT; R24G8_TYPELESS as R24_UNORM_X8_TYPELESS; R16_TYPELESS and R16_UNORM as
// R16_UNORM; R16_FLOAT as itself. The depth-stencil formats are refused.
uint32_t DepthGuideViewFormat(uint32_t resource_format);

}  // namespace qvn
