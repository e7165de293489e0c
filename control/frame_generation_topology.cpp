/*
 * Carries the neural graph across a swapchain replacement in two halves joined by one shared
 * transition record. The destroy half saves the confirmed Present owner's identity, closes the
 * recording gate under a new epoch and drains the queues to a boundary value. The commit half
 * claims the drained state from a finished Present, checks that the boundary and the claimed
 * identity still hold, then releases the old graph and settles. The transition lock may be free
 * while the commit waits for queues, so the commit works from a copied owner and checks that copy
 * again each time it retakes the lock.
 */
#include "control/frame_generation_topology.h"

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/present_events.h"
#include "control/settle_tick.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"

namespace qvn {

namespace {

TopologyTransitionPlatform g_platform{};

FrameGenerationTransitionRecord& T() { return FrameGenerationTransition; }

void EnterTransition() {
  if (g_platform.enter_transition_lock != nullptr) g_platform.enter_transition_lock();
}
void LeaveTransition() {
  if (g_platform.leave_transition_lock != nullptr) g_platform.leave_transition_lock();
}
void EnterPresentOwner() {
  if (g_platform.enter_present_owner_lock != nullptr) g_platform.enter_present_owner_lock();
}
void LeavePresentOwner() {
  if (g_platform.leave_present_owner_lock != nullptr) g_platform.leave_present_owner_lock();
}
void EnterGpu() {
  if (g_platform.enter_gpu_lock != nullptr) g_platform.enter_gpu_lock();
}
void LeaveGpu() {
  if (g_platform.leave_gpu_lock != nullptr) g_platform.leave_gpu_lock();
}
// With no clock both ends of an interval read 0, so the long-wait line never comes due.
uint64_t NowMs() { return g_platform.now_ms != nullptr ? g_platform.now_ms() : 0; }
uint32_t ThreadId() { return g_platform.current_thread_id != nullptr ? g_platform.current_thread_id() : 0; }

// The output is emptied before any test, so a failed query cannot leave an earlier identity
// behind. The null test comes first and keeps a null swapchain away from the platform.
bool Query(hostabi::swapchain* swapchain, PresentOwnerSnapshot* out) {
  *out = PresentOwnerSnapshot{};
  return swapchain != nullptr && g_platform.query_identity != nullptr && g_platform.query_identity(swapchain, out);
}
// Without the entry a pre-destruction transition cannot pass the commit's identity check and stays
// in Drained.
bool MatchesCapturedSource(hostabi::swapchain* swapchain) {
  return g_platform.matches_captured_present_source != nullptr && g_platform.matches_captured_present_source(swapchain);
}
bool NativeFrameGenerationAffected() {
  return g_platform.native_frame_generation_affected != nullptr && g_platform.native_frame_generation_affected();
}
// A missing entry reads as a failed release, which blocks the commit instead of resuming beside
// objects that were not released.
bool ReleaseAllFenced() { return g_platform.release_all_fenced != nullptr && g_platform.release_all_fenced(); }

bool MasterEnabled() { return LoadLiveInt(LiveSettings.enabled) != 0; }

// The expected value is a by-value copy, so the state found on failure is dropped. The strong form
// does not fail spuriously: false means the state really was something other than `from`.
bool CompareExchangeState(uint32_t from, uint32_t to) { return T().state.compare_exchange_strong(from, to); }

// Caller holds the transition lock: no owner (thread, swapchain, token, identity).
void ClearOwner() { ClearFrameGenerationOwner(T()); }

// Caller holds the transition lock: a claimed owner stops counting (destroyed, or its identity
// failed the commit's checks); the next Present claims a fresh one.
void InvalidateOwner() {
  // The generation is part of the copied owner, so a copy taken before this point differs from the
  // record even if the same swapchain and thread claim it again.
  T().owner_generation.fetch_add(1);
  ClearOwner();
}

// Under PresentOwnerLock: the confirmed owner and the candidate forget `swapchain`.
void ClearOwnerRecordsNaming(hostabi::swapchain* swapchain) {
  EnterPresentOwner();
  PresentOwnerConfirmation& owners = PresentOwnerConfirmed;
  if (owners.confirmed.swapchain == swapchain) owners.confirmed = PresentOwnerSnapshot{};
  if (owners.candidate.swapchain == swapchain) {
    owners.candidate = PresentOwnerSnapshot{};
    // The count belongs to the candidate and has to go with it, or the next candidate would start
    // with credit it did not earn.
    owners.count = 0;
  }
  LeavePresentOwner();
}

// Caller holds the transition lock, state Committing: the owner the commit validated.
ValidatedPresentOwner CopyValidatedOwner() {
  // Each load is atomic on its own but the group is not; the lock is what makes this one
  // consistent owner.
  const FrameGenerationTransitionRecord& t = T();
  ValidatedPresentOwner owner{};
  owner.owner_swapchain = t.owner_swapchain.load();
  owner.owner_thread = t.owner_thread.load();
  owner.token = t.token.load();
  owner.owner_generation = t.owner_generation.load();
  owner.drain_kind = t.drain_kind.load();
  // Filled by position: swapchain, window, device, native device, width, height. The first four
  // are all void pointers, so reordering the struct would swap them without a compile error.
  owner.owner_snapshot = {t.snapshot_swapchain.load(), t.snapshot_window.load(),  t.snapshot_device.load(),
                          t.snapshot_native_device.load(), t.snapshot_width.load(), t.snapshot_height.load()};
  return owner;
}

// The native device is a pointer in the transition record and a 64-bit integer in the owner
// snapshot; the conversion lets the claimed identity be compared with a freshly queried one.
PresentOwnerSnapshot AsOwnerSnapshot(const PresentSwapchainSnapshot& s) {
  return PresentOwnerSnapshot{s.swapchain, s.window, s.device,
                              static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s.native_device)), s.width, s.height};
}

