// The shared steps of the live settings changes over the engine table.
#include "control/settings_apply/live_engine.h"

#include <windows.h>

#include <atomic>

#include "control/graph_teardown_state.h"
#include "control/settle_state.h"
#include "host/locks.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/pairs/feature_pairs.h"

namespace qvn {

namespace {

// Both start from constant values, so an install made during another file's static initialisation
// is not overwritten later.
LiveSettingsEngine g_engine{};
std::atomic<bool> g_engine_installed{false};

// Before an install this gives a table of null pointers, which is why the wrappers below test each
// entry before calling it.
const LiveSettingsEngine& Engine() {
  static const LiveSettingsEngine empty{};
  return g_engine_installed.load() ? g_engine : empty;
}

FeaturePair* Pairs() { return Engine().feature_pairs != nullptr ? Engine().feature_pairs() : nullptr; }

}  // namespace

void SetLiveSettingsEngine(const LiveSettingsEngine& engine) {
  // The flag is down during the copy, so a call that tests it then gets the empty table instead of
  // a half-written one.
  g_engine_installed.store(false);
  g_engine = engine;
  g_engine_installed.store(true);
}

uint32_t MarkLiveNativeRecordsHistoryReset() {
  return Engine().mark_native_records_history_reset != nullptr ? Engine().mark_native_records_history_reset() : 0;
}

namespace live {

// Call it once between two Leave calls: each flag remembers a single entry, so a second successful
// take would leave a lock entered once too often.
bool LiveLocks::TakeGpuAndSettings(bool gpu) {
  if (gpu && Engine().try_enter_gpu_lock != nullptr) {
    if (!Engine().try_enter_gpu_lock()) return false;
    gpu_ = true;
  }
  // A thread that already owns this critical section enters it again, so success does not rule out
  // a change made from inside a wrapped call. The call count tested below does.
  if (TryEnterCriticalSection(&SettingsLock) == 0) {
    Leave();
    return false;
  }
  settings_ = true;
  // Read under SettingsLock: a wrapped call raises it only while it holds the lock, so none can
  // start between this test and the writes.
  if (ActiveWrappedCallCount.load() != 0) {
    Leave();
    return false;
  }
  return true;
}

// The flag keeps enter and leave paired one to one, so repeated calls do not nest the lock.
void LiveLocks::EnterPairLock() {
  if (pair_) return;
  EnterCriticalSection(&FeaturePairLock);
  pair_ = true;
}

void LiveLocks::LeavePairLock() {
  if (!pair_) return;
  pair_ = false;
  LeaveCriticalSection(&FeaturePairLock);
}

// Releases in the reverse of the taking order and only what is held, so it serves a partly failed
// take, and the destructor does nothing after an explicit call.
void LiveLocks::Leave() {
  LeavePairLock();
  if (settings_) {
    settings_ = false;
    LeaveCriticalSection(&SettingsLock);
  }
  if (gpu_) {
    gpu_ = false;
    if (Engine().leave_gpu_lock != nullptr) Engine().leave_gpu_lock();
  }
}

FeaturePair* PairTable() { return Pairs(); }

bool AnyPairBusy() {
  FeaturePair* pairs = Pairs();
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
    const FeaturePair& pair = pairs[i];
    // The in-use test comes first, so stale state in a free slot does not count as busy.
    if (pair.in_use != 0 && (pair.lifecycle != kPairIdle || pair.evaluating != 0)) return true;
  }
  return false;
}

uint32_t InUsePairCount() {
  FeaturePair* pairs = Pairs();
  uint32_t count = 0;
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) count += pairs[i].in_use != 0 ? 1u : 0u;
  return count;
}

uint32_t ReadyTextureBoostPairs() {
  FeaturePair* pairs = Pairs();
  uint32_t count = 0;
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
    const FeaturePair& pair = pairs[i];
    // A handle alone is not enough: a pass marked as failed is not counted even if its handle is
    // still set.
    if (pair.in_use != 0 && pair.texture_boost_handle != nullptr && pair.boost_failed == 0) ++count;
  }
  return count;
}

void ResetInUsePairHistories(bool rearm_environment_log) {
  FeaturePair* pairs = Pairs();
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
    FeaturePair& pair = pairs[i];
    if (pair.in_use == 0) continue;
    if (Engine().mark_pair_history_reset != nullptr) Engine().mark_pair_history_reset(&pair);
    if (rearm_environment_log) pair.environment_notice = 0;
  }
}

void RecountUsablePrivatePasses() {
  FeaturePair* pairs = Pairs();
  if (Engine().count_usable_private_passes == nullptr) return;
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
    FeaturePair& pair = pairs[i];
    // Disabled pairs keep the count they already have.
    if (pair.in_use == 0 || pair.private_disabled != 0) continue;
    pair.usable_private_count = Engine().count_usable_private_passes(pair);
  }
}

bool MeetsEnvironmentDetailPreconditions(const FeaturePair& pair, int32_t layers) {
  return layers == 2 && pair.standalone != 0 && pair.upscale_owner == 0;
}

bool NeuralGraphLive() { return Engine().neural_graph_live != nullptr && Engine().neural_graph_live(); }

bool RaiseStructuralSettle() {
  if (!NeuralGraphLive()) return false;
  // The deadline is stored before the flag, so a reader that sees the flag raised finds the new
  // deadline. Each further change moves it: raised at 1000 ms it is 1350, raised again at 1200 ms
  // it is 1550.
  StructuralSettle.deadline_ms.store(SettleClockMs() + kStructuralSettleQuietMs);
  StructuralSettle.pending.store(1);
  return true;
}

void PassParametersChanged() {
  if (Engine().pass_parameters_changed != nullptr) Engine().pass_parameters_changed();
}
void PassTopologyChanged() {
  if (Engine().pass_topology_changed != nullptr) Engine().pass_topology_changed();
}
void ClearPassAllocationFallback() {
  if (Engine().clear_pass_allocation_fallback != nullptr) Engine().clear_pass_allocation_fallback();
}

// Zero stands for no remembered percent. The caller holds GpuLock, which guards the records.
void ClearLastWorkingWorkPercent() {
  NativeFeatureRecord* records = Engine().native_records != nullptr ? Engine().native_records() : nullptr;
  for (size_t i = 0; records != nullptr && i < kNativeFeatureRecordCount; ++i) {
    if (records[i].in_use != 0) records[i].last_working_percent = 0;
  }
}

bool TextureBoostWaiting(bool requested_on) {
  if (!requested_on) return false;
  EnterCriticalSection(&FeaturePairLock);
  // Both counts are taken under one hold of the lock, so they describe the same set of pairs. Two
  // pairs with no ready pass give true, while one ready pass among them, or no pairs at all, gives
  // false.
  const bool pairs_without_boost = InUsePairCount() > 0 && ReadyTextureBoostPairs() == 0;
  LeaveCriticalSection(&FeaturePairLock);
  // Waiting also requires that no owned graph is live. This is asked after the pair lock is
  // released, under the GpuLock the caller already holds.
  return pairs_without_boost && !NeuralGraphLive();
}

}  // namespace live

}  // namespace qvn
