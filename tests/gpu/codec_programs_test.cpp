// The codec programs on the CPU Vulkan driver, compiled from the module's HLSL: the encode
// against the C++ reference for every encoding, domain and HDR/SDR at odd and rescaled sizes with
// non-finite and out-of-range texels, the exposure kinds, the gamut boundary, the bridge against
// its reference and its invariants, and the two decode invariants for every encoding, domain and
// view class, plus the decode's output stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "tests/gpu/codec_programs.h"
#include "tests/gpu/codec_reference.h"
#include "tests/gpu/fp16.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class CodecProgramsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    runner_ = VulkanRunner::Create(&why).release();
    if (!runner_) skip_reason_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  void SetUp() override {
    if (!runner_) GTEST_SKIP() << "no CPU Vulkan device: " << *skip_reason_;
  }
  static VulkanRunner* runner_;
  static std::string* skip_reason_;
};
VulkanRunner* CodecProgramsTest::runner_ = nullptr;
std::string* CodecProgramsTest::skip_reason_ = nullptr;

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}
float Unit(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0xFFFFFF); }

// Game colour for an encoding: a smooth field with noise, saturated and out-of-gamut colours and,
// when `specials`, NaN, infinities, 65504 and 65505 texels at fixed places.
Texture GameColour(uint32_t w, uint32_t h, uint32_t encoding, bool hdr, bool specials, uint32_t seed) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kRgba32Float;
  t.texels.resize(size_t(w) * h * 4);
  const float range = encoding == 4 || encoding == 2 || encoding == 5 ? 1.0f
                      : encoding == 0 ? (hdr ? 3.0f : 1.0f)
                                      : 12.0f;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      const uint32_t i = y * w + x + seed * 7919;
      const float base = (float(x) / w) * 0.7f + (float(y) / h) * 0.3f;
      p[0] = range * (base * 0.8f + 0.2f * Unit(i * 3 + 0));
      p[1] = range * (base * 0.5f + 0.5f * Unit(i * 3 + 1));
      p[2] = range * ((1.0f - base) * 0.6f + 0.4f * Unit(i * 3 + 2));
      p[3] = 0.5f;
      if ((i % 11) == 3 && encoding != 4) p[0] = -0.2f * range;  // out of gamut / negative
      if ((i % 13) == 5) { p[0] = range; p[1] = 0.0f; p[2] = 0.0f; }  // saturated primary
    }
  if (specials) {
    const float cases[][3] = {{kNaN, 0.5f, 0.5f}, {kInf, 0.1f, 0.1f}, {0.2f, -kInf, 0.3f},
                              {65504.0f, 1.0f, 1.0f}, {65505.0f, 1.0f, 1.0f}, {0.3f, 0.3f, 65504.0f}};
    for (size_t c = 0; c < std::size(cases); ++c) {
      float* p = &t.texels[((c * 5 + 2) % h * w + (c * 7 + 1) % w) * 4];
      std::memcpy(p, cases[c], sizeof(cases[c]));
    }
  }
  return t;
}

CodecConstants Block(uint32_t dw, uint32_t dh, uint32_t ww, uint32_t wh, bool hdr, uint32_t encoding, uint32_t domain) {
  CodecConstants k{};
  k.DisplaySize[0] = dw;
  k.DisplaySize[1] = dh;
  k.WorkSize[0] = ww;
  k.WorkSize[1] = wh;
  k.NeuralSize[0] = ww;
  k.NeuralSize[1] = wh;
  k.HdrMode = hdr ? 1 : 0;
  k.PaperWhiteScale = 1.5f;
  k.TransferStrength = 1.0f;
  k.ColorStrength = 1.0f;
  k.PreExposure = 1.0f;
  k.PreserveNativeToneColorStrength = 1.0f;
  k.SourceEncoding = encoding;
  k.DiffuseWhiteNits = 203.0f;
  k.CorrectionDomain = domain;
  return k;
}

// Counts channels where the GPU result is not within `ulps` FP16 ulps of the FP16-rounded
// reference, the ulp taken at the texel's largest channel (float rounding differences between
// the driver and the reference are relative to the colour, not to its smallest channel);
// reports the first few.
// `floor`: an absolute difference that is always close enough.
int CompareHalf(const std::vector<float>& gpu, const std::vector<float>& ref, uint32_t w, const std::string& what,
                float ulps = 1.0f, float floor = 0.0f) {
  int bad = 0;
  for (size_t i = 0; i < gpu.size(); ++i) {
    const float expected = QuantizeHalf(ref[i]);
    const size_t t = i - i % 4;
    const float scale = std::fmax(std::fabs(ref[t]), std::fmax(std::fabs(ref[t + 1]), std::fabs(ref[t + 2])));
    const bool close = std::isfinite(expected) && std::isfinite(gpu[i]) &&
                       std::fabs(gpu[i] - expected) <= std::fmax(ulps * HalfUlp(scale), floor);
    if (!close && !WithinHalfUlps(gpu[i], expected, ulps)) {
      if (++bad <= 4)
        ADD_FAILURE() << what << ": texel (" << (i / 4) % w << ", " << (i / 4) / w << ") channel " << i % 4
                      << " gpu " << gpu[i] << " reference " << ref[i];
    }
  }
  return bad;
}

TEST_F(CodecProgramsTest, EncodeMatchesTheReferenceForEveryEncodingDomainAndRange) {
  struct Size {
    uint32_t dw, dh, ww, wh;
  } sizes[] = {{37, 23, 37, 23}, {37, 23, 29, 17}, {37, 23, 50, 31}, {37, 23, 15, 9}};  // the last: per tap
  for (const Size& s : sizes) {
    for (uint32_t encoding = 0; encoding <= 5; ++encoding) {
      for (uint32_t domain = 0; domain <= 3; ++domain) {
        for (bool hdr : {false, true}) {
          const std::string what = "size " + std::to_string(s.ww) + "x" + std::to_string(s.wh) + " encoding " +
                                   std::to_string(encoding) + " domain " + std::to_string(domain) +
                                   (hdr ? " HDR" : " SDR");
          // NaN, infinities, 65504 and 65505 among the texels, rescaled or not.
          const Texture source = GameColour(s.dw, s.dh, encoding, hdr, true, encoding * 10 + domain);
          const CodecConstants k = Block(s.dw, s.dh, s.ww, s.wh, hdr, encoding, domain);
          const std::vector<float> gpu = runner_->Run(EncodeDispatch(k, source, {}));
          const std::vector<float> ref = ReferenceEncode(k, source.texels, 0);
          // The ST 2084 exponents (78.8 and 1/0.159) amplify float rounding: 2 ulps in the PQ domain.
          EXPECT_EQ(CompareHalf(gpu, ref, s.ww, what, domain == 3 ? 2.0f : 1.0f), 0) << what;
          // Every texel is finite: the carrier within -1..1 (0..1 for legacy HDR), legacy SDR the
          // game's own sanitised values, at most 65504.
          const float limit = encoding == 0 && !hdr ? 65504.0f : 1.0f;
          int outside = 0;
          for (float v : gpu)
            if (!(std::fabs(v) <= limit) && ++outside <= 3) ADD_FAILURE() << what << ": " << v;
          EXPECT_EQ(outside, 0) << what;
          if (encoding == 0) break;  // the legacy path ignores the domain
        }
      }
    }
  }
}

