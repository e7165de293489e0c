/*
 * Turns the text of the main configuration file into the live settings and reports to the caller
 * whether the file should be written again. Lines are first gathered into TopLevelValues slots
 * and, through the record readers, into pass, bridge and cascade records with presence bits. The
 * sections are then published to LiveSettings in a fixed order, where the schema number and the
 * presence bits decide whether a group of values is kept or replaced by fixed ones. Order matters:
 * Texture Boost needs the final working scale, and safe neutral start overwrites tuning that has
 * already been published.
 */
#include "host/config/config_load.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "host/config/config_keys.h"
#include "host/config/config_number.h"
#include "host/config/config_text.h"
#include "host/config/configuration.h"
#include "host/config/settings_clamps.h"
#include "host/log.h"
#include "intercept/hook_mode.h"

namespace qvn {

namespace {

// Byte offset of a member of the live settings: how the key table names the live member a key
// fills, so the load finds a key by the member it publishes.
#define LIVE_AT(member) static_cast<uint32_t>(offsetof(LiveSettingsRecord, member))

// The main-file keys that fill no live member, by name.
constexpr std::string_view kSchemaKey = "config_schema";
// Consulted when neural_work_percent did not occur: a divisor of 4 becomes 25 percent, 2 becomes
// 50 and every other value 100.
constexpr std::string_view kWorkDivisorKey = "neural_work_divisor";
// Together with three_pass this sets the pass amount when the file holds neither a pass amount nor
// a layer count.
constexpr std::string_view kTwoPassKey = "two_pass";
constexpr std::string_view kThreePassKey = "three_pass";
// Passed to MigrateStackTonePolicy after the passes are sanitised; a file whose value is not 2
// does not count as current and so is a candidate for the re-save.
constexpr std::string_view kStackTonePolicyKey = "stack_tone_policy";

// Values that replace the motion-stability settings a file of an older class cannot be trusted
// for.
constexpr float kMotionStabilityResetStrength = 0.65f;
constexpr float kMotionStabilityResetDetailRetention = 0.9f;

// Members of the control plane: safe neutral start keeps them as loaded.
constexpr uint32_t kControlPlane[] = {
    LIVE_AT(hook_mode),          LIVE_AT(arm),
    LIVE_AT(native_vulkan_enabled), LIVE_AT(nr_interpolation_enabled),
    LIVE_AT(early_load_policy),  LIVE_AT(safe_neutral_start),
    LIVE_AT(menu_accent_rgb),    LIVE_AT(toggle_hotkey_vk),
    LIVE_AT(toggle_hotkey_modifiers), LIVE_AT(enabled),
    LIVE_AT(neural_placement_mode), LIVE_AT(ui_correction_mode),
};

// A key's read range applied to a value again (values the load publishes after migrating them);
// flags come out as 0 or 1.
int32_t RangedInt(const ConfigKeyDesc& k, int32_t v) {
  // Flags skip the key's range and collapse to 0 or 1, so a stored 5 comes out as 1.
  if (k.read == KeyRead::kBool || k.read == KeyRead::kStrictBool) return v != 0 ? 1 : 0;
  return ApplyKeyIntRange(k, v);
}

float RangedFloat(const ConfigKeyDesc& k, float v) { return ApplyKeyFloatRange(k, v); }

// One top-level key of the main file as the load sees it: its value so far (its default until a
// line sets it) and whether a line with a convertible value set it.
struct TopLevelSlot {
  const ConfigKeyDesc* key;
  // View of the key's table name, compared exactly and with case; empty for the missing slot.
  std::string_view name;
  // Holds what ConvertKeyValue returned, so a range that applies to the main file is already in
  // it. Int and Float apply the range again, which also covers defaults and values assigned by the
  // load itself.
  KeyValue value;
  // Stays false for the residual-control keys even when their lines occur, because the load hands
  // those lines to ReadResidualControlKey and moves on without touching the slot.
  bool present;
};

// The top-level keys of the main file in their match order.
class TopLevelValues {
 public:
  // Builds one slot for each key the main loader tries, in table match order. The slots are not
  // added to afterwards, which is what keeps the pointers and references given out by Find, Live
  // and Named valid for the whole load.
  TopLevelValues() {
    const auto order = TopLevelReadOrder(kFileMain);
    slots_.reserve(order.size());
    for (const ConfigKeyDesc* k : order) {
      TopLevelSlot slot{k, k->name, {}, false};
      // The result is ignored on purpose of the zeroed value above: a key without a default simply
      // starts at 0.
      KeyDefault(*k, 0, &slot.value);
      slots_.push_back(slot);
    }
  }

  // Linear search for an exact name; null tells the load that the line may belong to one of the
  // record readers.
  TopLevelSlot* Find(std::string_view name) {
    for (TopLevelSlot& s : slots_) {
      if (name == s.name) return &s;
    }
    return nullptr;
  }

  // The key that fills the live member at `offset`.
  TopLevelSlot& Live(uint32_t offset) {
    for (TopLevelSlot& s : slots_) {
      // Keys that fill no live member are skipped by their kind, because an offset left at 0 would
      // otherwise match whatever member stands first in the record.
      if (s.key->live.kind != FieldKind::kNone && s.key->live.offset == offset) return s;
    }
    // Callers get a usable slot rather than null, so Has reads false and the value reads 0 for an
    // offset that no key fills. The slot is shared by all misses.
    return missing_;
  }
  TopLevelSlot& Named(std::string_view name) {
    TopLevelSlot* s = Find(name);
    return s ? *s : missing_;
  }

