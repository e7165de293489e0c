/*
 * Keeps the process-wide tables of command lists, queues, initialization tickets and queue
 * timelines, from which it is decided whether recorded GPU work has finished. Registering a list
 * gives it a generation number, the key that ties it to tickets and timeline entries. Around a
 * submission the pending keys are collected and marked first, then waits are issued, and after the
 * execute tickets are signalled and snapshots published. Resetting or destroying a list proves its
 * generation reset, and the proofs then read fence values. One lock guards the tables; the helpers
 * that do not take it rely on their caller holding it.
 */
#include "intercept/submission/submission_tracker.h"

#include <cstring>
#include <mutex>

#include "intercept/submission/queue_quiescence.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

SubmissionTracker g_tracker;

// Zero would be a valid index into `entries`, so the head and the links are set to
// kNoTimelineEntry after the clear.
void InitialTimeline(QueueTimeline& timeline) {
  std::memset(static_cast<void*>(&timeline), 0, sizeof(timeline));
  timeline.head_index = kNoTimelineEntry;
  for (QueueTimelineEntry& entry : timeline.entries) entry.link = kNoTimelineEntry;
}

// The timelines start with no head and unlinked entries; everything else starts zero.
struct TimelineInitialState {
  // g_tracker is defined earlier in this file and is therefore constructed before this runs over
  // it.
  TimelineInitialState() {
    for (QueueTimeline& timeline : g_tracker.timelines) InitialTimeline(timeline);
  }
} g_timeline_initial_state;

// Recursive, so that a hook called under the lock can enter the tracker again on the same thread
// without deadlock.
std::recursive_mutex g_own_lock;
void OwnLock() { g_own_lock.lock(); }
void OwnUnlock() { g_own_lock.unlock(); }

// Only the lock pair is filled in. The other entries are tested for null where they are used, and
// absence has a meaning there: without a signal entry a ticket's signal fails, and without a
// completed-value entry a fence reads 0.
SubmissionPlatform g_platform{&OwnLock, &OwnUnlock, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// A non-null result carries a reference, which VisitSubmittedList gives back.
void* QueryList(void* list) {
  return g_platform.query_graphics_list != nullptr ? g_platform.query_graphics_list(list) : nullptr;
}
void AddRef(void* object) {
  if (g_platform.add_ref != nullptr && object != nullptr) g_platform.add_ref(object);
}
void Release(void* object) {
  if (g_platform.release != nullptr && object != nullptr) g_platform.release(object);
}

bool IsClosed() { return g_tracker.tracking_closed.load() != 0; }

// Runs `fn` under the tracking lock inside a cleanup frame: the lock is given back also when a
// structured exception from a call out of the program passes through (a destructor would not be).
template <typename Fn>
void UnderTrackingLock(Fn&& fn) {
  // Taken outside the cleanup frame, so the unlock runs only for a lock that is really held.
  LockSubmissionTracking();
  InvokeWithCleanup(fn, [] { UnlockSubmissionTracking(); });
}

// Every timeline carrying `key` fails with E_FAIL (caller holds the lock).
void FailTimelinesOfKey(uint64_t key) {
  for (QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key == 0) continue;
    for (const QueueTimelineEntry& entry : timeline.entries) {
      // Key 0 marks an unused entry and must not match. One matching entry fails the whole
      // timeline, so the scan of its entries can stop there.
      if (key != 0 && entry.recording_key == key) {
        FailQueueTimeline(timeline, kTrackingEFail);
        break;
      }
    }
  }
}

// One of the temporal work's hooks for `key`, as a guarded call (caller holds the lock). A hook
// that raised may have left its wait or signal half done, so its timelines can prove nothing.
void CallTimelineHook(void (*hook)(uint64_t, void*), uint64_t key, void* queue) {
  if (hook == nullptr) return;
  if (!GuardedInvoke([&] { hook(key, queue); })) FailTimelinesOfKey(key);
}

bool InSet(const SubmissionKeySet& keys, uint64_t key) {
  for (uint32_t i = 0; i < keys.count; ++i)
    if (keys.keys[i] == key) return true;
  return false;
}

