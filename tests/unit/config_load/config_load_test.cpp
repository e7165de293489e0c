/*
 * Takes whole configuration texts through the load and checks what comes out: the live settings,
 * the captured log and the returned ConfigLoadResult. Tests usually edit the default text key by
 * key, so one departure from a complete file is examined at a time. Where the rewrite matters,
 * SavedText passes the result through the snapshot and the writer, which shows the text that would
 * be saved. Loads write process-wide variables, so the fixture saves these before a test and
 * restores them afterwards. The schema test at the end parses text without loading it and uses no
 * fixture.
 */
#include "host/config/config_load.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/config/config_write.h"
#include "host/config/configuration.h"
#include "tests/unit/config_load/settings_equal.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// ---- Building configuration texts ----

// Offset of the line of `key` in `text`, npos when absent.
std::size_t FindLine(const std::string& text, std::string_view key) {
  // The equals sign keeps a key from matching a longer one that begins the same way, and the line
  // feed searched for below keeps it from matching the tail of another key. The first line has no
  // line feed before it and needs its own comparison.
  const std::string needle = std::string(key) + "=";
  if (text.compare(0, needle.size(), needle) == 0) return 0;
  const std::size_t at = text.find("\n" + needle);
  // The match starts at the line feed of the previous line, so one is added to reach the key
  // itself.
  return at == std::string::npos ? at : at + 1;
}

// Replaces the line of `key` (appends it when absent).
std::string Set(std::string text, std::string_view key, std::string_view value) {
  // Just the first line with the key is replaced. A duplicate has to be appended by hand, as the
  // pass amount tests do with a second passes line.
  const std::string line = std::string(key) + "=" + std::string(value) + "\n";
  const std::size_t at = FindLine(text, key);
  if (at == std::string::npos) return text + line;
  // The length runs up to and including the line feed, so the text must end its lines with one.
  // Convert to CR LF after editing, not before, because the new line is written with a bare line
  // feed.
  return text.replace(at, text.find('\n', at) + 1 - at, line);
}

// Removing an absent key returns the text unchanged, so a misspelt key gives no error here.
std::string Remove(std::string text, std::string_view key) {
  const std::size_t at = FindLine(text, key);
  if (at == std::string::npos) return text;
  return text.erase(at, text.find('\n', at) + 1 - at);
}

// Holds views, not copies, so the strings behind them must outlive the call that uses the pair;
// the tests pass literals and table entries.
struct KeyValueText {
  std::string_view key, value;
};

// The changes are applied in the order given, so when a key is listed twice the later value
// stands.
std::string Current(std::initializer_list<KeyValueText> changes = {}) {
  std::string text = DefaultConfigurationText();
  for (const KeyValueText& c : changes) text = Set(text, c.key, c.value);
  return text;
}

// Expects bare line feeds. A text that already has carriage returns would get a second one on each
// line.
std::string ToCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text a re-save writes for a load result.
std::string SavedText(const ConfigLoadResult& result) {
  // Settings and cascade both go through the Resave helpers, because after a neutral start the
  // tuning to save differs from what is live. Taking one of them directly from the live state
  // would mix the two sets in one file.
  const LiveSettingsRecord& source = ResaveSettings(result);
  SettingsImage image;
  TakeSettingsSnapshot(source, ResaveCascade(result), &image);
  return WriteSettingsText(true, image, source);
}

bool HasLine(const std::string& text, std::string_view line) {
  // Compares a complete line including its end, so "passes=3" does not match "passes=3.0". The
  // first line is tested separately because no line feed comes before it.
  const std::string l(line);
  return text.compare(0, l.size() + 1, l + "\n") == 0 ||
         text.find("\n" + l + "\n") != std::string::npos;
}

// ---- Fixture: every load publishes process-wide state; each test starts from module load ----

class ConfigLoad : public testing::Test {
 protected:
  // The saved values are taken before anything is reset, so that TearDown returns the process to
  // the state the test found and not to the reset one.
  void SetUp() override {
    saved_live_ = LiveSettings;
    saved_cascade_ = CurrentCascadeSettings;
    saved_generation_ = SettingsGeneration.load();
    saved_armed_ = NeuralPipelineArmed.load();
    saved_published_ = ConfigurationPublished.load();
    saved_vulkan_ = NativeVulkanEffective.load();
    // -1 marks the effective native setting as not yet decided, which lets the next load store its
    // value. Once that has happened, later loads leave it alone.
    NativeVulkanEffective.store(-1);
    ConfigurationPublished.store(0);
    qvntest::ClearCapturedLog();
  }
  // Runs after a failed assertion too, so an early exit from a test does not leave its settings
  // behind for the next one.
  void TearDown() override {
    LiveSettings = saved_live_;
    CurrentCascadeSettings = saved_cascade_;
    SettingsGeneration.store(saved_generation_);
    NeuralPipelineArmed.store(saved_armed_);
    ConfigurationPublished.store(saved_published_);
    NativeVulkanEffective.store(saved_vulkan_);
    qvntest::ClearCapturedLog();
  }

  // Loads as a fresh process would: the once-per-process state is reset first.
  ConfigLoadResult Load(const std::string& text, bool marker = false) {
    NativeVulkanEffective.store(-1);
    qvntest::ClearCapturedLog();
    // The load takes a pointer to a view so that a null pointer can stand for a missing file,
    // which is different from an empty text. The view refers to the caller's string.
    const std::string_view view(text);
    return LoadConfigurationText(&view, marker);
  }

  using Passes = PassSettings[kPassSettingsCount];
  // The reference points to one static array that is filled again on each call, so it stays valid
  // after the return. The defaults are sanitised because a loaded array has gone through the same
  // step.
  static const Passes& DefaultPasses() {
    static Passes passes;
    InitDefaultPassSettings(passes);
    SanitizeAllPassSettings(passes);
    return passes;
  }
  static bool PassesAreDefault() {
    return qvntest::SamePasses(LiveSettings.pass_settings, DefaultPasses());
  }

 private:
  // Plain copies of the process-wide state, read in SetUp and written back in TearDown. A variable
  // that a load newly starts to publish needs a copy here as well.
  LiveSettingsRecord saved_live_;
  AdaptiveCascadeSettings saved_cascade_;
  uint64_t saved_generation_;
  uint32_t saved_armed_;
  uint32_t saved_published_;
  int32_t saved_vulkan_;
};

// Several tests check that these messages are absent, and such a check would keep passing if the
// logged wording changed. The migration test and the schema table also expect them to appear,
// which ties the strings to the text that is really logged.
constexpr const char* kCp104 = "CP104 pass safety migration";
constexpr const char* kIncomplete =
    "incomplete compact config controls rejected atomically; using stable pass/color defaults";

