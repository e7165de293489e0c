/*
 * Parses preset text in one pass and then judges the result. Values go straight into the profile
 * while presence is recorded beside it, because the completeness test asks which keys the file
 * had, not what they hold. After parsing, related settings are derived from each other, the
 * schema's required keys are checked, whatever that schema is not relied on for is reset or
 * migrated, and the remaining values are normalised. A refusal leaves the profile half processed.
 * ProfileDisplayNameOf is a separate scan of the same line format that looks for the name line
 * alone.
 */
#include "host/presets/preset_reader.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "gpu/cascade_settings.h"
#include "host/config/config_keys.h"
#include "host/config/config_text.h"
#include "host/presets/preset_paths.h"

namespace qvn {

namespace {

// Byte offset of a profile member: how the key table names the member a key fills, so the reader
// finds a key by the setting it holds.
#define PROFILE_AT(member) static_cast<uint32_t>(offsetof(SettingsProfile, member))

// The preset keys that fill no profile member, by name.
constexpr std::string_view kSchemaKey = "preset_schema";
// Consulted only when the file gives no usable neural_work_percent.
constexpr std::string_view kWorkDivisorKey = "neural_work_divisor";
constexpr std::string_view kStackTonePolicyKey = "stack_tone_policy";

// Legacy presets (schemas 1 to 3) are complete when these passes carry every legacy key.
constexpr int32_t kSchemaOneLegacyPasses = 9;
constexpr int32_t kLegacyPasses = 10;
// Schemas 1 to 4 run at most this many passes.
constexpr int32_t kLegacyMaxPassCount = 10;

// What the reset of an older class gives (the values of the configuration load).
constexpr float kCleanVelmResetCleanup = 0.65f;
constexpr float kCleanVelmResetDetailRetention = 0.85f;
constexpr float kMotionStabilityResetStrength = 0.65f;
constexpr float kMotionStabilityResetDetailRetention = 0.9f;
constexpr float kCreativeLutResetStrength = 1.0f;
constexpr ResidualControls kResidualReset{1.0f, 1.0f, 0.0f};
constexpr float kLegacyPaperWhite = 1.765f;
constexpr float kLegacyHdrTransfer = 1.0f;
constexpr float kLegacyColorStrength = 1.0f;

// One top-level key of the preset reader: its value so far and whether a line with a convertible
// value set it.
struct PresetSlot {
  const ConfigKeyDesc* key;
  // Starts as the key's default, so it can be read even when no line set it; `present` tells the
  // two cases apart.
  KeyValue value;
  bool present;
};

// The top-level keys of presets in their match order.
class PresetTopLevel {
 public:
  PresetTopLevel() {
    const auto order = TopLevelReadOrder(kFilePreset);
    slots_.reserve(order.size());
    for (const ConfigKeyDesc* k : order) {
      PresetSlot slot{k, {}, false};
      KeyDefault(*k, 0, &slot.value);
      slots_.push_back(slot);
    }
  }

  PresetSlot* Find(std::string_view name) {
    // The first match wins. The returned pointer stays valid because the vector does not grow
    // after construction.
    for (PresetSlot& s : slots_) {
      if (name == s.key->name) return &s;
    }
    return nullptr;
  }
  PresetSlot& Named(std::string_view name) {
    PresetSlot* s = Find(name);
    // An unknown name yields the shared placeholder, so callers need no null check. Writing
    // anything but zero through it would show up in later failed lookups.
    return s ? *s : missing_;
  }
  // The key that fills the profile member at `offset`.
  PresetSlot& Profile(uint32_t offset) {
    for (PresetSlot& s : slots_) {
      // The kind is tested first because a key that fills no member could otherwise match the
      // member at offset 0.
      if (s.key->profile.kind != FieldKind::kNone && s.key->profile.offset == offset) return s;
    }
    return missing_;
  }
  bool Has(uint32_t offset) { return Profile(offset).present; }

 private:
  static constexpr ConfigKeyDesc kMissingKey{};
  std::vector<PresetSlot> slots_;
  // Stands for a key the table does not have: never present, value 0.
  PresetSlot missing_{&kMissingKey, {}, false};
};

// What the reader saw besides the top-level keys.
struct PresetPresence {
  // One bit set per pass, telling which of its keys the file carried.
  PassKeyPresence passes[kPassSettingsCount] = {};
  BridgeKeyPresence bridges[kDepthBridgeCount] = {};
  uint32_t environment_detail = 0;
  // LegacyComplete refuses the file while this is still zero.
  int32_t any_layer_key = 0;
};

bool AllPassesComplete(const PresetPresence& p) {
  return std::all_of(std::begin(p.passes), std::end(p.passes), [](PassKeyPresence bits) {
    // The mask drops bits outside the required set, so extra keys do not spoil the comparison.
    return (bits & kPassKeysComplete) == kPassKeysComplete;
  });
}

// Passes 1 to 10 complete and passes 11 to 30 without any of the schema-13 pass keys.
bool FirstTenPassesOnly(const PresetPresence& p) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    const PassKeyPresence bits = p.passes[i] & kPassKeysComplete;
    // A stray required key in pass 11 or later makes the file incomplete, just as a missing one in
    // pass 1 to 10 does.
    if (i < 10 ? bits != kPassKeysComplete : bits != 0) return false;
  }
  return true;
}