  bool Has(uint32_t offset) { return Live(offset).present; }
  // The value held inside the key's range.
  int32_t Int(uint32_t offset) { return IntOf(Live(offset)); }
  float Float(uint32_t offset) { return FloatOf(Live(offset)); }
  int32_t NamedInt(std::string_view name) { return IntOf(Named(name)); }
  // The value as read, without the range.
  float RawFloat(uint32_t offset) { return Live(offset).value.f; }

  // The presence bits (the balance mask) of the keys that occurred, and of all keys.
  uint32_t PresenceBits(bool occurred_only) const {
    // Comparing the result for occurred keys with the result for all keys shows whether any key
    // that carries a bit is absent. With bits 1, 2 and 4 in the table and the key of bit 2
    // missing, the two calls give 5 and 7. Keys whose presence is 0 do not affect the comparison.
    uint32_t bits = 0;
    for (const TopLevelSlot& s : slots_) {
      if (s.present || !occurred_only) bits |= static_cast<uint32_t>(s.key->presence);
    }
    return bits;
  }

 private:
  static int32_t IntOf(const TopLevelSlot& s) { return RangedInt(*s.key, s.value.i); }
  static float FloatOf(const TopLevelSlot& s) { return RangedFloat(*s.key, s.value.f); }

  // Value-initialised, so its range is kNone and its read is kInt; a missing slot therefore goes
  // through IntOf and FloatOf without a null key pointer.
  static constexpr ConfigKeyDesc kMissingKey{};
  std::vector<TopLevelSlot> slots_;
  // Stands for a key the table does not have: never present, value 0.
  TopLevelSlot missing_{&kMissingKey, {}, {}, false};
};

// The text every key name of a record reader starts with: a name without it is not one of that
// reader's keys, so the reader need not look at it.
struct RecordReaderPrefixes {
  // ReaderPrefixes fills these by position, so the order here and the order of its initialisers
  // must change together.
  std::string_view cascade, environment_detail, depth_bridge, pass;
};

// Shortens the prefix until it fits every name of the reader, cutting each pattern at its "%"
// first. Patterns "ab_%d_x" and "ab_c" reduce to "ab_" and "ab_c", which share "ab_". A reader
// without keys gives an empty prefix, and starts_with then accepts every name, so the filter stops
// filtering but loses nothing.
std::string_view CommonNamePrefix(KeyReader reader) {
  std::string_view common;
  bool first = true;
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (k.reader != reader) continue;
    std::string_view name(k.name);
    name = name.substr(0, name.find('%'));
    if (first) {
      // The view points into the table's own name text, which must outlive the static prefixes
      // built from it.
      common = name;
      first = false;
      continue;
    }
    std::size_t n = 0;
    while (n < common.size() && n < name.size() && common[n] == name[n]) ++n;
    common = common.substr(0, n);
  }
  return common;
}

const RecordReaderPrefixes& ReaderPrefixes() {
  // Computed once, on the first load that has a text, since the key table is walked in full for
  // each of the four readers.
  static const RecordReaderPrefixes prefixes{
      CommonNamePrefix(KeyReader::kCascade), CommonNamePrefix(KeyReader::kEnvironmentDetail),
      CommonNamePrefix(KeyReader::kDepthBridge), CommonNamePrefix(KeyReader::kPass)};
  return prefixes;
}

// What a load read besides the top-level keys.
struct RecordPresence {
  // Index 0 is pass 1. The bits are set by the record readers and tell a value that was read from
  // one that is merely the default.
  PassKeyPresence passes[kPassSettingsCount] = {};
  BridgeKeyPresence bridges[kDepthBridgeCount] = {};
};

// Compares against the whole mask, because a plain non-zero test would accept a pass with a single
// key. With a mask of 0b0111, bits 0b1011 leave 0b0011 and the pass is incomplete; bits outside
// the mask do not matter.
bool PassComplete(PassKeyPresence bits) { return (bits & kPassKeysComplete) == kPassKeysComplete; }

// Completeness class of a schema: the schema whose rules a file is judged by, 0 when a file of
// this schema is never complete. A file newer than this build is judged as a current one.
int32_t CompletenessClass(int32_t schema) {
  // Schema 15 is judged as 12 and schema 10 as 10, while 11 and anything below 4 give 0, which can
  // never be complete.
  if (schema >= 12) return 12;
  if (schema == 10 || (schema >= 4 && schema <= 9)) return schema;
  return 0;
}

// Names the count for the log. Counts up to ten return a static string and leave the buffer alone;
// larger ones are built in the buffer, so the result is valid only as long as the caller's buffer.
// A count of 0 or less reads as ONE_PASS, 12 gives "12_PASSES" and 45 gives "30_PASSES".
const char* PassCountName(int32_t count, char (&buffer)[32]) {
  static constexpr const char* kNames[] = {
      "ONE_PASS",  "TWO_PASSES",   "THREE_PASSES", "FOUR_PASSES", "FIVE_PASSES",
      "SIX_PASSES", "SEVEN_PASSES", "EIGHT_PASSES", "NINE_PASSES", "TEN_PASSES"};
  if (count <= 10) return kNames[std::max(count, 1) - 1];
  const std::size_t digits = FormatInteger(buffer, sizeof buffer, std::min(count, 30));
  const std::string_view suffix = "_PASSES";
  suffix.copy(buffer + digits, suffix.size());
  // string_view::copy adds no terminator, so it is written here. Two digits, the seven-character
  // suffix and the NUL take 10 of the 32 bytes.
  buffer[digits + suffix.size()] = '\0';
  return buffer;
}

const char* HookModeName(int32_t mode) {
  switch (MapHookMode(mode)) {
    case HookMode::OFF:
      return "OFF";
    case HookMode::FULL:
      return "FULL";
    case HookMode::NATIVE_NGX_ONLY:
      return "NATIVE_NGX_ONLY";
    // AUTO leaves the switch and shares the final return, which also serves any mapped value
    // without a case of its own.
    case HookMode::AUTO:
      break;
  }
  return "AUTO";
}

// Safe neutral start: every tuning value takes its default (one pass, native working scale,
// default passes, no optional output stage); the control plane stays as loaded.
void ApplyNeutralTuning() {
  // Overwrites LiveSettings and CurrentCascadeSettings in place, so a caller that still needs the
  // loaded tuning has to copy it first.
  LiveSettingsRecord& live = LiveSettings;
  for (const ConfigKeyDesc* k : TopLevelReadOrder(kFileMain)) {
    if (k->live.kind == FieldKind::kNone) continue;
    // Members are matched by offset, so a new control-plane setting must be added to kControlPlane
    // or it would be reset here with the tuning.
    if (std::find(std::begin(kControlPlane), std::end(kControlPlane), k->live.offset) !=
        std::end(kControlPlane)) {
      continue;
    }
    KeyValue v;
    // A key without a default keeps the value that the load has published.
    if (!KeyDefault(*k, 0, &v)) continue;
    StoreLiveKeyField(k->live, live, v);
  }
  InitDefaultPassSettings(live.pass_settings);
  SanitizeAllPassSettings(live.pass_settings);
  ResetLiveDepthBridges();
  live.environment_detail = DefaultEnvironmentDetailSettings();
  SetDefaultCascadeSettings(CurrentCascadeSettings);
}

void LogSummary() {
  // Reads back the published state instead of the file's values, so after a neutral start the log
  // shows the neutral tuning. It therefore has to run after every store of the load, including
  // NeuralPipelineArmed and NativeVulkanEffective.
  const LiveSettingsRecord& live = LiveSettings;
  const int32_t count = ReadPassCount();
  if (NeuralPipelineArmed.load() != 0) {
    char name[32];
    WriteLogLine(
        "MODE=%s enabled=1 requested_passes=%ld private_requested=%ld; owner A remains the final "
        "direct neural output pass",
        PassCountName(count, name), static_cast<long>(count), static_cast<long>(count - 1));
  } else {
    WriteLogLine(
        "MODE=SAFE_FORWARD enabled=0 passes=%ld (ignored): direct provenance-preserving thunks",
        static_cast<long>(count));
  }
  const int32_t texture_boost = LoadLiveInt(live.texture_boost);
  WriteLogLine(
      "TEXTURE_BOOST=%d strength=%.2f; exact 4K-to-native-8K neural supersample is %s for this "
      "launch",
      texture_boost, static_cast<double>(live.texture_boost_strength),
      texture_boost != 0 ? "armed" : "not armed");
  WriteLogLine(
      "COLOR_CODEC paperWhite=%.3f detail=%.3f color=%.3f legacyColorCoupling=%.2f; Material Lab "
      "and Environment Detail are disabled in schema %d",
      static_cast<double>(live.scene_paper_white_scale),
      static_cast<double>(live.hdr_transfer_strength), static_cast<double>(live.color_strength),
      static_cast<double>(live.detail_color_coupling), kCurrentConfigSchema);
  bool bridge_requested = false;
  for (const DepthBridgeSettings& b : live.depth_bridges) bridge_requested |= b.enabled != 0;
  WriteLogLine(
      "DEPTH_GUIDE_BRIDGES=%s; schema=%d defaults=all-off, source is read-only and only "
      "QVN-owned R32_FLOAT proxies may transition",
      bridge_requested ? "requested" : "off", kCurrentConfigSchema);
  WriteLogLine(
      "ADAPTIVE_SCENE_WHITE=%d; DX12 linear-HDR codec follows a valid game 1x1 exposure contract "
      "and otherwise keeps fixed paper white",
      LoadLiveInt(live.adaptive_scene_white));
  // The strength is held in thousandths, so a stored 250 prints as 0.250.
  WriteLogLine("PRESERVE_NATIVE_TONE_COLOR=%d; final-composite detail-only transfer strength=%.3f",
               0, LoadLiveInt(live.preserve_native_tone_color_strength) * 0.001);
  WriteLogLine("CREATIVE_LUT=%ld strength=%.2f; final-output colour transform only",
               static_cast<long>(LoadLiveInt(live.creative_lut)),
               static_cast<double>(live.creative_lut_strength));
  WriteLogLine(
      "CLEAN_VELM=%d cleanup=%.2f detailRetention=%.2f; active only for multi-pass final decode",
      LoadLiveInt(live.clean_velm_enabled), static_cast<double>(live.clean_velm_cleanup_strength),
      static_cast<double>(live.clean_velm_detail_retention));
  WriteLogLine(
      "MOTION_STABILITY=%d strength=%.2f detailRetention=%.2f; current-frame spatial inter-pass "
      "bridge, no extra NGX evaluates",
      LoadLiveInt(live.motion_stability_enabled),
      static_cast<double>(live.motion_stability_strength),
      static_cast<double>(live.motion_stability_detail_retention));
  const int32_t percent = ReadNeuralWorkPercent();
  WriteLogLine("NEURAL_WORK_SCALE=%s percent=%ld; display reconstruction remains native-resolution",
               percent < 100 ? "REDUCED" : percent == 100 ? "NATIVE" : "NEURAL_SUPERSAMPLE",
               static_cast<long>(percent));
  WriteLogLine(
      "FRAME_GENERATION_ROUTE=NATIVE_DOWNSTREAM; Auto leaves Streamline v2 options, state and "
      "frame tags entirely native; explicit Full may observe those boundaries for diagnostics; "
      "Feature 11 and DLSS-G ownership remain native; legacy private-colour/tag coexistence is "
      "disabled; QVN records on the native producer list");
  WriteLogLine("MASTER_HOTKEY vk=%ld modifiers=%ld; SAFE_NEUTRAL_START=%d",
               static_cast<long>(LoadLiveInt(live.toggle_hotkey_vk)),
               static_cast<long>(LoadLiveInt(live.toggle_hotkey_modifiers)),
               LoadLiveInt(live.safe_neutral_start));
  const int32_t hook_mode = LoadLiveInt(live.hook_mode);
  const HookMode mode = MapHookMode(hook_mode);
  WriteLogLine("HOOK_MODE=%s; restart-only scope selects %s", HookModeName(hook_mode),
               mode == HookMode::FULL  ? "explicit native NGX plus Streamline/loader compatibility "
                                         "interception"
               : mode == HookMode::OFF ? "no Quorvane interception"
                                       : "game-owned Streamline/DLSS-G, passive DLL notifications "
                                         "and game-driven native NGX export resolution for SR/RR; "
                                         "provider export code remains native");
  // Reports the value latched for the process, not the one in the file, so the two can differ
  // after a reload that changed the setting.
  WriteLogLine(
      "NATIVE_VULKAN=%s; per-game opt-in, changes require restart; external Feeder remains "
      "independent",
      NativeVulkanEffective.load() == 1 ? "ON" : "OFF");
}

}  // namespace

