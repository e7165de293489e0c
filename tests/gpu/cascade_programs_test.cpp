// The Adaptive Detail Cascade expert programs on the CPU Vulkan driver, compiled from the
// module's HLSL: both against their C++ reference at a small odd size for each stage (detail,
// motion, depth, history and debug views), and the properties the cascade relies on: a flat
// prepare and a candidate equal to the previous reconstruction leave it unchanged, non-finite
// inputs fall back so every output stays finite, without usable history the luma is not pulled,
// the blur radii follow the display extent, a motion guide without its flag is ignored, a motion
// vector out of the image has no temporal confidence, and a huge contribution is soft-limited.
// The constant block's layout in both compiled programs, read from their SPIR-V, against the
// root constants the helper records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "kSpvPrepareExpert.h"
#include "kSpvResolveExpert.h"
#include "tests/gpu/cascade_programs.h"
#include "tests/gpu/fp16.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint32_t kW = 13, kH = 11;

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}
float Unit(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0xFFFFFF); }

Texture Flat(float r, float g, float b, float a) {
  Texture t{kW, kH, TexelFormat::kRgba32Float, {}};
  for (uint32_t i = 0; i < kW * kH; ++i) t.texels.insert(t.texels.end(), {r, g, b, a});
  return t;
}
// A textured image around a grey level: a ramp, a checker edge and noise of the given amplitude.
Texture Detail(uint32_t seed, float level, float amplitude) {
  Texture t{kW, kH, TexelFormat::kRgba32Float, {}};
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      const float edge = ((x / 3 + y / 4) & 1) ? 0.15f : 0.0f;
      for (uint32_t c = 0; c < 3; ++c)
        t.texels.push_back(level + edge + 0.02f * x + amplitude * (Unit(seed + (y * kW + x) * 4 + c) - 0.5f));
      t.texels.push_back(0.5f + 0.01f * x);
    }
  return t;
}

// The defaults of each expert stage's band (meso, fine, micro) and the global values.
AdaptiveCascadeConstants Constants(uint32_t stage) {
  static const float kAnchor[3] = {0.1f, 0.15f, 0.2f}, kExcite[3] = {0.7f, 0.65f, 0.55f};
  static const float kGain[3] = {1.0f, 0.8f, 0.6f}, kLimit[3] = {0.1f, 0.08f, 0.06f};
  static const float kFeedback[3] = {0.2f, 0.4f, 0.55f}, kHeadroom[3] = {1.8f, 2.0f, 2.0f};
  static const float kResponse[3] = {0.9f, 1.0f, 1.0f};
  AdaptiveCascadeConstants k{};
  k.TextureSize[0] = kW;
  k.TextureSize[1] = kH;
  k.StageIndex = stage;
  k.RendererAnchor = kAnchor[stage - 1];
  k.ExcitationStrength = kExcite[stage - 1];
  k.DetailGain = kGain[stage - 1];
  k.ResponseWeight = kResponse[stage - 1];
  k.ExcitationLimit = kLimit[stage - 1];
  k.NeuralFeedback = kFeedback[stage - 1];
  k.ContributionHeadroom = kHeadroom[stage - 1];
  k.NoveltyStrength = 0.85f;
  k.ReinforcementAllowance = 0.55f;
  k.DetailBudgetStrength = 0.8f;
  k.TemporalDetailStrength = 0.55f;
  k.MotionRejection = 0.75f;
  k.DepthRejection = 0.8f;
  k.DisocclusionRejection = 0.9f;
  k.ResidualEnergyThreshold = 0.0015f;
  return k;
}

class CascadeProgramsTest : public ::testing::Test {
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
  CascadeOutputs Prepare(const AdaptiveCascadeConstants& k, const CascadeInputs& in) {
    return RunCascade(*runner_, PrepareExpertProgram(), k, in);
  }
  CascadeOutputs Resolve(const AdaptiveCascadeConstants& k, const CascadeInputs& in) {
    return RunCascade(*runner_, ResolveExpertProgram(), k, in);
  }
  static VulkanRunner* runner_;
  static std::string* skip_reason_;
};
VulkanRunner* CascadeProgramsTest::runner_ = nullptr;
std::string* CascadeProgramsTest::skip_reason_ = nullptr;

