// The depth-guide remap and the Environment Detail programs on the CPU Vulkan driver, compiled
// from the module's HLSL: each against its C++ reference at small and odd sizes with HDR,
// negative, alpha and non-finite texels, the remap's fixed numbers (the environment pull in both
// conventions, the inversion blend, the non-finite and out-of-range conventions, the edge
// protection), the composite's identities (mask 0 or strength 0 give A, the full preview, the
// debug mask, the skin guard), and, read from the SPIR-V, that the composite program binds no
// view of the mask besides its shader input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "kSpvCompositeB.h"
#include "kSpvConditionA.h"
#include "tests/gpu/branch_programs.h"
#include "tests/gpu/fp16.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class BranchProgramsTest : public ::testing::Test {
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
VulkanRunner* BranchProgramsTest::runner_ = nullptr;
std::string* BranchProgramsTest::skip_reason_ = nullptr;

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}
float Unit(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0xFFFFFF); }

Texture Depth(uint32_t w, uint32_t h, const std::vector<float>& values) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kR32Float;
  t.texels.assign(size_t(w) * h * 4, 0.0f);
  for (size_t i = 0; i < size_t(w) * h; ++i) t.texels[i * 4] = values[i % values.size()];
  return t;
}

DepthRemapBlock Pull(uint32_t w, uint32_t h, uint32_t inverted, float edge = 0.0f) {
  return DepthRemapBlock{{w, h}, 0, inverted, 1.0f, 0.65f, 1.0f, 2.0f, edge, {0, 0, 0}};
}

float Remapped(VulkanRunner* runner, const DepthRemapBlock& k, float d) {
  const Texture t = Depth(k.TextureSize[0], k.TextureSize[1], {d});
  return runner->Run(DepthRemapDispatch(k, t))[0];
}

TEST_F(BranchProgramsTest, DepthRemapFixedNumbers) {
  struct Case {
    const char* what;
    DepthRemapBlock k;
    float in, out;
  } cases[] = {
      {"pull, conventional 0.825", Pull(1, 1, 0), 0.825f, 0.7375f},
      {"pull, reversed 0.175", Pull(1, 1, 1), 0.175f, 0.2625f},
      {"pull at Start stays", Pull(1, 1, 0), 0.65f, 0.65f},
      {"pull at FarLimit stays", Pull(1, 1, 0), 1.0f, 1.0f},
      {"pull below Start stays", Pull(1, 1, 0), 0.3f, 0.3f},
      {"reversed at Start stays", Pull(1, 1, 1), 0.35f, 0.35f},
      {"inversion blend", {{1, 1}, 1, 0, 1.0f, 0, 1, 1, 0, {0, 0, 0}}, 0.2f, 0.8f},
      {"inversion blend at half strength", {{1, 1}, 1, 0, 0.5f, 0, 1, 1, 0, {0, 0, 0}}, 0.2f, 0.5f},
      {"NaN, conventional", Pull(1, 1, 0), kNaN, 1.0f},
      {"NaN, reversed", Pull(1, 1, 1), kNaN, 0.0f},
      {"+inf, reversed", Pull(1, 1, 1), kInf, 0.0f},
      {"1.5 passes through", Pull(1, 1, 0), 1.5f, 1.5f},
      {"-0.25 passes through (inversion)", {{1, 1}, 1, 0, 1.0f, 0, 1, 1, 0, {0, 0, 0}}, -0.25f, -0.25f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Remapped(runner_, c.k, c.in), c.out, 2e-6f) << c.what;
  }
}

