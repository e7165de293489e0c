// The codec's CPU side: the packed flags word, the exposure kinds, the fill rules of each
// program's block, the Clean Velm clamps and selection, the constant checks and the dispatch grid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_root_signatures.h"
#include "gpu/shaders/codec_shader_sources.h"

#include <fstream>
#include <iterator>
#include <string>

namespace qvn {
namespace {

// NaN compares unequal to everything, itself included, so it serves only as an input in these
// tests; each expected value is the finite number the code falls back to.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The cases pin the layout of the word: bit 0 is preserve, bit 1 a UNORM view, bit 2 an SNORM
// view, the coupling in tenths starts at bit 3, the LUT index at bit 8 and the LUT strength in
// 1/65535 steps at bit 16. Coupling 1 gives 10, and strength 0.5 gives 32767.5, rounded up to
// 32768. The coupling limit of 3 becomes 30, which still fits the five bits below the LUT index. A
// strength that rounds to zero, such as 1e-6, drops the index as well.
TEST(CodecFlagsTest, PackCodecFlagsCases) {
  struct Case {
    const char* name;
    uint32_t format;
    bool preserve;
    uint32_t lut;
    float strength;
    float coupling;
    uint32_t expected;
  } cases[] = {
      {"R10G10B10A2 preserve, coupling 1, LUT 2 at 0.5", dxgi::kR10G10B10A2Unorm, true, 2, 0.5f, 1.0f,
       0x1u | 0x2u | (10u << 3) | (2u << 8) | (32768u << 16)},
      {"LUT index 5 stores nothing", dxgi::kR16G16B16A16Float, false, 5, 0.5f, 0.0f, 0},
      {"LUT strength 0 stores nothing", dxgi::kR16G16B16A16Float, false, 2, 0.0f, 0.0f, 0},
      {"LUT strength NaN stores nothing", dxgi::kR16G16B16A16Float, false, 2, kNaN, 0.0f, 0},
      {"LUT strength below half a step stores nothing", dxgi::kR16G16B16A16Float, false, 3, 1e-6f, 0.0f, 0},
      {"LUT strength above 1 is 1", dxgi::kR16G16B16A16Float, false, 4, 7.0f, 0.0f, (4u << 8) | (65535u << 16)},
      {"coupling 7 clamps to 3", dxgi::kR16G16B16A16Float, false, 0, 0.0f, 7.0f, 30u << 3},
      {"coupling NaN is 0", dxgi::kR16G16B16A16Float, false, 0, 0.0f, kNaN, 0},
      {"coupling -1 is 0", dxgi::kR16G16B16A16Float, false, 0, 0.0f, -1.0f, 0},
      {"coupling 0.25 rounds to 3", dxgi::kR16G16B16A16Float, false, 0, 0.0f, 0.25f, 3u << 3},
      {"SNORM view", dxgi::kR8G8B8A8Snorm, false, 0, 0.0f, 0.0f, 0x4u},
      {"BGRX UNORM view", dxgi::kB8G8R8X8Unorm, false, 0, 0.0f, 0.0f, 0x2u},
      {"R16 SNORM view", dxgi::kR16Snorm, false, 0, 0.0f, 0.0f, 0x4u},
      {"float view sets neither bit", dxgi::kR32Float, true, 0, 0.0f, 0.0f, 0x1u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackCodecFlags(c.format, c.preserve, c.lut, c.strength, c.coupling), c.expected) << c.name;
  }
  // Every UNORM and SNORM view format of the flags word.
  for (uint32_t f : {11u, 24u, 28u, 35u, 49u, 56u, 61u, 87u, 88u}) EXPECT_EQ(PackCodecFlags(f, false, 0, 0, 0), 2u) << f;
  // These are raw DXGI format numbers. With every other argument zero, the result is the view bit
  // alone, so a format missing from the packer's list shows up as 0.
  for (uint32_t f : {13u, 31u, 37u, 51u, 58u, 63u}) EXPECT_EQ(PackCodecFlags(f, false, 0, 0, 0), 4u) << f;
}

// The kind is the number that the fill functions store in ExposureFormat. Zero means the format
// cannot serve as an exposure source, which covers both a four-channel float view and the unknown
// format 0.
TEST(CodecFlagsTest, ExposureFormatKinds) {
  EXPECT_EQ(ExposureFormatKind(dxgi::kR32Float), 1u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR16Float), 2u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR16Unorm), 3u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR16Snorm), 4u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR8Unorm), 5u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR8Snorm), 6u);
  EXPECT_EQ(ExposureFormatKind(dxgi::kR16G16B16A16Float), 0u);
  EXPECT_EQ(ExposureFormatKind(0), 0u);
}

