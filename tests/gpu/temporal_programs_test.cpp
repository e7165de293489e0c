// The NR interpolation kernels on the CPU Vulkan driver, compiled from the module's HLSL, against
// their C++ reference at texel centres (integer work-pixel motion, so the linear and the point
// sampler read whole texels): the depth snapshot, motion accumulated over three frames, motion out
// of range giving no history sample but a finite written motion, the residual capture with its
// validity, and the reprojection's depth and colour tests (above 4 % depth or 25 % colour
// difference the current colour alone is written).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "tests/gpu/fp16.h"
#include "tests/gpu/temporal_programs.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t kW = 13, kH = 11;

Texture Fill(uint32_t w, uint32_t h, TexelFormat f, float (*fn)(uint32_t x, uint32_t y, uint32_t c)) {
  Texture t{w, h, f, {}};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (uint32_t c = 0; c < 4; ++c) t.texels.push_back(fn(x, y, c));
  return t;
}
Texture Flat(uint32_t w, uint32_t h, TexelFormat f, float r, float g = 0, float b = 0, float a = 1) {
  Texture t{w, h, f, {}};
  for (uint32_t i = 0; i < w * h; ++i) t.texels.insert(t.texels.end(), {r, g, b, a});
  return t;
}

FrameConstants Constants(uint32_t mw = kW, uint32_t mh = kH) {
  FrameConstants k{};
  k.WorkSize[0] = kW, k.WorkSize[1] = kH;
  k.MotionSize[0] = mw, k.MotionSize[1] = mh;
  k.MotionScale[0] = k.MotionScale[1] = 1.0f;
  return k;
}

bool Close(float device, float reference, float relative) {
  if (std::isnan(reference)) return std::isnan(device);
  return std::fabs(device - reference) <= relative * std::max(std::fabs(reference), 1.0f) + 1e-6f;
}

// Every channel of the destination within one FP16 ulp (FP16 destinations) or 1e-5 (FP32 ones).
void ExpectMatches(const std::vector<float>& device, const std::vector<float>& reference, bool half,
                   const char* what) {
  ASSERT_EQ(device.size(), reference.size()) << what;
  int mismatches = 0;
  for (size_t i = 0; i < device.size() && mismatches < 5; ++i) {
    const float r = half ? HalfToFloat(FloatToHalf(reference[i])) : reference[i];
    if (!Close(device[i], r, half ? 1.0f / 1024.0f : 1e-5f)) {
      ADD_FAILURE() << what << " texel " << i / 4 << " channel " << i % 4 << ": device " << device[i]
                    << " reference " << r;
      ++mismatches;
    }
  }
}

class TemporalProgramsTest : public ::testing::Test {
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
  // Runs the kernel and checks every destination it writes against the reference.
  TemporalOutputs Check(TemporalKernel kernel, const FrameConstants& k, const TemporalInputs& in) {
    const TemporalOutputs device = RunTemporal(*runner_, kernel, k, in);
    const TemporalOutputs reference = ReferenceTemporal(kernel, k, in);
    static const bool kHalf[7] = {false, false, false, true, true, false, true};
    for (int u = 0; u < 7; ++u) {
      if (reference.u[u].empty()) continue;
      ExpectMatches(device.u[u], reference.u[u], kHalf[u], ("u" + std::to_string(u)).c_str());
    }
    return device;
  }
  static VulkanRunner* runner_;
  static std::string* skip_reason_;
};
VulkanRunner* TemporalProgramsTest::runner_ = nullptr;
std::string* TemporalProgramsTest::skip_reason_ = nullptr;

const float* At(const std::vector<float>& v, uint32_t w, uint32_t x, uint32_t y) { return &v[(size_t(y) * w + x) * 4]; }

TEST_F(TemporalProgramsTest, CaptureDepthPointSamplesTheGameDepthAtTheWorkSize) {
  // A depth at twice the work size: the point sampler takes the texel under each work centre.
  const Texture depth = Fill(2 * kW, 2 * kH, TexelFormat::kRgba32Float,
                             [](uint32_t x, uint32_t y, uint32_t) { return 0.001f * float(x + 100 * y); });
  TemporalInputs in;
  in.native_depth = &depth;
  const TemporalOutputs out = Check(TemporalKernel::kCaptureDepth, Constants(), in);
  EXPECT_FLOAT_EQ(At(out.u[2], kW, 3, 4)[0], 0.001f * float(7 + 100 * 9));
}

