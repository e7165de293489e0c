/*
 * Turns codec extents and per-dispatch values into the constant block of the encode, decode,
 * clean-velm and bridge passes. Encode and decode start from CommonBlock, clean-velm extends the
 * decode block, and the bridge fills its own. Helpers replace or clamp several inputs on the way,
 * but paper white scale and the transfer and colour strengths are copied as given;
 * CheckCodecConstants is the separate test for those three. Clean-velm values are likewise copied
 * as given, with ClampCleanVelmValues as the separate step that bounds them.
 */
#include "gpu/codec/codec_constants.h"

#include <cmath>
#include <cstdio>

namespace qvn {

bool IsCodecUnormViewFormat(uint32_t format) {
  switch (format) {
    case dxgi::kR16G16B16A16Unorm:
    case dxgi::kR10G10B10A2Unorm:
    case dxgi::kR8G8B8A8Unorm:
    case dxgi::kR16G16Unorm:
    case dxgi::kR8G8Unorm:
    case dxgi::kR16Unorm:
    case dxgi::kR8Unorm:
    case dxgi::kB8G8R8A8Unorm:
    case dxgi::kB8G8R8X8Unorm:
      return true;
    default:
      return false;
  }
}

bool IsCodecSnormViewFormat(uint32_t format) {
  switch (format) {
    case dxgi::kR16G16B16A16Snorm:
    case dxgi::kR8G8B8A8Snorm:
    case dxgi::kR16G16Snorm:
    case dxgi::kR8G8Snorm:
    case dxgi::kR16Snorm:
    case dxgi::kR8Snorm:
      return true;
    default:
      return false;
  }
}

// Packs the view-format class, the preserve switch, the coupling and the LUT choice into one word.
// The UNORM and SNORM lists share no format, so at most one of those flags is set, and neither for
// a format such as R16_FLOAT.
uint32_t PackCodecFlags(uint32_t view_format, bool preserve, uint32_t lut_index, float lut_strength, float coupling) {
  uint32_t flags = preserve ? kCodecFlagPreserve : 0u;
  if (IsCodecUnormViewFormat(view_format)) flags |= kCodecFlagUnorm;
  if (IsCodecSnormViewFormat(view_format)) flags |= kCodecFlagSnorm;

  float c = coupling;
  if (!std::isfinite(c) || c < 0.0f) c = 0.0f;
  // The cap keeps the rounded tenths at 30 or less, which fits the five-bit mask below; a larger
  // value would lose its high bits. A coupling of 1.25 becomes 12.5 + 0.5 = 13 tenths.
  if (c > 3.0f) c = 3.0f;
  const uint32_t coupling_tenths = static_cast<uint32_t>(c * 10.0f + 0.5f);
  flags |= (coupling_tenths & 0x1Fu) << kCodecCouplingShift;

  // Index and strength are written together or not at all. Strength 0.5 gives 32767.5 + 0.5 =
  // 32768, and anything from 1 up gives 65535, the most that 16 bits hold.
  if (lut_index >= 1 && lut_index <= 4 && std::isfinite(lut_strength) && lut_strength > 0.0f) {
    const float s = lut_strength < 1.0f ? lut_strength : 1.0f;
    const uint32_t scaled = static_cast<uint32_t>(s * 65535.0f + 0.5f);
    // A positive strength below about 0.0000076 rounds to 0, and then the index is left out as
    // well.
    if (scaled != 0) flags |= (lut_index << kCodecLutIndexShift) | (scaled << kCodecLutStrengthShift);
  }
  return flags;
}

// Zero means no usable exposure format; CodecPreExposure tests for it.
uint32_t ExposureFormatKind(uint32_t format) {
  switch (format) {
    case dxgi::kR32Float: return 1;
    case dxgi::kR16Float: return 2;
    case dxgi::kR16Unorm: return 3;
    case dxgi::kR16Snorm: return 4;
    case dxgi::kR8Unorm: return 5;
    case dxgi::kR8Snorm: return 6;
    default: return 0;
  }
}

float CodecDiffuseWhite(float nits) {
  // Values up to 1 count as unset and take 100 instead of the lower bound, so 1 gives 100 while 2
  // gives 40.
  if (!std::isfinite(nits) || !(nits > 1.0f)) return 100.0f;
  if (nits < 40.0f) return 40.0f;
  if (nits > 1000.0f) return 1000.0f;
  return nits;
}

uint32_t CodecCorrectionDomain(uint32_t domain) { return domain >= 1 && domain <= 3 ? domain : 0u; }

uint32_t CodecExposureFormat(bool hdr, bool adaptive_exposure, bool exposure_captured, uint32_t exposure_format,
                             float pre_exposure) {
  // All conditions must hold before the format is even looked at; otherwise the kind is 0, the
  // same result as for an unlisted format.
  if (hdr && adaptive_exposure && exposure_captured && std::isfinite(pre_exposure) && pre_exposure > 0.0f)
    return ExposureFormatKind(exposure_format);
  return 0;
}

float CodecPreExposure(float pre_exposure, uint32_t source_encoding, uint32_t exposure_kind) {
  // An out-of-range value is replaced by 1, not clamped: 70000 gives 1, not 65504, the largest
  // finite half float. Without source encoding 1 or an exposure kind, the input is ignored.
  if ((source_encoding == 1 || exposure_kind != 0) && std::isfinite(pre_exposure) && pre_exposure >= 0.000001f &&
      pre_exposure <= 65504.0f)
    return pre_exposure;
  return 1.0f;
}

float CodecPreserveStrength(bool preserve, float strength) {
  if (!preserve) return 0.0f;
  // A non-finite strength means full preservation, while a negative one means none.
  if (!std::isfinite(strength)) return 1.0f;
  if (strength < 0.0f) return 0.0f;
  if (strength > 1.0f) return 1.0f;
  return strength;
}

namespace {

// Clamp to lo..hi with a replacement for non-finite values and one for negative values.
float ClampValue(float v, float lo, float hi, float non_finite, float negative) {
  // Both replacements come before the range test, so an infinity yields non_finite and not hi. For
  // detail_retention, NaN gives 1 but -0.2 gives 0.
  if (!std::isfinite(v)) return non_finite;
  if (v < 0.0f) return negative;
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

CodecConstants CommonBlock(const CodecExtents& codec, const CodecDispatchValues& values) {
  CodecConstants k{};
  k.DisplaySize[0] = codec.display_width;
  k.DisplaySize[1] = codec.display_height;
  k.WorkSize[0] = codec.work_width;
  k.WorkSize[1] = codec.work_height;
  k.HdrMode = values.hdr ? 1u : 0u;
  k.PaperWhiteScale = values.paper_white_scale;
  k.ExposureFormat = CodecExposureFormat(values.hdr, values.adaptive_exposure, codec.exposure_captured,
                                         codec.exposure_format, values.pre_exposure);
  // Reads k.ExposureFormat, so that field must be filled first.
  k.PreExposure = CodecPreExposure(values.pre_exposure, values.source_encoding, k.ExposureFormat);
  k.SourceEncoding = values.source_encoding;
  k.DiffuseWhiteNits = CodecDiffuseWhite(values.diffuse_white);
  k.CorrectionDomain = CodecCorrectionDomain(values.correction_domain);
  return k;
}

}  // namespace

// Apart from detail_retention, a non-finite field takes the value that WantsCleanVelmDecode
// regards as no effect: 0 for strength, sharpening and glow, 1 for the two residuals. A negative
// residual becomes 0 instead, which does ask for the decode.
CleanVelmValues ClampCleanVelmValues(const CleanVelmValues& raw) {
  CleanVelmValues out;
  out.strength = ClampValue(raw.strength, 0.0f, 1.0f, 0.0f, 0.0f);
  out.detail_retention = ClampValue(raw.detail_retention, 0.0f, 1.0f, 1.0f, 0.0f);
  out.auto_sharpen = ClampValue(raw.auto_sharpen, 0.0f, 0.5f, 0.0f, 0.0f);
  out.residual_shadow = ClampValue(raw.residual_shadow, 0.0f, 2.0f, 1.0f, 0.0f);
  out.residual_light = ClampValue(raw.residual_light, 0.0f, 2.0f, 1.0f, 0.0f);
  out.glow_suppression = ClampValue(raw.glow_suppression, 0.0f, 1.0f, 0.0f, 0.0f);
  return out;
}

// Expects clamped values: a NaN residual compares unequal to 1 and would request the decode.
// detail_retention is not tested, so changing it alone requests nothing.
bool WantsCleanVelmDecode(const CleanVelmValues& v) {
  return v.strength > 0.0f || v.auto_sharpen > 0.0f || v.residual_shadow != 1.0f || v.residual_light != 1.0f ||
         v.glow_suppression != 0.0f;
}

CodecConstants FillEncodeConstants(const CodecExtents& codec, const CodecDispatchValues& values) {
  CodecConstants k = CommonBlock(codec, values);
  k.TransferStrength = 1.0f;
  k.ColorStrength = 1.0f;
  // Encoding has no separate neural size, so the work size stands in, and the packed flags carry
  // only the view-format class.
  k.NeuralSize[0] = codec.work_width;
  k.NeuralSize[1] = codec.work_height;
  k.PreserveNativeToneColor = PackCodecFlags(codec.view_format, false, 0, 0.0f, 0.0f);
  k.PreserveNativeToneColorStrength = 1.0f;
  return k;
}

CodecConstants FillDecodeConstants(const CodecExtents& codec, const CodecDispatchValues& values) {
  CodecConstants k = CommonBlock(codec, values);
  k.TransferStrength = values.transfer_strength;
  k.ColorStrength = values.color_strength;
  k.NeuralSize[0] = values.neural_width;
  k.NeuralSize[1] = values.neural_height;
  k.PreserveNativeToneColor =
      PackCodecFlags(codec.view_format, values.preserve, values.lut_index, values.lut_strength, values.coupling);
  k.PreserveNativeToneColorStrength = CodecPreserveStrength(values.preserve, values.preserve_strength);
  return k;
}

CodecConstants FillCleanVelmConstants(const CodecExtents& codec, const CodecDispatchValues& values,
                                      const CleanVelmValues& clean_velm) {
  // Starting from the decode block keeps both decode variants identical in every field not set
  // below.
  CodecConstants k = FillDecodeConstants(codec, values);
  k.CleanVelmStrength = clean_velm.strength;
  k.CleanVelmDetailRetention = clean_velm.detail_retention;
  k.ResidualShadow = clean_velm.residual_shadow;
  k.ResidualLight = clean_velm.residual_light;
  k.GlowSuppression = clean_velm.glow_suppression;
  k.AutoSharpenStrength = clean_velm.auto_sharpen;
  return k;
}

CodecConstants FillBridgeConstants(const CodecExtents& codec, const BridgeDispatchValues& values) {
  CodecConstants k{};
  // Display, work and neural size are all the work size here, so the pass runs without any scaling
  // between them.
  k.DisplaySize[0] = codec.work_width;
  k.DisplaySize[1] = codec.work_height;
  k.WorkSize[0] = codec.work_width;
  k.WorkSize[1] = codec.work_height;
  k.HdrMode = values.hdr ? 1u : 0u;
  // Three fields are reused: PaperWhiteScale carries the edge guard, TransferStrength the strength
  // and ColorStrength the detail. Their meaning therefore depends on which function filled the
  // block.
  k.PaperWhiteScale = values.edge_guard;
  k.TransferStrength = values.strength;
  k.ColorStrength = values.detail;
  k.NeuralSize[0] = codec.work_width;
  k.NeuralSize[1] = codec.work_height;
  k.PreserveNativeToneColor = 0;
  k.ExposureFormat = 0;
  k.PreExposure = 1.0f;
  k.PreserveNativeToneColorStrength = 0.0f;
  k.SourceEncoding = values.source_encoding;
  k.DiffuseWhiteNits = CodecDiffuseWhite(values.diffuse_white);
  k.CorrectionDomain = CodecCorrectionDomain(values.correction_domain);
  return k;
}

void FormatCodecFailure(char* status, size_t status_size, const char* stage, int32_t result) {
  if (!status || status_size == 0) return;
  // The cast through uint32_t stops sign extension where long has 64 bits: -2147024809 prints as
  // 0x80070057, without leading F digits. Text that is too long is cut to fit and still
  // terminated.
  std::snprintf(status, status_size, "%s failed (0x%08lX)", stage ? stage : "",
                static_cast<unsigned long>(static_cast<uint32_t>(result)));
}

int32_t CheckCodecConstants(bool hdr, float paper_white_scale, float transfer_strength, float color_strength,
                            char* status, size_t status_size) {
  // Paper white scale must be above zero, while both strengths may be exactly zero. On success the
  // status text is left untouched.
  const bool ok = std::isfinite(paper_white_scale) && paper_white_scale > 0.0f && std::isfinite(transfer_strength) &&
                  transfer_strength >= 0.0f && transfer_strength <= 10.0f && std::isfinite(color_strength) &&
                  color_strength >= 0.0f && color_strength <= 1.0f;
  if (ok) return 0;
  FormatCodecFailure(status, status_size, hdr ? "HDR codec constants" : "SDR codec constants", kCodecInvalidArg);
  return kCodecInvalidArg;
}

}  // namespace qvn
