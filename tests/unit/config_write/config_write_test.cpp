// The settings text writer, the save snapshot and the default configuration. These tests work on
// local settings records only: no process-wide setting is changed.
#include "host/config/config_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/cascade_settings.h"
#include "host/config/config_keys.h"
#include "host/config/settings_records.h"

namespace qvn {
namespace {

// NaN fails every ordered comparison, so a range check that only asks "below the minimum" or
// "above the maximum" lets it through. The cases below therefore list it separately from values
// that are merely out of range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Splits at LF and drops the LF itself. An empty line in the middle is kept as an empty string, so
// indices match line positions, while the final LF adds no extra entry: "a\n\nb\n" gives "a", "",
// "b". A CR would stay in the line, and the tests look for one in the unsplit text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A line without an equals sign, such as a comment header, comes back whole, because substr with
// npos takes everything.
std::string KeyOf(const std::string& line) { return line.substr(0, line.find('=')); }

// The value of the one line of `key`; "<missing>" or "<repeated>" otherwise.
std::string ValueOf(const std::vector<std::string>& lines, const std::string& key) {
  // The placeholder keeps an absent key apart from a key whose value is empty, which would return
  // "".
  std::string value = "<missing>";
  int found = 0;
  for (const std::string& line : lines) {
    // The size test makes the index of the next condition valid. Requiring '=' right after the key
    // keeps "creative_lut" from matching the line of "creative_lut_strength", and "layer_1_..."
    // can't match "layer_10_..." because the underscore already differs.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == '=') {
      value = line.substr(key.size() + 1);
      ++found;
    }
  }
  // A second line for the same key hides the value on purpose, so any comparison with an expected
  // value also proves that the key was written no more than once.
  return found > 1 ? "<repeated>" : value;
}

// The pattern is taken by value and edited in place. It must contain "%d": otherwise find returns
// npos and replace throws std::out_of_range.
std::string WithNumber(std::string pattern, int number) {
  const std::size_t at = pattern.find("%d");
  return pattern.replace(at, 2, std::to_string(number));
}

// The live settings as the load of the default file leaves them.
LiveSettingsRecord LoadedDefaults() {
  // Value-initialised, so a member that none of the calls below sets is zero and not
  // indeterminate. The passes are filled before they are sanitised, since the second call works on
  // what the first one stored.
  LiveSettingsRecord live{};
  ApplyTopLevelDefaults(live);
  InitDefaultPassSettings(live.pass_settings);
  SanitizeAllPassSettings(live.pass_settings);
  SetDefaultDepthBridges(live.depth_bridges);
  live.environment_detail = DefaultEnvironmentDetailSettings();
  return live;
}

// The cascade is a separate argument because the snapshot function takes it apart from the live
// record. Callers that don't care about it get the defaults, built anew at each call.
SettingsImage SnapshotOf(const LiveSettingsRecord& live,
                         const AdaptiveCascadeSettings& cascade = MakeDefaultCascadeSettings()) {
  SettingsImage image{};
  TakeSettingsSnapshot(live, cascade, &image);
  return image;
}

// Compared by index, so both the order and the exact number format are part of the expectation:
// the pass amount has one decimal, the strengths have three, and flags and modes are plain
// integers. A key added to the default file needs its entry at the matching place here and a new
// count below.
const char* const kDefaultTopLines[] = {
    "config_schema=13",
    "arm=1",
    "hook_mode=3",
    "native_vulkan_enabled=0",
    "nr_interpolation_enabled=0",
    "early_load_policy=0",
    "safe_neutral_start=0",
    "ui_correction_mode=0",
    "toggle_hotkey_vk=0",
    "toggle_hotkey_modifiers=0",
    "enabled=1",
    "passes=1.0",
    "layers=1",
    "neural_work_percent=100",
    "neural_placement_mode=0",
    "neural_correction_domain=0",
    "neural_work_divisor=1",
    "frame_generation_coexistence=0",
    "preserve_native_tone_color=0",
    "preserve_native_tone_color_strength=0.000",
    "creative_lut=0",
    "creative_lut_strength=1.000",
    "clean_velm_enabled=0",
    "clean_velm_cleanup_strength=0.650",
    "clean_velm_detail_retention=0.850",
    "motion_stability_enabled=0",
    "motion_stability_strength=0.200",
    "motion_stability_detail_retention=1.000",
    "texture_boost=0",
    "texture_boost_strength=1.000",
    "adaptive_scene_white=0",
    "scene_paper_white_scale=1.765",
    "hdr_transfer_strength=1.000",
    "color_strength=1.000",
    "stack_tone_policy=2",
    "multipass_balance_mode=1",
    "auto_balance_profile=1",
    "balance_pass_cleanup=1.000",
    "balance_pass_halo=1.000",
    "balance_scale_sharpen=1.000",
    "balance_scale_halo=1.000",
    "balance_detail_retention=1.000",
};
// Must equal the number of entries above: it bounds the loop over them and is the offset at which
// the pass lines start.
constexpr int kDefaultTopLineCount = 42;

// The twelve lines of one pass in file order. The tests replace %d with pass numbers from 1 to 30,
// and the save test also takes from here the list of field names a pass may have.
const char* const kDefaultPassLines[] = {
    "layer_%d_nr_preset=1",
    "layer_%d_nr_style=0",
    "layer_%d_intensity=1.000",
    "layer_%d_local_tone=1.000",
    "layer_%d_local_structure=1.000",
    "layer_%d_influence=1.000",
    "layer_%d_skin_structure=1.000",
    "layer_%d_auto_mask=1",
    "layer_%d_ui_correction=1",
    "layer_%d_depth_convention=0",
    "layer_%d_mvec_scale_x_multiplier=1.000",
    "layer_%d_mvec_scale_y_multiplier=1.000",
};

// The seven lines of one depth bridge, read left to right and then down. There are 29 bridges for
// 30 passes, numbered from 1.
const char* const kDefaultBridgeLines[] = {
    "depth_bridge_%d_enabled=0",       "depth_bridge_%d_mode=0",
    "depth_bridge_%d_strength=0.500",  "depth_bridge_%d_start=0.650",
    "depth_bridge_%d_far_limit=1.000", "depth_bridge_%d_curve=2.000",
    "depth_bridge_%d_edge_protection=1.000",
};

TEST(DefaultConfigurationText, IsTheCompleteDefaultFileLineByLine) {
  const std::string text = DefaultConfigurationText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\n', text.back());
  EXPECT_EQ(std::string::npos, text.find('\r'));
  const std::vector<std::string> lines = Lines(text);
  // 42 top lines, 30 * 12 = 360 pass lines and 29 * 7 = 203 bridge lines make 605. This has to be
  // an ASSERT, because the loops below index the vector without checking its size.
  ASSERT_EQ(static_cast<std::size_t>(kDefaultTopLineCount + 30 * 12 + 29 * 7), lines.size());

  for (int i = 0; i < kDefaultTopLineCount; ++i) EXPECT_EQ(kDefaultTopLines[i], lines[i]) << i;
  for (int pass = 1; pass <= 30; ++pass) {
    for (int j = 0; j < 12; ++j) {
      // Pass numbers start at 1 and line indices at 0, hence pass - 1. The first line of pass 2 is
      // at 42 + 12 = 54, and the last line of pass 30 is at 42 + 29 * 12 + 11 = 401.
      EXPECT_EQ(WithNumber(kDefaultPassLines[j], pass),
                lines[kDefaultTopLineCount + (pass - 1) * 12 + j]);
    }
  }
  // 42 + 360 = 402, directly after the last pass line. The last bridge line is then 402 + 28 * 7 +
  // 6 = 604, the end of the 605 lines.
  const int bridges_start = kDefaultTopLineCount + 30 * 12;
  for (int bridge = 1; bridge <= 29; ++bridge) {
    for (int j = 0; j < 7; ++j) {
      EXPECT_EQ(WithNumber(kDefaultBridgeLines[j], bridge),
                lines[bridges_start + (bridge - 1) * 7 + j]);
    }
  }
}

TEST(WriteSettingsText, SaveAfterLoadingDefaultsKeepsTheDefaultValuesPlusTheMissingLines) {
  const LiveSettingsRecord live = LoadedDefaults();
  // The live record goes in twice: the snapshot holds the values taken from it, and the writer
  // reads a few others, such as the menu accent, straight from its last argument.
  const std::string text = WriteSettingsText(true, SnapshotOf(live), live);
  EXPECT_EQ(std::string::npos, text.find('\r'));
  EXPECT_EQ('\n', text.back());
  const std::vector<std::string> lines = Lines(text);
  // The 605 lines of the default file plus the 5 extra keys and the 53 cascade lines.
  ASSERT_EQ(663u, lines.size());

  // Without the lines the default file lacks, the saved file is the default file reordered.
  const std::vector<std::string> extra_keys = {"menu_accent_rgb", "detail_color_coupling",
                                               "residual_shadow_multiplier",
                                               "residual_light_multiplier", "glow_suppression"};
  std::vector<std::string> rest;
  int cascade_lines = 0;
  for (const std::string& line : lines) {
    const std::string key = KeyOf(line);
    // rfind with position 0 can only match at the start, which makes it a prefix test that doesn't
    // scan the rest of the key.
    if (key.rfind("adaptive_cascade_", 0) == 0) {
      ++cascade_lines;
    } else if (std::find(extra_keys.begin(), extra_keys.end(), key) == extra_keys.end()) {
      rest.push_back(line);
    }
  }
  std::vector<std::string> defaults = Lines(DefaultConfigurationText());
  // A save orders some keys differently from the default file: neural_work_divisor comes before
  // neural_placement_mode here and after it there. Sorting both sides removes the order but keeps
  // duplicates, so a line that is missing, repeated or changed still breaks the equality.
  std::sort(rest.begin(), rest.end());
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, rest);
  EXPECT_EQ(53, cascade_lines);
  EXPECT_EQ("4364026", ValueOf(lines, "menu_accent_rgb"));
  EXPECT_EQ("0.000", ValueOf(lines, "detail_color_coupling"));
  EXPECT_EQ("1.000", ValueOf(lines, "residual_shadow_multiplier"));
  EXPECT_EQ("1.000", ValueOf(lines, "residual_light_multiplier"));
  EXPECT_EQ("0.000", ValueOf(lines, "glow_suppression"));