TEST(CodecFillRulesTest, DiffuseWhiteAndDomainAndPreExposure) {
  const struct {
    float in, out;
  } whites[] = {{0.5f, 100}, {1.0f, 100}, {1.5f, 40}, {203, 203}, {10000, 1000}, {kNaN, 100}, {kInf, 100}, {-5, 100}};
  // Finite values above 1 are limited to 40 at the bottom and 1000 at the top, so 1.5 becomes 40.
  // Values of 1 or less, NaN and infinity are treated as unset and give 100, which is why 1.0
  // yields a larger result than 1.5.
  for (const auto& w : whites) EXPECT_EQ(CodecDiffuseWhite(w.in), w.out) << w.in;

  EXPECT_EQ(CodecCorrectionDomain(0), 0u);
  EXPECT_EQ(CodecCorrectionDomain(1), 1u);
  EXPECT_EQ(CodecCorrectionDomain(3), 3u);
  // A domain past 3 falls back to 0 and is not clamped to the nearest valid one.
  EXPECT_EQ(CodecCorrectionDomain(4), 0u);

  // The arguments are the value, the source encoding and the exposure kind. A refused value
  // becomes 1, a neutral multiplier, rather than the nearest limit.
  EXPECT_EQ(CodecPreExposure(0.5f, 1, 0), 0.5f);      // linear-bt709 passes it
  EXPECT_EQ(CodecPreExposure(0.5f, 4, 0), 1.0f);      // PQ without exposure does not
  EXPECT_EQ(CodecPreExposure(0.5f, 4, 2), 0.5f);      // with an exposure kind it does
  EXPECT_EQ(CodecPreExposure(65505.0f, 1, 0), 1.0f);  // above 65504
  // The upper limit is inclusive: 65504 is the largest finite half float.
  EXPECT_EQ(CodecPreExposure(65504.0f, 1, 0), 65504.0f);
  EXPECT_EQ(CodecPreExposure(1e-7f, 1, 0), 1.0f);
  EXPECT_EQ(CodecPreExposure(kNaN, 1, 0), 1.0f);

  // The exposure rule needs all four conditions.
  EXPECT_EQ(CodecExposureFormat(true, true, true, dxgi::kR16Float, 0.5f), 2u);
  // Each of the following calls spoils one input of the accepted call above, so a condition that
  // is no longer tested fails on its own line. The last argument has to be finite and nonzero.
  EXPECT_EQ(CodecExposureFormat(false, true, true, dxgi::kR16Float, 0.5f), 0u);
  EXPECT_EQ(CodecExposureFormat(true, false, true, dxgi::kR16Float, 0.5f), 0u);
  EXPECT_EQ(CodecExposureFormat(true, true, false, dxgi::kR16Float, 0.5f), 0u);
  EXPECT_EQ(CodecExposureFormat(true, true, true, dxgi::kR16Float, 0.0f), 0u);
  EXPECT_EQ(CodecExposureFormat(true, true, true, dxgi::kR16Float, kInf), 0u);

  // The strength is 0 whenever preserve is off, whatever was passed. When it is on, the value is
  // clamped to 0 through 1, and NaN counts as full strength.
  EXPECT_EQ(CodecPreserveStrength(false, 0.7f), 0.0f);
  EXPECT_EQ(CodecPreserveStrength(true, 0.7f), 0.7f);
  EXPECT_EQ(CodecPreserveStrength(true, kNaN), 1.0f);
  EXPECT_EQ(CodecPreserveStrength(true, 3.0f), 1.0f);
  EXPECT_EQ(CodecPreserveStrength(true, -3.0f), 0.0f);
}

