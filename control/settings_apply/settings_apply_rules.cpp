// The platform-neutral rules of ApplySettingsProfile: normalising a request, comparing it with
// the live settings and publishing it. Driven by the configuration key table wherever a
// configuration key and a profile member meet.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "control/settings_apply/settings_apply.h"
#include "host/config/config_keys.h"
#include "host/config/settings_clamps.h"

namespace qvn {

// RunSaves in the settle tick writes a pending live-control save only while this reads zero;
// otherwise the save stays pending and is tried again on a later tick.
std::atomic<int32_t> ActiveWrappedCallCount{0};

namespace {

// Strengths and the values held as thousandths count as changed from this difference on.
constexpr float kStrengthTolerance = 5e-4f;

// Folds any nonzero byte to 1, so that a stored 2 and a stored 1 compare as the same switch
// position.
uint8_t Flag(uint8_t v) { return v != 0 ? 1 : 0; }

// Keys whose value both a profile member and a live member hold.
bool IsPublishedKey(const ConfigKeyDesc& k) {
  // ProfileOfLive and PublishSettingsProfile both filter with this test, so the keys read back for
  // a comparison are exactly the keys a publish writes. Changing it for one direction alone would
  // make a freshly published profile look changed.
  return (k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls) &&
         k.profile.kind != FieldKind::kNone && k.live.kind != FieldKind::kNone;
}

// The live settings as a profile, before normalising.
SettingsProfile ProfileOfLive(const LiveSettingsRecord& live, const AdaptiveCascadeSettings& cascade) {
  SettingsProfile p;
  // Defaults go in first, so a member that no published key or copy below fills still has a
  // defined value to compare.
  InitDefaultSettingsProfile(p);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsPublishedKey(k)) continue;
    KeyValue v = LoadKeyField(k.live, &live);
    // Integer members are read again through LoadLiveInt, which replaces the value LoadKeyField
    // gave. The offset counts bytes from the start of the record, hence the step through unsigned
    // char.
    if (k.live.kind == FieldKind::kInt32) {
      v.i = LoadLiveInt(*reinterpret_cast<const int32_t*>(
          reinterpret_cast<const unsigned char*>(&live) + k.live.offset));
    }
    StoreKeyField(k.profile, &p, v);
  }
  // This member is carried by hand in both directions, here and in PublishSettingsProfile, and
  // reduced to 0 or 1.
  p.motion_stability_edge_guard = Flag(static_cast<uint8_t>(LoadLiveInt(live.motion_stability_edge_guard)));
  p.cascade = cascade;
  p.environment_detail = live.environment_detail;
  for (int32_t i = 0; i < kPassSettingsCount; ++i) p.passes[i] = live.pass_settings[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) p.bridges[i] = live.depth_bridges[i];
  return p;
}

bool SameFloat(float a, float b, bool tolerated) {
  // NaN is rejected before either comparison, so a NaN on both sides still counts as a difference.
  // With the tolerance, 0.6500 and 0.6504 are the same, while 0.6500 and 0.6510 differ.
  if (std::isnan(a) || std::isnan(b)) return false;
  return tolerated ? std::fabs(a - b) < kStrengthTolerance : a == b;
}

// Changed on any difference (a NaN on either side always is one).
bool Differs(float a, float b) { return !(a == b); }
// Changed by the tolerance of the values held as thousandths.
bool DiffersTolerated(float a, float b) { return !SameFloat(a, b, true); }

bool DiffersBalance(const BalanceOptions& a, const BalanceOptions& b) {
  return DiffersTolerated(a.pass_cleanup, b.pass_cleanup) || DiffersTolerated(a.pass_halo, b.pass_halo) ||
         DiffersTolerated(a.scale_sharpen, b.scale_sharpen) || DiffersTolerated(a.scale_halo, b.scale_halo) ||
         DiffersTolerated(a.detail_retention, b.detail_retention);
}

// An override group: the flag, and the value while either side has the override on.
bool OverrideDiffers(uint8_t old_on, float old_value, uint8_t new_on, float new_value) {
  // A switch that flips is a change whatever the values are.
  if (Flag(old_on) != Flag(new_on)) return true;
  // The flags agree here, so this means both are on. With both off, a value edited from 0.2 to 0.8
  // has no effect and is not reported.
  return (old_on != 0 || new_on != 0) && Differs(old_value, new_value);
}

}  // namespace