bool AllBridgesComplete(const PresetPresence& p) {
  return std::all_of(std::begin(p.bridges), std::end(p.bridges), [](BridgeKeyPresence bits) {
    return (bits & kBridgeKeysComplete) == kBridgeKeysComplete;
  });
}

bool LegacyComplete(const PresetPresence& p, int32_t schema) {
  if (p.any_layer_key == 0) return false;
  // Schema 1 needs passes 1 to 9, schemas 2 and 3 need passes 1 to 10, and schema 3 also needs the
  // full environment detail keys.
  const int32_t passes = schema == 1 ? kSchemaOneLegacyPasses : kLegacyPasses;
  for (int32_t i = 0; i < passes; ++i) {
    if ((p.passes[i] & kPassKeysLegacyComplete) != kPassKeysLegacyComplete) return false;
  }
  return schema != 3 || (p.environment_detail & kEnvironmentDetailKeysComplete) ==
                            kEnvironmentDetailKeysComplete;
}

// What a preset of each schema keeps; a class below keeps less.
struct ClassKeeps {
  bool clean_velm;
  bool motion_stability;
  bool adaptive_scene_white;
  bool creative_lut_and_residual;
};

// Called after the completeness switch has turned away unknown schemas, so the open-ended
// comparisons see known numbers only. Schema 8, for example, keeps clean velm and scene white but
// loses motion stability, the lut and the residual.
ClassKeeps KeepsOfSchema(int32_t schema) {
  if (schema >= 12) return {true, true, true, true};
  if (schema >= 9) return {true, true, true, false};
  if (schema >= 7) return {true, false, true, false};
  if (schema == 6) return {true, false, false, false};
  return {false, false, false, false};
}

// Schema 1 stored the last active pass one place early: the pass-count record starts from the
// defaults, and the file's record for it and those after it move one place later.
void RelayoutSchemaOnePasses(PassSettings (&passes)[kPassSettingsCount], int32_t count) {
  // The records are copied out first because the loop writes them back into the same array at
  // shifted places.
  PassSettings copies[kSchemaOneLegacyPasses];
  std::copy(passes, passes + kSchemaOneLegacyPasses, copies);
  InitDefaultPassSettings(passes);
  for (int32_t copy = 1; copy <= kSchemaOneLegacyPasses; ++copy) {
    // With a count of 3, records 1 and 2 stay, record 3 goes to pass 4 and so on up to record 9 in
    // pass 10, while pass 3 keeps the defaults. With a count of 10 all nine stay and pass 10 gets
    // the defaults.
    const int32_t pass = copy < count ? copy : copy + 1;
    if (pass <= kPassSettingsCount) passes[pass - 1] = copies[copy - 1];
  }
}

}  // namespace

