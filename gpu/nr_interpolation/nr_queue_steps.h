// The NR interpolation queue steps: the operations on the per-owner fence timelines
// (QueueTimeline, intercept/submission/submission_tracker.h) that make a temporal snapshot history
// only once the GPU has executed the game's list that captured it. An entry is reserved when the
// driver records into a list, marked in flight by the tracker when the game submits it, made to
// wait (before the genuine ExecuteCommandLists) for the timeline's previous signal, and signalled
// on the same queue right after it; the snapshot's publication copy is submitted between the two
// as the program's own submission, and adopted with the signal.
//
// Every operation except ExecutePublicationCopyAsOwnSubmission runs with SubmissionTrackingLock
// held by the caller. Nothing here blocks or alters the game's submission beyond the added wait
// and signal: an inconsistency fails the timeline instead. Windows only.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>

#include "intercept/submission/submission_tracker.h"

namespace qvn {

class TemporalHelper;

// Queued publication copies.
extern std::atomic<int64_t> NrSnapshotCopyCount;

// The helper of the temporal state that owns `owner_key` (null when none has one).
using TemporalHelperLookup = TemporalHelper* (*)(uint64_t owner_key);

inline constexpr uint32_t kPublicationNoEntry = 1;
inline constexpr uint32_t kPublicationPending = 2;
inline constexpr uint32_t kPublicationReady = 3;
inline constexpr uint32_t kPublicationReservedIdle = 4;
inline constexpr uint32_t kPublicationFailed = 5;

struct QueueTimelineSnapshot {
  bool found;
  uint8_t failed;
  uint32_t current_entry;
  uint64_t recording_key;
  uint64_t target;  // the published value, or the submission value when nothing was published
  uint32_t submissions;
  int32_t in_flight;
  uint8_t reset_proven;
  uint8_t signalled;
  uint8_t published;
  uint64_t completed;
  bool completed_readable;
};

QueueTimeline* FindQueueTimeline(uint64_t owner_key);
bool EnsureQueueTimeline(uint64_t owner_key, ID3D12Device* device, HRESULT* result);
uint32_t GetPublicationState(QueueTimeline& timeline, HRESULT* result);
QueueTimelineSnapshot DescribeQueueTimeline(uint64_t owner_key);
bool WaitNrInterpolationFences(uint64_t recording_key, ID3D12CommandQueue* queue);
bool PublishNrSnapshotsAfterExecute(uint64_t recording_key, ID3D12CommandQueue* copy_queue,
                                    ID3D12CommandQueue* signal_queue, TemporalHelperLookup helper_of);
// Sets the thread's own-submission flag around the copy's ExecuteCommandLists and restores the
// previous value, also when a structured exception passes.
HRESULT ExecutePublicationCopyAsOwnSubmission(TemporalHelper* helper, uint32_t slot, ID3D12CommandQueue* queue);
void ReleaseCompletedPublicationInputs(uint64_t owner_key, TemporalHelper* helper);
void RetireCompletedRecordingSlots(uint64_t owner_key, TemporalHelper* helper);

// Makes the tracker call the two submission steps around every tracked submission, with
// `helper_of` finding the owners' helpers.
void InstallNrInterpolationQueueSteps(TemporalHelperLookup helper_of);

}  // namespace qvn
