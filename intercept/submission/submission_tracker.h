// Submission tracking: the bookkeeping behind every proof that the GPU has finished with work the
// program recorded into the game's command lists. One process-wide record of plain fixed tables:
// the lists recorded into (with their registration generations and submission counts), the
// queues that submitted them, the one-shot initialisation tickets and the per-owner queue
// timelines. Nothing here allocates; every limit sets a flag and the program's own work loses its
// proof (which keeps its objects alive) instead of failing toward the game.
//
// Platform-neutral: command lists, queues, fences and devices are opaque pointers here, and the
// few calls into them (QueryInterface, AddRef/Release, Signal, GetCompletedValue) and the lock go
// through a SubmissionPlatform table that the Windows side fills with guarded calls. Every
// operation takes the tracking lock itself unless it says "caller holds the lock". The lock is
// re-entrant on one thread; it is an inner lock (never held around GpuLock, the transition lock or
// the tracked-submission lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvn {

inline constexpr uint32_t kMaxTrackedLists = 8192;
inline constexpr uint32_t kMaxInitializationTickets = 64;
inline constexpr uint32_t kMaxTrackedQueues = 4;
inline constexpr uint32_t kMaxQueueTimelines = 16;
inline constexpr uint32_t kQueueTimelineEntries = 16;
inline constexpr uint32_t kNoTimelineEntry = 16;
inline constexpr uint32_t kSubmissionKeyCapacity = 320;

inline constexpr int32_t kTrackingEFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kTrackingDeviceRemoved = static_cast<int32_t>(0x887A0005);

// Ticket states.
inline constexpr uint32_t kTicketArmed = 1;
inline constexpr uint32_t kTicketSignalled = 2;
inline constexpr uint32_t kTicketResetBeforeSubmit = 4;
inline constexpr uint32_t kTicketSignalFailed = 5;

struct TrackedCommandList {
  void* registered_list;  // no reference
  void* native_list;      // no reference; the registered list until the host binds the native one
  uint8_t retired;
  uint64_t submission_count;
  uint64_t registration_generation;  // 0 after a proven Reset
};

struct QueueTimelineEntry {
  uint64_t recording_key;  // 0 = free
  uint64_t fence_value;
  uint64_t published_value;
  uint32_t submissions;
  int32_t in_flight;
  uint32_t link;  // kNoTimelineEntry = none
  uint8_t reset_proven;
  uint8_t signalled;
  uint8_t published;
  uint8_t queue_wait_issued;
  uint8_t publication_released;
};

struct QueueTimeline {
  uint64_t owner_key;  // 0 = free
  uint64_t next_fence_value;
  uint64_t last_signalled_value;
  void* device;  // no reference
  void* fence;   // one reference
  QueueTimelineEntry entries[kQueueTimelineEntries];
  uint32_t head_index;  // kNoTimelineEntry = none
  uint8_t failed;
  int32_t failure;
};

struct InitializationTicket {
  uint64_t id;  // 0 = free
  uint64_t owner;
  uint64_t registration_generation;
  void* fence;  // one reference
  uint32_t state;
  int32_t result;
  uint8_t failed;
};

// One boundary fence per tracked queue (the quiescence proofs fill them).
struct QueueBoundaryFence {
  void* queue;  // no reference of its own
  void* fence;  // one reference
  uint64_t target;
};

struct SubmissionKeySet {
  uint64_t keys[kSubmissionKeyCapacity];
  uint32_t count;
};

struct SubmissionTracker {
  TrackedCommandList lists[kMaxTrackedLists];
  uint32_t list_count;
  uint64_t generation_counter;  // never reset
  std::atomic<uint32_t> tracking_active;
  InitializationTicket tickets[kMaxInitializationTickets];
  uint64_t next_ticket_id;
  void* queues[kMaxTrackedQueues];  // one reference each
  uint32_t queue_count;
  QueueBoundaryFence boundary_fences[kMaxTrackedQueues];
  uint32_t boundary_fence_count;
  std::atomic<uint32_t> list_overflow;
  std::atomic<uint32_t> queue_overflow;
  std::atomic<uint32_t> tracking_unreliable;
  std::atomic<uint32_t> tracking_closed;  // never cleared
  std::atomic<uint64_t> tracked_submission_counter;  // never reset
  QueueTimeline timelines[kMaxQueueTimelines];
};