TEST_F(TemporalProgramsTest, MotionAccumulatesOverThreeFrames) {
  // Every frame moves the scene by (1, -1) work pixels (motion scale 0.5 on a (2, -2) vector).
  const Texture motion = Flat(kW, kH, TexelFormat::kRg16Float, 2.0f, -2.0f);
  FrameConstants k = Constants();
  k.MotionScale[0] = k.MotionScale[1] = 0.5f;
  TemporalInputs in;
  in.native_motion = &motion;
  TemporalOutputs frame = Check(TemporalKernel::kAccumulateMotion, k, in);
  for (int n = 2; n <= 3; ++n) {
    Texture previous{kW, kH, TexelFormat::kRg32Float, frame.u[0]};
    Texture validity{kW, kH, TexelFormat::kR32Float, frame.u[1]};
    in.previous_motion = &previous;
    in.previous_validity = &validity;
    k.PreviousMotionValid = 1;
    frame = Check(TemporalKernel::kAccumulateMotion, k, in);
  }
  // Three frames: (3, -3) where the path stayed inside the image, valid.
  EXPECT_FLOAT_EQ(At(frame.u[0], kW, 5, 5)[0], 3.0f);
  EXPECT_FLOAT_EQ(At(frame.u[0], kW, 5, 5)[1], -3.0f);
  EXPECT_EQ(At(frame.u[1], kW, 5, 5)[0], 1.0f);
  // At the right edge the sample point lies beyond the image: no history sample, invalid, and the
  // written motion is this frame's own delta.
  EXPECT_EQ(At(frame.u[1], kW, kW - 1, 5)[0], 0.0f);
  EXPECT_FLOAT_EQ(At(frame.u[0], kW, kW - 1, 5)[0], 1.0f);
}

TEST_F(TemporalProgramsTest, MotionOutOfRangeTakesNoHistoryButStaysFinite) {
  // Larger than the work width, NaN, and a valid vector at a smaller motion extent.
  const Texture motion = Fill(kW, kH, TexelFormat::kRg32Float, [](uint32_t x, uint32_t, uint32_t c) {
    if (c >= 2) return 0.0f;
    if (x == 2) return c == 0 ? float(kW) + 1.0f : 0.0f;
    if (x == 4) return kNaN;
    return c == 0 ? -1.0f : 0.0f;
  });
  const Texture previous = Flat(kW, kH, TexelFormat::kRg32Float, 2.0f, 1.0f);
  const Texture validity = Flat(kW, kH, TexelFormat::kR32Float, 1.0f);
  FrameConstants k = Constants();
  k.PreviousMotionValid = 1;
  TemporalInputs in;
  in.native_motion = &motion;
  in.previous_motion = &previous;
  in.previous_validity = &validity;
  const TemporalOutputs out = Check(TemporalKernel::kAccumulateMotion, k, in);
  for (uint32_t x : {2u, 4u}) {
    EXPECT_EQ(At(out.u[1], kW, x, 3)[0], 0.0f) << x;
    EXPECT_TRUE(std::isfinite(At(out.u[0], kW, x, 3)[0]) && std::isfinite(At(out.u[0], kW, x, 3)[1])) << x;
    EXPECT_EQ(At(out.u[0], kW, x, 3)[0], 0.0f) << x;
  }
  EXPECT_FLOAT_EQ(At(out.u[0], kW, 6, 3)[0], 1.0f);  // -1 + 2
  EXPECT_FLOAT_EQ(At(out.u[0], kW, 6, 3)[1], 1.0f);
  EXPECT_EQ(At(out.u[1], kW, 6, 3)[0], 1.0f);
  // An invalid previous validity gives no history sample either.
  const Texture stale = Flat(kW, kH, TexelFormat::kR32Float, 0.5f);
  in.previous_validity = &stale;
  const TemporalOutputs rejected = Check(TemporalKernel::kAccumulateMotion, k, in);
  EXPECT_EQ(At(rejected.u[1], kW, 6, 3)[0], 0.0f);
  EXPECT_FLOAT_EQ(At(rejected.u[0], kW, 6, 3)[0], -1.0f);
}

