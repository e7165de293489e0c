// The preset text reader: what it accepts at each schema, what it keeps, resets and derives.
#include "host/presets/preset_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/cascade_settings.h"
#include "host/config/config_keys.h"
#include "tests/unit/presets/preset_fixture.h"

namespace qvn {
namespace {

using qvntest::DistinctiveProfile;
using qvntest::PresetTextOf;
using qvntest::WithKey;
using qvntest::WithoutKey;

// The first top-level key whose profile member differs, or "" when every one is equal (floats
// bit for bit).
std::string FirstDifferentKey(const SettingsProfile& a, const SettingsProfile& b) {
  // Keys of kind kNone have no profile member and are passed over. Both halves of the loaded value
  // are compared, so the walk need not know whether a key is an integer or a float. Comparing the
  // float's bytes lets a NaN equal itself and tells 0.0 from -0.0, which == would not do.
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.profile.kind == FieldKind::kNone) continue;
    const KeyValue x = LoadKeyField(k.profile, &a);
    const KeyValue y = LoadKeyField(k.profile, &b);
    if (x.i != y.i || std::memcmp(&x.f, &y.f, sizeof x.f) != 0) return k.name;
  }
  return "";
}

SettingsProfile Read(const std::string& text, bool* accepted, bool stream_ok = true) {
  SettingsProfile profile;
  *accepted = ReadPresetText(text, stream_ok, profile);
  return profile;
}

// A rejected text fails the test but does not stop it: the function returns a value, and the fatal
// ASSERT macros work only in functions that return void.
SettingsProfile ReadAccepted(const std::string& text) {
  bool accepted = false;
  SettingsProfile profile = Read(text, &accepted);
  EXPECT_TRUE(accepted);
  return profile;
}

bool Accepts(const std::string& text) {
  bool accepted = false;
  Read(text, &accepted);
  return accepted;
}

std::string Exported() { return PresetTextOf(DistinctiveProfile()); }

// Only the schema number changes. The keys of the current export all stay, so at an older schema
// the text holds more than that schema asks for, and a test removes keys itself when it wants them
// gone.
std::string AtSchema(int schema) { return WithKey(Exported(), "preset_schema", std::to_string(schema)); }

TEST(PresetReader, ExportedPresetComesBackWithEveryValue) {
  SettingsProfile expected = DistinctiveProfile();
  expected.placement_mode = qvntest::kFixturePlacement;
  expected.correction_domain = qvntest::kFixtureCorrectionDomain;
  // A profile line and an enabled bridge, as a profile slot written by hand might hold.
  const std::string text =
      WithKey(WithKey(Exported(), "profile_display_name", "Evening=Light"), "depth_bridge_3_enabled", "1");
  ASSERT_NE(Exported().find("preset_schema=13\n"), std::string::npos);

  const SettingsProfile read = ReadAccepted(text);
  EXPECT_EQ(FirstDifferentKey(read, expected), "");
  EXPECT_EQ(read.pass_count, 3);
  EXPECT_TRUE(read.cascade == expected.cascade);
  for (int i = 0; i < kPassSettingsCount; ++i) {
    EXPECT_TRUE(read.passes[i] == expected.passes[i]) << "pass " << i + 1;
  }
  // The text switched bridge 3 on, yet each bridge must equal its default: the reader does not
  // take bridge settings over from a preset.
  DepthBridgeSettings off[kDepthBridgeCount];
  SetDefaultDepthBridges(off);
  for (int i = 0; i < kDepthBridgeCount; ++i) {
    EXPECT_TRUE(read.bridges[i] == off[i]) << "bridge " << i + 1;
  }
}