// Within one FP16 ulp of the quantised reference (or 1e-4 where the two differ in float
// rounding before quantising); channels 0..channels-1 of each texel.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& reference, const std::string& what,
                int channels = 4) {
  ASSERT_EQ(got.size(), reference.size()) << what;
  int failures = 0;
  for (size_t i = 0; i < got.size() && failures < 8; ++i) {
    if (int(i % 4) >= channels) continue;
    const float want = QuantizeHalf(reference[i]);
    const bool close = WithinHalfUlps(got[i], want) || std::fabs(got[i] - reference[i]) <= 1e-4f;
    if (!close) {
      ++failures;
      ADD_FAILURE() << what << " texel " << i / 4 << " channel " << i % 4 << ": got " << got[i] << ", want "
                    << reference[i];
    }
  }
}

// Resolves of each stage against the reference: a candidate with new detail over a textured
// previous reconstruction, with and without motion, depth and history, in the debug views.
TEST_F(CascadeProgramsTest, ResolveMatchesReference) {
  const Texture base = Detail(1, 0.4f, 0.04f);
  const Texture foundation = Detail(2, 0.4f, 0.03f);
  const Texture previous = Detail(3, 0.42f, 0.05f);
  const Texture candidate = Detail(4, 0.42f, 0.12f);
  const Texture prepared = Detail(5, 0.41f, 0.05f);
  Texture history = Detail(6, 0.0f, 0.02f);
  Texture depth = Detail(7, 0.5f, 0.2f);
  Texture motion = Flat(0.0f, 0.0f, 0.0f, 0.0f);
  for (uint32_t i = 0; i < kW * kH; ++i) {
    motion.texels[i * 4] = 3.0f * (Unit(900 + i) - 0.5f);
    motion.texels[i * 4 + 1] = i % 17 == 0 ? 40.0f : 2.0f * (Unit(1900 + i) - 0.5f);  // some leave the image
  }
  const CascadeInputs in{&base, &foundation, &previous, &candidate, &history, &depth, &motion, &prepared};
  // Guides: 0 none, 1 depth and motion, 2 depth only (no motion: 0.35 in its place).
  struct Case {
    uint32_t stage;
    int guides;
    bool history_valid, reset;
    uint32_t view;
  } cases[] = {
      {1, 0, false, true, 0},  {2, 0, true, false, 5},  {3, 0, true, false, 6},  {1, 1, true, false, 13},
      {2, 1, true, false, 19}, {3, 1, true, false, 18}, {1, 1, true, false, 11}, {2, 1, false, false, 12},
      {3, 1, true, true, 17},  {3, 1, true, false, 9},  {2, 1, true, false, 14}, {1, 0, true, false, 16},
      {2, 2, true, false, 13}, {3, 2, true, false, 19}, {1, 2, true, false, 12}, {2, 0, true, false, 19},
  };
  for (const Case& c : cases) {
    AdaptiveCascadeConstants k = Constants(c.stage);
    k.HistoryValid = c.history_valid;
    k.ResetHistory = c.reset;
    k.CaptureDebug = 1;
    k.DebugView = c.view;
    if (c.guides != 0) {
      k.HasDepth = 1;
      k.DepthSize[0] = kW;
      k.DepthSize[1] = kH;
    }
    if (c.guides == 1) {
      k.HasMotion = 1;
      k.MotionSize[0] = kW;
      k.MotionSize[1] = kH;
      k.MotionScaleX = k.MotionScaleY = 1.0f;
    }
    const std::string what = "stage " + std::to_string(c.stage) + " view " + std::to_string(c.view) + " guides " +
                             std::to_string(c.guides) + (c.history_valid ? " history" : "");
    const CascadeOutputs got = Resolve(k, in);
    const CascadeOutputs want = ReferenceResolveExpert(k, in);
    ExpectNear(got.composite, want.composite, what + " composite");
    ExpectNear(got.next_history, want.next_history, what + " history", 2);
    ExpectNear(got.debug, want.debug, what + " debug");
    // The prepared output is the prepare program's; the resolve leaves it alone.
    ExpectNear(got.prepared, want.prepared, what + " prepared");
  }
}