bool HasInFlightEntry(const QueueTimeline& timeline) {
  for (const QueueTimelineEntry& entry : timeline.entries)
    if (entry.in_flight != 0) return true;
  return false;
}

// The entries of one submitted list: query it, then visit the table under the lock.
template <typename Visit>
void VisitSubmittedList(void* list, Visit visit) {
  // The query runs before the lock is taken, which keeps this call on the list object out of the
  // locked region. The result serves only as an address to compare, with the submitted pointer as
  // fallback, and its reference is held until the visit is over so the address stays valid.
  void* queried = QueryList(list);
  const void* key = queried != nullptr ? queried : list;
  UnderTrackingLock([&] {
    if (!IsClosed()) visit(key);
  });
  Release(queried);
}

}  // namespace

SubmissionTracker& ProcessSubmissionTracker() { return g_tracker; }

void SetSubmissionPlatform(const SubmissionPlatform& platform) {
  g_platform = platform;
  // The pair is replaced as a whole: one foreign half combined with one own half would lock one
  // thing and unlock another. For the same reason the platform must not be swapped while a thread
  // holds the lock.
  if (g_platform.lock == nullptr || g_platform.unlock == nullptr) {
    g_platform.lock = &OwnLock;
    g_platform.unlock = &OwnUnlock;
  }
}

const SubmissionPlatform& CurrentSubmissionPlatform() { return g_platform; }

void LockSubmissionTracking() { g_platform.lock(); }
void UnlockSubmissionTracking() { g_platform.unlock(); }

// The two pointers differ once BindTrackedListsToNative has run, and callers may hold either. Null
// is refused because empty fields are null too and would match.
bool IsTrackedListMatch(const TrackedCommandList& entry, const void* list) {
  return list != nullptr && (entry.registered_list == list || entry.native_list == list);
}

// Makes `list` the thread's current list and, on request, registers it in the table. The thread's
// pointer changes even when registration is off or tracking is closed; `previous` receives the
// value to hand to RestoreThreadCommandListOnScopeExit.
void SwapThreadCommandList(void** previous, void* list, bool register_list) {
  ThreadState* state = CurrentThreadState();
  if (previous != nullptr) *previous = state->current_native_command_list;
  state->current_native_command_list = static_cast<ID3D12GraphicsCommandList*>(list);
  if (!register_list || list == nullptr) return;
  LockSubmissionTracking();
  if (!IsClosed()) {
    SubmissionTracker& t = g_tracker;
    uint32_t first_retired = kMaxTrackedLists;
    TrackedCommandList* chosen = nullptr;
    for (uint32_t i = 0; i < t.list_count; ++i) {
      TrackedCommandList& entry = t.lists[i];
      if (IsTrackedListMatch(entry, list)) {
        // A live entry keeps its generation when registered again, so tickets and timelines tied
        // to it stay linked. Only a retired entry, or one with no generation, starts a new
        // recording: with the counter at 4 it becomes 5, and another registration before the reset
        // leaves it at 5.
        if (entry.retired != 0 || entry.registration_generation == 0) {
          entry.registration_generation = ++t.generation_counter;
        }
        entry.retired = 0;
        entry.submission_count = 0;
        entry.registered_list = list;
        UnlockSubmissionTracking();
        return;
      }
      // Remembered but not taken yet, since a later entry may still match the list itself.
      if (entry.retired != 0 && first_retired == kMaxTrackedLists) first_retired = i;
    }
    if (first_retired != kMaxTrackedLists) {
      chosen = &t.lists[first_retired];
    } else if (t.list_count < kMaxTrackedLists) {
      chosen = &t.lists[t.list_count++];
    } else {
      // The list goes unregistered, and the flag makes IsTrackingLost report it until tracking is
      // reset.
      t.list_overflow.exchange(1);
    }
    if (chosen != nullptr) {
      chosen->registered_list = list;
      // Both pointers start out equal; BindTrackedListsToNative replaces this one when the native
      // list is another object.
      chosen->native_list = list;
      chosen->retired = 0;
      chosen->submission_count = 0;
      chosen->registration_generation = ++t.generation_counter;
    }
  }
  UnlockSubmissionTracking();
}

