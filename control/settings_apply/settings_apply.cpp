// ApplySettingsProfile: applies a whole settings profile between wrapped NGX calls, under
// SettingsLock, and saves the configuration when anything changed.
#include <windows.h>

#include "control/settings_apply/settings_apply.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "host/log.h"

namespace qvn {

LiveSettingResult ApplySettingsProfile(const SettingsProfile& profile, bool* saved,
                                       bool* restart_required) {
  if (saved) *saved = true;
  if (restart_required) *restart_required = false;
  if (AddonInitState.load() != 2) return LiveSettingResult::kNotReady;

  bool texture_boost_dropped = false;
  const SettingsProfile request = NormalizeSettingsRequest(profile, &texture_boost_dropped);
  if (texture_boost_dropped) {
    WriteLogLine(
        "Texture Boost request ignored: set Neural working scale to 100%% before enabling the "
        "separate exact-2x experiment");
  }

  EnterCriticalSection(&SettingsLock);
  // A wrapped call holds SettingsLock for its whole duration; the count is read under the lock so
  // that no call can start between the test and the writes.
  if (ActiveWrappedCallCount.load() != 0) {
    LeaveCriticalSection(&SettingsLock);
    return LiveSettingResult::kDeferred;
  }
  if (LiveSettingsMatch(request, LiveSettings, CurrentCascadeSettings)) {
    LeaveCriticalSection(&SettingsLock);
    return LiveSettingResult::kUnchanged;
  }
  PublishSettingsProfile(request, LiveSettings, CurrentCascadeSettings);
  LeaveCriticalSection(&SettingsLock);

  // No feature pair exists before the pair engine creates one, so a Texture Boost request never
  // waits for an unarmed handle here.
  const bool ok = SaveConfiguration();
  if (saved) *saved = ok;
  return LiveSettingResult::kApplied;
}

}  // namespace qvn
