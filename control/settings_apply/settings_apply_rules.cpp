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

std::atomic<int32_t> ActiveWrappedCallCount{0};

namespace {

#define PROFILE_AT(member) static_cast<uint32_t>(offsetof(SettingsProfile, member))

// Strengths compared within kStrengthTolerance, like the values the live settings hold as
// thousandths.
constexpr uint32_t kToleratedStrengths[] = {
    PROFILE_AT(creative_lut_strength),          PROFILE_AT(clean_velm_cleanup_strength),
    PROFILE_AT(clean_velm_detail_retention),    PROFILE_AT(motion_stability_strength),
    PROFILE_AT(motion_stability_detail_retention), PROFILE_AT(texture_boost_strength),
};
constexpr float kStrengthTolerance = 5e-4f;

uint8_t Flag(uint8_t v) { return v != 0 ? 1 : 0; }

// Keys whose value both a profile member and a live member hold.
bool IsPublishedKey(const ConfigKeyDesc& k) {
  return (k.reader == KeyReader::kTopLevel || k.reader == KeyReader::kResidualControls) &&
         k.profile.kind != FieldKind::kNone && k.live.kind != FieldKind::kNone;
}

bool IsTolerated(const ConfigKeyDesc& k) {
  if (k.live.kind == FieldKind::kThousandths) return true;
  for (uint32_t offset : kToleratedStrengths) {
    if (k.profile.offset == offset) return true;
  }
  return false;
}

// The live settings as a profile, before normalising.
SettingsProfile ProfileOfLive(const LiveSettingsRecord& live, const AdaptiveCascadeSettings& cascade) {
  SettingsProfile p;
  InitDefaultSettingsProfile(p);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsPublishedKey(k)) continue;
    KeyValue v = LoadKeyField(k.live, &live);
    if (k.live.kind == FieldKind::kInt32) {
      v.i = LoadLiveInt(*reinterpret_cast<const int32_t*>(
          reinterpret_cast<const unsigned char*>(&live) + k.live.offset));
    }
    StoreKeyField(k.profile, &p, v);
  }
  p.motion_stability_edge_guard = Flag(static_cast<uint8_t>(LoadLiveInt(live.motion_stability_edge_guard)));
  p.cascade = cascade;
  p.environment_detail = live.environment_detail;
  for (int32_t i = 0; i < kPassSettingsCount; ++i) p.passes[i] = live.pass_settings[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) p.bridges[i] = live.depth_bridges[i];
  return p;
}

bool SameFloat(float a, float b, bool tolerated) {
  if (std::isnan(a) || std::isnan(b)) return false;
  return tolerated ? std::fabs(a - b) < kStrengthTolerance : a == b;
}

}  // namespace

SettingsProfile NormalizeSettingsRequest(const SettingsProfile& request, bool* texture_boost_dropped) {
  SettingsProfile p = request;
  if (texture_boost_dropped) *texture_boost_dropped = false;
  // An amount below one pass (an unset one) follows the pass count; one above the maximum is
  // held at the maximum.
  if (p.pass_amount_tenths < kMinPassAmountTenths) {
    p.pass_amount_tenths = std::clamp(p.pass_count, 1, kPassSettingsCount) * 10;
  }
  p.pass_amount_tenths = std::clamp(p.pass_amount_tenths, kMinPassAmountTenths, kMaxPassAmountTenths);
  p.pass_count = PassAmountToPassCount(p.pass_amount_tenths);
  p.neural_work_percent = std::clamp(p.neural_work_percent, 10, 150);
  if (p.placement_mode != 1 && p.placement_mode != 2) p.placement_mode = 0;
  if (p.ui_correction_mode != 1 && p.ui_correction_mode != 2) p.ui_correction_mode = 0;
  p.multipass_balance_mode = p.multipass_balance_mode != 0 ? 1 : 0;
  if (static_cast<uint32_t>(p.auto_balance_profile) > 3) p.auto_balance_profile = 1;
  ClampBalanceOptions(p.balance);
  p.correction_domain = 0;
  p.texture_boost = Flag(p.texture_boost);
  if (p.texture_boost != 0 && p.neural_work_percent != 100) {
    p.texture_boost = 0;
    if (texture_boost_dropped) *texture_boost_dropped = true;
  }
  p.texture_boost_strength = ClampToRange(p.texture_boost_strength, 0.0f, 2.0f, 1.0f);
  p.scene_paper_white_scale = ClampToRange(p.scene_paper_white_scale, 0.001f, 10.0f, 1.765f);
  p.hdr_transfer_strength = ClampToRange(p.hdr_transfer_strength, 0.0f, 10.0f, 1.0f);
  p.color_strength = ClampToRange(p.color_strength, 0.0f, 1.0f, 1.0f);
  p.detail_color_coupling = 0.0f;
  p.preserve_native_tone_color = 0;
  p.preserve_native_tone_color_strength = 0.0f;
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
  p.cascade.style = 0;
  p.environment_detail = DefaultEnvironmentDetailSettings();
  SanitizeAllPassSettings(p.passes);
  SetDefaultDepthBridges(p.bridges);
  return p;
}

bool LiveSettingsMatch(const SettingsProfile& normalised, const LiveSettingsRecord& live,
                       const AdaptiveCascadeSettings& cascade) {
  const SettingsProfile current = NormalizeSettingsRequest(ProfileOfLive(live, cascade), nullptr);
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsPublishedKey(k)) continue;
    const KeyValue a = LoadKeyField(k.profile, &normalised);
    const KeyValue b = LoadKeyField(k.profile, &current);
    const bool same = k.profile.kind == FieldKind::kFloat ? SameFloat(a.f, b.f, IsTolerated(k))
                                                          : a.i == b.i;
    if (!same) return false;
  }
  if (!(normalised.cascade == current.cascade) ||
      !(normalised.environment_detail == current.environment_detail)) {
    return false;
  }
  for (int32_t i = 0; i < kPassSettingsCount; ++i) {
    if (!(normalised.passes[i] == current.passes[i])) return false;
  }
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) {
    if (!(normalised.bridges[i] == current.bridges[i])) return false;
  }
  return true;
}

void PublishSettingsProfile(const SettingsProfile& normalised, LiveSettingsRecord& live,
                            AdaptiveCascadeSettings& cascade) {
  for (int32_t i = 0; i < kPassSettingsCount; ++i) live.pass_settings[i] = normalised.passes[i];
  for (int32_t i = 0; i < kDepthBridgeCount; ++i) live.depth_bridges[i] = normalised.bridges[i];
  for (const ConfigKeyDesc& k : ConfigKeyTable()) {
    if (!IsPublishedKey(k)) continue;
    const KeyValue v = LoadKeyField(k.profile, &normalised);
    StoreLiveKeyField(k.live, live, v);
  }
  StoreLiveInt(live.motion_stability_edge_guard, normalised.motion_stability_edge_guard);
  live.environment_detail = normalised.environment_detail;
  cascade = normalised.cascade;
}

}  // namespace qvn