// A NaN neighbour counts as a difference of 1: full edge protection leaves the texel as it was,
// for the pull and the inversion alike; without edge protection the same texel is remapped.
TEST_F(BranchProgramsTest, DepthRemapNaNNeighbourGivesFullProtection) {
  const Texture t = Depth(3, 1, {kNaN, 0.825f, 0.825f});
  DepthRemapBlock k = Pull(3, 1, 0, 1.0f);
  EXPECT_FLOAT_EQ(runner_->Run(DepthRemapDispatch(k, t))[4], 0.825f);
  k.Mode = 1;
  EXPECT_FLOAT_EQ(runner_->Run(DepthRemapDispatch(k, t))[4], 0.825f);
  k = Pull(3, 1, 0, 0.0f);
  EXPECT_NEAR(runner_->Run(DepthRemapDispatch(k, t))[4], 0.7375f, 2e-6f);
  // The texel right of it sees only finite neighbours equal to itself: not protected.
  k = Pull(3, 1, 0, 1.0f);
  EXPECT_NEAR(runner_->Run(DepthRemapDispatch(k, t))[8], 0.7375f, 2e-6f);
}

TEST_F(BranchProgramsTest, DepthRemapMatchesTheReferenceAtSmallAndOddSizes) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {7, 5}, {13, 9}, {17, 11}};
  for (const Size& s : sizes)
    for (uint32_t mode : {0u, 1u})
      for (uint32_t inverted : {0u, 1u})
        for (float edge : {0.0f, 0.6f}) {
          SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " mode " + std::to_string(mode) +
                       " inverted " + std::to_string(inverted) + " edge " + std::to_string(edge));
          std::vector<float> values(size_t(s.w) * s.h);
          for (size_t i = 0; i < values.size(); ++i) {
            // Steps between depth layers with small slopes inside them.
            values[i] = (i / 3 % 3) * 0.3f + 0.05f * Unit(uint32_t(i) + s.w);
          }
          values[values.size() / 2] = kNaN;
          if (values.size() > 4) values[3] = 1.25f;
          const Texture t = Depth(s.w, s.h, values);
          const DepthRemapBlock k{{s.w, s.h}, mode, inverted, 0.8f, 0.2f, 0.9f, 3.0f, edge, {0, 0, 0}};
          const std::vector<float> got = runner_->Run(DepthRemapDispatch(k, t));
          const std::vector<float> want = ReferenceDepthRemap(k, t);
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < got.size(); i += 4) {
            ASSERT_NEAR(got[i], want[i], 2e-6f) << "texel " << i / 4;
          }
        }
}

// HDR colour with edges, fine two-axis texture, a warm skin-like patch, negative values, its own
// alpha, and (when `specials`) NaN and infinities in single channels.
Texture Scene(uint32_t w, uint32_t h, uint32_t seed, bool specials) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kRgba16Float;
  t.texels.assign(size_t(w) * h * 4, 0.0f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      const uint32_t s = seed * 7919u + y * w + x;
      const bool checker = (x + y) % 2 == 0;
      p[0] = (checker ? 1.8f : 0.4f) * (0.5f + Unit(s * 4 + 0)) * (x % 7 == 0 ? 9.0f : 1.0f);
      p[1] = (checker ? 1.2f : 0.3f) * Unit(s * 4 + 1);
      p[2] = Unit(s * 4 + 2) < 0.1f ? -0.2f : 0.6f * Unit(s * 4 + 2);
      p[3] = Unit(s * 4 + 3);
      for (int c = 0; c < 4; ++c) p[c] = QuantizeHalf(p[c]);
    }
  if (specials) {
    const float values[] = {kNaN, kInf, -kInf, 65504.0f};
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t x = (i * 5 + 1) % w, y = (i * 3 + 2) % h;
      t.texels[(size_t(y) * w + x) * 4 + (i % 3)] = values[i];
    }
  }
  return t;
}

Texture Mask(uint32_t w, uint32_t h, uint32_t seed) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kR16Float;
  t.texels.assign(size_t(w) * h * 4, 0.0f);
  for (size_t i = 0; i < size_t(w) * h; ++i) t.texels[i * 4] = QuantizeHalf(Unit(uint32_t(i) * 3 + seed));
  return t;
}