// A null file_text behaves like a text without lines: schema 0, pipeline off, defaults elsewhere
// and the legacy migration applied. tuning_marker_consumed has an effect only when the file asks
// for a safe neutral start, where it lets the loaded tuning stand. Integer live members go through
// StoreLiveInt, while floats and whole records are plain assignments.
ConfigLoadResult LoadConfigurationText(const std::string_view* file_text,
                                       bool tuning_marker_consumed) {
  ConfigLoadResult result;
  LiveSettingsRecord& live = LiveSettings;

  // ---- Reading ----
  // Every top-level key starts at its default, except that a file without `enabled` leaves the
  // pipeline off and a file without a schema is of schema 0.
  TopLevelValues values;
  values.Live(LIVE_AT(enabled)).value = KeyValue{};
  values.Named(kSchemaKey).value = KeyValue{};
  ResidualControls residual{values.Float(LIVE_AT(residual_controls.shadow_multiplier)),
                            values.Float(LIVE_AT(residual_controls.light_multiplier)),
                            values.Float(LIVE_AT(residual_controls.glow_suppression))};
  AdaptiveCascadeSettings cascade;
  // The cascade keys are optional, so fields that no line mentions must already hold their
  // defaults.
  SetDefaultCascadeSettings(cascade);
  // Environment Detail keys are recognised and discarded: the live record always starts at its
  // defaults.
  EnvironmentDetailSettings environment_scratch = DefaultEnvironmentDetailSettings();
  // The readers write pass and bridge keys straight into the live records. Resetting first keeps
  // values of an earlier load from surviving where the new text has no key.
  InitDefaultPassSettings(live.pass_settings);
  ResetLiveDepthBridges();
  RecordPresence presence;
  int32_t any_pass_key = 0;

  if (file_text) {
    const RecordReaderPrefixes& prefixes = ReaderPrefixes();
    ConfigTextLines lines(*file_text);
    std::string_view line;
    while (lines.Next(&line)) {
      std::string_view key;
      std::string_view value;
      if (!SplitConfigLine(line, &key, &value)) continue;
      if (TopLevelSlot* slot = values.Find(key)) {
        if (slot->key->reader == KeyReader::kResidualControls) {
          // The line is finished here whether or not its value converted. The reader sanitises the
          // three multipliers together at each call, so residual stays consistent between lines.
          ReadResidualControlKey(key, value, residual);
          continue;
        }
        KeyValue converted;
        if (ConvertKeyValue(*slot->key, value, kFileMain, &converted)) {
          // A repeated key takes its last convertible value. A later line that does not convert
          // leaves both the earlier value and its presence in place.
          slot->value = converted;
          slot->present = true;
          continue;
        }
        // A value that does not convert leaves the key as if absent.
      }
      // The record readers in their order, the first that takes the line ending the search.
      if (key.starts_with(prefixes.cascade) && ReadCascadeSettingKey(key, value, cascade)) {
        continue;
      }
      // No presence is collected because no completeness rule below asks for these keys.
      if (key.starts_with(prefixes.environment_detail) &&
          ReadEnvironmentDetailKey(key, value, environment_scratch, nullptr)) {
        continue;
      }
      if (key.starts_with(prefixes.depth_bridge) &&
          ReadDepthBridgeKey(key, value, live.depth_bridges, &presence.bridges)) {
        continue;
      }
      if (key.starts_with(prefixes.pass)) {
        // Last reader in the chain, so its result needs no test: a line that nobody recognised is
        // ignored either way.
        ReadPassSettingKey(key, value, live.pass_settings, &any_pass_key, &presence.passes);
      }
    }
  }

  // ---- Control plane ----
  const int32_t hook_mode =
      values.Has(LIVE_AT(hook_mode))
          ? values.Int(LIVE_AT(hook_mode))
          : static_cast<int32_t>(values.Int(LIVE_AT(arm)) != 0 ? HookMode::FULL : HookMode::OFF);
  // Without a hook_mode key the older arm flag decides: non-zero selects FULL and zero selects
  // OFF.
  StoreLiveInt(live.hook_mode, hook_mode);
  StoreLiveInt(live.nr_interpolation_enabled, values.Int(LIVE_AT(nr_interpolation_enabled)));
  SettingsGeneration.fetch_add(1);
  const int32_t native_vulkan = values.Int(LIVE_AT(native_vulkan_enabled));
  StoreLiveInt(live.native_vulkan_enabled, native_vulkan);
  // The exchange succeeds only while NativeVulkanEffective still holds -1, so the first load fixes
  // the value for the process. A later load changes live.native_vulkan_enabled but not the
  // effective one, which matches the restart rule for this setting.
  int32_t not_yet_set = -1;
  NativeVulkanEffective.compare_exchange_strong(not_yet_set, native_vulkan);
  // Derived from the final hook mode and not from the file's arm value, so the pair cannot
  // disagree: a file with mode OFF and arm 1 publishes arm 0.
  StoreLiveInt(live.arm, hook_mode != static_cast<int32_t>(HookMode::OFF) ? 1 : 0);
  StoreLiveInt(live.early_load_policy, values.Int(LIVE_AT(early_load_policy)));
  StoreLiveInt(live.menu_accent_rgb, values.Int(LIVE_AT(menu_accent_rgb)));
  const int32_t safe_neutral_start = values.Int(LIVE_AT(safe_neutral_start));
  StoreLiveInt(live.safe_neutral_start, safe_neutral_start);
  StoreLiveInt(live.toggle_hotkey_vk, values.Int(LIVE_AT(toggle_hotkey_vk)));
  StoreLiveInt(live.toggle_hotkey_modifiers, values.Int(LIVE_AT(toggle_hotkey_modifiers)));
  const int32_t enabled = values.Int(LIVE_AT(enabled));
  StoreLiveInt(live.enabled, enabled);
  NeuralPipelineArmed.store(static_cast<uint32_t>(enabled));
  // Returned rather than applied, which leaves the change of the gate to the caller.
  result.producer_gate_state = enabled != 0 ? kProducerGateOpen : kProducerGateClosed;

  // ---- Pass amount ----
  const int32_t schema = values.NamedInt(kSchemaKey);
  bool passes_present = values.Has(LIVE_AT(passes));
  bool count_from_pair = false;
  int32_t tenths = 0;
  if (passes_present) {
    // Already in tenths: 25 stands for 2.5 passes.
    tenths = values.Int(LIVE_AT(passes));
  } else if (values.Has(LIVE_AT(layers))) {
    // A layer count is in whole passes, so it is clamped first and then scaled: 3 becomes 30
    // tenths, and 40 is held at 30 passes, or 300 tenths.
    tenths = std::clamp(values.Int(LIVE_AT(layers)), 1, kPassSettingsCount) * 10;
  } else {
    const int32_t two_pass = values.NamedInt(kTwoPassKey);
    const int32_t three_pass = values.NamedInt(kThreePassKey);
    // two_pass at 0 wins over three_pass and gives one pass. With two_pass set, three_pass at 0
    // gives two passes and otherwise three. A key that is absent contributes its table default.
    tenths = two_pass == 0 ? 10 : three_pass == 0 ? 20 : 30;
    count_from_pair = true;
  }
  if (schema < kCurrentConfigSchema) {
    // Files of older schemas start with one pass.
    if (tenths != kMinPassAmountTenths) {
      WriteLogLine(
          "CP104 pass safety migration: prior %.1f-pass setting reset to 1.0; user may raise it "
          "again after startup",
          tenths / 10.0);
      tenths = kMinPassAmountTenths;
    }
    // From here on the flag no longer means that the key occurred. It keeps the class 12 check,
    // the one place that reads it, from rejecting a file for an amount that was just replaced.
    passes_present = true;
  }
  tenths = std::clamp(tenths, kMinPassAmountTenths, kMaxPassAmountTenths);
  StoreLiveInt(live.passes, tenths);
  // Computed from the final tenths, so the whole-pass count follows the migration and the clamp
  // instead of the file's own layer key.
  StoreLiveInt(live.layers, PassAmountToPassCount(tenths));

  // ---- Balance ----
  StoreLiveInt(live.multipass_balance_mode, values.Int(LIVE_AT(multipass_balance_mode)));
  StoreLiveInt(live.auto_balance_profile, values.Int(LIVE_AT(auto_balance_profile)));
  // RawFloat adds no range of its own because ClampBalanceOptions limits the five values together.
  // They are then stored as rounded thousandths, so 0.65 is held as 650.
  BalanceOptions balance{values.RawFloat(LIVE_AT(balance_pass_cleanup)),
                         values.RawFloat(LIVE_AT(balance_pass_halo)),
                         values.RawFloat(LIVE_AT(balance_scale_sharpen)),
                         values.RawFloat(LIVE_AT(balance_scale_halo)),
                         values.RawFloat(LIVE_AT(balance_detail_retention))};
  ClampBalanceOptions(balance);
  StoreLiveInt(live.balance_pass_cleanup, ToLiveThousandths(balance.pass_cleanup));
  StoreLiveInt(live.balance_pass_halo, ToLiveThousandths(balance.pass_halo));
  StoreLiveInt(live.balance_scale_sharpen, ToLiveThousandths(balance.scale_sharpen));
  StoreLiveInt(live.balance_scale_halo, ToLiveThousandths(balance.scale_halo));
  StoreLiveInt(live.balance_detail_retention, ToLiveThousandths(balance.detail_retention));

  // ---- Working scale ----
  int32_t percent = 0;
  if (values.Has(LIVE_AT(neural_work_percent))) {
    percent = values.Int(LIVE_AT(neural_work_percent));
  } else {
    const int32_t divisor = values.NamedInt(kWorkDivisorKey);
    // A divisor without a case of its own, such as 3, falls back to the native scale of 100
    // percent.
    percent = divisor == 4 ? 25 : divisor == 2 ? 50 : 100;
  }
  // Sets the bounds for both sources, and must come before Texture Boost, which tests the final
  // percentage.
  percent = std::clamp(percent, 10, 150);
  StoreLiveInt(live.neural_work_percent, percent);
  StoreLiveInt(live.neural_placement_mode, values.Int(LIVE_AT(neural_placement_mode)));

  // ---- Retired settings: read (they count for the re-save test) but never live ----
  StoreLiveInt(live.neural_correction_domain, 0);
  StoreLiveInt(live.frame_generation_coexistence, 0);
  StoreLiveInt(live.preserve_native_tone_color, 0);
  StoreLiveInt(live.preserve_native_tone_color_strength, 0);
  // Both LUT values are published here as read and stored again after the completeness check,
  // which replaces them with 0 and 1.0 when the file's LUT settings are not kept.
  int32_t creative_lut = values.Int(LIVE_AT(creative_lut));
  float creative_lut_strength = values.Float(LIVE_AT(creative_lut_strength));
  StoreLiveInt(live.creative_lut, creative_lut);
  live.creative_lut_strength = creative_lut_strength;
  residual = SanitizeResidualControls(residual);
  // Whatever the file says, the shadow and light multipliers go live as 1.0; glow suppression is
  // the only one of the three that passes through.
  live.residual_controls = ResidualControls{1.0f, 1.0f, residual.glow_suppression};

  // ---- Texture Boost: only at the native working scale ----
  int32_t texture_boost = values.Int(LIVE_AT(texture_boost));
  // With a scale of 50 percent a requested boost is switched off and logged. The strength is still
  // published, so only the switch is lost.
  if (texture_boost != 0 && percent != 100) {
    texture_boost = 0;
    WriteLogLine(
        "Texture Boost disabled: it cannot be stacked with a neural working scale other than "
        "100%%");
  }
  StoreLiveInt(live.texture_boost, texture_boost);
  live.texture_boost_strength = values.Float(LIVE_AT(texture_boost_strength));

  // ---- Completeness: which settings a file of its schema can be trusted for ----
  bool all_passes = true;
  bool first_ten_only = true;  // passes 1 to 10 complete, 11 to 30 without any schema key
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    const bool complete_pass = PassComplete(presence.passes[i]);
    all_passes &= complete_pass;
    // Passes 1 to 10 must have every key of the mask, and a single such key in passes 11 to 30
    // clears the flag. Keys outside the mask are tolerated there.
    first_ten_only &= i < 10 ? complete_pass : (presence.passes[i] & kPassKeysComplete) == 0;
  }
  bool all_bridges = true;
  for (BridgeKeyPresence bits : presence.bridges) {
    // One bridge with one missing key is enough to clear the flag, although the bridge values
    // themselves are discarded later.
    all_bridges &= (bits & kBridgeKeysComplete) == kBridgeKeysComplete;
  }
  const bool color_keys = values.Has(LIVE_AT(scene_paper_white_scale)) &&
                          values.Has(LIVE_AT(hdr_transfer_strength)) &&
                          values.Has(LIVE_AT(color_strength));
  const bool clean_velm_keys = values.Has(LIVE_AT(clean_velm_enabled)) &&
                               values.Has(LIVE_AT(clean_velm_cleanup_strength)) &&
                               values.Has(LIVE_AT(clean_velm_detail_retention));
  const bool motion_keys = values.Has(LIVE_AT(motion_stability_enabled)) &&
                           values.Has(LIVE_AT(motion_stability_strength)) &&
                           values.Has(LIVE_AT(motion_stability_detail_retention));
  const bool scene_white_key = values.Has(LIVE_AT(adaptive_scene_white));
  const bool control_keys = values.Has(LIVE_AT(safe_neutral_start)) &&
                            values.Has(LIVE_AT(toggle_hotkey_vk)) &&
                            values.Has(LIVE_AT(toggle_hotkey_modifiers));
  const bool lut_keys =
      values.Has(LIVE_AT(creative_lut)) && values.Has(LIVE_AT(creative_lut_strength));

  const int32_t completeness_class = CompletenessClass(schema);
  bool complete = false;
  // Each class asks for the key groups its schema is held to: class 4 for ten passes and colour, 5
  // for all passes, 6 adds clean_velm, 7 scene white, 8 the bridges, 9 motion stability, 10 the
  // control keys, and 12 the LUT and the pass amount. The keep flags below use the same
  // thresholds, so a new group needs a change in both places.
  switch (completeness_class) {
    case 12:
      complete = passes_present && all_passes && all_bridges && scene_white_key && color_keys &&
                 clean_velm_keys && motion_keys && control_keys && lut_keys;
      break;
    case 10:
      complete = all_passes && all_bridges && scene_white_key && color_keys && clean_velm_keys &&
                 motion_keys && control_keys;
      break;
    case 9:
      complete = all_passes && all_bridges && scene_white_key && color_keys && clean_velm_keys &&
                 motion_keys;
      break;
    case 8:
      complete = all_passes && all_bridges && scene_white_key && color_keys && clean_velm_keys;
      break;
    case 7:
      complete = all_passes && scene_white_key && color_keys && clean_velm_keys;
      break;
    case 6:
      complete = all_passes && color_keys && clean_velm_keys;
      break;
    case 5:
      complete = all_passes && color_keys;
      break;
    case 4:
      complete = first_ten_only && color_keys;
      break;
    default:
      break;
  }
  // The class whose settings are kept; 0 keeps none.
  const int32_t kept = complete ? completeness_class : 0;
  if (!complete) {
    // Must run before SanitizeAllPassSettings below, so that whatever the migration writes is
    // sanitised too.
    MigrateLegacyPassSettings(live.pass_settings, presence.passes);
    // Logged for schemas that have completeness rules and for current or newer files. Schemas 0 to
    // 3 can never be complete, so they are migrated without the message.
    if ((schema >= 4 && schema <= 10) || schema >= kCurrentConfigSchema) {
      WriteLogLine(
          "incomplete compact config controls rejected atomically; using stable pass/color "
          "defaults");
    }
  }
  // Rejection is all or nothing: a schema 9 file that lacks one motion key has kept at 0 and loses
  // its colour settings as well. A complete schema 8 file keeps colour, clean_velm and scene
  // white, while motion and the LUT are reset.
  const bool keep_clean_velm = kept >= 6;
  const bool keep_motion = kept >= 9;
  const bool keep_scene_white = kept >= 7;
  const bool keep_lut = kept >= 12;
  const bool keep_color = complete;

  const TopLevelSlot& clean_velm_cleanup = values.Live(LIVE_AT(clean_velm_cleanup_strength));
  const TopLevelSlot& clean_velm_detail = values.Live(LIVE_AT(clean_velm_detail_retention));
  const TopLevelSlot& motion_strength = values.Live(LIVE_AT(motion_stability_strength));
  const TopLevelSlot& motion_detail = values.Live(LIVE_AT(motion_stability_detail_retention));
  const TopLevelSlot& paper_white = values.Live(LIVE_AT(scene_paper_white_scale));
  const TopLevelSlot& hdr_transfer = values.Live(LIVE_AT(hdr_transfer_strength));
  const TopLevelSlot& color = values.Live(LIVE_AT(color_strength));
  const TopLevelSlot& lut_strength_key = values.Live(LIVE_AT(creative_lut_strength));

  StoreLiveInt(live.clean_velm_enabled,
               keep_clean_velm ? values.Int(LIVE_AT(clean_velm_enabled)) : 0);
  // Kept and replacement values both pass through the key's range, so a change of the table's
  // limits also holds for the constants used here.
  live.clean_velm_cleanup_strength = RangedFloat(
      *clean_velm_cleanup.key, keep_clean_velm ? clean_velm_cleanup.value.f : 0.65f);
  live.clean_velm_detail_retention = RangedFloat(
      *clean_velm_detail.key, keep_clean_velm ? clean_velm_detail.value.f : 0.85f);
  StoreLiveInt(live.motion_stability_enabled,
               keep_motion ? values.Int(LIVE_AT(motion_stability_enabled)) : 0);
  live.motion_stability_strength = RangedFloat(
      *motion_strength.key, keep_motion ? motion_strength.value.f : kMotionStabilityResetStrength);
  live.motion_stability_detail_retention =
      RangedFloat(*motion_detail.key,
                  keep_motion ? motion_detail.value.f : kMotionStabilityResetDetailRetention);
  StoreLiveInt(live.adaptive_scene_white,
               keep_scene_white ? values.Int(LIVE_AT(adaptive_scene_white)) : 0);
  live.scene_paper_white_scale =
      RangedFloat(*paper_white.key, keep_color ? paper_white.value.f : 1.765f);
  live.hdr_transfer_strength =
      RangedFloat(*hdr_transfer.key, keep_color ? hdr_transfer.value.f : 1.0f);
  live.color_strength = RangedFloat(*color.key, keep_color ? color.value.f : 1.0f);
  // Fixed at 0 whatever the file contains.
  live.detail_color_coupling = 0.0f;
  if (!keep_lut) {
    creative_lut = 0;
    creative_lut_strength = 1.0f;
  }
  StoreLiveInt(live.creative_lut, RangedInt(*values.Live(LIVE_AT(creative_lut)).key, creative_lut));
  live.creative_lut_strength = RangedFloat(*lut_strength_key.key, creative_lut_strength);
  live.residual_controls = SanitizeResidualControls(live.residual_controls);

  // ---- Cascade and Environment Detail: never switched on by the file ----
  NormalizeCascadeSettings(cascade);
  cascade.style = 0;
  // Assigned once, after normalising, so the raw numbers stored by ReadCascadeSettingKey do not
  // reach the current settings. The other cascade values stay as loaded while the style is 0.
  CurrentCascadeSettings = cascade;
  live.environment_detail = DefaultEnvironmentDetailSettings();

  // This only reports the contradiction, since the pair already gave one pass above. It stays
  // silent when a pass amount or layer count decided, because the pair was then not used.
  if (count_from_pair && values.NamedInt(kThreePassKey) == 1 &&
      values.NamedInt(kTwoPassKey) == 0) {
    WriteLogLine("ignored invalid config three_pass=1 with two_pass=0; normalised to one pass");
  }

  // ---- Passes ----
  SanitizeAllPassSettings(live.pass_settings);
  const int32_t stack_tone_policy = values.NamedInt(kStackTonePolicyKey);
  if (MigrateStackTonePolicy(live.pass_settings, stack_tone_policy)) {
    WriteLogLine(
        "multipass colour migration: CP143 first-pass-only Tone recipe restored to bounded "
        "active-pass weights");
  }
  // Without the key the mode follows pass 1's UI correction: off gives Off, on gives Auto.
  const int32_t ui_correction_mode =
      values.Has(LIVE_AT(ui_correction_mode)) ? values.Int(LIVE_AT(ui_correction_mode))
      : live.pass_settings[0].ui_correction == 0 ? 1
                                                 : 0;
  // The stored numbers run opposite to the pass flag: a ui_correction of 0 gives mode 1, and a
  // non-zero one gives mode 0.
  StoreLiveInt(live.ui_correction_mode, ui_correction_mode);
  // Bridges are read for completeness only.
  ResetLiveDepthBridges();

  // ---- Safe neutral start ----
  if (safe_neutral_start != 0) {
    if (tuning_marker_consumed) {
      WriteLogLine(
          "SAFE_NEUTRAL_START=1 retained on disk; process-local UniversalFrame Apply marker "
          "consumed, so requested tuning is active for this hidden-host start only");
    } else {
      // The neutral tuning is for this process only: the re-save writes the tuning the file held.
      result.tuning_preserved = true;
      // The copies must be taken before ApplyNeutralTuning, which overwrites the same globals;
      // taken afterwards they would hold the neutral values and the user's tuning would be lost in
      // the re-save. They contain the tuning after migration and clamping, not the raw file
      // values.
      result.loaded_live = live;
      result.loaded_cascade = CurrentCascadeSettings;
      ApplyNeutralTuning();
      WriteLogLine(
          "SAFE_NEUTRAL_START=1; reset to one pass, native 100%% work scale, model Automatic "
          "Mask, direct native colour, and no optional output-stack experiments; control-plane "
          "settings retained");
    }
  }

  LogSummary();

  // ---- Re-save: only a complete current file is left as it is ----
  const bool current =
      schema >= kCurrentConfigSchema && safe_neutral_start == 0 && completeness_class == 12 &&
      complete && values.Has(LIVE_AT(arm)) && values.Has(LIVE_AT(hook_mode)) &&
      values.Has(LIVE_AT(early_load_policy)) && values.Has(LIVE_AT(safe_neutral_start)) &&
      values.Has(LIVE_AT(toggle_hotkey_vk)) && values.Has(LIVE_AT(toggle_hotkey_modifiers)) &&
      values.Has(LIVE_AT(ui_correction_mode)) && values.Has(LIVE_AT(neural_work_percent)) &&
      values.Has(LIVE_AT(neural_placement_mode)) &&
      values.Has(LIVE_AT(frame_generation_coexistence)) &&
      values.Has(LIVE_AT(preserve_native_tone_color_strength)) &&
      values.Has(LIVE_AT(multipass_balance_mode)) &&
      values.PresenceBits(true) == values.PresenceBits(false) &&
      values.Int(LIVE_AT(frame_generation_coexistence)) == 0 && stack_tone_policy == 2;
  // A file written by a newer build is never rewritten: going back to an older build must not
  // take the newer file's settings away.
  result.needs_resave = !current && schema <= kCurrentConfigSchema;

  // Stored last, so code that waits for the flag does not pick up a half-finished first load. The
  // function does not clear it on entry, so it says nothing about a reload in progress.
  ConfigurationPublished.store(1);
  return result;
}

