// The constant block the colour codec programs share with the CPU side, the packed flags word,
// the exposure texel kinds and the rules by which each constant is filled for the encode, the
// decodes and the stable bridge. Platform-neutral (DXGI formats are plain numbers here).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

// The codec's thread groups are 16 x 16 x 1; the grid is rounded up at the right and bottom.
constexpr uint32_t kCodecGroupSize = 16;
constexpr uint32_t CodecGroupCount(uint32_t extent) { return (extent + kCodecGroupSize - 1) / kCodecGroupSize; }

// DXGI format numbers the codec's rules name.
namespace dxgi {
constexpr uint32_t kR16G16B16A16Float = 10;
constexpr uint32_t kR16G16B16A16Unorm = 11;
constexpr uint32_t kR16G16B16A16Snorm = 13;
constexpr uint32_t kR10G10B10A2Unorm = 24;
constexpr uint32_t kR8G8B8A8Unorm = 28;
constexpr uint32_t kR8G8B8A8Snorm = 31;
constexpr uint32_t kR16G16Unorm = 35;
constexpr uint32_t kR16G16Snorm = 37;
constexpr uint32_t kR32Float = 41;
constexpr uint32_t kR8G8Unorm = 49;
constexpr uint32_t kR8G8Snorm = 51;
constexpr uint32_t kR16Float = 54;
constexpr uint32_t kR16Unorm = 56;
constexpr uint32_t kR16Snorm = 58;
constexpr uint32_t kR8Unorm = 61;
constexpr uint32_t kR8Snorm = 63;
constexpr uint32_t kB8G8R8A8Unorm = 87;
constexpr uint32_t kB8G8R8X8Unorm = 88;
}  // namespace dxgi

// The constant block, 96 bytes, little-endian, as the programs declare it. The 17-value programs
// receive bytes 0 to 67, the Clean Velm decode bytes 0 to 91; the last 4 bytes are never sent.
struct CodecConstants {
  uint32_t DisplaySize[2];
  uint32_t WorkSize[2];
  uint32_t HdrMode;
  float PaperWhiteScale;
  float TransferStrength;
  float ColorStrength;
  uint32_t NeuralSize[2];
  uint32_t PreserveNativeToneColor;
  uint32_t ExposureFormat;
  float PreExposure;
  float PreserveNativeToneColorStrength;
  uint32_t SourceEncoding;
  float DiffuseWhiteNits;
  uint32_t CorrectionDomain;
  float CleanVelmStrength;
  float CleanVelmDetailRetention;
  float ResidualShadow;
  float ResidualLight;
  float GlowSuppression;
  float AutoSharpenStrength;
  uint32_t Padding;
};
static_assert(sizeof(CodecConstants) == 96);
static_assert(offsetof(CodecConstants, DisplaySize) == 0);
static_assert(offsetof(CodecConstants, WorkSize) == 8);
static_assert(offsetof(CodecConstants, HdrMode) == 16);
static_assert(offsetof(CodecConstants, PaperWhiteScale) == 20);
static_assert(offsetof(CodecConstants, TransferStrength) == 24);
static_assert(offsetof(CodecConstants, ColorStrength) == 28);
static_assert(offsetof(CodecConstants, NeuralSize) == 32);
static_assert(offsetof(CodecConstants, PreserveNativeToneColor) == 40);
static_assert(offsetof(CodecConstants, ExposureFormat) == 44);
static_assert(offsetof(CodecConstants, PreExposure) == 48);
static_assert(offsetof(CodecConstants, PreserveNativeToneColorStrength) == 52);
static_assert(offsetof(CodecConstants, SourceEncoding) == 56);
static_assert(offsetof(CodecConstants, DiffuseWhiteNits) == 60);
static_assert(offsetof(CodecConstants, CorrectionDomain) == 64);
static_assert(offsetof(CodecConstants, CleanVelmStrength) == 68);
static_assert(offsetof(CodecConstants, CleanVelmDetailRetention) == 72);
static_assert(offsetof(CodecConstants, ResidualShadow) == 76);
static_assert(offsetof(CodecConstants, ResidualLight) == 80);
static_assert(offsetof(CodecConstants, GlowSuppression) == 84);
static_assert(offsetof(CodecConstants, AutoSharpenStrength) == 88);
static_assert(offsetof(CodecConstants, Padding) == 92);

// Root-constant counts of the two signatures.
constexpr uint32_t kCodecConstantCount = 17;      // DisplaySize .. CorrectionDomain
constexpr uint32_t kCleanVelmConstantCount = 23;  // DisplaySize .. AutoSharpenStrength
static_assert(kCodecConstantCount * 4 == offsetof(CodecConstants, CleanVelmStrength));
static_assert(kCleanVelmConstantCount * 4 == offsetof(CodecConstants, Padding));

// Bits of the packed flags word (PreserveNativeToneColor).
constexpr uint32_t kCodecFlagPreserve = 1u << 0;
constexpr uint32_t kCodecFlagUnorm = 1u << 1;
constexpr uint32_t kCodecFlagSnorm = 1u << 2;
constexpr uint32_t kCodecCouplingShift = 3;   // 5 bits: coupling x 10, 0 to 30
constexpr uint32_t kCodecLutIndexShift = 8;   // 8 bits: creative LUT 1 to 4, 0 none
constexpr uint32_t kCodecLutStrengthShift = 16;  // 16 bits: strength x 65535