TEST(PresetReader, RejectsBrokenFiles) {
  const std::string text = Exported();
  // Pass 17 lies far beyond the three active passes, but its keys still count towards
  // completeness.
  EXPECT_FALSE(Accepts(WithoutKey(text, "layer_17_depth_convention")));
  EXPECT_FALSE(Accepts(WithoutKey(text, "preset_schema")));
  EXPECT_FALSE(Accepts(WithoutKey(text, "layers")));
  EXPECT_FALSE(Accepts(WithoutKey(text, "texture_boost")));
  EXPECT_FALSE(Accepts(WithKey(text, "preset_schema", "thirteen")));
  EXPECT_FALSE(Accepts(""));
  // Starting from true makes sure that the false comes from the call. The text is complete, so the
  // stream flag alone causes the rejection.
  bool accepted = true;
  Read(text, &accepted, /*stream_ok=*/false);
  EXPECT_FALSE(accepted);
  // Not every key counts: influence is no part of a complete pass, and the strength of
  // preserve tone is derived when it is missing.
  EXPECT_TRUE(Accepts(WithoutKey(text, "layer_17_influence")));
  EXPECT_TRUE(Accepts(WithoutKey(text, "preserve_native_tone_color_strength")));
}

TEST(PresetReader, TextureBoostStrengthIsRequiredAtEverySchema) {
  // Schemas 11 and 4 are left out because the full export is already rejected there, so removing a
  // key would prove nothing.
  for (int schema : {13, 12, 10, 9, 8, 7, 6, 5}) {
    const std::string text = AtSchema(schema);
    EXPECT_TRUE(Accepts(text)) << "schema " << schema;
    EXPECT_FALSE(Accepts(WithoutKey(text, "texture_boost_strength"))) << "schema " << schema;
  }
}

struct SchemaCase {
  int schema;
  const char* removed;  // null: nothing removed
  bool accepted;
};

TEST(PresetReader, CompletenessBySchema) {
  // Rows for one key at neighbouring schemas mark where it becomes required. The depth bridge key
  // may be missing at 7 but not at 8, and motion_stability_detail_retention may be missing at 8
  // but not at 9. A change to such a limit in the reader has to move both rows of the pair.
  const SchemaCase cases[] = {
      {13, nullptr, true},
      {12, nullptr, true},
      {11, nullptr, false},  // never written by any build
      {14, nullptr, false},
      {0, nullptr, false},
      {-1, nullptr, false},
      {13, "passes", false},
      {10, "passes", true},
      {13, "creative_lut_strength", false},
      {10, "creative_lut_strength", true},
      {10, "motion_stability_detail_retention", false},
      {9, "motion_stability_detail_retention", false},
      {8, "motion_stability_detail_retention", true},
      {8, "depth_bridge_29_edge_protection", false},
      {7, "depth_bridge_29_edge_protection", true},
      {7, "adaptive_scene_white", false},
      {6, "adaptive_scene_white", true},
      {6, "clean_velm_cleanup_strength", false},
      {5, "clean_velm_cleanup_strength", true},
      {5, "hdr_transfer_strength", false},
      {5, "preserve_native_tone_color", false},
      {5, "layer_30_mvec_scale_y_multiplier", false},
      // Schema 4 knows ten passes: a file with keys for passes 11 to 30 is not one of its files.
      {4, nullptr, false},
      // Schemas 1 to 3 need the legacy per-pass keys, which no current file has.
      {3, nullptr, false},
      {1, nullptr, false},
  };
  for (const SchemaCase& c : cases) {
    std::string text = AtSchema(c.schema);
    if (c.removed) text = WithoutKey(text, c.removed);
    EXPECT_EQ(Accepts(text), c.accepted)
        << "schema " << c.schema << " without " << (c.removed ? c.removed : "nothing");
  }
}

// The schema-4 form of the exported file: passes 11 to 30 without any pass key.
std::string SchemaFourText() {
  std::string text = AtSchema(4);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.reader != KeyReader::kPass) continue;
    for (int n = 11; n <= kPassSettingsCount; ++n) text = WithoutKey(text, qvntest::PassKey(k.name, n));
  }
  return text;
}

