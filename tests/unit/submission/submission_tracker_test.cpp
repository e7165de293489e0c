// The submission tracker's tables: registration and generations, submission keys and counting,
// the ticket and timeline transitions, the limits and the flags they latch, removal and reset.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"

namespace qvn {
namespace {

// A stand-in for every object the tables point at: it counts references, may answer the list
// query with another object (a list reached through another interface pointer), and answers
// Signal and GetCompletedValue with what the test sets.
struct Fake {
  int refs = 1;
  Fake* queried = nullptr;
  int32_t signal_result = 0;
  int signals = 0;
  uint64_t completed = 0;
  bool readable = true;
};

Fake* F(void* p) { return static_cast<Fake*>(p); }

const SubmissionPlatform kFakePlatform = {
    nullptr,
    nullptr,
    [](void* list) -> void* {
      Fake* q = F(list)->queried;
      if (q != nullptr) ++q->refs;
      return q;
    },
    [](void* object) { ++F(object)->refs; },
    [](void* object) { --F(object)->refs; },
    [](void* queue, void* fence, uint64_t value) -> int32_t {
      ++F(queue)->signals;
      F(fence)->completed = 0;
      return F(queue)->signal_result;
    },
    [](void* fence, uint64_t* value) {
      *value = F(fence)->completed;
      return F(fence)->readable;
    },
    nullptr,
    nullptr,
};

class SubmissionTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSubmissionPlatform(kFakePlatform);
    testing::ResetSubmissionTrackerForTest();
    RestoreThreadCommandListOnScopeExit(nullptr);
  }
  void TearDown() override { testing::ResetSubmissionTrackerForTest(); }

  SubmissionTracker& t = ProcessSubmissionTracker();

  // Registers `list` the way an owned recording does (and leaves the thread's list as it was).
  uint64_t Register(Fake* list) {
    void* previous = nullptr;
    SwapThreadCommandList(&previous, list, true);
    RestoreThreadCommandListOnScopeExit(previous);
    return GenerationOf(list);
  }
  uint64_t GenerationOf(Fake* list) {
    for (uint32_t i = 0; i < t.list_count; ++i)
      if (IsTrackedListMatch(t.lists[i], list)) return t.lists[i].registration_generation;
    return 0;
  }
  const TrackedCommandList* EntryOf(Fake* list) {
    for (uint32_t i = 0; i < t.list_count; ++i)
      if (IsTrackedListMatch(t.lists[i], list)) return &t.lists[i];
    return nullptr;
  }
  // An armed ticket for generation g with its own fence.
  InitializationTicket& Arm(uint32_t slot, uint64_t g, Fake* fence) {
    InitializationTicket& ticket = t.tickets[slot];
    ticket = InitializationTicket{++t.next_ticket_id, slot + 1u, g, fence, kTicketArmed, 0, 0};
    LockSubmissionTracking();
    UpdateTrackingActiveFlag();
    UnlockSubmissionTracking();
    return ticket;
  }
  // A timeline of `owner` with one reserved entry for generation g (its head).
  QueueTimeline& Reserve(uint32_t slot, uint64_t owner, uint64_t g, Fake* fence) {
    QueueTimeline& timeline = t.timelines[slot];
    timeline.owner_key = owner;
    timeline.fence = fence;
    uint32_t free_index = 0;
    while (timeline.entries[free_index].recording_key != 0) ++free_index;
    QueueTimelineEntry& entry = timeline.entries[free_index];
    entry.recording_key = g;
    entry.link = timeline.head_index;
    timeline.head_index = free_index;
    LockSubmissionTracking();
    UpdateTrackingActiveFlag();
    UnlockSubmissionTracking();
    return timeline;
  }
  void Submit(Fake* queue, std::vector<void*> lists, SubmissionKeySet* keys) {
    keys->count = 0;
    CollectTrackedSubmissionKeys(static_cast<uint32_t>(lists.size()), lists.data(), keys);
    WaitTimelinesBeforeSubmit(queue, *keys);
    RecordSubmissionAfterExecute(queue, *keys);
    CountTrackedSubmissions(queue, static_cast<uint32_t>(lists.size()), lists.data());
  }
};

