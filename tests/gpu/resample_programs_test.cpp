// The Texture Boost resample programs on the CPU Vulkan driver, compiled from the module's HLSL:
// both against their C++ reference at small and odd sizes with HDR, negative, alpha and
// non-finite texels, and the properties the pass relies on: a flat HDR region comes out
// unchanged, a single bright texel does not ring beyond the local range, and the downsampler at
// strength 0 is the plain 2x2 average.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "tests/gpu/fp16.h"
#include "tests/gpu/resample_programs.h"

namespace qvn::gputest {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class ResampleProgramsTest : public ::testing::Test {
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
  std::vector<float> Down(const Texture& source, float strength) {
    DownsampleBlock k{{source.width, source.height}, {source.width / 2, source.height / 2}, strength, {0, 0, 0}};
    return runner_->Run(DownsampleDispatch(k, source));
  }
  std::vector<float> Up(const Texture& source) {
    UpsampleBlock k{{source.width, source.height}, {source.width * 2, source.height * 2}};
    return runner_->Run(UpsampleDispatch(k, source));
  }
  static VulkanRunner* runner_;
  static std::string* skip_reason_;
};
VulkanRunner* ResampleProgramsTest::runner_ = nullptr;
std::string* ResampleProgramsTest::skip_reason_ = nullptr;

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352d;
  x ^= x >> 15;
  x *= 0x846ca68b;
  x ^= x >> 16;
  return x;
}
float Unit(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0xFFFFFF); }

Texture Flat(uint32_t w, uint32_t h, float r, float g, float b, float a) {
  Texture t;
  t.width = w;
  t.height = h;
  t.format = TexelFormat::kRgba16Float;
  t.texels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    t.texels[i * 4 + 0] = r;
    t.texels[i * 4 + 1] = g;
    t.texels[i * 4 + 2] = b;
    t.texels[i * 4 + 3] = a;
  }
  return t;
}

// HDR colour with edges and noise (up to 60, some negative scRGB values), an alpha of its own,
// and, when `specials`, NaN and infinities in single channels and 65504 texels at fixed places.
Texture Scene(uint32_t w, uint32_t h, uint32_t seed, bool specials) {
  Texture t = Flat(w, h, 0, 0, 0, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float* p = &t.texels[(size_t(y) * w + x) * 4];
      const uint32_t s = seed * 7919u + y * w + x;
      const bool lit = ((x / 3) + (y / 2)) % 2 == 0;
      p[0] = (lit ? 8.0f : 0.05f) * Unit(s * 4 + 0) * (Unit(s * 4 + 3) < 0.1f ? 7.0f : 1.0f);
      p[1] = (lit ? 2.5f : 0.2f) * Unit(s * 4 + 1);
      p[2] = Unit(s * 4 + 2) < 0.1f ? -0.3f * Unit(s) : 1.5f * Unit(s * 4 + 2);
      p[3] = x % 5 == 0 ? 1.0f : Unit(s * 4 + 5);
      for (int c = 0; c < 4; ++c) p[c] = QuantizeHalf(p[c]);
    }
  if (specials) {
    const float values[] = {kNaN, kInf, -kInf, 65504.0f, -65504.0f};
    for (uint32_t i = 0; i < 5; ++i) {
      const uint32_t x = (i * 5 + 1) % w, y = (i * 3 + 2) % h;
      t.texels[(size_t(y) * w + x) * 4 + (i % 4)] = values[i];
    }
  }
  return t;
}

// Every texel within one FP16 ulp of the reference (quantised as the destination stores it),
// or within float rounding of the magnitudes involved.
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

TEST_F(ResampleProgramsTest, DownsampleMatchesTheReferenceAtSmallAndOddSizes) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{2, 2}, {4, 2}, {14, 10}, {30, 18}, {34, 22}};
  for (const Size& s : sizes)
    for (bool specials : {false, true})
      for (float strength : {0.0f, 0.3f, 1.0f}) {
        SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " strength " + std::to_string(strength) +
                     (specials ? " with non-finite texels" : ""));
        const Texture source = Scene(s.w, s.h, s.w * 31 + s.h, specials);
        const std::vector<float> got = Down(source, strength);
        ExpectMatches(got, ReferenceDownsample(source, s.w / 2, s.h / 2, strength), s.w / 2, "downsample");
        for (float v : got) ASSERT_TRUE(std::isfinite(v));
      }
}

TEST_F(ResampleProgramsTest, DownsampleStrengthBeyondOneActsAsOne) {
  const Texture source = Scene(18, 14, 5, false);
  const std::vector<float> one = Down(source, 1.0f);
  EXPECT_EQ(Down(source, 3.0f), one);
  EXPECT_EQ(Down(source, -1.0f), Down(source, 0.0f));
}