// Prepares of each stage against the reference, and a flat image comes out unchanged.
TEST_F(CascadeProgramsTest, PrepareMatchesReferenceAndKeepsFlatImages) {
  const Texture base = Detail(11, 0.3f, 0.1f);
  const Texture previous = Detail(12, 0.35f, 0.2f);
  const CascadeInputs in{&base, nullptr, &previous};
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    AdaptiveCascadeConstants k = Constants(stage);
    k.ExcitationLimit = 0.2f;  // the limit should not hide the band-pass
    k.ExcitationStrength = 1.0f;
    const CascadeOutputs got = Prepare(k, in);
    ExpectNear(got.prepared, ReferencePrepareExpert(k, in).prepared, "stage " + std::to_string(stage));
    // The composite and history are the resolve's: untouched.
    EXPECT_EQ(got.composite[0], 0.25f);

    const Texture flat = Flat(0.6f, 0.5f, 0.4f, 0.75f);
    const CascadeInputs flat_in{&flat, nullptr, &flat};
    const CascadeOutputs flat_out = Prepare(k, flat_in);
    for (size_t i = 0; i < flat_out.prepared.size(); ++i)
      ASSERT_TRUE(WithinHalfUlps(flat_out.prepared[i], flat.texels[i]))
          << "stage " << stage << " index " << i << ": " << flat_out.prepared[i];
  }
}

// A candidate and a prepared input equal to the previous reconstruction add nothing: the
// composite is previous, the accepted luma 0.
TEST_F(CascadeProgramsTest, ResolveOfUnchangedCandidateKeepsPrevious) {
  const Texture base = Detail(21, 0.4f, 0.1f);
  const Texture foundation = Detail(22, 0.4f, 0.1f);
  const Texture previous = Detail(23, 0.45f, 0.1f);
  const CascadeInputs in{&base, &foundation, &previous, &previous, nullptr, nullptr, nullptr, &previous};
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    AdaptiveCascadeConstants k = Constants(stage);
    k.CaptureDebug = 1;
    k.DebugView = 17;  // the contribution, 0.5 grey where it is 0
    const CascadeOutputs got = Resolve(k, in);
    for (size_t i = 0; i < got.composite.size(); ++i) {
      ASSERT_TRUE(WithinHalfUlps(got.composite[i], previous.texels[i]))
          << "stage " << stage << " index " << i << ": " << got.composite[i];
      if (i % 4 == 0) {
        ASSERT_EQ(got.next_history[i], 0.0f) << "stage " << stage << " index " << i;
      }
      if (i % 4 != 3) {
        ASSERT_EQ(got.debug[i], 0.5f) << "stage " << stage << " index " << i;
      }
    }
  }
}