// The commit's later tries: still validated, back to Drained so that the next finished Present
// tries again. True when it went back.
bool RetryCommit(const ValidatedPresentOwner& owner) {
  EnterTransition();
  // The check and the step back share one hold of the lock, so a destroy cannot invalidate the
  // owner between them. When the owner is no longer current the state is left alone, since another
  // path has already dealt with it.
  const bool current = IsValidatedPresentOwnerCurrent(owner);
  if (current) CompareExchangeState(kFrameGenerationCommitting, kFrameGenerationDrained);
  LeaveTransition();
  return current;
}

// The commit's blocks: only while the owner it validated is still current.
void BlockCommit(const ValidatedPresentOwner& owner, const char* reason) {
  EnterTransition();
  // Without this test a commit overtaken by a destroy could permanently block a transition that is
  // already waiting for its next owner.
  if (IsValidatedPresentOwnerCurrent(owner)) BlockFrameGenerationDrain(reason);
  LeaveTransition();
}

// The line of a transition that has waited too long for its replacement swapchain: written once,
// when the wait reached kReplacementWaitReportMs and no replacement owner is claimed.
void ReportLongReplacementWait() {
  FrameGenerationTransitionRecord& t = T();
  // These first reads take no lock and only filter out the common case.
  const uint32_t state = t.state.load();
  if (state != kFrameGenerationDrained && state != kFrameGenerationCommitting) return;
  if (t.waiting.load() == 0 || t.wait_reported.load() != 0 || t.owner_swapchain.load() != nullptr) return;
  // With a start of 1000 and a clock of 31000 the wait is 30000 ms, which reaches the limit and
  // prints as 30 s; at 30999 it is 29999 ms and nothing is written.
  const uint64_t waited = NowMs() - t.waiting_since_ms.load();
  if (waited < kReplacementWaitReportMs) return;
  EnterTransition();
  // The conditions are tested again under the lock because an owner may have been claimed since.
  // The exchange comes last, so the once-only mark is used up only when the line is really due,
  // and by one thread.
  const bool due = (t.state.load() == kFrameGenerationDrained || t.state.load() == kFrameGenerationCommitting) &&
                   t.waiting.load() != 0 && t.owner_swapchain.load() == nullptr && t.wait_reported.exchange(1) == 0;
  const long number = static_cast<long>(t.transition_counter.load());
  LeaveTransition();
  if (!due) return;
  WriteLogLine(
      "Frame Generation topology transition #%ld still waits for its replacement swapchain after %llu s: no Present "
      "matching the destroyed Present owner's window, device and size has finished; the neural pipeline stays off "
      "and the game keeps its native DLSS output until one does",
      number, static_cast<unsigned long long>(waited / 1000));
}

}  // namespace

