// The proofs that no submitted GPU work can still use the program's own objects, and the
// permanent block used once such a proof has become impossible: per-queue boundary fences and the
// wait for a stable boundary, the quiescence predicate over the tracked lists and queue
// timelines, the sibling producers' queue-quiescence epochs, the cleanup audit, the completion of
// a teardown, the Frame Generation drain and the fail-closed block.
//
// Platform-neutral like the tracker: fences are created, the clock read, GpuLock and
// FrameGenerationTransitionLock taken and the sibling exports read through a QuiescencePlatform
// table that the Windows side fills; Signal, GetCompletedValue and Release go through the
// tracker's own table. Lock order: FrameGenerationTransitionLock -> GpuLock ->
// SubmissionTrackingLock -> RebuildRequestLock; FeaturePairLock alone inside GpuLock.
//
// Safety over liveness: every uncertainty keeps the GPU objects alive and the game on native
// DLSS. A boundary wait that runs out of time leaves its fences in place and the drain blocks
// teardown for the rest of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/frame_generation_transition.h"
#include "control/graph_teardown_state.h"
#include "control/present_owner.h"

namespace qvn {

struct NativeFeatureRecord;

// The sibling producers that may feed a neural graph from queues of their own.
enum ExternalProducer : uint32_t {
  kProducerInProcessFeed = 0,  // "qvn-universal-feed.addon64", QVN_UniversalFeedQuiescedEpoch
  kProducerCompanionHost = 1,  // the host executable, QVN_UniversalFeedQuiescedEpoch
  kProducerNativeD3D11 = 2,    // "qvn-native-d3d11.addon64", QVN_NativeD3D11IngressQuiescedEpoch
  kExternalProducerCount = 3,
};

// The epoch a missing module or export reads as.
inline constexpr uint32_t kMissingQuiescenceEpoch = 0x80000000u;
// The budget of both stable-boundary waits (the Frame Generation drain and the replacement-Present
// commit).
inline constexpr uint32_t kStableBoundaryBudgetMs = 5000;

struct QuiescencePlatform {
  // A new fence (initial value 0, no flags, one reference) on the device of `queue`; null when the
  // device cannot be had or the fence cannot be made.
  void* (*create_boundary_fence)(void* queue);
  uint64_t (*now_ms)();
  void (*sleep_ms)(uint32_t ms);
  // GpuLock, entered re-entrantly with the thread's depth raised and lowered.
  void (*enter_gpu_lock)();
  void (*leave_gpu_lock)();
  void (*enter_transition_lock)();
  void (*leave_transition_lock)();
  void (*enter_present_owner_lock)();
  void (*leave_present_owner_lock)();
  // The 16 native feature records (read inside GpuLock), or null for none.
  const NativeFeatureRecord* (*native_records)();
  // The producer's exported epoch, read atomically; false when its module or export is missing.
  bool (*read_quiescence_epoch)(uint32_t producer, uint32_t* epoch);
  // The exported producer gate words; null: words of this file stand in.
  std::atomic<uint32_t>* producer_gate_state;
  std::atomic<uint32_t>* producer_gate_epoch;
};

// Installs the table (copied). Null entries: no fence can be made, the clock reads 0 and sleeping
// does nothing, the locks are not taken, there are no records and every export is missing.
// The gate words go to SetProducerGateWords (control/graph_teardown_state.h).
void SetQuiescencePlatform(const QuiescencePlatform& platform);

// Boundary fences on every tracked queue, signalled with 1; *counter_out is the tracked-submission
// counter at that moment. False with no tracked queue, with a boundary already in flight, or when a
// fence cannot be made or signalled (entries already made stay in the list).
bool SignalQueueBoundaryFences(uint64_t* counter_out);
// Every boundary fence reached its target (a fence reading UINT64_MAX never has). False when empty.
// *device_removed (optional) tells whether a fence read UINT64_MAX: its device was removed, so it
// never will.
bool HaveBoundaryFencesCompleted(bool* device_removed = nullptr);
// Caller holds the tracking lock: releases every boundary fence and every tracked queue reference.
void ReleaseTrackedQueues();
// How a stable-boundary wait ended.
enum class BoundaryWaitOutcome : uint32_t {
  kStable = 0,     // the boundary held
  kNotStarted,     // no tracked queue, a boundary already in flight, or a fence not made or signalled
  kTimedOut,       // the budget ran out (the fences stay in the list)
  kTrackingLost,   // tracking was lost while the boundary was in flight
  kDeviceRemoved,  // a boundary fence read UINT64_MAX: it never completes (the fences stay)
};

// Waits, polling in 1 ms sleeps without the tracking lock, until a boundary signalled on every
// tracked queue completes with no tracked list submitted meanwhile (a submission forces new
// fences). True: *boundary_out is the counter at that boundary and the queue references are gone.
// A fence of a removed device ends the wait at once. *outcome (optional) tells how it ended.
bool WaitForStableQueueBoundary(uint32_t budget_ms, uint64_t* boundary_out, BoundaryWaitOutcome* outcome = nullptr);
// Every timeline quiescent, tracking not lost and every tracked list retired; *any_queue_tracked
// tells whether a queue is tracked.
bool IsSubmissionTrackingQuiescent(bool* any_queue_tracked);
// Caller holds the tracking lock: the permanent fail-closed block (tracking closed, pipeline off,
// producer gate 3, teardown state 5, Frame Generation transition 7; tables dropped, boundary fences
// kept so that no new boundary can start).
void BlockSubmissionTrackingFailClosed();
// The last step of every completed teardown and graph-less drain. True when the teardown of
// `epoch` completed with no newer request; *reenabled tells whether the pipeline was re-armed.
bool FinishNeuralGraphTeardown(uint32_t teardown_epoch, bool* reenabled);
// A standalone codec node, a retained helper object, a native record with a live neural graph or
// the shared Present-route instance exists (under GpuLock).
bool IsNeuralGraphLive();
// Which sibling producers fed a live graph; true when any did.
bool ClassifyExternalProducers(bool* in_process, bool* companion, bool* native_d3d11);
// Every producer that fed the graph acknowledged the teardown epoch. A producer whose module or
// export is missing never acknowledges; its retaining line (or the waiting line) is logged once per
// epoch.
bool CheckExternalQueueQuiescence(uint32_t teardown_epoch);
// Logs the audit line; true when nothing is held and no live graph or pair remains.
bool AuditTeardownCleanup();
// The snapshot still names the committing transition exactly as published.
bool IsValidatedPresentOwnerCurrent(const ValidatedPresentOwner& owner);

// The facts of a Present source's swapchain identity that the captured Present owner is compared
// with, and the comparison (the Windows side's MatchesCapturedPresentSource gathers them).
struct PresentSourceFacts {
  void* root_window;
  void* host_device;
  uint64_t native_device;
  uint32_t back_buffer_width;
  uint32_t back_buffer_height;
};
// Same root window and device as the snapshot (by native device when the snapshot has one), and a
// back-buffer size equal to the last native DLSS output size (a dimension not above 0 taking the
// snapshot's), to the snapshot's, or to the observed back-buffer size when both of its values are
// above 0.
bool MatchesPresentOwnerSnapshot(const PresentSourceFacts& source, const PresentOwnerSnapshot& snapshot,
                                 uint32_t contract_width, uint32_t contract_height, uint32_t observed_width,
                                 uint32_t observed_height);

// The Frame Generation drain before a topology change ("pre-Present" or "pre-destruction").
// Blocks permanently on any doubt (after GpuLock is left).
void RunFrameGenerationDrain(const char* drain_name);
// The permanent block of a Frame Generation drain: under FrameGenerationTransitionLock the
// fail-closed block with the tracking lock held, the transition's owner cleared, the Present-owner
// snapshot cleared under PresentOwnerLock, and its line.
void BlockFrameGenerationDrain(const char* reason);

namespace testing {
// Shortens the drain's stable-boundary budget (0 restores the shipped 5,000 ms).
void SetDrainBoundaryBudgetForTest(uint32_t budget_ms);
// Forgets the epoch whose external-quiescence line was last logged.
void ResetExternalQuiescenceReportForTest();
}  // namespace testing

}  // namespace qvn