// ---- The default file ----

TEST_F(ConfigLoad, DefaultFileLoadsCompleteAndCurrentAndPublishesEverything) {
  // The same expectations hold for both line endings, so a carriage return before the line feed
  // must not become part of a value or make the file count as incomplete.
  for (const std::string& text : {DefaultConfigurationText(), ToCrLf(DefaultConfigurationText())}) {
    // The generation counts up for the whole process, so the check is relative to the value before
    // this load. One load must raise it by exactly one.
    const uint64_t generation = SettingsGeneration.load();
    const ConfigLoadResult r = Load(text);
    EXPECT_FALSE(r.needs_resave);
    EXPECT_FALSE(r.tuning_preserved);
    EXPECT_FALSE(qvntest::LogContains(kCp104));
    EXPECT_FALSE(qvntest::LogContains(kIncomplete));
    EXPECT_EQ(kProducerGateOpen, r.producer_gate_state);
    EXPECT_EQ(1u, NeuralPipelineArmed.load());
    EXPECT_EQ(1u, ConfigurationPublished.load());
    EXPECT_EQ(generation + 1, SettingsGeneration.load());
    EXPECT_EQ(0, NativeVulkanEffective.load());
    EXPECT_EQ(3, LiveSettings.hook_mode);
    EXPECT_EQ(1, LiveSettings.arm);
    EXPECT_EQ(1, LiveSettings.enabled);
    EXPECT_EQ(10, LiveSettings.passes);
    EXPECT_EQ(1, LiveSettings.layers);
    EXPECT_EQ(100, LiveSettings.neural_work_percent);
    EXPECT_EQ(4364026, LiveSettings.menu_accent_rgb);
    EXPECT_EQ(1000, LiveSettings.balance_detail_retention);
    EXPECT_EQ(0.2f, LiveSettings.motion_stability_strength);
    EXPECT_EQ(1.765f, LiveSettings.scene_paper_white_scale);
    EXPECT_TRUE(PassesAreDefault());
  }
}

TEST_F(ConfigLoad, SummaryHasItsFourteenLinesInOrder) {
  Load(DefaultConfigurationText());
  // Comparing the whole list makes a missing, additional or reordered line fail. Adjacent literals
  // join into one entry, so the commas and not the source lines separate the fourteen entries.
  const std::vector<std::string> expected = {
      "MODE=ONE_PASS enabled=1 requested_passes=1 private_requested=0; owner A remains the final "
      "direct neural output pass",
      "TEXTURE_BOOST=0 strength=1.00; exact 4K-to-native-8K neural supersample is not armed for "
      "this launch",
      "COLOR_CODEC paperWhite=1.765 detail=1.000 color=1.000 legacyColorCoupling=0.00; Material "
      "Lab and Environment Detail are disabled in schema 13",
      "DEPTH_GUIDE_BRIDGES=off; schema=13 defaults=all-off, source is read-only and only "
      "QVN-owned R32_FLOAT proxies may transition",
      "ADAPTIVE_SCENE_WHITE=0; DX12 linear-HDR codec follows a valid game 1x1 exposure contract "
      "and otherwise keeps fixed paper white",
      "PRESERVE_NATIVE_TONE_COLOR=0; final-composite detail-only transfer strength=0.000",
      "CREATIVE_LUT=0 strength=1.00; final-output colour transform only",
      "CLEAN_VELM=0 cleanup=0.65 detailRetention=0.85; active only for multi-pass final decode",
      "MOTION_STABILITY=0 strength=0.20 detailRetention=1.00; current-frame spatial inter-pass "
      "bridge, no extra NGX evaluates",
      "NEURAL_WORK_SCALE=NATIVE percent=100; display reconstruction remains native-resolution",
      "FRAME_GENERATION_ROUTE=NATIVE_DOWNSTREAM; Auto leaves Streamline v2 options, state and "
      "frame tags entirely native; explicit Full may observe those boundaries for diagnostics; "
      "Feature 11 and DLSS-G ownership remain native; legacy private-colour/tag coexistence is "
      "disabled; QVN records on the native producer list",
      "MASTER_HOTKEY vk=0 modifiers=0; SAFE_NEUTRAL_START=0",
      "HOOK_MODE=AUTO; restart-only scope selects game-owned Streamline/DLSS-G, passive DLL "
      "notifications and game-driven native NGX export resolution for SR/RR; provider export code "
      "remains native",
      "NATIVE_VULKAN=OFF; per-game opt-in, changes require restart; external Feeder remains "
      "independent",
  };
  EXPECT_EQ(expected, qvntest::CapturedLogLines());
}

// Covers the wordings that the default file does not produce. The private pass count is the
// requested count less one, so 12 passes give 11. The work scale is named by its side of 100
// percent: 150 is supersampling and 40 is reduced.
TEST_F(ConfigLoad, SummaryNamesThePassCountAndTheOtherModes) {
  Load(Current({{"passes", "12.0"}, {"hook_mode", "1"}, {"native_vulkan_enabled", "1"},
                {"neural_work_percent", "150"}}));
  EXPECT_TRUE(qvntest::LogContains(
      "MODE=12_PASSES enabled=1 requested_passes=12 private_requested=11;"));
  EXPECT_TRUE(qvntest::LogContains(
      "HOOK_MODE=FULL; restart-only scope selects explicit native NGX plus Streamline/loader "
      "compatibility interception"));
  EXPECT_TRUE(qvntest::LogContains("NATIVE_VULKAN=ON;"));
  EXPECT_TRUE(qvntest::LogContains("NEURAL_WORK_SCALE=NEURAL_SUPERSAMPLE percent=150;"));

  // With the pipeline disabled the summary still names the pass count of the file but marks it as
  // ignored.
  Load(Current({{"passes", "3.0"}, {"hook_mode", "0"}, {"enabled", "0"},
                {"neural_work_percent", "40"}}));
  EXPECT_TRUE(qvntest::LogContains(
      "MODE=SAFE_FORWARD enabled=0 passes=3 (ignored): direct provenance-preserving thunks"));
  EXPECT_TRUE(qvntest::LogContains("HOOK_MODE=OFF; restart-only scope selects no Quorvane "
                                   "interception"));
  EXPECT_TRUE(qvntest::LogContains("NEURAL_WORK_SCALE=REDUCED percent=40;"));
}

// ---- Missing and minimal files ----