TEST(PresetReader, SchemaFourCapsThePassCountAndKeepsTheAmount) {
  // The amount 15.0 is stored as 150 tenths and would call for 15 passes. Schema 4 holds only ten,
  // so the count stops at 10 while the amount keeps what the file said.
  const SettingsProfile p = ReadAccepted(WithKey(SchemaFourText(), "passes", "15.0"));
  EXPECT_EQ(p.pass_count, 10);
  EXPECT_EQ(p.pass_amount_tenths, 150);
}

// For each group of settings, true means that the file's values survive at that schema and false
// that they go back to defaults.
struct KeepCase {
  int schema;
  bool clean_velm, motion_stability, scene_white, lut_and_residual;
};

TEST(PresetReader, OlderSchemasResetWhatTheyCannotBeTrustedFor) {
  const SettingsProfile written = DistinctiveProfile();
  // From the newest schema to the oldest, each column turns false once and stays so: the LUT and
  // residual are kept from schema 12 on, motion stability from 9, scene white from 7 and clean
  // velm from 6. The text has all the keys at each schema, so a default here is a deliberate reset
  // and not the result of a missing key.
  const KeepCase cases[] = {
      {13, true, true, true, true}, {12, true, true, true, true},   {10, true, true, true, false},
      {9, true, true, true, false}, {8, true, false, true, false},  {7, true, false, true, false},
      {6, true, false, false, false}, {5, false, false, false, false},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE("schema " + std::to_string(c.schema));
    const SettingsProfile p = ReadAccepted(AtSchema(c.schema));
    EXPECT_EQ(p.clean_velm_enabled, c.clean_velm ? 1 : 0);
    EXPECT_EQ(p.clean_velm_cleanup_strength, c.clean_velm ? written.clean_velm_cleanup_strength : 0.65f);
    EXPECT_EQ(p.clean_velm_detail_retention, c.clean_velm ? written.clean_velm_detail_retention : 0.85f);
    EXPECT_EQ(p.motion_stability_enabled, c.motion_stability ? 1 : 0);
    EXPECT_EQ(p.motion_stability_strength, c.motion_stability ? written.motion_stability_strength : 0.65f);
    EXPECT_EQ(p.motion_stability_detail_retention,
              c.motion_stability ? written.motion_stability_detail_retention : 0.9f);
    EXPECT_EQ(p.adaptive_scene_white, c.scene_white ? 1 : 0);
    EXPECT_EQ(p.creative_lut, c.lut_and_residual ? 3 : 0);
    EXPECT_EQ(p.creative_lut_strength, c.lut_and_residual ? 0.5f : 1.0f);
    EXPECT_TRUE(p.residual == (c.lut_and_residual ? written.residual : ResidualControls{1.0f, 1.0f, 0.0f}));
    // Colour and passes are kept by every class from 4 on.
    EXPECT_EQ(p.scene_paper_white_scale, written.scene_paper_white_scale);
    EXPECT_TRUE(p.passes[5] == written.passes[5]);
  }
}

TEST(PresetReader, CascadeStyleSetsThePassCountAndLeavesTheAmount) {
  std::string text = WithKey(Exported(), "adaptive_cascade_style", "1");
  text = WithKey(text, "adaptive_cascade_quality", "2");
  text = WithKey(text, "passes", "7.0");
  // Both passes and layers say 7, so a count of 3 can come only from the cascade style and
  // quality. The amount still follows the file: 7.0 becomes 70 tenths.
  text = WithKey(text, "layers", "7");
  const SettingsProfile p = ReadAccepted(text);
  EXPECT_EQ(p.cascade.style, 1);
  EXPECT_EQ(p.pass_count, 3);
  EXPECT_EQ(p.pass_amount_tenths, 70);
}