TEST_F(CodecProgramsTest, EncodeSanitisesNonFiniteAndOversizedTexels) {
  // Legacy SDR keeps the game's values: 65504 stays, 65505 and non-finite texels become 0.
  Texture source;
  source.width = 6;
  source.height = 1;
  source.texels = {kNaN, 0.5f, 0.5f, 1, kInf, 0.1f, 0.1f, 1, 0.2f, -kInf, 0.3f, 1,
                   65504.0f, 1.0f, 1.0f, 1, 65505.0f, 1.0f, 1.0f, 1, 0.25f, 0.5f, 0.75f, 0.1f};
  const CodecConstants k = Block(6, 1, 6, 1, false, 0, 0);
  const std::vector<float> out = runner_->Run(EncodeDispatch(k, source, {}));
  const float expected[6][4] = {{0, 0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 1}, {65504, 1, 1, 1}, {0, 0, 0, 1}, {0.25f, 0.5f, 0.75f, 1}};
  for (int i = 0; i < 6; ++i)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[i * 4 + c], expected[i][c]) << i << "," << c;
  // Every encoding path gives 0 for them and a carrier within -1..1.
  for (uint32_t encoding = 1; encoding <= 5; ++encoding) {
    const CodecConstants e = Block(6, 1, 6, 1, true, encoding, 3);
    const std::vector<float> o = runner_->Run(EncodeDispatch(e, source, {}));
    for (int i : {0, 1, 2, 4})
      for (int c = 0; c < 3; ++c) EXPECT_EQ(o[i * 4 + c], 0.0f) << encoding << " texel " << i;
    for (float v : o) EXPECT_LE(std::fabs(v), 1.0f);
  }
}

TEST_F(CodecProgramsTest, LegacyHdrFollowsTheCapturedExposureOfEachKind) {
  struct Case {
    uint32_t kind;
    uint32_t word;
  } cases[] = {{1, FloatBits(0.25f)}, {2, FloatToHalf(2.0f)}, {3, 30000}, {4, 0x8001u /* -1 */}, {4, 12000},
               {5, 77}, {6, 0x90u /* negative */}, {6, 100}, {1, FloatBits(kNaN)}, {1, FloatBits(1e-9f)}};
  Texture source = GameColour(37, 23, 0, true, false, 5);
  for (float& v : source.texels) v *= 0.05f;  // mostly below the shoulder, so the exposure shows
  for (const Case& c : cases) {
    CodecConstants k = Block(37, 23, 37, 23, true, 0, 0);
    k.ExposureFormat = c.kind;
    k.PreExposure = 0.75f;
    std::vector<uint8_t> exposure(256, 0);
    std::memcpy(exposure.data(), &c.word, 4);
    const std::vector<float> gpu = runner_->Run(EncodeDispatch(k, source, exposure));
    EXPECT_EQ(CompareHalf(gpu, ReferenceEncode(k, source.texels, c.word), 37, "exposure kind"), 0)
        << "kind " << c.kind << " word " << c.word;
  }
  // The kind matters: a half-float 2.0 read as kind 1 is a different exposure.
  CodecConstants k = Block(37, 23, 37, 23, true, 0, 0);
  k.ExposureFormat = 2;
  std::vector<uint8_t> exposure(256, 0);
  const uint32_t word = FloatToHalf(4.0f);
  std::memcpy(exposure.data(), &word, 4);
  const std::vector<float> a = runner_->Run(EncodeDispatch(k, source, exposure));
  k.ExposureFormat = 0;
  const std::vector<float> b = runner_->Run(EncodeDispatch(k, source, exposure));
  EXPECT_NE(a, b);
}

TEST_F(CodecProgramsTest, GamutBoundaryMapsOntoTheBt709Triangle) {
  // Colours on the locus polygon's boundary: after compression their chromaticity lies on the
  // BT.709 triangle, so the smallest linear channel is 0 (relative to the largest); a colour near
  // the centre is almost unchanged.
  int checked = 0;
  for (int hue = 0; hue < 24; ++hue) {
    const float angle = hue * 6.2831853f / 24.0f;
    // Walk outward from white until the chromaticity leaves the polygon; the last inside point is
    // on the boundary.
    F3 last{};
    bool have = false;
    bool left = false;
    for (float r = 0.0f; r < 60.0f; r += 0.002f * (1.0f + r)) {
      const F3 c{1.0f + r * std::cos(angle), 1.0f + r * std::sin(angle), 1.0f - r * (std::cos(angle) + std::sin(angle))};
      float l, s;
      GamutChromaticity(c, &l, &s);
      if (!InsideLocusPolygon(l, s)) {
        left = true;
        break;
      }
      last = c;
      have = true;
    }
    if (!have || !left) continue;
    const F3 g = GamutCompress(last);
    const float mx = std::fmax(g.x, std::fmax(g.y, g.z));
    const float mn = std::fmin(g.x, std::fmin(g.y, g.z));
    const float mn_in = std::fmin(last.x, std::fmin(last.y, last.z));
    if (mn_in >= 0.0f) continue;  // inside BT.709 already
    EXPECT_NEAR(mn / mx, 0.0f, 0.02f) << "hue " << hue;
    ++checked;
  }
  EXPECT_GT(checked, 6);
  // A colour inside BT.709 keeps its luminance-like sum and stays inside.
  const F3 inside = GamutCompress(F3{0.5f, 0.52f, 0.49f});
  EXPECT_GT(std::fmin(inside.x, std::fmin(inside.y, inside.z)), 0.4f);

  // The same colours through the program (linear scRGB, linear domain) agree with the reference.
  Texture source;
  source.width = 24;
  source.height = 1;
  for (int hue = 0; hue < 24; ++hue) {
    const float angle = hue * 6.2831853f / 24.0f;
    source.texels.insert(source.texels.end(), {1.0f + 1.5f * std::cos(angle), 1.0f + 1.5f * std::sin(angle),
                                               1.0f - 1.5f * (std::cos(angle) + std::sin(angle)), 1.0f});
  }
  const CodecConstants k = Block(24, 1, 24, 1, true, 3, 1);
  EXPECT_EQ(CompareHalf(runner_->Run(EncodeDispatch(k, source, {})), ReferenceEncode(k, source.texels, 0), 24, "gamut"), 0);
}

Texture Carrier(uint32_t w, uint32_t h, uint32_t seed, float lo, float hi) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kRgba16Float;
  for (uint32_t i = 0; i < w * h; ++i) {
    for (int c = 0; c < 3; ++c) t.texels.push_back(QuantizeHalf(lo + (hi - lo) * Unit(seed * 100003 + i * 3 + c)));
    t.texels.push_back(1.0f);
  }
  return t;
}