// Display and work sizes differ so that a block filled from the wrong extent is caught. The view
// is UNORM, which gives flag 0x2, and the R32 float exposure gives kind 1.
CodecExtents Extents() {
  CodecExtents e;
  e.display_width = 1920;
  e.display_height = 1080;
  e.work_width = 1280;
  e.work_height = 720;
  e.view_format = dxgi::kR10G10B10A2Unorm;
  e.exposure_captured = true;
  e.exposure_format = dxgi::kR32Float;
  return e;
}

// The values are mostly away from their neutral settings, so a fill function that ignores or
// overrides one is visible in the block. The neural size differs from the work size, encoding 4
// passes pre-exposure only with an exposure kind, and correction domain 4 is out of range on
// purpose.
CodecDispatchValues Values() {
  CodecDispatchValues v;
  v.hdr = true;
  v.paper_white_scale = 2.5f;
  v.transfer_strength = 0.8f;
  v.color_strength = 0.6f;
  v.preserve = true;
  v.preserve_strength = 0.4f;
  v.neural_width = 1200;
  v.neural_height = 700;
  v.adaptive_exposure = true;
  v.pre_exposure = 0.5f;
  v.lut_index = 2;
  v.lut_strength = 0.5f;
  v.coupling = 1.0f;
  v.source_encoding = 4;
  v.diffuse_white = 203.0f;
  v.correction_domain = 4;
  return v;
}

