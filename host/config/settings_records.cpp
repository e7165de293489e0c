/*
 * Holds the live settings record and turns its values into profile data. The record is built
 * during static initialisation from the key table's defaults, and the accessors then load its
 * integers through LoadLiveInt and clamp them on each read, leaving the record itself unchanged.
 * The snapshot gathers those reads, with plain copies of the float and array members, into one
 * SettingsProfile. The sanitisers and migrations mostly work in place on pass arrays given by the
 * caller. Fractions stored as integer thousandths are divided on reading, and ToLiveThousandths
 * converts the other way.
 */
#include "host/config/settings_records.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "host/config/config_keys.h"
#include "host/config/settings_clamps.h"

namespace qvn {

namespace {

// The live settings before the configuration is loaded: the key defaults, with `enabled` and
// every flag but `arm` off and the pass and bridge records zero.
LiveSettingsRecord MakeModuleLoadLiveSettings() {
  LiveSettingsRecord live{};
  ApplyTopLevelDefaults(live);
  // Must follow ApplyTopLevelDefaults, which would otherwise put the flags' own defaults back.
  // Keys without a live member are skipped because there is nothing to store into.
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    const bool flag = k.read == KeyRead::kBool || k.read == KeyRead::kStrictBool;
    if (flag && k.live.kind != FieldKind::kNone && std::string_view(k.name) != "arm") {
      StoreKeyField(k.live, &live, KeyValue{});
    }
  }
  live.environment_detail = DefaultEnvironmentDetailSettings();
  return live;
}

int32_t ClampInt(int32_t v, int32_t low, int32_t high) {
  return v < low ? low : v > high ? high : v;
}

// 1 or 2 kept, else 0 (placement mode, UI correction mode).
int32_t OneOrTwoElseZero(int32_t v) { return v == 1 || v == 2 ? v : 0; }

uint8_t Flag(int32_t v) { return v != 0 ? 1 : 0; }

// Values the retired Material Lab controls are pinned to.
void SetRetiredMaterialLab(PassSettings& p) {
  p.material_lab = 0;
  p.surface_diffusion = 0.0f;
  p.diffusion_radius = 1.0f;
  p.micro_sheen = 0.0f;
  p.micro_contact = 0.0f;
  p.highlight_rolloff = 0.0f;
  p.highlight_pivot = 1.0f;
  p.luma_saturation = 1.0f;
  p.soft_range_guard = 0.0f;
  p.range_high = 4.0f;
  p.edge_protection = 1.0f;
}

// Both the defaults and SanitizePassSettings call this, so a switch that was read as off does not
// survive sanitising. Code that cares about the value read, such as MigrateLegacyPassSettings, has
// to test it first.
void SetLegacySwitchesOn(PassSettings& p) {
  p.use_depth = 1;
  p.use_motion_vectors = 1;
  p.override_mvec_scale = 1;
  p.override_intensity = 1;
  p.override_local_tone = 1;
  p.override_local_structure = 1;
  p.override_skin_structure = 1;
  p.override_auto_mask = 1;
}

// True only when both bits are set: for 6 and 7 the mask is 0xC0, so a presence of 0x40 alone
// fails.
bool Has(PassKeyPresence presence, int a, int b) {
  const PassKeyPresence both = (PassKeyPresence{1} << a) | (PassKeyPresence{1} << b);
  return (presence & both) == both;
}

}  // namespace

// Initialised by a function call that also uses the key table, so static initialisers in other
// translation units must not rely on it being filled already.
LiveSettingsRecord LiveSettings = MakeModuleLoadLiveSettings();

// ---- Defaults ----

void InitDefaultPassSettings(PassSettings (&passes)[kPassSettingsCount]) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    PassSettings p{};
    p.model_preset = 1;
    p.model_style = 0;
    p.ui_correction = 1;
    p.depth_convention = 0;
    p.mvec_scale_x_multiplier = 1.0f;
    p.mvec_scale_y_multiplier = 1.0f;
    // The first pass has no earlier result to chain from. SanitizePassSettings applies the same
    // split through its `chained` argument.
    p.chain_previous_color = i == 0 ? 0 : 1;
    SetLegacySwitchesOn(p);
    p.auto_mask = 1;
    p.mvec_scale_multiplier = 1.0f;
    p.influence = 1.0f;
    p.intensity = 1.0f;
    p.local_tone = 1.0f;
    p.local_structure = 1.0f;
    p.skin_structure = 1.0f;
    SetRetiredMaterialLab(p);
    passes[i] = p;
  }
}

