// The settings text writer: the text of quorvane.cfg (main mode) and of shared per-game presets
// and profiles (preset mode), the settings image it writes from, the snapshot that fills that
// image from the live settings, and the default configuration written when none exists. Every
// line comes from the configuration key table: its names, its order and its formats.
// Platform-neutral: the Windows side opens, writes and replaces the files around these calls.
#pragma once

#include <cstdint>
#include <string>

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"

namespace qvn {

// What the writer writes. The control-plane values are written in main mode only; the profile
// holds everything written in both modes. The profile's pass count is not written: "layers"
// always follows the pass amount. Its Environment Detail record is not written either.
struct SettingsImage {
  int32_t arm;
  int32_t hook_mode;
  int32_t safe_neutral_start;
  int32_t toggle_hotkey_vk;
  int32_t toggle_hotkey_modifiers;
  int32_t enabled;
  int32_t frame_generation_coexistence;
  SettingsProfile profile;
};

// The image a configuration save writes: the values of `source` (normally LiveSettings) and
// `cascade` (normally CurrentCascadeSettings), each held inside the range the loader gives it,
// with detail_color_coupling 0 (the configuration never keeps it). The caller holds
// SettingsLock when `source` is the live record.
void TakeSettingsSnapshot(const LiveSettingsRecord& source, const AdaptiveCascadeSettings& cascade,
                          SettingsImage* image);

// The whole text of the configuration (`main_mode`) or of a preset, LF line ends. The values
// that are not part of the image (native_vulkan_enabled, nr_interpolation_enabled,
// early_load_policy and menu_accent_rgb in main mode, neural_placement_mode and
// neural_correction_domain in both) are read from `live`, normally LiveSettings, atomically.
// Values the loader would clamp are clamped on the way out; depth-guide bridges are always
// written off.
std::string WriteSettingsText(bool main_mode, const SettingsImage& image,
                              const LiveSettingsRecord& live);

// The configuration written when no configuration exists: every key of a complete current file
// with its default, LF line ends.
std::string DefaultConfigurationText();

}  // namespace qvn