TEST(CodecFillRulesTest, EncodeDecodeAndBridgeBlocks) {
  const CodecConstants e = FillEncodeConstants(Extents(), Values());
  EXPECT_EQ(e.DisplaySize[0], 1920u);
  EXPECT_EQ(e.DisplaySize[1], 1080u);
  EXPECT_EQ(e.WorkSize[0], 1280u);
  EXPECT_EQ(e.NeuralSize[0], 1280u);  // the work extent, not the caller's neural size
  EXPECT_EQ(e.NeuralSize[1], 720u);
  EXPECT_EQ(e.HdrMode, 1u);
  EXPECT_EQ(e.PaperWhiteScale, 2.5f);
  // Encode overrides the caller's 0.8 and 0.6 with 1; the two strengths take effect in decode
  // only.
  EXPECT_EQ(e.TransferStrength, 1.0f);
  EXPECT_EQ(e.ColorStrength, 1.0f);
  EXPECT_EQ(e.PreserveNativeToneColor, 0x2u);  // view format only
  EXPECT_EQ(e.ExposureFormat, 1u);
  // The encoding is 4, so 0.5 survives only because the exposure kind above is 1.
  EXPECT_EQ(e.PreExposure, 0.5f);
  EXPECT_EQ(e.PreserveNativeToneColorStrength, 1.0f);
  EXPECT_EQ(e.SourceEncoding, 4u);
  EXPECT_EQ(e.DiffuseWhiteNits, 203.0f);
  // Domain 4 from the caller is out of range and becomes 0.
  EXPECT_EQ(e.CorrectionDomain, 0u);
  EXPECT_EQ(e.CleanVelmStrength, 0.0f);

  const CodecConstants d = FillDecodeConstants(Extents(), Values());
  EXPECT_EQ(d.DisplaySize[0], 1920u);
  EXPECT_EQ(d.NeuralSize[0], 1200u);
  EXPECT_EQ(d.NeuralSize[1], 700u);
  EXPECT_EQ(d.TransferStrength, 0.8f);
  EXPECT_EQ(d.ColorStrength, 0.6f);
  // The expected word comes from the packer itself, with the inputs of the first case of
  // PackCodecFlagsCases, where the bits are spelled out.
  EXPECT_EQ(d.PreserveNativeToneColor, PackCodecFlags(dxgi::kR10G10B10A2Unorm, true, 2, 0.5f, 1.0f));
  EXPECT_EQ(d.PreserveNativeToneColorStrength, 0.4f);
  EXPECT_EQ(d.ExposureFormat, 1u);

  // One switch has two effects here: without HDR the exposure kind becomes 0, and with encoding 4
  // a kind of 0 then forces pre-exposure from 0.5 to 1. Pre-exposure therefore depends on the
  // resolved kind, not on the captured format.
  CodecDispatchValues sdr = Values();
  sdr.hdr = false;
  sdr.preserve = false;
  const CodecConstants ds = FillDecodeConstants(Extents(), sdr);
  EXPECT_EQ(ds.ExposureFormat, 0u);
  EXPECT_EQ(ds.PreExposure, 1.0f);  // PQ without exposure
  EXPECT_EQ(ds.PreserveNativeToneColorStrength, 0.0f);

  BridgeDispatchValues b;
  b.hdr = true;
  b.source_encoding = 3;
  b.diffuse_white = 1.5f;
  b.correction_domain = 7;
  b.strength = 0.7f;
  b.detail = 0.3f;
  b.edge_guard = 1.0f;
  const CodecConstants k = FillBridgeConstants(Extents(), b);
  EXPECT_EQ(k.DisplaySize[0], 1280u);  // the work extent everywhere
  EXPECT_EQ(k.DisplaySize[1], 720u);
  EXPECT_EQ(k.NeuralSize[0], 1280u);
  EXPECT_EQ(k.HdrMode, 1u);
  EXPECT_EQ(k.PaperWhiteScale, 1.0f);
  // The bridge reuses the codec's fields: its strength travels in TransferStrength and its detail
  // in ColorStrength.
  EXPECT_EQ(k.TransferStrength, 0.7f);
  EXPECT_EQ(k.ColorStrength, 0.3f);
  EXPECT_EQ(k.PreserveNativeToneColor, 0u);
  // The extents do carry a captured R32 float exposure, but the bridge block does not use it, so
  // the kind stays 0 and pre-exposure stays 1.
  EXPECT_EQ(k.ExposureFormat, 0u);
  EXPECT_EQ(k.PreExposure, 1.0f);
  EXPECT_EQ(k.PreserveNativeToneColorStrength, 0.0f);
  EXPECT_EQ(k.SourceEncoding, 3u);
  // The shared rules apply here too: 1.5 is raised to 40, and domain 7 becomes 0.
  EXPECT_EQ(k.DiffuseWhiteNits, 40.0f);
  EXPECT_EQ(k.CorrectionDomain, 0u);
}

