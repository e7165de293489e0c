/*
 * Places a fence wait before, and a copy plus fence signal after, a submission whose recording key
 * matches a timeline entry, then frees entries once the fence shows them finished. The shared
 * state is the tracker's timelines array: an owner key of zero marks a free timeline, a recording
 * key of zero an unused entry, and an entry's index doubles as the helper's slot number. The wait
 * step has to run first, since the publish step fails a timeline whose entry has no wait issued.
 * Errors stay on the timeline, where GetPublicationState reports them and the cleanup functions
 * stop at them.
 */
#include "gpu/nr_interpolation/nr_queue_steps.h"

#include <cstring>

#include "gpu/nr_interpolation/temporal_graph.h"
#include "host/log.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace qvn {

std::atomic<int64_t> NrSnapshotCopyCount{0};

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x887A0005);

// Replaced under the tracking lock by InstallNrInterpolationQueueSteps and read by PublishHook.
TemporalHelperLookup g_helper_of = nullptr;

// False means that no value could be read. UINT64_MAX passes through as a successful read, so a
// caller that cares about device removal must test for it.
bool ReadCompleted(void* fence, uint64_t* value) {
  const SubmissionPlatform& p = CurrentSubmissionPlatform();
  if (fence == nullptr || p.completed_value == nullptr) return false;
  return p.completed_value(fence, value);
}

void WaitHook(uint64_t key, void* queue) { WaitNrInterpolationFences(key, static_cast<ID3D12CommandQueue*>(queue)); }
// The copy and the signal get the same queue, so queue order alone guarantees that the signal
// comes after the copy.
void PublishHook(uint64_t key, void* queue) {
  auto* q = static_cast<ID3D12CommandQueue*>(queue);
  PublishNrSnapshotsAfterExecute(key, q, q, g_helper_of);
}

}  // namespace

QueueTimeline* FindQueueTimeline(uint64_t owner_key) {
  // Zero is the mark of a free timeline; without this test the search would return one as if it
  // were owned.
  if (owner_key == 0) return nullptr;
  for (QueueTimeline& t : ProcessSubmissionTracker().timelines)
    if (t.owner_key == owner_key) return &t;
  return nullptr;
}

bool EnsureQueueTimeline(uint64_t owner_key, ID3D12Device* device, HRESULT* result) {
  *result = E_INVALIDARG;
  if (owner_key == 0 || device == nullptr) return false;
  if (QueueTimeline* t = FindQueueTimeline(owner_key)) {
    // A fence belongs to the device that created it, so an owner that turns up with another device
    // is refused with E_INVALIDARG.
    if (t->device != device) return false;
    *result = S_OK;
    return true;
  }
  QueueTimeline* free_timeline = nullptr;
  for (QueueTimeline& t : ProcessSubmissionTracker().timelines) {
    if (t.owner_key == 0) {
      free_timeline = &t;
      break;
    }
  }
  if (free_timeline == nullptr) {
    *result = E_OUTOFMEMORY;
    return false;
  }
  void* fence = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, &fence); })) hr = kEFail;
  if (SUCCEEDED(hr) && fence == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    *result = hr;
    return false;
  }
  // The timeline is claimed only once its fence exists, so a failed creation leaves it free for
  // the next attempt.
  free_timeline->owner_key = owner_key;
  free_timeline->device = device;
  free_timeline->fence = fence;
  *result = S_OK;
  return true;
}

// Judges the head entry alone, with failure taking precedence. The pending state comes with
// kTemporalPending, which is a failing HRESULT, while the idle state comes with 1, a success code.
uint32_t GetPublicationState(QueueTimeline& t, HRESULT* result) {
  if (t.failed != 0) {
    *result = t.failure;
    return kPublicationFailed;
  }
  if (t.head_index < kQueueTimelineEntries) {
    const QueueTimelineEntry& e = t.entries[t.head_index];
    if (e.published != 0 && e.signalled != 0) {
      uint64_t completed = 0;
      // The value is not compared with the published one: ready means that copy and signal are
      // queued, not that the GPU has finished them. The read only detects a lost device, whose
      // fences report UINT64_MAX.
      if (ReadCompleted(t.fence, &completed) && completed != UINT64_MAX) {
        *result = S_OK;
        return kPublicationReady;
      }
      FailQueueTimeline(t, kDeviceRemoved);
      *result = t.failure;
      return kPublicationFailed;
    }
    if (e.reset_proven == 0 || e.submissions != 0 || e.in_flight != 0) {
      *result = kTemporalPending;
      return kPublicationPending;
    }
    *result = 1;
    return kPublicationReservedIdle;
  }
  *result = S_OK;
  return kPublicationNoEntry;
}