  // Only the twelve current keys of each pass: no legacy per-pass key.
  for (const std::string& line : lines) {
    if (line.rfind("layer_", 0) != 0) continue;
    const std::string key = KeyOf(line);
    // "layer_" is 6 characters long, so the search from 6 finds the underscore after the number,
    // whether it has one digit or two. "layer_12_nr_preset" has it at 8, which leaves "nr_preset".
    const std::string field = key.substr(key.find('_', 6) + 1);
    const bool current = std::any_of(std::begin(kDefaultPassLines), std::end(kDefaultPassLines),
                                     [&](const char* p) {
                                       const std::string s(p);
                                       // The prefix "layer_%d_" is 9 characters long with the
                                       // unreplaced %d, so this cuts the bare field name out of
                                       // the pattern, up to its equals sign.
                                       return s.substr(9, s.find('=') - 9) == field;
                                     });
    EXPECT_TRUE(current) << line;
  }
  EXPECT_EQ(std::string::npos, text.find("chain_previous_color"));

  // Anchors of the line order.
  const std::pair<int, const char*> anchors[] = {
      {0, "config_schema=13"},
      {3, "native_vulkan_enabled=0"},
      {7, "menu_accent_rgb=4364026"},
      {8, "ui_correction_mode=0"},
      {12, "passes=1.0"},
      {15, "neural_work_divisor=1"},
      {33, "detail_color_coupling=0.000"},
      {34, "neural_placement_mode=0"},
      {36, "stack_tone_policy=2"},
      {38, "auto_balance_profile=1"},
      {46, "glow_suppression=0.000"},
      {47, "adaptive_cascade_style=0"},
      {57, "adaptive_cascade_residual_energy_threshold=0.001500"},
      {59, "adaptive_cascade_debug_stage=3"},
      {60, "adaptive_cascade_foundation_structure=1.2000"},
      {70, "adaptive_cascade_meso_structure=1.4000"},
      {99, "adaptive_cascade_micro_contribution_headroom=2.0000"},
      {100, "layer_1_nr_preset=1"},
      {460, "depth_bridge_1_enabled=0"},
      {662, "depth_bridge_29_edge_protection=1.000"},
  };
  for (const auto& [index, line] : anchors) EXPECT_EQ(line, lines[index]) << index;
}

