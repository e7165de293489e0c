/*
 * Decides when GPU objects may be let go and moves the shared teardown state accordingly. A drain
 * claims the requested teardown, checks the tracked lists, signals one fence per tracked queue,
 * polls those fences and accepts the result only if the submission counter stood still; any doubt
 * ends in the permanent block. The tracker, the rebuild request, the producer gate words and the
 * Frame Generation transition are shared with other code, so each is changed under its own lock or
 * as an atomic. A teardown outside the drain can use the same building blocks: the quiescence
 * predicate, the producer epochs, the audit and the finishing step.
 */
#include "intercept/submission/queue_quiescence.h"

#include "control/feeder_interop.h"
#include "control/frame_generation_transition.h"
#include "control/graph_teardown_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"
#include "ngx/features/native_feature_table.h"

namespace qvn {

namespace {

// Plain data without a lock of its own, so the table has to be installed before other threads call
// in here. Value-initialised, every entry starts null, and the wrappers below test for that before
// each call.
QuiescencePlatform g_platform{};
// 0 means no override, and RunFrameGenerationDrain then uses kStableBoundaryBudgetMs.
std::atomic<uint32_t> g_drain_budget_override{0};

// The epoch whose external-quiescence line was logged last; a value above 32 bits means none, so
// that every 32-bit teardown epoch (0x80000000 included) is reported once.
constexpr uint64_t kNoReportedEpoch = 1ull << 32;
// Holds 64 bits although epochs have 32, which leaves room for a "none" value that no epoch can
// equal.
std::atomic<uint64_t> g_last_reported_epoch{kNoReportedEpoch};

SubmissionTracker& T() { return ProcessSubmissionTracker(); }
bool IsClosed() { return T().tracking_closed.load() != 0; }

void ReleaseObject(void* object) {
  const SubmissionPlatform& p = CurrentSubmissionPlatform();
  if (p.release != nullptr && object != nullptr) p.release(object);
}
// A missing entry reports failure instead of success, so a boundary that was never signalled is
// not taken for one in flight.
int32_t Signal(void* queue, void* fence, uint64_t value) {
  const SubmissionPlatform& p = CurrentSubmissionPlatform();
  return p.signal != nullptr ? p.signal(queue, fence, value) : kTrackingEFail;
}
// The return value tells whether the fence could be read, not whether it completed. With no table
// entry the read succeeds with 0, which is below the boundary target of 1, so the fence counts as
// still in flight.
bool CompletedValue(void* fence, uint64_t* value) {
  const SubmissionPlatform& p = CurrentSubmissionPlatform();
  if (p.completed_value == nullptr) {
    *value = 0;
    return true;
  }
  return p.completed_value(fence, value);
}

uint64_t NowMs() { return g_platform.now_ms != nullptr ? g_platform.now_ms() : 0; }
void SleepMs(uint32_t ms) {
  if (g_platform.sleep_ms != nullptr) g_platform.sleep_ms(ms);
}
void EnterGpu() {
  if (g_platform.enter_gpu_lock != nullptr) g_platform.enter_gpu_lock();
}
void LeaveGpu() {
  if (g_platform.leave_gpu_lock != nullptr) g_platform.leave_gpu_lock();
}

// Both conditions are needed: a record no longer in use may still carry a graph pointer, and a
// record in use may have no graph yet. Counting and producer classification share this test so
// that they agree on what is live.
bool RecordHoldsGraph(const NativeFeatureRecord& record) {
  return record.in_use != 0 && record.live_neural_graph != nullptr;
}

// Native records in use with a live neural graph (caller holds GpuLock).
uint32_t CountLiveNativeGraphs() {
  const NativeFeatureRecord* records = g_platform.native_records != nullptr ? g_platform.native_records() : nullptr;
  uint32_t live = 0;
  for (size_t i = 0; records != nullptr && i < kNativeFeatureRecordCount; ++i) live += RecordHoldsGraph(records[i]);
  return live;
}

// Caller holds the tracking lock. Setting the count back to 0 is what allows
// SignalQueueBoundaryFences to start again, so this may run only once the fences have completed;
// the wait below calls it, directly or through ReleaseTrackedQueues, after that point.
void EmptyBoundaryFences() {
  SubmissionTracker& t = T();
  for (uint32_t i = 0; i < t.boundary_fence_count && i < kMaxTrackedQueues; ++i) {
    ReleaseObject(t.boundary_fences[i].fence);
    t.boundary_fences[i] = QueueBoundaryFence{};
  }
  t.boundary_fence_count = 0;
}

// Matches the %ld in the waiting line and keeps the sign of the 32-bit value: the missing epoch
// 0x80000000 is logged as -2147483648, while epoch 7 stays 7.
long AsLoggedEpoch(uint32_t epoch) { return static_cast<long>(static_cast<int32_t>(epoch)); }

}  // namespace

// The gate words are passed on as well, because the teardown code reaches them through
// ProducerGateStateWord and ProducerGateEpochWord and not through this table.
void SetQuiescencePlatform(const QuiescencePlatform& platform) {
  g_platform = platform;
  SetProducerGateWords(platform.producer_gate_state, platform.producer_gate_epoch);
}

bool SignalQueueBoundaryFences(uint64_t* counter_out) {
  SubmissionTracker& t = T();
  LockSubmissionTracking();
  // A boundary must start from an empty fence list. Leftovers from a timed-out or failed attempt
  // make the count non-zero, and the call then refuses without touching them.
  bool ok = t.queue_count != 0 && t.boundary_fence_count == 0;
  for (uint32_t i = 0; ok && i < t.queue_count && i < kMaxTrackedQueues; ++i) {
    void* fence = g_platform.create_boundary_fence != nullptr ? g_platform.create_boundary_fence(t.queues[i]) : nullptr;
    if (fence == nullptr) {
      ok = false;
      break;
    }
    // The entry is counted as soon as its fence exists, so a failure on a later queue cannot lose
    // the reference. With three queues and a failure on the third, two fences stay listed and none
    // has been signalled. The target is 1 because each boundary uses new fences that start at 0.
    t.boundary_fences[t.boundary_fence_count++] = QueueBoundaryFence{t.queues[i], fence, 1};
  }
  // Signalling starts only after every queue has its fence. A negative result clears ok, which
  // also ends the loop, so the remaining queues are not signalled.
  for (uint32_t i = 0; ok && i < t.boundary_fence_count; ++i) {
    const QueueBoundaryFence& boundary = t.boundary_fences[i];
    if (Signal(boundary.queue, boundary.fence, boundary.target) < 0) ok = false;
  }
  // Read in the same hold of the lock as the signals. The waiter later compares the counter with
  // this value to learn whether work was submitted after the boundary was placed.
  if (ok && counter_out != nullptr) *counter_out = t.tracked_submission_counter.load();
  UnlockSubmissionTracking();
  return ok;
}

bool HaveBoundaryFencesCompleted(bool* device_removed) {
  SubmissionTracker& t = T();
  bool removed = false;
  LockSubmissionTracking();
  // Starts false for an empty list, since no fences is no proof of completion.
  bool completed = t.boundary_fence_count != 0;
  // Every fence is read, so that a removed device is seen even behind a fence still in flight.
  for (uint32_t i = 0; i < t.boundary_fence_count && i < kMaxTrackedQueues; ++i) {
    const QueueBoundaryFence& boundary = t.boundary_fences[i];
    uint64_t value = 0;
    const bool read = boundary.fence != nullptr && CompletedValue(boundary.fence, &value);
    // UINT64_MAX has to be singled out: as a plain number it is above any target and would pass
    // for completion.
    if (read && value == UINT64_MAX) removed = true;
    if (!read || value == UINT64_MAX || value < boundary.target) completed = false;
  }
  UnlockSubmissionTracking();
  if (device_removed != nullptr) *device_removed = removed;
  return completed;
}

// Afterwards the queue count is 0, so another boundary cannot start until a queue is tracked
// again. The fences go first, while the queues they were signalled on are still referenced.
void ReleaseTrackedQueues() {
  SubmissionTracker& t = T();
  EmptyBoundaryFences();
  for (uint32_t i = 0; i < t.queue_count && i < kMaxTrackedQueues; ++i) {
    ReleaseObject(t.queues[i]);
    t.queues[i] = nullptr;
  }
  t.queue_count = 0;
}

// Each round places a boundary, polls it, then checks the counter under the lock. If the counter
// was 41 at the signal and is 42 after completion, a list may have been submitted behind the
// fence, so the round proves nothing and a new one starts. Must be called without relying on
// tracked queues afterwards: success drops their references.
bool WaitForStableQueueBoundary(uint32_t budget_ms, uint64_t* boundary_out, BoundaryWaitOutcome* outcome) {
  SubmissionTracker& t = T();
  const auto end = [&](BoundaryWaitOutcome how, bool result) {
    if (outcome != nullptr) *outcome = how;
    return result;
  };
  // Taken once, outside the loop, so that all rounds share one budget and steady submissions
  // cannot extend the wait indefinitely.
  const uint64_t start = NowMs();
  for (;;) {
    uint64_t counter = 0;
    if (!SignalQueueBoundaryFences(&counter)) return end(BoundaryWaitOutcome::kNotStarted, false);
    const uint64_t elapsed = NowMs() - start;
    if (elapsed >= budget_ms) return end(BoundaryWaitOutcome::kTimedOut, false);
    // Signalling time is charged too: with a budget of 5000 ms and 20 ms spent so far, this round
    // may poll for 4980 ms. The check above keeps the unsigned subtraction from wrapping.
    const uint64_t remaining = budget_ms - elapsed;
    const uint64_t poll_start = NowMs();
    bool removed = false;
    while (!HaveBoundaryFencesCompleted(&removed)) {
      // A removed device's fence never completes: no point in polling out the budget. Either way
      // the fences stay in the list, so later waits fail until tracking is reset.
      if (removed) return end(BoundaryWaitOutcome::kDeviceRemoved, false);
      if (NowMs() - poll_start >= remaining) return end(BoundaryWaitOutcome::kTimedOut, false);
      SleepMs(1);
    }
    LockSubmissionTracking();
    // Completed fences say nothing about lists the tracker failed to follow, so lost tracking
    // overrides them. The queues and fences are left in place on this path.
    if (IsTrackingLost()) {
      UnlockSubmissionTracking();
      return end(BoundaryWaitOutcome::kTrackingLost, false);
    }
    // Comparison and release happen in one hold of the lock, so the tables cannot change between
    // the proof and the dropping of the references.
    if (t.tracked_submission_counter.load() == counter) {
      if (boundary_out != nullptr) *boundary_out = counter;
      ReleaseTrackedQueues();
      UnlockSubmissionTracking();
      return end(BoundaryWaitOutcome::kStable, true);
    }
    // A tracked list was submitted while the boundary was in flight: new fences, same queues.
    EmptyBoundaryFences();
    UnlockSubmissionTracking();
    if (NowMs() - start >= budget_ms) return end(BoundaryWaitOutcome::kTimedOut, false);
  }
}

// Stricter than a look at the fences alone: a single list that is not retired makes the answer
// false, even one recorded but not yet submitted. The queue flag is written in either case, so a
// caller can tell "nothing tracked" from "tracked and idle".
bool IsSubmissionTrackingQuiescent(bool* any_queue_tracked) {
  SubmissionTracker& t = T();
  LockSubmissionTracking();
  bool quiescent = AreQueueTimelinesQuiescent() && !IsTrackingLost();
  for (uint32_t i = 0; quiescent && i < t.list_count; ++i) quiescent = t.lists[i].retired != 0;
  if (any_queue_tracked != nullptr) *any_queue_tracked = t.queue_count != 0;
  UnlockSubmissionTracking();
  return quiescent;
}

void BlockSubmissionTrackingFailClosed() {
  SubmissionTracker& t = T();
  // The closed flag is set inside RebuildRequestLock because FinishNeuralGraphTeardown tests it
  // under the same lock. Whichever runs second therefore leaves the blocked states in force, and a
  // finishing teardown cannot reopen the gate after the block.
  LockRebuildRequest();
  GraphRebuildRequest.retain_on_disable.store(0);
  GraphRebuildRequest.resume_epoch.store(0);
  t.tracking_closed.exchange(1);
  NeuralPipelineArmed.store(0);
  ProducerGateStateWord().store(kProducerGateStateBlocked);
  GraphTeardownState.store(kGraphTeardownBlocked);
  FrameGenerationTransition.state.store(kFrameGenerationBlocked);
  UnlockRebuildRequest();

  for (uint32_t i = 0; i < t.list_count && i < kMaxTrackedLists; ++i) t.lists[i] = TrackedCommandList{};
  t.list_count = 0;
  // Only the queue references are dropped. The fence entries have their queue pointer cleared
  // below, because it would otherwise outlive the reference taken here.
  for (uint32_t i = 0; i < t.queue_count && i < kMaxTrackedQueues; ++i) {
    ReleaseObject(t.queues[i]);
    t.queues[i] = nullptr;
  }
  t.queue_count = 0;
  // The boundary fences stay referenced and counted: a non-empty list refuses every new boundary,
  // and fences the GPU may still signal are never freed.
  for (QueueBoundaryFence& boundary : t.boundary_fences) boundary.queue = nullptr;
  // Closed, nothing is pending any more: the post-submit proof stops taking its lock.
  UpdateTrackingActiveFlag();
}

// Finishing and re-arming are separate results. An up-to-date teardown with the feature disabled,
// or inside the settings quiet window, returns true with *reenabled false: cleanup is over but the
// pipeline stays off. A newer epoch or closed tracking returns false.
bool FinishNeuralGraphTeardown(uint32_t teardown_epoch, bool* reenabled) {
  bool re = false;
  bool finished = false;
  bool quiet = false;
  LockRebuildRequest();
  GraphRebuildRequest.retain_on_disable.store(0);
  GraphRebuildRequest.resume_epoch.store(0);
  // Closed tracking is permanent, so the blocked states are written again here instead of idle.
  if (IsClosed()) {
    NeuralPipelineArmed.store(0);
    ProducerGateStateWord().store(kProducerGateStateBlocked);
    GraphTeardownState.store(kGraphTeardownBlocked);
  } else {
    GraphRebuildRequest.teardown_reason.store(0);
    GraphTeardownState.store(kGraphTeardownIdle);
    if (teardown_epoch == GraphRebuildRequest.epoch.load()) {
      // Quiet while a settings change is pending and its deadline lies ahead: with the deadline at
      // 1000 and the clock at 900 re-arming waits, at 1000 it no longer does.
      quiet = StructuralSettle.pending.load() != 0 && StructuralSettle.deadline_ms.load() > NowMs();
      // A live-settings read: SettingsLock is never taken inside RebuildRequestLock.
      re = LoadLiveInt(LiveSettings.enabled) != 0 && FrameGenerationTransition.state.load() == kFrameGenerationIdle &&
           !quiet;
      NeuralPipelineArmed.store(re ? 1u : 0u);
      // Cleared only when re-arming. During the quiet window the pending mark has to survive, as
      // it is the record that a rebuild is still owed.
      if (re) StructuralSettle.pending.store(0);
      if (teardown_epoch == GraphRebuildRequest.epoch.load()) {
        // The epoch is stored before the state, so a reader that sees the gate's new state and
        // then loads the epoch finds the one belonging to it. The epoch is compared once more
        // first, to avoid publishing for a request that has just been overtaken.
        ProducerGateEpochWord().store(teardown_epoch);
        ProducerGateStateWord().store(re ? kProducerGateStateOpen : kProducerGateStateClosed);
      }
      if (quiet) {
        WriteLogLine("Reno-style cleanup finished; replacement graph held for the %llu ms settings quiet window",
                     static_cast<unsigned long long>(kStructuralSettleQuietMs));
      }
      finished = true;
    } else {
      // A newer rebuild was requested meanwhile: the next tick starts over.
      NeuralPipelineArmed.store(0);
      // The reason was cleared above on the way to idle, so the newer request's own reason is put
      // back before the teardown is requested again.
      GraphRebuildRequest.teardown_reason.store(GraphRebuildRequest.requested_reason.load());
      uint32_t idle = kGraphTeardownIdle;
      // A compare-exchange from idle, so that a state another thread has set since the store above
      // is not overwritten.
      GraphTeardownState.compare_exchange_strong(idle, kGraphTeardownRequested);
    }
  }
  UnlockRebuildRequest();
  if (reenabled != nullptr) *reenabled = re;
  // Runs after RebuildRequestLock is left, and only when this call really re-armed the pipeline.
  if (finished && re) TeardownRearmFeature18Runtime();
  return finished;
}

// The sources are combined with short-circuit tests under one hold of GpuLock, so the answer
// describes a single moment. It may be called with GpuLock already held, as the drain does,
// because that lock is entered re-entrantly.
bool IsNeuralGraphLive() {
  EnterGpu();
  const bool live = TeardownCodecCacheNodes() != 0 || TeardownRetainedHelperObjects() != 0 ||
                    CountLiveNativeGraphs() != 0 || TeardownPresentRouteInstance();
  LeaveGpu();
  return live;
}

bool ClassifyExternalProducers(bool* in_process, bool* companion, bool* native_d3d11) {
  bool required[kExternalProducerCount] = {false, false, false};
  EnterGpu();
  const NativeFeatureRecord* records = g_platform.native_records != nullptr ? g_platform.native_records() : nullptr;
  for (size_t i = 0; records != nullptr && i < kNativeFeatureRecordCount; ++i) {
    const NativeFeatureRecord& record = records[i];
    if (!RecordHoldsGraph(record)) continue;
    // One record can require several producers: native D3D11 ingress and a universal feed marker
    // are tested independently. A feed marker whose host_mode is neither 0 nor 1 adds no
    // requirement.
    if (record.native_d3d11_ingress != 0) required[kProducerNativeD3D11] = true;
    const FeederInteropMarker& marker = record.interop_marker;
    if (NamesUniversalFeed(marker)) {
      if (marker.host_mode == 0) required[kProducerInProcessFeed] = true;
      if (marker.host_mode == 1) required[kProducerCompanionHost] = true;
    }
  }
  LeaveGpu();
  if (in_process != nullptr) *in_process = required[kProducerInProcessFeed];
  if (companion != nullptr) *companion = required[kProducerCompanionHost];
  if (native_d3d11 != nullptr) *native_d3d11 = required[kProducerNativeD3D11];
  return required[0] || required[1] || required[2];
}

// Acknowledgement needs an exact match. For epoch 7, producers reporting 7 and 6 give false, and
// so would 7 and 8. Producers that fed no live graph are not asked, and with none required the
// answer is true at once.
bool CheckExternalQueueQuiescence(uint32_t teardown_epoch) {
  bool required[kExternalProducerCount];
  if (!ClassifyExternalProducers(&required[0], &required[1], &required[2])) return true;
  bool exported[kExternalProducerCount] = {false, false, false};
  uint32_t acks[kExternalProducerCount] = {kMissingQuiescenceEpoch, kMissingQuiescenceEpoch, kMissingQuiescenceEpoch};
  bool all = true;
  for (uint32_t p = 0; p < kExternalProducerCount; ++p) {
    if (!required[p]) continue;
    uint32_t epoch = kMissingQuiescenceEpoch;
    exported[p] = g_platform.read_quiescence_epoch != nullptr && g_platform.read_quiescence_epoch(p, &epoch);
    if (exported[p]) acks[p] = epoch;
    // A producer without the export never acknowledges, whatever the epoch.
    if (!exported[p] || epoch != teardown_epoch) all = false;
  }
  if (all) {
    // Forgetting the epoch lets the line appear again should the same epoch later stop being
    // acknowledged.
    g_last_reported_epoch.store(kNoReportedEpoch);
    return true;
  }
  // The exchange both tests and records the epoch, so of several concurrent callers with the same
  // epoch only one goes on to log.
  if (g_last_reported_epoch.exchange(teardown_epoch) == teardown_epoch) return false;
  // A missing export is reported ahead of plain waiting, since waiting cannot cure it. One line is
  // written per epoch: if two exports are missing, the first in this order is named.
  if (required[kProducerInProcessFeed] && !exported[kProducerInProcessFeed]) {
    WriteLogLine(
        "neural graph teardown is retaining its in-process QVRL graph: the loaded Quorvane Pipeline has no "
        "queue-quiescence acknowledgement export; install the matching package or restart");
  } else if (required[kProducerCompanionHost] && !exported[kProducerCompanionHost]) {
    WriteLogLine(
        "neural graph teardown is retaining its companion-host QVRL graph: the loaded x64 Quorvane Pipeline host has "
        "no queue-quiescence acknowledgement export; install the matching package or restart");
  } else if (required[kProducerNativeD3D11] && !exported[kProducerNativeD3D11]) {
    WriteLogLine(
        "neural graph teardown is retaining its native D3D11 graph: the loaded ingress has no queue-quiescence "
        "acknowledgement export; install the matching package or restart");
  } else {
    WriteLogLine(
        "neural graph teardown waiting for external queue quiescence: requested_epoch=%ld in_process_required=%d "
        "in_process_ack=%ld companion_required=%d companion_ack=%ld native_d3d11_required=%d "
        "native_d3d11_ack=%ld; native frame remains active",
        AsLoggedEpoch(teardown_epoch), required[0] ? 1 : 0, AsLoggedEpoch(acks[0]), required[1] ? 1 : 0,
        AsLoggedEpoch(acks[1]), required[2] ? 1 : 0, AsLoggedEpoch(acks[2]));
  }
  return false;
}

// All figures are read in one hold of GpuLock and logged after leaving it. Cache nodes, retained
// helper objects and the Present-route instance count towards clean without being printed, so
// clean=NO can appear beside zeros.
bool AuditTeardownCleanup() {
  EnterGpu();
  const uint32_t nodes = TeardownCodecCacheNodes();
  const uint32_t codecs = TeardownCodecCount();
  const uint64_t bytes = TeardownCommittedHelperBytes();
  const uint32_t retained_objects = TeardownRetainedHelperObjects();
  const uint32_t retained_resources = TeardownRetainedResources();
  const bool clean = nodes == 0 && codecs == 0 && bytes == 0 && retained_objects == 0 && retained_resources == 0 &&
                     !TeardownPresentRouteInstance();
  const uint32_t live_neural = CountLiveNativeGraphs();
  const uint32_t live_pairs = TeardownLiveStandalonePairs();
  LeaveGpu();
  WriteLogLine(
      "Reno-style cleanup audit: clean=%s liveNeural=%u livePairs=%u retainedResources=%u codecs=%u codecBytes=%llu",
      clean ? "yes" : "NO", live_neural, live_pairs, retained_resources, codecs, static_cast<unsigned long long>(bytes));
  return clean && live_neural == 0 && live_pairs == 0;
}

bool IsValidatedPresentOwnerCurrent(const ValidatedPresentOwner& owner) {
  const FrameGenerationTransitionRecord& fg = FrameGenerationTransition;
  // An empty owner is refused first, since its null and zero fields could compare equal to a
  // transition that has been cleared.
  if (owner.owner_swapchain == nullptr || owner.token == 0) return false;
  if (fg.state.load() != kFrameGenerationCommitting) return false;
  const PresentSwapchainSnapshot& s = owner.owner_snapshot;
  return owner.drain_kind == fg.drain_kind.load() && owner.owner_swapchain == fg.owner_swapchain.load() &&
         owner.owner_thread == fg.owner_thread.load() && owner.token == fg.token.load() &&
         owner.owner_generation == fg.owner_generation.load() && s.swapchain == fg.snapshot_swapchain.load() &&
         s.window == fg.snapshot_window.load() && s.device == fg.snapshot_device.load() &&
         s.native_device == fg.snapshot_native_device.load() && s.width == fg.snapshot_width.load() &&
         s.height == fg.snapshot_height.load();
}

bool MatchesPresentOwnerSnapshot(const PresentSourceFacts& source, const PresentOwnerSnapshot& snapshot,
                                 uint32_t contract_width, uint32_t contract_height, uint32_t observed_width,
                                 uint32_t observed_height) {
  // A snapshot without a host device holds no captured owner. BlockFrameGenerationDrain stores
  // such an empty one, after which every comparison fails here.
  if (snapshot.host_device == nullptr || snapshot.root_window != source.root_window) return false;
  // Once the snapshot has a native device, that alone decides and a differing host device is
  // ignored; the host device is only the fallback.
  if (snapshot.native_device != 0 ? snapshot.native_device != source.native_device
                                  : snapshot.host_device != source.host_device) {
    return false;
  }
  const uint32_t w = source.back_buffer_width;
  const uint32_t h = source.back_buffer_height;
  // Each dimension falls back by itself: a contract of 3840x0 with a 2560x1440 snapshot is
  // compared as 3840x1440. With a contract of 3840x2160 and a 1920x1080 snapshot, a 1920x1080
  // source still matches through the snapshot size.
  const uint32_t contract_w = contract_width > 0 ? contract_width : snapshot.width;
  const uint32_t contract_h = contract_height > 0 ? contract_height : snapshot.height;
  return (w == contract_w && h == contract_h) || (w == snapshot.width && h == snapshot.height) ||
         (observed_width > 0 && observed_height > 0 && w == observed_width && h == observed_height);
}

// Takes the transition lock, the outermost in the lock order, so a caller must have left GpuLock
// and the tracking lock first. That is why the drain carries its block reason out of its locked
// sections before calling this.
void BlockFrameGenerationDrain(const char* reason) {
  if (g_platform.enter_transition_lock != nullptr) g_platform.enter_transition_lock();
  LockSubmissionTracking();
  BlockSubmissionTrackingFailClosed();
  UnlockSubmissionTracking();
  FrameGenerationTransitionRecord& fg = FrameGenerationTransition;
  ClearFrameGenerationOwner(fg);
  fg.drain_kind.store(0);
  if (g_platform.enter_present_owner_lock != nullptr) g_platform.enter_present_owner_lock();
  PresentOwnerRecord = PresentOwnerSnapshot{};
  if (g_platform.leave_present_owner_lock != nullptr) g_platform.leave_present_owner_lock();
  WriteLogLine("Frame Generation topology drain blocked: %s; old QVN graph retained for safety and restart required",
               reason);
  if (g_platform.leave_transition_lock != nullptr) g_platform.leave_transition_lock();
}

void RunFrameGenerationDrain(const char* drain_name) {
  constexpr const char* kNoProof = "a recorded QVN command list has no post-submit proof";
  uint32_t requested = kGraphTeardownRequested;
  // Only the requested state can be claimed. The compare-exchange makes this thread the sole owner
  // of the teardown; any other state means someone else is partway through one.
  if (!GraphTeardownState.compare_exchange_strong(requested, kGraphTeardownWorking)) {
    BlockFrameGenerationDrain("neural teardown was already in another lifecycle");
    return;
  }
  const uint32_t epoch = GraphRebuildRequest.epoch.load();
  if (TeardownUncertainNgxRelease()) {
    BlockFrameGenerationDrain("an earlier NGX release is uncertain");
    return;
  }
  EnterGpu();
  if (!IsNeuralGraphLive()) {
    // Without a live graph no submission can be using one, so tracking is reset instead of waited
    // for, and the ordinary finishing step decides about re-arming.
    ResetSubmissionTracking();
    bool reenabled = false;
    FinishNeuralGraphTeardown(epoch, &reenabled);
    FrameGenerationTransition.state.store(kFrameGenerationDrained);
    WriteLogLine("Frame Generation %s drain complete: no QVN graph was active; rearm deferred until finish-Present",
                 drain_name);
    LeaveGpu();
    return;
  }

  SubmissionTracker& t = T();
  const char* block = nullptr;
  uint32_t submitted = 0;
  LockSubmissionTracking();
  if (IsTrackingLost()) {
    block = kNoProof;
  } else {
    for (uint32_t i = 0; i < t.list_count; ++i) {
      const TrackedCommandList& entry = t.lists[i];
      if (entry.retired != 0) continue;
      // Recorded into but never submitted: nothing can prove when the GPU is done with it.
      if (entry.submission_count == 0) {
        block = kNoProof;
        break;
      }
      ++submitted;
    }
    // Lists were submitted but no queue is known to signal a fence on, so their completion cannot
    // be shown. Two submitted lists with no queue block here; with no outstanding list, an empty
    // queue table is fine.
    if (block == nullptr && submitted != 0 && t.queue_count == 0) block = kNoProof;
  }
  const uint32_t queues = t.queue_count;
  UnlockSubmissionTracking();
  if (block != nullptr) {
    LeaveGpu();
    BlockFrameGenerationDrain(block);
    return;
  }

  // Serves as the boundary when no queue is tracked: every list was found retired, so there is
  // nothing to wait for. Otherwise the wait replaces it with the counter it proved stable.
  uint64_t boundary = t.tracked_submission_counter.load();
  if (queues != 0) {
    GraphTeardownState.store(kGraphTeardownFenceQueued);
    const uint32_t override_ms = g_drain_budget_override.load();
    if (!WaitForStableQueueBoundary(override_ms != 0 ? override_ms : kStableBoundaryBudgetMs, &boundary)) {
      LeaveGpu();
      BlockFrameGenerationDrain("D3D12 queues did not reach a stable boundary fence within 5000 ms");
      return;
    }
  }
  // The boundary value and its flag are stored before the drained state, so code that observes the
  // drained state also finds the boundary it refers to.
  DrainBoundaryValue.store(boundary);
  FrameGenerationTransition.boundary_fence.store(1);
  FrameGenerationTransition.state.store(kFrameGenerationDrained);
  WriteLogLine(
      "Frame Generation %s drain complete: submitted_lists=%u queues=%u; queue references released; old QVN graph "
      "retained until post-Present Reset/destroy proof",
      drain_name, submitted, queues);
  LeaveGpu();
}

namespace testing {
// Tests pass a small value to reach the timeout path quickly; it is read anew at each drain.
void SetDrainBoundaryBudgetForTest(uint32_t budget_ms) { g_drain_budget_override.store(budget_ms); }
void ResetExternalQuiescenceReportForTest() { g_last_reported_epoch.store(kNoReportedEpoch); }
}  // namespace testing

}  // namespace qvn