// Non-finite inputs: a NaN or infinite candidate falls back to previous, a non-finite previous to
// base, a non-finite base to 0, a NaN depth to 0 and a NaN motion vector to no motion; every
// output stays finite and matches the reference.
TEST_F(CascadeProgramsTest, NonFiniteInputsFallBack) {
  Texture base = Detail(31, 0.4f, 0.05f);
  Texture previous = Detail(32, 0.42f, 0.05f);
  Texture candidate = Detail(33, 0.42f, 0.15f);
  const Texture foundation = Detail(34, 0.4f, 0.05f);
  const Texture history = Detail(35, 0.0f, 0.01f);
  Texture depth = Detail(36, 0.5f, 0.1f);
  Texture motion = Flat(0.5f, -0.5f, 0.0f, 0.0f);
  const float specials[] = {kNaN, kInf, -kInf};
  for (uint32_t i = 0; i < kW * kH; i += 5) {
    const float v = specials[i % 3];
    candidate.texels[i * 4 + i % 3] = v;
    if (i % 2 == 0) previous.texels[i * 4 + (i + 1) % 3] = v;
    if (i % 4 == 0) base.texels[i * 4 + (i + 2) % 3] = v;
    if (i % 3 == 0) depth.texels[i * 4] = v;
    if (i % 7 == 0) motion.texels[i * 4 + 1] = v;
  }
  const CascadeInputs in{&base, &foundation, &previous, &candidate, &history, &depth, &motion, &candidate};
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    AdaptiveCascadeConstants k = Constants(stage);
    k.HistoryValid = 1;
    k.HasDepth = k.HasMotion = 1;
    k.DepthSize[0] = k.MotionSize[0] = kW;
    k.DepthSize[1] = k.MotionSize[1] = kH;
    k.MotionScaleX = k.MotionScaleY = 1.0f;
    k.CaptureDebug = 1;
    k.DebugView = 3;  // the candidate after its fallback
    const std::string what = "stage " + std::to_string(stage);
    const CascadeOutputs got = Resolve(k, in);
    const CascadeOutputs want = ReferenceResolveExpert(k, in);
    for (size_t i = 0; i < got.composite.size(); ++i) {
      if (i % 4 == 3) continue;
      ASSERT_TRUE(std::isfinite(got.composite[i]) && std::isfinite(got.debug[i])) << what << " index " << i;
    }
    ExpectNear(got.composite, want.composite, what + " composite");
    ExpectNear(got.next_history, want.next_history, what + " history", 2);
    ExpectNear(got.debug, want.debug, what + " debug");
    // The first special is a NaN candidate red at texel 0: the debug shows previous there.
    EXPECT_TRUE(WithinHalfUlps(got.debug[0], previous.texels[0])) << what << ": " << got.debug[0];

    const CascadeOutputs prepared = Prepare(k, in);
    ExpectNear(prepared.prepared, ReferencePrepareExpert(k, in).prepared, what + " prepare");
  }
}

// Without usable history (a reset, or none yet) the history does not pull the accepted luma: a
// history far from the band changes nothing against a zero history.
TEST_F(CascadeProgramsTest, UnusableHistoryDoesNotPullTheLuma) {
  const Texture base = Detail(41, 0.4f, 0.05f);
  const Texture foundation = Detail(42, 0.4f, 0.03f);
  const Texture previous = Detail(43, 0.42f, 0.05f);
  const Texture candidate = Detail(44, 0.42f, 0.12f);
  const Texture far_history = Flat(0.05f, 0.5f, 0.0f, 0.0f);
  const Texture zero_history = Flat(0.0f, 0.0f, 0.0f, 0.0f);
  for (int reset = 0; reset <= 1; ++reset) {
    AdaptiveCascadeConstants k = Constants(2);
    k.ResetHistory = reset;     // a reset with history from before it,
    k.HistoryValid = reset;     // or no history yet
    k.TemporalDetailStrength = 1.0f;
    const CascadeInputs far{&base, &foundation, &previous, &candidate, &far_history, nullptr, nullptr, &previous};
    const CascadeInputs zero{&base, &foundation, &previous, &candidate, &zero_history, nullptr, nullptr, &previous};
    const CascadeOutputs a = Resolve(k, far), b = Resolve(k, zero);
    EXPECT_EQ(a.composite, b.composite) << "reset " << reset;
    EXPECT_EQ(a.next_history, b.next_history) << "reset " << reset;
  }
  // With usable history the same far history does pull.
  AdaptiveCascadeConstants k = Constants(2);
  k.HistoryValid = 1;
  k.TemporalDetailStrength = 1.0f;
  const CascadeInputs far{&base, &foundation, &previous, &candidate, &far_history, nullptr, nullptr, &previous};
  const CascadeInputs zero{&base, &foundation, &previous, &candidate, &zero_history, nullptr, nullptr, &previous};
  EXPECT_NE(Resolve(k, far).next_history, Resolve(k, zero).next_history);
}