TEST(WriteSettingsText, PresetHasItsHeaderAndNoControlPlane) {
  // Here the profile gets its defaults directly and not through a snapshot, which leaves the
  // members outside the profile at zero apart from the two set below.
  SettingsImage image{};
  InitDefaultSettingsProfile(image.profile);
  image.arm = 1;
  image.enabled = 1;
  // A preset still needs the live record, since the placement mode and the correction domain are
  // read from it in this mode too.
  const LiveSettingsRecord live = LoadedDefaults();
  const std::vector<std::string> lines = Lines(WriteSettingsText(false, image, live));
  // The 663 lines of a full save, less the 12 keys listed as main_only below, plus the comment
  // header and preset_schema.
  ASSERT_EQ(653u, lines.size());
  const std::pair<int, const char*> anchors[] = {
      {0, "# Quorvane 2.0.0 shared per-game preset"},
      {1, "preset_schema=13"},
      {2, "ui_correction_mode=0"},
      {3, "passes=1.0"},
      {7, "preserve_native_tone_color=0"},
      {23, "detail_color_coupling=0.000"},
      {24, "neural_placement_mode=0"},
      {36, "glow_suppression=0.000"},
      {37, "adaptive_cascade_style=0"},
      {90, "layer_1_nr_preset=1"},
      {450, "depth_bridge_1_enabled=0"},
      {652, "depth_bridge_29_edge_protection=1.000"},
  };
  for (const auto& [index, line] : anchors) EXPECT_EQ(line, lines[index]) << index;
  // Settings that belong to the installation and not to a game's look. Arm and enabled are set to
  // 1 in the image above and must still not appear. Since ValueOf matches whole keys, "enabled" is
  // not confused with "clean_velm_enabled".
  const char* const main_only[] = {"config_schema",      "arm",
                                   "hook_mode",          "native_vulkan_enabled",
                                   "nr_interpolation_enabled", "early_load_policy",
                                   "safe_neutral_start", "menu_accent_rgb",
                                   "toggle_hotkey_vk",   "toggle_hotkey_modifiers",
                                   "enabled",            "frame_generation_coexistence"};
  for (const char* key : main_only) EXPECT_EQ("<missing>", ValueOf(lines, key)) << key;
}