CodecConstants BridgeBlock(uint32_t w, uint32_t h, bool hdr, uint32_t encoding, uint32_t domain, float strength,
                           float detail, float guard) {
  CodecConstants k = Block(w, h, w, h, hdr, encoding, domain);
  k.TransferStrength = strength;
  k.ColorStrength = detail;
  k.PaperWhiteScale = guard;
  return k;
}

TEST_F(CodecProgramsTest, BridgeMatchesTheReferenceAndKeepsItsInvariants) {
  struct Case {
    bool hdr;
    uint32_t encoding, domain;
  } cases[] = {{false, 0, 0}, {true, 0, 0}, {true, 4, 1}, {true, 4, 2}, {true, 4, 3}, {true, 1, 0}};
  for (const Case& c : cases) {
    const std::string what = "encoding " + std::to_string(c.encoding) + " domain " + std::to_string(c.domain);
    const Texture proxy = Carrier(37, 23, 1, 0.0f, 1.0f);
    Texture source = Carrier(37, 23, 2, 0.0f, 1.0f);
    source.texels[4 * 40] = kNaN;  // a non-finite Source texel falls back to the Proxy texel
    source.texels[4 * 90 + 1] = kInf;
    for (float guard : {0.0f, 1.0f}) {
      const CodecConstants k = BridgeBlock(37, 23, c.hdr, c.encoding, c.domain, 0.7f, 0.4f, guard);
      const std::vector<float> gpu = runner_->Run(BridgeDispatch(k, source, proxy));
      EXPECT_EQ(CompareHalf(gpu, ReferenceBridge(k, source.texels, proxy.texels), 37, what, 2.0f), 0) << what;
    }
    // Source equal to Proxy gives Proxy; strength 0 gives Source.
    const Texture clean = Carrier(37, 23, 2, 0.0f, 1.0f);
    const CodecConstants k = BridgeBlock(37, 23, c.hdr, c.encoding, c.domain, 0.9f, 0.5f, 1.0f);
    EXPECT_EQ(CompareHalf(runner_->Run(BridgeDispatch(k, proxy, proxy)), proxy.texels, 37, what + " S=P", 2.0f), 0);
    const CodecConstants none = BridgeBlock(37, 23, c.hdr, c.encoding, c.domain, 0.0f, 0.5f, 1.0f);
    EXPECT_EQ(CompareHalf(runner_->Run(BridgeDispatch(none, clean, proxy)), clean.texels, 37, what + " s=0", 2.0f), 0);
  }
}

// ---- decode ----

struct ViewClass {
  const char* name;
  TexelFormat format;
  uint32_t view_format;  // DXGI, for the flags word
  float lo, hi;
};
const ViewClass kViews[] = {
    {"float", TexelFormat::kRgba16Float, dxgi::kR16G16B16A16Float, 0.0f, 0.0f},
    {"UNORM", TexelFormat::kRgba8Unorm, dxgi::kR8G8B8A8Unorm, 0.0f, 1.0f},
    {"SNORM", TexelFormat::kRgba8Snorm, dxgi::kR8G8B8A8Snorm, -1.0f, 1.0f},
};

// An Original in the view's storage, in the range the encoding uses.
Texture OriginalFor(const ViewClass& v, uint32_t encoding, bool hdr, uint32_t w, uint32_t h) {
  Texture t = GameColour(w, h, encoding, hdr, false, 77 + encoding);
  t.format = v.format;
  for (size_t i = 0; i < t.texels.size(); ++i) {
    float x = t.texels[i];
    if (v.format == TexelFormat::kRgba8Unorm) x = UnormByte(std::fmin(std::fmax(x, 0.0f), 1.0f)) / 255.0f;
    else if (v.format == TexelFormat::kRgba8Snorm) x = SnormByte(std::fmin(std::fmax(x, -1.0f), 1.0f)) / 127.0f;
    else x = QuantizeHalf(x);
    t.texels[i] = x;
  }
  return t;
}

struct DecodeRun {
  Texture original;
  Texture proxy;
  CodecConstants k;
};

DecodeRun Prepare(VulkanRunner* runner, const ViewClass& v, uint32_t encoding, bool hdr, uint32_t domain, uint32_t dw,
                  uint32_t dh, uint32_t ww, uint32_t wh) {
  DecodeRun r;
  r.original = OriginalFor(v, encoding, hdr, dw, dh);
  r.k = Block(dw, dh, ww, wh, hdr, encoding, domain);
  r.k.PreserveNativeToneColor = PackCodecFlags(v.view_format, false, 0, 0.0f, 0.0f);
  const std::vector<float> color = runner->Run(EncodeDispatch(r.k, r.original, {}));
  r.proxy = AsHalfTexture(color, ww, wh);
  return r;
}

int CompareToOriginal(const std::vector<float>& out, const Texture& original, const ViewClass& v, const std::string& what) {
  int bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const float o = original.texels[i];
    const bool ok = v.format == TexelFormat::kRgba16Float ? WithinHalfUlps(out[i], QuantizeHalf(o), 1.0f)
                                                          : std::fabs(out[i] - o) <= 0.5f / 127.0f;
    if (!ok && ++bad <= 4) ADD_FAILURE() << what << " texel " << i / 4 << " channel " << i % 4 << ": " << out[i] << " vs " << o;
  }
  return bad;
}

TEST_F(CodecProgramsTest, DecodeOfAnUnchangedResultGivesBackOriginal) {
  CleanVelmValues cv;
  cv.strength = 0.8f;
  cv.detail_retention = 0.3f;
  cv.auto_sharpen = 0.4f;
  cv.residual_shadow = 1.6f;
  cv.residual_light = 0.5f;
  cv.glow_suppression = 0.7f;
  for (const ViewClass& v : kViews) {
    for (uint32_t encoding = 0; encoding <= 5; ++encoding) {
      for (uint32_t domain = 0; domain <= 3; ++domain) {
        for (bool hdr : {false, true}) {
          for (bool rescaled : {false, true}) {
            const std::string what = std::string(v.name) + " encoding " + std::to_string(encoding) + " domain " +
                                     std::to_string(domain) + (hdr ? " HDR" : " SDR") + (rescaled ? " rescaled" : "");
            DecodeRun r = Prepare(runner_, v, encoding, hdr, domain, 37, 23, rescaled ? 26 : 37, rescaled ? 16 : 23);
            r.k.TransferStrength = 2.5f;
            r.k.ColorStrength = 1.0f;
            r.k.PreserveNativeToneColor = PackCodecFlags(v.view_format, false, 0, 0.0f, 2.0f);
            const std::vector<float> plain = runner_->Run(
                DecodeDispatch(DecodeProgram::kProxyDecode, r.k, r.proxy, r.original, r.proxy, {}, v.format));
            EXPECT_EQ(CompareToOriginal(plain, r.original, v, what + " proxy-decode"), 0);
            const CodecConstants kc = FillCleanVelmConstants(CodecExtents{}, CodecDispatchValues{}, cv);
            CodecConstants k = r.k;
            std::memcpy(&k.CleanVelmStrength, &kc.CleanVelmStrength, 24);
            const std::vector<float> cleaned = runner_->Run(
                DecodeDispatch(DecodeProgram::kCleanVelm, k, r.proxy, r.original, r.proxy, {}, v.format));
            EXPECT_EQ(CompareToOriginal(cleaned, r.original, v, what + " Clean Velm"), 0);
            if (encoding == 0) break;
          }
        }
      }
    }
  }
}