void RestoreThreadCommandListOnScopeExit(void* saved_list) {
  CurrentThreadState()->current_native_command_list = static_cast<ID3D12GraphicsCommandList*>(saved_list);
}

// Whether a recording still needs attention at submission; the caller holds the lock. An armed
// ticket is enough. A timeline entry counts until it is both proven reset and out of flight, so
// reset_proven 1 with in_flight 1 is still pending.
bool IsRegistrationGenerationPending(uint64_t generation) {
  if (generation == 0) return false;
  for (const InitializationTicket& ticket : g_tracker.tickets) {
    if (ticket.id != 0 && ticket.failed == 0 && ticket.state == kTicketArmed &&
        ticket.registration_generation == generation) {
      return true;
    }
  }
  for (const QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key == 0) continue;
    for (const QueueTimelineEntry& entry : timeline.entries) {
      if (entry.recording_key == generation && (entry.reset_proven == 0 || entry.in_flight != 0)) return true;
    }
  }
  return false;
}

void FailQueueTimeline(QueueTimeline& timeline, int32_t result) {
  // The first failure is kept: a timeline that failed with device removed does not change to
  // E_FAIL later. A result that is not negative is stored as E_FAIL, so a failed timeline never
  // carries a success code.
  if (timeline.failed == 0) timeline.failure = result < 0 ? result : kTrackingEFail;
  timeline.failed = 1;
}

void CollectTrackedSubmissionKeys(uint32_t list_count, void* const* lists, SubmissionKeySet* keys) {
  // With tracking inactive this returns after one atomic load, without taking the lock or querying
  // a list.
  if (g_tracker.tracking_active.load() == 0 || lists == nullptr || list_count == 0 || keys == nullptr) return;
  for (uint32_t i = 0; i < list_count; ++i) {
    if (lists[i] == nullptr) continue;
    VisitSubmittedList(lists[i], [keys](const void* key) {
      for (uint32_t e = 0; e < g_tracker.list_count; ++e) {
        const TrackedCommandList& entry = g_tracker.lists[e];
        const uint64_t g = entry.registration_generation;
        if (!IsTrackedListMatch(entry, key) || entry.retired != 0 || g == 0) continue;
        if (!IsRegistrationGenerationPending(g)) continue;
        if (InSet(*keys, g)) {
          // The same recording twice in one call: marking it again fails its timeline.
          MarkTimelineSubmission(g);
        } else if (keys->count < kSubmissionKeyCapacity) {
          // Marked here, before the execute, so that the entry already has its fence value when
          // the wait and publish hooks run for this key.
          MarkTimelineSubmission(g);
          keys->keys[keys->count++] = g;
        }
      }
    });
  }
}

bool MarkTimelineSubmission(uint64_t key) {
  bool carried = false;
  for (QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key == 0) continue;
    for (QueueTimelineEntry& entry : timeline.entries) {
      if (key == 0 || entry.recording_key != key) continue;
      carried = true;
      // A timeline carries one submission at a time: if any of its entries is still in flight,
      // another submission fails it. The counts below are advanced all the same.
      if (HasInFlightEntry(timeline)) FailQueueTimeline(timeline, kTrackingEFail);
      // The limit keeps UINT64_MAX from ever being assigned, because a fence reading that value
      // means a removed device. From 0xFFFFFFFFFFFFFFFD the next value is still allowed; from one
      // higher the timeline fails. The other two tests keep the counters from wrapping to 0.
      if (entry.reset_proven != 0 || timeline.next_fence_value >= 0xFFFFFFFFFFFFFFFEull ||
          entry.submissions == 0xFFFFFFFFu || static_cast<uint32_t>(entry.in_flight) == 0xFFFFFFFFu) {
        FailQueueTimeline(timeline, kTrackingEFail);
        continue;
      }
      ++entry.submissions;
      ++entry.in_flight;
      // With next_fence_value at 7 this submission gets 8. The signal and wait flags are cleared
      // because they belonged to the earlier value and prove nothing about 8.
      entry.fence_value = ++timeline.next_fence_value;
      entry.signalled = 0;
      entry.queue_wait_issued = 0;
    }
  }
  return carried;
}

