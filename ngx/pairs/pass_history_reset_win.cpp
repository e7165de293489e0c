// The overlay's per-pass "NR reset": the chosen pass and every pass after it start their next
// evaluate without history, recoverable latches retry (a new standalone retry epoch, a private
// prefix that was cut short grows back while its handles exist), and the native records and the
// shared Present-route instance reset their own side. Nothing changes a pass result at once: the
// flags act at each pair's next evaluate. Windows only.
#include <windows.h>

#include "control/present_route_instance.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_admission.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/thunks/gpu_lock.h"

namespace qvn {

namespace {

constexpr uint32_t kOwnerResetFlag = 29;
constexpr uint32_t kTextureBoostResetFlag = 30;

}  // namespace

uint32_t CountUsablePrivatePasses(const FeaturePair& pair) {
  const uint32_t created =
      pair.created_private_count < kMaxPrivatePasses ? pair.created_private_count : kMaxPrivatePasses;
  uint32_t n = 0;
  while (n < created && pair.private_handles[n] != nullptr) ++n;
  return n;
}

void RequestPassHistoryReset(uint32_t pass_index) {
  const uint32_t s = pass_index;
  EnterGpuLock();
  EnterCriticalSection(&SettingsLock);
  const uint32_t e = static_cast<uint32_t>(ReadPassCount());  // the live layers in 1 to 30
  if (s >= e) {
    LeaveCriticalSection(&SettingsLock);
    WriteLogLine("pass %u NR reset ignored: only %u pass(es) are active", s + 1, e);
    LeaveGpuLock();
    return;
  }

  // Explicit retries of a disabled standalone path take this epoch; the native side resets at its
  // next evaluate.
  const uint32_t epoch = StandaloneRetryEpoch.fetch_add(1) + 1;
  uint32_t standalone_features = 0;
  for (NativeFeatureRecord& record : NativeFeatures.records) {
    if (!record.in_use) continue;
    record.history_reset_pending = 1;
    ++standalone_features;
  }
  if (SharedPresentRouteInstance.load() != nullptr) {
    PresentRouteHistoryResetRequest.store(1);
    ++standalone_features;
  }

  uint32_t affected = 0, rearmed = 0;
  EnterCriticalSection(&FeaturePairLock);
  for (FeaturePair& pair : FeaturePairTable) {
    if (!pair.in_use || pair.lifecycle != kPairIdle || EvaluatingWord(&pair).load() != 0) continue;
    if (s + 1 < e) {  // s names a private pass
      if (!pair.multipass_degraded) {
        const uint32_t usable = CountUsablePrivatePasses(pair);
        const uint32_t k = s + 1 < usable ? s + 1 : usable;
        if (pair.usable_private_count < k) {
          pair.usable_private_count = k;
          pair.private_disabled = k == 0;
          ++rearmed;
        }
      }
      for (uint32_t i = s; i + 2 <= e; ++i) pair.history_reset[i] = 1;
    }
    pair.history_reset[kOwnerResetFlag] = 1;
    pair.history_reset[kTextureBoostResetFlag] = 1;
    ++affected;
  }
  LeaveCriticalSection(&FeaturePairLock);
  LeaveCriticalSection(&SettingsLock);
  WriteLogLine(
      "pass %u NR reset requested: retry_epoch=%ld affected_pairs=%u rearmed_pairs=%u standalone_features=%u; "
      "selected/downstream histories reset and recoverable latches retry on the next frame",
      s + 1, static_cast<long>(epoch), affected, rearmed, standalone_features);
  LeaveGpuLock();
}

}  // namespace qvn