// Returns one bit for each group with a difference that matters. The result can be 0 for records
// that PassSettingsEqual calls unequal, for instance when only the intensity behind a switched-off
// override was edited. ClassifySettingsChange uses both answers for that reason.
uint32_t DiffPassSettings(const PassSettings& a, const PassSettings& b) {
  uint32_t mask = 0;
  if (a.model_preset != b.model_preset) mask |= kPassGroupModelPreset;
  if (a.model_style != b.model_style) mask |= kPassGroupModelStyle;
  if (OverrideDiffers(a.override_intensity, a.intensity, b.override_intensity, b.intensity)) {
    mask |= kPassGroupIntensity;
  }
  if (OverrideDiffers(a.override_local_tone, a.local_tone, b.override_local_tone, b.local_tone)) {
    mask |= kPassGroupLocalTone;
  }
  if (OverrideDiffers(a.override_local_structure, a.local_structure, b.override_local_structure,
                      b.local_structure)) {
    mask |= kPassGroupLocalStructure;
  }
  if (OverrideDiffers(a.override_skin_structure, a.skin_structure, b.override_skin_structure, b.skin_structure)) {
    mask |= kPassGroupSkinStructure;
  }
  // Follows the rule of OverrideDiffers, but auto_mask is compared directly with != instead of as
  // a float.
  if (Flag(a.override_auto_mask) != Flag(b.override_auto_mask) ||
      ((a.override_auto_mask != 0 || b.override_auto_mask != 0) && a.auto_mask != b.auto_mask)) {
    mask |= kPassGroupAutoMask;
  }
  // The influence counts only while the intensity, local tone or local structure override is on in
  // either record. The skin structure and auto mask overrides do not make it count.
  const bool influence_used = a.override_intensity != 0 || a.override_local_tone != 0 ||
                              a.override_local_structure != 0 || b.override_intensity != 0 ||
                              b.override_local_tone != 0 || b.override_local_structure != 0;
  if (influence_used && Differs(a.influence, b.influence)) mask |= kPassGroupInfluence;
  // These members have no override switch in front of them, so any difference is a change.
  if (a.use_depth != b.use_depth || a.use_motion_vectors != b.use_motion_vectors ||
      a.chain_previous_color != b.chain_previous_color || a.depth_convention != b.depth_convention) {
    mask |= kPassGroupGuideFlags;
  }
  // One switch governs all three multipliers: while it is on, a difference in any of them sets the
  // bit; while it is off on both sides, none does.
  if (Flag(a.override_mvec_scale) != Flag(b.override_mvec_scale) ||
      ((a.override_mvec_scale != 0 || b.override_mvec_scale != 0) &&
       (Differs(a.mvec_scale_x_multiplier, b.mvec_scale_x_multiplier) ||
        Differs(a.mvec_scale_y_multiplier, b.mvec_scale_y_multiplier) ||
        Differs(a.mvec_scale_multiplier, b.mvec_scale_multiplier)))) {
    mask |= kPassGroupMotionScale;
  }
  // Compared exactly and without a switch, so even the smallest difference, or a NaN on either
  // side, sets the bit.
  if (a.material_lab != b.material_lab || Differs(a.surface_diffusion, b.surface_diffusion) ||
      Differs(a.diffusion_radius, b.diffusion_radius) || Differs(a.micro_sheen, b.micro_sheen) ||
      Differs(a.micro_contact, b.micro_contact) || Differs(a.highlight_rolloff, b.highlight_rolloff) ||
      Differs(a.highlight_pivot, b.highlight_pivot) || Differs(a.luma_saturation, b.luma_saturation) ||
      Differs(a.soft_range_guard, b.soft_range_guard) || Differs(a.range_high, b.range_high) ||
      Differs(a.edge_protection, b.edge_protection)) {
    mask |= kPassGroupRetiredTail;
  }
  if (a.ui_correction != b.ui_correction) mask |= kPassGroupUiCorrection;
  return mask;
}

bool PassSettingsEqual(const PassSettings& a, const PassSettings& b) {
  // The defaulted comparison compares every field with ==: a NaN is never equal.
  return a == b;
}

