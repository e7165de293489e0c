// What a live settings change touches of the engine that owns the GPU work, and the small shared
// steps of ApplySettingsProfile and the live setters: taking their locks without waiting, the
// feature-pair checks and history resets, the native records' history reset and the structural
// settle. Windows only.
//
// The engine's parts are reached through one table that the add-on installs once, as its static
// data is initialised (the pair engine's side does so); a program without the engine leaves it
// empty: no GpuLock to take, no pair, no native record, no live graph.
#pragma once

#include <cstdint>

#include "control/settings_apply/settings_apply.h"

namespace qvn {

struct FeaturePair;
struct NativeFeatureRecord;

struct LiveSettingsEngine {
  // GpuLock entered only when it is free or already this thread's (the thread's depth raised);
  // false when another thread holds it. And its leave.
  bool (*try_enter_gpu_lock)();
  void (*leave_gpu_lock)();
  // The four FeaturePair slots (read and written under FeaturePairLock).
  FeaturePair* (*feature_pairs)();
  // The sixteen native feature records (under GpuLock).
  NativeFeatureRecord* (*native_records)();
  uint32_t (*mark_native_records_history_reset)();
  // An owned GPU graph exists (IsNeuralGraphLive; called under GpuLock).
  bool (*neural_graph_live)();
  // MarkPairHistoryReset.
  void (*mark_pair_history_reset)(FeaturePair* pair);
  // CountUsablePrivatePasses.
  uint32_t (*count_usable_private_passes)(const FeaturePair& pair);
  // The model-update log's baselines stored from the feature-18 create and release counts and the
  // rebuild epoch, and the pass parameter generation raised.
  void (*pass_parameters_changed)();
  // PassTopologyEpoch raised.
  void (*pass_topology_changed)();
  // The pass-allocation fallback mark cleared.
  void (*clear_pass_allocation_fallback)();
};

// Installs the table (copied; a later call replaces it).
void SetLiveSettingsEngine(const LiveSettingsEngine& engine);

// For every in-use native feature record: its history-reset request set. Returns how many were
// flagged. The caller holds GpuLock or SettingsLock.
uint32_t MarkLiveNativeRecordsHistoryReset();

namespace live {

// The locks of one live change, taken in the order GpuLock -> SettingsLock -> FeaturePairLock.
// GpuLock and SettingsLock are only tried: a wrapped call holds them for its whole duration, and
// a live change never waits for one.
class LiveLocks {
 public:
  LiveLocks() = default;
  LiveLocks(const LiveLocks&) = delete;
  LiveLocks& operator=(const LiveLocks&) = delete;
  ~LiveLocks() { Leave(); }

  // True when the wanted locks are held and no wrapped call is active; otherwise every lock is
  // left again and the change is deferred.
  bool TakeGpuAndSettings(bool gpu);
  void EnterPairLock();
  void LeavePairLock();
  void Leave();

 private:
  bool gpu_ = false;
  bool settings_ = false;
  bool pair_ = false;
};

// The four pair slots, or null without the engine (under FeaturePairLock).
FeaturePair* PairTable();
// Under FeaturePairLock: an in-use pair is in a lifecycle step or has a call in progress.
bool AnyPairBusy();
uint32_t InUsePairCount();
// In-use pairs holding a Texture Boost pass that is ready.
uint32_t ReadyTextureBoostPairs();
// Under FeaturePairLock: every in-use pair's full history reset; with `rearm_environment_log`
// its one-time Environment Detail line re-armed.
void ResetInUsePairHistories(bool rearm_environment_log);
// Under FeaturePairLock: every in-use pair whose private passes are not disabled recounts its
// usable private passes.
void RecountUsablePrivatePasses();
// A pair meets the Environment Detail preconditions for `layers` live passes: two layers, owned by
// the standalone path, a 1:1 owner.
bool MeetsEnvironmentDetailPreconditions(const FeaturePair& pair, int32_t layers);

bool NeuralGraphLive();  // under GpuLock
// The settle: while an owned graph is live, the structural settle deadline := now + 350 ms and its
// flag raised (the settle tick turns it into one fenced rebuild). True when raised.
bool RaiseStructuralSettle();
void PassParametersChanged();
void PassTopologyChanged();
void ClearPassAllocationFallback();
// Every in-use native record forgets its last working work percent.
void ClearLastWorkingWorkPercent();
// Texture Boost waiting (see ApplySettingsProfile); the caller holds GpuLock and no pair lock.
bool TextureBoostWaiting(bool requested_on);

}  // namespace live

}  // namespace qvn