TEST(WriteSettingsText, PassAmountLayersAndDivisorFollowTheClampedAmountAndScale) {
  struct Case {
    int32_t tenths;
    int32_t image_pass_count;  // never written
    int32_t percent;
    const char* passes;
    const char* layers;
    const char* written_percent;
    const char* divisor;
  };
  // The amount is in tenths and is limited to 10 through 300, and the layer count is that amount
  // rounded up: 25 gives 2.5 and 3 layers, 291 gives 29.1 and 30, and 400 becomes 30.0. The
  // percentage is limited to 10 through 150, and the divisor follows from the limited value. The
  // pairs 37/38 and 74/75 sit on both sides of its steps: 4 up to 37, 2 from 38 to 74, 1 from 75.
  const Case cases[] = {
      {25, 7, 100, "2.5", "3", "100", "1"},  {10, 1, 60, "1.0", "1", "60", "2"},
      {10, 1, 37, "1.0", "1", "37", "4"},    {10, 1, 38, "1.0", "1", "38", "2"},
      {10, 1, 74, "1.0", "1", "74", "2"},    {10, 1, 75, "1.0", "1", "75", "1"},
      {291, 1, 100, "29.1", "30", "100", "1"}, {400, 1, 5, "30.0", "30", "10", "4"},
      {3, 30, 200, "1.0", "1", "150", "1"},
  };
  const LiveSettingsRecord live = LoadedDefaults();
  for (const bool main_mode : {true, false}) {
    for (const Case& c : cases) {
      // A new image for each case, so that no earlier change carries over. The values are set
      // after the snapshot, so it is the writer that has to limit them.
      SettingsImage image = SnapshotOf(live);
      image.profile.pass_amount_tenths = c.tenths;
      image.profile.pass_count = c.image_pass_count;
      image.profile.neural_work_percent = c.percent;
      const std::vector<std::string> lines = Lines(WriteSettingsText(main_mode, image, live));
      SCOPED_TRACE(testing::Message() << "main=" << main_mode << " tenths=" << c.tenths
                                      << " percent=" << c.percent);
      EXPECT_EQ(c.passes, ValueOf(lines, "passes"));
      EXPECT_EQ(c.layers, ValueOf(lines, "layers"));
      EXPECT_EQ(c.written_percent, ValueOf(lines, "neural_work_percent"));
      EXPECT_EQ(c.divisor, ValueOf(lines, "neural_work_divisor"));
    }
  }
}