void ExpectMatches(const std::vector<float>& got, const std::vector<float>& reference, uint32_t width, int channels,
                   const char* what) {
  ASSERT_EQ(got.size(), reference.size());
  int reported = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (int(i % 4) >= channels) continue;
    const float want = QuantizeHalf(reference[i]);
    const bool same_nan = std::isnan(got[i]) && std::isnan(want);
    const bool close = same_nan || WithinHalfUlps(got[i], want, 2.0f) || std::fabs(got[i] - reference[i]) <= 1e-3f;
    if (!close && reported++ < 8) {
      ADD_FAILURE() << what << ": texel (" << (i / 4) % width << ", " << (i / 4) / width << ") channel " << i % 4
                    << ": got " << got[i] << ", reference " << reference[i];
    }
  }
}

EnvironmentBlock Settings(uint32_t w, uint32_t h) {
  return EnvironmentBlock{{w, h}, 0.2f, 1.2f, 0.5f, 1.0f, 0.8f, 0, 0, {0, 0, 0}};
}

TEST_F(BranchProgramsTest, EnvironmentProgramsMatchTheReferenceAtSmallAndOddSizes) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {2, 3}, {9, 7}, {17, 11}};
  for (const Size& s : sizes)
    for (bool specials : {false, true})
      for (float threshold : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " threshold " + std::to_string(threshold) +
                     (specials ? " with non-finite texels" : ""));
        EnvironmentBlock k = Settings(s.w, s.h);
        k.DetailThreshold = threshold;
        const Texture a = Scene(s.w, s.h, s.w * 31 + s.h, specials);
        const std::vector<std::vector<float>> got = runner_->RunAll(ConditionADispatch(k, a));
        ASSERT_EQ(got.size(), 2u);
        std::vector<float> color, mask;
        ReferenceConditionA(k, a, &color, &mask);
        ExpectMatches(got[0], color, s.w, 4, "conditioned colour");
        ExpectMatches(got[1], mask, s.w, 1, "mask");

        const Texture b = Scene(s.w, s.h, s.w * 7 + s.h * 3, specials);
        const Texture m = Mask(s.w, s.h, s.h);
        ExpectMatches(runner_->Run(CompositeBDispatch(k, a, b, m)), ReferenceCompositeB(k, a, b, m), s.w, 4,
                      "composite");
      }
}

TEST_F(BranchProgramsTest, CompositeIdentities) {
  const uint32_t w = 11, h = 9;
  const Texture a = Scene(w, h, 3, true);
  const Texture b = Scene(w, h, 4, false);
  const Texture m = Mask(w, h, 5);
  Texture zero = m;
  for (float& v : zero.texels) v = 0.0f;
  std::vector<float> a_finite(a.texels.size());
  for (size_t i = 0; i < a.texels.size(); ++i) {
    const float v = a.texels[i];
    a_finite[i] = std::isfinite(v) ? std::min(std::max(v, -65504.0f), 65504.0f) : 0.0f;
  }
  auto expect_a = [&](const std::vector<float>& got, const char* what) {
    for (size_t i = 0; i < got.size(); ++i) {
      if (i % 4 == 3) {
        ASSERT_EQ(got[i], b.texels[i]) << what << ": alpha is B's, value " << i;
      } else {
        ASSERT_EQ(got[i], a_finite[i]) << what << ": value " << i;
      }
    }
  };
  EnvironmentBlock k = Settings(w, h);
  expect_a(runner_->Run(CompositeBDispatch(k, a, b, zero)), "mask 0");
  k.CompositeStrength = 0.0f;
  expect_a(runner_->Run(CompositeBDispatch(k, a, b, m)), "strength 0");

  // Full preview: the sharpened B everywhere, whatever the strength; the reference knows it.
  k = Settings(w, h);
  k.FullBPreview = 1;
  k.CompositeStrength = 0.0f;
  const std::vector<float> preview = runner_->Run(CompositeBDispatch(k, a, b, m));
  ExpectMatches(preview, ReferenceCompositeB(k, a, b, m), w, 4, "full preview");
  EnvironmentBlock full = Settings(w, h);
  full.CompositeStrength = 1.0f;
  Texture one = m;
  for (size_t i = 0; i < one.texels.size(); i += 4) one.texels[i] = 1.0f;
  // With mask 1 and strength 1 the blend is the sharpened B at the same mask.
  const std::vector<float> blended = runner_->Run(CompositeBDispatch(full, a, b, one));
  full.FullBPreview = 1;
  EXPECT_EQ(runner_->Run(CompositeBDispatch(full, a, b, one)), blended);

  // The debug mask wins over the preview: the mask in grey, B's alpha.
  k.DebugMask = 1;
  const std::vector<float> debug = runner_->Run(CompositeBDispatch(k, a, b, m));
  for (size_t t = 0; t < size_t(w) * h; ++t) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(debug[t * 4 + c], m.texels[t * 4]) << "texel " << t;
    ASSERT_EQ(debug[t * 4 + 3], b.texels[t * 4 + 3]);
  }
}

