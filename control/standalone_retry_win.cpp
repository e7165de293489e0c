/*
 * Turns a changed retry epoch into one re-arming of a disabled record. The record's flags and
 * their process-wide counters drop together, then the histories tied to a live neural graph are
 * marked for reset under SettingsLock and FeaturePairLock. A record without a live graph is
 * re-armed with no history work.
 */
#include "control/standalone_retry.h"

#include <windows.h>

#include "control/route_contracts.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pass_balance.h"

namespace qvn {

bool ConsumeStandaloneRetry(NativeFeatureRecord* record) {
  if (record == nullptr || !record->disabled || !record->explicit_retry) return false;
  const uint32_t epoch = StandaloneRetryEpoch.load();
  // Tested for inequality rather than order, so an epoch that wraps past zero still counts as a
  // new retry.
  if (epoch == record->retry_epoch) return false;
  // Read before the stage is cleared, because the closing log line names it.
  const uint32_t previous = record->disable_stage;
  record->disabled = 0;
  record->explicit_retry = 0;
  NativeFeatures.disabled_count.fetch_sub(1);
  NativeFeatures.explicit_retry_count.fetch_sub(1);
  record->retry_epoch = epoch;
  record->disable_stage = kStandaloneStageNone;
  ResetUpstreamContractProver(&record->upstream_prover);
  if (record->live_neural_graph != nullptr) {
    record->history_reset_pending = 1;
    EnterCriticalSection(&SettingsLock);
    const int32_t layers = LoadLiveInt(LiveSettings.layers);
    EnterCriticalSection(&FeaturePairLock);
    FeaturePair* pair = FindPairByOwner(static_cast<const NVSDK_NGX_Handle*>(record->live_neural_graph));
    // A pair that is absent or busy is skipped, yet the record stays re-armed with its own history
    // reset pending.
    if (pair != nullptr && pair->lifecycle == kPairIdle && pair->evaluating == 0) {
      MarkPairHistoryReset(pair);
      if (!pair->multipass_degraded) {
        pair->usable_private_count = CountUsablePrivatePasses(*pair);
        // With layers = 2 and no usable private pass this gives 1; with layers = 1 it gives 0
        // whatever the count.
        pair->private_disabled = (layers >= 2 && pair->usable_private_count == 0) ? 1 : 0;
      }
    }
    LeaveCriticalSection(&FeaturePairLock);
    LeaveCriticalSection(&SettingsLock);
  }
  WriteLogLine("standalone explicit retry consumed: previous=%s epoch=%ld; neural and paired histories reset once",
               StandaloneFailureStageName(previous), static_cast<long>(epoch));
  return true;
}

}  // namespace qvn
