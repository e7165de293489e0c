/*
 * Pins the defaults of the cascade settings and the rules by which NormalizeCascadeSettings
 * repairs a record in place. Finite floats out of range go to the nearest end, non-finite ones to
 * the default of their own field, and integers follow a rule per field. CascadeStageCount and
 * CascadeQualityName are checked against the same rules, so a change to a range or default has to
 * be made here as well.
 */
#include "gpu/cascade_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace qvn {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Equality is whatever the type's operator== decides, not a memory comparison.
bool SameBytes(const AdaptiveCascadeSettings& a, const AdaptiveCascadeSettings& b) {
  return a == b;
}

TEST(CascadeSettings, LiveInstanceStartsWithTheDefaultsAndNormalisingThemChangesNothing) {
  const AdaptiveCascadeSettings defaults = MakeDefaultCascadeSettings();
  EXPECT_TRUE(SameBytes(defaults, CurrentCascadeSettings));
  AdaptiveCascadeSettings s{};
  SetDefaultCascadeSettings(s);
  EXPECT_TRUE(SameBytes(defaults, s));
  // Defaults must lie inside their own ranges, or normalising would alter a record nobody had
  // edited.
  NormalizeCascadeSettings(s);
  EXPECT_TRUE(SameBytes(defaults, s));
  EXPECT_EQ(3, s.quality);
  EXPECT_EQ(4, s.maximum_depth);
  EXPECT_EQ(3, s.debug_stage);
  EXPECT_FLOAT_EQ(0.6f, s.bands[3].gain);
  EXPECT_FLOAT_EQ(1.8f, s.bands[1].contribution_headroom);
  EXPECT_FLOAT_EQ(0.0015f, s.residual_energy_threshold);
}

// Zero is a legal value for most fields; the exceptions are maximum_depth and debug_stage, which
// start at 1, and field 9 of each band, which starts at 0.5.
TEST(CascadeSettings, AllZeroRecordNormalisesToTheLowEnds) {
  AdaptiveCascadeSettings s{};
  NormalizeCascadeSettings(s);
  EXPECT_EQ(0, s.style);
  EXPECT_EQ(0, s.quality);
  EXPECT_EQ(1, s.maximum_depth);
  EXPECT_EQ(0, s.debug_view);
  EXPECT_EQ(1, s.debug_stage);
  for (int b = 0; b < kCascadeBandCount; ++b) {
    for (int f = 0; f < kCascadeBandFieldCount; ++f) {
      const float expected = f == 9 ? 0.5f : 0.0f;  // contribution headroom starts at 0.5
      EXPECT_EQ(expected, *CascadeBandField(s.bands[b], f)) << "band " << b << " field " << f;
    }
  }
  for (int g = 0; g < kCascadeGlobalFloatCount; ++g) EXPECT_EQ(0.0f, *CascadeGlobalField(s, g));
  EXPECT_EQ(0.0f, s.residual_energy_threshold);
}

// Infinities are treated like NaN and are not clamped: a gain of +inf becomes the default, whereas
// 3.5 would become the upper end 3.0.
TEST(CascadeSettings, NonFiniteFloatsTakeTheDefaultOfTheSameBand) {
  const AdaptiveCascadeSettings defaults = MakeDefaultCascadeSettings();
  for (float bad : {kNaN, kInf, -kInf}) {
    AdaptiveCascadeSettings s = defaults;
    for (auto& band : s.bands) {
      for (int f = 0; f < kCascadeBandFieldCount; ++f) *CascadeBandField(band, f) = bad;
    }
    for (int g = 0; g < kCascadeGlobalFloatCount; ++g) *CascadeGlobalField(s, g) = bad;
    s.residual_energy_threshold = bad;
    NormalizeCascadeSettings(s);
    EXPECT_TRUE(SameBytes(defaults, s)) << bad;
  }
  // Bands 0 and 3 have different default gains, so this catches a fallback that uses one band's
  // default for all.
  AdaptiveCascadeSettings s = defaults;
  s.bands[3].gain = kNaN;
  s.bands[0].gain = kNaN;
  NormalizeCascadeSettings(s);
  EXPECT_FLOAT_EQ(0.6f, s.bands[3].gain);
  EXPECT_FLOAT_EQ(1.0f, s.bands[0].gain);
}