TEST_F(ConfigLoad, NoFileGivesDefaultsWithThePipelineOffAndHooksFull) {
  // Calls the load directly because the Load helper needs a text; SetUp has already reset the
  // state that the helper would reset.
  const ConfigLoadResult r = LoadConfigurationText(nullptr, false);
  EXPECT_TRUE(r.needs_resave);
  // Without a file the gate stays closed and the pipeline is not armed, yet the configuration
  // still counts as published.
  EXPECT_EQ(kProducerGateClosed, r.producer_gate_state);
  EXPECT_EQ(0u, NeuralPipelineArmed.load());
  EXPECT_EQ(1u, ConfigurationPublished.load());
  // The fallback here is 1, which differs both from the 3 held at module load and from the 3 in
  // the default file.
  EXPECT_EQ(1, LiveSettings.hook_mode);
  EXPECT_EQ(1, LiveSettings.arm);
  EXPECT_EQ(0, LiveSettings.enabled);
  EXPECT_EQ(1, LiveSettings.layers);
  EXPECT_TRUE(PassesAreDefault());
  EXPECT_FALSE(qvntest::LogContains(kIncomplete));
  EXPECT_TRUE(qvntest::LogContains("MODE=SAFE_FORWARD enabled=0 passes=1 (ignored)"));
}

// A text with a single key counts as incomplete, so the valid hook mode is kept and the rest is
// built from defaults. The saved text must then hold the full set of keys, which the later checks
// sample at its start and near its far end.
TEST_F(ConfigLoad, HookModeOnlyFileIsRebuiltAndRewrittenInFull) {
  const ConfigLoadResult r = Load("hook_mode=2\n");
  EXPECT_EQ(2, LiveSettings.hook_mode);
  EXPECT_EQ(1, LiveSettings.arm);
  EXPECT_EQ(0, LiveSettings.enabled);
  EXPECT_EQ(1, LiveSettings.layers);
  EXPECT_TRUE(PassesAreDefault());
  // An incomplete file keeps none of the optional stages.
  EXPECT_EQ(0.65f, LiveSettings.motion_stability_strength);
  // These two values, 0.65 and 0.9, are specific to a file that is not accepted for this group.
  // The defaults written to a full file are 0.2 and 1.0, so the two sets must not be exchanged.
  EXPECT_EQ(0.9f, LiveSettings.motion_stability_detail_retention);
  EXPECT_FALSE(qvntest::LogContains(kIncomplete));  // schema 0
  EXPECT_FALSE(qvntest::LogContains(kCp104));
  ASSERT_TRUE(r.needs_resave);
  const std::string saved = SavedText(r);
  // Position 0 makes the schema the first line of the saved text.
  EXPECT_EQ(0u, saved.find("config_schema=13\n"));
  EXPECT_TRUE(HasLine(saved, "hook_mode=2"));
  EXPECT_TRUE(HasLine(saved, "layer_30_mvec_scale_y_multiplier=1.000"));
  EXPECT_TRUE(HasLine(saved, "depth_bridge_29_edge_protection=1.000"));
}

// A hook mode that converts decides by itself, and 7 or -1 becomes 3. One that does not convert
// counts as missing, so the arm key decides: 0 gives mode 0, and 5 gives mode 1. The live arm
// value is derived from the resulting mode, which is why arm=0 together with hook_mode=2 ends as
// armed.
TEST_F(ConfigLoad, HookModeFollowsTheKeyOrElseTheLegacyArmSwitch) {
  const struct {
    std::string text;
    int32_t hook_mode, arm;
  } cases[] = {
      {"hook_mode=0\n", 0, 0},       {"hook_mode=1\n", 1, 1},    {"hook_mode=7\n", 3, 1},
      {"hook_mode=-1\n", 3, 1},      {"arm=0\n", 0, 0},          {"arm=5\n", 1, 1},
      {"arm=0\nhook_mode=2\n", 2, 1}, {"hook_mode=x\narm=0\n", 0, 0},
  };
  for (const auto& c : cases) {
    Load(c.text);
    EXPECT_EQ(c.hook_mode, LiveSettings.hook_mode) << c.text;
    EXPECT_EQ(c.arm, LiveSettings.arm) << c.text;
  }
}

// ---- Passes ----

TEST_F(ConfigLoad, PassAmountIsReadInTenthsAndTheLastConvertingLineWins) {
  // Amounts outside the range are limited without a rewrite: 0.4 gives 10 tenths and 31 gives 300.
  // A line that yields no finite number is skipped, so the earlier 4.0 survives a later "nan". If
  // no passes line is usable, layers=5 gives 50 tenths and the file has to be rewritten.
  const struct {
    std::string text;
    int32_t tenths, layers;
    bool resave;
  } cases[] = {
      {Current({{"passes", "2.35"}}), 24, 3, false},  // 23.5 in float arithmetic, rounded up
      {Current({{"passes", "0.4"}}), 10, 1, false},
      {Current({{"passes", "31"}}), 300, 30, false},
      {Current({{"passes", "2x"}}), 20, 2, false},
      {Current({{"passes", "2.0"}}) + "passes=4.0\n", 40, 4, false},
      {Current({{"passes", "4.0"}}) + "passes=nan\n", 40, 4, false},
      {Current({{"passes", "4.0"}}) + " passes=3.0\n", 40, 4, false},  // not the passes key
      // Without a usable passes line the file is not complete; layers gives the amount.
      {Current({{"passes", "nan"}, {"layers", "5"}}), 50, 5, true},
      {Current({{"passes", "inf"}}), 10, 1, true},
  };
  for (const auto& c : cases) {
    const ConfigLoadResult r = Load(c.text);
    // The failure message prints the last 30 characters, since the complete text would swamp the
    // output.
    EXPECT_EQ(c.tenths, LiveSettings.passes) << c.text.substr(c.text.size() - 30);
    EXPECT_EQ(c.layers, LiveSettings.layers) << c.text.substr(c.text.size() - 30);
    EXPECT_EQ(c.resave, r.needs_resave) << c.text.substr(c.text.size() - 30);
  }
}

// A file of schema 12 loses a higher pass amount at the load and is saved again. This does not
// make it incomplete, so its other settings are kept and the message about rejected controls stays
// out of the log.
TEST_F(ConfigLoad, OlderSchemasStartWithOnePass) {
  const ConfigLoadResult r = Load(Current({{"config_schema", "12"}, {"passes", "3.0"}}));
  EXPECT_TRUE(qvntest::LogContains(
      "CP104 pass safety migration: prior 3.0-pass setting reset to 1.0; user may raise it again "
      "after startup"));
  EXPECT_EQ(10, LiveSettings.passes);
  EXPECT_EQ(1, LiveSettings.layers);
  EXPECT_TRUE(r.needs_resave);
  EXPECT_FALSE(qvntest::LogContains(kIncomplete));  // otherwise complete at 12

  // The message belongs to an actual reset, so an older file that already asks for one pass is not
  // reported.
  Load(Current({{"config_schema", "12"}}));  // already one pass
  EXPECT_FALSE(qvntest::LogContains(kCp104));
}