TEST_F(CodecProgramsTest, DecodeWithoutTransferOrColourStrengthGivesOriginalWhateverTheResult) {
  for (const ViewClass& v : kViews) {
    for (uint32_t encoding = 0; encoding <= 5; ++encoding) {
      for (uint32_t domain : {0u, 2u, 3u}) {
        for (bool preserve : {false, true}) {
          const std::string what = std::string(v.name) + " encoding " + std::to_string(encoding) + " domain " +
                                   std::to_string(domain) + (preserve ? " preserve" : "");
          DecodeRun r = Prepare(runner_, v, encoding, true, domain, 37, 23, 37, 23);
          r.k.TransferStrength = 0.0f;
          r.k.ColorStrength = 0.0f;
          r.k.PreserveNativeToneColor = PackCodecFlags(v.view_format, preserve, 0, 0.0f, 3.0f);
          r.k.PreserveNativeToneColorStrength = 1.0f;
          Texture neural = Carrier(37, 23, 9, -0.2f, 1.0f);
          neural.texels[8] = kNaN;
          EXPECT_EQ(CompareToOriginal(runner_->Run(DecodeDispatch(DecodeProgram::kProxyDecode, r.k, neural, r.original,
                                                                 r.proxy, {}, v.format)),
                                      r.original, v, what),
                    0);
          CodecConstants k = r.k;
          k.CleanVelmStrength = 1.0f;
          k.AutoSharpenStrength = 0.5f;
          k.ResidualShadow = 2.0f;
          k.ResidualLight = 2.0f;
          EXPECT_EQ(CompareToOriginal(runner_->Run(DecodeDispatch(DecodeProgram::kCleanVelm, k, neural, r.original,
                                                                 r.proxy, {}, v.format)),
                                      r.original, v, what + " Clean Velm"),
                    0);
          if (encoding == 0) break;
        }
      }
    }
  }
}

TEST_F(CodecProgramsTest, DecodeTransfersTheNeuralChange) {
  // A uniformly brighter neural result brightens the decoded colour, for each encoding; the
  // colour strength alone moves only the chroma of the change.
  for (uint32_t encoding = 0; encoding <= 5; ++encoding) {
    DecodeRun r = Prepare(runner_, kViews[0], encoding, true, 1, 37, 23, 37, 23);
    Texture neural = r.proxy;
    for (size_t i = 0; i < neural.texels.size(); ++i)
      if (i % 4 != 3) neural.texels[i] = QuantizeHalf(std::fmin(neural.texels[i] + 0.05f, 1.0f));
    const std::vector<float> out = runner_->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, r.k, neural, r.original, r.proxy, {}, TexelFormat::kRgba16Float));
    double before = 0, after = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 4 == 3) continue;
      before += r.original.texels[i];
      after += out[i];
    }
    EXPECT_GT(after, before * 1.001 + 1e-3) << "encoding " << encoding;
    // Alpha comes from Original.
    EXPECT_EQ(out[3], r.original.texels[3]);
  }
}

TEST_F(CodecProgramsTest, DecodeCarriesTheNeuralColourIntoTheGameEncoding) {
  // A neural result that is the encode of another colour (here: grey, which the gamut compression
  // leaves alone, at 0.8 times the value) is decoded, at full strengths, into that colour in the
  // game's own encoding: each way back (the curve of the correction domain, the bounded range,
  // the game encoding, the legacy shoulder) undoes its way in. Both decode programs, every
  // encoding and domain.
  struct Range {
    uint32_t encoding;
    bool hdr;
    float lo, hi;
  };
  const Range ranges[] = {{0, false, 0.02f, 0.95f}, {0, true, 0.02f, 2.5f}, {1, true, 0.001f, 3.0f},
                          {2, true, 0.002f, 0.95f}, {3, true, 0.001f, 3.0f}, {4, true, 0.05f, 0.75f},
                          {5, true, 0.002f, 0.95f}};
  const uint32_t w = 37, h = 23;
  for (const Range& range : ranges) {
    for (uint32_t domain = 1; domain <= 3; ++domain) {
      Texture original, target;
      for (Texture* t : {&original, &target}) {
        t->width = w;
        t->height = h;
        t->format = TexelFormat::kRgba16Float;
        t->texels.resize(size_t(w) * h * 4);
      }
      for (uint32_t i = 0; i < w * h; ++i) {
        const float g = range.lo + (range.hi - range.lo) * float(i) / float(w * h - 1);
        for (int c = 0; c < 4; ++c) {
          original.texels[i * 4 + c] = c == 3 ? 1.0f : QuantizeHalf(g);
          target.texels[i * 4 + c] = c == 3 ? 1.0f : QuantizeHalf(0.8f * g);
        }
      }
      CodecConstants k = Block(w, h, w, h, range.hdr, range.encoding, domain);
      k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 0, 0.0f, 0.0f);
      const Texture proxy = AsHalfTexture(runner_->Run(EncodeDispatch(k, original, {})), w, h);
      const Texture neural = AsHalfTexture(runner_->Run(EncodeDispatch(k, target, {})), w, h);
      for (DecodeProgram program : {DecodeProgram::kProxyDecode, DecodeProgram::kCleanVelm}) {
        const std::string what = "encoding " + std::to_string(range.encoding) + (range.hdr ? " HDR" : " SDR") +
                                 " domain " + std::to_string(domain) +
                                 (program == DecodeProgram::kCleanVelm ? " Clean Velm" : " proxy-decode");
        // Clean Velm at neutral values keeps the residual as it is (low + high).
        CodecConstants kd = k;
        kd.ResidualShadow = 1.0f;
        kd.ResidualLight = 1.0f;
        const std::vector<float> out =
            runner_->Run(DecodeDispatch(program, kd, neural, original, proxy, {}, TexelFormat::kRgba16Float));
        int bad = 0;
        for (size_t i = 0; i < out.size(); ++i) {
          if (i % 4 == 3) continue;
          const float expected = target.texels[i];
          if (std::fabs(out[i] - expected) > 0.02f * std::fabs(expected) + 0.002f && ++bad <= 3)
            ADD_FAILURE() << what << ": texel " << i / 4 << " channel " << i % 4 << " gives " << out[i] << " for "
                          << expected << " (original " << original.texels[i] << ")";
        }
        EXPECT_EQ(bad, 0) << what;
      }
    }
  }
}