// Each value breaks one end of its range: an excitation_limit of 0.5 drops to its maximum 0.2, and
// a contribution_headroom of -1 rises to its minimum 0.5.
TEST(CascadeSettings, FloatsOutsideTheirRangeTakeTheNearestEnd) {
  AdaptiveCascadeSettings s = MakeDefaultCascadeSettings();
  s.bands[1].excitation_limit = 0.5f;
  s.bands[2].neural_feedback = 0.9f;
  s.bands[0].contribution_headroom = -1.0f;
  s.bands[3].gain = 3.5f;
  s.detail_budget = 4.0f;
  s.novelty = -0.25f;
  s.residual_energy_threshold = 0.1f;
  NormalizeCascadeSettings(s);
  EXPECT_FLOAT_EQ(0.2f, s.bands[1].excitation_limit);
  EXPECT_FLOAT_EQ(0.75f, s.bands[2].neural_feedback);
  EXPECT_FLOAT_EQ(0.5f, s.bands[0].contribution_headroom);
  EXPECT_FLOAT_EQ(3.0f, s.bands[3].gain);
  EXPECT_FLOAT_EQ(3.0f, s.detail_budget);
  EXPECT_FLOAT_EQ(0.0f, s.novelty);
  EXPECT_FLOAT_EQ(0.05f, s.residual_energy_threshold);
}

// Depth clamps to 1..4 and stage to 1..3, while the other fields fall back: style to 0 unless it
// is 1, quality to 3 outside 0..5, view to 0 outside 0..19. An input of 20 thus gives 0, 3, 4, 0,
// 3 in the order of the columns.
TEST(CascadeSettings, IntegerFieldsFollowTheirRules) {
  struct Case {
    int32_t in;
    int32_t style, quality, depth, view, stage;
  };
  // Each input is stored into all five integer fields.
  const Case cases[] = {
      {1, 1, 1, 1, 1, 1},   {2, 0, 2, 2, 2, 2},  {0, 0, 0, 1, 0, 1},   {-1, 0, 3, 1, 0, 1},
      {5, 0, 5, 4, 5, 3},   {6, 0, 3, 4, 6, 3},  {7, 0, 3, 4, 7, 3},   {19, 0, 3, 4, 19, 3},
      {20, 0, 3, 4, 0, 3},  {INT32_MIN, 0, 3, 1, 0, 1}, {INT32_MAX, 0, 3, 4, 0, 3},
  };
  for (const Case& c : cases) {
    AdaptiveCascadeSettings s = MakeDefaultCascadeSettings();
    s.style = s.quality = s.maximum_depth = s.debug_view = s.debug_stage = c.in;
    NormalizeCascadeSettings(s);
    EXPECT_EQ(c.style, s.style) << c.in;
    EXPECT_EQ(c.quality, s.quality) << c.in;
    EXPECT_EQ(c.depth, s.maximum_depth) << c.in;
    EXPECT_EQ(c.view, s.debug_view) << c.in;
    EXPECT_EQ(c.stage, s.debug_stage) << c.in;
  }
}

// Only style 1 runs more than one stage. Qualities 0 to 3 then give quality + 1 stages whatever
// the depth, while 4 and 5 take the normalised depth: quality 5 with depth 2 gives 2, but quality
// 9 with depth 1 becomes quality 3 and gives 4.
TEST(CascadeSettings, StageCountFollowsStyleQualityAndDepth) {
  struct Case {
    int32_t style, quality, depth, expected;
  };
  const Case cases[] = {
      {0, 3, 4, 1},  // defaults: style off
      {1, 3, 4, 4},  {1, 0, 4, 1}, {1, 1, 4, 2}, {1, 2, 4, 3},
      {1, 4, 7, 4},  // depth normalised first
      {1, 5, 2, 2},  {1, 4, 0, 1}, {1, 9, 1, 4},  // quality 9 normalises to 3
      {2, 3, 4, 1},  // style 2 is off
  };
  for (const Case& c : cases) {
    AdaptiveCascadeSettings s = MakeDefaultCascadeSettings();
    s.style = c.style;
    s.quality = c.quality;
    s.maximum_depth = c.depth;
    // CascadeStageCount normalises for its answer only; the caller's raw values must survive.
    const AdaptiveCascadeSettings before = s;
    EXPECT_EQ(c.expected, CascadeStageCount(s)) << c.style << " " << c.quality << " " << c.depth;
    EXPECT_TRUE(SameBytes(before, s)) << "the argument is not changed";
  }
}

// Numbers outside 0..5 get the name of quality 3, matching the value that normalising would store.
TEST(CascadeSettings, QualityNames) {
  const struct {
    int32_t quality;
    const char* name;
  } cases[] = {{0, "Standard"}, {1, "Enhanced"}, {2, "Extreme"}, {3, "Insane"},
               {4, "Adaptive Neural Convergence"}, {5, "Custom"}, {6, "Insane"},
               {-1, "Insane"}, {INT32_MIN, "Insane"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, CascadeQualityName(c.quality)) << c.quality;
}

}  // namespace
}  // namespace qvn
