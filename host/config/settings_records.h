// The records that hold the tunable state: one per neural pass, one per depth-guide bridge, the
// Environment Detail record, the residual controls, the balance options and SettingsProfile, the
// image of all of them together (what a preset or profile file is read into and what is applied
// live). Also the live settings of the process, their defaults, the snapshot, the accessors and
// the sanitisers and migrations every reader and writer of settings applies. Platform-neutral.
//
// LiveSettings is a plain global record. Multi-value reads and updates happen under SettingsLock,
// which the Windows side of the add-on owns and takes around the calls marked below; single
// integers are read and written atomically (LoadLiveInt / StoreLiveInt) outside the lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/cascade_settings.h"

namespace qvn {

constexpr int32_t kPassSettingsCount = 30;   // passes of the chain, pass 1 first
constexpr int32_t kDepthBridgeCount = 29;    // depth-guide bridges
constexpr int32_t kMaxPassAmountTenths = 300;
constexpr int32_t kMinPassAmountTenths = 10;

// One neural pass.
struct PassSettings {
  uint32_t model_preset;           // feature-18 render preset, 0 to 3
  uint32_t model_style;            // 0 to 2
  uint8_t ui_correction;
  uint32_t depth_convention;       // 0 to 2; sanitised to 0
  float mvec_scale_x_multiplier;   // 0 to 4
  float mvec_scale_y_multiplier;   // 0 to 4
  uint8_t chain_previous_color;    // takes the previous pass's output (off for pass 1)
  // Legacy switches; sanitised to 1.
  uint8_t use_depth;
  uint8_t use_motion_vectors;
  uint8_t override_mvec_scale;
  uint8_t override_intensity;
  uint8_t override_local_tone;
  uint8_t override_local_structure;
  uint8_t override_skin_structure;
  uint8_t override_auto_mask;
  uint8_t auto_mask;               // model automatic mask
  float mvec_scale_multiplier;     // legacy single multiplier; sanitised to 1.0
  float influence;                 // 0 to 1: how far the next three move from neutral
  float intensity;                 // 0 to 10
  float local_tone;                // 0 to 1
  float local_structure;           // 0 to 1
  float skin_structure;            // 0 to 1
  // Retired Material Lab and its controls; sanitised to off and the values below.
  uint8_t material_lab;
  float surface_diffusion;
  float diffusion_radius;
  float micro_sheen;
  float micro_contact;
  float highlight_rolloff;
  float highlight_pivot;
  float luma_saturation;
  float soft_range_guard;
  float range_high;
  float edge_protection;

  bool operator==(const PassSettings&) const = default;
};

// One depth-guide bridge.
struct DepthBridgeSettings {
  uint8_t enabled;
  uint32_t mode;  // 0 or 1
  float strength;
  float start;
  float far_limit;
  float curve;
  float edge_protection;

  bool operator==(const DepthBridgeSettings&) const = default;
};

struct EnvironmentDetailSettings {
  uint8_t enabled;
  float threshold;
  float edge_boost;
  float color_selectivity;
  float skin_protection;
  float composite_strength;
  uint8_t debug_mask;
  uint8_t full_b_preview;

  bool operator==(const EnvironmentDetailSettings&) const = default;
};

struct ResidualControls {
  float shadow_multiplier;  // 0 to 2
  float light_multiplier;   // 0 to 2
  float glow_suppression;   // 0 to 1

  bool operator==(const ResidualControls&) const = default;
};

struct BalanceOptions {
  float pass_cleanup;      // 0 to 2
  float pass_halo;         // 0 to 2
  float scale_sharpen;     // 0 to 2
  float scale_halo;        // 0 to 2
  float detail_retention;  // 0 to 1

