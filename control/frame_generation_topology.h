// The Frame Generation topology transition: when the game destroys the swapchain its native DLSS
// frames were presented through (the confirmed Present owner) while no native Frame Generation
// is in play, neural recording is gated at once, every tracked queue is drained to a proven fence
// boundary, and the first finished Present of the replacement swapchain proves that every command
// list we recorded into is retired, releases every feature-18 instance and helper object under
// fences, and only then re-arms the pipeline and reopens the producer gate. Whatever cannot be
// proven safe blocks the machine until the process restarts: the old graph is kept and the game
// keeps its native output.
//
//   Idle --destroy of the confirmed owner--> Arming --> Armed --> Draining (one hold of the lock)
//   Draining --drain proven--> Drained --owner's finished Present--> Committing
//   Committing --proofs incomplete, owner invalid or destroyed--> Drained
//   Committing --proofs complete, release certain (or no graph)--> Settling --teardown idle--> Idle
//   any doubt --> Blocked, for good.
//
// The record is control/frame_generation_transition.h; the destruction snapshot is
// PresentOwnerRecord (control/present_owner.h) and the confirmed owner and candidate are
// PresentOwnerConfirmed (control/present_events.h). The drain, the block and the proofs are the
// quiescence proofs' (intercept/submission/queue_quiescence.h); the present and finish_present
// events (control/present_events.h) claim the transition owner and call the commit and the settle.
//
// Platform-neutral over TopologyTransitionPlatform (the add-on fills it with the host's swapchain
// queries, the native Frame Generation report, the fenced release and its locks). Lock order:
// FrameGenerationTransitionLock (re-entrant) -> GpuLock -> SubmissionTrackingLock ->
// RebuildRequestLock; PresentOwnerLock is a leaf.
#pragma once

#include <cstdint>

#include "control/present_owner.h"
#include "platform/host_addon_abi.h"

namespace qvn {

struct TopologyTransitionPlatform {
  // FrameGenerationTransitionLock (re-entrant), PresentOwnerLock and GpuLock.
  void (*enter_transition_lock)();
  void (*leave_transition_lock)();
  void (*enter_present_owner_lock)();
  void (*leave_present_owner_lock)();
  void (*enter_gpu_lock)();
  void (*leave_gpu_lock)();
  // QuerySwapchainIdentity: swapchain, root window, host device, native device, back-buffer size.
  bool (*query_identity)(hostabi::swapchain* swapchain, PresentOwnerSnapshot* out);
  bool (*matches_captured_present_source)(hostabi::swapchain* swapchain);
  // ReportNativeFrameGenerationPresence with the control-surface probe: its Frame Generation
  // affected flag (any native Frame Generation evidence).
  bool (*native_frame_generation_affected)();
  // ReleaseAllFeature18Fenced: true when everything was released and reclaimed.
  bool (*release_all_fenced)();
  uint64_t (*now_ms)();
  uint32_t (*current_thread_id)();
};

// Installs the table (copied); the add-on installs its own at start-up
// (InstallTopologyTransitionPlatform, Windows only). Null entries: no lock is taken, no identity can be taken, no
// swapchain matches the captured source, native Frame Generation counts as absent, a release
// fails, the clock reads 0 and the thread id is 0.
void SetTopologyTransitionPlatform(const TopologyTransitionPlatform& platform);
void InstallTopologyTransitionPlatform();

// How long the transition may wait in Drained or Committing without a replacement swapchain
// before the line saying why the neural path is off is written (once per transition).
inline constexpr uint64_t kReplacementWaitReportMs = 30000;

// The Frame Generation part of the host's destroy_swapchain event, after the canonical removal
// and the Present-side clears: arms, gates and drains when the confirmed Present owner is
// destroyed; forgets owners that name the swapchain. `ready`: AddonInitState is 2.
void RunFrameGenerationDestroySwapchain(hostabi::swapchain* swapchain, bool resize, bool ready);
// Caller holds FrameGenerationTransitionLock. Idle -> Armed with the producer gate closed, the
// pipeline disarmed and the teardown claimed (or shared while only requested); false when the
// state was not Idle or a block intervened. *transition_number (optional) numbers the transition.
bool ArmFrameGenerationTransition(uint32_t origin, bool resize, uint32_t* transition_number);
// Puts the destruction snapshot of `swapchain` back as the confirmed owner (when none is
// confirmed) and empties it.
void RollBackPresentOwnerCapture(hostabi::swapchain* swapchain);
// The finished Present of the replacement swapchain, state Drained, with the calling thread's
// Present-owner token (0: none). Also writes the long-wait line when it is due.
void CommitReplacementPresent(hostabi::swapchain* swapchain, uint32_t token);
// Settling -> Idle once the teardown is idle (pipeline re-armed as the enabled setting says and
// the producer gate reopened); true when it settled.
bool SettleFrameGenerationTransition();

}  // namespace qvn