// Leaves out preset, live_pass, active_pass and texture_boost_switch because another member
// implies them: the first three are set only after pass_record, and the switch also sets
// texture_boost. A new member without such a cover must be added here, or LiveSettingsMatch will
// report a match despite the change.
bool SettingsChangeSet::Any() const {
  return pass_amount || layers || fraction || cascade || work_percent || placement || ui_correction ||
         balance_mode || balance || preserve_tone || residual || creative_lut || clean_velm ||
         motion_stability || texture_boost || colour_input || colour_output || environment_detail || bridges ||
         pass_record;
}

// Uses preset rather than pass_record, so other edits inside a pass record are not structural by
// themselves. For texture_boost and motion_stability a strength change is enough; the switch need
// not flip.
bool SettingsChangeSet::Structural() const {
  return preset || layers || texture_boost || environment_detail || motion_stability || bridges || cascade;
}

// Reads active_pass, not pass_record, so editing a pass outside both the live and the requested
// layers keeps the history. Of the colour members only colour_input counts; a change in
// colour_output alone does not.
bool SettingsChangeSet::FullHistoryReset() const {
  return layers || work_percent || placement || fraction || active_pass || ui_correction || colour_input ||
         motion_stability || bridges || cascade;
}

// Expects a request that NormalizeSettingsRequest has already returned, since only the live side
// is normalised here. With a live work percent of 150, a raw request of 200 would be reported as a
// change although normalising turns it into 150 as well.
SettingsChangeSet ClassifySettingsChange(const SettingsProfile& req, const LiveSettingsRecord& live,
                                         const AdaptiveCascadeSettings& cascade) {
  // The live values clamped by the rules the request went through; the pass records as they are.
  const SettingsProfile cur = NormalizeSettingsRequest(ProfileOfLive(live, cascade), nullptr);
  SettingsChangeSet c;
  c.pass_amount = req.pass_amount_tenths != cur.pass_amount_tenths;
  c.layers = req.pass_count != cur.pass_count;
  // Compares only the last digit of the tenths. Going from 20 to 30 changes the amount but not the
  // fraction (0 and 0), while 20 to 25 changes both.
  c.fraction = req.pass_amount_tenths % 10 != cur.pass_amount_tenths % 10;
  c.cascade = !(req.cascade == cur.cascade);
  c.work_percent = req.neural_work_percent != cur.neural_work_percent;
  c.placement = req.placement_mode != cur.placement_mode;
  c.ui_correction = req.ui_correction_mode != cur.ui_correction_mode;
  c.balance_mode = req.multipass_balance_mode != cur.multipass_balance_mode;
  c.balance = req.auto_balance_profile != cur.auto_balance_profile || DiffersBalance(req.balance, cur.balance);
  c.preserve_tone = req.preserve_native_tone_color != cur.preserve_native_tone_color ||
                    DiffersTolerated(req.preserve_native_tone_color_strength, cur.preserve_native_tone_color_strength);
  c.residual = !(req.residual == cur.residual);
  c.creative_lut = req.creative_lut != cur.creative_lut ||
                   DiffersTolerated(req.creative_lut_strength, cur.creative_lut_strength);
  c.clean_velm = req.clean_velm_enabled != cur.clean_velm_enabled ||
                 DiffersTolerated(req.clean_velm_cleanup_strength, cur.clean_velm_cleanup_strength) ||
                 DiffersTolerated(req.clean_velm_detail_retention, cur.clean_velm_detail_retention);
  c.motion_stability = req.motion_stability_enabled != cur.motion_stability_enabled ||
                       req.motion_stability_edge_guard != cur.motion_stability_edge_guard ||
                       DiffersTolerated(req.motion_stability_strength, cur.motion_stability_strength) ||
                       DiffersTolerated(req.motion_stability_detail_retention, cur.motion_stability_detail_retention);
  // Kept apart from texture_boost, which is also set by a strength change, so that a caller can
  // tell an on/off flip from an adjustment.
  c.texture_boost_switch = req.texture_boost != cur.texture_boost;
  c.texture_boost = c.texture_boost_switch || DiffersTolerated(req.texture_boost_strength, cur.texture_boost_strength);
  c.colour_input = req.adaptive_scene_white != cur.adaptive_scene_white ||
                   Differs(req.scene_paper_white_scale, cur.scene_paper_white_scale);
  // An input change always counts as an output change too; the reverse does not hold. The float
  // members here are compared exactly, unlike the strengths above.
  c.colour_output = c.colour_input || Differs(req.hdr_transfer_strength, cur.hdr_transfer_strength) ||
                    Differs(req.color_strength, cur.color_strength) ||
                    req.correction_domain != cur.correction_domain ||
                    Differs(req.detail_color_coupling, cur.detail_color_coupling);
  c.environment_detail = !(req.environment_detail == cur.environment_detail);
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) {
    if (!(req.bridges[i] == cur.bridges[i])) c.bridges = true;
  }
  // The live count is read raw from the record, so it is brought into 1 to kPassSettingsCount
  // before it is used as a bound.
  const int32_t live_layers = std::clamp(LoadLiveInt(live.layers), 1, kPassSettingsCount);
  const int32_t requested_layers = req.pass_count;
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    // Compares with the live record itself, not with cur, so a record that sanitising would alter
    // shows up as changed and gets replaced on publishing.
    if (PassSettingsEqual(live.pass_settings[i], req.passes[i])) continue;
    c.pass_record = true;
    const uint32_t mask = DiffPassSettings(live.pass_settings[i], req.passes[i]);
    // A pass counts as active if it runs before or after the change. Going from 2 layers to 3,
    // indices 0 to 2 are active, and an edit beyond them sets pass_record alone.
    const bool active = i < live_layers || i < requested_layers;
    // A preset matters only on a pass the request will run, so a pass being dropped cannot set
    // this.
    if ((mask & kPassGroupModelPreset) != 0 && i < requested_layers) c.preset = true;
    // Masks out the preset bit, so a pass whose only difference is its preset sets preset and
    // active_pass but not live_pass.
    if ((mask & ~kPassGroupModelPreset) != 0 && active) c.live_pass = true;
    if (mask != 0 && active) c.active_pass = true;
  }
  return c;
}