TEST(PresetReader, DerivedValuesWhenTheirKeysAreMissing) {
  // Without passes the amount follows layers; without the percent the divisor decides.
  std::string text = WithoutKey(AtSchema(10), "passes");
  // Schema 10 is used because the reader rejects schema 13 without passes. Four layers give an
  // amount of 40 tenths and a count of 4.
  text = WithKey(text, "layers", "4");
  text = WithoutKey(text, "neural_work_percent");
  // A divisor of 2 stands for half the work: 100 / 2 = 50 percent.
  text = WithKey(text, "neural_work_divisor", "2");
  SettingsProfile p = ReadAccepted(text);
  EXPECT_EQ(p.pass_amount_tenths, 40);
  EXPECT_EQ(p.pass_count, 4);
  EXPECT_EQ(p.neural_work_percent, 50);

  // Placement and UI correction mode absent: 0, whatever else the file says.
  p = ReadAccepted(WithoutKey(WithoutKey(Exported(), "neural_placement_mode"), "ui_correction_mode"));
  EXPECT_EQ(p.placement_mode, 0);
  EXPECT_EQ(p.ui_correction_mode, 0);

  // Preserve tone: a missing strength follows the switch; a zero strength turns it off.
  text = WithKey(WithoutKey(Exported(), "preserve_native_tone_color_strength"),
                 "preserve_native_tone_color", "1");
  p = ReadAccepted(text);
  EXPECT_EQ(p.preserve_native_tone_color, 1);
  EXPECT_EQ(p.preserve_native_tone_color_strength, 1.0f);
  // The switch is still 1 in this text; the zero strength overrides it.
  p = ReadAccepted(WithKey(text, "preserve_native_tone_color_strength", "0"));
  EXPECT_EQ(p.preserve_native_tone_color, 0);
  EXPECT_EQ(p.preserve_native_tone_color_strength, 0.0f);
}

TEST(PresetReader, StackTonePolicyOneRestoresTheActivePassTone) {
  SettingsProfile written = DistinctiveProfile();
  // Pass 1 alone has a tone here, so another pass that reads back as 1.0 was changed by the
  // reader.
  written.passes[0].local_tone = 1.0f;
  for (int i = 1; i < kPassSettingsCount; ++i) written.passes[i].local_tone = 0.0f;
  const std::string text = PresetTextOf(written);
  EXPECT_EQ(ReadAccepted(text).passes[4].local_tone, 0.0f);  // written as 2: no migration
  // The text is the same but for the policy key. Under policy 1 the zero of pass 5 is not taken as
  // it stands and becomes 1.0, the tone that pass 1 has.
  EXPECT_EQ(ReadAccepted(WithKey(text, "stack_tone_policy", "1")).passes[4].local_tone, 1.0f);
}

// ---- Legacy schemas 1 to 3 ----

float PassIntensity(int pass_number) { return static_cast<float>(pass_number * 0.5 + 0.25); }

TEST(PresetReader, LegacyCompleteness) {
  // The arguments are the schema, the number of layers and the number of pass records written.
  // Schema 1 needs nine records and schema 2 needs ten, although only three layers are in use.
  EXPECT_TRUE(Accepts(qvntest::LegacyPresetText(1, 3, 9)));
  EXPECT_FALSE(Accepts(qvntest::LegacyPresetText(1, 3, 8)));
  EXPECT_FALSE(Accepts(qvntest::LegacyPresetText(2, 3, 9)));
  EXPECT_TRUE(Accepts(qvntest::LegacyPresetText(2, 3, 10)));
  // One legacy key missing on one pass.
  EXPECT_FALSE(Accepts(WithoutKey(qvntest::LegacyPresetText(2, 3, 10), "layer_10_range_high")));
  // Schema 3 also needs the eight Environment Detail keys.
  const std::string three = qvntest::LegacyPresetText(3, 3, 10);
  EXPECT_FALSE(Accepts(three));
  std::string with_environment = three;
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.reader == KeyReader::kEnvironmentDetail) with_environment += std::string(k.name) + "=1\n";
  }
  EXPECT_TRUE(Accepts(with_environment));
  EXPECT_FALSE(Accepts(WithoutKey(with_environment, "environment_detail_debug_mask")));
  EXPECT_FALSE(Accepts(WithoutKey(qvntest::LegacyPresetText(2, 3, 10), "texture_boost_strength")));
}