TEST_F(CodecProgramsTest, CleanVelmBlursTheResidualOverItsClampedNeighbourhood) {
  // Legacy SDR adds the residual (result - encoded input) to Original as it is; at full cleanup
  // strength, no detail retention and neutral multipliers the Clean Velm residual is the
  // 1 2 1 / 2 4 2 / 1 2 1 mean of the residuals around the pixel, with the neighbours clamped to
  // the display extent. Sizes with partial groups and seams between groups in both directions.
  for (const auto& size : {std::pair<uint32_t, uint32_t>{37, 23}, {40, 33}}) {
    const uint32_t w = size.first, h = size.second;
    const Texture original = Carrier(w, h, 5, 0.1f, 0.9f);
    const Texture proxy = Carrier(w, h, 6, 0.2f, 0.8f);
    Texture neural = proxy;
    for (size_t i = 0; i < neural.texels.size(); ++i)
      if (i % 4 != 3) neural.texels[i] = QuantizeHalf(proxy.texels[i] + 0.2f * (Unit(uint32_t(i) * 5 + 1) - 0.5f));
    CodecConstants k = Block(w, h, w, h, false, 0, 0);
    k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 0, 0.0f, 0.0f);
    k.CleanVelmStrength = 1.0f;
    k.CleanVelmDetailRetention = 0.0f;
    k.ResidualShadow = 1.0f;
    k.ResidualLight = 1.0f;
    const std::vector<float> out =
        runner_->Run(DecodeDispatch(DecodeProgram::kCleanVelm, k, neural, original, proxy, {}, TexelFormat::kRgba16Float));
    int bad = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          float low = 0.0f;
          for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i) {
              const uint32_t qx = uint32_t(std::clamp(int(x) + i, 0, int(w) - 1));
              const uint32_t qy = uint32_t(std::clamp(int(y) + j, 0, int(h) - 1));
              const size_t t = (size_t(qy) * w + qx) * 4 + c;
              low += (neural.texels[t] - proxy.texels[t]) * float((i == 0 ? 2 : 1) * (j == 0 ? 2 : 1));
            }
          const size_t t = (size_t(y) * w + x) * 4 + c;
          const float expected = original.texels[t] + low * 0.0625f;
          if (std::fabs(out[t] - expected) > 1e-3f && ++bad <= 3)
            ADD_FAILURE() << w << "x" << h << " texel (" << x << ", " << y << ") channel " << c << ": " << out[t]
                          << " for " << expected;
        }
    EXPECT_EQ(bad, 0) << w << "x" << h;
  }
}

TEST_F(CodecProgramsTest, DecodeOutputStageRangeAndLut) {
  // UNORM view: a change that takes (0.9, 0.5, 0.2) to (1.3, 0.5, 0.2) is pulled toward its
  // luminance so that the brightest channel is 1 (legacy SDR, where the change adds directly).
  Texture original;
  original.width = 1;
  original.height = 1;
  original.format = TexelFormat::kRgba8Unorm;
  original.texels = {UnormByte(0.9f) / 255.0f, UnormByte(0.5f) / 255.0f, UnormByte(0.2f) / 255.0f, 1.0f};
  CodecConstants k = Block(1, 1, 1, 1, false, 0, 0);
  k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR8G8B8A8Unorm, false, 0, 0.0f, 0.0f);
  Texture proxy = AsHalfTexture({0.5f, 0.5f, 0.5f, 1.0f}, 1, 1);
  Texture neural = AsHalfTexture({0.5f + 0.4f, 0.5f, 0.5f, 1.0f}, 1, 1);
  const float o[3] = {original.texels[0] + 0.4f, original.texels[1], original.texels[2]};
  // The change splits into luminance and colour; with both strengths 1 it is added whole.
  const float y = 0.212639004f * o[0] + 0.715169013f * o[1] + 0.0721919984f * o[2];
  const float m = o[0];
  const float f = (1.0f - y) / (m - y);
  std::vector<float> out =
      runner_->Run(DecodeDispatch(DecodeProgram::kProxyDecode, k, neural, original, proxy, {}, TexelFormat::kRgba8Unorm));
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c], y + (o[c] - y) * f, 1.0f / 255.0f) << c;
  EXPECT_NEAR(out[0], 1.0f, 1.0f / 255.0f);

  // Float view, no change: LUT 3 at full strength desaturates by 35 %; strength bits 0 do not.
  Texture f16 = AsHalfTexture({0.8f, 0.4f, 0.2f, 1.0f}, 1, 1);
  k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 3, 1.0f, 0.0f);
  out = runner_->Run(DecodeDispatch(DecodeProgram::kProxyDecode, k, proxy, f16, proxy, {}, TexelFormat::kRgba16Float));
  const float fy = 0.212639004f * 0.8f + 0.715169013f * 0.4f + 0.0721919984f * 0.2f;
  EXPECT_NEAR(out[0], 0.8f + (fy - 0.8f) * 0.35f, 1e-3f);
  EXPECT_NEAR(out[2], 0.2f + (fy - 0.2f) * 0.35f, 1e-3f);
  k.PreserveNativeToneColor = (3u << 8);
  out = runner_->Run(DecodeDispatch(DecodeProgram::kProxyDecode, k, proxy, f16, proxy, {}, TexelFormat::kRgba16Float));
  EXPECT_EQ(out[0], QuantizeHalf(0.8f));
}


// ---- the decode's behaviours, each against the reference and on its own terms ----

Texture Filled(uint32_t w, uint32_t h, TexelFormat format, F3 (*colour)(uint32_t x, uint32_t y)) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = format;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const F3 c = colour(x, y);
      const float v[4] = {c.x, c.y, c.z, 1.0f};
      for (float f : v) t.texels.push_back(format == TexelFormat::kRgba16Float ? QuantizeHalf(f) : f);
    }
  return t;
}

// The neural result: the encoded input with `add` added to every carrier channel.
Texture Shifted(const Texture& proxy, F3 add) {
  Texture t = proxy;
  for (size_t i = 0; i < t.texels.size(); i += 4) {
    t.texels[i] = QuantizeHalf(t.texels[i] + add.x);
    t.texels[i + 1] = QuantizeHalf(t.texels[i + 1] + add.y);
    t.texels[i + 2] = QuantizeHalf(t.texels[i + 2] + add.z);
  }
  return t;
}

// The decoded colour minus Original, summed over the channels and texels.
double SummedChange(const std::vector<float>& out, const Texture& original) {
  double sum = 0;
  for (size_t i = 0; i < out.size(); ++i)
    if (i % 4 != 3) sum += double(out[i]) - double(original.texels[i]);
  return sum;
}

