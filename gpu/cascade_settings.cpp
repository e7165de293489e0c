/*
 * Defines the live settings record and the functions that default, index and normalise such
 * records. Two tables of member pointers give the band and global floats an index order shared
 * with the range tables, so one index finds a field, its range and its default. CascadeStageCount
 * normalises a copy before deriving the pass count, so it takes a raw record and leaves it
 * unchanged.
 */
#include "gpu/cascade_settings.h"

#include <cmath>

namespace qvn {

constinit AdaptiveCascadeSettings CurrentCascadeSettings = MakeDefaultCascadeSettings();

namespace {

// The order must match kCascadeBandRanges: index 7 pairs excitation_limit with 0 to 0.2. Swapping
// two entries still compiles but clamps both fields to each other's range.
constexpr float CascadeBand::*kBandMembers[kCascadeBandFieldCount] = {
    &CascadeBand::structure,        &CascadeBand::tone,
    &CascadeBand::gain,             &CascadeBand::excitation,
    &CascadeBand::renderer_anchor,  &CascadeBand::intensity,
    &CascadeBand::response_weight,  &CascadeBand::excitation_limit,
    &CascadeBand::neural_feedback,  &CascadeBand::contribution_headroom,
};

constexpr float AdaptiveCascadeSettings::*kGlobalMembers[kCascadeGlobalFloatCount] = {
    &AdaptiveCascadeSettings::novelty,          &AdaptiveCascadeSettings::reinforcement,
    &AdaptiveCascadeSettings::detail_budget,    &AdaptiveCascadeSettings::temporal,
    &AdaptiveCascadeSettings::motion_rejection, &AdaptiveCascadeSettings::depth_rejection,
    &AdaptiveCascadeSettings::disocclusion_rejection,
};

// Non-finite takes the default; otherwise the value is held inside [low, high].
float NormalizeFloat(float value, float fallback, CascadeFloatRange range) {
  // Tested first because NaN compares false with both bounds and would pass through. An infinity
  // also takes the fallback, not the nearer bound.
  if (!std::isfinite(value)) return fallback;
  if (value < range.low) return range.low;
  if (value > range.high) return range.high;
  return value;
}

int32_t ClampDepth(int32_t value, int32_t high) {
  if (value <= 0) return 1;
  return value > high ? high : value;
}

}  // namespace

AdaptiveCascadeSettings& SetDefaultCascadeSettings(AdaptiveCascadeSettings& settings) {
  settings = MakeDefaultCascadeSettings();
  return settings;
}

float* CascadeBandField(CascadeBand& band, int32_t field) {
  if (field < 0 || field >= kCascadeBandFieldCount) return nullptr;
  return &(band.*kBandMembers[field]);
}

float* CascadeGlobalField(AdaptiveCascadeSettings& settings, int32_t field) {
  if (field < 0 || field >= kCascadeGlobalFloatCount) return nullptr;
  return &(settings.*kGlobalMembers[field]);
}

void NormalizeCascadeSettings(AdaptiveCascadeSettings& s) {
  s.style = s.style == 1 ? 1 : 0;
  // An unknown quality falls back to 3 instead of the nearest end, so 9 gives 3, whereas a
  // maximum_depth of 9 is clamped to 4.
  if (s.quality < 0 || s.quality > 5) s.quality = 3;
  s.maximum_depth = ClampDepth(s.maximum_depth, 4);

  const AdaptiveCascadeSettings defaults = MakeDefaultCascadeSettings();
  for (int32_t b = 0; b < kCascadeBandCount; ++b) {
    for (int32_t f = 0; f < kCascadeBandFieldCount; ++f) {
      float& value = s.bands[b].*kBandMembers[f];
      value = NormalizeFloat(value, defaults.bands[b].*kBandMembers[f], kCascadeBandRanges[f]);
    }
  }
  for (int32_t g = 0; g < kCascadeGlobalFloatCount; ++g) {
    float& value = s.*kGlobalMembers[g];
    value = NormalizeFloat(value, defaults.*kGlobalMembers[g], kCascadeGlobalRanges[g]);
  }
  s.residual_energy_threshold = NormalizeFloat(
      s.residual_energy_threshold, defaults.residual_energy_threshold, kCascadeResidualEnergyRange);

  if (s.debug_view < 0 || s.debug_view > 19) s.debug_view = 0;
  s.debug_stage = ClampDepth(s.debug_stage, 3);
}

int32_t CascadeStageCount(const AdaptiveCascadeSettings& settings) {
  AdaptiveCascadeSettings copy = settings;
  NormalizeCascadeSettings(copy);
  if (copy.style != 1) return 1;
  // Qualities 0 to 3 give 1 to 4 passes and ignore maximum_depth.
  if (copy.quality <= 3) return copy.quality + 1;
  return copy.maximum_depth;  // quality 4 or 5
}

const char* CascadeQualityName(int32_t quality) {
  static constexpr const char* kNames[kCascadeQualityCount] = {
      "Standard", "Enhanced", "Extreme", "Insane", "Adaptive Neural Convergence", "Custom"};
  // A negative quality wraps to a large unsigned value, so the single comparison below keeps it
  // out of the array too.
  const uint32_t index = static_cast<uint32_t>(quality);
  return index < kCascadeQualityCount ? kNames[index] : "Insane";
}

}  // namespace qvn
