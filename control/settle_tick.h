// The settle tick: run once per displayed frame on the host's present thread (finish_present) and
// by the Frame Generation commit. Every call it performs a deferred configuration save, the save
// of settled live neural controls, turns a structural settings edit that stayed quiet for 350 ms
// into one rebuild request, and advances the fenced teardown that a rebuild request asked for by
// one step:
//
//   Idle --request--> Requested --tick--> Working --> Requested (retry next frame: graph retained
//   by a master disable, sibling producers or queues not yet quiescent, a resume pending)
//                                          Working --> Idle (retained graph resumed; no graph was
//                                                      live) or Requested (a newer request)
//                                          Working --> Reclaiming (quiescent, nothing submitted)
//                                          Working --> FenceQueued (boundary fences signalled)
//   FenceQueued --fences completed--> Reclaiming --fenced release--> Idle or Requested
//   any doubt (uncertain release, lost or closed tracking, a fence that cannot be queued, a failed
//   release or audit) --> Blocked, until the process restarts.
//
// No step waits: an unmet condition is retried on the next frame. Nothing is freed before the
// sibling epochs, the submission and Reset proofs and the boundary fences hold; the release
// itself (ReleaseAllFeature18Fenced) and the resume of a retained graph are the Windows side's,
// reached through the table below.
//
// Locks: ConfigFileLock alone (the live-control save), RebuildRequestLock alone (the structural
// settle), and for state Requested GpuLock around the whole step, inside which the resume and the
// commit check take SettingsLock, FeaturePairLock and RebuildRequestLock in that order.
#pragma once

#include <cstdint>

namespace qvn {

struct SettleTickPlatform {
  void (*enter_config_file_lock)();
  void (*leave_config_file_lock)();
  // SaveConfiguration: true when the file was replaced.
  bool (*save_configuration)();
  // GpuLock, entered re-entrantly with the thread's depth raised and lowered.
  void (*enter_gpu_lock)();
  void (*leave_gpu_lock)();
  // ReleaseAllFeature18Fenced: true when everything was released and reclaimed.
  bool (*release_all_fenced)();
  // ResumeRetainedGraph: true when a graph retained by a master disable was resumed.
  bool (*resume_retained_graph)();
};

// Installs the table (copied). Null entries: no lock is taken, a save fails, a release fails (the
// teardown then blocks) and no retained graph resumes.
void SetSettleTickPlatform(const SettleTickPlatform& platform);

// The per-frame tick; the result is not used.
void TickSettledSettings();

// Under RebuildRequestLock, in state Working: false with the state put back to Requested when a
// retained graph's resume is pending for the current epoch with the master on (the next tick
// resumes instead of tearing down); else true with the retain mark and the resume epoch cleared.
// False in every other state.
bool CheckTeardownCommit();

// The rebuild reasons after which the teardown must leave a clean slate (the cleanup audit runs):
// live model settings, output contract change, pass/model allocation change.
bool IsSettingsOrContractRebuild(uint32_t reason);

}  // namespace qvn