TEST(CodecFillRulesTest, CleanVelmClampsAndSelection) {
  CleanVelmValues raw;
  raw.strength = kNaN;
  raw.detail_retention = kNaN;
  raw.auto_sharpen = 0.9f;
  raw.residual_shadow = kNaN;
  raw.residual_light = -1.0f;
  raw.glow_suppression = 2.0f;
  // NaN goes to the neutral value of its field, which is 0 for strength but 1 for detail retention
  // and residual shadow. Other values go to the nearest limit, and the limits differ: auto sharpen
  // stops at 0.5 and residual light at 2.
  const CleanVelmValues c = ClampCleanVelmValues(raw);
  EXPECT_EQ(c.strength, 0.0f);
  EXPECT_EQ(c.detail_retention, 1.0f);
  EXPECT_EQ(c.auto_sharpen, 0.5f);
  EXPECT_EQ(c.residual_shadow, 1.0f);
  EXPECT_EQ(c.residual_light, 0.0f);
  EXPECT_EQ(c.glow_suppression, 1.0f);
  // Resetting to the defaults removes the NaN inputs, so the two limits left over from the first
  // set are tested alone.
  raw = {};
  raw.residual_light = 3.0f;
  raw.detail_retention = -2.0f;
  EXPECT_EQ(ClampCleanVelmValues(raw).residual_light, 2.0f);
  EXPECT_EQ(ClampCleanVelmValues(raw).detail_retention, 0.0f);

  CleanVelmValues neutral;
  // A default-constructed set is the neutral one, and the cases below rely on that by changing
  // single fields of a copy.
  EXPECT_FALSE(WantsCleanVelmDecode(neutral));
  CleanVelmValues nan_shadow = neutral;
  nan_shadow.residual_shadow = kNaN;
  // The values are clamped before the selection, so the NaN is already 1 when the choice is made.
  EXPECT_FALSE(WantsCleanVelmDecode(ClampCleanVelmValues(nan_shadow)));  // NaN is 1: still neutral
  CleanVelmValues v = neutral;
  v.detail_retention = 0.0f;  // retention alone does not ask for it
  EXPECT_FALSE(WantsCleanVelmDecode(v));
  // Each pass moves one field off neutral, proving that any of the five is enough by itself.
  // Residual shadow and light are neutral at 1, so they are moved to 0.9 and 1.1 instead of 0.1.
  for (int i = 0; i < 5; ++i) {
    CleanVelmValues w = neutral;
    if (i == 0) w.strength = 0.1f;
    if (i == 1) w.auto_sharpen = 0.1f;
    if (i == 2) w.residual_shadow = 0.9f;
    if (i == 3) w.residual_light = 1.1f;
    if (i == 4) w.glow_suppression = 0.1f;
    EXPECT_TRUE(WantsCleanVelmDecode(w)) << i;
  }

  // The set passed in is the clamped one from above, so these checks show that each value lands in
  // its own field.
  const CodecConstants k = FillCleanVelmConstants(Extents(), Values(), c);
  EXPECT_EQ(k.CleanVelmStrength, 0.0f);
  EXPECT_EQ(k.CleanVelmDetailRetention, 1.0f);
  EXPECT_EQ(k.ResidualShadow, 1.0f);
  EXPECT_EQ(k.ResidualLight, 0.0f);
  EXPECT_EQ(k.GlowSuppression, 1.0f);
  EXPECT_EQ(k.AutoSharpenStrength, 0.5f);
  EXPECT_EQ(k.Padding, 0u);
}

// Paper white must be above 0, transfer strength lies in 0 through 10 and color strength ends at
// 1, with both upper limits allowed. NaN and infinity fail. The HDR flag changes only the label of
// the message, not the limits tested here.
TEST(CodecChecksTest, CheckCodecConstantsCases) {
  struct Case {
    bool hdr;
    float pw, ts, cs;
    int32_t result;
    const char* status;
  } cases[] = {
      {true, 1.0f, 10.0f, 1.0f, 0, ""},
      {false, 0.01f, 0.0f, 0.0f, 0, ""},
      {true, 1.0f, 10.5f, 1.0f, kCodecInvalidArg, "HDR codec constants failed (0x80070057)"},
      {false, 1.0f, 10.5f, 1.0f, kCodecInvalidArg, "SDR codec constants failed (0x80070057)"},
      {false, 0.0f, 1.0f, 1.0f, kCodecInvalidArg, "SDR codec constants failed (0x80070057)"},
      {false, kNaN, 1.0f, 1.0f, kCodecInvalidArg, "SDR codec constants failed (0x80070057)"},
      {false, 1.0f, -0.1f, 1.0f, kCodecInvalidArg, "SDR codec constants failed (0x80070057)"},
      {false, 1.0f, kInf, 1.0f, kCodecInvalidArg, "SDR codec constants failed (0x80070057)"},
      {true, 1.0f, 1.0f, 1.01f, kCodecInvalidArg, "HDR codec constants failed (0x80070057)"},
      {true, 1.0f, 1.0f, kNaN, kCodecInvalidArg, "HDR codec constants failed (0x80070057)"},
  };
  for (const Case& c : cases) {
    // The buffer starts empty, so an accepted case passes whether the check clears it or leaves it
    // alone.
    char status[512] = "";
    EXPECT_EQ(CheckCodecConstants(c.hdr, c.pw, c.ts, c.cs, status, sizeof(status)), c.result);
    EXPECT_STREQ(status, c.status);
  }
  // Truncation of a short status buffer.
  char small[8];
  // Eight bytes hold seven characters and the terminator, so the message is cut after "HDR cod"
  // and remains a valid string.
  CheckCodecConstants(true, 0.0f, 1.0f, 1.0f, small, sizeof(small));
  EXPECT_STREQ(small, "HDR cod");
}