// The blur radii follow the extent: at 1280x720 (scale 0.75), 1920x1080 and 3840x2160 (scale 2)
// the small and large radii of each stage are the table's, and both programs match the reference
// there. Only a corner of the image runs (its reads stay within 12 texels of it), over noise that
// makes every tap count.
TEST_F(CascadeProgramsTest, TheRadiiFollowTheResolution) {
  constexpr uint32_t kCorner = 16, kInputs = 32;
  auto noise = [](uint32_t seed, float level, float amplitude) {
    Texture t{kInputs, kInputs, TexelFormat::kRgba32Float, {}};
    for (uint32_t i = 0; i < kInputs * kInputs; ++i) {
      for (uint32_t c = 0; c < 3; ++c) t.texels.push_back(level + amplitude * (Unit(seed + i * 4 + c) - 0.5f));
      t.texels.push_back(0.75f);
    }
    return t;
  };
  const Texture base = noise(51, 0.4f, 0.3f), foundation = noise(52, 0.4f, 0.2f), previous = noise(53, 0.42f, 0.3f);
  const Texture candidate = noise(54, 0.42f, 0.5f), prepared = noise(55, 0.41f, 0.3f), history = noise(56, 0.0f, 0.05f);
  const CascadeInputs in{&base, &foundation, &previous, &candidate, &history, nullptr, nullptr, &prepared};
  const CascadeWindow corner{kCorner, kCorner};
  struct Case {
    uint32_t width, height, stage;
    int small, large;
  } cases[] = {
      {1280, 720, 1, 2, 5},   {1280, 720, 2, 1, 2},   {1280, 720, 3, 1, 2},   {1920, 1080, 1, 2, 6},
      {1920, 1080, 2, 1, 3},  {1920, 1080, 3, 1, 2},  {3840, 2160, 1, 4, 12}, {3840, 2160, 2, 2, 6},
      {3840, 2160, 3, 2, 4},
  };
  for (const Case& c : cases) {
    const std::string what =
        std::to_string(c.width) + "x" + std::to_string(c.height) + " stage " + std::to_string(c.stage);
    AdaptiveCascadeConstants k = Constants(c.stage);
    k.TextureSize[0] = c.width;
    k.TextureSize[1] = c.height;
    k.ExcitationLimit = 0.5f;  // the limit should not hide the band-pass
    k.ExcitationStrength = 1.0f;
    k.HistoryValid = 1;
    k.CaptureDebug = 1;
    k.DebugView = 5;  // the band
    int small = 0, large = 0;
    ReferenceCascadeRadii(k, &small, &large);
    EXPECT_EQ(small, c.small) << what;
    EXPECT_EQ(large, c.large) << what;
    const CascadeOutputs got = RunCascade(*runner_, ResolveExpertProgram(), k, in, corner);
    const CascadeOutputs want = ReferenceResolveExpert(k, in, corner);
    ExpectNear(got.composite, want.composite, what + " composite");
    ExpectNear(got.next_history, want.next_history, what + " history", 2);
    ExpectNear(got.debug, want.debug, what + " band");
    const CascadeOutputs got_prepared = RunCascade(*runner_, PrepareExpertProgram(), k, in, corner);
    ExpectNear(got_prepared.prepared, ReferencePrepareExpert(k, in, corner).prepared, what + " prepared");
  }
}

// Without motion (HasMotion 0) a bound motion texture and its sizes are ignored: the history is
// read in place, motion confidence is 0 (view 11), and the result equals that of no motion
// texture at all.
TEST_F(CascadeProgramsTest, WithoutMotionTheMotionGuideIsIgnored) {
  const Texture base = Detail(61, 0.4f, 0.05f);
  const Texture foundation = Detail(62, 0.4f, 0.03f);
  const Texture previous = Detail(63, 0.42f, 0.05f);
  const Texture candidate = Detail(64, 0.42f, 0.12f);
  const Texture history = Detail(65, 0.0f, 0.05f);
  const Texture depth = Detail(66, 0.5f, 0.2f);
  const Texture motion = Flat(4.0f, -3.0f, 0.0f, 0.0f);
  const CascadeInputs with{&base, &foundation, &previous, &candidate, &history, &depth, &motion, &previous};
  const CascadeInputs without{&base, &foundation, &previous, &candidate, &history, &depth, nullptr, &previous};
  for (uint32_t view : {11u, 13u, 0u}) {
    AdaptiveCascadeConstants k = Constants(1);
    k.HistoryValid = 1;
    k.TemporalDetailStrength = 1.0f;
    k.HasDepth = 1;
    k.DepthSize[0] = k.MotionSize[0] = kW;
    k.DepthSize[1] = k.MotionSize[1] = kH;
    k.MotionScaleX = k.MotionScaleY = 1.0f;
    k.CaptureDebug = 1;
    k.DebugView = view;
    const CascadeOutputs a = Resolve(k, with), b = Resolve(k, without);
    EXPECT_EQ(a.composite, b.composite) << "view " << view;
    EXPECT_EQ(a.next_history, b.next_history) << "view " << view;
    EXPECT_EQ(a.debug, b.debug) << "view " << view;
    ExpectNear(a.debug, ReferenceResolveExpert(k, with).debug, "view " + std::to_string(view));
    if (view == 11) {
      for (size_t i = 0; i < a.debug.size(); ++i) {
        if (i % 4 != 3) {
          ASSERT_EQ(a.debug[i], 0.0f) << "index " << i;
        }
      }
    }
  }
}