// The table is a plain struct replaced without a lock, so it has to be installed before any
// swapchain event can reach the functions here.
void SetTopologyTransitionPlatform(const TopologyTransitionPlatform& platform) { g_platform = platform; }

// Arming and draining run inside the destroy event with the transition lock held throughout, so a
// commit on another thread waits at the lock and then sees the drain's outcome rather than a state
// in the middle.
void RunFrameGenerationDestroySwapchain(hostabi::swapchain* swapchain, bool resize, bool ready) {
  // 4.
  if (!ready || swapchain == nullptr) return;
  // 5. Native Frame Generation owns the topology: nothing is armed.
  if (NativeFrameGenerationAffected()) {
    ClearOwnerRecordsNaming(swapchain);
    return;
  }
  // 6.
  FrameGenerationTransitionRecord& t = T();
  EnterTransition();
  const uint32_t state = t.state.load();
  if ((state == kFrameGenerationDrained || state == kFrameGenerationCommitting) &&
      t.owner_swapchain.load() == swapchain) {
    // A commit may be waiting for queues without the lock at this moment; raising the generation
    // makes its copied owner stale, so it gives up when it checks again.
    InvalidateOwner();
    // Only a commit in flight has to step back. From Drained the exchange fails and changes
    // nothing.
    CompareExchangeState(kFrameGenerationCommitting, kFrameGenerationDrained);
    ClearOwnerRecordsNaming(swapchain);
    WriteLogLine(
        "Frame Generation validated Present owner was destroyed while old QVN command-list proof was pending; "
        "pointer/thread/token cleared for retargeting and retained graph left intact");
  } else if (state == kFrameGenerationSettling) {
    // By Settling the commit has finished with the old graph, so there is nothing to drain and
    // only the Present records must drop the pointer.
    ClearOwnerRecordsNaming(swapchain);
  } else if (state == kFrameGenerationIdle && (MasterEnabled() || IsNeuralGraphLive())) {
    PresentOwnerSnapshot identity{};
    bool captured = false;
    if (Query(swapchain, &identity)) {
      EnterPresentOwner();
      PresentOwnerConfirmation& owners = PresentOwnerConfirmed;
      if (owners.confirmed.swapchain != nullptr && SamePresentOwner(owners.confirmed, identity)) {
        // The identity moves from the confirmed slot to the destruction snapshot in one hold of
        // the lock. It can still be put back if arming is refused.
        PresentOwnerRecord = identity;
        owners.confirmed = PresentOwnerSnapshot{};
        captured = true;
      }
      LeavePresentOwner();
    }
    if (captured) {
      if (ArmFrameGenerationTransition(kDrainPreDestruction, resize, nullptr)) {
        CompareExchangeState(kFrameGenerationArmed, kFrameGenerationDraining);
        t.drain_kind.store(kDrainPreDestruction);
        ClearOwner();
        RunFrameGenerationDrain("pre-destruction");
        // The drain reports its result through the state. If it did not reach Drained, the wait
        // never starts and no long-wait line follows.
        if (t.state.load() == kFrameGenerationDrained) {
          // The time is stored before the flag, because the long-wait check reads both without the
          // lock; the other order could pair a set flag with a start time of 0 and report a huge
          // wait.
          t.waiting_since_ms.store(NowMs());
          t.waiting.store(1);
        }
      } else {
        RollBackPresentOwnerCapture(swapchain);
      }
    } else {
      // Not the confirmed owner: nothing is armed, and no record may keep naming a destroyed
      // swapchain (a new one at the same address would otherwise inherit its count).
      ClearOwnerRecordsNaming(swapchain);
    }
  }
  LeaveTransition();
}