TEST_F(CodecProgramsTest, DecodeFollowsTheCapturedExposure) {
  // Legacy HDR: the effective paper white w = PaperWhiteScale * PreExposure / e sets where the
  // game colour sits on the carrier's curve. The same carrier change becomes w * (decode(encode(o / w)
  // + change) - o / w) in the game's colour, which grows with w: a lower exposure gives a larger
  // change, no exposure the fixed paper white's.
  const uint32_t w = 37, h = 23;
  const Texture original = Filled(w, h, TexelFormat::kRgba16Float, [](uint32_t x, uint32_t y) {
    return F3{0.02f + 0.25f * float(x) / 37.0f, 0.03f + 0.2f * float(y) / 23.0f, 0.1f};
  });
  CodecConstants k = Block(w, h, w, h, true, 0, 0);
  k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 0, 0.0f, 0.0f);
  const Texture proxy = AsHalfTexture(runner_->Run(EncodeDispatch(k, original, {})), w, h);
  const Texture neural = Shifted(proxy, F3{0.05f, 0.05f, 0.05f});
  struct Case {
    uint32_t kind;
    float exposure;  // effective paper white 1.5 / exposure
  } cases[] = {{1, 0.5f}, {0, 0.0f}, {1, 2.0f}};
  double previous = 0;
  for (size_t c = 0; c < std::size(cases); ++c) {
    CodecConstants kc = k;
    kc.ExposureFormat = cases[c].kind;
    const uint32_t word = FloatBits(cases[c].exposure);
    std::vector<uint8_t> exposure(256, 0);
    std::memcpy(exposure.data(), &word, 4);
    const std::vector<float> out = runner_->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, kc, neural, original, proxy, exposure, TexelFormat::kRgba16Float));
    const std::string what = "exposure kind " + std::to_string(cases[c].kind) + " " + std::to_string(cases[c].exposure);
    EXPECT_EQ(CompareHalf(out, ReferenceDecode(kc, neural.texels, original.texels, proxy.texels, word), w, what), 0);
    const double change = SummedChange(out, original);
    EXPECT_GT(change, 0.0) << what;
    if (c > 0) EXPECT_LT(change, previous * 0.9) << what << ": a higher effective exposure gives a smaller change";
    previous = change;
  }
}

TEST_F(CodecProgramsTest, RescaledDecodesMatchTheReference) {
  // A neural result that differs from the encoded input, at a work extent below the display
  // extent (the residual's group-shared tile), above it (converted per tap) and with a neural
  // area smaller than the work extent (per tap, taps of their own), at sizes with partial groups:
  // proxy-decode and the Clean Velm decode at neutral values (its residual as it is) both give the
  // reference's colour, for the legacy path and encodings and domains of the encoding path.
  struct Size {
    uint32_t dw, dh, ww, wh, nw, nh;
  } sizes[] = {{37, 23, 26, 16, 26, 16}, {40, 33, 27, 22, 27, 22}, {37, 23, 50, 31, 50, 31}, {37, 23, 26, 16, 20, 12}};
  struct Case {
    uint32_t encoding;
    bool hdr;
    uint32_t domain;
  } cases[] = {{0, true, 0}, {1, true, 1}, {2, true, 3}, {4, true, 3}, {4, true, 1}, {5, true, 2}};
  for (const Size& z : sizes) {
    for (const Case& c : cases) {
      const std::string what = std::to_string(z.ww) + "x" + std::to_string(z.wh) + " neural " + std::to_string(z.nw) +
                               "x" + std::to_string(z.nh) + " encoding " + std::to_string(c.encoding) + " domain " +
                               std::to_string(c.domain);
      DecodeRun r = Prepare(runner_, kViews[0], c.encoding, c.hdr, c.domain, z.dw, z.dh, z.ww, z.wh);
      // ST 2084 below 0.6, where the bounded range's inverse keeps float rounding within an ulp.
      if (c.encoding == 4) {
        for (size_t i = 0; i < r.original.texels.size(); ++i)
          if (i % 4 != 3) r.original.texels[i] = QuantizeHalf(r.original.texels[i] * 0.6f);
        r.proxy = AsHalfTexture(runner_->Run(EncodeDispatch(r.k, r.original, {})), z.ww, z.wh);
      }
      r.k.NeuralSize[0] = z.nw;
      r.k.NeuralSize[1] = z.nh;
      // The neural result over its own area (the reference reads it at that size).
      Texture neural;
      neural.width = z.nw;
      neural.height = z.nh;
      neural.format = TexelFormat::kRgba16Float;
      for (uint32_t y = 0; y < z.nh; ++y)
        for (uint32_t x = 0; x < z.nw; ++x)
          for (int ch = 0; ch < 4; ++ch) {
            const float p = r.proxy.texels[(size_t(y) * z.ww + x) * 4 + ch];
            const float shift = 0.1f * (Unit((y * z.nw + x) * 4 + ch + 3) - 0.5f);
            neural.texels.push_back(ch == 3 ? 1.0f : QuantizeHalf(std::fmin(std::fmax(p + shift, 0.0f), 1.0f)));
          }
      const std::vector<float> ref = ReferenceDecode(r.k, neural.texels, r.original.texels, r.proxy.texels, 0);
      const float ulps = c.domain == 3 ? 2.0f : 1.0f;
      // The ST 2084 encode's slope grows without bound toward black, where the float rounding of
      // two implementations of its light differs by more than an ulp of the signal: a quarter of
      // a 10-bit step is close enough there.
      const float floor = c.encoding == 4 ? 0.25f / 1023.0f : 0.0f;
      EXPECT_EQ(CompareHalf(runner_->Run(DecodeDispatch(DecodeProgram::kProxyDecode, r.k, neural, r.original, r.proxy,
                                                        {}, TexelFormat::kRgba16Float)),
                            ref, z.dw, what + " proxy-decode", ulps, floor),
                0);
      CodecConstants kc = r.k;
      kc.ResidualShadow = 1.0f;
      kc.ResidualLight = 1.0f;
      EXPECT_EQ(CompareHalf(runner_->Run(DecodeDispatch(DecodeProgram::kCleanVelm, kc, neural, r.original, r.proxy, {},
                                                        TexelFormat::kRgba16Float)),
                            ref, z.dw, what + " Clean Velm", ulps, floor),
                0);
    }
  }
}