// A motion vector that leaves the image: the history is taken at the clamped position (view 14
// shows the last column's history in every column) and disocclusion confidence is 0, so the
// temporal confidence is 0 (view 13) where the same depth, history and motion confidence inside
// the image give a confidence above 0.
TEST_F(CascadeProgramsTest, AMotionVectorOutOfTheImageHasNoTemporalConfidence) {
  const Texture base = Detail(71, 0.4f, 0.05f);
  const Texture foundation = Detail(72, 0.4f, 0.03f);
  const Texture previous = Detail(73, 0.42f, 0.05f);
  const Texture candidate = Detail(74, 0.42f, 0.06f);
  // The history: its luma varies along x, its depth is the depth guide's.
  Texture history = Flat(0.0f, 0.5f, 0.0f, 0.0f);
  for (uint32_t i = 0; i < kW * kH; ++i) history.texels[i * 4] = 0.004f * float(i % kW);
  const Texture depth = Flat(0.5f, 0.0f, 0.0f, 0.0f);
  const Texture out_right = Flat(40.0f, 0.0f, 0.0f, 0.0f), out_left = Flat(-40.0f, 0.0f, 0.0f, 0.0f);
  const Texture still = Flat(0.0f, 0.0f, 0.0f, 0.0f);
  struct Case {
    const char* name;
    const Texture* motion;
    int clamped_column;  // -1: inside
  } cases[] = {{"right", &out_right, int(kW) - 1}, {"left", &out_left, 0}, {"inside", &still, -1}};
  for (const Case& c : cases) {
    const CascadeInputs in{&base, &foundation, &previous, &candidate, &history, &depth, c.motion, &previous};
    AdaptiveCascadeConstants k = Constants(2);
    k.HistoryValid = 1;
    k.HasDepth = k.HasMotion = 1;
    k.DepthSize[0] = k.MotionSize[0] = kW;
    k.DepthSize[1] = k.MotionSize[1] = kH;
    k.MotionScaleX = k.MotionScaleY = 1.0f;
    k.MotionRejection = 0.0f;  // a long vector keeps its motion confidence of 1
    k.CaptureDebug = 1;
    k.DebugView = 13;
    const CascadeOutputs temporal = Resolve(k, in);
    ExpectNear(temporal.debug, ReferenceResolveExpert(k, in).debug, std::string(c.name) + " view 13");
    float largest = 0.0f;
    for (size_t i = 0; i < temporal.debug.size(); i += 4) largest = std::max(largest, temporal.debug[i]);
    if (c.clamped_column >= 0) {
      EXPECT_EQ(largest, 0.0f) << c.name;
    } else {
      EXPECT_GT(largest, 0.1f) << c.name;
    }
    k.DebugView = 14;
    const CascadeOutputs shown = Resolve(k, in);
    ExpectNear(shown.debug, ReferenceResolveExpert(k, in).debug, std::string(c.name) + " view 14");
    ExpectNear(shown.composite, ReferenceResolveExpert(k, in).composite, std::string(c.name) + " composite");
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x) {
        const uint32_t column = c.clamped_column >= 0 ? uint32_t(c.clamped_column) : x;
        const float want = QuantizeHalf(std::min(std::max(0.5f + 12.0f * history.texels[(y * kW + column) * 4], 0.0f), 1.0f));
        ASSERT_TRUE(WithinHalfUlps(shown.debug[(y * kW + x) * 4], want))
            << c.name << " texel " << x << "," << y << ": " << shown.debug[(y * kW + x) * 4] << ", want " << want;
      }
  }
}