// Idle is claimed before anything else, so a second call returns false without touching the epoch,
// the gate or the counter.
bool ArmFrameGenerationTransition(uint32_t origin, bool resize, uint32_t* transition_number) {
  FrameGenerationTransitionRecord& t = T();
  EnterTransition();
  // 1.
  if (!CompareExchangeState(kFrameGenerationIdle, kFrameGenerationArming)) {
    LeaveTransition();
    return false;
  }
  // 2.
  t.boundary_fence.store(0);
  // The old proof is dropped as a whole. The commit accepts a non-zero boundary flag as evidence
  // of a drain, so a leftover one would stand in for a drain that never ran.
  DrainBoundaryValue.store(0);
  ClearOwner();
  t.drain_kind.store(origin);
  t.waiting.store(0);
  t.waiting_since_ms.store(0);
  t.wait_reported.store(0);
  // The addition returns the old value, so a counter of 0 gives transition number 1.
  const uint32_t number = t.transition_counter.fetch_add(1) + 1;
  // 3. Recording is gated from here on.
  LockRebuildRequest();
  // A graph retained for a later resume, or a resume already requested, is cancelled here because
  // the transition is going to release that graph.
  GraphRebuildRequest.retain_on_disable.store(0);
  GraphRebuildRequest.resume_epoch.store(0);
  // Kept for the settle's log line only; the settle reads the live setting again to decide whether
  // to re-arm.
  t.desired_at_arm.store(MasterEnabled() ? 1u : 0u);
  GraphRebuildRequest.requested_reason.store(kGraphRebuildFrameGenerationTransition);
  NeuralPipelineArmed.store(0);
  TeardownWaitLogged.store(0);
  const uint32_t epoch = GraphRebuildRequest.epoch.fetch_add(1) + 1;
  // The gate closes before the new epoch is published, so a reader that sees the new epoch first
  // does not then find the gate still open from the old one.
  ProducerGateStateWord().store(kProducerGateStateClosed);
  ProducerGateEpochWord().store(epoch);
  // 4. The teardown: claimed, shared while only requested, refused while another one works.
  uint32_t teardown = kGraphTeardownIdle;
  // On failure the exchange writes the state it found into `teardown`, which the next branch
  // tests. Idle is claimed with this reason, Requested is shared and keeps its earlier reason, and
  // anything else refuses the transition.
  if (GraphTeardownState.compare_exchange_strong(teardown, kGraphTeardownRequested)) {
    GraphRebuildRequest.teardown_reason.store(kGraphRebuildFrameGenerationTransition);
  } else if (teardown != kGraphTeardownRequested) {
    // The rebuild lock is last in the lock order, so it is let go before calling into the block.
    UnlockRebuildRequest();
    BlockFrameGenerationDrain("an ordinary neural teardown already owned graph/fence lifetime");
    LeaveTransition();
    return false;
  }
  UnlockRebuildRequest();
  // 5.
  const bool armed = CompareExchangeState(kFrameGenerationArming, kFrameGenerationArmed);
  if (armed) {
    WriteLogLine(
        "Frame Generation topology transition #%ld armed at primary swapchain destruction: resize=%s neural "
        "recording gated until the replacement Present",
        static_cast<long>(number), resize ? "yes" : "no");
    if (transition_number != nullptr) *transition_number = number;
  }
  LeaveTransition();
  return armed;
}

void RollBackPresentOwnerCapture(hostabi::swapchain* swapchain) {
  EnterPresentOwner();
  if (PresentOwnerRecord.swapchain == swapchain) {
    // An owner confirmed in the meantime wins; the snapshot is emptied either way.
    if (PresentOwnerConfirmed.confirmed.swapchain == nullptr) PresentOwnerConfirmed.confirmed = PresentOwnerRecord;
    PresentOwnerRecord = PresentOwnerSnapshot{};
  }
  LeavePresentOwner();
}