void SetDefaultDepthBridges(DepthBridgeSettings (&bridges)[kDepthBridgeCount]) {
  for (DepthBridgeSettings& b : bridges) {
    b = DepthBridgeSettings{};
    b.enabled = 0;
    b.mode = 0;
    b.strength = 0.5f;
    b.start = 0.65f;
    b.far_limit = 1.0f;
    b.curve = 2.0f;
    b.edge_protection = 1.0f;
  }
}

void ResetLiveDepthBridges() { SetDefaultDepthBridges(LiveSettings.depth_bridges); }

EnvironmentDetailSettings DefaultEnvironmentDetailSettings() {
  EnvironmentDetailSettings e{};
  e.enabled = 0;
  e.threshold = 0.18f;
  e.edge_boost = 0.35f;
  e.color_selectivity = 0.0f;
  e.skin_protection = 0.75f;
  e.composite_strength = 1.0f;
  e.debug_mask = 0;
  e.full_b_preview = 0;
  return e;
}

void InitDefaultSettingsProfile(SettingsProfile& profile) {
  profile = SettingsProfile{};
  ApplyTopLevelDefaults(profile);  // every member that is a configuration key
  SetDefaultCascadeSettings(profile.cascade);
  // Assigned after the key defaults, so the guard starts off whatever default its key may carry.
  profile.motion_stability_edge_guard = 0;
  profile.environment_detail = DefaultEnvironmentDetailSettings();
  InitDefaultPassSettings(profile.passes);
  SetDefaultDepthBridges(profile.bridges);
}

// Takes no lock itself. The caller must hold the settings lock, because the float members and the
// pass and bridge arrays are plain copies and could otherwise mix values from two edits.
void SnapshotSettingsProfileUnderLock(SettingsProfile& profile) {
  const LiveSettingsRecord& live = LiveSettings;
  profile.pass_amount_tenths = ReadPassAmountTenths();
  // Read from its own live member rather than derived from the amount above, so the two agree only
  // when the code that stored them kept them in step.
  profile.pass_count = ReadPassCount();
  profile.neural_work_percent = ReadNeuralWorkPercent();
  profile.placement_mode = OneOrTwoElseZero(LoadLiveInt(live.neural_placement_mode));
  const int32_t domain = LoadLiveInt(live.neural_correction_domain);
  // These are choices, not quantities, so an unknown value falls back instead of moving to the
  // nearest one: 4 gives 0, not 3.
  profile.correction_domain = domain >= 1 && domain <= 3 ? domain : 0;
  profile.ui_correction_mode = OneOrTwoElseZero(LoadLiveInt(live.ui_correction_mode));
  profile.multipass_balance_mode = Flag(LoadLiveInt(live.multipass_balance_mode));
  const int32_t balance_profile = LoadLiveInt(live.auto_balance_profile);
  // The fallback here is 1, unlike the other choices: both -1 and 4 give profile 1, while 0 is a
  // valid value and is kept.
  profile.auto_balance_profile = balance_profile >= 0 && balance_profile <= 3 ? balance_profile : 1;
  ReadBalanceOptions(profile.balance);
  profile.cascade = CurrentCascadeSettings;
  profile.preserve_native_tone_color = Flag(LoadLiveInt(live.preserve_native_tone_color));
  // Stored in thousandths, so 750 becomes 0.75. No range is applied here; the settings writer
  // clamps this member in PrepareProfile.
  profile.preserve_native_tone_color_strength =
      static_cast<float>(LoadLiveInt(live.preserve_native_tone_color_strength)) * 0.001f;
  const int32_t lut = LoadLiveInt(live.creative_lut);
  // The unsigned cast lets one comparison reject both ends: -1 turns into 4294967295 and, like 5,
  // gives 0.
  profile.creative_lut = static_cast<uint32_t>(lut) <= 4 ? lut : 0;
  // A non-finite strength becomes 1. The float members below are copied as they are held, without
  // this check.
  profile.creative_lut_strength = ClampToRange(live.creative_lut_strength, 0.0f, 1.0f, 1.0f);
  profile.residual = live.residual_controls;
  profile.clean_velm_enabled = Flag(LoadLiveInt(live.clean_velm_enabled));
  profile.clean_velm_cleanup_strength = live.clean_velm_cleanup_strength;
  profile.clean_velm_detail_retention = live.clean_velm_detail_retention;
  profile.motion_stability_enabled = Flag(LoadLiveInt(live.motion_stability_enabled));
  profile.motion_stability_strength = live.motion_stability_strength;
  profile.motion_stability_detail_retention = live.motion_stability_detail_retention;
  profile.motion_stability_edge_guard = Flag(LoadLiveInt(live.motion_stability_edge_guard));
  profile.texture_boost = Flag(LoadLiveInt(live.texture_boost));
  profile.texture_boost_strength = live.texture_boost_strength;
  profile.adaptive_scene_white = Flag(LoadLiveInt(live.adaptive_scene_white));
  profile.scene_paper_white_scale = live.scene_paper_white_scale;
  profile.hdr_transfer_strength = live.hdr_transfer_strength;
  profile.color_strength = live.color_strength;
  profile.detail_color_coupling = live.detail_color_coupling;
  // Environment Detail is never taken from the live record: only a preset can change it.
  profile.environment_detail = DefaultEnvironmentDetailSettings();
  // Copied without sanitising, so a reader of the profile that needs bounded passes must run
  // SanitizePassSettings on them, as WritePasses does on its own copy.
  for (int32_t i = 0; i < kPassSettingsCount; ++i) profile.passes[i] = live.pass_settings[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) profile.bridges[i] = live.depth_bridges[i];
}

