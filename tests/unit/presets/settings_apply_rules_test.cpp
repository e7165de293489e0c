// The rules of the live profile apply: normalising a request, telling whether it changes the
// live settings, and publishing it. Works on local records only.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "control/settings_apply/settings_apply.h"
#include "gpu/cascade_settings.h"
#include "host/config/config_keys.h"
#include "tests/unit/presets/preset_fixture.h"

namespace qvn {
namespace {

struct LiveState {
  LiveSettingsRecord live{};
  AdaptiveCascadeSettings cascade = MakeDefaultCascadeSettings();
  // The order matters: sanitizing works on pass records that the defaults have already filled. The
  // result is a complete default live state, so a test that sees a difference knows it came from
  // its own request.
  LiveState() {
    ApplyTopLevelDefaults(live);
    InitDefaultPassSettings(live.pass_settings);
    SanitizeAllPassSettings(live.pass_settings);
    SetDefaultDepthBridges(live.depth_bridges);
    live.environment_detail = DefaultEnvironmentDetailSettings();
  }
};

// The call wants a place for its Texture Boost flag; callers that do not need it get a local one.
SettingsProfile Normalized(const SettingsProfile& p, bool* dropped = nullptr) {
  bool ignored = false;
  return NormalizeSettingsRequest(p, dropped ? dropped : &ignored);
}

TEST(SettingsApplyRules, NormalizingARequest) {
  SettingsProfile p = qvntest::DistinctiveProfile();
  // An amount of 0 counts as unset here: it is rebuilt from the count, 3 passes giving 30 tenths.
  p.pass_amount_tenths = 0;
  p.pass_count = 3;
  bool dropped = false;
  SettingsProfile n = Normalized(p, &dropped);
  EXPECT_EQ(n.pass_amount_tenths, 30);
  EXPECT_EQ(n.pass_count, 3);
  // Texture Boost only at a 100 % working scale (the profile runs at 75 %).
  EXPECT_TRUE(dropped);
  EXPECT_EQ(n.texture_boost, 0);
  // Retired settings take their neutral values; the others stay.
  EXPECT_EQ(n.preserve_native_tone_color, 0);
  EXPECT_EQ(n.detail_color_coupling, 0.0f);
  EXPECT_TRUE(n.residual == (ResidualControls{1.0f, 1.0f, 0.25f}));
  EXPECT_EQ(n.cascade.style, 0);
  EXPECT_EQ(n.creative_lut, 3);
  EXPECT_EQ(n.color_strength, 0.75f);

  // 305 tenths is over the top of 300, which is 30 passes, so the amount is capped and the count
  // of 3 gives way to 30.
  p.pass_amount_tenths = 305;
  p.neural_work_percent = 100;
  p.scene_paper_white_scale = std::numeric_limits<float>::quiet_NaN();
  // A LUT number out of range falls back to 0, not to the nearest valid one.
  p.creative_lut = 5;
  n = Normalized(p, &dropped);
  EXPECT_EQ(n.pass_amount_tenths, 300);
  EXPECT_EQ(n.pass_count, 30);
  // The flag was true before this call, so it is written on both outcomes and not only when
  // something is dropped.
  EXPECT_FALSE(dropped);
  EXPECT_EQ(n.texture_boost, 1);
  EXPECT_EQ(n.scene_paper_white_scale, 1.765f);
  EXPECT_EQ(n.creative_lut, 0);
}

TEST(SettingsApplyRules, PublishedRequestMatchesAndChangesAreSeen) {
  LiveState state;
  const SettingsProfile request = Normalized(qvntest::DistinctiveProfile());
  EXPECT_FALSE(LiveSettingsMatch(request, state.live, state.cascade));
  PublishSettingsProfile(request, state.live, state.cascade);
  EXPECT_TRUE(LiveSettingsMatch(request, state.live, state.cascade));
  // The live record holds the amount in tenths, so 25 is 2.5 passes, and layers holds the 3 passes
  // needed to run them.
  EXPECT_EQ(state.live.passes, 25);
  EXPECT_EQ(state.live.layers, 3);
  EXPECT_EQ(state.live.balance_pass_cleanup, 250);
  EXPECT_EQ(state.live.creative_lut, 3);
  EXPECT_TRUE(state.cascade == request.cascade);
  EXPECT_TRUE(state.live.pass_settings[7] == request.passes[7]);

  // A strength within the tolerance of its stored form is no change; a colour step is.
  SettingsProfile near = request;
  near.clean_velm_cleanup_strength += 3e-4f;
  near.balance.pass_halo += 3e-4f;
  EXPECT_TRUE(LiveSettingsMatch(Normalized(near), state.live, state.cascade));
  SettingsProfile changed = request;
  changed.color_strength = 0.7505f;
  EXPECT_FALSE(LiveSettingsMatch(Normalized(changed), state.live, state.cascade));
  changed = request;
  // 3 - x swaps 0 with 3 and 1 with 2, so the preset changes for each of these values and stays
  // among them. Pass 13 is idle with three layers, but its record counts all the same.
  changed.passes[12].model_preset = 3 - changed.passes[12].model_preset;
  EXPECT_FALSE(LiveSettingsMatch(Normalized(changed), state.live, state.cascade));
  changed = request;
  // The cascade style is 0 after normalising, yet a change in a band is still seen.
  changed.cascade.bands[3].gain = 0.5f;
  EXPECT_FALSE(LiveSettingsMatch(Normalized(changed), state.live, state.cascade));
  // A NaN in a live per-pass float never matches.
  state.live.pass_settings[4].intensity = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(LiveSettingsMatch(request, state.live, state.cascade));
}

// The groups of a pass record: an override's value counts only while an override is on, the
// influence only with an intensity, tone or structure override, and a NaN is always a change.
TEST(SettingsApplyRules, PassRecordGroups) {
  PassSettings base[kPassSettingsCount];
  InitDefaultPassSettings(base);
  SanitizeAllPassSettings(base);
  const PassSettings a = base[1];
  struct Case {
    const char* name;
    void (*edit)(PassSettings&);
    // The groups that DiffPassSettings must report; 0 means that the edit has no effect on the
    // pass.
    uint32_t mask;
  } cases[] = {
      {"preset", [](PassSettings& p) { p.model_preset = (p.model_preset + 1) % 4; }, kPassGroupModelPreset},
      {"style", [](PassSettings& p) { p.model_style = (p.model_style + 1) % 3; }, kPassGroupModelStyle},
      {"intensity without its override", [](PassSettings& p) {
         p.override_intensity = 0;
         p.intensity += 1.0f;
       }, 0},
      {"influence without an override", [](PassSettings& p) { p.influence = 0.125f; }, 0},
      {"intensity override on",
       [](PassSettings& p) {
         p.override_intensity = 1;
         p.influence = 0.125f;
       },
       kPassGroupIntensity | kPassGroupInfluence},
      {"skin value with its override", [](PassSettings& p) {
         p.override_skin_structure = 1;
         p.skin_structure = 0.0625f;
       }, kPassGroupSkinStructure},
      {"motion multiplier without its override", [](PassSettings& p) {
         p.override_mvec_scale = 0;
         p.mvec_scale_x_multiplier = 3.0f;
       }, 0},
      {"depth convention", [](PassSettings& p) { p.depth_convention = 2; }, kPassGroupGuideFlags},
      {"retired tail", [](PassSettings& p) { p.micro_sheen = 0.5f; }, kPassGroupRetiredTail},
      {"UI correction", [](PassSettings& p) { p.ui_correction = p.ui_correction ? 0 : 1; }, kPassGroupUiCorrection},
      {"NaN retired float", [](PassSettings& p) { p.range_high = std::numeric_limits<float>::quiet_NaN(); },
       kPassGroupRetiredTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassSettings left = a;
    // Switching the overrides off on both sides gives each case the same start, so an override
    // that differs was turned on by its edit.
    left.override_intensity = 0;
    left.override_local_tone = 0;
    left.override_local_structure = 0;
    left.override_skin_structure = 0;
    left.override_mvec_scale = 0;
    PassSettings right = left;
    c.edit(right);
    EXPECT_EQ(DiffPassSettings(left, right), c.mask);
    // Plain equality is stricter than the group mask: raising the intensity by 1.0 with its
    // override off gives a mask of 0, yet the records are not equal. The two must not be used in
    // place of each other.
    EXPECT_FALSE(PassSettingsEqual(left, right));
    EXPECT_TRUE(PassSettingsEqual(left, left));
  }
  PassSettings nan = a;
  nan.local_tone = std::numeric_limits<float>::quiet_NaN();
  // The same record is on both sides, so equality here compares floats as numbers and not byte by
  // byte.
  EXPECT_FALSE(PassSettingsEqual(nan, nan));
}

}  // namespace
}  // namespace qvn