// A group covers 16 pixels along an axis, and a partial group still counts: 1080 / 16 is 67.5,
// giving 68. An extent of 0 gives no groups at all.
TEST(CodecGridTest, GroupsRoundUp) {
  EXPECT_EQ(CodecGroupCount(1920), 120u);
  EXPECT_EQ(CodecGroupCount(1080), 68u);
  EXPECT_EQ(CodecGroupCount(1), 1u);
  EXPECT_EQ(CodecGroupCount(16), 1u);
  EXPECT_EQ(CodecGroupCount(17), 2u);
  EXPECT_EQ(CodecGroupCount(0), 0u);
}

// Offsets follow the DXBC container: the magic at 0, a 16-byte checksum at 4, the total size at 24
// and the single part at 36. The constant count is the last word, at 168 of 172 bytes. A change to
// the root parameters that resizes the blob moves these numbers.
TEST(CodecRootSignatureTest, BlobsDifferOnlyInConstantCountAndChecksum) {
  const CodecRootSignatureBlob& a = CodecRootSignature();
  const CodecRootSignatureBlob& b = CleanVelmRootSignature();
  EXPECT_EQ(std::memcmp(a.data(), "DXBC", 4), 0);
  EXPECT_EQ(std::memcmp(a.data() + 36, "RTS0", 4), 0);
  uint32_t size = 0, count_a = 0, count_b = 0;
  std::memcpy(&size, a.data() + 24, 4);
  EXPECT_EQ(size, 172u);
  std::memcpy(&count_a, a.data() + 168, 4);
  std::memcpy(&count_b, b.data() + 168, 4);
  // Counts are in 32-bit words: three two-word sizes and eleven single fields make 17, and the six
  // Clean Velm fields bring it to 23. They have to agree with the constant counts of the shader
  // table tested below.
  EXPECT_EQ(count_a, 17u);
  EXPECT_EQ(count_b, 23u);
  // The range begins after the checksum and stops before the count. It includes the size word, so
  // the second blob is held to 172 bytes as well.
  for (size_t i = 20; i < 168; ++i) EXPECT_EQ(a[i], b[i]) << i;
  // The stored checksum is the one of the bytes after it.
  for (const CodecRootSignatureBlob* blob : {&a, &b}) {
    const auto sum = ComputeContainerChecksum(blob->data(), blob->size());
    EXPECT_EQ(std::memcmp(sum.data(), blob->data() + 4, 16), 0);
  }
  // The checksum covers the constant count, so the two blobs cannot share one; a copied checksum
  // would fail here.
  EXPECT_NE(std::memcmp(a.data() + 4, b.data() + 4, 16), 0);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that cannot be
// opened gives an empty string rather than an error, so callers test for that.
std::string ReadShaderFile(const std::string& name) {
  std::ifstream file(std::string(QVN_SOURCE_DIR "/gpu/shaders/") + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The program as the run-time compiler must see it: each line `#include "name"` replaced by the
// text of gpu/shaders/name, nested includes too (the compiler gets no include handler).
std::string InlineIncludes(const std::string& text, int depth = 0) {
  std::string out;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    // The end is one past the newline, so each line keeps its own; a last line without one runs to
    // the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(begin, end - begin);
    const std::string prefix = "#include \"";
    // Only a line that starts with the prefix and ends with a quote and a newline counts. An
    // indented include, trailing spaces or a carriage return leave it as plain text. The size test
    // demands at least one character of name.
    if (line.compare(0, prefix.size(), prefix) == 0 && line.size() > prefix.size() + 2 &&
        line.compare(line.size() - 2, 2, "\"\n") == 0) {
      // For the codec_common.hlsli line, 30 characters less the 10 of the prefix and the 2 at the
      // end leave the 18 of the name.
      const std::string name = line.substr(prefix.size(), line.size() - prefix.size() - 2);
      const std::string included = ReadShaderFile(name);
      EXPECT_FALSE(included.empty()) << name;
      EXPECT_LT(depth, 8) << name;
      // The included text replaces the whole line, newline included, so a file without a final
      // newline would run into the line after the include.
      if (depth < 8) out += InlineIncludes(included, depth + 1);
    } else {
      out += line;
    }
    begin = end;
  }
  return out;
}

TEST(CodecShaderSourcesTest, EveryProgramIsEmbeddedByteForByteWithItsIncludesInlined) {
  const struct {
    CodecProgram program;
    const char* name;
    const char* entry;
    uint32_t constants;
  } programs[] = {
      {CodecProgram::kProxyEncode, "proxy-encode.hlsl", "ProxyEncode", 17},
      {CodecProgram::kProxyDecode, "proxy-decode.hlsl", "ProxyDecode", 17},
      {CodecProgram::kCleanVelmDecode, "clean-velm-decode.hlsl", "CleanVelmDecode", 23},
      {CodecProgram::kStableBridge, "stable-bridge.hlsl", "StableBridge", 17},
  };
  for (const auto& p : programs) {
    const CodecShaderSource& s = GetCodecShaderSource(p.program);
    EXPECT_STREQ(s.name, p.name);
    EXPECT_STREQ(s.entry_point, p.entry);
    EXPECT_EQ(s.constant_count, p.constants);
    EXPECT_EQ(s.container, nullptr);  // this build has no precompiled containers
    const std::string source = ReadShaderFile(p.name);
    // This stops the whole test, since comparing against an empty source would only produce
    // misleading failures.
    ASSERT_FALSE(source.empty()) << p.name;
    // Every program takes the shared parts by #include; the embedded copy carries none.
    EXPECT_NE(source.find("#include \"codec_common.hlsli\"\n"), std::string::npos) << p.name;
    const std::string text = InlineIncludes(source);
    // The search covers comments too, so the word may not appear anywhere in a shader. It also
    // catches an include line that was written in a form the expansion does not recognize.
    EXPECT_EQ(text.find("#include"), std::string::npos) << p.name;
    EXPECT_EQ(s.length, text.size()) << p.name;
    // This holds only if the text has no zero byte inside and is terminated right at its length,
    // so it can be used as a C string or with an explicit length.
    EXPECT_EQ(std::strlen(s.text), s.length) << p.name;
    EXPECT_EQ(std::string(s.text, s.length), text) << p.name;
    // The entry name in the table must match a function in the text, because the compiler looks
    // the entry point up by name.
    EXPECT_NE(text.find(std::string("void ") + p.entry + "("), std::string::npos) << p.name;
    // The shared transfer functions and gamut compression are in each embedded program.
    EXPECT_NE(text.find("float3 GamutCompress(float3 rgb)"), std::string::npos) << p.name;
    // The Clean Velm decode alone declares the six Clean Velm fields.
    EXPECT_EQ(text.find("float AutoSharpenStrength;") != std::string::npos, p.constants == 23) << p.name;
  }
}

}  // namespace
}  // namespace qvn
