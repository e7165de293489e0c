// Material Lab's program on the CPU Vulkan driver, compiled from the module's HLSL, with the
// constant block filled as the helper fills it: against its C++ reference at small and odd sizes
// with and without depth (both depth conventions, HDR, negative, alpha and non-finite texels and
// depths); the neutral profile as an exact copy; sheen and contact without effect when no depth
// is bound; the clamp table; an infinite texel under the roll-off alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/gpu/fp16.h"
#include "tests/gpu/material_lab_programs.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

MaterialLabParameters Neutral() {
  MaterialLabParameters p{};
  p.DiffusionRadius = 1.0f;
  p.HighlightPivot = 1.0f;
  p.LumaSaturation = 1.0f;
  p.RangeHigh = 4.0f;
  p.EdgeProtection = 1.0f;
  return p;
}

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}
float Unit(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0xFFFFFF); }

// HDR colour with edges and noise (up to about 50, some negative values), an alpha of its own,
// and, when `specials`, NaN and infinities in single channels and 65504 texels.
Texture Scene(uint32_t w, uint32_t h, uint32_t seed, bool specials) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kRgba16Float;
  t.texels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      const uint32_t s = seed * 7919u + y * w + x;
      const bool lit = ((x / 3) + (y / 2)) % 2 == 0;
      p[0] = (lit ? 6.0f : 0.05f) * Unit(s * 4 + 0) * (Unit(s * 4 + 3) < 0.1f ? 8.0f : 1.0f);
      p[1] = (lit ? 2.5f : 0.2f) * Unit(s * 4 + 1);
      p[2] = Unit(s * 4 + 2) < 0.15f ? -0.4f * Unit(s) : 1.5f * Unit(s * 4 + 2);
      p[3] = x % 5 == 0 ? 1.0f : Unit(s * 4 + 5);
      for (int c = 0; c < 4; ++c) p[c] = QuantizeHalf(p[c]);
    }
  if (specials) {
    const float values[] = {kNaN, kInf, -kInf, 65504.0f, -65504.0f, kNaN};
    for (uint32_t i = 0; i < 6; ++i) {
      const uint32_t x = (i * 5 + 1) % w, y = (i * 3 + 2) % h;
      t.texels[(size_t(y) * w + x) * 4 + (i % 4)] = values[i];
    }
  }
  return t;
}

// Two surfaces at different distances with a slope and a fine ripple, in R32_FLOAT: near the
// camera small for the forward convention; `inverted` stores 1 - d as reversed depth does. One
// NaN and one infinity stand for broken depth texels.
Texture DepthOf(uint32_t w, uint32_t h, bool inverted) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kR32Float;
  t.texels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool near = x * 3 < w * 2 && y * 2 >= h / 2;
      float d = near ? 0.3f + 0.01f * float(x) + 0.004f * float((x * 7 + y * 3) % 5) : 0.9f - 0.002f * float(y);
      if (inverted) d = 1.0f - d;
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      p[0] = d;
      p[3] = 1.0f;
    }
  if (w * h > 4) {
    t.texels[(size_t(h / 2) * w + w / 2) * 4] = kNaN;
    t.texels[0] = kInf;
  }
  return t;
}

class MaterialLabProgramsTest : public ::testing::Test {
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
  static MaterialLabConstants Block(const Texture& source, const Texture* depth, const MaterialLabParameters& p) {
    return FillMaterialLabConstants(source.width, source.height, depth != nullptr, p);
  }
  std::vector<float> Run(const Texture& source, const Texture* depth, const MaterialLabParameters& p) {
    const MaterialLabConstants k = Block(source, depth, p);
    return runner_->Run(MaterialLabDispatch(k, source, depth));
  }
  static VulkanRunner* runner_;
  static std::string* skip_reason_;
};
VulkanRunner* MaterialLabProgramsTest::runner_ = nullptr;
std::string* MaterialLabProgramsTest::skip_reason_ = nullptr;