// Modes and choices out of range fall back to a fixed value, not to the nearest valid one: ui mode
// 3 becomes 0 and balance profile 4 becomes 1. Numbers out of range go to the nearest limit, as
// coupling 5 becomes 3.000, while NaN gets a fixed value of its own, 1.000 or 0.000 depending on
// the key.
TEST(WriteSettingsText, ClampsWhereTheLoaderWouldAndWritesTheRestAsHeld) {
  struct Case {
    const char* what;
    bool main_mode;
    // Gets both records because the writer reads from both. A case has to change the one its key
    // is read from, or the change has no effect on the text.
    std::function<void(SettingsImage&, LiveSettingsRecord&)> change;
    const char* key;
    const char* expected;
  };
  using I = SettingsImage&;
  using L = LiveSettingsRecord&;
  // Array indices are one lower than the numbers in the keys: passes[29] is layer_30 and
  // bridges[2] is depth_bridge_3. Cascade quality 9 becomes 3 and not the nearest valid value,
  // since the snapshot test below shows 5 written unchanged.
  const Case cases[] = {
      {"ui mode 3", true, [](I i, L) { i.profile.ui_correction_mode = 3; }, "ui_correction_mode", "0"},
      {"ui mode 2", false, [](I i, L) { i.profile.ui_correction_mode = 2; }, "ui_correction_mode", "2"},
      {"lut -1", true, [](I i, L) { i.profile.creative_lut = -1; }, "creative_lut", "0"},
      {"lut 5", false, [](I i, L) { i.profile.creative_lut = 5; }, "creative_lut", "0"},
      {"lut 4", true, [](I i, L) { i.profile.creative_lut = 4; }, "creative_lut", "4"},
      {"lut strength nan", true, [](I i, L) { i.profile.creative_lut_strength = kNaN; },
       "creative_lut_strength", "1.000"},
      {"lut strength -0.5", false, [](I i, L) { i.profile.creative_lut_strength = -0.5f; },
       "creative_lut_strength", "0.000"},
      {"tone strength 1.5", true,
       [](I i, L) { i.profile.preserve_native_tone_color_strength = 1.5f; },
       "preserve_native_tone_color_strength", "1.000"},
      {"tone strength nan", false,
       [](I i, L) { i.profile.preserve_native_tone_color_strength = kNaN; },
       "preserve_native_tone_color_strength", "1.000"},
      {"coupling 5", false, [](I i, L) { i.profile.detail_color_coupling = 5.0f; },
       "detail_color_coupling", "3.000"},
      {"coupling nan", false, [](I i, L) { i.profile.detail_color_coupling = kNaN; },
       "detail_color_coupling", "0.000"},
      {"balance profile 4", true, [](I i, L) { i.profile.auto_balance_profile = 4; },
       "auto_balance_profile", "1"},
      {"balance cleanup 2.5", false, [](I i, L) { i.profile.balance.pass_cleanup = 2.5f; },
       "balance_pass_cleanup", "2.000"},
      {"balance retention nan", true, [](I i, L) { i.profile.balance.detail_retention = kNaN; },
       "balance_detail_retention", "1.000"},
      {"placement 3", true, [](I, L l) { l.neural_placement_mode = 3; }, "neural_placement_mode", "0"},
      {"placement 2", false, [](I, L l) { l.neural_placement_mode = 2; }, "neural_placement_mode", "2"},
      {"domain 4", false, [](I, L l) { l.neural_correction_domain = 4; }, "neural_correction_domain", "0"},
      {"domain 3", true, [](I, L l) { l.neural_correction_domain = 3; }, "neural_correction_domain", "3"},
      {"early load 3", true, [](I, L l) { l.early_load_policy = 3; }, "early_load_policy", "0"},
      {"early load 2", true, [](I, L l) { l.early_load_policy = 2; }, "early_load_policy", "2"},
      {"accent", true, [](I, L l) { l.menu_accent_rgb = 255; }, "menu_accent_rgb", "255"},
      {"native vulkan", true, [](I, L l) { l.native_vulkan_enabled = 1; }, "native_vulkan_enabled", "1"},
      // Held as they are.
      {"cleanup 1.5", true, [](I i, L) { i.profile.clean_velm_cleanup_strength = 1.5f; },
       "clean_velm_cleanup_strength", "1.500"},
      {"paper white 20", false, [](I i, L) { i.profile.scene_paper_white_scale = 20.0f; },
       "scene_paper_white_scale", "20.000"},
      {"glow 2", true, [](I i, L) { i.profile.residual.glow_suppression = 2.0f; },
       "glow_suppression", "2.000"},
      {"flag held", true, [](I i, L) { i.profile.texture_boost = 1; }, "texture_boost", "1"},
      // Pass records from a sanitised copy.
      {"pass 2 preset 9", true, [](I i, L) { i.profile.passes[1].model_preset = 9; },
       "layer_2_nr_preset", "0"},
      {"pass 1 influence nan", false, [](I i, L) { i.profile.passes[0].influence = kNaN; },
       "layer_1_influence", "1.000"},
      {"pass 30 depth convention 2", true,
       [](I i, L) { i.profile.passes[29].depth_convention = 2; }, "layer_30_depth_convention", "0"},
      {"pass 5 intensity 12", true, [](I i, L) { i.profile.passes[4].intensity = 12.0f; },
       "layer_5_intensity", "10.000"},
      {"pass 3 tone 0.25", true, [](I i, L) { i.profile.passes[2].local_tone = 0.25f; },
       "layer_3_local_tone", "0.250"},
      // The cascade from a normalised copy.
      {"cascade quality 9", true, [](I i, L) { i.profile.cascade.quality = 9; },
       "adaptive_cascade_quality", "3"},
      {"fine gain 5", false, [](I i, L) { i.profile.cascade.bands[2].gain = 5.0f; },
       "adaptive_cascade_fine_gain", "3.0000"},
      {"micro tone 0.123", true, [](I i, L) { i.profile.cascade.bands[3].tone = 0.1234f; },
       "adaptive_cascade_micro_tone", "0.1234"},
      // Bridges are always written off.
      {"bridge 3 on", true, [](I i, L) { i.profile.bridges[2].enabled = 1; },
       "depth_bridge_3_enabled", "0"},
      {"bridge 29 strength", false, [](I i, L) { i.profile.bridges[28].strength = 0.9f; },
       "depth_bridge_29_strength", "0.500"},
      {"bridge 1 mode", true, [](I i, L) { i.profile.bridges[0].mode = 1; },
       "depth_bridge_1_mode", "0"},
  };
  for (const Case& c : cases) {
    LiveSettingsRecord live = LoadedDefaults();
    // Taken before the change, so the altered image value reaches the writer without passing
    // through the snapshot's own limits. A change to the live record is seen only through the
    // writer's last argument.
    SettingsImage image = SnapshotOf(live);
    c.change(image, live);
    const std::vector<std::string> lines = Lines(WriteSettingsText(c.main_mode, image, live));
    EXPECT_EQ(c.expected, ValueOf(lines, c.key)) << c.what;
  }
}