// The calls into the objects the tables name, and the lock. Null entries: the lock is the
// tracker's own re-entrant mutex, a list queries as nothing, references are not counted, a Signal
// fails with E_FAIL, a fence reads 0, and the two temporal-work hooks do nothing.
struct SubmissionPlatform {
  void (*lock)();
  void (*unlock)();
  // ID3D12GraphicsCommandList of `list` with one reference, or null.
  void* (*query_graphics_list)(void* list);
  void (*add_ref)(void* object);
  void (*release)(void* object);
  int32_t (*signal)(void* queue, void* fence, uint64_t value);
  // The fence's completed value; false when it could not be read.
  bool (*completed_value)(void* fence, uint64_t* value);
  // The temporal work's fence waits and publications around a tracked submission.
  void (*wait_nr_interpolation_fences)(uint64_t key, void* queue);
  void (*publish_nr_snapshots_after_execute)(uint64_t key, void* queue);
};

// The process's tracker (zero-initialised static storage; the timelines' head and link fields are
// set to "none" on first use).
SubmissionTracker& ProcessSubmissionTracker();
// Installs the table (copied). Called once before any tracked work, and by tests.
void SetSubmissionPlatform(const SubmissionPlatform& platform);
// The installed table (the lock entries always set), for the quiescence proofs' fence calls.
const SubmissionPlatform& CurrentSubmissionPlatform();

void LockSubmissionTracking();
void UnlockSubmissionTracking();

// Stores the thread's current command list into *previous (when non-null) and makes `list` the
// current one; with `register_list` and a non-null list, registers it in the table (unless
// tracking is closed).
void SwapThreadCommandList(void** previous, void* list, bool register_list);
// The scope-exit action of callers: puts the saved list back without registering.
void RestoreThreadCommandListOnScopeExit(void* saved_list);

bool IsTrackedListMatch(const TrackedCommandList& entry, const void* list);
// Caller holds the lock.
bool IsRegistrationGenerationPending(uint64_t generation);

void CollectTrackedSubmissionKeys(uint32_t list_count, void* const* lists, SubmissionKeySet* keys);
// Caller holds the lock.
bool MarkTimelineSubmission(uint64_t key);
void WaitTimelinesBeforeSubmit(void* queue, const SubmissionKeySet& keys);
void RecordSubmissionAfterExecute(void* queue, const SubmissionKeySet& keys);
// Caller holds the lock.
void SignalInitializationTickets(uint64_t key, void* queue);
void CountTrackedSubmissions(void* queue, uint32_t list_count, void* const* lists);
// Caller holds the lock.
void UpdateTrackingActiveFlag();
bool HasTimelineFenceReached(QueueTimeline& timeline, uint64_t value);
// Caller holds the lock.
bool AreQueueTimelinesQuiescent();
// Caller holds the lock.
bool ReleaseReservedTimelineEntry(uint64_t owner_key, uint64_t recording_key);
void ResetSubmissionTracking();
// The fenced release's part (caller holds the lock): every initialisation ticket's fence released
// and the ticket zeroed, every queue timeline's fence released and the timeline emptied (no
// owner, values 0, entries free and unlinked, not failed); then the tracking-active flag is
// recomputed. The ticket ids keep counting.
void ReleaseTicketsAndTimelines();

// ---- Initialisation tickets (the Upstream route's one-shot creation proofs) ----
// Every operation below: caller holds the lock.