// Every texel within one FP16 ulp of the reference (quantised as the destination stores it), or
// within float rounding of the magnitudes involved.
void ExpectMatches(const std::vector<float>& got, const std::vector<float>& reference, uint32_t width,
                   const char* what) {
  ASSERT_EQ(got.size(), reference.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float want = QuantizeHalf(reference[i]);
    const bool close = WithinHalfUlps(got[i], want) || std::fabs(got[i] - reference[i]) <= 1e-4f;
    if (!close && reported++ < 8) {
      ADD_FAILURE() << what << ": texel (" << (i / 4) % width << ", " << (i / 4) / width << ") channel " << i % 4
                    << ": got " << got[i] << ", reference " << reference[i];
    }
  }
}

// The same FP16 bits (any NaN counts as the same NaN).
void ExpectSameHalves(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const bool same = std::isnan(want[i]) ? std::isnan(got[i]) : FloatToHalf(got[i]) == FloatToHalf(want[i]);
    if (!same && reported++ < 8) {
      ADD_FAILURE() << what << ": value " << i / 4 << " channel " << i % 4 << ": got " << got[i] << ", want "
                    << want[i];
    }
  }
}

TEST_F(MaterialLabProgramsTest, MatchesTheReferenceAtSmallAndOddSizes) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {3, 5}, {8, 8}, {13, 7}, {19, 12}};
  MaterialLabParameters full = Neutral();
  full.SurfaceDiffusion = 0.7f;
  full.DiffusionRadius = 1.6f;
  full.MicroSheen = 0.8f;
  full.MicroContact = 0.9f;
  full.HighlightRolloff = 0.5f;
  full.HighlightPivot = 1.5f;
  full.LumaSaturation = 1.3f;
  full.SoftRangeGuard = 0.6f;
  full.RangeHigh = 6.0f;
  full.EdgeProtection = 0.6f;
  struct Profile {
    const char* what;
    float diffusion, radius, edge;
    bool depth, inverted;
  } profiles[] = {
      {"full with depth", 0.7f, 1.6f, 0.6f, true, false},
      {"full with reversed depth", 0.7f, 2.5f, 0.6f, true, true},
      {"full without depth", 0.7f, 1.6f, 0.6f, false, false},
      {"no edge protection, radius below 1", 1.0f, 0.8f, 0.0f, true, false},
      {"full edge protection, widest radius", 0.5f, 3.0f, 1.0f, true, true},
  };
  for (const Size& s : sizes)
    for (const Profile& profile : profiles) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + profile.what);
      const Texture source = Scene(s.w, s.h, s.w * 31 + s.h, true);
      const Texture depth = DepthOf(s.w, s.h, profile.inverted);
      MaterialLabParameters p = full;
      p.SurfaceDiffusion = profile.diffusion;
      p.DiffusionRadius = profile.radius;
      p.EdgeProtection = profile.edge;
      p.DepthInverted = profile.inverted ? 1 : 0;
      const Texture* bound = profile.depth ? &depth : nullptr;
      const MaterialLabConstants k = Block(source, bound, p);
      ExpectMatches(Run(source, bound, p), ReferenceMaterialLab(k, source, bound), s.w, profile.what);
    }
}