// Issues the wait hook once per key and belongs between CollectTrackedSubmissionKeys, which builds
// `keys`, and the execute. The work depends on those waits being queued ahead of it.
void WaitTimelinesBeforeSubmit(void* queue, const SubmissionKeySet& keys) {
  if (keys.count == 0) return;
  UnderTrackingLock([&] {
    for (uint32_t i = 0; i < keys.count; ++i)
      CallTimelineHook(g_platform.wait_nr_interpolation_fences, keys.keys[i], queue);
  });
}

bool IsTrackedQueue(void* queue) {
  for (uint32_t i = 0; i < g_tracker.queue_count; ++i)
    if (g_tracker.queues[i] == queue) return true;
  return false;
}

// Stores a queue once; a repeat returns true without a second reference. With take_reference set,
// the reference keeps the address from being reused by another queue while it is in the table.
// When the table is full the overflow flag is raised and the result is false.
bool TrackSubmittingQueue(void* queue, bool take_reference) {
  if (queue == nullptr) return false;
  if (IsTrackedQueue(queue)) return true;
  if (g_tracker.queue_count >= kMaxTrackedQueues) {
    g_tracker.queue_overflow.exchange(1);
    return false;
  }
  if (take_reference) AddRef(queue);
  g_tracker.queues[g_tracker.queue_count++] = queue;
  return true;
}

// Must follow the execute on the same queue: a queue handles its operations in order, so a fence
// signal placed after the lists proves that they finished. If tracking is closed or the queue
// cannot be stored, nothing is signalled.
void RecordSubmissionAfterExecute(void* queue, const SubmissionKeySet& keys) {
  if (keys.count == 0) return;
  UnderTrackingLock([&] {
    if (!IsClosed() && TrackSubmittingQueue(queue, true)) {
      for (uint32_t i = 0; i < keys.count; ++i) {
        SignalInitializationTickets(keys.keys[i], queue);
        CallTimelineHook(g_platform.publish_nr_snapshots_after_execute, keys.keys[i], queue);
      }
    }
    // Runs on the closed path too, which lets the flag drop to 0 there.
    UpdateTrackingActiveFlag();
  });
}

void SignalInitializationTickets(uint64_t key, void* queue) {
  for (InitializationTicket& ticket : g_tracker.tickets) {
    if (ticket.id == 0 || ticket.failed != 0 || ticket.state != kTicketArmed || ticket.registration_generation != key) {
      continue;
    }
    // Each ticket has its own fence and needs just one signal, so the value is always 1;
    // ProveInitializationTicket takes any readable value other than 0 and all bits set as
    // completion.
    const int32_t result =
        g_platform.signal != nullptr ? g_platform.signal(queue, ticket.fence, 1) : kTrackingEFail;
    ticket.result = result;
    ticket.state = result < 0 ? kTicketSignalFailed : kTicketSignalled;
  }
}

// Counts appearances, not distinct lists: one list passed twice adds 2. Retired entries are
// counted as well, and the queue is stored only if at least one submitted list is known.
void CountTrackedSubmissions(void* queue, uint32_t list_count, void* const* lists) {
  if (queue == nullptr || lists == nullptr || list_count == 0) return;
  for (uint32_t i = 0; i < list_count; ++i) {
    if (lists[i] == nullptr) continue;
    VisitSubmittedList(lists[i], [queue](const void* key) {
      bool matched = false;
      for (uint32_t e = 0; e < g_tracker.list_count; ++e) {
        TrackedCommandList& entry = g_tracker.lists[e];
        if (!IsTrackedListMatch(entry, key)) continue;
        ++entry.submission_count;
        g_tracker.tracked_submission_counter.fetch_add(1);
        matched = true;
      }
      if (matched) TrackSubmittingQueue(queue, true);
    });
  }
}