// ---- Accessors ----

int32_t ReadPassCount() {
  // The result is at least 1 and at most the array size, so it can bound a loop over the pass
  // records.
  return ClampInt(LoadLiveInt(LiveSettings.layers), 1, kPassSettingsCount);
}

int32_t ReadNeuralWorkPercent() {
  return ClampInt(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150);
}

int32_t ReadPassAmountTenths() {
  return ClampInt(LoadLiveInt(LiveSettings.passes), kMinPassAmountTenths, kMaxPassAmountTenths);
}

int32_t PassAmountToPassCount(int32_t tenths) {
  if (tenths <= 9) return 1;
  // Tested before the addition below, which also keeps a huge amount from overflowing in `tenths +
  // 9`.
  if (tenths > kMaxPassAmountTenths) return kPassSettingsCount;
  // Rounds up, since a part of a pass still needs a whole one: 10 gives 1, 11 gives 20 / 10 = 2,
  // and 20 gives 29 / 10 = 2.
  return ClampInt((tenths + 9) / 10, 1, kPassSettingsCount);
}

// ---- Sanitisers and migrations ----

void ClampBalanceOptions(BalanceOptions& o) {
  // A non-finite option becomes 1 in all five cases. Clamping twice changes nothing, so readers
  // and writers can each call this.
  o.pass_cleanup = ClampZeroToTwo(o.pass_cleanup);
  o.pass_halo = ClampZeroToTwo(o.pass_halo);
  o.scale_sharpen = ClampZeroToTwo(o.scale_sharpen);
  o.scale_halo = ClampZeroToTwo(o.scale_halo);
  o.detail_retention = ClampZeroToOne(o.detail_retention);
}

BalanceOptions& ReadBalanceOptions(BalanceOptions& o) {
  const LiveSettingsRecord& live = LiveSettings;
  // The live members hold thousandths: 2500 becomes 2.5 here and is then held to 2 by
  // ClampBalanceOptions.
  o.pass_cleanup = static_cast<float>(LoadLiveInt(live.balance_pass_cleanup)) / 1000.0f;
  o.pass_halo = static_cast<float>(LoadLiveInt(live.balance_pass_halo)) / 1000.0f;
  o.scale_sharpen = static_cast<float>(LoadLiveInt(live.balance_scale_sharpen)) / 1000.0f;
  o.scale_halo = static_cast<float>(LoadLiveInt(live.balance_scale_halo)) / 1000.0f;
  o.detail_retention = static_cast<float>(LoadLiveInt(live.balance_detail_retention)) / 1000.0f;
  ClampBalanceOptions(o);
  return o;
}

ResidualControls SanitizeResidualControls(const ResidualControls& c) {
  ResidualControls out;
  out.shadow_multiplier = ClampZeroToTwo(c.shadow_multiplier);
  out.light_multiplier = ClampZeroToTwo(c.light_multiplier);
  // Spelled out because ClampZeroToOne falls back to 1: a non-finite value must give no
  // suppression here, not full suppression.
  out.glow_suppression = ClampToRange(c.glow_suppression, 0.0f, 1.0f, 0.0f);
  return out;
}