  bool operator==(const BalanceOptions&) const = default;
};

// Which per-pass keys a file held (bit assignments in the key table); bits 32 to 42 make a
// complete pass, bits 0 to 26 the legacy completeness.
using PassKeyPresence = uint64_t;
// Which of the seven keys of a bridge a file held.
using BridgeKeyPresence = uint8_t;

constexpr PassKeyPresence kPassKeysComplete = 0x7FFull << 32;  // bits 32 to 42
constexpr PassKeyPresence kPassKeysLegacyComplete = (1ull << 27) - 1;  // bits 0 to 26
constexpr BridgeKeyPresence kBridgeKeysComplete = 0x7F;
constexpr uint32_t kEnvironmentDetailKeysComplete = 0xFF;

// Placement of the neural passes.
enum class PlacementMode : int32_t { kUpscaled = 0, kUpstream = 1, kAuto = 2 };

// The image of all settings together.
struct SettingsProfile {
  int32_t pass_amount_tenths;    // 10 to 300
  int32_t pass_count;            // 1 to 30
  int32_t neural_work_percent;   // 10 to 150
  int32_t placement_mode;        // PlacementMode
  int32_t correction_domain;     // 0 to 3
  int32_t ui_correction_mode;    // 0 Auto, 1 Off, 2 On
  int32_t multipass_balance_mode;  // 0 or 1
  int32_t auto_balance_profile;  // 0 to 3
  BalanceOptions balance;
  AdaptiveCascadeSettings cascade;
  uint8_t preserve_native_tone_color;
  float preserve_native_tone_color_strength;  // 0 to 1
  int32_t creative_lut;                       // 0 to 4
  float creative_lut_strength;                // 0 to 1
  ResidualControls residual;
  uint8_t clean_velm_enabled;
  float clean_velm_cleanup_strength;
  float clean_velm_detail_retention;
  uint8_t motion_stability_enabled;
  float motion_stability_strength;
  float motion_stability_detail_retention;
  uint8_t motion_stability_edge_guard;  // not a configuration key
  uint8_t texture_boost;
  float texture_boost_strength;         // 0 to 2
  uint8_t adaptive_scene_white;
  float scene_paper_white_scale;        // 0.001 to 10
  float hdr_transfer_strength;          // 0 to 10
  float color_strength;                 // 0 to 1
  float detail_color_coupling;          // 0 to 3
  EnvironmentDetailSettings environment_detail;
  PassSettings passes[kPassSettingsCount];
  DepthBridgeSettings bridges[kDepthBridgeCount];
};

// The live value of every configuration key that has one, named after the key, and the live
// records. Integer members are 32-bit; the pass amount is held in tenths and the five balance
// values and the preserve-tone strength as integer thousandths (value x 1000 + 0.5, truncated).
// The cascade record is CurrentCascadeSettings.
struct LiveSettingsRecord {
  // Control plane (main configuration only).
  int32_t arm;
  int32_t hook_mode;
  int32_t native_vulkan_enabled;
  int32_t nr_interpolation_enabled;
  int32_t early_load_policy;
  int32_t safe_neutral_start;
  int32_t menu_accent_rgb;
  int32_t toggle_hotkey_vk;
  int32_t toggle_hotkey_modifiers;
  int32_t enabled;
  int32_t frame_generation_coexistence;
  // Passes, scale and balance.
  int32_t passes;  // pass amount in tenths
  int32_t layers;  // pass count, ceil(passes / 10)
  int32_t neural_work_percent;
  int32_t neural_placement_mode;
  int32_t neural_correction_domain;
  int32_t ui_correction_mode;
  int32_t multipass_balance_mode;
  int32_t auto_balance_profile;
  int32_t balance_pass_cleanup;
  int32_t balance_pass_halo;
  int32_t balance_scale_sharpen;
  int32_t balance_scale_halo;
  int32_t balance_detail_retention;
  // Output stack and colour.
  int32_t preserve_native_tone_color;
  int32_t preserve_native_tone_color_strength;
  int32_t creative_lut;
  float creative_lut_strength;
  ResidualControls residual_controls;
  int32_t clean_velm_enabled;
  float clean_velm_cleanup_strength;
  float clean_velm_detail_retention;
  int32_t motion_stability_enabled;
  float motion_stability_strength;
  float motion_stability_detail_retention;
  int32_t motion_stability_edge_guard;  // changed only by applying a profile
  int32_t texture_boost;
  float texture_boost_strength;
  int32_t adaptive_scene_white;
  float scene_paper_white_scale;
  float hdr_transfer_strength;
  float color_strength;
  float detail_color_coupling;
  // Records.
  EnvironmentDetailSettings environment_detail;
  PassSettings pass_settings[kPassSettingsCount];
  DepthBridgeSettings depth_bridges[kDepthBridgeCount];
};

// The live settings of the process. From module load until the configuration load they hold the
// key defaults, except that `enabled`, every flag but `arm` and the pass and bridge records are 0.
extern LiveSettingsRecord LiveSettings;

// Atomic access to one integer member of the live settings, outside SettingsLock.
inline int32_t LoadLiveInt(const int32_t& member) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(member)).load();
}
inline void StoreLiveInt(int32_t& member, int32_t value) {
  std::atomic_ref<int32_t>(member).exchange(value);
}

// ---- Defaults ----

void InitDefaultPassSettings(PassSettings (&passes)[kPassSettingsCount]);
void SetDefaultDepthBridges(DepthBridgeSettings (&bridges)[kDepthBridgeCount]);
void ResetLiveDepthBridges();  // the live bridges to all-off
EnvironmentDetailSettings DefaultEnvironmentDetailSettings();
void InitDefaultSettingsProfile(SettingsProfile& profile);

// Fills `profile` from the live settings, clamping as it goes; Environment Detail always comes
// out as its defaults. The caller holds SettingsLock (the Windows side's SnapshotSettingsProfile
// enters it around this call).
void SnapshotSettingsProfileUnderLock(SettingsProfile& profile);

// ---- Accessors of the live settings (no lock) ----

int32_t ReadPassCount();          // 1 to 30
int32_t ReadNeuralWorkPercent();  // 10 to 150
int32_t ReadPassAmountTenths();   // 10 to 300
int32_t PassAmountToPassCount(int32_t tenths);  // ceil(tenths / 10) within 1 to 30

// ---- Sanitisers and migrations ----

void ClampBalanceOptions(BalanceOptions& options);
BalanceOptions& ReadBalanceOptions(BalanceOptions& options);  // from the live thousandths
ResidualControls SanitizeResidualControls(const ResidualControls& controls);

// `chained` is whether the pass index is not 0.
void SanitizePassSettings(PassSettings& pass, bool chained);
// Sanitises all 30 and copies pass 1's skin structure, auto mask and UI correction (settings shared
// by all passes and edited on pass 1) into passes 2 to 30.
void SanitizeAllPassSettings(PassSettings (&passes)[kPassSettingsCount]);
// Policy 1 with pass 1's local tone exactly 1 and every later pass's exactly 0: those become 1.
// Returns whether it changed anything.
bool MigrateStackTonePolicy(PassSettings (&passes)[kPassSettingsCount], int32_t policy);
// Rebuilds the passes of a file that is not complete from the defaults, keeping only the values
// whose override flag and value were both present and the override on.
void MigrateLegacyPassSettings(PassSettings (&passes)[kPassSettingsCount],
                               const PassKeyPresence (&presence)[kPassSettingsCount]);

// Thousandths as the live settings hold them: value x 1000 + 0.5, truncated (saturating; NaN 0).
int32_t ToLiveThousandths(float value);

}  // namespace qvn