TEST_F(ConfigLoad, LegacyPassKeysDecideOnlyWithoutPassesAndLayers) {
  // Both newer keys are removed because either of them would decide before the legacy switches are
  // looked at. The row with layers=5 and three_pass=1 shows this order: it gives 50 tenths and no
  // complaint about the switch.
  const std::string base = Remove(Remove(Current(), "passes"), "layers");
  const struct {
    std::string lines;
    int32_t tenths;
    bool invalid_pair_logged;
  } cases[] = {
      {"", 10, false},
      {"two_pass=1\n", 20, false},
      {"two_pass=1\nthree_pass=1\n", 30, false},
      {"three_pass=1\n", 10, true},
      {"layers=5\nthree_pass=1\n", 50, false},
      {"layers=99\n", 300, false},
  };
  // three_pass depends on two_pass. Both together give 30 tenths, but three_pass alone is reported
  // and falls back to one pass.
  for (const auto& c : cases) {
    Load(base + c.lines);
    EXPECT_EQ(c.tenths, LiveSettings.passes) << c.lines;
    EXPECT_EQ(c.invalid_pair_logged,
              qvntest::LogContains("ignored invalid config three_pass=1 with two_pass=0; "
                                   "normalised to one pass"))
        << c.lines;
  }
}

// ---- Conversions with their own rules ----

TEST_F(ConfigLoad, StrictBooleansAreOnOnlyForALoneOne) {
  // The whole value has to be a 1 apart from surrounding blanks, a sign or leading zeros. This
  // differs from the C-style integer reading, where "1.0" and "1x" would both give 1.
  const struct {
    const char* value;
    int32_t on;
  } cases[] = {{"1", 1},   {"1 ", 1},  {" 1", 1},   {"01", 1},   {"+1", 1}, {"1\t\r", 1},
               {"1.0", 0}, {"true", 0}, {"2", 0},    {"", 0},     {"1x", 0}, {"-1", 0}};
  for (const auto& c : cases) {
    Load(Current({{"native_vulkan_enabled", c.value}, {"nr_interpolation_enabled", c.value}}));
    EXPECT_EQ(c.on, LiveSettings.native_vulkan_enabled) << c.value;
    // The effective value follows the file in each row because Load resets it to -1 first.
    EXPECT_EQ(c.on, NativeVulkanEffective.load()) << c.value;
    EXPECT_EQ(c.on, LiveSettings.nr_interpolation_enabled) << c.value;
  }
}

// The effective setting is fixed for the life of the process, while the live setting follows the
// latest file. After an "on" file and then an "off" file they therefore disagree, with 1 effective
// and 0 live.
TEST_F(ConfigLoad, NativeVulkanEffectiveIsSetByTheFirstLoadOnly) {
  std::string on = Current({{"native_vulkan_enabled", "1"}});
  std::string off = Current({{"native_vulkan_enabled", "0"}});
  // The load is called directly here, because the Load helper would reset the effective value
  // between the two loads and hide the rule under test.
  std::string_view view(on);
  LoadConfigurationText(&view, false);
  view = off;
  LoadConfigurationText(&view, false);
  EXPECT_EQ(1, NativeVulkanEffective.load());
  EXPECT_EQ(0, LiveSettings.native_vulkan_enabled);
  EXPECT_TRUE(qvntest::LogContains("NATIVE_VULKAN=ON;"));
}

// A value that is not usable goes to the default and is not clamped: 16777216 gives 4364026 and
// not 16777215. Trailing blanks are accepted, but hexadecimal and trailing letters are not.
TEST_F(ConfigLoad, MenuAccentIsBaseTenInRangeOrTheDefault) {
  const struct {
    const char* value;
    int32_t rgb;
  } cases[] = {{"0x4296FA", 4364026}, {"16777216", 4364026}, {"16777215", 16777215},
               {"0", 0},              {"255 \t", 255},       {"255\r", 255},
               {"12abc", 4364026},    {"", 4364026},         {"-1", 4364026},
               {"99999999999999999999", 4364026}};
  for (const auto& c : cases) {
    Load(Current({{"menu_accent_rgb", c.value}}));
    EXPECT_EQ(c.rgb, LiveSettings.menu_accent_rgb) << c.value;
  }
}

// Key and modifiers are judged separately. Key 19 stays bound although its modifiers -1 become 0,
// and modifiers 3 stay although the key -112 is dropped. Of the modifier values tried, 7 is kept
// and 8 is rejected.
TEST_F(ConfigLoad, HotkeysOutsideTheirSetsAreUnbound) {
  const struct {
    const char* vk;
    const char* modifiers;
    int32_t live_vk, live_modifiers;
  } cases[] = {{"65", "8", 0, 0}, {"112", "7", 112, 7}, {"19", "-1", 19, 0}, {"-112", "3", 0, 3}};
  for (const auto& c : cases) {
    Load(Current({{"toggle_hotkey_vk", c.vk}, {"toggle_hotkey_modifiers", c.modifiers}}));
    EXPECT_EQ(c.live_vk, LiveSettings.toggle_hotkey_vk) << c.vk;
    EXPECT_EQ(c.live_modifiers, LiveSettings.toggle_hotkey_modifiers) << c.modifiers;
  }
}

// ---- Derived and retired settings ----

TEST_F(ConfigLoad, TextureBoostNeedsTheNativeWorkingScale) {
  // The boost request of the file is dropped because the work scale is 50, and the log says why.
  // The work scale wins over the boost, not the other way round.
  Load(Current({{"texture_boost", "1"}, {"neural_work_percent", "50"}}));
  EXPECT_EQ(0, LiveSettings.texture_boost);
  EXPECT_TRUE(qvntest::LogContains(
      "Texture Boost disabled: it cannot be stacked with a neural working scale other than 100%"));

  // The default text already has a work scale of 100, so the boost stays on. Its strength of 5 is
  // limited to 2, and the summary prints the limited value.
  Load(Current({{"texture_boost", "1"}, {"texture_boost_strength", "5"}}));
  EXPECT_EQ(1, LiveSettings.texture_boost);
  EXPECT_EQ(2.0f, LiveSettings.texture_boost_strength);
  EXPECT_FALSE(qvntest::LogContains("Texture Boost disabled"));
  EXPECT_TRUE(qvntest::LogContains("TEXTURE_BOOST=1 strength=2.00; exact 4K-to-native-8K neural "
                                   "supersample is armed for this launch"));
}

