/*
 * Pins the ranges, defaults and migrations of the settings records. A test puts raw values into
 * the live settings or into a local record, calls an accessor, sanitiser, migration or snapshot,
 * and compares the result field by field or as bytes. Tests that write the process-wide
 * LiveSettings or CurrentCascadeSettings construct a LiveSettingsGuard first, because the test of
 * the module-load values reads the same variables and would otherwise depend on what ran before
 * it.
 */
#include "host/config/settings_records.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <limits>

#include "host/config/settings_clamps.h"
#include "tests/unit/config/live_settings_guard.h"

namespace qvn {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Infinities count as invalid input, not as very large or very small numbers: -inf gives the
// fallback 1 and not the lower bound 0, while the largest finite float does go to the upper bound.
TEST(SettingsClamps, NonFiniteTakesTheFallbackAndOtherValuesTheNearestBound) {
  const struct {
    float in, one, two, four;
  } cases[] = {
      {kNaN, 1, 1, 1},      {kInf, 1, 1, 1},     {-kInf, 1, 1, 1},   {-0.5f, 0, 0, 0},
      {0.0f, 0, 0, 0},      {0.25f, 0.25f, 0.25f, 0.25f},            {1.0f, 1, 1, 1},
      {1.5f, 1, 1.5f, 1.5f}, {2.0f, 1, 2, 2},    {3.0f, 1, 2, 3},    {7.0f, 1, 2, 4},
      {std::numeric_limits<float>::max(), 1, 2, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.one, ClampZeroToOne(c.in)) << c.in;
    EXPECT_EQ(c.two, ClampZeroToTwo(c.in)) << c.in;
    EXPECT_EQ(c.four, ClampZeroToFour(c.in)) << c.in;
  }
  EXPECT_EQ(1.0f, ClampToRange(kNaN, 0.5f, 3.0f, 1.0f));
  // The fallback is returned as it was given, without being clamped: 7 comes back although the
  // range ends at 3. A caller has to pass a fallback that lies in its own range.
  EXPECT_EQ(7.0f, ClampToRange(-kInf, 0.5f, 3.0f, 7.0f));
  EXPECT_EQ(0.5f, ClampToRange(0.1f, 0.5f, 3.0f, 1.0f));
  EXPECT_EQ(3.0f, ClampToRange(9.0f, 0.5f, 3.0f, 1.0f));
  EXPECT_EQ(2.5f, ClampToRange(2.5f, 0.5f, 3.0f, 1.0f));
}

// One raw value goes into three fields, so a row shows three ranges side by side: pass count 1 to
// 30, work percent 10 to 150, pass amount 10 to 300 tenths. For example, 151 reads back as 30, 150
// and 151.
TEST(SettingsAccessors, LiveIntegersAreHeldInsideTheirRanges) {
  LiveSettingsGuard guard;
  const struct {
    int32_t live, count, percent, tenths;
  } cases[] = {
      {INT32_MIN, 1, 10, 10}, {-5, 1, 10, 10}, {0, 1, 10, 10},   {1, 1, 10, 10},
      {9, 9, 10, 10},         {10, 10, 10, 10}, {30, 30, 30, 30}, {31, 30, 31, 31},
      {150, 30, 150, 150},    {151, 30, 150, 151}, {300, 30, 150, 300}, {301, 30, 150, 300},
      {INT32_MAX, 30, 150, 300},
  };
  for (const auto& c : cases) {
    LiveSettings.layers = c.live;
    LiveSettings.neural_work_percent = c.live;
    LiveSettings.passes = c.live;
    EXPECT_EQ(c.count, ReadPassCount()) << c.live;
    EXPECT_EQ(c.percent, ReadNeuralWorkPercent()) << c.live;
    EXPECT_EQ(c.tenths, ReadPassAmountTenths()) << c.live;
  }
}

// A started pass counts as a whole one: 20 tenths are 2 passes and 21 are 3. INT32_MAX has to give
// 30, so the rounding must not add to the raw value before it has been limited.
TEST(SettingsAccessors, PassAmountToPassCountRoundsUpWithinOneToThirty) {
  const struct {
    int32_t tenths, count;
  } cases[] = {{INT32_MIN, 1}, {-5, 1}, {0, 1},   {9, 1},   {10, 1},   {11, 2},   {19, 2},
               {20, 2},        {21, 3}, {25, 3},  {291, 30}, {299, 30}, {300, 30}, {301, 30},
               {INT32_MAX, 30}};
  for (const auto& c : cases) EXPECT_EQ(c.count, PassAmountToPassCount(c.tenths)) << c.tenths;
}

// The live record holds balance values as integer thousandths and the options hold floats. 1499
// becomes 1.499, and 2600 becomes 2.6 and is then cut to 2. The detail retention limit is lower
// than the others, so its 1500 ends at 1.
TEST(SettingsSanitisers, BalanceOptionsReadFromLiveThousandthsAndClamp) {
  LiveSettingsGuard guard;
  LiveSettings.balance_pass_cleanup = 1499;
  LiveSettings.balance_pass_halo = 2600;
  LiveSettings.balance_scale_sharpen = -5;
  LiveSettings.balance_scale_halo = 0;
  LiveSettings.balance_detail_retention = 1500;
  BalanceOptions o{};
  // The returned reference is the caller's own object, so the call fills the argument in place.
  EXPECT_EQ(&o, &ReadBalanceOptions(o));
  EXPECT_EQ(1.499f, o.pass_cleanup);
  EXPECT_EQ(2.0f, o.pass_halo);
  EXPECT_EQ(0.0f, o.scale_sharpen);
  EXPECT_EQ(0.0f, o.scale_halo);
  EXPECT_EQ(1.0f, o.detail_retention);

  // A non-finite balance value becomes 1, the neutral default, while a finite one goes to the
  // nearest bound: 2.5 to 2 and -1 to 0.
  BalanceOptions bad{kNaN, -kInf, 2.5f, -1.0f, kNaN};
  ClampBalanceOptions(bad);
  EXPECT_EQ(1.0f, bad.pass_cleanup);
  EXPECT_EQ(1.0f, bad.pass_halo);
  EXPECT_EQ(2.0f, bad.scale_sharpen);
  EXPECT_EQ(0.0f, bad.scale_halo);
  EXPECT_EQ(1.0f, bad.detail_retention);

  // ToLiveThousandths does not apply the balance range. NaN and infinity need a defined result
  // because a plain cast of either to an integer is undefined in C++; here they give 0 and
  // INT32_MAX. Callers that want a value in range clamp before converting.
  EXPECT_EQ(1499, ToLiveThousandths(1.499f));
  EXPECT_EQ(1000, ToLiveThousandths(1.0f));
  EXPECT_EQ(0, ToLiveThousandths(kNaN));
  EXPECT_EQ(INT32_MAX, ToLiveThousandths(kInf));
}

// The two multipliers fall back to 1 and reach up to 2, but glow suppression falls back to 0 and
// ends at 1, so a broken value leaves it switched off.
TEST(SettingsSanitisers, ResidualControls) {
  const struct {
    ResidualControls in, out;
  } cases[] = {
      {{kNaN, kInf, kNaN}, {1, 1, 0}},
      {{-1, 3, -0.5f}, {0, 2, 0}},
      {{0.5f, 1.5f, 2}, {0.5f, 1.5f, 1}},
      {{1, 1, -kInf}, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    const ResidualControls r = SanitizeResidualControls(c.in);
    EXPECT_EQ(c.out.shadow_multiplier, r.shadow_multiplier);
    EXPECT_EQ(c.out.light_multiplier, r.light_multiplier);
    EXPECT_EQ(c.out.glow_suppression, r.glow_suppression);
  }
}

// Builds the whole array because the defaults depend on the position: chain_previous_color is 0 in
// the first pass and 1 in the later ones. The index counts from zero and must be below
// kPassSettingsCount.
PassSettings DefaultPass(int index) {
  PassSettings passes[kPassSettingsCount];
  InitDefaultPassSettings(passes);
  return passes[index];
}

// Three kinds of treatment are told apart here: ranged values are clamped, retired fields are
// overwritten with their defaults whatever they held, and auto_mask and ui_correction pass through
// unchanged.
TEST(SettingsSanitisers, PassSettingsAreBroughtIntoRangeAndRetiredFieldsPinned) {
  PassSettings p;
  // Zeroing gives the fields that are not assigned below a known start, so the comparisons with
  // the default record do not depend on leftover stack bytes.
  std::memset(&p, 0, sizeof p);
  p.model_preset = 4;
  p.model_style = 3;
  p.depth_convention = 2;
  p.intensity = 11;
  p.local_tone = kNaN;
  p.local_structure = -1;
  p.skin_structure = 2;
  p.influence = kInf;
  p.mvec_scale_x_multiplier = 5;
  p.mvec_scale_y_multiplier = kNaN;
  p.mvec_scale_multiplier = 3;
  p.material_lab = 1;
  p.range_high = 60;
  p.auto_mask = 0;
  p.ui_correction = 0;
  // The second argument decides chain_previous_color: it becomes 0 here and 1 in the call with
  // true further down.
  SanitizePassSettings(p, false);
  // An unknown selector goes to 0 and not to the nearest valid number, so preset 4 does not turn
  // into 3. It does not become the default preset either, which is 1.
  EXPECT_EQ(0u, p.model_preset);
  EXPECT_EQ(0u, p.model_style);
  EXPECT_EQ(0u, p.depth_convention);
  EXPECT_EQ(10.0f, p.intensity);
  EXPECT_EQ(1.0f, p.local_tone);
  EXPECT_EQ(0.0f, p.local_structure);
  EXPECT_EQ(1.0f, p.skin_structure);
  EXPECT_EQ(1.0f, p.influence);
  EXPECT_EQ(4.0f, p.mvec_scale_x_multiplier);
  EXPECT_EQ(1.0f, p.mvec_scale_y_multiplier);
  EXPECT_EQ(0, p.chain_previous_color);
  EXPECT_EQ(0, p.auto_mask);      // left as it is
  EXPECT_EQ(0, p.ui_correction);  // left as it is
  // Legacy switches, legacy multiplier and Material Lab match the default record.
  const PassSettings d = DefaultPass(0);
  // Compares a run of eight bytes that starts at use_depth, and below a run of ten floats that
  // starts at surface_diffusion. Both depend on the field order of PassSettings, so moving or
  // inserting a field there changes what is checked.
  EXPECT_EQ(0, std::memcmp(&d.use_depth, &p.use_depth, 8));
  EXPECT_EQ(1.0f, p.mvec_scale_multiplier);
  EXPECT_EQ(0, p.material_lab);
  EXPECT_EQ(0, std::memcmp(&d.surface_diffusion, &p.surface_diffusion, 10 * sizeof(float)));
  EXPECT_EQ(4.0f, p.range_high);

  // 3 and 2 are accepted as they stand, which puts the upper limits of preset and style just below
  // the rejected 4 and 3 used above.
  p.model_preset = 3;
  p.model_style = 2;
  SanitizePassSettings(p, true);
  EXPECT_EQ(3u, p.model_preset);
  EXPECT_EQ(2u, p.model_style);
  EXPECT_EQ(1, p.chain_previous_color);
}

// Sanitising the defaults must change nothing. If a default lay outside its own range, a freshly
// initialised array and a sanitised one would differ, and comparisons between the two elsewhere
// would fail.
TEST(SettingsSanitisers, DefaultPassesAreAlreadySanitised) {
  PassSettings passes[kPassSettingsCount];
  InitDefaultPassSettings(passes);
  PassSettings copy[kPassSettingsCount];
  std::memcpy(copy, passes, sizeof passes);
  SanitizeAllPassSettings(copy);
  EXPECT_TRUE(std::equal(std::begin(copy), std::end(copy), std::begin(passes)));
  EXPECT_EQ(0, passes[0].chain_previous_color);
  EXPECT_EQ(1, passes[29].chain_previous_color);
  EXPECT_EQ(1u, passes[5].model_preset);
}

// Sanitising the array does more than cleaning each pass: skin_structure, auto_mask and
// ui_correction are copied from the first pass over whatever the later passes hold. So 0.2 in the
// second pass becomes 0.8, and the 0 in passes[2].auto_mask is lost.
TEST(SettingsSanitisers, SharedPassFieldsComeFromPassOne) {
  PassSettings passes[kPassSettingsCount];
  InitDefaultPassSettings(passes);
  passes[0].skin_structure = 0.8f;
  passes[1].skin_structure = 0.2f;
  passes[2].auto_mask = 0;
  passes[0].ui_correction = 0;
  // Both chain values are deliberately wrong for their position. The sanitiser derives the flag
  // from the index, giving 0 for the first pass and 1 for the rest, and ignores what was stored.
  passes[0].chain_previous_color = 1;
  passes[4].chain_previous_color = 0;
  passes[3].intensity = 4.0f;  // not shared
  SanitizeAllPassSettings(passes);
  for (int i = 0; i < kPassSettingsCount; ++i) {
    EXPECT_EQ(0.8f, passes[i].skin_structure) << i;
    EXPECT_EQ(1, passes[i].auto_mask) << i;
    EXPECT_EQ(0, passes[i].ui_correction) << i;
    EXPECT_EQ(i == 0 ? 0 : 1, passes[i].chain_previous_color) << i;
  }
  EXPECT_EQ(4.0f, passes[3].intensity);
  EXPECT_EQ(1.0f, passes[4].intensity);
}

// The migration runs when the stored policy is exactly 1, the first pass has tone 1 and the later
// passes have tone 0. A single value that differs, even 0.01 or NaN, is taken as deliberate tuning
// and blocks it.
TEST(SettingsMigrations, StackTonePolicyNeedsPolicyOneAndExactValues) {
  struct Case {
    int32_t policy;
    int pass;     // -1: no change to the first-pass-only recipe
    float value;  // stored at `pass`
    bool migrates;
  };
  // The last row migrates because -0.0 compares equal to 0, so the comparison is exact in value
  // and not in bits.
  const Case cases[] = {
      {1, -1, 0, true},        {2, -1, 0, false},      {0, -1, 0, false},
      {1, 4, 0.01f, false},    {1, 29, -0.001f, false}, {1, 0, 0.999f, false},
      {1, 0, kNaN, false},     {1, 6, kNaN, false},    {1, 3, -0.0f, true},
  };
  for (const Case& c : cases) {
    PassSettings passes[kPassSettingsCount];
    InitDefaultPassSettings(passes);
    // Builds the recipe the migration looks for: the first pass keeps its default tone of 1 and
    // the others get 0. A row with a pass number then disturbs one place in it.
    for (int i = 1; i < kPassSettingsCount; ++i) passes[i].local_tone = 0.0f;
    if (c.pass >= 0) passes[c.pass].local_tone = c.value;
    PassSettings before[kPassSettingsCount];
    std::memcpy(before, passes, sizeof passes);
    // A refused migration must leave the array untouched, so the check below covers the complete
    // records and not just the tone.
    EXPECT_EQ(c.migrates, MigrateStackTonePolicy(passes, c.policy)) << c.policy << " " << c.pass;
    if (c.migrates) {
      EXPECT_EQ(1.0f, passes[0].local_tone);
      for (int i = 1; i < kPassSettingsCount; ++i) EXPECT_EQ(1.0f, passes[i].local_tone) << i;
    } else {
      // Byte-wise: the copy was taken byte-wise and a NaN never compares equal.
      EXPECT_EQ(0, std::memcmp(before, passes, sizeof passes)) << c.policy << " " << c.pass;
    }
  }
}

// A legacy value survives when three things hold: the key of the value was present, the key of its
// override was present, and the override is on. Otherwise the pass takes its default. Passes 1 to
// 4 are set up so that the first and fourth meet all three conditions, the second lacks key bits
// and the third has its overrides off.
TEST(SettingsMigrations, LegacyPassesKeepOnlyValuesWithOverrideAndBothBits) {
  // Builds a presence mask from bit numbers. The 1 is given the mask's own type before the shift,
  // so the width of int does not limit the bit number.
  auto bits = [](std::initializer_list<int> list) {
    PassKeyPresence p = 0;
    for (int b : list) p |= PassKeyPresence{1} << b;
    return p;
  };
  PassSettings passes[kPassSettingsCount];
  std::memset(passes, 0, sizeof passes);  // as read: garbage apart from what is set below
  PassKeyPresence presence[kPassSettingsCount] = {};
  for (PassSettings& p : passes) {
    p.intensity = 3;
    p.local_tone = 0.25f;
    p.local_structure = 0.5f;
    p.skin_structure = 0.75f;
    p.auto_mask = 0;
    p.mvec_scale_multiplier = 2.5f;
    p.model_preset = 3;
    p.material_lab = 1;
  }
  // Pass 1: every override on with both bits.
  passes[0].override_intensity = passes[0].override_local_tone = 1;
  passes[0].override_local_structure = passes[0].override_skin_structure = 1;
  passes[0].override_auto_mask = passes[0].override_mvec_scale = 1;
  // Twelve bits serve six migrated values, since each needs the bit of its value key and the bit
  // of its override key.
  presence[0] = bits({3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  // Pass 2: overrides on but only the value bits present.
  passes[1] = passes[0];
  presence[1] = bits({4, 7, 9, 11, 13, 15});
  // Pass 3: both bits present, overrides off.
  presence[2] = presence[0];
  // Pass 4: an out-of-range kept value is sanitised.
  passes[3] = passes[0];
  // 50 is kept as a legacy value first and then limited, so the result is the upper bound 10 and
  // not the default 1.
  passes[3].intensity = 50;
  presence[3] = presence[0];
  MigrateLegacyPassSettings(passes, presence);

  EXPECT_EQ(3.0f, passes[0].intensity);
  EXPECT_EQ(0.25f, passes[0].local_tone);
  EXPECT_EQ(0.5f, passes[0].local_structure);
  EXPECT_EQ(0.75f, passes[0].skin_structure);
  EXPECT_EQ(0, passes[0].auto_mask);
  // The single legacy motion scale is carried into the separate x and y multipliers. The old field
  // itself goes back to 1, so that the 2.5 is not held in two places.
  EXPECT_EQ(2.5f, passes[0].mvec_scale_x_multiplier);
  EXPECT_EQ(2.5f, passes[0].mvec_scale_y_multiplier);
  EXPECT_EQ(1.0f, passes[0].mvec_scale_multiplier);
  EXPECT_EQ(1u, passes[0].model_preset);  // not a migrated value: the default
  EXPECT_EQ(0, passes[0].material_lab);
  EXPECT_EQ(0, passes[0].chain_previous_color);
  EXPECT_EQ(10.0f, passes[3].intensity);
  // The indexes count from zero: passes 2 and 3 lost their values for the reasons set up above,
  // while passes 5 and 30 had no presence bits. They are compared as whole records, so garbage in
  // a field not named here would show as well.
  for (int i : {1, 2, 4, 29}) {
    const PassSettings d = DefaultPass(i);
    EXPECT_EQ(d, passes[i]) << "pass " << i + 1 << " is the default";
    EXPECT_EQ(1, passes[i].chain_previous_color);
  }
}

TEST(SettingsDefaults, ProfileDefaults) {
  SettingsProfile p;
  // Filling the record with a nonzero pattern makes a field that the initialiser forgets visible;
  // with zeroed memory the many defaults of 0 would pass by accident.
  std::memset(&p, 0xA5, sizeof p);
  InitDefaultSettingsProfile(p);
  EXPECT_EQ(10, p.pass_amount_tenths);
  EXPECT_EQ(1, p.pass_count);
  EXPECT_EQ(100, p.neural_work_percent);
  EXPECT_EQ(0, p.placement_mode);
  EXPECT_EQ(0, p.correction_domain);
  EXPECT_EQ(0, p.ui_correction_mode);
  EXPECT_EQ(1, p.multipass_balance_mode);
  EXPECT_EQ(1, p.auto_balance_profile);
  const float balance[] = {p.balance.pass_cleanup, p.balance.pass_halo, p.balance.scale_sharpen,
                           p.balance.scale_halo, p.balance.detail_retention};
  for (float b : balance) EXPECT_EQ(1.0f, b);
  const AdaptiveCascadeSettings cascade = MakeDefaultCascadeSettings();
  EXPECT_EQ(cascade, p.cascade);
  EXPECT_EQ(0, p.preserve_native_tone_color);
  EXPECT_EQ(0.0f, p.preserve_native_tone_color_strength);
  EXPECT_EQ(0, p.creative_lut);
  EXPECT_EQ(1.0f, p.creative_lut_strength);
  EXPECT_EQ(1.0f, p.residual.shadow_multiplier);
  EXPECT_EQ(1.0f, p.residual.light_multiplier);
  EXPECT_EQ(0.0f, p.residual.glow_suppression);
  EXPECT_EQ(0, p.clean_velm_enabled);
  EXPECT_EQ(0.65f, p.clean_velm_cleanup_strength);
  EXPECT_EQ(0.85f, p.clean_velm_detail_retention);
  EXPECT_EQ(0, p.motion_stability_enabled);
  EXPECT_EQ(0.2f, p.motion_stability_strength);
  EXPECT_EQ(1.0f, p.motion_stability_detail_retention);
  EXPECT_EQ(0, p.motion_stability_edge_guard);
  EXPECT_EQ(0, p.texture_boost);
  EXPECT_EQ(1.0f, p.texture_boost_strength);
  EXPECT_EQ(0, p.adaptive_scene_white);
  EXPECT_EQ(1.765f, p.scene_paper_white_scale);
  EXPECT_EQ(1.0f, p.hdr_transfer_strength);
  EXPECT_EQ(1.0f, p.color_strength);
  EXPECT_EQ(0.0f, p.detail_color_coupling);
  const EnvironmentDetailSettings env = DefaultEnvironmentDetailSettings();
  EXPECT_EQ(env, p.environment_detail);
  EXPECT_EQ(0, env.enabled);
  EXPECT_EQ(0.18f, env.threshold);
  EXPECT_EQ(0.75f, env.skin_protection);
  // The expected record is fetched for each index because the first pass differs from the later
  // ones in chain_previous_color.
  for (int i = 0; i < kPassSettingsCount; ++i) {
    const PassSettings d = DefaultPass(i);
    EXPECT_EQ(d, p.passes[i]) << i;
  }
  for (const DepthBridgeSettings& b : p.bridges) {
    EXPECT_EQ(0, b.enabled);
    EXPECT_EQ(0u, b.mode);
    EXPECT_EQ(0.5f, b.strength);
    EXPECT_EQ(0.65f, b.start);
    EXPECT_EQ(1.0f, b.far_limit);
    EXPECT_EQ(2.0f, b.curve);
    EXPECT_EQ(1.0f, b.edge_protection);
  }
}

TEST(SettingsDefaults, LiveSettingsAtModuleLoad) {
  // Every test that changes the live settings restores them (LiveSettingsGuard).
  const LiveSettingsRecord& live = LiveSettings;
  EXPECT_EQ(1, live.arm);
  EXPECT_EQ(3, live.hook_mode);
  EXPECT_EQ(0, live.enabled);
  EXPECT_EQ(0, live.multipass_balance_mode);  // every flag but arm is off
  // The live field passes counts tenths and layers counts whole passes, so 10 and 1 both stand for
  // one pass.
  EXPECT_EQ(10, live.passes);
  EXPECT_EQ(1, live.layers);
  EXPECT_EQ(100, live.neural_work_percent);
  EXPECT_EQ(4364026, live.menu_accent_rgb);
  EXPECT_EQ(1, live.auto_balance_profile);
  EXPECT_EQ(1000, live.balance_pass_cleanup);
  EXPECT_EQ(1000, live.balance_detail_retention);
  EXPECT_EQ(0, live.preserve_native_tone_color_strength);
  EXPECT_EQ(1.765f, live.scene_paper_white_scale);
  EXPECT_EQ(0.2f, live.motion_stability_strength);
  EXPECT_EQ(1.0f, live.residual_controls.shadow_multiplier);
  // Before a load the live passes and bridges are all zero and not the defaults, so code that
  // reads them at that stage gets intensity 0, not 1.
  PassSettings zero_passes[kPassSettingsCount];
  std::memset(zero_passes, 0, sizeof zero_passes);
  EXPECT_TRUE(std::equal(std::begin(zero_passes), std::end(zero_passes), std::begin(live.pass_settings)));
  DepthBridgeSettings zero_bridges[kDepthBridgeCount];
  std::memset(zero_bridges, 0, sizeof zero_bridges);
  EXPECT_TRUE(std::equal(std::begin(zero_bridges), std::end(zero_bridges), std::begin(live.depth_bridges)));
}

// Puts values outside the valid ranges into the live record and expects a usable profile. Numbers
// are limited, so 301 tenths become 300, whereas an unknown mode returns to its default, so
// neural_placement_mode 3 becomes 0 and multipass_balance_mode 5 becomes 1.
TEST(SettingsSnapshot, ClampsLiveValuesAndNeverCarriesEnvironmentDetail) {
  LiveSettingsGuard guard;
  LiveSettingsRecord& live = LiveSettings;
  live.passes = 301;
  live.layers = 0;
  live.neural_work_percent = 151;
  live.neural_placement_mode = 3;
  live.neural_correction_domain = 4;
  live.ui_correction_mode = -1;
  live.multipass_balance_mode = 5;
  live.auto_balance_profile = 4;
  live.balance_pass_cleanup = 2600;
  live.balance_detail_retention = 500;
  live.preserve_native_tone_color = 1;
  // The live record holds this strength as thousandths, so 250 is read back as 0.25.
  live.preserve_native_tone_color_strength = 250;
  live.creative_lut = 5;
  live.creative_lut_strength = kNaN;
  live.residual_controls = {0.5f, 1.5f, 0.25f};
  live.clean_velm_enabled = 1;
  live.motion_stability_edge_guard = 1;
  live.scene_paper_white_scale = 2.0f;
  live.detail_color_coupling = 2.0f;
  // Turns environment detail on in the live record to show that the profile still reports it as
  // off after the snapshot.
  live.environment_detail = DefaultEnvironmentDetailSettings();
  live.environment_detail.enabled = 1;  // as a preset would have turned it on
  InitDefaultPassSettings(live.pass_settings);
  live.pass_settings[2].intensity = 7.0f;
  SetDefaultDepthBridges(live.depth_bridges);
  live.depth_bridges[4].enabled = 1;
  CurrentCascadeSettings.quality = 9;  // copied unchanged, not normalised

  SettingsProfile p;
  // The profile is filled with defaults before the snapshot, so a field that the snapshot leaves
  // alone has a defined value when it is checked.
  InitDefaultSettingsProfile(p);
  SnapshotSettingsProfileUnderLock(p);
  EXPECT_EQ(300, p.pass_amount_tenths);
  EXPECT_EQ(1, p.pass_count);
  EXPECT_EQ(150, p.neural_work_percent);
  EXPECT_EQ(0, p.placement_mode);
  EXPECT_EQ(0, p.correction_domain);
  EXPECT_EQ(0, p.ui_correction_mode);
  EXPECT_EQ(1, p.multipass_balance_mode);
  EXPECT_EQ(1, p.auto_balance_profile);
  EXPECT_EQ(2.0f, p.balance.pass_cleanup);
  EXPECT_EQ(0.5f, p.balance.detail_retention);
  EXPECT_EQ(1, p.preserve_native_tone_color);
  EXPECT_FLOAT_EQ(0.25f, p.preserve_native_tone_color_strength);
  EXPECT_EQ(0, p.creative_lut);
  EXPECT_EQ(1.0f, p.creative_lut_strength);
  EXPECT_EQ(1.5f, p.residual.light_multiplier);
  EXPECT_EQ(1, p.clean_velm_enabled);
  EXPECT_EQ(1, p.motion_stability_edge_guard);
  EXPECT_EQ(2.0f, p.scene_paper_white_scale);
  EXPECT_EQ(2.0f, p.detail_color_coupling);
  EXPECT_EQ(0, p.environment_detail.enabled);
  EXPECT_EQ(7.0f, p.passes[2].intensity);
  EXPECT_EQ(1, p.bridges[4].enabled);
  EXPECT_EQ(9, p.cascade.quality);

}

}  // namespace
}  // namespace qvn