void UpdateTrackingActiveFlag() {
  // After the fail-closed block nothing is collected, signalled or published any more, so nothing
  // can be pending: a ticket left armed then must not keep every later submission of the game
  // serialised under the post-submit proof's lock for the rest of the process.
  bool pending = false;
  for (const InitializationTicket& ticket : g_tracker.tickets) {
    if (ticket.id != 0 && ticket.failed == 0 && ticket.state == kTicketArmed) {
      pending = true;
      break;
    }
  }
  for (uint32_t t = 0; t < kMaxQueueTimelines && !pending; ++t) {
    const QueueTimeline& timeline = g_tracker.timelines[t];
    if (timeline.owner_key == 0) continue;
    for (const QueueTimelineEntry& entry : timeline.entries) {
      // The same condition as in IsRegistrationGenerationPending, and the two must stay in step: a
      // flag of 0 while a generation is pending would make CollectTrackedSubmissionKeys skip it.
      if (entry.recording_key != 0 && (entry.reset_proven == 0 || entry.in_flight != 0)) {
        pending = true;
        break;
      }
    }
  }
  g_tracker.tracking_active.exchange(pending && !IsClosed() ? 1u : 0u);
}

// Whether the timeline's fence has come to `value`; a missing or unreadable fence fails the
// timeline as a side effect. For value 8, a completed value of 7 gives false and 8 gives true.
bool HasTimelineFenceReached(QueueTimeline& timeline, uint64_t value) {
  if (timeline.fence == nullptr) {
    FailQueueTimeline(timeline, kTrackingEFail);
    return false;
  }
  uint64_t completed = 0;
  if (g_platform.completed_value != nullptr && !g_platform.completed_value(timeline.fence, &completed)) {
    FailQueueTimeline(timeline, kTrackingEFail);
    return false;
  }
  // Direct3D 12 reports this value after device removal. Without the test it would pass the
  // comparison below and count as finished work.
  if (completed == UINT64_MAX) {
    FailQueueTimeline(timeline, kTrackingDeviceRemoved);
    return false;
  }
  return completed >= value;
}

// True only when every owned timeline is unfailed and each used entry is proven reset, out of
// flight and, if it was submitted, signalled with its fence reached. Reading a fence can fail the
// timeline, so the call may change state; the caller holds the lock.
bool AreQueueTimelinesQuiescent() {
  for (QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key == 0) continue;
    if (timeline.failed != 0) return false;
    for (const QueueTimelineEntry& entry : timeline.entries) {
      if (entry.recording_key == 0) continue;
      if (entry.reset_proven == 0 || entry.in_flight != 0) return false;
      // Reset without ever being submitted: no GPU work exists, so there is no fence value to wait
      // for.
      if (entry.submissions == 0) continue;
      if (entry.signalled == 0 || !HasTimelineFenceReached(timeline, entry.fence_value)) return false;
    }
  }
  return true;
}

// Takes back a reservation that was never used. Only the head entry can go, and only if it is
// unreset, unsubmitted and unpublished; otherwise the timeline stays as it was and the result is
// false.
bool ReleaseReservedTimelineEntry(uint64_t owner_key, uint64_t recording_key) {
  if (owner_key == 0 || recording_key == 0) return false;
  for (QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key != owner_key) continue;
    if (timeline.failed != 0 || timeline.head_index >= kQueueTimelineEntries) return false;
    QueueTimelineEntry& head = timeline.entries[timeline.head_index];
    if (head.recording_key != recording_key || head.reset_proven != 0 || head.submissions != 0 ||
        head.in_flight != 0 || head.published != 0) {
      return false;
    }
    // Read before the clear, which wipes the link to the next entry.
    timeline.head_index = head.link;
    std::memset(static_cast<void*>(&head), 0, sizeof(head));
    head.link = kNoTimelineEntry;
    return true;
  }
  return false;
}

void ResetSubmissionTracking() {
  LockSubmissionTracking();
  // Closing is not undone by a reset: a closed tracker goes through the fail-closed block again.
  // An open one loses its lists, queues and loss flags, while generation_counter keeps counting so
  // that an old generation cannot equal a new one.
  if (IsClosed()) {
    BlockSubmissionTrackingFailClosed();
  } else {
    ReleaseTrackedQueues();
    std::memset(static_cast<void*>(g_tracker.lists), 0, sizeof(g_tracker.lists));
    g_tracker.list_count = 0;
    g_tracker.list_overflow.exchange(0);
    g_tracker.queue_overflow.exchange(0);
    g_tracker.tracking_unreliable.exchange(0);
  }
  UnlockSubmissionTracking();
}