TEST(TakeSettingsSnapshot, TakesTheGivenSourceClampedAndTheOtherValuesFromTheLiveRecord) {
  const LiveSettingsRecord live_defaults = LoadedDefaults();
  // The live record and the source start from the same defaults, so a difference in the text comes
  // from the assignments below and shows which record a value was taken from.
  LiveSettingsRecord live = live_defaults;
  live.menu_accent_rgb = 255;
  live.neural_placement_mode = 2;
  live.nr_interpolation_enabled = 1;

  LiveSettingsRecord source = live_defaults;  // e.g. the tuning a load read from the file
  // Tenths, so 30 means 3.0 passes and therefore 3 layers, whatever the layers member says.
  source.passes = 30;
  source.layers = 9;  // not in step with the amount: the amount decides
  source.neural_work_percent = 50;
  source.arm = 5;
  source.hook_mode = 7;
  source.safe_neutral_start = 1;
  // Written in decimal, so the expected text is 123.
  source.toggle_hotkey_vk = 0x7B;
  source.toggle_hotkey_modifiers = 8;
  source.enabled = 2;
  source.ui_correction_mode = 2;
  // The record holds the balance values and the tone strength as integer thousandths: 1234 is
  // written as 1.234 and 250 as 0.250. Limits still apply after the conversion, so 5000 ends at
  // 2.000 and the retention of 1500 at 1.000.
  source.balance_pass_cleanup = 5000;
  source.balance_scale_halo = 1234;
  source.balance_detail_retention = 1500;
  source.preserve_native_tone_color_strength = 250;
  source.creative_lut = 9;
  source.creative_lut_strength = kNaN;
  // In range, yet expected as 0.000: a saved configuration doesn't carry the colour coupling, as
  // the last test spells out.
  source.detail_color_coupling = 2.0f;
  source.clean_velm_detail_retention = 0.3f;
  source.residual_controls.light_multiplier = 0.5f;
  source.pass_settings[0].intensity = 2.5f;
  source.depth_bridges[2].enabled = 1;
  source.menu_accent_rgb = 1;       // not taken: the writer reads it from the live record
  source.neural_placement_mode = 1;  // likewise
  AdaptiveCascadeSettings cascade = MakeDefaultCascadeSettings();
  cascade.quality = 5;

  const std::vector<std::string> lines =
      Lines(WriteSettingsText(true, SnapshotOf(source, cascade), live));
  // The last three rows hold the values of the live record. For the accent and the placement mode
  // the source has a different value, 1, and for interpolation it has the default 0, so a writer
  // reading the wrong record would fail on each of them.
  const std::pair<const char*, const char*> expected[] = {
      {"passes", "3.0"},
      {"layers", "3"},
      {"neural_work_percent", "50"},
      {"neural_work_divisor", "2"},
      {"arm", "1"},
      {"hook_mode", "3"},
      {"safe_neutral_start", "1"},
      {"toggle_hotkey_vk", "123"},
      {"toggle_hotkey_modifiers", "0"},
      {"enabled", "1"},
      {"ui_correction_mode", "2"},
      {"balance_pass_cleanup", "2.000"},
      {"balance_scale_halo", "1.234"},
      {"balance_detail_retention", "1.000"},
      {"preserve_native_tone_color_strength", "0.250"},
      {"creative_lut", "0"},
      {"creative_lut_strength", "1.000"},
      {"detail_color_coupling", "0.000"},
      {"clean_velm_detail_retention", "0.300"},
      {"residual_light_multiplier", "0.500"},
      {"layer_1_intensity", "2.500"},
      {"depth_bridge_3_enabled", "0"},
      {"adaptive_cascade_quality", "5"},
      {"menu_accent_rgb", "255"},
      {"neural_placement_mode", "2"},
      {"nr_interpolation_enabled", "1"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(value, ValueOf(lines, key)) << key;
}

// The same value of 2.0 is written in two ways. A configuration save resets it to 0.000, while a
// preset keeps it, as 2.000 is within the limit of 3.000.
TEST(WriteSettingsText, ColourCouplingReachesPresetExportsButNotTheConfiguration) {
  LiveSettingsRecord live = LoadedDefaults();
  live.detail_color_coupling = 2.0f;  // as a preset left it
  EXPECT_EQ("0.000",
            ValueOf(Lines(WriteSettingsText(true, SnapshotOf(live), live)), "detail_color_coupling"));

  // Filled by hand and not by SnapshotOf, so the coupling is copied from the live record unchanged
  // before the writer sees it.
  SettingsImage preset{};
  InitDefaultSettingsProfile(preset.profile);
  preset.profile.detail_color_coupling = live.detail_color_coupling;
  EXPECT_EQ("2.000",
            ValueOf(Lines(WriteSettingsText(false, preset, live)), "detail_color_coupling"));
}

}  // namespace
}  // namespace qvn