TEST_F(MaterialLabProgramsTest, NeutralProfileIsAnExactCopy) {
  const Texture source = Scene(13, 9, 5, true);
  const Texture depth = DepthOf(13, 9, false);
  struct Case {
    const char* what;
    float radius, pivot, range, edge;
    bool depth;
  } cases[] = {
      {"defaults with depth", 1.0f, 1.0f, 4.0f, 1.0f, true},
      {"other radius, pivot, range and protection", 2.7f, 0.0f, 100.0f, 0.0f, true},
      {"without depth", 0.1f, 64.0f, 0.25f, 0.5f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MaterialLabParameters p = Neutral();
    p.DiffusionRadius = c.radius;
    p.HighlightPivot = c.pivot;
    p.RangeHigh = c.range;
    p.EdgeProtection = c.edge;
    const std::vector<float> got = Run(source, c.depth ? &depth : nullptr, p);
    // NaN stays NaN, infinities, negative and HDR values and the alpha channel come out as they are.
    ExpectSameHalves(got, source.texels, c.what);
  }
}

TEST_F(MaterialLabProgramsTest, WithoutDepthSheenAndContactHaveNoEffect) {
  const Texture source = Scene(17, 11, 9, true);
  const Texture depth = DepthOf(17, 11, false);
  // Sheen and contact alone: without depth the profile is neutral, so the copy is exact.
  MaterialLabParameters surface = Neutral();
  surface.MicroSheen = 1.0f;
  surface.MicroContact = 1.0f;
  ExpectSameHalves(Run(source, nullptr, surface), source.texels, "sheen and contact only");

  // With diffusion and saturation on, the terms change nothing without depth ...
  MaterialLabParameters base = Neutral();
  base.SurfaceDiffusion = 0.8f;
  base.DiffusionRadius = 2.2f;
  base.LumaSaturation = 1.4f;
  MaterialLabParameters terms = base;
  terms.MicroSheen = 1.0f;
  terms.MicroContact = 1.0f;
  const std::vector<float> plain = Run(source, nullptr, base);
  ExpectSameHalves(Run(source, nullptr, terms), plain, "diffusion with sheen and contact, no depth");
  // ... and the blur is purely spatial: the reference without any depth weighting.
  ExpectMatches(plain, ReferenceMaterialLab(Block(source, nullptr, base), source, nullptr), 17, "spatial blur");

  // Bound, the same depth does change the image (the terms are live when depth exists).
  const std::vector<float> with_depth = Run(source, &depth, terms);
  size_t differing = 0;
  for (size_t i = 0; i < plain.size(); ++i)
    if (FloatToHalf(with_depth[i]) != FloatToHalf(plain[i])) ++differing;
  EXPECT_GT(differing, 20u);
}

TEST_F(MaterialLabProgramsTest, ClampTable) {
  const Texture source = Scene(15, 10, 3, false);
  const Texture depth = DepthOf(15, 10, false);
  auto with = [](void (*edit)(MaterialLabParameters*)) {
    MaterialLabParameters p = Neutral();
    p.SurfaceDiffusion = 1.0f;
    edit(&p);
    return p;
  };
  struct Case {
    const char* what;
    MaterialLabParameters given, as;
  } cases[] = {
      {"radius 0.1 as 0.5", with([](MaterialLabParameters* p) { p->DiffusionRadius = 0.1f; }),
       with([](MaterialLabParameters* p) { p->DiffusionRadius = 0.5f; })},
      {"radius 10 as 3", with([](MaterialLabParameters* p) { p->DiffusionRadius = 10.0f; }),
       with([](MaterialLabParameters* p) { p->DiffusionRadius = 3.0f; })},
      {"pivot 0 as 0.01",
       with([](MaterialLabParameters* p) { p->SurfaceDiffusion = 0, p->HighlightRolloff = 1, p->HighlightPivot = 0; }),
       with([](MaterialLabParameters* p) {
         p->SurfaceDiffusion = 0, p->HighlightRolloff = 1, p->HighlightPivot = 0.01f;
       })},
      {"negative pivot as 0.01",
       with([](MaterialLabParameters* p) { p->SurfaceDiffusion = 0, p->HighlightRolloff = 1, p->HighlightPivot = -3; }),
       with([](MaterialLabParameters* p) {
         p->SurfaceDiffusion = 0, p->HighlightRolloff = 1, p->HighlightPivot = 0.01f;
       })},
      {"saturation 2.5 as 2", with([](MaterialLabParameters* p) { p->SurfaceDiffusion = 0, p->LumaSaturation = 2.5f; }),
       with([](MaterialLabParameters* p) { p->SurfaceDiffusion = 0, p->LumaSaturation = 2.0f; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> as = Run(source, &depth, c.as);
    ExpectSameHalves(Run(source, &depth, c.given), as, c.what);
    // Neither side is a plain copy: the parameter under test has an effect.
    size_t differing = 0;
    for (size_t i = 0; i < as.size(); ++i)
      if (FloatToHalf(as[i]) != FloatToHalf(source.texels[i])) ++differing;
    EXPECT_GT(differing, 10u);
  }

  // Radius 2.5 blends the rings at 2 and 3 half and half (green takes the radius as given).
  MaterialLabParameters ring = with([](MaterialLabParameters*) {});
  ring.DiffusionRadius = 2.0f;
  const std::vector<float> ring2 = Run(source, nullptr, ring);
  ring.DiffusionRadius = 3.0f;
  const std::vector<float> ring3 = Run(source, nullptr, ring);
  ring.DiffusionRadius = 2.5f;
  const std::vector<float> half = Run(source, nullptr, ring);
  size_t rings_differ = 0;
  for (size_t i = 1; i < half.size(); i += 4)
    if (FloatToHalf(ring2[i]) != FloatToHalf(ring3[i])) ++rings_differ;
  EXPECT_GT(rings_differ, half.size() / 8);  // the two rings are not the same blur
  int reported = 0;
  for (size_t i = 1; i < half.size(); i += 4) {
    const float want = 0.5f * (ring2[i] + ring3[i]);
    if (!WithinHalfUlps(half[i], want, 1.5f) && std::fabs(half[i] - want) > 1e-4f && reported++ < 8) {
      ADD_FAILURE() << "green at radius 2.5, texel " << i / 4 << ": " << half[i] << ", rings " << ring2[i] << " and "
                    << ring3[i];
    }
  }

  // Saturation 0: a grey image of the same luminance, the alpha kept.
  MaterialLabParameters grey = Neutral();
  grey.LumaSaturation = 0.0f;
  const std::vector<float> got = Run(source, &depth, grey);
  for (size_t t = 0; t < got.size() / 4; ++t) {
    SCOPED_TRACE(t);
    const float* s = &source.texels[t * 4];
    const float luma = s[0] * 0.2126f + s[1] * 0.7152f + s[2] * 0.0722f;
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(WithinHalfUlps(got[t * 4 + c], QuantizeHalf(luma))) << got[t * 4 + c];
    EXPECT_EQ(got[t * 4 + 3], s[3]);
  }
}

TEST_F(MaterialLabProgramsTest, InfiniteTexelUnderTheRolloffAloneBecomesZeroAndKeepsItsAlpha) {
  Texture source = Scene(9, 6, 11, false);
  float* all = &source.texels[(2 * 9 + 3) * 4];
  all[0] = all[1] = all[2] = kInf;
  all[3] = 0.375f;
  float* one = &source.texels[(4 * 9 + 7) * 4];
  one[1] = kInf;
  MaterialLabParameters p = Neutral();
  p.HighlightRolloff = 0.4f;
  const std::vector<float> got = Run(source, nullptr, p);
  EXPECT_EQ(got[(2 * 9 + 3) * 4 + 0], 0.0f);
  EXPECT_EQ(got[(2 * 9 + 3) * 4 + 1], 0.0f);
  EXPECT_EQ(got[(2 * 9 + 3) * 4 + 2], 0.0f);
  EXPECT_EQ(got[(2 * 9 + 3) * 4 + 3], 0.375f);
  EXPECT_EQ(got[(4 * 9 + 7) * 4 + 1], 0.0f);
  const MaterialLabConstants k = FillMaterialLabConstants(9, 6, false, p);
  ExpectMatches(got, ReferenceMaterialLab(k, source, nullptr), 9, "roll-off only");
}

}  // namespace
}  // namespace qvn::gputest
