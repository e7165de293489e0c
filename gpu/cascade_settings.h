// Settings of the Adaptive Detail Cascade: the record, its defaults, its normaliser, the names of
// its quality levels and the number of neural passes it asks for. Platform-neutral.
//
// The record is always handled by value: every reader copies it and normalises its copy before
// use. The live instance, CurrentCascadeSettings, is read and written under SettingsLock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr int32_t kCascadeBandCount = 4;        // foundation, meso, fine, micro
constexpr int32_t kCascadeBandFieldCount = 10;  // floats of one band
constexpr int32_t kCascadeGlobalFloatCount = 7; // novelty .. disocclusion rejection
constexpr int32_t kCascadeQualityCount = 6;

// One band of the cascade: the foundation band drives the first neural pass, band n pass n + 1.
struct CascadeBand {
  float structure;
  float tone;
  float gain;
  float excitation;
  float renderer_anchor;
  float intensity;
  float response_weight;
  float excitation_limit;
  float neural_feedback;
  float contribution_headroom;

  bool operator==(const CascadeBand&) const = default;
};
static_assert(sizeof(CascadeBand) == kCascadeBandFieldCount * sizeof(float));

struct AdaptiveCascadeSettings {
  int32_t style;          // 1 cascade on, 0 off
  int32_t quality;        // 0 to 5
  int32_t maximum_depth;  // 1 to 4
  CascadeBand bands[kCascadeBandCount];
  float novelty;
  float reinforcement;
  float detail_budget;
  float temporal;
  float motion_rejection;
  float depth_rejection;
  float disocclusion_rejection;
  float residual_energy_threshold;
  int32_t debug_view;   // 0 to 19
  int32_t debug_stage;  // 1 to 3

  bool operator==(const AdaptiveCascadeSettings&) const = default;
};
static_assert(sizeof(AdaptiveCascadeSettings) == 212);

// Closed range of one float field after normalising.
struct CascadeFloatRange {
  float low;
  float high;
};

// Ranges of the ten band floats, in field order (the same for every band).
inline constexpr CascadeFloatRange kCascadeBandRanges[kCascadeBandFieldCount] = {
    {0.0f, 2.0f},   // structure
    {0.0f, 2.0f},   // tone
    {0.0f, 3.0f},   // gain
    {0.0f, 1.0f},   // excitation
    {0.0f, 1.0f},   // renderer anchor
    {0.0f, 2.0f},   // intensity
    {0.0f, 1.0f},   // response weight
    {0.0f, 0.2f},   // excitation limit
    {0.0f, 0.75f},  // neural feedback
    {0.5f, 3.0f},   // contribution headroom
};

// Ranges of the seven global floats, novelty to disocclusion rejection, in field order.
inline constexpr CascadeFloatRange kCascadeGlobalRanges[kCascadeGlobalFloatCount] = {
    {0.0f, 1.0f},  // novelty
    {0.0f, 1.0f},  // reinforcement
    {0.0f, 3.0f},  // detail budget
    {0.0f, 1.0f},  // temporal
    {0.0f, 1.0f},  // motion rejection
    {0.0f, 1.0f},  // depth rejection
    {0.0f, 1.0f},  // disocclusion rejection
};

inline constexpr CascadeFloatRange kCascadeResidualEnergyRange = {0.0f, 0.05f};

// The defaults; usable in constant initialisation.
constexpr AdaptiveCascadeSettings MakeDefaultCascadeSettings() {
  AdaptiveCascadeSettings s{};
  s.style = 0;
  s.quality = 3;
  s.maximum_depth = 4;
  s.bands[0] = {1.2f, 0.35f, 1.0f, 0.0f, 0.0f, 1.1f, 0.0f, 0.0f, 0.0f, 1.0f};     // foundation
  s.bands[1] = {1.4f, 0.1f, 1.0f, 0.7f, 0.1f, 1.35f, 0.9f, 0.1f, 0.2f, 1.8f};     // meso
  s.bands[2] = {1.65f, 0.05f, 0.8f, 0.65f, 0.15f, 1.55f, 1.0f, 0.08f, 0.4f, 2.0f}; // fine
  s.bands[3] = {1.9f, 0.0f, 0.6f, 0.55f, 0.2f, 1.8f, 1.0f, 0.06f, 0.55f, 2.0f};    // micro
  s.novelty = 0.85f;
  s.reinforcement = 0.55f;
  s.detail_budget = 0.8f;
  s.temporal = 0.55f;
  s.motion_rejection = 0.75f;
  s.depth_rejection = 0.8f;
  s.disocclusion_rejection = 0.9f;
  s.residual_energy_threshold = 0.0015f;
  s.debug_view = 0;
  s.debug_stage = 3;
  return s;
}

// Writes every field with its default; returns the record.
AdaptiveCascadeSettings& SetDefaultCascadeSettings(AdaptiveCascadeSettings& settings);

// Brings every field into its range in place; a non-finite float takes the default of the same
// field (of the same band). Cannot fail.
void NormalizeCascadeSettings(AdaptiveCascadeSettings& settings);

// Number of neural passes the cascade asks for (1 to 4), from a normalised copy.
int32_t CascadeStageCount(const AdaptiveCascadeSettings& settings);

// Display name of a quality level; anything above 5 read as unsigned gives "Insane".
const char* CascadeQualityName(int32_t quality);

// Pointers to the band floats and the seven global floats in field order, for code that walks
// the fields by index (the normaliser, the configuration key table).
float* CascadeBandField(CascadeBand& band, int32_t field);
float* CascadeGlobalField(AdaptiveCascadeSettings& settings, int32_t field);

// The live instance; holds the defaults from module load.
extern AdaptiveCascadeSettings CurrentCascadeSettings;

}  // namespace qvn