// The percentage is 100 divided by the old divisor, so 4 gives 25 and 2 gives 50. The divisor 3 is
// not supported and gives 100, not 33. The file is rewritten in each case because the percent key
// is missing.
TEST_F(ConfigLoad, LegacyDivisorGivesTheWorkingScaleWhenThePercentIsMissing) {
  const std::string base = Remove(Current(), "neural_work_percent");
  const struct {
    const char* divisor;
    int32_t percent;
  } cases[] = {{"4", 25}, {"2", 50}, {"1", 100}, {"3", 100}};
  for (const auto& c : cases) {
    const ConfigLoadResult r = Load(Set(base, "neural_work_divisor", c.divisor));
    EXPECT_EQ(c.percent, LiveSettings.neural_work_percent) << c.divisor;
    EXPECT_TRUE(r.needs_resave);
  }
  const ConfigLoadResult r = Load(Set(base, "neural_work_divisor", "4"));
  const std::string saved = SavedText(r);
  // The saved text holds both forms, and they must agree: 25 percent goes with divisor 4.
  EXPECT_TRUE(HasLine(saved, "neural_work_percent=25"));
  EXPECT_TRUE(HasLine(saved, "neural_work_divisor=4"));
}

TEST_F(ConfigLoad, BridgesEnvironmentDetailAndTheCascadeStyleAlwaysStartOff) {
  // Asks for three things that a load does not switch on. The file is complete, so ignoring them
  // is no reason for a rewrite and the text keeps what it says.
  const ConfigLoadResult r =
      Load(Current({{"depth_bridge_3_enabled", "1"}, {"adaptive_cascade_style", "1"},
                    {"adaptive_cascade_quality", "5"}, {"adaptive_cascade_novelty", "7"},
                    {"environment_detail", "1"}, {"environment_detail_threshold", "0.5"}}));
  EXPECT_FALSE(r.needs_resave);
  for (const DepthBridgeSettings& b : LiveSettings.depth_bridges) EXPECT_EQ(0, b.enabled);
  EXPECT_TRUE(qvntest::LogContains("DEPTH_GUIDE_BRIDGES=off;"));
  EXPECT_EQ(0, CurrentCascadeSettings.style);
  EXPECT_EQ(5, CurrentCascadeSettings.quality);  // the rest of the cascade is read, normalised
  EXPECT_EQ(1.0f, CurrentCascadeSettings.novelty);
  EXPECT_EQ(0, LiveSettings.environment_detail.enabled);
  // The threshold does not come from the file either: 0.5 was given and the default 0.18 is live.
  // The whole environment detail group is reset, not just its switch.
  EXPECT_EQ(0.18f, LiveSettings.environment_detail.threshold);
}

// The file holds non-default values for keys that no longer take effect, and the live record shows
// neutral ones without a rewrite being asked for. Glow suppression is the exception in this list:
// its 0.3 does become live.
TEST_F(ConfigLoad, RetiredSettingsAreReadButNeverLive) {
  const ConfigLoadResult r = Load(
      Current({{"preserve_native_tone_color", "1"}, {"preserve_native_tone_color_strength", "0.5"},
               {"neural_correction_domain", "2"}, {"detail_color_coupling", "2.0"},
               {"residual_shadow_multiplier", "0.5"}, {"residual_light_multiplier", "1.5"},
               {"glow_suppression", "0.3"}}));
  EXPECT_FALSE(r.needs_resave);
  EXPECT_EQ(0, LiveSettings.preserve_native_tone_color);
  EXPECT_EQ(0, LiveSettings.preserve_native_tone_color_strength);
  EXPECT_EQ(0, LiveSettings.neural_correction_domain);
  EXPECT_EQ(0.0f, LiveSettings.detail_color_coupling);
  EXPECT_EQ(1.0f, LiveSettings.residual_controls.shadow_multiplier);
  EXPECT_EQ(1.0f, LiveSettings.residual_controls.light_multiplier);
  EXPECT_EQ(0.3f, LiveSettings.residual_controls.glow_suppression);

  // A glow suppression that is not a number becomes 0, which is off.
  Load(Current({{"glow_suppression", "nan"}}));
  EXPECT_EQ(0.0f, LiveSettings.residual_controls.glow_suppression);
}

// The floats are clamped first and then stored as rounded thousandths: 5 becomes 2 and is held as
// 2000, and 1.2345 is held as 1235, not cut to 1234. NaN gives the neutral 1000. The two mode
// values are not clamped but return to their default of 1 when unknown.
TEST_F(ConfigLoad, BalanceValuesAreClampedTogetherAndHeldInThousandths) {
  Load(Current({{"balance_pass_cleanup", "5"}, {"balance_pass_halo", "1.2345"},
                {"balance_scale_sharpen", "-1"}, {"balance_detail_retention", "nan"},
                {"auto_balance_profile", "4"}, {"multipass_balance_mode", "9"}}));
  EXPECT_EQ(2000, LiveSettings.balance_pass_cleanup);
  EXPECT_EQ(1235, LiveSettings.balance_pass_halo);
  EXPECT_EQ(0, LiveSettings.balance_scale_sharpen);
  EXPECT_EQ(1000, LiveSettings.balance_detail_retention);
  EXPECT_EQ(1, LiveSettings.auto_balance_profile);
  EXPECT_EQ(1, LiveSettings.multipass_balance_mode);
}

// Without its own key the mode is the inverse of the switch in pass 1: a switch of 0 gives mode 1
// and a switch of 1 gives mode 0. Once the key is present the switch has no say, so mode 2 stays.
TEST_F(ConfigLoad, UiCorrectionModeWithoutItsKeyFollowsPassOne) {
  const std::string base = Remove(Current(), "ui_correction_mode");
  Load(Set(base, "layer_1_ui_correction", "0"));
  EXPECT_EQ(1, LiveSettings.ui_correction_mode);
  Load(base);
  EXPECT_EQ(0, LiveSettings.ui_correction_mode);
  Load(Set(Set(base, "layer_1_ui_correction", "0"), "ui_correction_mode", "2"));
  EXPECT_EQ(2, LiveSettings.ui_correction_mode);
}