QueueTimelineSnapshot DescribeQueueTimeline(uint64_t owner_key) {
  QueueTimelineSnapshot s{};
  s.current_entry = kNoTimelineEntry;
  QueueTimeline* t = FindQueueTimeline(owner_key);
  if (t == nullptr) return s;
  s.found = true;
  s.failed = t->failed;
  s.current_entry = t->head_index;
  if (t->head_index < kQueueTimelineEntries) {
    const QueueTimelineEntry& e = t->entries[t->head_index];
    s.recording_key = e.recording_key;
    s.target = e.published != 0 ? e.published_value : e.fence_value;
    s.submissions = e.submissions;
    s.in_flight = e.in_flight;
    s.reset_proven = e.reset_proven;
    s.signalled = e.signalled;
    s.published = e.published;
  }
  // completed_readable tells a fence that stands at zero from one that could not be read.
  if (t->fence != nullptr) s.completed_readable = ReadCompleted(t->fence, &s.completed);
  return s;
}

// The result says whether an entry matched, not whether the waits succeeded; a failed wait shows
// only on the timeline.
bool WaitNrInterpolationFences(uint64_t key, ID3D12CommandQueue* queue) {
  bool matched = false;
  if (key == 0) return false;
  for (QueueTimeline& t : ProcessSubmissionTracker().timelines) {
    if (t.owner_key == 0) continue;
    for (QueueTimelineEntry& e : t.entries) {
      if (e.recording_key != key) continue;
      matched = true;
      if (e.in_flight != 1 || e.queue_wait_issued != 0) FailQueueTimeline(t, kEFail);
      if (e.queue_wait_issued != 0) continue;
      // Zero means nothing was signalled yet, so the first submission goes without a wait. Once an
      // entry has signalled 5, the next one waits for 5 here.
      if (t.last_signalled_value != 0) {
        HRESULT hr = kEFail;
        auto* fence = static_cast<ID3D12Fence*>(t.fence);
        const uint64_t value = t.last_signalled_value;
        if (queue == nullptr || fence == nullptr || !GuardedInvoke([&] { hr = queue->Wait(fence, value); })) hr = kEFail;
        if (FAILED(hr)) FailQueueTimeline(t, hr);
      }
      // Set even when the wait failed, so that the publish step still accepts the entry and takes
      // its in-flight count down.
      e.queue_wait_issued = 1;
    }
  }
  return matched;
}

bool PublishNrSnapshotsAfterExecute(uint64_t key, ID3D12CommandQueue* copy_queue, ID3D12CommandQueue* signal_queue,
                                    TemporalHelperLookup helper_of) {
  bool matched = false;
  if (key == 0) return false;
  for (QueueTimeline& t : ProcessSubmissionTracker().timelines) {
    if (t.owner_key == 0) continue;
    for (uint32_t index = 0; index < kQueueTimelineEntries; ++index) {
      QueueTimelineEntry& e = t.entries[index];
      if (e.recording_key != key) continue;
      matched = true;
      if (e.in_flight != 1 || e.queue_wait_issued == 0 || e.signalled != 0) {
        FailQueueTimeline(t, kEFail);
        continue;
      }
      TemporalHelper* helper = helper_of != nullptr ? helper_of(t.owner_key) : nullptr;
      bool copied = false;
      // Only the first submission of a recording publishes, and a failed timeline gets no more
      // copies.
      if (t.failed == 0 && e.submissions == 1) {
        const HRESULT hr = helper != nullptr ? ExecutePublicationCopyAsOwnSubmission(helper, index, copy_queue) : kEFail;
        if (SUCCEEDED(hr)) {
          copied = true;
          const int64_t copies = NrSnapshotCopyCount.fetch_add(1) + 1;
          // Logs copies 1, 600, 1200 and so on.
          if (copies == 1 || copies % 600 == 0) {
            WriteLogLine("NR interpolation snapshot queued: owner=%llu slot=%u queue=%p copies=%lld; owned one-shot "
                         "publication after native execution, awaiting copy fence",
                         static_cast<unsigned long long>(t.owner_key), index, static_cast<void*>(copy_queue),
                         static_cast<long long>(copies));
          }
        } else {
          FailQueueTimeline(t, hr);
        }
      }
      // The signal is attempted even when the copy failed or was skipped, because the game's list
      // was submitted anyway and its completion still needs a fence value.
      HRESULT hr = kEFail;
      auto* fence = static_cast<ID3D12Fence*>(t.fence);
      const uint64_t value = e.fence_value;
      if (signal_queue == nullptr || fence == nullptr ||
          !GuardedInvoke([&] { hr = signal_queue->Signal(fence, value); })) {
        hr = kEFail;
      }
      --e.in_flight;
      if (FAILED(hr)) {
        FailQueueTimeline(t, hr);
        continue;
      }
      e.signalled = 1;
      t.last_signalled_value = value;
      // Adoption comes after the signal, when last_signalled_value already covers the copy; the
      // next submission's wait therefore holds back readers of the adopted snapshot.
      if (copied) {
        e.published = 1;
        e.published_value = value;
        if (helper == nullptr || FAILED(AdoptPublishedSnapshot(helper, index))) FailQueueTimeline(t, kEFail);
      }
    }
  }
  return matched;
}