void SanitizePassSettings(PassSettings& p, bool chained) {
  // A preset above 3 becomes 0 rather than 3, and 0 is not the preset that InitDefaultPassSettings
  // assigns, which is 1.
  if (p.model_preset > 3) p.model_preset = 0;
  if (p.model_style > 2) p.model_style = 0;
  p.depth_convention = 0;
  p.intensity = ClampToRange(p.intensity, 0.0f, 10.0f, 1.0f);
  p.local_tone = ClampZeroToOne(p.local_tone);
  p.local_structure = ClampZeroToOne(p.local_structure);
  p.skin_structure = ClampZeroToOne(p.skin_structure);
  p.influence = ClampZeroToOne(p.influence);
  p.mvec_scale_x_multiplier = ClampZeroToFour(p.mvec_scale_x_multiplier);
  p.mvec_scale_y_multiplier = ClampZeroToFour(p.mvec_scale_y_multiplier);
  SetLegacySwitchesOn(p);
  // Whatever the record held is overwritten: chaining follows from the pass's position, which
  // callers give as `i != 0`.
  p.chain_previous_color = chained ? 1 : 0;
  p.mvec_scale_multiplier = 1.0f;
  SetRetiredMaterialLab(p);
}

void SanitizeAllPassSettings(PassSettings (&passes)[kPassSettingsCount]) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) SanitizePassSettings(passes[i], i != 0);
  // Pass 0 decides these three fields for the whole stack, and differing values in later passes
  // are lost. Running after the first loop means the copied skin_structure is already in range.
  for (int32_t i = 1; i < kPassSettingsCount; ++i) {
    passes[i].skin_structure = passes[0].skin_structure;
    passes[i].auto_mask = passes[0].auto_mask;
    passes[i].ui_correction = passes[0].ui_correction;
  }
}

// Acts only on one exact pattern: policy 1, first tone exactly 1 and all later tones exactly 0.
// Tones 1, 0, 0 become 1, 1, 1 and give true, while 1, 0, 0.5 stay untouched. The negated
// comparisons make a NaN count as a mismatch.
bool MigrateStackTonePolicy(PassSettings (&passes)[kPassSettingsCount], int32_t policy) {
  if (policy != 1 || !(passes[0].local_tone == 1.0f)) return false;
  for (int32_t i = 1; i < kPassSettingsCount; ++i) {
    if (!(passes[i].local_tone == 0.0f)) return false;
  }
  // A separate loop, so no pass is changed until all of them have matched.
  for (int32_t i = 1; i < kPassSettingsCount; ++i) passes[i].local_tone = 1.0f;
  return true;
}

// Rebuilds each pass from its defaults and carries an old value over only if both of its presence
// bits are set and its override switch was read as on. Fields not handled here, such as the
// preset, style and influence, return to their defaults. It must see the passes before they are
// sanitised, because sanitising forces the switches on and resets the single motion scale.
void MigrateLegacyPassSettings(PassSettings (&passes)[kPassSettingsCount],
                               const PassKeyPresence (&presence)[kPassSettingsCount]) {
  PassSettings defaults[kPassSettingsCount];
  InitDefaultPassSettings(defaults);
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    const PassSettings& read = passes[i];
    const PassKeyPresence bits = presence[i];
    // Built apart because `read` refers to the same element, which may be overwritten only after
    // the last value is taken from it.
    PassSettings out = defaults[i];
    if (Has(bits, 6, 7) && read.override_intensity) out.intensity = read.intensity;
    if (Has(bits, 8, 9) && read.override_local_tone) out.local_tone = read.local_tone;
    if (Has(bits, 10, 11) && read.override_local_structure)
      out.local_structure = read.local_structure;
    if (Has(bits, 12, 13) && read.override_skin_structure) out.skin_structure = read.skin_structure;
    if (Has(bits, 14, 15) && read.override_auto_mask) out.auto_mask = read.auto_mask;
    if (Has(bits, 3, 4) && read.override_mvec_scale) {
      // One old multiplier feeds both axes, so 2 gives x = 2 and y = 2. The sanitising below then
      // sets the old member to 1.
      out.mvec_scale_x_multiplier = read.mvec_scale_multiplier;
      out.mvec_scale_y_multiplier = read.mvec_scale_multiplier;
    }
    passes[i] = out;
    SanitizePassSettings(passes[i], i != 0);
  }
}

int32_t ToLiveThousandths(float value) {
  // NaN fails both limit comparisons below and would reach the integer cast, where its result is
  // undefined.
  if (std::isnan(value)) return 0;
  float scaled = value * 1000.0f;
  // The cast drops the fraction, so adding a half first rounds non-negative values to nearest:
  // 0.0016 gives 1.6, then 2.1, then 2.
  scaled = scaled + 0.5f;
  // 2^31 is exact in float; anything at or beyond it saturates.
  if (scaled >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  // With the upper limit, this keeps the cast within int32_t; negative infinity ends here too.
  if (scaled <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(scaled);
}

}  // namespace qvn