// Works on a copy and leaves the request untouched. texture_boost_dropped may be null; otherwise
// it is written on every call, true only when the boost was switched off here.
SettingsProfile NormalizeSettingsRequest(const SettingsProfile& request, bool* texture_boost_dropped) {
  SettingsProfile p = request;
  if (texture_boost_dropped) *texture_boost_dropped = false;
  // An amount below one pass (an unset one) follows the pass count; one above the maximum is
  // held at the maximum.
  if (p.pass_amount_tenths < kMinPassAmountTenths) {
    // An amount of 0 with a pass count of 2 becomes 20; a count of 0 is raised to 1 first and
    // gives 10.
    p.pass_amount_tenths = std::clamp(p.pass_count, 1, kPassSettingsCount) * 10;
  }
  p.pass_amount_tenths = std::clamp(p.pass_amount_tenths, kMinPassAmountTenths, kMaxPassAmountTenths);
  // The count is always derived again from the amount. A caller that changes pass_count but leaves
  // a valid amount in place therefore sees its count overwritten.
  p.pass_count = PassAmountToPassCount(p.pass_amount_tenths);
  // Must come before the texture boost test below, which looks at the clamped percentage.
  p.neural_work_percent = std::clamp(p.neural_work_percent, 10, 150);
  if (p.placement_mode != 1 && p.placement_mode != 2) p.placement_mode = 0;
  if (p.ui_correction_mode != 1 && p.ui_correction_mode != 2) p.ui_correction_mode = 0;
  p.multipass_balance_mode = p.multipass_balance_mode != 0 ? 1 : 0;
  // The unsigned cast catches negative values as well: -1 becomes a huge number, fails the bound
  // and falls back to 1. The creative_lut check below works the same way with 0 as its fallback.
  if (static_cast<uint32_t>(p.auto_balance_profile) > 3) p.auto_balance_profile = 1;
  ClampBalanceOptions(p.balance);
  // Forced, whatever was requested. Since ClassifySettingsChange normalises the live side too, a
  // member pinned like this cannot differ between two normalised profiles.
  p.correction_domain = 0;
  p.texture_boost = Flag(p.texture_boost);
  // The boost is kept only at exactly 100 percent. A request with the boost on and 120 percent
  // keeps its 120 and loses the boost, and the caller learns of it through the flag.
  if (p.texture_boost != 0 && p.neural_work_percent != 100) {
    p.texture_boost = 0;
    if (texture_boost_dropped) *texture_boost_dropped = true;
  }
  p.texture_boost_strength = ClampToRange(p.texture_boost_strength, 0.0f, 2.0f, 1.0f);
  p.scene_paper_white_scale = ClampToRange(p.scene_paper_white_scale, 0.001f, 10.0f, 1.765f);
  p.hdr_transfer_strength = ClampToRange(p.hdr_transfer_strength, 0.0f, 10.0f, 1.0f);
  p.color_strength = ClampToRange(p.color_strength, 0.0f, 1.0f, 1.0f);
  // The coupling and the native tone preservation below are pinned to zero regardless of the
  // request.
  p.detail_color_coupling = 0.0f;
  p.preserve_native_tone_color = 0;
  p.preserve_native_tone_color_strength = 0.0f;
  // Only glow_suppression is taken from the request; the other two controls are set to 1 before
  // sanitising.
  p.residual = SanitizeResidualControls(
      ResidualControls{1.0f, 1.0f, p.residual.glow_suppression});
  if (static_cast<uint32_t>(p.creative_lut) > 4) p.creative_lut = 0;
  p.creative_lut_strength = ClampToRange(p.creative_lut_strength, 0.0f, 1.0f, 1.0f);
  p.clean_velm_enabled = Flag(p.clean_velm_enabled);
  p.clean_velm_cleanup_strength = ClampToRange(p.clean_velm_cleanup_strength, 0.0f, 1.0f, 0.65f);
  p.clean_velm_detail_retention = ClampToRange(p.clean_velm_detail_retention, 0.0f, 1.0f, 0.85f);
  p.motion_stability_enabled = Flag(p.motion_stability_enabled);
  p.motion_stability_strength = ClampToRange(p.motion_stability_strength, 0.0f, 1.0f, 0.65f);
  p.motion_stability_detail_retention =
      ClampToRange(p.motion_stability_detail_retention, 0.0f, 1.0f, 0.9f);
  p.motion_stability_edge_guard = Flag(p.motion_stability_edge_guard);
  p.adaptive_scene_white = Flag(p.adaptive_scene_white);
  NormalizeCascadeSettings(p.cascade);
  // Set after the cascade normaliser, so 0 stands whatever style that call left behind.
  p.cascade.style = 0;
  // The requested environment detail is replaced as a whole, as are the depth bridges below, while
  // the pass records are sanitised in place.
  p.environment_detail = DefaultEnvironmentDetailSettings();
  SanitizeAllPassSettings(p.passes);
  SetDefaultDepthBridges(p.bridges);
  return p;
}