bool IsCodecUnormViewFormat(uint32_t format);
bool IsCodecSnormViewFormat(uint32_t format);

uint32_t PackCodecFlags(uint32_t view_format, bool preserve, uint32_t lut_index, float lut_strength, float coupling);

// The kind of a captured exposure texel: R32_FLOAT 1, R16_FLOAT 2, R16_UNORM 3, R16_SNORM 4,
// R8_UNORM 5, R8_SNORM 6, anything else 0.
uint32_t ExposureFormatKind(uint32_t format);

// ---- Fill rules ----

// Non-finite or not above 1: 100; below 40: 40; above 1000: 1000; otherwise the value.
float CodecDiffuseWhite(float nits);
// 1 to 3 pass through, every other value is sent as 0 (auto).
uint32_t CodecCorrectionDomain(uint32_t domain);
// The exposure kind when HDR, adaptive exposure wanted, an exposure captured and a finite
// pre-exposure above 0; otherwise 0.
uint32_t CodecExposureFormat(bool hdr, bool adaptive_exposure, bool exposure_captured, uint32_t exposure_format,
                             float pre_exposure);
// The caller's pre-exposure when (source encoding 1 or an exposure kind is set) and it is finite
// and within 0.000001 to 65504; otherwise 1.0.
float CodecPreExposure(float pre_exposure, uint32_t source_encoding, uint32_t exposure_kind);
// Set preserve flag: the strength clamped to 0..1 (non-finite 1); otherwise 0.
float CodecPreserveStrength(bool preserve, float strength);

// The six Clean Velm values, as the decode operations clamp them before recording.
struct CleanVelmValues {
  float strength = 0.0f;
  float detail_retention = 1.0f;
  float auto_sharpen = 0.0f;
  float residual_shadow = 1.0f;
  float residual_light = 1.0f;
  float glow_suppression = 0.0f;
};
CleanVelmValues ClampCleanVelmValues(const CleanVelmValues& raw);
// True when the (clamped) values ask for the Clean Velm program: cleanup strength or sharpening
// above 0, a residual multiplier other than 1, or glow suppression other than 0.
bool WantsCleanVelmDecode(const CleanVelmValues& clamped);

// What the codec knows of itself when it fills a block.
struct CodecExtents {
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  uint32_t work_width = 0;
  uint32_t work_height = 0;
  uint32_t view_format = 0;
  bool exposure_captured = false;
  uint32_t exposure_format = 0;  // DXGI format of the captured exposure texture
};

struct CodecDispatchValues {
  bool hdr = false;
  float paper_white_scale = 1.0f;
  float transfer_strength = 1.0f;
  float color_strength = 1.0f;
  bool preserve = false;
  float preserve_strength = 1.0f;
  uint32_t neural_width = 0;
  uint32_t neural_height = 0;
  bool adaptive_exposure = false;
  float pre_exposure = 1.0f;
  uint32_t lut_index = 0;
  float lut_strength = 0.0f;
  float coupling = 0.0f;
  uint32_t source_encoding = 0;
  float diffuse_white = 100.0f;
  uint32_t correction_domain = 0;
};

struct BridgeDispatchValues {
  bool hdr = false;  // the last encode had the HDR flag or a non-zero source encoding
  uint32_t source_encoding = 0;
  float diffuse_white = 100.0f;
  uint32_t correction_domain = 0;
  float strength = 0.0f;
  float detail = 0.0f;
  float edge_guard = 0.0f;
};

// The proxy-encode block (17 values); the caller's transfer, colour and preserve values and the
// neural size are not used.
CodecConstants FillEncodeConstants(const CodecExtents& codec, const CodecDispatchValues& values);
// The proxy-decode block (17 values); the Clean Velm fields stay 0.
CodecConstants FillDecodeConstants(const CodecExtents& codec, const CodecDispatchValues& values);
// The Clean Velm decode block (23 values): the decode block plus the six values as given
// (already clamped by the caller).
CodecConstants FillCleanVelmConstants(const CodecExtents& codec, const CodecDispatchValues& values,
                                      const CleanVelmValues& clean_velm);
// The stable bridge block (17 values) over the work extent.
CodecConstants FillBridgeConstants(const CodecExtents& codec, const BridgeDispatchValues& values);

// ---- Constant checks ----

constexpr int32_t kCodecInvalidArg = static_cast<int32_t>(0x80070057);

// Paper-white scale finite and above 0, transfer strength finite within 0..10, colour strength
// finite within 0..1: 0. Otherwise E_INVALIDARG with the status "%s failed (0x%08lX)" naming "HDR
// codec constants" or "SDR codec constants" written into status (when given).
int32_t CheckCodecConstants(bool hdr, float paper_white_scale, float transfer_strength, float color_strength,
                            char* status, size_t status_size);

// Writes "%s failed (0x%08lX)" into status (truncated to status_size, always terminated).
void FormatCodecFailure(char* status, size_t status_size, const char* stage, int32_t result);

}  // namespace qvn