// A contribution far above the channel limit is bounded by the soft limit, not clipped: each
// channel's detail is 2vL / (L + sqrt(L^2 + 4v^2)) of the contribution v (below L, approaching it),
// and debug view 18 (the clamp saturation) shows 1. A flat grey image with a checker candidate
// accepts the whole checker: no budget used, no correlation, no halo, skin or history.
TEST_F(CascadeProgramsTest, AHugeContributionIsBoundedByTheSoftLimit) {
  const Texture flat = Flat(0.5f, 0.5f, 0.5f, 0.75f);
  const float limit = std::max(0.5f * 0.035f, 0.004f) * 2.0f;  // stage 3 over a base of luminance 0.5
  for (float amplitude : {0.07f, 1.6f}) {  // twice and 46 times the limit
    Texture candidate = flat;
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t c = 0; c < 3; ++c) candidate.texels[(y * kW + x) * 4 + c] += ((x + y) & 1) ? -amplitude : amplitude;
    const CascadeInputs in{&flat, &flat, &flat, &candidate, nullptr, nullptr, nullptr, &flat};
    AdaptiveCascadeConstants k = Constants(3);
    k.DetailGain = 1.0f;
    k.ContributionHeadroom = 2.0f;
    k.CaptureDebug = 1;
    k.DebugView = 18;
    const CascadeOutputs got = Resolve(k, in);
    const CascadeOutputs want = ReferenceResolveExpert(k, in);
    const std::string what = "amplitude " + std::to_string(amplitude);
    ExpectNear(got.composite, want.composite, what + " composite");
    ExpectNear(got.debug, want.debug, what + " view 18");
    const float soft = 2.0f * amplitude * limit / (limit + std::sqrt(limit * limit + 4.0f * amplitude * amplitude));
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t c = 0; c < 3; ++c) {
          const size_t i = (y * kW + x) * 4 + c;
          const float detail = got.composite[i] - 0.5f;
          ASSERT_LE(std::fabs(detail), QuantizeHalf(0.5f + limit) - 0.5f) << what << " texel " << x << "," << y;
          // Inside the image the checker's band is the whole checker: the detail is its soft limit.
          // (At the border the clamped blur takes some of it away.)
          const bool border = x == 0 || y == 0 || x == kW - 1 || y == kH - 1;
          if (!border || amplitude > 1.0f) {
            ASSERT_EQ(got.debug[i], 1.0f) << what << " texel " << x << "," << y;
          }
          if (border) continue;
          const float expected = QuantizeHalf(0.5f + (((x + y) & 1) ? -soft : soft));
          ASSERT_TRUE(WithinHalfUlps(got.composite[i], expected))
              << what << " texel " << x << "," << y << ": " << got.composite[i] << ", want " << expected;
        }
  }
}

// The members of the programs' constant block and their byte offsets, read from the SPIR-V
// (OpName, OpMemberName and the Offset decorations of the struct so named).
std::map<std::string, uint32_t> BlockOffsets(const uint32_t* words, size_t count, const char* block) {
  constexpr uint32_t kOpName = 5, kOpMemberName = 6, kOpMemberDecorate = 72, kDecorationOffset = 35;
  auto text = [](const uint32_t* at) { return std::string(reinterpret_cast<const char*>(at)); };
  uint32_t id = 0;
  for (size_t i = 5; i < count; i += words[i] >> 16) {
    if ((words[i] & 0xFFFF) == kOpName && text(&words[i + 2]) == block) id = words[i + 1];
    if ((words[i] >> 16) == 0) break;
  }
  std::map<uint32_t, std::string> names;
  std::map<uint32_t, uint32_t> offsets;
  for (size_t i = 5; id != 0 && i < count; i += words[i] >> 16) {
    const uint32_t op = words[i] & 0xFFFF;
    if (op == kOpMemberName && words[i + 1] == id) names[words[i + 2]] = text(&words[i + 3]);
    if (op == kOpMemberDecorate && words[i + 1] == id && words[i + 3] == kDecorationOffset)
      offsets[words[i + 2]] = words[i + 4];
    if ((words[i] >> 16) == 0) break;
  }
  std::map<std::string, uint32_t> out;
  for (const auto& [member, name] : names) out[name] = offsets.count(member) ? offsets[member] : ~0u;
  return out;
}