TEST_F(ConfigLoad, FrameGenerationCoexistenceAndOldTonePolicyAreRewritten) {
  // An otherwise complete and current file is rewritten here because of this one value, so that
  // the saved text agrees with the live 0.
  ConfigLoadResult r = Load(Current({{"frame_generation_coexistence", "1"}}));
  EXPECT_TRUE(r.needs_resave);
  EXPECT_EQ(0, LiveSettings.frame_generation_coexistence);
  EXPECT_TRUE(HasLine(SavedText(r), "frame_generation_coexistence=0"));

  // Policy 1 with the first-pass-only tone recipe: later passes get their tone back.
  std::string text = Current({{"stack_tone_policy", "1"}});
  // The first pass is left alone since its default tone of 1 is part of the recipe. The keys count
  // passes from 1, so the loop covers passes 2 to 30.
  for (int i = 2; i <= 30; ++i) text = Set(text, "layer_" + std::to_string(i) + "_local_tone", "0");
  r = Load(text);
  EXPECT_TRUE(r.needs_resave);
  EXPECT_TRUE(qvntest::LogContains(
      "multipass colour migration: CP143 first-pass-only Tone recipe restored to bounded "
      "active-pass weights"));
  EXPECT_EQ(1.0f, LiveSettings.pass_settings[29].local_tone);
  EXPECT_TRUE(HasLine(SavedText(r), "stack_tone_policy=2"));

  // The old policy number alone calls for a rewrite. The tones are still the defaults here, so no
  // values are changed and no migration is logged.
  r = Load(Current({{"stack_tone_policy", "1"}}));  // nothing to migrate, still rewritten
  EXPECT_TRUE(r.needs_resave);
  EXPECT_FALSE(qvntest::LogContains("multipass colour migration"));
}

// ---- Completeness and the re-save ----

TEST_F(ConfigLoad, SchemaDecidesWhichSettingsAFileIsTrustedFor) {
  // Non-default values of every group the schema classes decide on.
  const std::string rich = Current({
      {"clean_velm_enabled", "1"}, {"clean_velm_cleanup_strength", "0.3"},
      {"clean_velm_detail_retention", "0.4"}, {"motion_stability_enabled", "1"},
      {"motion_stability_strength", "0.5"}, {"motion_stability_detail_retention", "0.6"},
      {"adaptive_scene_white", "1"}, {"creative_lut", "3"}, {"creative_lut_strength", "0.5"},
      {"scene_paper_white_scale", "2.0"}, {"hdr_transfer_strength", "2.0"},
      {"color_strength", "0.5"}, {"layer_1_intensity", "3.0"},
  });
  // A text whose pass keys stop at pass 10. For schema 4 this is the complete form, while the full
  // text under the same number counts as incomplete, so pass keys beyond the tenth matter there.
  std::string first_ten = rich;
  for (int pass = 11; pass <= 30; ++pass) {
    for (const char* field :
         {"nr_preset", "nr_style", "intensity", "local_tone", "local_structure", "influence",
          "skin_structure", "auto_mask", "ui_correction", "depth_convention",
          "mvec_scale_x_multiplier", "mvec_scale_y_multiplier"}) {
      first_ten = Remove(first_ten, "layer_" + std::to_string(pass) + "_" + field);
    }
  }
  // The flags tell which groups keep the file's values. A missing key that the schema requires
  // drops all five groups, not just its own: without creative_lut at 13 even the intensity of pass
  // 1 returns from 3 to 1. What is required depends on the schema, as toggle_hotkey_vk is needed
  // at 10 but not at 9.
  const struct {
    const char* what;
    std::string text;
    // The log flag is separate because a rejected file is not always reported. Schema 3, schema 11
    // and schema 12 without creative_lut keep none of these groups, and the message stays out of
    // the log.
    bool clean_velm, motion, scene_white, lut, color_and_passes, incomplete_logged;
  } cases[] = {
      {"13", rich, true, true, true, true, true, false},
      {"14", Set(rich, "config_schema", "14"), true, true, true, true, true, false},
      {"12", Set(rich, "config_schema", "12"), true, true, true, true, true, false},
      {"12 without passes", Remove(Set(rich, "config_schema", "12"), "passes"), true, true, true,
       true, true, false},
      {"13 without passes", Remove(rich, "passes"), false, false, false, false, false, true},
      {"11", Set(rich, "config_schema", "11"), false, false, false, false, false, false},
      {"10", Set(rich, "config_schema", "10"), true, true, true, false, true, false},
      {"9", Set(rich, "config_schema", "9"), true, true, true, false, true, false},
      {"8", Set(rich, "config_schema", "8"), true, false, true, false, true, false},
      {"7", Set(rich, "config_schema", "7"), true, false, true, false, true, false},
      {"6", Set(rich, "config_schema", "6"), true, false, false, false, true, false},
      {"5", Set(rich, "config_schema", "5"), false, false, false, false, true, false},
      {"4 with passes 11-30", Set(rich, "config_schema", "4"), false, false, false, false, false,
       true},
      {"4", Set(first_ten, "config_schema", "4"), false, false, false, false, true, false},
      {"3", Set(rich, "config_schema", "3"), false, false, false, false, false, false},
      {"13 without a bridge key", Remove(rich, "depth_bridge_29_curve"), false, false, false,
       false, false, true},
      {"13 without creative_lut", Remove(rich, "creative_lut"), false, false, false, false, false,
       true},
      {"12 without creative_lut", Remove(Set(rich, "config_schema", "12"), "creative_lut"), false,
       false, false, false, false, false},
      {"10 without toggle_hotkey_vk", Remove(Set(rich, "config_schema", "10"), "toggle_hotkey_vk"),
       false, false, false, false, false, true},
      {"9 without toggle_hotkey_vk", Remove(Set(rich, "config_schema", "9"), "toggle_hotkey_vk"),
       true, true, true, false, true, false},
      {"7 without a bridge key", Remove(Set(rich, "config_schema", "7"), "depth_bridge_1_mode"),
       true, false, true, false, true, false},
      {"5 without a pass key", Remove(Set(rich, "config_schema", "5"), "layer_30_nr_style"),
       false, false, false, false, false, true},
  };
  // Each check picks the file's value or the fallback by its flag. The values in the text differ
  // from the fallbacks, so a group that is wrongly kept or wrongly dropped shows up.
  for (const auto& c : cases) {
    Load(c.text);
    const LiveSettingsRecord& l = LiveSettings;
    EXPECT_EQ(c.clean_velm ? 1 : 0, l.clean_velm_enabled) << c.what;
    EXPECT_EQ(c.clean_velm ? 0.3f : 0.65f, l.clean_velm_cleanup_strength) << c.what;
    EXPECT_EQ(c.clean_velm ? 0.4f : 0.85f, l.clean_velm_detail_retention) << c.what;
    EXPECT_EQ(c.motion ? 1 : 0, l.motion_stability_enabled) << c.what;
    // The fallbacks 0.65 and 0.9 are those of a rejected group. They differ from the defaults in
    // the default text, so a rejected file is not the same as one that holds the defaults.
    EXPECT_EQ(c.motion ? 0.5f : 0.65f, l.motion_stability_strength) << c.what;
    EXPECT_EQ(c.motion ? 0.6f : 0.9f, l.motion_stability_detail_retention) << c.what;
    EXPECT_EQ(c.scene_white ? 1 : 0, l.adaptive_scene_white) << c.what;
    EXPECT_EQ(c.lut ? 3 : 0, l.creative_lut) << c.what;
    EXPECT_EQ(c.lut ? 0.5f : 1.0f, l.creative_lut_strength) << c.what;
    EXPECT_EQ(c.color_and_passes ? 2.0f : 1.765f, l.scene_paper_white_scale) << c.what;
    EXPECT_EQ(c.color_and_passes ? 2.0f : 1.0f, l.hdr_transfer_strength) << c.what;
    EXPECT_EQ(c.color_and_passes ? 0.5f : 1.0f, l.color_strength) << c.what;
    EXPECT_EQ(c.color_and_passes ? 3.0f : 1.0f, l.pass_settings[0].intensity) << c.what;
    EXPECT_EQ(c.incomplete_logged, qvntest::LogContains(kIncomplete)) << c.what;
  }
}