TEST_F(CodecProgramsTest, DecodeTransfersDetailOnlyUnderThePreserveFlag) {
  // Legacy SDR adds the transferred change to Original as it is. The carrier change (0.1, -0.05,
  // 0.02) is its luminance (detail) plus the rest (colour): with the preserve flag only the
  // detail goes, scaled by TransferStrength * PreserveNativeToneColorStrength; without it both
  // go, scaled by TransferStrength and ColorStrength.
  const uint32_t w = 19, h = 7;
  const Texture original = Filled(w, h, TexelFormat::kRgba16Float, [](uint32_t x, uint32_t y) {
    return F3{0.3f + 0.02f * float(x), 0.4f, 0.5f - 0.03f * float(y)};
  });
  const Texture proxy = Filled(w, h, TexelFormat::kRgba16Float, [](uint32_t x, uint32_t) {
    return F3{0.4f, 0.45f + 0.01f * float(x), 0.5f};
  });
  const F3 add{0.1f, -0.05f, 0.02f};
  const float luma = 0.212639004f * add.x + 0.715169013f * add.y + 0.0721919984f * add.z;
  const Texture neural = Shifted(proxy, add);
  struct Case {
    bool preserve;
    float transfer, colour, preserve_strength;
    F3 expected;  // the change each texel gets
  } cases[] = {
      {false, 1.0f, 1.0f, 1.0f, add},
      {false, 1.0f, 0.0f, 1.0f, F3{luma, luma, luma}},
      {true, 1.0f, 1.0f, 1.0f, F3{luma, luma, luma}},
      {true, 2.0f, 1.0f, 0.25f, F3{0.5f * luma, 0.5f * luma, 0.5f * luma}},
      {true, 1.0f, 1.0f, 0.0f, F3{0, 0, 0}},
  };
  for (const Case& c : cases) {
    CodecConstants k = Block(w, h, w, h, false, 0, 0);
    k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, c.preserve, 0, 0.0f, 0.0f);
    k.TransferStrength = c.transfer;
    k.ColorStrength = c.colour;
    k.PreserveNativeToneColorStrength = c.preserve_strength;
    const std::string what = std::string(c.preserve ? "preserve" : "no preserve") + " strength " +
                             std::to_string(c.transfer) + "/" + std::to_string(c.colour) + "/" +
                             std::to_string(c.preserve_strength);
    const std::vector<float> out = runner_->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, k, neural, original, proxy, {}, TexelFormat::kRgba16Float));
    EXPECT_EQ(CompareHalf(out, ReferenceDecode(k, neural.texels, original.texels, proxy.texels, 0), w, what), 0);
    int bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 4 == 3) continue;
      const float e = (i % 4 == 0 ? c.expected.x : i % 4 == 1 ? c.expected.y : c.expected.z);
      if (std::fabs(out[i] - original.texels[i] - e) > 2e-3f && ++bad <= 3)
        ADD_FAILURE() << what << ": channel " << i % 4 << " changes by " << out[i] - original.texels[i] << " for " << e;
    }
    EXPECT_EQ(bad, 0) << what;
  }
}

TEST_F(CodecProgramsTest, DecodeCouplingTintsTheDetailFromOneOn) {
  // A grey carrier change (detail only) on a reddish game colour: a coupling below 1.0 (packed
  // below 10) leaves the detail grey; from 1.0 on it is blended toward detail * colour /
  // luminance(colour) by coupling / 3, so red gains more and blue less, the more the coupling.
  const uint32_t w = 9, h = 5;
  const F3 o{0.6f, 0.3f, 0.2f};
  const Texture original = Filled(w, h, TexelFormat::kRgba16Float, [](uint32_t, uint32_t) { return F3{0.6f, 0.3f, 0.2f}; });
  const Texture proxy = Filled(w, h, TexelFormat::kRgba16Float, [](uint32_t, uint32_t) { return F3{0.4f, 0.4f, 0.4f}; });
  const Texture neural = Shifted(proxy, F3{0.1f, 0.1f, 0.1f});
  const float oq[3] = {QuantizeHalf(o.x), QuantizeHalf(o.y), QuantizeHalf(o.z)};
  const float y = 0.212639004f * oq[0] + 0.715169013f * oq[1] + 0.0721919984f * oq[2];
  const float detail = 0.212639004f * (neural.texels[0] - proxy.texels[0]) +
                       0.715169013f * (neural.texels[1] - proxy.texels[1]) +
                       0.0721919984f * (neural.texels[2] - proxy.texels[2]);
  struct Case {
    float coupling;
    float blend;  // how far the detail goes toward the tinted detail
  } cases[] = {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.94f, 0.0f}, {1.0f, 1.0f / 3.0f}, {2.0f, 2.0f / 3.0f}, {3.0f, 1.0f}};
  for (const Case& c : cases) {
    CodecConstants k = Block(w, h, w, h, false, 0, 0);
    k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 0, 0.0f, c.coupling);
    const std::string what = "coupling " + std::to_string(c.coupling);
    const std::vector<float> out = runner_->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, k, neural, original, proxy, {}, TexelFormat::kRgba16Float));
    EXPECT_EQ(CompareHalf(out, ReferenceDecode(k, neural.texels, original.texels, proxy.texels, 0), w, what), 0);
    for (int ch = 0; ch < 3; ++ch) {
      const float expected = oq[ch] + detail * (1.0f + (oq[ch] / y - 1.0f) * c.blend);
      EXPECT_NEAR(out[ch], expected, 2e-3f) << what << " channel " << ch;
    }
  }
}

TEST_F(CodecProgramsTest, DecodeCreativeLutsGiveTheirOwnCurves) {
  // No neural change: the output is the LUT applied to Original with the packed strength. 1 warm
  // (red x 1.06, blue x 0.9), 2 cool (red x 0.92, blue x 1.08), 4 split tone (cool in the shadows,
  // red x 0.94 and blue x 1.06 at luminance 0, warm in the highlights, the reverse at 1).
  const Texture original = AsHalfTexture({0.05f, 0.0f, 0.05f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 3, 1);
  const Texture proxy = AsHalfTexture({0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f}, 3, 1);
  struct Case {
    uint32_t lut;
    float strength;
    float red[3], blue[3];  // the gains of red and blue for the three texels (luminance ~0, 0.5, 1)
  } cases[] = {
      {1, 1.0f, {1.06f, 1.06f, 1.06f}, {0.9f, 0.9f, 0.9f}},
      {2, 1.0f, {0.92f, 0.92f, 0.92f}, {1.08f, 1.08f, 1.08f}},
      {4, 1.0f, {0.94f, 1.0f, 1.06f}, {1.06f, 1.0f, 0.94f}},
      {1, 0.5f, {1.03f, 1.03f, 1.03f}, {0.95f, 0.95f, 0.95f}},
      {4, 0.5f, {0.97f, 1.0f, 1.03f}, {1.03f, 1.0f, 0.97f}},
  };
  for (const Case& c : cases) {
    CodecConstants k = Block(3, 1, 3, 1, false, 0, 0);
    k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, c.lut, c.strength, 0.0f);
    const std::string what = "LUT " + std::to_string(c.lut) + " at " + std::to_string(c.strength);
    const std::vector<float> out = runner_->Run(
        DecodeDispatch(DecodeProgram::kProxyDecode, k, proxy, original, proxy, {}, TexelFormat::kRgba16Float));
    EXPECT_EQ(CompareHalf(out, ReferenceDecode(k, proxy.texels, original.texels, proxy.texels, 0), 3, what), 0);
    for (int t = 0; t < 3; ++t) {
      const float* o = &original.texels[t * 4];
      // The luminance of the dark texel is 0.014: its split-tone gains are within 0.002 of the ends.
      EXPECT_NEAR(out[t * 4 + 0], o[0] * c.red[t], 2e-3f + 2e-3f * o[0]) << what << " texel " << t;
      EXPECT_NEAR(out[t * 4 + 1], o[1], 1e-3f) << what << " texel " << t;
      EXPECT_NEAR(out[t * 4 + 2], o[2] * c.blue[t], 2e-3f + 2e-3f * o[2]) << what << " texel " << t;
    }
  }
}

