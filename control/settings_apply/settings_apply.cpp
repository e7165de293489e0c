// ApplySettingsProfile: applies a whole settings profile between wrapped NGX calls and decides how
// the change reaches the GPU, then saves the configuration.
#include <windows.h>

#include "control/graph_rebuild.h"
#include "control/settings_apply/live_engine.h"
#include "control/settings_apply/settings_apply.h"
#include "gpu/cascade_settings.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

namespace {

// Runs a request through one locked sequence: normalise, classify against the live values, flag
// the pairs, publish, choose the route to the GPU, then unlock, log and save. Classification and
// pair flagging come before publication because they depend on the old values, which publication
// overwrites. Up to the busy check nothing is written, so a deferred request can be retried whole.
constexpr size_t kOwnerResetIndex = 29;
constexpr size_t kTextureBoostResetIndex = 30;

const char* PlacementName(int32_t mode) {
  switch (mode) {
    case 1:
      return "Upstream";
    case 2:
      return "Auto";
    default:
      return "Upscaled";
  }
}

const char* WorkScaleName(int32_t percent) {
  if (percent == 100) return "NATIVE";
  return percent < 100 ? "REDUCED" : "NEURAL_SUPERSAMPLE";
}

// Every in-use pair (FeaturePairLock held): the history resets the change asks for, and the
// recount of the usable private passes after a pass record changed.
void ResetPairsForChange(const SettingsChangeSet& c, const SettingsProfile& request, bool environment_was_on) {
  // A full reset replaces the single slots. Otherwise the second slot is raised when Texture Boost
  // flips while Environment Detail was on, or when Environment Detail changes with Texture Boost
  // off in the request. The requested pass count is used because the live one is not yet
  // published.
  if (c.FullHistoryReset()) {
    live::ResetInUsePairHistories(false);
  } else {
    FeaturePair* pairs = live::PairTable();
    for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
      FeaturePair& pair = pairs[i];
      if (pair.in_use == 0) continue;
      if (c.texture_boost) pair.history_reset[kTextureBoostResetIndex] = 1;
      if (live::MeetsEnvironmentDetailPreconditions(pair, request.pass_count) &&
          ((c.texture_boost_switch && environment_was_on) || (request.texture_boost == 0 && c.environment_detail))) {
        pair.history_reset[kOwnerResetIndex] = 1;
      }
    }
  }
  if (c.pass_record) live::RecountUsablePrivatePasses();
}

}  // namespace

LiveSettingResult ApplySettingsProfile(const SettingsProfile& profile, bool* saved, bool* texture_boost_waiting) {
  // Both outputs are optional and are set before the first return, so a caller reads defined
  // values on every path.
  if (saved) *saved = true;
  if (texture_boost_waiting) *texture_boost_waiting = false;
  if (AddonInitState.load() != 2) return LiveSettingResult::kNotReady;

  bool texture_boost_dropped = false;
  const SettingsProfile request = NormalizeSettingsRequest(profile, &texture_boost_dropped);
  if (texture_boost_dropped) {
    WriteLogLine(
        "Texture Boost request ignored: set Neural working scale to 100%% before enabling the "
        "separate exact-2x experiment");
  }

  live::LiveLocks locks;
  if (!locks.TakeGpuAndSettings(true)) return LiveSettingResult::kDeferred;

  const SettingsChangeSet c = ClassifySettingsChange(request, LiveSettings, CurrentCascadeSettings);
  if (!c.Any()) {
    // An unchanged request still reports the waiting state, since Texture Boost may already be on
    // without a ready pass.
    const bool waiting = live::TextureBoostWaiting(request.texture_boost != 0);
    locks.Leave();
    if (texture_boost_waiting) *texture_boost_waiting = waiting;
    return LiveSettingResult::kUnchanged;
  }

  locks.EnterPairLock();
  if (live::AnyPairBusy()) {
    locks.Leave();
    return LiveSettingResult::kDeferred;
  }
  // Must be read before PublishSettingsProfile overwrites it.
  const bool environment_was_on = LiveSettings.environment_detail.enabled != 0;
  ResetPairsForChange(c, request, environment_was_on);

  if (c.live_pass || c.fraction || c.ui_correction) live::PassParametersChanged();
  if (c.active_pass || c.fraction || c.ui_correction) MarkLiveNativeRecordsHistoryReset();

  PublishSettingsProfile(request, LiveSettings, CurrentCascadeSettings);
  if (c.layers) live::PassTopologyChanged();
  if (c.colour_input) MarkLiveNativeRecordsHistoryReset();
  locks.LeavePairLock();

  const bool graph_live = live::NeuralGraphLive();
  const bool structural = c.Structural() && graph_live;
  if (c.pass_amount) live::ClearPassAllocationFallback();
  bool settle = false;
  if (c.work_percent) live::ClearLastWorkingWorkPercent();
  // Work scale and placement take the immediate rebuild, and the else keeps a structural change in
  // the same request from raising a settle as well. The current master switch is passed on, so the
  // rebuild does not turn a disabled pipeline on.
  if (c.work_percent || c.placement) {
    RequestGraphRebuild(LoadLiveInt(LiveSettings.enabled) != 0, kGraphRebuildOutputContractChange, false);
  } else if (structural) {
    settle = live::RaiseStructuralSettle();
  }
  const bool waiting = live::TextureBoostWaiting(request.texture_boost != 0);
  locks.Leave();

  if (c.placement) {
    WriteLogLine("neural placement changed to %s; requesting a fenced QVN-only graph rebuild",
                 PlacementName(request.placement_mode));
  }
  if (c.work_percent) {
    WriteLogLine("neural work scale changed to %s (%ld%%); requesting a fenced QVN-only graph rebuild",
                 WorkScaleName(request.neural_work_percent), static_cast<long>(request.neural_work_percent));
  }
  if (!c.placement && !c.work_percent && settle) {
    WriteLogLine("structural neural settings changed; one fenced graph rebuild is queued after the edit settles");
  }

  if (texture_boost_waiting) *texture_boost_waiting = waiting;
  // Saved after the locks are released. A failed save leaves the live change in place and the
  // result kApplied; the caller learns of it through `saved`.
  const bool ok = SaveConfiguration();
  if (saved) *saved = ok;
  return LiveSettingResult::kApplied;
}

}  // namespace qvn