LiveSettingsRecord KeptTuningWithLiveControlPlane(const LiveSettingsRecord& kept,
                                                  const LiveSettingsRecord& live) {
  // Starts from the kept tuning and replaces just the control-plane members with their present
  // live values, so a hotkey changed after the load is not undone by writing the old copy back.
  LiveSettingsRecord source = kept;
  for (uint32_t offset : kControlPlane) {
    // Every offset is read as a 32-bit integer, so kControlPlane may list int32_t members only; a
    // float or a byte there would be copied wrongly. The live side is loaded atomically because it
    // can change meanwhile, whereas source is a local copy.
    const auto& from = *reinterpret_cast<const int32_t*>(reinterpret_cast<const unsigned char*>(&live) + offset);
    auto& to = *reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(&source) + offset);
    to = LoadLiveInt(from);
  }
  return source;
}

// Finds the schema without touching any live setting. It splits lines as the load does, takes the
// last value that converts and returns 0 when there is none.
int32_t ConfigTextSchema(std::string_view file_text) {
  int32_t schema = 0;
  ConfigTextLines lines(file_text);
  std::string_view line;
  while (lines.Next(&line)) {
    std::string_view key;
    std::string_view value;
    int32_t v = 0;
    // Parsing goes into v first, so a schema line with unreadable text leaves the number found
    // earlier unchanged.
    if (SplitConfigLine(line, &key, &value) && key == kSchemaKey && ParseCInt(value, &v)) schema = v;
  }
  return schema;
}

}  // namespace qvn