// Drops tickets and timelines in whatever state they are. Each fence is released before its record
// is overwritten, and with nothing left pending the final update sets the active flag to 0.
void ReleaseTicketsAndTimelines() {
  for (InitializationTicket& ticket : g_tracker.tickets) {
    Release(ticket.fence);
    ticket = InitializationTicket{};
  }
  for (QueueTimeline& timeline : g_tracker.timelines) {
    Release(timeline.fence);
    InitialTimeline(timeline);
  }
  UpdateTrackingActiveFlag();
}

namespace {

constexpr int32_t kTicketEPending = static_cast<int32_t>(0x8000000A);
constexpr int32_t kTicketEOutOfMemory = static_cast<int32_t>(0x8007000E);

// A ticket fence's completed value (a fence reads 0 without the platform's entry); false when
// there is no fence or it cannot be read.
bool ReadTicketFence(void* fence, uint64_t* value) {
  *value = 0;
  if (fence == nullptr) return false;
  return g_platform.completed_value == nullptr || g_platform.completed_value(fence, value);
}

// A fence that completed the ticket's signal: readable, neither 0 nor all bits set.
bool TicketFenceCompleted(void* fence) {
  uint64_t value = 0;
  return ReadTicketFence(fence, &value) && value != 0 && value != UINT64_MAX;
}

}  // namespace

void ClearInitializationTicket(InitializationTicket& entry) {
  Release(entry.fence);
  entry = InitializationTicket{};
}

void ReleaseInitializationTicket(SubmissionTracker& table, uint64_t id) {
  if (id == 0) return;
  for (InitializationTicket& ticket : table.tickets) {
    if (ticket.id != id) continue;
    // An armed or reset ticket has no signal queued on its fence, and a completed one has nothing
    // outstanding, so these are freed at once. A signal still under way keeps the ticket and its
    // fence, marked failed, until SweepFailedInitializationTickets finds it completed.
    if (ticket.state == kTicketArmed || ticket.state == kTicketResetBeforeSubmit ||
        (ticket.state == kTicketSignalled && TicketFenceCompleted(ticket.fence))) {
      ClearInitializationTicket(ticket);
    } else {
      ticket.failed = 1;
    }
    return;
  }
}

void SweepFailedInitializationTickets(SubmissionTracker& table) {
  for (InitializationTicket& ticket : table.tickets) {
    if (ticket.id != 0 && ticket.failed != 0 && ticket.state == kTicketSignalled && TicketFenceCompleted(ticket.fence)) {
      ClearInitializationTicket(ticket);
    }
  }
}

// The generation of a list that is registered and not retired. 0 can stand for "none" because the
// counter is incremented before use, making 1 the first real generation.
uint64_t LiveRegistrationGeneration(const SubmissionTracker& table, const void* list) {
  for (uint32_t i = 0; i < table.list_count; ++i) {
    const TrackedCommandList& entry = table.lists[i];
    if (IsTrackedListMatch(entry, list) && entry.retired == 0 && entry.registration_generation != 0) {
      return entry.registration_generation;
    }
  }
  return 0;
}

