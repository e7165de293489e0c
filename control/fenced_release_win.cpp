/*
 * Releases the feature-18 handles held by native records and the Present route and then frees the
 * helpers behind them, or brings a retained graph back instead. ReleaseAllFeature18Fenced keeps a
 * strict order: quiescence check, handle releases, failure check, and only then pools, codec cache
 * and idle pair slots. Failed releases are passed on through FencedReclaimReleaseFailed, not
 * through return values of the release loop. ResumeRetainedGraph releases nothing; it tests and
 * rewrites the rebuild request, teardown state and producer gate under one set of locks.
 */
#include "control/fenced_release.h"

#include <windows.h>
#include <unknwn.h>

#include <cstring>

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/present_route_instance.h"
#include "control/settings_apply/settings_apply.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_admission.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/texture_boost.h"
#include "ngx/thunks/gpu_lock.h"
#include "platform/seh/seh_support.h"

namespace qvn {

FencedReleaseCounters FencedReleaseCount{};

namespace {

// Any other code counts as a failed release and makes the whole pass answer false.
bool IsSuccess(NVSDK_NGX_Result result) { return result == NVSDK_NGX_Result_Success; }

// Clears the record's disabled state and its share of the table's counters.
void ClearDisabledState(NativeFeatureRecord* record) {
  // The counters are lowered only when the record was disabled, so a second call on the same
  // record does not count it down twice.
  if (record->disabled != 0) {
    NativeFeatures.disabled_count.fetch_sub(1);
    if (record->explicit_retry != 0) NativeFeatures.explicit_retry_count.fetch_sub(1);
  }
  record->disabled = 0;
  record->explicit_retry = 0;
  record->retry_epoch = StandaloneRetryEpoch.load();
  record->disable_stage = kStandaloneStageNone;
}

// The Upstream proof after the graph is gone: a settings or contract rebuild starts the record's
// proof over; any other rebuild keeps a parked (failed) contract and with it the record's
// native-only state.
void ResetUpstreamProof(NativeFeatureRecord* record, uint32_t reason) {
  UpstreamContractProver& prover = record->upstream_prover;
  if (IsSettingsOrContractRebuild(reason)) {
    prover = UpstreamContractProver{};
    record->history_reset_pending = 1;
    ClearDisabledState(record);
    return;
  }
  // The prover is cleared field by field here so that its parked contract survives; assigning a
  // fresh prover would lose it.
  prover.candidate = UpstreamContract{};
  prover.match_count = 0;
  prover.candidate_valid = 0;
  prover.proof_reported = 0;
  record->history_reset_pending = 1;
  if (prover.parked_valid == 0) ClearDisabledState(record);
}

void ReleaseRecordGraphs(uint32_t reason) {
  FencedReleaseCounters& c = FencedReleaseCount;
  for (NativeFeatureRecord& record : NativeFeatures.records) {
    if (record.in_use == 0) continue;
    if (record.live_neural_graph != nullptr) {
      void* const neural = record.live_neural_graph;
      const long number = static_cast<long>(c.releases.fetch_add(1) + 1);
      const NVSDK_NGX_Result result = ReleaseFeaturePair(static_cast<NVSDK_NGX_Handle*>(neural));
      if (IsSuccess(result)) {
        c.successes.fetch_add(1);
      } else {
        c.failures.fetch_add(1);
        // A failure does not stop the loop: the remaining handles are still released, and this
        // record forgets its handle too, so a later pass does not release it twice. ReleaseAllBody
        // reads the flag afterwards.
        FencedReclaimReleaseFailed.store(1);
      }
      WriteLogLine("standalone feature 18 release #%ld: native=%p neural=%p result=0x%08X %s successes=%ld "
                   "failures=%ld fenced=yes",
                   number, static_cast<void*>(record.native_handle), neural, static_cast<unsigned>(result),
                   GetNgxResultName(result), static_cast<long>(c.successes.load()),
                   static_cast<long>(c.failures.load()));
    }
    // The graph built on the handle is gone with it.
    record.live_neural_graph = nullptr;
    record.graph_placement = 0;
    ResetUpstreamProof(&record, reason);
    if (record.released != 0) {
      // The game released its feature while the graph was live: the slot becomes free.
      if (record.disabled != 0) ClearDisabledState(&record);
      // A parked contract can leave the record disabled until here; its share of the counters has
      // to be given back before this wipes the flags.
      ZeroNativeFeatureRecord(&record);
    } else {
      record.released = 0;
    }
  }
  // 6. The shared Present-route instance.
  PresentRouteInstance& present = SharedFeature18Instance;
  if (present.handle != nullptr) {
    NVSDK_NGX_Handle* const neural = present.handle;
    const long number = static_cast<long>(c.releases.fetch_add(1) + 1);
    const NVSDK_NGX_Result result = ReleaseFeaturePair(neural);
    if (IsSuccess(result)) {
      c.successes.fetch_add(1);
    } else {
      c.failures.fetch_add(1);
      FencedReclaimReleaseFailed.store(1);
    }
    WriteLogLine("Present feature 18 release #%ld: neural=%p result=0x%08X %s successes=%ld failures=%ld fenced=yes",
                 number, static_cast<void*>(neural), static_cast<unsigned>(result), GetNgxResultName(result),
                 static_cast<long>(c.successes.load()), static_cast<long>(c.failures.load()));
  }
  // The reference clears SharedFeature18Instance itself, also when it held no handle. A pending
  // history reset is dropped with it, since no instance is left to reset.
  present = PresentRouteInstance{};
  SharedPresentRouteInstance.store(nullptr);
  PresentRouteHistoryResetRequest.store(0);
}

void ReleaseComObject(IUnknown* object) {
  if (object != nullptr) GuardedInvoke([&] { object->Release(); });
}

// Destroys every non-null element below the pool's count, reading the count again after each.
template <typename T, size_t N, typename Destroy>
void DestroyPool(T* (&pool)[N], uint32_t& count, Destroy destroy) {
  // The second bound keeps the walk inside the array. Elements are not nulled here;
  // DestroyGpuHelperPools clears pointers and counts together afterwards.
  for (uint32_t i = 0; i < count && i < N; ++i) {
    if (pool[i] != nullptr) destroy(pool[i]);
  }
}

void FreeIdlePairSlots() {
  // SettingsLock comes before FeaturePairLock, as in ResumeRetainedGraph; taking them the other
  // way round in one place could deadlock the two.
  EnterCriticalSection(&SettingsLock);
  EnterCriticalSection(&FeaturePairLock);
  for (FeaturePair& pair : FeaturePairTable) {
    if (!pair.in_use) std::memset(static_cast<void*>(&pair), 0, sizeof pair);
  }
  TextureBoostClaim.store(0);
  LeaveCriticalSection(&FeaturePairLock);
  LeaveCriticalSection(&SettingsLock);
}

bool ReleaseAllBody() {
  // 2. The queue timelines must be quiescent.
  LockSubmissionTracking();
  const bool quiescent = AreQueueTimelinesQuiescent();
  UnlockSubmissionTracking();
  if (!quiescent) return false;
  // 3.
  const uint32_t reason = GraphRebuildRequest.requested_reason.load();
  // An uncertain release from before ends the pass with nothing released.
  if (UncertainNgxReleaseFlag.load() != 0) return false;
  // 4.-7.
  FencedReclaimReleaseFailed.store(0);
  FencedReclaimActive.store(1);
  ReleaseRecordGraphs(reason);
  FencedReclaimActive.store(0);
  // An uncertain release keeps every helper object, temporal graph and codec allocated.
  if (FencedReclaimReleaseFailed.load() != 0 || UncertainNgxReleaseFlag.load() != 0) return false;
  // 8.-11.
  DestroyGpuHelperPools();
  TeardownReleaseStandaloneCodecCache();
  FreeIdlePairSlots();
  return true;
}

}  // namespace

bool ReleaseAllFeature18Fenced() {
  // 1. GpuLock with the thread's depth raised; left, and the reclaim flag lowered, on every way
  // out, also when a structured exception unwinds through the release.
  ThreadState* thread = CurrentThreadState();
  // The depth is taken before entering: a caller already at depth 1 goes to 2 inside and is put
  // back to 1, not to 0.
  const int32_t saved_depth = thread->gpu_lock_depth;
  EnterGpuLock();
  bool released = false;
  InvokeWithCleanup([&] { released = ReleaseAllBody(); },
                    [&] {
                      FencedReclaimActive.store(0);
                      UnwindGpuLockToDepth(thread, saved_depth);
                    });
  return released;
}

void DestroyGpuHelperPools() {
  LockSubmissionTracking();
  // The tracking lock covers just this step and is left before any pooled helper is destroyed.
  ReleaseTicketsAndTimelines();
  UnlockSubmissionTracking();

  RetainedGpuHelperPoolsRecord& p = RetainedGpuHelperPools;
  DestroyPool(p.resources, p.resource_count, [](IUnknown* object) { ReleaseComObject(object); });
  DestroyPool(p.upsamplers, p.upsampler_count, [](Resample2xHelper* h) { DestroyTextureBoostResampler(h); });
  DestroyPool(p.downsamplers, p.downsampler_count, [](Resample2xHelper* h) { DestroyTextureBoostResampler(h); });
  DestroyPool(p.material_lab_helpers, p.material_lab_count,
              [](MaterialLabHelper* h) { StageDestroyHelper(PairHelperKind::kMaterialLab, h); });
  DestroyPool(p.depth_helpers, p.depth_count,
              [](DepthGuideRemapHelper* h) { StageDestroyHelper(PairHelperKind::kDepthGuideRemap, h); });
  DestroyPool(p.environment_branches, p.environment_count,
              [](EnvironmentDetailBranch* h) { StageDestroyHelper(PairHelperKind::kEnvironmentDetail, h); });
  DestroyPool(p.cascades, p.cascade_count,
              [](AdaptiveDetailCascade* h) { StageDestroyHelper(PairHelperKind::kAdaptiveDetailCascade, h); });
  DestroyPool(p.reserved_helpers, p.reserved_count,
              [](ReservedPairHelper* h) { StageDestroyHelper(PairHelperKind::kReservedPairHelper, h); });
  // With the counts at zero, a second call finds no helpers and cannot destroy one twice.
  std::memset(static_cast<void*>(&p), 0, sizeof p);
}

bool ResumeRetainedGraph() {
  // What the resume needs of submission tracking, read under its lock before the inner locks
  // (RebuildRequestLock is innermost).
  SubmissionTracker& t = ProcessSubmissionTracker();
  LockSubmissionTracking();
  const bool fences_outstanding = t.boundary_fence_count != 0;
  UnlockSubmissionTracking();
  // These two flags are atomics and can be read without the tracking lock, unlike the fence count
  // above.
  const bool tracking_doubtful = t.tracking_closed.load() != 0 || t.tracking_unreliable.load() != 0;

  bool resumed = false;
  uint32_t epoch = 0;
  EnterCriticalSection(&SettingsLock);
  EnterCriticalSection(&FeaturePairLock);
  LockRebuildRequest();
  GraphRebuildRequestRecord& r = GraphRebuildRequest;
  epoch = r.epoch.load();
  // A resume_epoch of 0 stands for no request, so epoch 0 is refused. A request for 7 goes on
  // while the epoch is 7 and is ignored once it is 8.
  if (GraphTeardownState.load() == kGraphTeardownWorking && r.retain_on_disable.load() != 0 &&
      r.resume_epoch.load() == epoch && epoch != 0 && LoadLiveInt(LiveSettings.enabled) != 0) {
    bool released_by_game = false;
    // A record the game released gets its slot back only in ReleaseRecordGraphs, so its graph has
    // to go through the teardown.
    for (const NativeFeatureRecord& record : NativeFeatures.records)
      released_by_game = released_by_game || (record.in_use != 0 && record.released != 0);
    const bool cancel = fences_outstanding || UncertainNgxReleaseFlag.load() != 0 || tracking_doubtful ||
                        FrameGenerationTransition.state.load() != kFrameGenerationIdle || released_by_game;
    // Busy changes nothing: the request stays as it is and a later call can try again.
    bool busy = ActiveWrappedCallCount.load() != 0;
    for (FeaturePair& pair : FeaturePairTable)
      busy = busy || (pair.in_use && (pair.lifecycle != kPairIdle || EvaluatingWord(&pair).load() != 0));
    // Cancel outranks busy. Both answer false, but cancel withdraws the request while
    // GraphTeardownState stays at working.
    if (cancel) {
      // The retained graph is torn down normally.
      r.retain_on_disable.store(0);
      r.resume_epoch.store(0);
    } else if (!busy) {
      for (FeaturePair& pair : FeaturePairTable) {
        if (!pair.in_use) continue;
        MarkPairHistoryReset(&pair);
        pair.environment_notice = 0;
      }
      MarkNativeRecordsHistoryReset();
      // The shared Present-route instance resumes without history too.
      if (SharedPresentRouteInstance.load() != nullptr) PresentRouteHistoryResetRequest.store(1);
      // The request is used up and the state set to idle under the same locks as the tests above,
      // so no other holder of them sees a half-resumed graph.
      r.resume_epoch.store(0);
      r.retain_on_disable.store(0);
      r.teardown_reason.store(0);
      r.requested_reason.store(0);
      GraphTeardownState.store(kGraphTeardownIdle);
      NeuralPipelineArmed.store(1);
      // The epoch goes in before the gate opens; the other order would leave the gate open with an
      // old epoch for a moment.
      ProducerGateEpochWord().store(epoch);
      ProducerGateStateWord().store(kProducerGateStateOpen);
      resumed = true;
    }
  }
  UnlockRebuildRequest();
  LeaveCriticalSection(&FeaturePairLock);
  LeaveCriticalSection(&SettingsLock);
  // Logging waits until the three locks are left and uses the copied epoch, because the request
  // may have moved on by then.
  if (resumed) {
    WriteLogLine("master neural pipeline resumed retained graph after disable; temporal histories reset; "
                 "generation=%ld; no resources released",
                 static_cast<long>(static_cast<int32_t>(epoch)));
  }
  return resumed;
}

}  // namespace qvn