HRESULT ExecutePublicationCopyAsOwnSubmission(TemporalHelper* helper, uint32_t slot, ID3D12CommandQueue* queue) {
  struct Call {
    TemporalHelper* helper;
    uint32_t slot;
    ID3D12CommandQueue* queue;
    uint8_t previous;
    HRESULT result;
  } call{helper, slot, queue, 0, kEFail};
  ThreadState* state = CurrentThreadState();
  // The earlier value is saved rather than assumed to be zero, so a nested call leaves the flag
  // set for its outer one.
  call.previous = state->own_submission;
  state->own_submission = 1;
  // The flag goes back in the cleanup frame, so a structured exception out of the copy's
  // submission does not leave every later submission of this thread bypassing the proof.
  CallWithCleanup([](void* c) {
    Call& call = *static_cast<Call*>(c);
    call.result = ExecutePublicationCopy(call.helper, call.slot, call.queue);
  },
                  [](void* c) { CurrentThreadState()->own_submission = static_cast<Call*>(c)->previous; }, &call);
  return call.result;
}

// Needs only the finished copy, not a proven reset, so the inputs can go before the slot itself is
// retired. publication_released limits this to once per entry.
void ReleaseCompletedPublicationInputs(uint64_t owner_key, TemporalHelper* helper) {
  QueueTimeline* t = FindQueueTimeline(owner_key);
  if (t == nullptr || t->failed != 0) return;
  for (uint32_t i = 0; i < kQueueTimelineEntries; ++i) {
    QueueTimelineEntry& e = t->entries[i];
    if (e.recording_key == 0 || e.published == 0 || e.signalled == 0 || e.publication_released != 0) continue;
    if (!HasTimelineFenceReached(*t, e.published_value)) continue;
    if (helper != nullptr) helper->ReleasePublicationSnapshot(i);
    e.publication_released = 1;
  }
}

void RetireCompletedRecordingSlots(uint64_t owner_key, TemporalHelper* helper) {
  QueueTimeline* t = FindQueueTimeline(owner_key);
  if (t == nullptr || t->failed != 0) return;
  const uint32_t current = t->head_index;
  // While the head is neither submitted nor published, the entry it links to is kept as well. With
  // head 3 linked to 2, both are skipped; once 3 has been submitted, 2 can be retired.
  uint32_t protected_link = kNoTimelineEntry;
  if (current < kQueueTimelineEntries) {
    const QueueTimelineEntry& head = t->entries[current];
    if (head.submissions == 0 && head.published == 0) protected_link = head.link;
  }
  for (uint32_t i = 0; i < kQueueTimelineEntries; ++i) {
    if (i == current || i == protected_link) continue;
    QueueTimelineEntry& e = t->entries[i];
    if (e.recording_key == 0 || e.reset_proven == 0 || e.in_flight != 0) continue;
    // A recording that was never submitted has no GPU work to wait for, so a proven reset is
    // enough. Otherwise its signal must have been issued and reached.
    if (e.submissions != 0 && (e.signalled == 0 || !HasTimelineFenceReached(*t, e.fence_value))) continue;
    // Tested again after the fence check, so a timeline that has failed by now gives up no further
    // slots.
    if (t->failed != 0) return;
    if (helper != nullptr) helper->RetireRecordingSlot(i);
    std::memset(static_cast<void*>(&e), 0, sizeof(e));
    // The cleared link would read as entry 0, which is a valid index.
    e.link = kNoTimelineEntry;
  }
}

// Takes the tracking lock itself, so the caller must not rely on holding it for this call. The
// platform table is copied and only its two hooks change, which keeps the other callbacks; a
// repeated install merely swaps the lookup.
void InstallNrInterpolationQueueSteps(TemporalHelperLookup helper_of) {
  LockSubmissionTracking();
  g_helper_of = helper_of;
  SubmissionPlatform platform = CurrentSubmissionPlatform();
  if (platform.wait_nr_interpolation_fences != &WaitHook || platform.publish_nr_snapshots_after_execute != &PublishHook) {
    platform.wait_nr_interpolation_fences = &WaitHook;
    platform.publish_nr_snapshots_after_execute = &PublishHook;
    SetSubmissionPlatform(platform);
  }
  UnlockSubmissionTracking();
}

}  // namespace qvn