bool ReadPresetText(std::string_view raw_bytes, bool stream_ok, SettingsProfile& profile) {
  // Every key the file leaves out keeps the value set here.
  InitDefaultSettingsProfile(profile);
  PresetTopLevel values;
  // Presets without the key ask for no tone migration.
  values.Named(kStackTonePolicyKey).value = KeyValue{};
  PresetPresence presence;

  ConfigTextLines lines(raw_bytes);
  std::string_view line;
  while (lines.Next(&line)) {
    std::string_view key;
    std::string_view value;
    if (!SplitConfigLine(line, &key, &value)) continue;
    if (PresetSlot* slot = values.Find(key)) {
      // The residual has its own reader and is not marked present, so no completeness test can ask
      // for it.
      if (slot->key->reader == KeyReader::kResidualControls) {
        ReadResidualControlKey(key, value, profile.residual);
        continue;
      }
      KeyValue converted;
      // Converting into a separate value means a bad line after a good one leaves the earlier
      // value and its presence alone. Of several good lines for one key, the last wins.
      if (ConvertKeyValue(*slot->key, value, kFilePreset, &converted)) {
        slot->value = converted;
        slot->present = true;
        // Keys without a member, such as the schema number, live in their slot alone and are
        // looked up by name later.
        if (slot->key->profile.kind != FieldKind::kNone) {
          StoreKeyField(slot->key->profile, &profile, converted);
        }
        if (slot->key->read == KeyRead::kPassTenths) {
          profile.pass_count = PassAmountToPassCount(converted.i);
        }
        continue;
      }
      // A value that does not convert leaves the key as if absent.
    }
    // The readers are tried in turn until one takes the key.
    if (ReadCascadeSettingKey(key, value, profile.cascade)) continue;
    if (ReadEnvironmentDetailKey(key, value, profile.environment_detail,
                                 &presence.environment_detail)) {
      continue;
    }
    if (ReadDepthBridgeKey(key, value, profile.bridges, &presence.bridges)) continue;
    // This is the last reader and its outcome is not looked at, so a key nobody knows is passed
    // over without failing the file.
    ReadPassSettingKey(key, value, profile.passes, &presence.any_layer_key, &presence.passes);
  }

  // ---- Derivations ----
  const bool passes_present = values.Has(PROFILE_AT(pass_amount_tenths));
  if (!passes_present) {
    // A file with a pass count but no tenths gets them from the count: 4 gives 40. Clamping before
    // the multiplication turns 0 or a negative count into 10 and keeps a huge one from
    // overflowing.
    profile.pass_amount_tenths = std::clamp(profile.pass_count, 1, kPassSettingsCount) * 10;
  }
  // Recomputed from the tenths in both cases, so a pass-count line that disagrees with them has no
  // effect.
  profile.pass_count = PassAmountToPassCount(profile.pass_amount_tenths);
  if (!values.Has(PROFILE_AT(neural_work_percent))) {
    const int32_t divisor = values.Named(kWorkDivisorKey).value.i;
    // The older divisor maps 4 to 25 percent and 2 to 50; any other value gives 100.
    profile.neural_work_percent = divisor == 4 ? 25 : divisor == 2 ? 50 : 100;
  }
  NormalizeCascadeSettings(profile.cascade);
  // In this style the stages decide the count, overriding the one from the tenths. Normalising
  // comes first so the stages are counted on adjusted settings.
  if (profile.cascade.style == 1) profile.pass_count = CascadeStageCount(profile.cascade);
  // A file with just the on/off switch gets full or zero strength from it. This has to run before
  // the switch is recomputed below.
  if (!values.Has(PROFILE_AT(preserve_native_tone_color_strength))) {
    profile.preserve_native_tone_color_strength =
        profile.preserve_native_tone_color != 0 ? 1.0f : 0.0f;
  }
  // The strength has the last word: 0.4 turns the switch on and 0 turns it off, whatever the
  // file's own switch said.
  profile.preserve_native_tone_color = profile.preserve_native_tone_color_strength > 0.0f ? 1 : 0;

  // ---- Completeness ----
  const PresetSlot& schema_slot = values.Named(kSchemaKey);
  const int32_t schema = schema_slot.value.i;
  // These flags record presence only, so a key that merely holds its default value still counts.
  const bool all_passes = AllPassesComplete(presence);
  const bool all_bridges = AllBridgesComplete(presence);
  const bool tone = values.Has(PROFILE_AT(preserve_native_tone_color));
  const bool scene_white = values.Has(PROFILE_AT(adaptive_scene_white));
  const bool color = values.Has(PROFILE_AT(scene_paper_white_scale)) &&
                     values.Has(PROFILE_AT(hdr_transfer_strength)) &&
                     values.Has(PROFILE_AT(color_strength));
  const bool clean_velm = values.Has(PROFILE_AT(clean_velm_enabled)) &&
                          values.Has(PROFILE_AT(clean_velm_cleanup_strength)) &&
                          values.Has(PROFILE_AT(clean_velm_detail_retention));
  const bool motion = values.Has(PROFILE_AT(motion_stability_enabled)) &&
                      values.Has(PROFILE_AT(motion_stability_strength)) &&
                      values.Has(PROFILE_AT(motion_stability_detail_retention));
  const bool lut =
      values.Has(PROFILE_AT(creative_lut)) && values.Has(PROFILE_AT(creative_lut_strength));

  bool complete = false;
  // Newer schemas ask for more: 12 and 13 also need the pass tenths and the lut keys. A number
  // without a case, such as 11, stays incomplete and is refused.
  switch (schema) {
    case 12:
    case 13:
      complete = passes_present && all_passes && all_bridges && tone && scene_white && color &&
                 clean_velm && motion && lut;
      break;
    case 9:
    case 10:
      complete = all_passes && all_bridges && tone && scene_white && color && clean_velm && motion;
      break;
    case 8:
      complete = all_passes && all_bridges && tone && scene_white && color && clean_velm;
      break;
    case 7:
      complete = all_passes && tone && scene_white && color && clean_velm;
      break;
    case 6:
      complete = all_passes && tone && color && clean_velm;
      break;
    case 5:
      complete = all_passes && tone && color;
      break;
    case 4:
      complete = FirstTenPassesOnly(presence) && tone && color;
      break;
    case 1:
    case 2:
    case 3:
      complete = LegacyComplete(presence, schema);
      break;
    default:
      break;
  }
  // These conditions hold for every schema. The slot's presence is tested too, since its value
  // alone could be the key's default.
  if (!schema_slot.present || !complete || !values.Has(PROFILE_AT(pass_count)) ||
      !values.Has(PROFILE_AT(texture_boost)) || !values.Has(PROFILE_AT(texture_boost_strength)) ||
      !stream_ok) {
    return false;
  }

  // ---- What the class keeps ----
  const ClassKeeps keeps = KeepsOfSchema(schema);
  if (!keeps.clean_velm) {
    profile.clean_velm_enabled = 0;
    profile.clean_velm_cleanup_strength = kCleanVelmResetCleanup;
    profile.clean_velm_detail_retention = kCleanVelmResetDetailRetention;
  }
  if (!keeps.motion_stability) {
    profile.motion_stability_enabled = 0;
    profile.motion_stability_strength = kMotionStabilityResetStrength;
    profile.motion_stability_detail_retention = kMotionStabilityResetDetailRetention;
  }
  if (!keeps.adaptive_scene_white) profile.adaptive_scene_white = 0;
  if (!keeps.creative_lut_and_residual) {
    profile.creative_lut = 0;
    profile.creative_lut_strength = kCreativeLutResetStrength;
    profile.residual = kResidualReset;
  }
  // Must come before the schema 1 relayout, which uses the count to decide which records move.
  if (schema <= 4) profile.pass_count = std::min(profile.pass_count, kLegacyMaxPassCount);
  if (schema <= 3) {
    MigrateLegacyPassSettings(profile.passes, presence.passes);
    // LegacyComplete does not ask for the colour keys, so these three are fixed instead of taken
    // from the file.
    profile.scene_paper_white_scale = kLegacyPaperWhite;
    profile.hdr_transfer_strength = kLegacyHdrTransfer;
    profile.color_strength = kLegacyColorStrength;
    profile.environment_detail = DefaultEnvironmentDetailSettings();
  } else {
    SanitizeAllPassSettings(profile.passes);
  }

  // ---- Normalising ----
  const auto one_or_two = [](int32_t v, bool present) { return present && (v == 1 || v == 2) ? v : 0; };
  profile.placement_mode =
      one_or_two(profile.placement_mode, values.Has(PROFILE_AT(placement_mode)));
  profile.ui_correction_mode =
      one_or_two(profile.ui_correction_mode, values.Has(PROFILE_AT(ui_correction_mode)));
  // 1 to 3 are kept and the rest becomes 0, whereas the balance profile below also accepts 0 and
  // falls back to 1.
  if (profile.correction_domain < 1 || profile.correction_domain > 3) profile.correction_domain = 0;
  if (profile.auto_balance_profile < 0 || profile.auto_balance_profile > 3) {
    profile.auto_balance_profile = 1;
  }
  ClampBalanceOptions(profile.balance);

  if (schema == 1) RelayoutSchemaOnePasses(profile.passes, profile.pass_count);
  // Runs again because the relayout has just moved records and put in a default one.
  SanitizeAllPassSettings(profile.passes);
  // Works on the records in their final places. The policy is zero unless the file set it.
  MigrateStackTonePolicy(profile.passes, values.Named(kStackTonePolicyKey).value.i);
  // Depth-guide bridges are retired: a preset never switches one on.
  SetDefaultDepthBridges(profile.bridges);
  return true;
}

std::string ProfileDisplayNameOf(std::string_view raw_bytes, int32_t slot) {
  std::string_view name_key;
  // Ends with the last name in the order, while DisplayNameLine joins all of them. The written and
  // the searched key agree only as long as the order holds a single key.
  for (const ConfigKeyDesc* k : TopLevelWriteOrder(kFileProfile)) name_key = k->name;
  std::string stored;
  ConfigTextLines lines(raw_bytes);
  std::string_view line;
  while (lines.Next(&line)) {
    std::string_view key;
    std::string_view value;
    // Each match replaces the one before, so the last name line counts, even if it is empty.
    if (SplitConfigLine(line, &key, &value) && key == name_key) stored.assign(value);
  }
  return SanitizeProfileDisplayName(stored, slot);
}

}  // namespace qvn