TEST_F(CodecProgramsTest, BridgeTakesNonFiniteAndOversizedProxyTexelsAsZero) {
  // Proxy texels with NaN, infinities or 65505 are sanitised to 0 before the conversion, 65504
  // stays; the bridge's result is finite everywhere and as the reference has it. The Proxy is
  // uploaded as 32-bit floats, so that 65505 reaches the program.
  Texture proxy = Carrier(37, 23, 3, 0.0f, 1.0f);
  proxy.format = TexelFormat::kRgba32Float;
  const Texture source = Carrier(37, 23, 4, 0.0f, 1.0f);
  const float specials[][3] = {{kNaN, 0.5f, 0.5f}, {kInf, 0.1f, 0.1f}, {0.2f, -kInf, 0.3f},
                               {65504.0f, 1.0f, 1.0f}, {65505.0f, 1.0f, 1.0f}, {0.3f, 0.3f, -65505.0f}};
  for (size_t c = 0; c < std::size(specials); ++c)
    std::memcpy(&proxy.texels[(c * 83 + 40) * 4], specials[c], sizeof(specials[c]));
  struct Case {
    bool hdr;
    uint32_t encoding, domain;
  } cases[] = {{false, 0, 0}, {true, 0, 0}, {true, 4, 1}, {true, 4, 2}, {true, 4, 3}};
  for (const Case& c : cases) {
    const std::string what = "encoding " + std::to_string(c.encoding) + " domain " + std::to_string(c.domain) +
                             (c.hdr ? " HDR" : " SDR");
    const CodecConstants k = BridgeBlock(37, 23, c.hdr, c.encoding, c.domain, 0.7f, 0.4f, 1.0f);
    const std::vector<float> gpu = runner_->Run(BridgeDispatch(k, source, proxy));
    EXPECT_EQ(CompareHalf(gpu, ReferenceBridge(k, source.texels, proxy.texels), 37, what, 2.0f), 0) << what;
    for (size_t c2 = 0; c2 < std::size(specials); ++c2) {
      const size_t t = (c2 * 83 + 40) * 4;
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_TRUE(std::isfinite(gpu[t + ch]) && std::fabs(gpu[t + ch]) <= 65504.0f)
            << what << " special " << c2 << " channel " << ch << ": " << gpu[t + ch];
    }
    // The legacy SDR carrier is the game's own value: a 65504 proxy stays 65504 where the source
    // agrees with it (here it does not, so the blend of the two is finite and below it).
  }
}

TEST_F(CodecProgramsTest, DecodeTakesNonFiniteAndOversizedOriginalTexelsAsZero) {
  // Original texels with NaN, infinities or 65505 count as 0 (65504 stays): with no neural change
  // the float view stores 0 there (65504 where it was 65504), with a change the result is finite;
  // both decode programs, legacy SDR and an encoding path. Original is uploaded as 32-bit floats.
  const uint32_t w = 23, h = 9;
  const float specials[][3] = {{kNaN, 0.5f, 0.5f}, {kInf, 0.1f, 0.1f}, {0.2f, -kInf, 0.3f},
                               {65504.0f, 1.0f, 1.0f}, {65505.0f, 1.0f, 1.0f}};
  const float expected[][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {65504.0f, 1.0f, 1.0f}, {0, 0, 0}};
  struct Case {
    bool hdr;
    uint32_t encoding, domain;
  } cases[] = {{false, 0, 0}, {true, 3, 1}, {true, 4, 3}};
  for (const Case& c : cases) {
    Texture original = GameColour(w, h, c.encoding, c.hdr, false, 11);
    // ST 2084 below 0.6 (about 400 nits), where the bounded range's inverse does not magnify the
    // float rounding of the two implementations beyond an FP16 ulp.
    if (c.encoding == 4)
      for (float& v : original.texels) v *= 0.6f;
    Texture sanitised = original;
    for (size_t s2 = 0; s2 < std::size(specials); ++s2) {
      std::memcpy(&original.texels[(s2 * 41 + 5) * 4], specials[s2], 12);
      std::memcpy(&sanitised.texels[(s2 * 41 + 5) * 4], expected[s2], 12);
    }
    CodecConstants k = Block(w, h, w, h, c.hdr, c.encoding, c.domain);
    k.PreserveNativeToneColor = PackCodecFlags(dxgi::kR16G16B16A16Float, false, 0, 0.0f, 0.0f);
    const Texture proxy = AsHalfTexture(runner_->Run(EncodeDispatch(k, original, {})), w, h);
    for (bool change : {false, true}) {
      const Texture neural = change ? Shifted(proxy, F3{0.03f, -0.02f, 0.04f}) : proxy;
      for (DecodeProgram program : {DecodeProgram::kProxyDecode, DecodeProgram::kCleanVelm}) {
        const std::string what = "encoding " + std::to_string(c.encoding) + (change ? " changed" : " unchanged") +
                                 (program == DecodeProgram::kCleanVelm ? " Clean Velm" : " proxy-decode");
        CodecConstants kd = k;
        kd.ResidualShadow = 1.0f;
        kd.ResidualLight = 1.0f;
        kd.GlowSuppression = program == DecodeProgram::kCleanVelm ? 0.5f : 0.0f;
        const std::vector<float> out =
            runner_->Run(DecodeDispatch(program, kd, neural, original, proxy, {}, TexelFormat::kRgba16Float));
        if (program == DecodeProgram::kProxyDecode)
          EXPECT_EQ(CompareHalf(out, ReferenceDecode(kd, neural.texels, original.texels, proxy.texels, 0), w, what,
                                c.domain == 3 ? 2.0f : 1.0f),
                    0);
        for (size_t i = 0; i < out.size(); ++i)
          if (i % 4 != 3) EXPECT_TRUE(std::isfinite(out[i]) && std::fabs(out[i]) <= 65504.0f) << what << " " << i;
        // The special texels decode exactly as their sanitised values do.
        const std::vector<float> clean =
            runner_->Run(DecodeDispatch(program, kd, neural, sanitised, proxy, {}, TexelFormat::kRgba16Float));
        for (size_t i = 0; i < out.size(); ++i)
          if (i % 4 != 3) EXPECT_EQ(out[i], clean[i]) << what << " texel " << i / 4 << " channel " << i % 4;
        if (change) continue;
        for (size_t s2 = 0; s2 < std::size(specials); ++s2)
          for (int ch = 0; ch < 3; ++ch)
            EXPECT_EQ(out[(s2 * 41 + 5) * 4 + ch], expected[s2][ch]) << what << " special " << s2 << " channel " << ch;
      }
    }
  }
}

}  // namespace
}  // namespace qvn::gputest