TEST(CascadeConstantLayout, BothProgramsReadTheBlockAtTheRecordedOffsets) {
  using K = AdaptiveCascadeConstants;
  const std::map<std::string, uint32_t> expected = {
      {"TextureSize", offsetof(K, TextureSize)},
      {"StageIndex", offsetof(K, StageIndex)},
      {"ResetHistory", offsetof(K, ResetHistory)},
      {"RendererAnchor", offsetof(K, RendererAnchor)},
      {"ExcitationStrength", offsetof(K, ExcitationStrength)},
      {"DetailGain", offsetof(K, DetailGain)},
      {"ResponseWeight", offsetof(K, ResponseWeight)},
      {"ExcitationLimit", offsetof(K, ExcitationLimit)},
      {"NeuralFeedback", offsetof(K, NeuralFeedback)},
      {"ContributionHeadroom", offsetof(K, ContributionHeadroom)},
      {"NoveltyStrength", offsetof(K, NoveltyStrength)},
      {"ReinforcementAllowance", offsetof(K, ReinforcementAllowance)},
      {"DetailBudgetStrength", offsetof(K, DetailBudgetStrength)},
      {"TemporalDetailStrength", offsetof(K, TemporalDetailStrength)},
      {"MotionRejection", offsetof(K, MotionRejection)},
      {"DepthRejection", offsetof(K, DepthRejection)},
      {"DisocclusionRejection", offsetof(K, DisocclusionRejection)},
      {"ResidualEnergyThreshold", offsetof(K, ResidualEnergyThreshold)},
      {"DebugView", offsetof(K, DebugView)},
      {"CaptureDebug", offsetof(K, CaptureDebug)},
      {"HasDepth", offsetof(K, HasDepth)},
      {"HasMotion", offsetof(K, HasMotion)},
      {"DepthSizeX", offsetof(K, DepthSize)},
      {"DepthSizeY", offsetof(K, DepthSize) + 4},
      {"MotionSizeX", offsetof(K, MotionSize)},
      {"MotionSizeY", offsetof(K, MotionSize) + 4},
      {"HistoryValid", offsetof(K, HistoryValid)},
      {"MotionScaleX", offsetof(K, MotionScaleX)},
      {"MotionScaleY", offsetof(K, MotionScaleY)},
      {"Padding0", offsetof(K, Padding0)},
      {"Padding1", offsetof(K, Padding1)},
  };
  EXPECT_EQ(expected.at("DepthSizeX"), 92u);
  EXPECT_EQ(expected.at("Padding1"), 124u);
  const struct {
    const char* name;
    const uint32_t* words;
    size_t count;
  } programs[] = {{"PrepareExpert", kSpvPrepareExpert, sizeof(kSpvPrepareExpert) / 4},
                  {"ResolveExpert", kSpvResolveExpert, sizeof(kSpvResolveExpert) / 4}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(p.words[0], 0x07230203u);  // the SPIR-V magic
    EXPECT_EQ(BlockOffsets(p.words, p.count, "AdaptiveCascadeConstantsBlock"), expected);
    // The push-constant block holds the structure at its start.
    EXPECT_EQ(BlockOffsets(p.words, p.count, "AdaptiveCascadeConstants"),
              (std::map<std::string, uint32_t>{{"Cascade", 0}}));
  }
}

}  // namespace
}  // namespace qvn::gputest