// Arms a ticket for the list's current recording; the caller holds the lock. The slot is filled
// only after the fence exists, so a failed creation leaves no half-made ticket, and `id` then
// stays 0.
int32_t PrepareInitializationTicket(SubmissionTracker& table, uint64_t owner, const void* list,
                                    int32_t (*create_fence)(void* context, void** fence), void* context,
                                    uint64_t* id) {
  if (id != nullptr) *id = 0;
  if (table.tracking_unreliable.load() != 0 || table.tracking_closed.load() != 0 || create_fence == nullptr) {
    return kTrackingEFail;
  }
  const uint64_t generation = LiveRegistrationGeneration(table, list);
  if (generation == 0) return kTrackingEFail;
  for (InitializationTicket& ticket : table.tickets) {
    // An owner's earlier tickets are given up first. Together with the sweep below this may free a
    // slot before the table is searched for one.
    if (ticket.id != 0 && ticket.owner == owner) ReleaseInitializationTicket(table, ticket.id);
  }
  SweepFailedInitializationTickets(table);
  InitializationTicket* entry = nullptr;
  for (InitializationTicket& ticket : table.tickets) {
    if (ticket.id == 0) {
      entry = &ticket;
      break;
    }
  }
  if (entry == nullptr) return kTicketEOutOfMemory;
  void* fence = nullptr;
  int32_t result = create_fence(context, &fence);
  // Success without a fence is treated as failure; a failure that did hand back a fence has it
  // released just below.
  if (result >= 0 && fence == nullptr) result = kTrackingEFail;
  if (result < 0) {
    Release(fence);
    return result;
  }
  // Id 0 marks a free slot, so the count wraps past it: 5 is followed by 6, and UINT64_MAX by 1.
  const uint64_t next = table.next_ticket_id == UINT64_MAX ? 1 : table.next_ticket_id + 1;
  table.next_ticket_id = next;
  *entry = InitializationTicket{};
  entry->id = next;
  entry->owner = owner;
  entry->registration_generation = generation;
  entry->fence = fence;
  entry->state = kTicketArmed;
  // Without this the flag could still be 0, and the submission carrying this list would not be
  // collected or signalled.
  UpdateTrackingActiveFlag();
  if (id != nullptr) *id = next;
  return 0;
}

// Reports on a ticket and consumes it once complete. A fence reading 0 is pending; 1 is complete,
// and the ticket is cleared, so asking again gives the default answer with neither flag set. An
// unreadable or all-bits-set fence is reported as a failed signal in the proof alone; the ticket
// keeps its state.
InitializationTicketProof ProveInitializationTicket(SubmissionTracker& table, uint64_t id) {
  InitializationTicketProof proof{false, false, 0, kTicketEPending};
  if (id == 0) return proof;
  for (InitializationTicket& ticket : table.tickets) {
    if (ticket.id != id || ticket.failed != 0) continue;
    proof.state = ticket.state;
    proof.result = ticket.result;
    if (ticket.state == kTicketArmed) {
      proof.pending = true;
    } else if (ticket.state == kTicketSignalled) {
      uint64_t value = 0;
      const bool read = ReadTicketFence(ticket.fence, &value);
      if (!read || value == UINT64_MAX) {
        proof.state = kTicketSignalFailed;
        proof.result = read ? kTrackingDeviceRemoved : kTrackingEFail;
      } else if (value != 0) {
        proof.complete = true;
        ClearInitializationTicket(ticket);
      } else {
        proof.pending = true;
      }
    }
    return proof;
  }
  return proof;
}

// Records that a recording was reset. Timeline entries are only flagged, since a submission of
// theirs may still be in flight. A ticket still armed loses its fence, because the recording it
// waited for can no longer be submitted; a signalled ticket is left for its fence to prove.
void ProveGenerationReset(uint64_t generation) {
  if (generation == 0) return;
  for (QueueTimeline& timeline : g_tracker.timelines) {
    if (timeline.owner_key == 0) continue;
    for (QueueTimelineEntry& entry : timeline.entries)
      if (entry.recording_key == generation) entry.reset_proven = 1;
  }
  for (InitializationTicket& ticket : g_tracker.tickets) {
    if (ticket.id == 0 || ticket.registration_generation != generation || ticket.state != kTicketArmed) continue;
    Release(ticket.fence);
    // Nulled so that clearing the ticket later does not release the fence twice.
    ticket.fence = nullptr;
    ticket.state = kTicketResetBeforeSubmit;
  }
}

void RetireTrackedListAfterReset(void* list) {
  if (list == nullptr) return;
  UnderTrackingLock([list] {
    for (uint32_t i = 0; i < g_tracker.list_count; ++i) {
      TrackedCommandList& entry = g_tracker.lists[i];
      if (!IsTrackedListMatch(entry, list)) continue;
      // Comes before the generation is zeroed, as that number is the key to the tickets and
      // timelines. The entry stays in the table as retired, ready for SwapThreadCommandList to
      // revive or reuse.
      if (entry.registration_generation != 0) ProveGenerationReset(entry.registration_generation);
      entry.registration_generation = 0;
      UpdateTrackingActiveFlag();
      entry.retired = 1;
    }
  });
}