// A new ticket for the creation `owner` (a native record index + 1) records into `list`: refused
// with E_FAIL while tracking is unreliable or closed, or when no live tracked entry (not retired,
// generation non-zero) names the list. Every earlier ticket of the owner is released
// (ReleaseInitializationTicket) and the failed ones are swept; then the first free entry is taken
// (none: E_OUTOFMEMORY), create_fence(context, &fence) makes its fence (initial value 0; a failing
// result, or a null fence as E_FAIL, is returned and the entry stays free) and the entry becomes
// {next id, owner, the list's registration generation, fence, state 1}; the tracking-active flag
// is refreshed. Ids count from 1 and wrap from the largest value to 1. 0 with *id set on success.
int32_t PrepareInitializationTicket(SubmissionTracker& table, uint64_t owner, const void* list,
                                    int32_t (*create_fence)(void* context, void** fence), void* context,
                                    uint64_t* id);
// The entry with `id` (0 matches nothing): states 1 and 4 are freed; state 2 is freed when its
// fence's completed value is neither 0 nor all bits set, otherwise marked failed; any other state
// is marked failed.
void ReleaseInitializationTicket(SubmissionTracker& table, uint64_t id);
// Frees every failed entry in state 2 whose fence's completed value is neither 0 nor all bits set.
void SweepFailedInitializationTickets(SubmissionTracker& table);
// Releases the entry's fence and zeroes it.
void ClearInitializationTicket(InitializationTicket& entry);

// What the ticket `id` proves of its creation: complete (its fence completed a non-zero value
// other than all bits set; the ticket is then cleared), pending (armed, or signalled and not yet
// completed), or lost: state 0 with E_PENDING when no unfailed ticket has the id, 5 with
// DXGI_ERROR_DEVICE_REMOVED for a fence reading all bits set (or E_FAIL when it cannot be read),
// else the ticket's own state and result.
struct InitializationTicketProof {
  bool complete;
  bool pending;
  uint32_t state;
  int32_t result;
};
InitializationTicketProof ProveInitializationTicket(SubmissionTracker& table, uint64_t id);
// The registration generation of the live tracked entry naming `list`, or 0.
uint64_t LiveRegistrationGeneration(const SubmissionTracker& table, const void* list);

// A list whose recording is over (proven Reset, or destroyed by the host): every timeline entry of
// its generation becomes reset proven and every armed ticket of it releases its fence and moves to
// state 4. Caller holds the lock.
void ProveGenerationReset(uint64_t generation);
// Caller holds the lock: makes `queue` a tracked queue with a new reference (true), or sets queue
// overflow when four are tracked (false). An already tracked queue answers true.
bool TrackSubmittingQueue(void* queue, bool take_reference);
bool IsTrackedQueue(void* queue);
// Caller holds the lock.
void FailQueueTimeline(QueueTimeline& timeline, int32_t result);

// What the Reset proof, the host's command-list events and the native binding do to the table.
// A proven Reset of `list` (also while tracking is closed): every matching entry with a non-zero
// generation proves that generation reset, gets generation 0 and becomes retired.
void RetireTrackedListAfterReset(void* list);
// The host destroyed `list` (also while closed): the first matching entry proves its generation
// reset and is removed, the last entry moving into its place. True when an entry was removed.
bool RemoveDestroyedTrackedList(void* list);
// Every entry registered as `registered_list` gets `native_list` as its native list. False (and
// nothing bound) while tracking is closed.
bool BindTrackedListsToNative(void* registered_list, void* native_list);
// Whether `list` matches a tracked entry; *closed (optional) tells that tracking is closed.
bool IsTrackedCommandList(void* list, bool* closed);

// Tracking was lost (list overflow, queue overflow or tracking unreliable).
bool IsTrackingLost();

// The quiescence layer's table operations (caller holds the lock; intercept/submission/
// queue_quiescence.h): ReleaseTrackedQueues releases every boundary fence and tracked queue
// reference; BlockSubmissionTrackingFailClosed is the permanent fail-closed block.
void ReleaseTrackedQueues();
void BlockSubmissionTrackingFailClosed();

namespace testing {
// Returns every table to its initial state (counters included) without releasing anything.
void ResetSubmissionTrackerForTest();
}  // namespace testing

}  // namespace qvn