TEST_F(ResampleProgramsTest, UpsampleMatchesTheReferenceAtSmallAndOddSizes) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {2, 1}, {7, 5}, {13, 9}, {17, 11}};
  for (const Size& s : sizes)
    for (bool specials : {false, true}) {
      SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (specials ? " with non-finite texels" : ""));
      const Texture source = Scene(s.w, s.h, s.w * 17 + s.h, specials);
      const std::vector<float> got = Up(source);
      ExpectMatches(got, ReferenceUpsample(source, s.w * 2, s.h * 2), s.w * 2, "upsample");
      for (float v : got) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(ResampleProgramsTest, AFlatHdrRegionComesOutUnchanged) {
  const Texture flat = Flat(22, 14, 12.5f, 3.25f, 1.5f, 0.75f);
  for (float strength : {0.0f, 0.5f, 1.0f}) {
    const std::vector<float> down = Down(flat, strength);
    for (size_t i = 0; i < down.size(); ++i) ASSERT_EQ(down[i], flat.texels[i % 4]) << "downsample, value " << i;
  }
  const std::vector<float> up = Up(flat);
  for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(up[i], flat.texels[i % 4]) << "upsample, value " << i;
}

// A single bright texel (colour and alpha) on black: nothing outside 0..peak, nothing negative
// (the negative lobes are clamped away), nothing lit beyond the filters' footprint.
TEST_F(ResampleProgramsTest, ABrightTexelOnBlackDoesNotRing) {
  const float peak[4] = {40.0f, 20.0f, 10.0f, 1.0f};
  for (uint32_t at : {0u, 5u, 6u}) {
    SCOPED_TRACE("bright texel at " + std::to_string(at));
    Texture source = Flat(12, 12, 0, 0, 0, 0);
    for (int c = 0; c < 4; ++c) source.texels[(size_t(at) * 12 + at) * 4 + c] = peak[c];

    for (float strength : {0.0f, 1.0f}) {
      const std::vector<float> down = Down(source, strength);
      for (size_t i = 0; i < down.size(); ++i) {
        const uint32_t x = (i / 4) % 6, y = (i / 4) / 6, c = i % 4;
        ASSERT_GE(down[i], 0.0f) << "downsample (" << x << ", " << y << ")";
        ASSERT_LE(down[i], peak[c]);
        // Only the destination texel whose central 2x2 holds the bright texel may be lit: the
        // others see black in their central four and are clamped to it.
        if (x != at / 2 || y != at / 2) {
          ASSERT_EQ(down[i], 0.0f) << "downsample (" << x << ", " << y << ")";
        }
      }
      // At strength 0, the plain 2x2 average.
      if (strength == 0.0f) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(down[((at / 2) * 6 + at / 2) * 4 + c], QuantizeHalf(peak[c] * 0.25f));
      }
    }

    const std::vector<float> up = Up(source);
    for (size_t i = 0; i < up.size(); ++i) {
      const int x = int((i / 4) % 24), y = int((i / 4) / 24), c = int(i % 4);
      ASSERT_GE(up[i], 0.0f) << "upsample (" << x << ", " << y << ")";
      ASSERT_LE(up[i], peak[c]);
      // A destination texel is lit only when the bright texel is among its central four.
      const int bx = int(std::floor((x + 0.5f) * 0.5f - 0.5f)), by = int(std::floor((y + 0.5f) * 0.5f - 0.5f));
      const bool central = (int(at) == std::max(bx, 0) || int(at) == std::min(bx + 1, 11)) &&
                           (int(at) == std::max(by, 0) || int(at) == std::min(by + 1, 11));
      if (!central) {
        ASSERT_EQ(up[i], 0.0f) << "upsample (" << x << ", " << y << ")";
      }
    }
  }
}

// A texel with a NaN or an infinity in any channel, alpha included, counts as black with zero
// alpha in every filter that reads it.
TEST_F(ResampleProgramsTest, NonFiniteTexelsReadAsZero) {
  const float specials[] = {kNaN, kInf, -kInf};
  for (float special : specials)
    for (int channel : {0, 3}) {
      SCOPED_TRACE(std::to_string(special) + " in channel " + std::to_string(channel));
      Texture poisoned = Flat(8, 8, 2.0f, 2.0f, 2.0f, 1.0f);
      Texture zeroed = poisoned;
      poisoned.texels[(3 * 8 + 4) * 4 + channel] = special;
      for (int c = 0; c < 4; ++c) zeroed.texels[(3 * 8 + 4) * 4 + c] = 0.0f;
      EXPECT_EQ(Down(poisoned, 1.0f), Down(zeroed, 1.0f));
      EXPECT_EQ(Up(poisoned), Up(zeroed));
    }
}

}  // namespace
}  // namespace qvn::gputest