// Removes one key at a time from a file that would otherwise be left alone. Some missing keys are
// tolerated: layers, for instance, is not needed while passes is there, and layer_5_influence is
// optional where layer_7_auto_mask is not. A key newly required by the load belongs in this table.
TEST_F(ConfigLoad, OnlyACompleteCurrentFileWithEveryControlKeyIsLeftAsItIs) {
  const struct {
    const char* removed;
    bool resave;
  } cases[] = {
      {"arm", true},
      {"hook_mode", true},
      {"early_load_policy", true},
      {"safe_neutral_start", true},
      {"toggle_hotkey_modifiers", true},
      {"ui_correction_mode", true},
      {"neural_work_percent", true},
      {"neural_placement_mode", true},
      {"frame_generation_coexistence", true},
      {"preserve_native_tone_color_strength", true},
      {"multipass_balance_mode", true},
      {"auto_balance_profile", true},
      {"balance_detail_retention", true},
      {"config_schema", true},
      {"layer_7_auto_mask", true},
      {"layers", false},
      {"neural_work_divisor", false},
      {"native_vulkan_enabled", false},
      {"nr_interpolation_enabled", false},
      {"neural_correction_domain", false},
      {"preserve_native_tone_color", false},
      {"stack_tone_policy", false},
      {"layer_5_influence", false},
  };
  for (const auto& c : cases) {
    const ConfigLoadResult r = Load(Remove(Current(), c.removed));
    EXPECT_EQ(c.resave, r.needs_resave) << c.removed;
  }
}

// ---- Safe neutral start ----

std::string TunedSafeStartFile() {
  // Mixes tuning, such as passes, work scale, lut and pass intensity, with control settings, such
  // as hook mode, hotkey and placement. The values differ from the defaults, so the tests can tell
  // which of the two groups was reset and which was kept.
  return Current({{"safe_neutral_start", "1"}, {"passes", "3.0"}, {"neural_work_percent", "50"},
                  {"clean_velm_enabled", "1"}, {"creative_lut", "2"},
                  {"balance_pass_halo", "1.5"}, {"layer_2_intensity", "2.5"},
                  {"adaptive_cascade_quality", "5"}, {"hook_mode", "2"},
                  {"toggle_hotkey_vk", "120"}, {"ui_correction_mode", "2"},
                  {"neural_placement_mode", "1"}});
}

// Two sets of settings leave this load. The live one has neutral tuning with the control settings
// of the file, and the result carries the tuning as read. The rewrite uses the second set; writing
// the live one would replace the user's tuning with the neutral values.
TEST_F(ConfigLoad, SafeNeutralStartRunsNeutralButSavesTheFilesTuning) {
  const ConfigLoadResult r = Load(TunedSafeStartFile());
  EXPECT_TRUE(qvntest::LogContains(
      "SAFE_NEUTRAL_START=1; reset to one pass, native 100% work scale, model Automatic Mask, "
      "direct native colour, and no optional output-stack experiments; control-plane settings "
      "retained"));
  // Live: the neutral tuning, the control plane as loaded.
  const LiveSettingsRecord& l = LiveSettings;
  EXPECT_EQ(10, l.passes);
  EXPECT_EQ(1, l.layers);
  EXPECT_EQ(100, l.neural_work_percent);
  EXPECT_EQ(0, l.clean_velm_enabled);
  EXPECT_EQ(0, l.creative_lut);
  EXPECT_EQ(1000, l.balance_pass_halo);
  EXPECT_EQ(0.2f, l.motion_stability_strength);
  EXPECT_TRUE(PassesAreDefault());
  // The live cascade is neutral as well, with quality 3, while the 5 from the file is kept in the
  // result and checked below.
  EXPECT_EQ(3, CurrentCascadeSettings.quality);
  EXPECT_EQ(2, l.hook_mode);
  EXPECT_EQ(120, l.toggle_hotkey_vk);
  EXPECT_EQ(2, l.ui_correction_mode);
  EXPECT_EQ(1, l.neural_placement_mode);
  EXPECT_EQ(1, l.safe_neutral_start);
  EXPECT_EQ(1, l.enabled);
  EXPECT_TRUE(qvntest::LogContains("MODE=ONE_PASS enabled=1 requested_passes=1"));
  EXPECT_TRUE(qvntest::LogContains("NEURAL_WORK_SCALE=NATIVE percent=100;"));
  EXPECT_TRUE(qvntest::LogContains("MASTER_HOTKEY vk=120 modifiers=0; SAFE_NEUTRAL_START=1"));

  // The re-save writes the tuning the file held, not the neutral one.
  ASSERT_TRUE(r.needs_resave);
  // This flag tells the caller that loaded_live and loaded_cascade hold the tuning to save.
  ASSERT_TRUE(r.tuning_preserved);
  EXPECT_EQ(30, r.loaded_live.passes);
  EXPECT_EQ(50, r.loaded_live.neural_work_percent);
  EXPECT_EQ(2.5f, r.loaded_live.pass_settings[1].intensity);
  EXPECT_EQ(5, r.loaded_cascade.quality);
  const std::string saved = SavedText(r);
  // Lists lines from both groups. The divisor between live and saved values is visible in passes,
  // which is 10 tenths live but 3.0 in the text.
  for (const char* line : {"safe_neutral_start=1", "passes=3.0", "layers=3",
                           "neural_work_percent=50", "clean_velm_enabled=1", "creative_lut=2",
                           "balance_pass_halo=1.500", "layer_2_intensity=2.500",
                           "adaptive_cascade_quality=5", "hook_mode=2"}) {
    EXPECT_TRUE(HasLine(saved, line)) << line;
  }

  // Loading the saved file again gives the same live settings and saves the same text.
  const LiveSettingsRecord neutral = LiveSettings;
  // The live settings were copied before this load because it overwrites them. A second round must
  // change neither the live record nor the text, or the file would drift from one start to the
  // next.
  const ConfigLoadResult again = Load(saved);
  EXPECT_TRUE(qvntest::SameLiveSettings(neutral, LiveSettings));
  EXPECT_EQ(saved, SavedText(again));
}