// A warm, moderately saturated skin tone with fine two-axis detail: without the guard the mask is
// high, with SkinProtection 1 it is near 0. DetailThreshold 1 needs an energy above 0.44.
TEST_F(BranchProgramsTest, SkinGuardAndThreshold) {
  const uint32_t w = 8, h = 8;
  Texture skin;
  skin.width = w;
  skin.height = h;
  skin.format = TexelFormat::kRgba16Float;
  skin.texels.resize(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const float s = (x + y) % 2 == 0 ? 1.0f : 0.75f;
      float* p = &skin.texels[(size_t(y) * w + x) * 4];
      p[0] = QuantizeHalf(0.80f * s);
      p[1] = QuantizeHalf(0.55f * s);
      p[2] = QuantizeHalf(0.42f * s);
      p[3] = 1.0f;
    }
  EnvironmentBlock k = Settings(w, h);
  k.DetailThreshold = 0.0f;
  k.ColorSelectivity = 0.0f;
  k.SkinProtection = 0.0f;
  const std::vector<std::vector<float>> open = runner_->RunAll(ConditionADispatch(k, skin));
  k.SkinProtection = 1.0f;
  const std::vector<std::vector<float>> guarded = runner_->RunAll(ConditionADispatch(k, skin));
  const size_t centre = (size_t(4) * w + 4) * 4;
  EXPECT_GT(open[1][centre], 0.5f);
  EXPECT_LT(guarded[1][centre], 0.05f);

  // The checker's energy (0.25 here) is full detail at threshold 0 and none at threshold 1.
  k.SkinProtection = 0.0f;
  k.DetailThreshold = 1.0f;
  EXPECT_EQ(runner_->RunAll(ConditionADispatch(k, skin))[1][centre], 0.0f);
}

// The bindings and names a SPIR-V module declares.
struct Reflection {
  std::set<uint32_t> bindings;
  std::set<std::string> names;
};
Reflection Reflect(const uint32_t* words, size_t bytes) {
  Reflection r;
  const size_t count = bytes / 4;
  for (size_t i = 5; i < count;) {
    const uint32_t op = words[i] & 0xFFFF, length = words[i] >> 16;
    if (length == 0) break;
    if (op == 71 && length >= 4 && words[i + 2] == 33) r.bindings.insert(words[i + 3]);  // OpDecorate Binding
    if (op == 5 && length >= 3) r.names.insert(reinterpret_cast<const char*>(&words[i + 2]));  // OpName
    i += length;
  }
  return r;
}

// The composite set holds the mask's UAV (u1) while the mask is bound as t2 in a shader-resource
// state: the composite program must declare no use of u1, which the condition program writes.
TEST(BranchProgramsReflection, CompositeDeclaresNoMaskUav) {
  const Reflection composite = Reflect(kSpvCompositeB, sizeof(kSpvCompositeB));
  const Reflection condition = Reflect(kSpvConditionA, sizeof(kSpvConditionA));
  EXPECT_EQ(condition.bindings.count(10), 1u) << "the condition program writes the mask at u1";
  EXPECT_EQ(condition.names.count("OutMask"), 1u);
  EXPECT_EQ(composite.bindings.count(10), 0u) << "the composite program binds u1";
  EXPECT_EQ(composite.names.count("OutMask"), 0u);
  EXPECT_EQ(composite.bindings, (std::set<uint32_t>{0, 1, 2, 4}));
}

}  // namespace
}  // namespace qvn::gputest