// Needs a normalised profile for the same reason as ClassifySettingsChange: a raw one can mismatch
// merely through a value that has not been clamped.
bool LiveSettingsMatch(const SettingsProfile& normalised, const LiveSettingsRecord& live,
                       const AdaptiveCascadeSettings& cascade) {
  return !ClassifySettingsChange(normalised, live, cascade).Any();
}

// Stores the profile as given, without clamping, so it must already be normalised. No lock is
// taken here and the members are written one after another; a caller that needs them to change
// together has to arrange that.
void PublishSettingsProfile(const SettingsProfile& normalised, LiveSettingsRecord& live,
                            AdaptiveCascadeSettings& cascade) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) live.pass_settings[i] = normalised.passes[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) live.depth_bridges[i] = normalised.bridges[i];
  // The reverse of the loop in ProfileOfLive, with the same filter and the same table.
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsPublishedKey(k)) continue;
    const KeyValue v = LoadKeyField(k.profile, &normalised);
    StoreLiveKeyField(k.live, live, v);
  }
  // The counterpart of the hand-made copy in ProfileOfLive; both must stay for the value to
  // compare equal after a publish.
  StoreLiveInt(live.motion_stability_edge_guard, normalised.motion_stability_edge_guard);
  live.environment_detail = normalised.environment_detail;
  cascade = normalised.cascade;
}

}  // namespace qvn