// Covers a save later in the process, after live changes to both groups. The control changes must
// reach the file and the tuning changes must not, since the live tuning began as the neutral one
// and not as the user's.
TEST_F(ConfigLoad, LaterSavesAfterSafeNeutralStartTakeOnlyTheControlPlaneFromLive) {
  const ConfigLoadResult r = Load(TunedSafeStartFile());
  ASSERT_TRUE(r.tuning_preserved);
  // Later in the process: the control plane and the tuning both change live.
  StoreLiveInt(LiveSettings.hook_mode, 0);
  StoreLiveInt(LiveSettings.enabled, 0);
  StoreLiveInt(LiveSettings.toggle_hotkey_vk, 121);
  // These two are tuning changes. The saved text must still show 3.0 passes and an intensity of
  // 2.5, not 2.0 and 4.0.
  StoreLiveInt(LiveSettings.passes, 20);
  LiveSettings.pass_settings[1].intensity = 4.0f;
  // Combines the two sources before the snapshot: tuning from the record kept by the load, control
  // settings from the present live record.
  const LiveSettingsRecord source = KeptTuningWithLiveControlPlane(r.loaded_live, LiveSettings);
  SettingsImage image;
  // The kept cascade is passed here because the live one was reset to neutral. The quality of 5 in
  // the saved text depends on it.
  TakeSettingsSnapshot(source, r.loaded_cascade, &image);
  const std::string saved = WriteSettingsText(true, image, LiveSettings);
  for (const char* line : {"hook_mode=0", "enabled=0", "toggle_hotkey_vk=121", "safe_neutral_start=1",
                           "passes=3.0", "neural_work_percent=50", "layer_2_intensity=2.500",
                           "adaptive_cascade_quality=5"}) {
    EXPECT_TRUE(HasLine(saved, line)) << line;
  }
}

// With the marker the neutral reset is skipped for this load, although safe_neutral_start is still
// set in the text. Live and file tuning are then the same, so nothing is kept aside and the saved
// text still has its three passes.
TEST_F(ConfigLoad, SafeNeutralStartWithTheApplyMarkerKeepsTheFilesTuningLive) {
  const ConfigLoadResult r = Load(TunedSafeStartFile(), /*marker=*/true);
  EXPECT_TRUE(qvntest::LogContains(
      "SAFE_NEUTRAL_START=1 retained on disk; process-local UniversalFrame Apply marker "
      "consumed, so requested tuning is active for this hidden-host start only"));
  EXPECT_FALSE(qvntest::LogContains("SAFE_NEUTRAL_START=1; reset"));
  EXPECT_EQ(30, LiveSettings.passes);
  EXPECT_EQ(50, LiveSettings.neural_work_percent);
  EXPECT_EQ(2.5f, LiveSettings.pass_settings[1].intensity);
  EXPECT_TRUE(r.needs_resave);
  EXPECT_FALSE(r.tuning_preserved);
  EXPECT_TRUE(HasLine(SavedText(r), "passes=3.0"));
}

// ---- A file written by a newer build ----

TEST_F(ConfigLoad, NewerSchemaIsKeptAsReadAndNeverRewritten) {
  // The rows hold conditions that cause a rewrite or a reset in a current file: a missing required
  // key, coexistence set to 1, the old tone policy and a neutral start. With a schema above 13
  // none of them may lead to a rewrite, since saving would put schema 13 over the newer number.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"complete", Current({{"config_schema", "14"}, {"passes", "3.0"}, {"creative_lut", "2"}})},
      {"with safe neutral start",
       Current({{"config_schema", "99"}, {"safe_neutral_start", "1"}, {"passes", "3.0"}})},
      {"without keys this build needs",
       Remove(Remove(Current({{"config_schema", "14"}, {"passes", "3.0"}}), "layer_9_nr_preset"),
              "multipass_balance_mode")},
      {"with retired values", Current({{"config_schema", "14"}, {"passes", "3.0"},
                                       {"frame_generation_coexistence", "1"},
                                       {"stack_tone_policy", "1"}})},
  };
  for (const auto& c : cases) {
    const ConfigLoadResult r = Load(c.text);
    EXPECT_FALSE(r.needs_resave) << c.what;
    EXPECT_FALSE(qvntest::LogContains(kCp104)) << c.what;
    // The pass amount is the file's (safe neutral start aside).
    const LiveSettingsRecord& tuning = ResaveSettings(r);
    // Reads the amount through ResaveSettings because in the row with the neutral start the live
    // amount is reset, while the tuning kept by the load still has 30 tenths.
    EXPECT_EQ(30, tuning.passes) << c.what;
  }
  // Loads the first row again because the loop has left the live settings of the last one in
  // place.
  Load(cases[0].text);
  EXPECT_EQ(2, LiveSettings.creative_lut);
}

// The schema can be read without a load, and it has to follow the same text rules: trailing
// characters are ignored, so "14x" is 14, and a later line replaces an earlier one when it
// converts. Keys must match exactly, so a leading space or a capital letter makes the line a
// different key. Without a usable line the schema is 0.
TEST(ConfigTextSchema, IsReadAsTheLoadReadsIt) {
  const struct {
    const char* text;
    int32_t schema;
  } cases[] = {
      {"", 0},
      {"hook_mode=2\n", 0},
      {"config_schema=14\r\nenabled=1\r\n", 14},
      {"config_schema=14x\n", 14},
      {"config_schema=13\nconfig_schema=15\n", 15},
      {"config_schema=15\nconfig_schema=next\n", 15},  // the last convertible one wins
      {" config_schema=15\n", 0},                        // keys are not trimmed
      {"Config_schema=15\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigTextSchema(c.text), c.schema) << c.text;
  // Repeats the check on a full text, where the key stands among all the others.
  EXPECT_EQ(ConfigTextSchema(Current({{"config_schema", "14"}})), 14);
}

}  // namespace
}  // namespace qvn