TEST_F(TemporalProgramsTest, CaptureResidualKeepsOnlyFiniteHalfRangeResiduals) {
  const Texture colour = Fill(kW, kH, TexelFormat::kRgba16Float, [](uint32_t x, uint32_t y, uint32_t c) {
    if (x == 1 && y == 1 && c == 1) return kNaN;
    return 0.25f + 0.0625f * float(c) + 0.125f * float(x % 3);
  });
  const Texture output = Fill(kW, kH, TexelFormat::kRgba32Float, [](uint32_t x, uint32_t y, uint32_t c) {
    if (x == 2 && y == 1 && c == 0) return 70000.0f;
    return 0.5f + 0.03125f * float(y % 4) + 0.0625f * float(c);
  });
  const Texture depth = Fill(kW, kH, TexelFormat::kR32Float, [](uint32_t x, uint32_t y, uint32_t) { return 0.1f + 0.01f * float(x + y); });
  TemporalInputs in;
  in.current_color = &colour;
  in.neural_output = &output;
  in.frame_depth = &depth;
  const TemporalOutputs out = Check(TemporalKernel::kCaptureResidual, Constants(), in);
  EXPECT_EQ(At(out.u[3], kW, 1, 1)[3], 0.0f);  // non-finite colour
  EXPECT_EQ(At(out.u[4], kW, 1, 1)[0], 0.0f);
  EXPECT_EQ(At(out.u[3], kW, 2, 1)[3], 0.0f);  // residual beyond the FP16 range
  EXPECT_EQ(At(out.u[3], kW, 5, 5)[3], 1.0f);
}

// The reprojection over a scene that moved by (2, 1) work pixels since the residual was captured.
struct ReprojectionScene {
  Texture colour = Flat(kW, kH, TexelFormat::kRgba16Float, 0.5f, 0.5f, 0.5f, 1.0f);
  Texture motion = Flat(kW, kH, TexelFormat::kRg32Float, 2.0f, 1.0f);
  Texture validity = Flat(kW, kH, TexelFormat::kR32Float, 1.0f);
  Texture depth = Flat(kW, kH, TexelFormat::kR32Float, 0.5f);
  Texture residual = Fill(kW, kH, TexelFormat::kRgba16Float, [](uint32_t x, uint32_t y, uint32_t c) {
    return c == 3 ? 1.0f : 0.0625f * float(1 + (x + y) % 3);
  });
  Texture saved_colour = Flat(kW, kH, TexelFormat::kRgba16Float, 0.5f, 0.5f, 0.5f, 1.0f);
  Texture saved_depth = Flat(kW, kH, TexelFormat::kR32Float, 0.5f);
  TemporalInputs Inputs() {
    TemporalInputs in;
    in.current_color = &colour;
    in.frame_motion = &motion;
    in.frame_validity = &validity;
    in.frame_depth = &depth;
    in.saved_residual = &residual;
    in.saved_color = &saved_colour;
    in.saved_depth = &saved_depth;
    return in;
  }
};

TEST_F(TemporalProgramsTest, ReprojectionAddsTheResidualFromTheMovedTexel) {
  ReprojectionScene scene;
  FrameConstants k = Constants();
  k.HistoryValid = 1;
  const TemporalOutputs out = Check(TemporalKernel::kReprojectResidual, k, scene.Inputs());
  // (4, 4) reads the residual of (6, 5): 0.0625 * (1 + 11 % 3) = 0.1875.
  EXPECT_FLOAT_EQ(At(out.u[6], kW, 4, 4)[0], 0.5f + 0.1875f);
  // A texel whose source lies outside the image keeps the current colour.
  EXPECT_FLOAT_EQ(At(out.u[6], kW, kW - 1, 4)[0], 0.5f);
  // Without history only the current colour is written.
  k.HistoryValid = 0;
  const TemporalOutputs none = Check(TemporalKernel::kReprojectResidual, k, scene.Inputs());
  EXPECT_FLOAT_EQ(At(none.u[6], kW, 4, 4)[0], 0.5f);
}

TEST_F(TemporalProgramsTest, DepthOrColourChangeGivesTheCurrentColourOnly) {
  struct Case {
    const char* what;
    float saved_depth;
    float saved_colour;
    bool reused;
  };
  const Case cases[] = {
      {"depth 5 %", 0.5f / 1.05f, 0.5f, false},
      {"depth 0.5 %", 0.5f / 1.005f, 0.5f, true},
      {"colour 30 %", 0.5f, 0.5f * 0.7f, false},
      {"colour 5 %", 0.5f, 0.5f * 0.95f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReprojectionScene scene;
    scene.saved_depth = Flat(kW, kH, TexelFormat::kR32Float, c.saved_depth);
    scene.saved_colour = Flat(kW, kH, TexelFormat::kRgba16Float, c.saved_colour, c.saved_colour, c.saved_colour, 1.0f);
    FrameConstants k = Constants();
    k.HistoryValid = 1;
    const TemporalOutputs out = Check(TemporalKernel::kReprojectResidual, k, scene.Inputs());
    if (c.reused) {
      EXPECT_GT(At(out.u[6], kW, 4, 4)[0], 0.55f);
    } else {
      EXPECT_FLOAT_EQ(At(out.u[6], kW, 4, 4)[0], 0.5f);
    }
  }
}

}  // namespace
}  // namespace qvn::gputest
