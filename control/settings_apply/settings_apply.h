// Live application of a whole SettingsProfile: the normalising of a request, its comparison with
// the live settings and its publication into LiveSettings and CurrentCascadeSettings, and
// ApplySettingsProfile, which does all three between wrapped NGX calls and saves the
// configuration. The rules are platform-neutral; ApplySettingsProfile (Windows side) takes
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
  kNotReady = 3,   // the add-on has not finished start-up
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

// Applies `profile` live. `saved` starts true and becomes the result of the configuration save
// when one runs; `restart_required` is true when Texture Boost is asked for but its feature handle
// is not armed. Returns kNotReady before start-up has finished, kDeferred while a wrapped call is
// active, kUnchanged when nothing differs (nothing written or saved), else kApplied.
LiveSettingResult ApplySettingsProfile(const SettingsProfile& profile, bool* saved,
                                       bool* restart_required);

}  // namespace qvn
