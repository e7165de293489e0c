/*
 * Advances configuration saves and the graph teardown in small steps, one call per frame.
 * TickSettledSettings runs the saves, then the structural settle, which may raise a rebuild
 * request, and then acts on GraphTeardownState. That state is the hand-over between ticks: a step
 * is claimed by a compare-exchange out of the expected state, and a condition not yet met puts it
 * back to Requested. The epoch read when a teardown starts is kept until its end, so that a newer
 * request is noticed.
 */
#include "control/settle_tick.h"

#include <atomic>

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/settings_apply.h"
#include "control/settle_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"

namespace qvn {

namespace {

// Read by the tick without a lock, so the table has to be installed before ticking starts.
SettleTickPlatform g_platform{};
// The rebuild epoch the tick's current teardown started for (read when it moved Requested ->
// Working): the completion compares it with the epoch then, so a request that arrives while the
// boundary fences are pending is seen and starts a second teardown.
std::atomic<uint32_t> g_teardown_epoch{0};

bool TrackingClosed() { return ProcessSubmissionTracker().tracking_closed.load() != 0; }
bool MasterEnabled() { return LoadLiveInt(LiveSettings.enabled) != 0; }

bool Save() { return g_platform.save_configuration != nullptr && g_platform.save_configuration(); }
void EnterGpu() {
  if (g_platform.enter_gpu_lock != nullptr) g_platform.enter_gpu_lock();
}
void LeaveGpu() {
  if (g_platform.leave_gpu_lock != nullptr) g_platform.leave_gpu_lock();
}

// Succeeds only if the state is still the expected one, so of two threads trying the same step one
// wins. On failure the state is left as the other thread set it.
bool MoveState(uint32_t from, uint32_t to) { return GraphTeardownState.compare_exchange_strong(from, to); }
// Stores without looking at the current state, so it overrides whatever step was under way.
void Block() { GraphTeardownState.store(kGraphTeardownBlocked); }

// Steps 1 and 2: the deferred save, then the live-control save once it has settled.
void RunSaves() {
  // The flag is taken before the save, so a request made while the file is being written stays set
  // for the next tick.
  if (DeferredSaveRequested.exchange(0) != 0) Save();
  // Checked without the lock first, so that an ordinary frame with nothing pending does not take
  // ConfigFileLock.
  if (LiveControlSave.pending.load() == 0) return;
  bool due = false;
  if (g_platform.enter_config_file_lock != nullptr) g_platform.enter_config_file_lock();
  // Tested again under the lock because a control change may have moved the deadline. With a quiet
  // time of 350 ms, a change at 1000 sets 1350 and another at 1200 moves it to 1550, so a tick at
  // 1400 saves nothing.
  if (LiveControlSave.pending.load() != 0 && SettleClockMs() >= LiveControlSave.deadline_ms.load() &&
      ActiveWrappedCallCount.load() == 0) {
    // Cleared before the file is written: a change that arrives during the save arms it again
    // instead of being wiped out afterwards.
    LiveControlSave.pending.store(0);
    due = true;
  }
  if (g_platform.leave_config_file_lock != nullptr) g_platform.leave_config_file_lock();
  if (!due) return;
  // Runs after the lock is released. A failed save is logged but not armed again here, so the
  // values then last for the session unless a later save succeeds.
  const bool saved = Save();
  WriteLogLine("settled live neural controls: config=%s", saved ? "saved" : "SESSION_ONLY_SAVE_FAILED");
}

// Step 3: a structural edit that stayed quiet until its deadline becomes one rebuild request.
void RunStructuralSettle() {
  // A cheap look without the lock; the same conditions are tested again under it, since an edit or
  // a request may come in between.
  if (StructuralSettle.pending.load() == 0 || GraphTeardownState.load() != kGraphTeardownIdle ||
      SettleClockMs() < StructuralSettle.deadline_ms.load()) {
    return;
  }
  bool start = false;
  LockRebuildRequest();
  // A Frame Generation transition anywhere from Arming to Blocked holds the rebuild back. The edit
  // stays pending and is tried again on the next tick.
  const uint32_t transition = FrameGenerationTransition.state.load();
  if (StructuralSettle.pending.load() != 0 && SettleClockMs() >= StructuralSettle.deadline_ms.load() &&
      GraphTeardownState.load() == kGraphTeardownIdle && !TrackingClosed() &&
      !(transition >= kFrameGenerationArming && transition <= kFrameGenerationBlocked)) {
    StructuralSettle.pending.store(0);
    start = true;
  }
  UnlockRebuildRequest();
  if (!start) return;
  WriteLogLine("Structural Feature-18 settings settled after %llu ms; starting one fenced graph rebuild",
               static_cast<unsigned long long>(kStructuralSettleQuietMs));
  // The master switch is read now, not when the edit was made, so the request carries its current
  // position.
  RequestGraphRebuild(MasterEnabled(), kGraphRebuildLiveModelSettings, false);
}

// The completion rule after a successful fenced release of the teardown of `epoch`.
void CompleteTeardown(uint32_t epoch, uint32_t reason, const char* finished_text, const char* newer_text) {
  // The audit comes before the tracking reset and the finish, so leftover state stops the teardown
  // before the pipeline can be enabled again. For other reasons the audit is skipped.
  if (IsSettingsOrContractRebuild(reason) && !AuditTeardownCleanup()) {
    Block();
    WriteLogLine("settings reconfiguration cleanup was incomplete; QVN remains native-only instead of rebuilding "
                 "over stale Feature-18 state");
    return;
  }
  // Done before the finish, because that call may enable the pipeline again.
  ResetSubmissionTracking();
  bool reenabled = false;
  if (FinishNeuralGraphTeardown(epoch, &reenabled)) {
    // finished_text is used as the format and must contain two string placeholders, the reason and
    // then the pipeline state. newer_text is printed as plain text.
    WriteLogLine(finished_text, GetGraphRebuildReasonName(reason), reenabled ? "ENABLED" : "off");
  } else {
    WriteLogLine("%s", newer_text);
  }
}

bool ReleaseAllFenced() { return g_platform.release_all_fenced != nullptr && g_platform.release_all_fenced(); }

// State Requested, inside GpuLock from step 3 on.
void TickRequestedUnderGpuLock(uint32_t epoch) {
  // On success this returns at once without touching the state, so moving it out of Working is up
  // to the resume hook.
  if (g_platform.resume_retained_graph != nullptr && g_platform.resume_retained_graph()) return;
  // 4. A graph retained by a master disable stays until it resumes or another request clears the
  // mark.
  LockRebuildRequest();
  // The last condition performs the move back to Requested, so it runs only when the retain mark
  // is set and the state is still Working.
  const bool retained = GraphTeardownState.load() == kGraphTeardownWorking &&
                        GraphRebuildRequest.retain_on_disable.load() != 0 &&
                        MoveState(kGraphTeardownWorking, kGraphTeardownRequested);
  UnlockRebuildRequest();
  if (retained) return;
  // 5.
  if (IsTrackingLost()) {
    Block();
    WriteLogLine("neural graph teardown queue tracking became unreliable; owned resources retained and restart "
                 "required");
    return;
  }
  // 6.
  if (!IsNeuralGraphLive()) {
    // With no live graph there is nothing to fence or release, so the request is finished in this
    // same tick.
    ResetSubmissionTracking();
    bool reenabled = false;
    if (FinishNeuralGraphTeardown(epoch, &reenabled)) {
      WriteLogLine("neural graph refresh completed immediately: no owned GPU graph was active; pipeline=%s",
                   reenabled ? "ENABLED" : "off");
    } else {
      WriteLogLine("neural graph refresh found no owned GPU graph, but a newer request was queued");
    }
    return;
  }
  // 7.
  if (!CheckExternalQueueQuiescence(epoch)) {
    // Hands the step back so that the next tick starts over from Requested, including the resume
    // attempt.
    MoveState(kGraphTeardownWorking, kGraphTeardownRequested);
    return;
  }
  // 8.
  bool any_queue = false;
  if (!IsSubmissionTrackingQuiescent(&any_queue)) {
    // The exchange lets the first waiting tick log and keeps the following ones silent while the
    // flag stays set.
    if (TeardownWaitLogged.exchange(1) == 0) {
      WriteLogLine("neural graph teardown waiting for its D3D12 submission queue; native DLSS remains active");
    }
    MoveState(kGraphTeardownWorking, kGraphTeardownRequested);
    return;
  }
  // 9. Nothing was ever submitted: reclaim without a GPU submission.
  if (!any_queue) {
    // The commit check must come first, as it can still return the graph to Requested for a
    // pending resume. If either part fails, the state is left as it stands and nothing is
    // released.
    if (!CheckTeardownCommit() || !MoveState(kGraphTeardownWorking, kGraphTeardownReclaiming)) return;
    // Tracking may have closed since the check at the start of the tick, so it is read again just
    // before the release.
    if (TrackingClosed()) {
      Block();
      return;
    }
    const uint32_t reason = GraphRebuildRequest.requested_reason.load();
    if (!ReleaseAllFenced()) {
      Block();
      WriteLogLine("neural graph teardown blocked during no-submit reclamation; owned resources retained and restart "
                   "required");
      return;
    }
    CompleteTeardown(epoch, reason, "neural graph teardown complete after %s without a GPU submission; pipeline=%s",
                     "neural graph teardown completed without a GPU submission, but a newer request was queued");
    return;
  }
  // 10. A boundary fence on every tracked queue; the release waits until they completed.
  if (!CheckTeardownCommit()) return;
  // Once the fences are signalled the teardown cannot simply be retried, so from here on a failure
  // blocks instead of going back to Requested.
  if (!SignalQueueBoundaryFences(nullptr)) {
    Block();
    WriteLogLine("neural graph teardown could not queue a D3D12 fence; owned resources retained and restart required");
    return;
  }
  if (TrackingClosed() || !MoveState(kGraphTeardownWorking, kGraphTeardownFenceQueued)) {
    Block();
    return;
  }
  // The lock is held just long enough to read the count, which is used only for the log.
  LockSubmissionTracking();
  const uint32_t fences = ProcessSubmissionTracker().boundary_fence_count;
  UnlockSubmissionTracking();
  WriteLogLine("neural graph teardown fence queued on %u D3D12 queue(s)", fences);
}

void TickRequested() {
  if (!MoveState(kGraphTeardownRequested, kGraphTeardownWorking)) return;
  // Read after the step is claimed and kept for TickFenceQueued, which runs on a later tick.
  const uint32_t epoch = GraphRebuildRequest.epoch.load();
  g_teardown_epoch.store(epoch);
  if (TeardownUncertainNgxRelease()) {
    Block();
    WriteLogLine("neural graph teardown blocked by an earlier uncertain NGX release; owned resources retained and "
                 "restart required");
    return;
  }
  EnterGpu();
  // Kept as a separate function so that each of its early returns still comes back to LeaveGpu.
  TickRequestedUnderGpuLock(epoch);
  LeaveGpu();
}

void TickFenceQueued() {
  // Only polls; while a fence is outstanding the state stays FenceQueued and the next tick asks
  // again.
  if (!HaveBoundaryFencesCompleted()) return;
  if (!MoveState(kGraphTeardownFenceQueued, kGraphTeardownReclaiming)) return;
  if (TrackingClosed()) {
    NeuralPipelineArmed.store(0);
    Block();
    return;
  }
  // Uses the epoch stored at the start, not the current one. If the teardown began at epoch 7 and
  // a request raised it to 8 meanwhile, the finish is given 7 and can tell that newer work is
  // queued. The reason, in contrast, is the one recorded now.
  const uint32_t epoch = g_teardown_epoch.load();
  const uint32_t reason = GraphRebuildRequest.requested_reason.load();
  if (!ReleaseAllFenced()) {
    Block();
    WriteLogLine("neural graph teardown blocked after an uncertain NGX release; native DLSS remains active and restart "
                 "is required");
    return;
  }
  CompleteTeardown(epoch, reason,
                   "neural graph teardown complete after %s; QVN handles, pair slots, codecs and retained resources "
                   "reclaimed; pipeline=%s",
                   "neural graph teardown reclaimed the completed graph, but a newer request was queued");
}

}  // namespace

void SetSettleTickPlatform(const SettleTickPlatform& platform) { g_platform = platform; }

bool IsSettingsOrContractRebuild(uint32_t reason) {
  return reason == kGraphRebuildLiveModelSettings || reason == kGraphRebuildOutputContractChange ||
         reason == kGraphRebuildPassModelAllocation;
}

bool CheckTeardownCommit() {
  bool commit = false;
  LockRebuildRequest();
  if (GraphTeardownState.load() == kGraphTeardownWorking) {
    GraphRebuildRequestRecord& r = GraphRebuildRequest;
    const uint32_t epoch = r.epoch.load();
    // An epoch of 0 never counts as a pending resume. Otherwise the mark must be set, the resume
    // must be for this very epoch and the master must be on.
    if (epoch != 0 && r.retain_on_disable.load() != 0 && r.resume_epoch.load() == epoch && MasterEnabled()) {
      MoveState(kGraphTeardownWorking, kGraphTeardownRequested);
    } else {
      // Clearing both under the lock makes the decision final: step 4 of the tick no longer finds
      // this graph retained.
      r.retain_on_disable.store(0);
      r.resume_epoch.store(0);
      commit = true;
    }
  }
  UnlockRebuildRequest();
  return commit;
}

void TickSettledSettings() {
  // Saves come before any look at the teardown, so they still run when the graph is Blocked or
  // tracking has closed.
  RunSaves();
  // Placed before the state is read, so a rebuild requested here can start in the same call.
  RunStructuralSettle();
  // 4. Closed tracking can never prove anything again.
  if (TrackingClosed()) {
    // Disarmed before blocking, and repeated on every tick, since closed tracking is tested ahead
    // of the state.
    NeuralPipelineArmed.store(0);
    Block();
    return;
  }
  // The state may change after this read; the compare-exchange at the start of each step catches
  // that.
  switch (GraphTeardownState.load()) {
    case kGraphTeardownRequested:
      TickRequested();
      break;
    case kGraphTeardownFenceQueued:
      TickFenceQueued();
      break;
    default:  // Idle, Working (another thread's step), Reclaiming and Blocked: nothing this frame
      break;
  }
}

}  // namespace qvn