void CommitReplacementPresent(hostabi::swapchain* swapchain, uint32_t token) {
  ReportLongReplacementWait();
  FrameGenerationTransitionRecord& t = T();
  // 1. Only the latest claim of the owner thread, on the owner swapchain.
  if (token == 0 || swapchain == nullptr) return;
  EnterTransition();
  // The state exchange is the last test, so a Present from another thread, or one with an outdated
  // token, leaves the transition untouched.
  const bool claimed = t.state.load() == kFrameGenerationDrained && t.owner_swapchain.load() == swapchain &&
                       t.snapshot_swapchain.load() == swapchain && t.owner_thread.load() == ThreadId() &&
                       t.token.load() == token &&
                       CompareExchangeState(kFrameGenerationDrained, kFrameGenerationCommitting);
  const ValidatedPresentOwner owner = claimed ? CopyValidatedOwner() : ValidatedPresentOwner{};
  LeaveTransition();
  if (!claimed) return;

  // 2. The boundary the drain proved must still hold, with nothing recorded since.
  SubmissionTracker& tracker = ProcessSubmissionTracker();
  // Remembered so that step 4 can tell whether a graph appeared or vanished after the proof was
  // made. Without a live graph there is nothing to release and the queue proof is skipped.
  const bool live = IsNeuralGraphLive();
  if (live) {
    if (t.boundary_fence.load() == 0) {
      BlockCommit(owner, "the replacement Present lacks a completed boundary fence");
      return;
    }
    bool queues = false;
    bool quiescent = IsSubmissionTrackingQuiescent(&queues);
    uint64_t boundary = DrainBoundaryValue.load();
    uint64_t counter = tracker.tracked_submission_counter.load();
    if (queues) {
      uint64_t fresh = 0;
      if (!WaitForStableQueueBoundary(kStableBoundaryBudgetMs, &fresh)) {
        BlockCommit(owner, "post-Present D3D12 queues did not reach a stable fence within 5000 ms");
        return;
      }
      EnterTransition();
      const bool current = IsValidatedPresentOwnerCurrent(owner);
      // Step 5 compares the submission counter with this value. It is stored only while the owner
      // is current, so an overtaken commit cannot overwrite the boundary of a later claim.
      if (current) DrainBoundaryValue.store(fresh);
      LeaveTransition();
      if (!current) return;
      boundary = fresh;
      quiescent = IsSubmissionTrackingQuiescent(&queues);
      counter = tracker.tracked_submission_counter.load();
    }
    // With a boundary of 120 and a counter of 120, quiescent tracking passes and anything else
    // retries. A counter of 122 retries while `queues` is set, and blocks when it is clear,
    // because nothing will prove the two extra submissions.
    if (!quiescent || counter > boundary) {
      if (counter == boundary || queues) {
        // The step back runs first, so the state returns to Drained whether or not the line was
        // already written.
        if (RetryCommit(owner) && TeardownWaitLogged.exchange(1) == 0) {
          WriteLogLine(
              "Frame Generation replacement Present completed; old QVN graph retained while waiting for command-list "
              "Reset/destroy proof");
        }
      } else {
        BlockCommit(owner, "a post-boundary submission has no queue fence proof");
      }
      return;
    }
  }

  // 3. The finishing swapchain is still the owner it claimed to be.
  EnterTransition();
  if (!IsValidatedPresentOwnerCurrent(owner)) {
    LeaveTransition();
    return;
  }
  PresentOwnerSnapshot identity{};
  // The back buffer must have exactly the recorded DLSS output size: 3840x2160 against 3840x2160
  // passes, a 2560x1440 back buffer does not, and a zero size never does.
  const uint32_t width = LastNativeDlssContract.output_width.load();
  const uint32_t height = LastNativeDlssContract.output_height.load();
  const bool valid = Query(swapchain, &identity) && SamePresentOwner(identity, AsOwnerSnapshot(owner.owner_snapshot)) &&
                     width > 0 && height > 0 && width == identity.width && height == identity.height &&
                     (owner.drain_kind != kDrainPreDestruction || MatchesCapturedSource(swapchain));
  if (!valid) {
    // A mismatch is not a block: the claim is dropped and a later Present may claim again.
    InvalidateOwner();
    CompareExchangeState(kFrameGenerationCommitting, kFrameGenerationDrained);
    LeaveTransition();
    return;
  }
  // 4.
  if (IsNeuralGraphLive() != live) {
    BlockFrameGenerationDrain("owned graph presence changed before the validated commit");
    LeaveTransition();
    return;
  }
  // 5. The fenced release of the old graph.
  if (live) {
    EnterGpu();
    const bool siblings = CheckExternalQueueQuiescence(GraphRebuildRequest.epoch.load());
    LeaveGpu();
    bool queues = false;
    const bool quiescent = siblings && IsSubmissionTrackingQuiescent(&queues);
    // A submission made since step 2 shows up here as a counter that differs from the boundary,
    // and sends the commit back to Drained with the graph untouched.
    if (!quiescent || queues || tracker.tracked_submission_counter.load() != DrainBoundaryValue.load()) {
      CompareExchangeState(kFrameGenerationCommitting, kFrameGenerationDrained);
      LeaveTransition();
      return;
    }
    // Set before the release starts, so a rebuild request arriving meanwhile does not find Idle
    // and cannot claim a second teardown.
    GraphTeardownState.store(kGraphTeardownReclaiming);
    // A release that reports success but leaves a live graph counts as uncertain too.
    if (!ReleaseAllFenced() || IsNeuralGraphLive()) {
      BlockFrameGenerationDrain("the terminally fenced feature-18 release was uncertain");
      LeaveTransition();
      return;
    }
    // Reset only after a certain release, since the checks above depend on the tracked state.
    ResetSubmissionTracking();
    t.boundary_fence.store(0);
    // The transition is not Idle: the pipeline stays disarmed and the gate closed.
    FinishNeuralGraphTeardown(GraphRebuildRequest.epoch.load(), nullptr);
  }
  // 6. The replacement is the confirmed owner from now on.
  EnterPresentOwner();
  // Taken straight from the validated identity, so destroying this swapchain can arm the next
  // transition without a new round of confirmation.
  PresentOwnerConfirmed.confirmed = AsOwnerSnapshot(owner.owner_snapshot);
  PresentOwnerConfirmed.candidate = PresentOwnerConfirmed.confirmed;
  PresentOwnerConfirmed.count = 2;
  if (owner.drain_kind == kDrainPreDestruction) PresentOwnerRecord = PresentOwnerSnapshot{};
  LeavePresentOwner();
  ClearOwner();
  t.drain_kind.store(0);
  if (!CompareExchangeState(kFrameGenerationCommitting, kFrameGenerationSettling)) {
    LeaveTransition();
    return;
  }
  t.waiting.store(0);
  LeaveTransition();
  // Runs after the lock is released and before the settle, which then reads the enabled setting as
  // the tick left it.
  TickSettledSettings();
  SettleFrameGenerationTransition();
}