TEST(PresetReader, LegacyFilesAreRebuiltWithNeutralColour) {
  std::string text = qvntest::LegacyPresetText(3, 12, 10);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.reader == KeyReader::kEnvironmentDetail) text += std::string(k.name) + "=1\n";
  }
  // These three values differ from what the rebuild gives, so the checks below can see that the
  // file's values are dropped.
  text = WithKey(text, "scene_paper_white_scale", "3.0");
  text = WithKey(text, "color_strength", "0.5");
  text = WithKey(text, "clean_velm_enabled", "1");
  const SettingsProfile p = ReadAccepted(text);
  EXPECT_EQ(p.pass_count, 10);         // capped
  EXPECT_EQ(p.pass_amount_tenths, 120);  // as derived from layers
  EXPECT_EQ(p.scene_paper_white_scale, 1.765f);
  EXPECT_EQ(p.color_strength, 1.0f);
  EXPECT_EQ(p.clean_velm_enabled, 0);
  // The file set each of these keys to 1. They are needed for acceptance, but their values do not
  // survive.
  EXPECT_TRUE(p.environment_detail == DefaultEnvironmentDetailSettings());
  // Overridden intensities survive the rebuild; no pass moves at schema 3.
  EXPECT_EQ(p.passes[0].intensity, PassIntensity(1));
  // Pass 10 has 10 * 0.5 + 0.25 = 5.25. The file has no record for pass 11, so that one keeps the
  // default 1.0.
  EXPECT_EQ(p.passes[9].intensity, PassIntensity(10));
  EXPECT_EQ(p.passes[10].intensity, 1.0f);
  EXPECT_EQ(p.passes[0].chain_previous_color, 0);
  EXPECT_EQ(p.passes[1].chain_previous_color, 1);
}

TEST(PresetReader, SchemaOneMovesTheLastActivePassAndThoseAfterIt) {
  // Nine records and three layers: records 1 and 2 stay, pass 3 gets defaults, and records 3 to 9
  // land on passes 4 to 10. Pass 4 then has the intensity of record 3, which is 3 * 0.5 + 0.25 =
  // 1.75.
  const SettingsProfile p = ReadAccepted(qvntest::LegacyPresetText(1, 3, 9));
  ASSERT_EQ(p.pass_count, 3);
  EXPECT_EQ(p.passes[0].intensity, PassIntensity(1));
  EXPECT_EQ(p.passes[1].intensity, PassIntensity(2));
  PassSettings defaults[kPassSettingsCount];
  InitDefaultPassSettings(defaults);
  SanitizeAllPassSettings(defaults);
  PassSettings third_default = defaults[2];
  // Shared settings follow pass 1.
  third_default.skin_structure = p.passes[0].skin_structure;
  third_default.auto_mask = p.passes[0].auto_mask;
  third_default.ui_correction = p.passes[0].ui_correction;
  EXPECT_TRUE(p.passes[2] == third_default);
  for (int pass = 4; pass <= 10; ++pass) {
    EXPECT_EQ(p.passes[pass - 1].intensity, PassIntensity(pass - 1)) << "pass " << pass;
  }
  EXPECT_EQ(p.passes[10].intensity, 1.0f);

  // One layer: every file record moves one place later.
  const SettingsProfile one = ReadAccepted(qvntest::LegacyPresetText(1, 1, 9));
  // With one layer the last active pass is the first one, so it takes the default, and record 1
  // with its 0.75 goes to pass 2.
  EXPECT_EQ(one.passes[0].intensity, 1.0f);
  EXPECT_EQ(one.passes[1].intensity, PassIntensity(1));
  EXPECT_EQ(one.passes[9].intensity, PassIntensity(9));
}

}  // namespace
}  // namespace qvn