TEST_F(SubmissionTrackerTest, GenerationsRiseAcrossResetAndTrackingResetAndReRegistrationKeepsThem) {
  Fake a, b;
  void* previous = reinterpret_cast<void*>(0x1234);
  RestoreThreadCommandListOnScopeExit(previous);
  SwapThreadCommandList(&previous, &a, true);
  EXPECT_EQ(previous, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(CurrentThreadState()->current_native_command_list, static_cast<void*>(&a));
  EXPECT_EQ(GenerationOf(&a), 1u);
  EXPECT_EQ(Register(&b), 2u);

  // Submitted, then registered again before any Reset: same generation, count back to 0.
  Fake queue;
  SubmissionKeySet keys;
  Submit(&queue, {&a}, &keys);
  EXPECT_EQ(EntryOf(&a)->submission_count, 1u);
  EXPECT_EQ(Register(&a), 1u);
  EXPECT_EQ(EntryOf(&a)->submission_count, 0u);

  // A proven Reset retires the entry with generation 0; the next registration gets a new one.
  RetireTrackedListAfterReset(&a);
  EXPECT_EQ(EntryOf(&a)->retired, 1);
  EXPECT_EQ(EntryOf(&a)->registration_generation, 0u);
  EXPECT_EQ(Register(&a), 3u);
  EXPECT_EQ(EntryOf(&a)->retired, 0);

  // The table is dropped, the generation counter is not.
  Fake boundary_fence;
  t.boundary_fences[0] = QueueBoundaryFence{&queue, &boundary_fence, 1};
  t.boundary_fence_count = 1;
  ResetSubmissionTracking();
  EXPECT_EQ(t.list_count, 0u);
  EXPECT_EQ(queue.refs, 1) << "the tracked queue's reference is given back";
  EXPECT_EQ(boundary_fence.refs, 0);
  EXPECT_EQ(t.boundary_fence_count, 0u);
  EXPECT_EQ(Register(&b), 4u);
  EXPECT_EQ(t.tracked_submission_counter.load(), 1u);
}

TEST_F(SubmissionTrackerTest, RetiredSlotIsReusedByAnotherList) {
  Fake a, b, c;
  Register(&a);
  Register(&b);
  RetireTrackedListAfterReset(&a);
  EXPECT_EQ(Register(&c), 3u);
  EXPECT_EQ(t.list_count, 2u);
  EXPECT_EQ(t.lists[0].registered_list, &c);
  EXPECT_EQ(t.lists[0].native_list, &c);
  EXPECT_EQ(EntryOf(&a), nullptr);
}

TEST_F(SubmissionTrackerTest, FullTableLatchesListOverflowAndStillSwapsTheThreadList) {
  std::vector<Fake> lists(kMaxTrackedLists + 1);
  for (uint32_t i = 0; i < kMaxTrackedLists; ++i) Register(&lists[i]);
  EXPECT_EQ(t.list_count, kMaxTrackedLists);
  EXPECT_EQ(t.list_overflow.load(), 0u);
  EXPECT_FALSE(IsTrackingLost());
  void* previous = nullptr;
  SwapThreadCommandList(&previous, &lists.back(), true);
  EXPECT_EQ(CurrentThreadState()->current_native_command_list, static_cast<void*>(&lists.back()));
  EXPECT_EQ(t.list_overflow.load(), 1u);
  EXPECT_EQ(EntryOf(&lists.back()), nullptr);
  EXPECT_TRUE(IsTrackingLost());
  // A list already in the table still registers.
  EXPECT_EQ(Register(&lists[5]), 6u);
  ResetSubmissionTracking();
  EXPECT_FALSE(IsTrackingLost());
}

TEST_F(SubmissionTrackerTest, SubmissionSignalsArmedTicketsAndTracksTheQueue) {
  Fake list, queue, fence, other_fence;
  const uint64_t g = Register(&list);
  InitializationTicket& ticket = Arm(0, g, &fence);
  InitializationTicket& other = Arm(1, g + 100, &other_fence);
  EXPECT_EQ(t.tracking_active.load(), 1u);
  SubmissionKeySet keys;
  Submit(&queue, {&list}, &keys);
  ASSERT_EQ(keys.count, 1u);
  EXPECT_EQ(keys.keys[0], g);
  EXPECT_EQ(ticket.state, kTicketSignalled);
  EXPECT_EQ(queue.signals, 1);
  EXPECT_EQ(other.state, kTicketArmed) << "a ticket of another recording";
  EXPECT_EQ(t.queue_count, 1u);
  EXPECT_EQ(queue.refs, 2);
  // Signal failures move the ticket to state 5 with the result kept.
  Fake list2, fence2;
  const uint64_t g2 = Register(&list2);
  InitializationTicket& failing = Arm(2, g2, &fence2);
  queue.signal_result = static_cast<int32_t>(0x887A0005);
  Submit(&queue, {&list2}, &keys);
  EXPECT_EQ(failing.state, kTicketSignalFailed);
  EXPECT_EQ(failing.result, static_cast<int32_t>(0x887A0005));
  EXPECT_EQ(queue.refs, 2) << "a queue already tracked takes no second reference";
}

TEST_F(SubmissionTrackerTest, NothingIsCollectedWhileNoGenerationIsPending) {
  Fake list, queue;
  Register(&list);
  SubmissionKeySet keys;
  Submit(&queue, {&list, nullptr}, &keys);
  EXPECT_EQ(keys.count, 0u);
  EXPECT_EQ(t.tracking_active.load(), 0u);
  // Counting happens regardless, through the queried interface as well.
  Fake outer;
  outer.queried = &list;
  std::vector<void*> lists = {&outer};
  CountTrackedSubmissions(&queue, 1, lists.data());
  EXPECT_EQ(EntryOf(&list)->submission_count, 2u);
  EXPECT_EQ(list.refs, 1) << "the queried interface is released";
  EXPECT_EQ(t.tracked_submission_counter.load(), 2u);
  CountTrackedSubmissions(nullptr, 1, lists.data());
  EXPECT_EQ(t.tracked_submission_counter.load(), 2u);
}

TEST_F(SubmissionTrackerTest, CountingIncludesRetiredEntries) {
  Fake list, queue;
  Register(&list);
  RetireTrackedListAfterReset(&list);
  std::vector<void*> lists = {&list};
  CountTrackedSubmissions(&queue, 1, lists.data());
  EXPECT_EQ(EntryOf(&list)->submission_count, 1u);
  EXPECT_EQ(t.queue_count, 1u);
}

TEST_F(SubmissionTrackerTest, SameListTwiceInOneCallFailsItsTimeline) {
  Fake list, queue, fence;
  const uint64_t g = Register(&list);
  QueueTimeline& timeline = Reserve(0, 77, g, &fence);
  SubmissionKeySet keys;
  keys.count = 0;
  std::vector<void*> lists = {&list, &list};
  CollectTrackedSubmissionKeys(2, lists.data(), &keys);
  EXPECT_EQ(keys.count, 1u);
  EXPECT_EQ(timeline.failed, 1);
  EXPECT_EQ(timeline.failure, kTrackingEFail);
  LockSubmissionTracking();
  EXPECT_FALSE(AreQueueTimelinesQuiescent());
  UnlockSubmissionTracking();
}

TEST_F(SubmissionTrackerTest, TheKeySetHoldsEvery320PendingKeysAndMarksNoKeyBeyondIt) {
  // 16 x 16 timeline entries and 64 tickets: at most 320 generations can be pending at once.
  constexpr uint32_t kTimelineKeys = kMaxQueueTimelines * kQueueTimelineEntries;
  constexpr uint32_t kLists = kTimelineKeys + kMaxInitializationTickets;
  static_assert(kLists == kSubmissionKeyCapacity);
  std::vector<Fake> lists(kLists + 1);
  std::vector<void*> pointers;
  Fake fence;
  for (uint32_t i = 0; i < kLists; ++i) {
    const uint64_t g = Register(&lists[i]);
    if (i < kTimelineKeys) {
      Reserve(i / kQueueTimelineEntries, 1000 + i / kQueueTimelineEntries, g, &fence);
    } else {
      Arm(i - kTimelineKeys, g, &fence);
    }
    pointers.push_back(&lists[i]);
  }
  Register(&lists[kLists]);  // not pending
  pointers.push_back(&lists[kLists]);
  SubmissionKeySet keys;
  keys.count = 0;
  CollectTrackedSubmissionKeys(kLists + 1, pointers.data(), &keys);
  ASSERT_EQ(keys.count, kSubmissionKeyCapacity);
  for (uint32_t i = 0; i < kLists; ++i) EXPECT_EQ(keys.keys[i], GenerationOf(&lists[i]));
  // Every entry is marked once (sixteen recordings in flight on one timeline fail it, which is
  // the timeline's own rule, not the key set's).
  for (const QueueTimeline& timeline : t.timelines)
    for (const QueueTimelineEntry& entry : timeline.entries) EXPECT_EQ(entry.in_flight, 1);

  // A set that is already full takes no further key and marks none.
  testing::ResetSubmissionTrackerForTest();
  Fake a, b;
  const uint64_t ga = Register(&a);
  const uint64_t gb = Register(&b);
  QueueTimeline& ta = Reserve(0, 1, ga, &fence);
  QueueTimeline& tb = Reserve(1, 2, gb, &fence);
  keys.count = kSubmissionKeyCapacity - 1;
  for (uint32_t i = 0; i < keys.count; ++i) keys.keys[i] = 100000 + i;
  std::vector<void*> both = {&a, &b};
  CollectTrackedSubmissionKeys(2, both.data(), &keys);
  EXPECT_EQ(keys.count, kSubmissionKeyCapacity);
  EXPECT_EQ(keys.keys[kSubmissionKeyCapacity - 1], ga);
  EXPECT_EQ(ta.entries[ta.head_index].in_flight, 1);
  EXPECT_EQ(tb.entries[tb.head_index].in_flight, 0);
  EXPECT_EQ(tb.entries[tb.head_index].submissions, 0u);
}

TEST_F(SubmissionTrackerTest, TimelineMarkingAssignsFenceValuesAndRefusesImpossibleTransitions) {
  Fake fence;
  QueueTimeline& timeline = Reserve(3, 9, 41, &fence);
  QueueTimelineEntry& entry = timeline.entries[timeline.head_index];
  LockSubmissionTracking();
  EXPECT_TRUE(MarkTimelineSubmission(41));
  EXPECT_FALSE(MarkTimelineSubmission(42));
  UnlockSubmissionTracking();
  EXPECT_EQ(entry.submissions, 1u);
  EXPECT_EQ(entry.in_flight, 1);
  EXPECT_EQ(entry.fence_value, 1u);
  EXPECT_EQ(timeline.failed, 0);

  struct Case {
    const char* name;
    void (*prepare)(QueueTimeline&, QueueTimelineEntry&);
  };
  const Case cases[] = {
      {"reset proven", [](QueueTimeline&, QueueTimelineEntry& e) { e.reset_proven = 1; }},
      {"fence values exhausted", [](QueueTimeline& tl, QueueTimelineEntry&) { tl.next_fence_value = ~0ull - 1; }},
      {"submissions saturated", [](QueueTimeline&, QueueTimelineEntry& e) { e.submissions = 0xFFFFFFFFu; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetSubmissionTrackerForTest();
    QueueTimeline& tl = Reserve(0, 5, 7, &fence);
    QueueTimelineEntry& e = tl.entries[tl.head_index];
    c.prepare(tl, e);
    const QueueTimelineEntry before = e;
    LockSubmissionTracking();
    MarkTimelineSubmission(7);
    UnlockSubmissionTracking();
    EXPECT_EQ(tl.failed, 1);
    EXPECT_EQ(tl.failure, kTrackingEFail);
    EXPECT_EQ(e.in_flight, before.in_flight);
    EXPECT_EQ(e.submissions, before.submissions);
  }
}

TEST_F(SubmissionTrackerTest, FifthQueueLatchesQueueOverflowAndLeavesTheTicketsArmed) {
  Fake queues[5], lists[5], fences[5];
  SubmissionKeySet keys;
  for (int i = 0; i < 4; ++i) {
    Register(&lists[i]);
    Submit(&queues[i], {&lists[i]}, &keys);
  }
  EXPECT_EQ(t.queue_count, 4u);
  EXPECT_EQ(t.queue_overflow.load(), 0u);
  const uint64_t g = Register(&lists[4]);
  InitializationTicket& ticket = Arm(0, g, &fences[4]);
  keys.count = 0;
  std::vector<void*> submitted = {&lists[4]};
  CollectTrackedSubmissionKeys(1, submitted.data(), &keys);
  RecordSubmissionAfterExecute(&queues[4], keys);
  EXPECT_EQ(t.queue_overflow.load(), 1u);
  EXPECT_EQ(ticket.state, kTicketArmed);
  EXPECT_EQ(queues[4].signals, 0);
  EXPECT_EQ(queues[4].refs, 1);
  EXPECT_EQ(t.tracking_active.load(), 1u);
  EXPECT_TRUE(IsTrackingLost());
  ResetSubmissionTracking();
  for (Fake& q : queues) EXPECT_EQ(q.refs, 1);
  EXPECT_FALSE(IsTrackingLost());
}

TEST_F(SubmissionTrackerTest, DestroyedListWithArmedTicketReleasesItsFenceAndTheLastEntryFillsTheGap) {
  Fake a, b, c, fence, timeline_fence;
  const uint64_t ga = Register(&a);
  Register(&b);
  const uint64_t gc = Register(&c);
  fence.refs = 1;
  InitializationTicket& ticket = Arm(0, ga, &fence);
  QueueTimeline& timeline = Reserve(0, 3, ga, &timeline_fence);
  EXPECT_TRUE(RemoveDestroyedTrackedList(&a));
  EXPECT_EQ(ticket.state, kTicketResetBeforeSubmit);
  EXPECT_EQ(ticket.fence, nullptr);
  EXPECT_EQ(fence.refs, 0);
  EXPECT_EQ(timeline.entries[timeline.head_index].reset_proven, 1);
  EXPECT_EQ(t.tracking_active.load(), 0u);
  ASSERT_EQ(t.list_count, 2u);
  EXPECT_EQ(t.lists[0].registered_list, &c);
  EXPECT_EQ(t.lists[0].registration_generation, gc);
  EXPECT_EQ(t.lists[2].registered_list, nullptr);
  EXPECT_FALSE(RemoveDestroyedTrackedList(&a));
}

TEST_F(SubmissionTrackerTest, ProvenResetReleasesOnlyArmedTicketsOfItsGeneration) {
  Fake list, armed_fence, signalled_fence;
  const uint64_t g = Register(&list);
  InitializationTicket& armed = Arm(0, g, &armed_fence);
  InitializationTicket& signalled = Arm(1, g, &signalled_fence);
  signalled.state = kTicketSignalled;
  RetireTrackedListAfterReset(&list);
  EXPECT_EQ(armed.state, kTicketResetBeforeSubmit);
  EXPECT_EQ(armed_fence.refs, 0);
  EXPECT_EQ(signalled.state, kTicketSignalled);
  EXPECT_EQ(signalled.fence, &signalled_fence);
  EXPECT_EQ(t.tracking_active.load(), 0u);
}

TEST_F(SubmissionTrackerTest, FenceReadsDecideQuiescenceAndFailTheTimeline) {
  Fake fence;
  QueueTimeline& timeline = Reserve(0, 1, 5, &fence);
  QueueTimelineEntry& entry = timeline.entries[timeline.head_index];
  LockSubmissionTracking();
  EXPECT_FALSE(AreQueueTimelinesQuiescent()) << "not reset proven";
  entry.reset_proven = 1;
  EXPECT_TRUE(AreQueueTimelinesQuiescent()) << "never submitted";
  entry.submissions = 1;
  entry.fence_value = 3;
  entry.signalled = 1;
  fence.completed = 2;
  EXPECT_FALSE(AreQueueTimelinesQuiescent());
  fence.completed = 3;
  EXPECT_TRUE(AreQueueTimelinesQuiescent());
  fence.completed = UINT64_MAX;
  EXPECT_FALSE(AreQueueTimelinesQuiescent());
  EXPECT_EQ(timeline.failure, kTrackingDeviceRemoved);
  UnlockSubmissionTracking();

  QueueTimeline no_fence{};
  EXPECT_FALSE(HasTimelineFenceReached(no_fence, 0));
  EXPECT_EQ(no_fence.failure, kTrackingEFail);
}

TEST_F(SubmissionTrackerTest, ReleaseReservedTimelineEntryUndoesOnlyAnUntouchedHead) {
  Fake fence;
  struct Case {
    const char* name;
    uint64_t owner, key;
    void (*prepare)(QueueTimeline&);
    bool expected;
  };
  const Case cases[] = {
      {"head of the owner", 8, 12, [](QueueTimeline&) {}, true},
      {"owner 0", 0, 12, [](QueueTimeline&) {}, false},
      {"unknown owner", 9, 12, [](QueueTimeline&) {}, false},
      {"recording key 0", 8, 0, [](QueueTimeline&) {}, false},
      {"another key", 8, 11, [](QueueTimeline&) {}, false},
      {"failed timeline", 8, 12, [](QueueTimeline& tl) { tl.failed = 1; }, false},
      {"submitted", 8, 12, [](QueueTimeline& tl) { tl.entries[tl.head_index].submissions = 1; }, false},
      {"published", 8, 12, [](QueueTimeline& tl) { tl.entries[tl.head_index].published = 1; }, false},
      {"reset proven", 8, 12, [](QueueTimeline& tl) { tl.entries[tl.head_index].reset_proven = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetSubmissionTrackerForTest();
    Reserve(2, 8, 11, &fence);
    QueueTimeline& timeline = Reserve(2, 8, 12, &fence);
    const uint32_t older = timeline.entries[timeline.head_index].link;
    c.prepare(timeline);
    LockSubmissionTracking();
    EXPECT_EQ(ReleaseReservedTimelineEntry(c.owner, c.key), c.expected);
    UnlockSubmissionTracking();
    if (c.expected) {
      EXPECT_EQ(timeline.head_index, older);
      EXPECT_EQ(timeline.entries[1].recording_key, 0u);
      EXPECT_EQ(timeline.entries[1].link, kNoTimelineEntry);
    }
  }
}

TEST_F(SubmissionTrackerTest, ClosedTrackingStopsRegistrationAndCountingButStillSwaps) {
  Fake a, b, queue, boundary_fence;
  Register(&a);
  std::vector<void*> lists = {&a};
  CountTrackedSubmissions(&queue, 1, lists.data());
  t.boundary_fences[0] = QueueBoundaryFence{&queue, &boundary_fence, 1};
  t.boundary_fence_count = 1;
  LockSubmissionTracking();
  BlockSubmissionTrackingFailClosed();
  UnlockSubmissionTracking();
  EXPECT_EQ(queue.refs, 1);
  EXPECT_EQ(t.list_count, 0u);
  void* previous = nullptr;
  SwapThreadCommandList(&previous, &b, true);
  EXPECT_EQ(CurrentThreadState()->current_native_command_list, static_cast<void*>(&b));
  EXPECT_EQ(t.list_count, 0u);
  CountTrackedSubmissions(&queue, 1, lists.data());
  EXPECT_EQ(t.tracked_submission_counter.load(), 1u);
  EXPECT_FALSE(BindTrackedListsToNative(&b, &a));
  // Resetting repeats the block; the boundary fence stays held and counted.
  ResetSubmissionTracking();
  EXPECT_EQ(t.tracking_closed.load(), 1u);
  EXPECT_EQ(t.boundary_fence_count, 1u);
  EXPECT_EQ(boundary_fence.refs, 1);
  EXPECT_EQ(t.boundary_fences[0].queue, nullptr);
}

TEST_F(SubmissionTrackerTest, BoundNativeListMatchesForCountingResetAndDestruction) {
  Fake wrapper, native, queue;
  Register(&wrapper);
  EXPECT_TRUE(BindTrackedListsToNative(&wrapper, &native));
  EXPECT_TRUE(IsTrackedCommandList(&native, nullptr));
  std::vector<void*> lists = {&native};
  CountTrackedSubmissions(&queue, 1, lists.data());
  EXPECT_EQ(EntryOf(&wrapper)->submission_count, 1u);
  RetireTrackedListAfterReset(&native);
  EXPECT_EQ(EntryOf(&wrapper)->retired, 1);
  // Registering the wrapper again keeps the bound native list.
  Register(&wrapper);
  EXPECT_EQ(EntryOf(&wrapper)->native_list, &native);
  EXPECT_TRUE(RemoveDestroyedTrackedList(&native));
  EXPECT_EQ(t.list_count, 0u);
}

// The temporal work's hooks, raising for one key as foreign code may (a structured exception under
// Wine, a C++ exception natively).
uint64_t g_raising_key = 0;
int g_hook_calls = 0;
void RaiseForKey(uint64_t key) {
  ++g_hook_calls;
  if (key != g_raising_key) return;
#if defined(_WIN32)
  RaiseException(0xE0515651, 0, 0, nullptr);
#endif
  throw 1;
}

TEST_F(SubmissionTrackerTest, ARaisingTimelineHookFailsOnlyTheTimelinesOfItsKeyAndFreesTheLock) {
  struct Case {
    const char* name;
    bool in_wait;  // else in the publication after the genuine call
  } cases[] = {{"pre-submit wait", true}, {"publication", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetSubmissionTrackerForTest();
    SubmissionPlatform platform = kFakePlatform;
    if (c.in_wait) platform.wait_nr_interpolation_fences = [](uint64_t key, void*) { RaiseForKey(key); };
    if (!c.in_wait) platform.publish_nr_snapshots_after_execute = [](uint64_t key, void*) { RaiseForKey(key); };
    SetSubmissionPlatform(platform);
    Fake a, b, queue, fence_a, fence_b;
    const uint64_t ga = Register(&a);
    const uint64_t gb = Register(&b);
    QueueTimeline& raising = Reserve(0, 1, ga, &fence_a);
    QueueTimeline& other = Reserve(1, 2, gb, &fence_b);
    InitializationTicket& ticket = Arm(0, ga, &fence_a);
    g_raising_key = ga;
    g_hook_calls = 0;
    SubmissionKeySet keys;
    Submit(&queue, {&a, &b}, &keys);
    EXPECT_EQ(g_hook_calls, 2) << "the other key's hook still ran";
    EXPECT_EQ(raising.failed, 1);
    EXPECT_EQ(raising.failure, kTrackingEFail);
    EXPECT_EQ(other.failed, 0);
    EXPECT_EQ(ticket.state, kTicketSignalled);
    EXPECT_EQ(EntryOf(&a)->submission_count, 1u);
    // The tracking lock was given back: another thread takes it.
    std::thread([] {
      LockSubmissionTracking();
      UnlockSubmissionTracking();
    }).join();
  }
  SetSubmissionPlatform(kFakePlatform);
}


// ---- Initialisation tickets ----

// The fences a ticket creation makes (stable addresses) and the result the next one gives.
std::vector<Fake>* g_made_fences = nullptr;
int32_t g_fence_result = 0;
int32_t MakeFence(void*, void** fence) {
  if (g_fence_result < 0) return g_fence_result;
  g_made_fences->emplace_back();
  *fence = &g_made_fences->back();
  return 0;
}

class InitializationTicketTest : public SubmissionTrackerTest {
 protected:
  void SetUp() override {
    SubmissionTrackerTest::SetUp();
    fences_.reserve(200);
    g_made_fences = &fences_;
    g_fence_result = 0;
    Register(&list_);
  }
  uint64_t Prepare(uint64_t owner, int32_t* result = nullptr) {
    uint64_t id = 0;
    const int32_t r = PrepareInitializationTicket(t, owner, &list_, &MakeFence, nullptr, &id);
    if (result != nullptr) *result = r;
    return id;
  }
  InitializationTicket* Find(uint64_t id) {
    for (InitializationTicket& ticket : t.tickets)
      if (id != 0 && ticket.id == id) return &ticket;
    return nullptr;
  }
  Fake* FenceOf(uint64_t id) { return F(Find(id)->fence); }
  std::vector<Fake> fences_;
  Fake list_;
};

TEST_F(InitializationTicketTest, APreparedTicketIsArmedForTheListsGenerationWithAFreshFence) {
  int32_t result = -1;
  const uint64_t id = Prepare(3, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(id, 1u);
  const InitializationTicket* ticket = Find(id);
  ASSERT_NE(ticket, nullptr);
  EXPECT_EQ(ticket->owner, 3u);
  EXPECT_EQ(ticket->registration_generation, GenerationOf(&list_));
  EXPECT_EQ(ticket->state, kTicketArmed);
  EXPECT_EQ(t.tracking_active.load(), 1u);
  // A second ticket of the owner releases the first (armed: freed at once, its fence released).
  Fake* first = FenceOf(id);
  const uint64_t second = Prepare(3);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(Find(id), nullptr);
  EXPECT_EQ(first->refs, 0);
}

TEST_F(InitializationTicketTest, RefusalsLeaveTheTableUntouched) {
  Fake untracked;
  uint64_t id = 7;
  EXPECT_EQ(PrepareInitializationTicket(t, 1, &untracked, &MakeFence, nullptr, &id), kTrackingEFail);
  EXPECT_EQ(id, 0u);
  t.tracking_unreliable.store(1);
  EXPECT_EQ(PrepareInitializationTicket(t, 1, &list_, &MakeFence, nullptr, &id), kTrackingEFail);
  t.tracking_unreliable.store(0);
  t.tracking_closed.store(1);
  EXPECT_EQ(PrepareInitializationTicket(t, 1, &list_, &MakeFence, nullptr, &id), kTrackingEFail);
  t.tracking_closed.store(0);
  RetireTrackedListAfterReset(&list_);  // generation 0: no live entry names the list
  EXPECT_EQ(PrepareInitializationTicket(t, 1, &list_, &MakeFence, nullptr, &id), kTrackingEFail);
  Register(&list_);
  g_fence_result = static_cast<int32_t>(0x8007000E);
  EXPECT_EQ(PrepareInitializationTicket(t, 1, &list_, &MakeFence, nullptr, &id), static_cast<int32_t>(0x8007000E));
  EXPECT_TRUE(fences_.empty());
  for (const InitializationTicket& ticket : t.tickets) EXPECT_EQ(ticket.id, 0u);
  EXPECT_EQ(t.next_ticket_id, 0u);
}

TEST_F(InitializationTicketTest, The65thTicketIsOutOfMemoryAndIdsWrapToOne) {
  for (uint64_t owner = 1; owner <= kMaxInitializationTickets; ++owner) ASSERT_NE(Prepare(owner), 0u);
  int32_t result = 0;
  EXPECT_EQ(Prepare(kMaxInitializationTickets + 1, &result), 0u);
  EXPECT_EQ(result, static_cast<int32_t>(0x8007000E));
  EXPECT_EQ(fences_.size(), kMaxInitializationTickets);

  testing::ResetSubmissionTrackerForTest();
  Register(&list_);
  t.next_ticket_id = UINT64_MAX - 1;
  EXPECT_EQ(Prepare(1), UINT64_MAX);
  EXPECT_EQ(Prepare(2), 1u);
}

// Release and sweep by state and by the fence's completed value (0, 1, all bits set).
TEST_F(InitializationTicketTest, ReleaseAndSweepFollowTheStateAndTheFence) {
  struct Case {
    uint32_t state;
    uint64_t completed;
    bool freed_by_release;
    bool freed_by_sweep;  // after the release marked it failed, once the fence reads 1
  };
  const Case cases[] = {
      {kTicketArmed, 0, true, false},          {kTicketResetBeforeSubmit, 0, true, false},
      {kTicketSignalled, 1, true, false},      {kTicketSignalled, 0, false, true},
      {kTicketSignalled, UINT64_MAX, false, true}, {kTicketSignalFailed, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " completed " << c.completed);
    const uint64_t id = Prepare(1);
    InitializationTicket* ticket = Find(id);
    ASSERT_NE(ticket, nullptr);
    ticket->state = c.state;
    Fake* fence = F(ticket->fence);
    fence->completed = c.completed;
    ReleaseInitializationTicket(t, id);
    EXPECT_EQ(Find(id) == nullptr, c.freed_by_release);
    if (c.freed_by_release) {
      EXPECT_EQ(fence->refs, 0);
      continue;
    }
    EXPECT_EQ(ticket->failed, 1u);
    SweepFailedInitializationTickets(t);  // the fence still reads as before
    EXPECT_NE(Find(id), nullptr);
    fence->completed = 1;
    SweepFailedInitializationTickets(t);
    EXPECT_EQ(Find(id) == nullptr, c.freed_by_sweep);
    if (!c.freed_by_sweep) ClearInitializationTicket(*ticket);
    EXPECT_EQ(fence->refs, 0);
  }
  // Id 0 matches nothing, an unreadable fence never completes.
  const uint64_t id = Prepare(1);
  Find(id)->state = kTicketSignalled;
  FenceOf(id)->completed = 1;
  FenceOf(id)->readable = false;
  ReleaseInitializationTicket(t, 0);
  EXPECT_EQ(Find(id)->failed, 0u);
  ReleaseInitializationTicket(t, id);
  EXPECT_EQ(Find(id)->failed, 1u);
}

TEST_F(InitializationTicketTest, TheProofTellsPendingCompleteAndLost) {
  const uint64_t id = Prepare(1);
  EXPECT_TRUE(ProveInitializationTicket(t, id).pending);  // armed
  Find(id)->state = kTicketSignalled;
  EXPECT_TRUE(ProveInitializationTicket(t, id).pending);  // fence 0
  FenceOf(id)->completed = UINT64_MAX;
  InitializationTicketProof p = ProveInitializationTicket(t, id);
  EXPECT_FALSE(p.pending || p.complete);
  EXPECT_EQ(p.state, kTicketSignalFailed);
  EXPECT_EQ(p.result, kTrackingDeviceRemoved);
  Fake* fence = FenceOf(id);
  fence->completed = 1;
  p = ProveInitializationTicket(t, id);
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(Find(id), nullptr);  // cleared
  EXPECT_EQ(fence->refs, 0);
  // No such ticket (also one marked failed): state 0, E_PENDING.
  p = ProveInitializationTicket(t, id);
  EXPECT_FALSE(p.pending || p.complete);
  EXPECT_EQ(p.state, 0u);
  EXPECT_EQ(p.result, static_cast<int32_t>(0x8000000A));
  const uint64_t failed = Prepare(1);
  Find(failed)->failed = 1;
  EXPECT_EQ(ProveInitializationTicket(t, failed).state, 0u);
  // Reset before submission: state 4 is lost.
  const uint64_t reset = Prepare(2);
  ProveGenerationReset(GenerationOf(&list_));
  p = ProveInitializationTicket(t, reset);
  EXPECT_FALSE(p.pending || p.complete);
  EXPECT_EQ(p.state, kTicketResetBeforeSubmit);
}

}  // namespace
}  // namespace qvn