bool SettleFrameGenerationTransition() {
  FrameGenerationTransitionRecord& t = T();
  EnterTransition();
  LockRebuildRequest();
  // Unlocks in the reverse order of locking; each exit below has to pass through it exactly once.
  const auto leave = [](bool result) {
    UnlockRebuildRequest();
    LeaveTransition();
    return result;
  };
  // 1.
  if (t.state.load() != kFrameGenerationSettling) return leave(false);
  // 2.
  if (ProcessSubmissionTracker().tracking_closed.load() != 0 || GraphTeardownState.load() == kGraphTeardownBlocked) {
    NeuralPipelineArmed.store(0);
    t.state.store(kFrameGenerationBlocked);
    return leave(false);
  }
  // 3. A teardown still runs: the next frame tries again.
  if (GraphTeardownState.load() != kGraphTeardownIdle) {
    NeuralPipelineArmed.store(0);
    return leave(false);
  }
  // 4.
  const bool enabled = MasterEnabled();
  // The current setting decides, not the one sampled at arming: switched off during the
  // transition, the pipeline stays disarmed and the gate closed, yet the state still returns to
  // Idle.
  NeuralPipelineArmed.store(enabled ? 1u : 0u);
  const bool desired = t.desired_at_arm.exchange(0) != 0;
  t.state.store(kFrameGenerationIdle);
  // The epoch is stored before the state, so a reader that sees the gate open also finds the
  // matching epoch.
  ProducerGateEpochWord().store(GraphRebuildRequest.epoch.load());
  ProducerGateStateWord().store(enabled ? kProducerGateStateOpen : kProducerGateStateClosed);
  // The locks end here so that re-arming the runtime and writing the log happen outside them.
  leave(true);
  if (enabled) TeardownRearmFeature18Runtime();
  WriteLogLine("Frame Generation replacement Present settled: neural pipeline=%s (desired_at_arm=%s)",
               enabled ? "rearmed for lazy feature creation" : "off", desired ? "enabled" : "off");
  return true;
}

}  // namespace qvn