bool RemoveDestroyedTrackedList(void* list) {
  if (list == nullptr) return false;
  bool removed = false;
  LockSubmissionTracking();
  for (uint32_t i = 0; i < g_tracker.list_count; ++i) {
    TrackedCommandList& entry = g_tracker.lists[i];
    if (!IsTrackedListMatch(entry, list)) continue;
    if (entry.registration_generation != 0) ProveGenerationReset(entry.registration_generation);
    UpdateTrackingActiveFlag();
    const uint32_t last = g_tracker.list_count - 1;
    // The last entry fills the gap to keep the table dense: with 5 entries, removing index 1 moves
    // index 4 there and leaves 4. If the removed entry is itself the last, it is copied onto
    // itself and then cleared. The loop stops here because its bounds and order have changed.
    entry = g_tracker.lists[last];
    g_tracker.lists[last] = TrackedCommandList{};
    g_tracker.list_count = last;
    removed = true;
    break;
  }
  UnlockSubmissionTracking();
  return removed;
}

// The result says whether tracking was open, not whether an entry was found: an unknown list still
// gives true.
bool BindTrackedListsToNative(void* registered_list, void* native_list) {
  if (registered_list == nullptr || native_list == nullptr) return false;
  LockSubmissionTracking();
  const bool open = !IsClosed();
  if (open) {
    for (uint32_t i = 0; i < g_tracker.list_count; ++i) {
      if (g_tracker.lists[i].registered_list == registered_list) g_tracker.lists[i].native_list = native_list;
    }
  }
  UnlockSubmissionTracking();
  return open;
}

bool IsTrackedCommandList(void* list, bool* closed) {
  bool found = false;
  LockSubmissionTracking();
  // Read in the same hold as the table, so both answers describe one moment. Retired entries also
  // count as tracked.
  const bool is_closed = IsClosed();
  for (uint32_t i = 0; i < g_tracker.list_count && !found && list != nullptr; ++i)
    found = IsTrackedListMatch(g_tracker.lists[i], list);
  UnlockSubmissionTracking();
  if (closed != nullptr) *closed = is_closed;
  return found;
}

// Atomic flags read without the lock. Once raised they stay up until ResetSubmissionTracking
// clears them on an open tracker.
bool IsTrackingLost() {
  return g_tracker.list_overflow.load() != 0 || g_tracker.queue_overflow.load() != 0 ||
         g_tracker.tracking_unreliable.load() != 0;
}

namespace testing {
// Goes further than ResetSubmissionTracking: tickets, timelines, the generation and ticket
// counters and the closed flag start over too. Pointers are cleared without a Release.
void ResetSubmissionTrackerForTest() {
  LockSubmissionTracking();
  std::memset(static_cast<void*>(g_tracker.lists), 0, sizeof(g_tracker.lists));
  g_tracker.list_count = 0;
  g_tracker.generation_counter = 0;
  g_tracker.tracking_active.store(0);
  std::memset(static_cast<void*>(g_tracker.tickets), 0, sizeof(g_tracker.tickets));
  g_tracker.next_ticket_id = 0;
  for (void*& queue : g_tracker.queues) queue = nullptr;
  g_tracker.queue_count = 0;
  for (QueueBoundaryFence& boundary : g_tracker.boundary_fences) boundary = QueueBoundaryFence{};
  g_tracker.boundary_fence_count = 0;
  g_tracker.list_overflow.store(0);
  g_tracker.queue_overflow.store(0);
  g_tracker.tracking_unreliable.store(0);
  g_tracker.tracking_closed.store(0);
  g_tracker.tracked_submission_counter.store(0);
  for (QueueTimeline& timeline : g_tracker.timelines) InitialTimeline(timeline);
  UnlockSubmissionTracking();
}
}  // namespace testing

}  // namespace qvn
