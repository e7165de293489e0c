// Preset texts for the reader tests: a preset written by the settings writer from a profile whose
// values differ from the defaults, line edits on such a text, and a legacy (schema 1 to 3) text.
#pragma once

#include <string>
#include <string_view>

#include "host/config/config_keys.h"
#include "host/config/config_write.h"
#include "host/config/settings_records.h"

namespace qvntest {

// A profile where nearly every setting differs from its default; every float has at most three
// decimals, so the text gives it back exactly.
inline qvn::SettingsProfile DistinctiveProfile() {
  qvn::SettingsProfile p;
  qvn::InitDefaultSettingsProfile(p);
  p.pass_amount_tenths = 25;
  p.pass_count = 3;
  p.neural_work_percent = 75;
  p.ui_correction_mode = 2;
  p.multipass_balance_mode = 0;
  p.auto_balance_profile = 3;
  p.balance = {0.25f, 1.5f, 0.125f, 1.75f, 0.5f};
  p.cascade.quality = 4;
  p.cascade.maximum_depth = 2;
  p.cascade.novelty = 0.5f;
  p.cascade.bands[1].tone = 0.25f;
  p.preserve_native_tone_color = 1;
  p.preserve_native_tone_color_strength = 0.25f;
  p.creative_lut = 3;
  p.creative_lut_strength = 0.5f;
  p.residual = {0.5f, 1.5f, 0.25f};
  p.clean_velm_enabled = 1;
  p.clean_velm_cleanup_strength = 0.25f;
  p.clean_velm_detail_retention = 0.75f;
  p.motion_stability_enabled = 1;
  p.motion_stability_strength = 0.375f;
  p.motion_stability_detail_retention = 0.625f;
  p.texture_boost = 1;
  p.texture_boost_strength = 1.5f;
  p.adaptive_scene_white = 1;
  p.scene_paper_white_scale = 2.5f;
  p.hdr_transfer_strength = 3.25f;
  p.color_strength = 0.75f;
  p.detail_color_coupling = 1.5f;
  for (int i = 0; i < qvn::kPassSettingsCount; ++i) {
    qvn::PassSettings& pass = p.passes[i];
    pass.model_preset = static_cast<uint32_t>(i % 4);
    pass.model_style = static_cast<uint32_t>(i % 3);
    pass.intensity = 0.5f + 0.25f * static_cast<float>(i);
    pass.local_tone = static_cast<float>(i % 8) / 8.0f;
    pass.local_structure = static_cast<float>(i % 4) / 4.0f;
    pass.influence = 0.5f;
    pass.mvec_scale_x_multiplier = 2.5f;
    pass.mvec_scale_y_multiplier = 0.5f;
  }
  // Shared by all passes, edited on pass 1.
  p.passes[0].skin_structure = 0.375f;
  p.passes[0].auto_mask = 0;
  p.passes[0].ui_correction = 0;
  qvn::SanitizeAllPassSettings(p.passes);
  return p;
}

// The live values the writer takes from the live settings rather than the profile.
constexpr int32_t kFixturePlacement = 2;
constexpr int32_t kFixtureCorrectionDomain = 3;

inline std::string PresetTextOf(const qvn::SettingsProfile& profile) {
  qvn::SettingsImage image{};
  image.profile = profile;
  qvn::LiveSettingsRecord live{};
  live.neural_placement_mode = kFixturePlacement;
  live.neural_correction_domain = kFixtureCorrectionDomain;
  return qvn::WriteSettingsText(false, image, live);
}

inline bool LineHasKey(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=';
}

// The text without the lines of `key`.
inline std::string WithoutKey(const std::string& text, std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (!LineHasKey(line, key)) out.append(line);
    start = end;
  }
  return out;
}

// The text with `key` set to `value`: every line of it removed, one line appended.
inline std::string WithKey(const std::string& text, std::string_view key, std::string_view value) {
  std::string out = WithoutKey(text, key);
  out.append(key).append("=").append(value).append("\n");
  return out;
}

inline std::string PassKey(const char* pattern, int pass_number) {
  std::string name(pattern);
  return name.replace(name.find("%d"), 2, std::to_string(pass_number));
}

// Every per-pass key that carries a legacy presence bit (bits 0 to 26), for passes 1 to
// `passes`, with 1 for every value; `override_intensity` is on and pass N's intensity is
// N x 0.5 + 0.25, so that each pass's record can be told apart after the legacy rebuild.
inline std::string LegacyPassLines(int passes) {
  std::string out;
  for (int n = 1; n <= passes; ++n) {
    for (const qvn::ConfigKeyDesc& k : qvn::ConfigKeyTable()) {
      if (k.reader != qvn::KeyReader::kPass || (k.presence & qvn::kPassKeysLegacyComplete) == 0) {
        continue;
      }
      const std::string key = PassKey(k.name, n);
      const bool intensity = key == PassKey("layer_%d_intensity", n);
      const std::string value =
          intensity ? std::to_string(n * 0.5 + 0.25)
                    : (k.read == qvn::KeyRead::kInt || k.read == qvn::KeyRead::kBool ? "1" : "1.0");
      out += key + "=" + value + "\n";
    }
  }
  return out;
}

// A legacy preset: schema, layers, the two Texture Boost keys and the legacy pass lines.
inline std::string LegacyPresetText(int schema, int layers, int passes) {
  std::string out = "preset_schema=" + std::to_string(schema) + "\n";
  out += "layers=" + std::to_string(layers) + "\n";
  out += "texture_boost=0\ntexture_boost_strength=1.000\n";
  return out + LegacyPassLines(passes);
}

}  // namespace qvntest
