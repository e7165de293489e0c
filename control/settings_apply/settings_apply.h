// Live application of a whole SettingsProfile: the normalising of a request, its comparison with
// the live settings group by group and its publication into LiveSettings and
// CurrentCascadeSettings, and ApplySettingsProfile, which does all three between wrapped NGX calls
// and saves the configuration. The rules are platform-neutral; ApplySettingsProfile (Windows side) takes
// SettingsLock around them.
#pragma once

#include <atomic>
#include <cstdint>

#include "gpu/cascade_settings.h"
#include "host/config/settings_records.h"

namespace qvn {

// Outcome of a live settings change.
enum class LiveSettingResult : int32_t {
  kApplied = 0,
  kUnchanged = 1,  // the request already matches the live settings
  kDeferred = 2,   // a wrapped NGX call or a feature-pair lifecycle step is active; nothing changed
  kNotReady = 3,   // the add-on has not finished start-up, or an argument was refused
};

// Wrapped feature-pair calls in progress (create, evaluate, release): each raises it while it
// holds SettingsLock. Live setters defer while it is non-zero instead of waiting.
extern std::atomic<int32_t> ActiveWrappedCallCount;

// The request as it is applied: every value held inside its live range, the retired settings at
// their neutral values (correction domain 0, colour coupling 0, preserve tone off, residual
// multipliers 1.0, cascade style off, Environment Detail off, bridges all-off) and the passes
// sanitised. Texture Boost asked for away from a 100 % working scale is cleared and
// `texture_boost_dropped` set.
SettingsProfile NormalizeSettingsRequest(const SettingsProfile& request, bool* texture_boost_dropped);

// Field groups of a pass record, as DiffPassSettings reports them. The model preset is the only
// create-time group (the model must be recreated); every other group reaches the next evaluate.
enum PassSettingsGroup : uint32_t {
  kPassGroupModelPreset = 1u << 0,
  kPassGroupModelStyle = 1u << 1,
  kPassGroupIntensity = 1u << 2,       // with its override flag
  kPassGroupLocalTone = 1u << 3,       // with its override flag
  kPassGroupLocalStructure = 1u << 4,  // with its override flag
  kPassGroupSkinStructure = 1u << 5,   // with its override flag
  kPassGroupAutoMask = 1u << 6,        // the override and, while on, the mask
  kPassGroupInfluence = 1u << 7,       // only while an intensity, tone or structure override is on
  kPassGroupGuideFlags = 1u << 8,      // depth, motion-vector and chaining flags, depth convention
  kPassGroupMotionScale = 1u << 9,     // the multipliers (while overridden) and their override
  kPassGroupRetiredTail = 1u << 10,
  kPassGroupUiCorrection = 1u << 11,
};

// The groups in which `b` differs from `a`. An override's value counts only while either side has
// the override on; floats are compared exactly, so a NaN on either side is a difference.
uint32_t DiffPassSettings(const PassSettings& a, const PassSettings& b);
// Every field equal, every float equal and ordered (a NaN is never equal).
bool PassSettingsEqual(const PassSettings& a, const PassSettings& b);

// What a normalised request changes against the live settings, group by group.
struct SettingsChangeSet {
  bool pass_amount = false;
  bool layers = false;
  bool fraction = false;  // the tenths digit of the pass amount
  bool cascade = false;
  bool work_percent = false;
  bool placement = false;
  bool ui_correction = false;
  bool balance_mode = false;
  bool balance = false;  // the profile, or a value by 5e-4 or more
  bool preserve_tone = false;
  bool residual = false;
  bool creative_lut = false;
  bool clean_velm = false;
  bool motion_stability = false;
  bool texture_boost = false;         // switch or strength
  bool texture_boost_switch = false;
  bool colour_input = false;          // adaptive scene white or paper white
  bool colour_output = false;         // also set by a colour input change
  bool environment_detail = false;
  bool bridges = false;
  bool pass_record = false;  // some pass record differs (it is copied)
  bool preset = false;       // a model preset of a requested pass (index below the requested count)
  bool live_pass = false;    // a group other than the preset on an active pass
  bool active_pass = false;  // any group on an active pass (below the live or requested count)

  bool Any() const;
  // Needs a fenced rebuild while an owned graph is live.
  bool Structural() const;
  // Every pair's temporal histories restart.
  bool FullHistoryReset() const;
};

// The normalised request `normalised` against the live record and cascade. Every live value is
// first put through the request's normalising rules, except the pass records, which are compared
// as they are (a NaN in a live pass float makes that pass count as changed). Floats held as
// thousandths and the strengths of the creative LUT, Clean Velm, motion stability and Texture
// Boost change from 5e-4 on; every other float on any difference. The caller holds SettingsLock.
SettingsChangeSet ClassifySettingsChange(const SettingsProfile& normalised, const LiveSettingsRecord& live,
                                         const AdaptiveCascadeSettings& cascade);

// True when the normalised request `normalised` holds what the live settings already hold (the
// live values normalised by the same rules). Floats stored as thousandths and the strengths of
// the creative LUT, Clean Velm, motion stability and Texture Boost count as equal within 5e-4;
// every other float must be equal exactly (a NaN never is). The caller holds SettingsLock.
bool LiveSettingsMatch(const SettingsProfile& normalised, const LiveSettingsRecord& live,
                       const AdaptiveCascadeSettings& cascade);

// Writes the normalised request into the live record and the live cascade; integer members with
// atomic exchanges. The caller holds SettingsLock.
void PublishSettingsProfile(const SettingsProfile& normalised, LiveSettingsRecord& live,
                            AdaptiveCascadeSettings& cascade);

// Applies `profile` live: normalises it, compares it with the live settings, writes them, marks
// the temporal histories the change invalidates and decides how it reaches the GPU (at the next
// evaluate; through one fenced rebuild after the 350 ms settle; or, for a work-scale or placement
// change, through a fenced rebuild at once), then saves the configuration. `saved` starts true
// and becomes the result of the save when one runs; `texture_boost_waiting` is true when Texture
// Boost is asked for while feature pairs exist, none holds a ready Texture Boost pass and no
// owned graph is live (the pass comes with the next feature creation). Returns kNotReady before
// start-up has finished; kDeferred, with nothing changed, while GpuLock or SettingsLock is held
// elsewhere (an evaluate in flight), a wrapped call is active or a feature pair is not idle; it
// never waits for them. kUnchanged when nothing differs (nothing written or saved), else kApplied.
LiveSettingResult ApplySettingsProfile(const SettingsProfile& profile, bool* saved,
                                       bool* texture_boost_waiting);

}  // namespace qvn
