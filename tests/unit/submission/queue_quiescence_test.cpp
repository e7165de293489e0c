// The quiescence proofs over stand-in queues, fences and a stand-in clock: boundary fences and the
// stable-boundary wait, the quiescence predicate, the fail-closed block and what it latches, the
// completion of a teardown, the sibling producers' epochs, the cleanup audit and the Frame
// Generation drain.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// The stand-in clock: sleeping advances it and runs the test's hook (work that happens while the
// wait sleeps).
uint64_t g_now = 1000;
// It runs after the clock has advanced, so a hook that reads g_now sees the time at the end of
// that sleep step, and its effects are in place before the wait polls again.
std::function<void()> g_on_sleep;

// Every object the proofs touch: reference counted; a queue decides when the fences it signals
// complete, a fence reads what its queue made of it (or UINT64_MAX once its device is removed).
struct Fake {
  // The initial count is the reference of whoever made the object. A test's local queue back at 1
  // therefore means the tracker has let go of it, and a fence at 0 means the proofs released the
  // one reference they got when they made it.
  int refs = 1;
  // Queue side.
  bool no_device = false;
  // A negative value makes Signal fail; the fence is then left untouched and reads as not yet
  // signalled.
  int32_t signal_result = 0;
  // Counted from the moment of the Signal, not from the start of the test: with g_now at 1000 and
  // a delay of 30, the fence completes at 1030.
  uint64_t completes_after_ms = 0;  // UINT64_MAX: never
  bool device_removed = false;
  int signals = 0;
  // Fence side.
  uint64_t signalled = 0;
  // The default keeps a fence that was made but not signalled from completing, whatever the clock
  // says.
  uint64_t completes_at = UINT64_MAX;
  bool removed = false;
};
Fake* F(void* p) { return static_cast<Fake*>(p); }

// A deque keeps references to its elements valid when emplace_back adds another, which the tracker
// relies on because it holds raw pointers to earlier fences. Clear it only after the tracker has
// been reset.
std::deque<Fake> g_fences;  // fences the proofs made (stable addresses)

const SubmissionPlatform kFakeSubmission = {
    nullptr,
    nullptr,
    [](void*) -> void* { return nullptr; },
    [](void* object) { ++F(object)->refs; },
    [](void* object) { --F(object)->refs; },
    [](void* queue, void* fence, uint64_t value) -> int32_t {
      Fake* q = F(queue);
      // Counted before the failure check, so signals is the number of attempts, failed ones
      // included.
      ++q->signals;
      if (q->signal_result < 0) return q->signal_result;
      F(fence)->signalled = value;
      // Removal is copied to the fence at Signal time. Setting device_removed on the queue
      // afterwards does not change fences already signalled, so tests set it before the boundary
      // starts.
      F(fence)->removed = q->device_removed;
      // The never value needs its own branch because the sum would wrap: 1000 + UINT64_MAX is 999,
      // which would already lie in the past and make the fence complete at once.
      F(fence)->completes_at = q->completes_after_ms == UINT64_MAX ? UINT64_MAX : g_now + q->completes_after_ms;
      return 0;
    },
    [](void* fence, uint64_t* value) {
      // An incomplete fence reads 0, not some earlier value, so this model fits fences that are
      // signalled once, as each boundary fence is here.
      Fake* f = F(fence);
      *value = f->removed ? UINT64_MAX : (g_now >= f->completes_at ? f->signalled : 0);
      return true;
    },
    nullptr,
    nullptr,
};

// The depth counters go up on enter and down on leave, and TearDown expects them back at zero. The
// peak is kept separately, so a test can tell that the lock was really taken (at least 1) and was
// not nested (no more than 1).
int g_gpu_depth = 0;
int g_gpu_max_depth = 0;
int g_transition_depth = 0;
int g_present_owner_depth = 0;
NativeFeatureRecord g_records[kNativeFeatureRecordCount];
bool g_exported[kExternalProducerCount];
uint32_t g_epochs[kExternalProducerCount];
int g_rearms = 0;
uint32_t g_live_pairs = 0;
bool g_uncertain = false;
// This and g_retained_resources each answer two entries of kFakeInputs, so setting one of them
// changes both answers together.
uint32_t g_codec_nodes = 0;
uint64_t g_committed_bytes = 0;
uint32_t g_retained_resources = 0;
bool g_present_route = false;

const QuiescencePlatform kFakeQuiescence = {
    [](void* queue) -> void* {
      // A null result models a queue whose device cannot be had. No fence is added to g_fences
      // then, so its size counts the fences really made.
      if (F(queue)->no_device) return nullptr;
      g_fences.emplace_back();
      return &g_fences.back();
    },
    [] { return g_now; },
    [](uint32_t ms) {
      g_now += ms;
      if (g_on_sleep) g_on_sleep();
    },
    [] { g_gpu_max_depth = std::max(g_gpu_max_depth, ++g_gpu_depth); },
    [] { --g_gpu_depth; },
    [] { ++g_transition_depth; },
    [] { --g_transition_depth; },
    [] { ++g_present_owner_depth; },
    [] { --g_present_owner_depth; },
    []() -> const NativeFeatureRecord* { return g_records; },
    [](uint32_t producer, uint32_t* epoch) {
      // A missing export is reported through the return value and leaves the caller's epoch
      // unwritten; g_epochs has no influence in that case.
      if (!g_exported[producer]) return false;
      *epoch = g_epochs[producer];
      return true;
    },
    nullptr,
    nullptr,
};

const TeardownInputs kFakeInputs = {
    [] { return g_live_pairs; },
    [] { return g_uncertain; },
    [] { return g_codec_nodes; },
    [] { return g_codec_nodes; },
    [] { return g_committed_bytes; },
    [] { return g_retained_resources; },
    [] { return g_retained_resources; },
    [] { return g_present_route; },
    [] { ++g_rearms; },
    nullptr,
};

// Counts lines, not occurrences, by plain substring match. Captured lines add up until the log is
// cleared, so an expected count covers everything since the last SetUp.
size_t LinesWith(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

class QuiescenceTest : public ::testing::Test {
 public:
  // Brings process-wide state to a known baseline. The table-driven tests also call it at the
  // start of a case, so it has to work in the middle of a test, after an earlier case has blocked
  // the tracker or latched the gate.
  void SetUp() override {
    SetSubmissionPlatform(kFakeSubmission);
    SetQuiescencePlatform(kFakeQuiescence);
    SetTeardownInputs(kFakeInputs);
    testing::ResetSubmissionTrackerForTest();
    testing::ResetExternalQuiescenceReportForTest();
    // Zero does not mean that drains refuse to wait: a drain test below waits out a 4 ms fence
    // with this setting.
    testing::SetDrainBoundaryBudgetForTest(0);
    // Clears the thread's current command list. One test leaves a pointer to its own local object
    // there, which would be dangling by the time the next test swaps lists.
    RestoreThreadCommandListOnScopeExit(nullptr);
    g_now = 1000;
    // Hooks capture locals of their test by reference, so one must not survive into the next test,
    // where a sleep would run it.
    g_on_sleep = nullptr;
    // Comes after the tracker reset, so the fences still exist while the tracker gives up its
    // entries for them.
    g_fences.clear();
    g_gpu_depth = g_gpu_max_depth = g_transition_depth = 0;
    std::memset(static_cast<void*>(g_records), 0, sizeof(g_records));
    for (uint32_t p = 0; p < kExternalProducerCount; ++p) g_exported[p] = true, g_epochs[p] = 0;
    g_rearms = 0;
    g_live_pairs = g_codec_nodes = g_retained_resources = 0;
    g_committed_bytes = 0;
    g_uncertain = g_present_route = false;
    GraphTeardownState.store(kGraphTeardownIdle);
    // The request fields start at nonzero values so that a test can see them being cleared. Epoch
    // 7 is also the value that the teardown tests pass in as the current one.
    GraphRebuildRequest.epoch.store(7);
    GraphRebuildRequest.teardown_reason.store(3);
    GraphRebuildRequest.requested_reason.store(0);
    GraphRebuildRequest.retain_on_disable.store(1);
    GraphRebuildRequest.resume_epoch.store(6);
    StructuralSettle.pending.store(0);
    StructuralSettle.deadline_ms.store(0);
    FrameGenerationTransition.state.store(kFrameGenerationIdle);
    FrameGenerationTransition.boundary_fence.store(0);
    DrainBoundaryValue.store(0);
    // The pipeline starts armed with the gate closed and the gate epoch at 0. Disarming, opening
    // and publishing epoch 7 therefore each show as a change.
    NeuralPipelineArmed.store(1);
    StoreLiveInt(LiveSettings.enabled, 1);
    ProducerGateStateWord().store(kProducerGateStateClosed);
    ProducerGateEpochWord().store(0);
    // Done last, so that lines logged by the resets above do not enter a test's counts.
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    EXPECT_EQ(g_gpu_depth, 0) << "GpuLock left as often as entered";
    EXPECT_EQ(g_transition_depth, 0);
    EXPECT_EQ(g_present_owner_depth, 0);
    testing::ResetSubmissionTrackerForTest();
  }

  // Registers `list` as an owned recording, then (optionally) submits it on `queue`.
  void Record(Fake* list, Fake* queue) {
    // The swap registers the list as owned and makes it current; the restore directly after puts
    // back the thread's earlier list. Recording thus leaves the list tracked without leaving it
    // current on the test thread.
    void* previous = nullptr;
    SwapThreadCommandList(&previous, list, true);
    RestoreThreadCommandListOnScopeExit(previous);
    // A null queue leaves the list recorded but unsubmitted, the state in which no queue boundary
    // can prove it finished.
    if (queue != nullptr) {
      void* lists[] = {list};
      CountTrackedSubmissions(queue, 1, lists);
    }
  }
  void LiveGraph(size_t index) {
    // A record needs both the in-use mark and a graph pointer. The record's own address serves as
    // the pointer, since a non-null value is enough for these tests.
    g_records[index].in_use = 1;
    g_records[index].live_neural_graph = &g_records[index];
  }
  // The complete set of latches a block sets: tracking closed, pipeline disarmed, gate, teardown
  // and transition all blocked, and both retain and resume requests cleared so that nothing asks
  // for the graph to come back.
  void ExpectBlockedForGood() {
    EXPECT_EQ(t.tracking_closed.load(), 1u);
    EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
    EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateBlocked);
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownBlocked);
    EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationBlocked);
    EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), 0u);
    EXPECT_EQ(GraphRebuildRequest.resume_epoch.load(), 0u);
  }

  // The tracker belongs to the process, not to the fixture, so entries would carry over from test
  // to test without the resets in SetUp and TearDown.
  SubmissionTracker& t = ProcessSubmissionTracker();
};

// ---- Boundary fences and the stable-boundary wait ----------------------------------------------

TEST_F(QuiescenceTest, WithNoTrackedQueueBoundaryAndWaitFailAtOnce) {
  uint64_t counter = 99;
  EXPECT_FALSE(SignalQueueBoundaryFences(&counter));
  EXPECT_FALSE(HaveBoundaryFencesCompleted());
  EXPECT_FALSE(WaitForStableQueueBoundary(5000, &counter));
  // Sleeping is what moves the fake clock, so an unchanged g_now proves that the wait did not
  // sleep at all, although it had a budget of 5000 ms.
  EXPECT_EQ(g_now, 1000u) << "nothing waited";
  EXPECT_TRUE(g_fences.empty());
}

// The fast queue completes at 1000 and the slow one at 1030. In between, the first fence reads 1
// and the second reads 0, and the boundary must still count as incomplete.
TEST_F(QuiescenceTest, StableOnlyAfterEveryTrackedQueuePassedItsBoundary) {
  Fake list_a, list_b, fast, slow;
  slow.completes_after_ms = 30;
  Record(&list_a, &fast);
  Record(&list_b, &slow);
  ASSERT_EQ(t.queue_count, 2u);
  bool fast_done_before_slow = false;
  g_on_sleep = [&] {
    // Checks only while both fences exist and the slow one is still pending; at 1030 the boundary
    // may rightly be complete.
    if (g_fences.size() == 2 && g_now < 1030) {
      uint64_t v = 0;
      kFakeSubmission.completed_value(&g_fences[0], &v);
      fast_done_before_slow |= v == 1;
      EXPECT_FALSE(HaveBoundaryFencesCompleted()) << "one queue passed is not enough";
    }
  };
  uint64_t boundary = 0;
  ASSERT_TRUE(WaitForStableQueueBoundary(5000, &boundary));
  EXPECT_TRUE(fast_done_before_slow);
  EXPECT_GE(g_now, 1030u);
  // The boundary is the count of tracked submissions, here two, one for each Record call. It is
  // not the fence value: each new fence is signalled with 1.
  EXPECT_EQ(boundary, 2u);
  ASSERT_EQ(g_fences.size(), 2u) << "one fence per tracked queue";
  EXPECT_EQ(g_fences[0].signalled, 1u);
  EXPECT_EQ(fast.signals, 1);
  EXPECT_EQ(slow.signals, 1);
  // The boundary fences and the queue references are gone.
  EXPECT_EQ(t.boundary_fence_count, 0u);
  EXPECT_EQ(t.queue_count, 0u);
  // Back to the test's own reference, so a successful wait has dropped both the queues and its
  // fences and leaves nothing for the caller to release.
  EXPECT_EQ(fast.refs, 1);
  EXPECT_EQ(slow.refs, 1);
  EXPECT_EQ(g_fences[0].refs, 0);
  EXPECT_EQ(g_fences[1].refs, 0);
}

// The first boundary is taken with the counter at 1. The resubmission moves it to 2, so when the
// first fence completes it no longer covers all work; the wait drops it, signals a second fence
// and accepts that one because the counter has stayed at 2.
TEST_F(QuiescenceTest, ATrackedSubmissionDuringTheWaitForcesNewFences) {
  Fake list, queue;
  queue.completes_after_ms = 10;
  Record(&list, &queue);
  int sleeps = 0;
  g_on_sleep = [&] {
    // The third sleep must come before the wait sees the 10 ms fence complete, or the submission
    // would fall outside the boundary and the test would prove nothing.
    if (++sleeps == 3) {  // the game submits the tracked list again while the boundary is in flight
      void* lists[] = {&list};
      CountTrackedSubmissions(&queue, 1, lists);
    }
  };
  uint64_t boundary = 0;
  ASSERT_TRUE(WaitForStableQueueBoundary(5000, &boundary));
  EXPECT_EQ(boundary, 2u) << "the counter at the second, stable boundary";
  ASSERT_EQ(g_fences.size(), 2u);
  EXPECT_EQ(g_fences[0].refs, 0) << "the first boundary's fence was released";
  EXPECT_EQ(g_fences[1].refs, 0);
  EXPECT_EQ(queue.signals, 2);
  EXPECT_EQ(queue.refs, 1);
}

TEST_F(QuiescenceTest, ABoundaryThatNeverCompletesEndsTheWaitKeepsItsFencesAndRefusesLaterWaits) {
  // A fence still in flight is polled until the budget runs out; a removed device's fence (read
  // as UINT64_MAX) never completes, so it ends the wait at once, also behind a slow queue.
  struct Case {
    const char* name;
    bool never_signalled;
    bool device_removed;
    bool slow_queue_first;
    // The limits are in fake milliseconds. 50 to 52 leaves room for the last sleep step to
    // overshoot the budget, while 0 to 0 demands that the wait ends without a single sleep.
    uint64_t min_ms, max_ms;
    BoundaryWaitOutcome outcome;
  } cases[] = {{"never signalled", true, false, false, 50, 52, BoundaryWaitOutcome::kTimedOut},
               {"device removed", false, true, false, 0, 0, BoundaryWaitOutcome::kDeviceRemoved},
               {"device removed behind a slow queue", false, true, true, 0, 0, BoundaryWaitOutcome::kDeviceRemoved}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tracker is emptied before the fences are cleared, because it may still point at fences
    // of the previous case.
    testing::ResetSubmissionTrackerForTest();
    g_fences.clear();
    Fake slow_list, slow_queue, list, queue;
    // This queue's fence comes first and stays incomplete. A scan that stopped at the first
    // incomplete fence would miss the removed device behind it and run into the timeout instead.
    slow_queue.completes_after_ms = UINT64_MAX;
    if (c.slow_queue_first) Record(&slow_list, &slow_queue);
    queue.completes_after_ms = c.never_signalled ? UINT64_MAX : 0;
    queue.device_removed = c.device_removed;
    Record(&list, &queue);
    const uint64_t start = g_now;
    uint64_t boundary = 0;
    // Starts at the success value, so the comparison below fails if the wait returns without
    // writing an outcome.
    BoundaryWaitOutcome outcome = BoundaryWaitOutcome::kStable;
    EXPECT_FALSE(WaitForStableQueueBoundary(50, &boundary, &outcome));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_GE(g_now - start, c.min_ms);
    EXPECT_LE(g_now - start, c.max_ms);
    // The fences the GPU may still signal stay referenced; no new boundary starts.
    const size_t fences = c.slow_queue_first ? 2u : 1u;
    ASSERT_EQ(t.boundary_fence_count, fences);
    for (const Fake& fence : g_fences) EXPECT_EQ(fence.refs, 1);
    // The leftover fences are what refuses this wait: a boundary still in flight keeps a new one
    // from starting, so no further fence is made.
    EXPECT_FALSE(WaitForStableQueueBoundary(50, &boundary, &outcome));
    EXPECT_EQ(outcome, BoundaryWaitOutcome::kNotStarted);
    EXPECT_EQ(g_fences.size(), fences);
    // An explicit reset of an unblocked tracker releases the leftover fences and the queue
    // references. After a fail-closed block the same call keeps the fences.
    ResetSubmissionTracking();
    for (const Fake& fence : g_fences) EXPECT_EQ(fence.refs, 0);
    EXPECT_EQ(queue.refs, 1);
    EXPECT_EQ(slow_queue.refs, 1);
  }
}

// The first queue's fence is made and signalled in both cases. Without a device the second queue
// adds no entry, leaving 1; when Signal fails its fence has already been recorded, leaving 2.
// Either way the entries left behind make the next attempt fail.
TEST_F(QuiescenceTest, AFenceThatCannotBeMadeOrSignalledFailsTheBoundary) {
  struct Case {
    const char* name;
    bool second_has_no_device;
    int32_t second_signal;
    size_t fences_left;
  } cases[] = {{"no device", true, 0, 1}, {"Signal fails", false, kTrackingEFail, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResetSubmissionTrackerForTest();
    Fake a, b, qa, qb;
    qb.no_device = c.second_has_no_device;
    qb.signal_result = c.second_signal;
    Record(&a, &qa);
    Record(&b, &qb);
    uint64_t counter = 0;
    EXPECT_FALSE(SignalQueueBoundaryFences(&counter));
    EXPECT_EQ(t.boundary_fence_count, c.fences_left) << "entries already made stay";
    EXPECT_FALSE(SignalQueueBoundaryFences(&counter)) << "a boundary is still in flight";
  }
}

// The fence would complete at 1005, far within the budget, so the failure comes from the overflow
// flag set during the first sleep and not from a timeout. Complete fences prove nothing once a
// queue may have gone untracked.
TEST_F(QuiescenceTest, TrackingLostWhileTheBoundaryIsInFlightFailsTheWait) {
  Fake list, queue;
  queue.completes_after_ms = 5;
  Record(&list, &queue);
  g_on_sleep = [&] { t.queue_overflow.store(1); };
  uint64_t boundary = 0;
  EXPECT_FALSE(WaitForStableQueueBoundary(5000, &boundary));
}

// ---- Quiescence ---------------------------------------------------------------------------------

TEST_F(QuiescenceTest, QuiescentOnlyWithEveryListRetiredEveryTimelineDoneAndNothingLost) {
  Fake a, b, queue, timeline_fence;
  // Starts at true so that the false expected below must have been written by the call. An empty
  // tracker is quiescent, and this flag lets a caller tell that apart from finished work.
  bool any_queue = true;
  EXPECT_TRUE(IsSubmissionTrackingQuiescent(&any_queue));
  EXPECT_FALSE(any_queue);

  Record(&a, &queue);
  // A list that was recorded but not submitted holds up quiescence just like a submitted one; both
  // need their retirement.
  Record(&b, nullptr);
  EXPECT_FALSE(IsSubmissionTrackingQuiescent(&any_queue)) << "unretired lists";
  EXPECT_TRUE(any_queue);
  RetireTrackedListAfterReset(&a);
  EXPECT_FALSE(IsSubmissionTrackingQuiescent(&any_queue)) << "one list is still unretired";
  RetireTrackedListAfterReset(&b);
  EXPECT_TRUE(IsSubmissionTrackingQuiescent(&any_queue));

  // A timeline that failed keeps the proof from holding.
  t.timelines[0].owner_key = 5;
  // The slot is filled by hand and keeps its owner and fence through both checks, so the failed
  // mark is the one thing that differs between them.
  t.timelines[0].fence = &timeline_fence;
  t.timelines[0].failed = 1;
  EXPECT_FALSE(IsSubmissionTrackingQuiescent(&any_queue));
  t.timelines[0].failed = 0;
  EXPECT_TRUE(IsSubmissionTrackingQuiescent(&any_queue));

  // Each flag is raised alone and lowered again, so each must be enough by itself to refuse the
  // proof.
  for (std::atomic<uint32_t>* flag : {&t.list_overflow, &t.queue_overflow, &t.tracking_unreliable}) {
    flag->store(1);
    EXPECT_FALSE(IsSubmissionTrackingQuiescent(&any_queue));
    flag->store(0);
  }
}

// ---- The fail-closed block and teardown completion ---------------------------------------------

TEST_F(QuiescenceTest, TheFailClosedBlockLatchesForGoodAndKeepsFencesTheGpuMayStillSignal) {
  Fake list, queue;
  // The fence stays in flight for the whole test, which is the case where freeing it would leave
  // the GPU signalling a released object.
  queue.completes_after_ms = UINT64_MAX;
  Record(&list, &queue);
  uint64_t counter = 0;
  ASSERT_TRUE(SignalQueueBoundaryFences(&counter));
  // The block changes the lists, queues and fences in place, so it is called with the tracking
  // lock held, here and in the gate test below.
  LockSubmissionTracking();
  BlockSubmissionTrackingFailClosed();
  UnlockSubmissionTracking();
  ExpectBlockedForGood();
  EXPECT_EQ(t.list_count, 0u);
  EXPECT_EQ(t.queue_count, 0u);
  EXPECT_EQ(queue.refs, 1);
  ASSERT_EQ(t.boundary_fence_count, 1u);
  // The entry outlives its queue: the queue reference is dropped and the pointer cleared, while
  // the fence keeps its reference.
  EXPECT_EQ(t.boundary_fences[0].queue, nullptr);
  EXPECT_EQ(g_fences.front().refs, 1) << "never freed";

  // Registration swaps the thread's list but tracks nothing; nothing reopens the gate.
  Fake later;
  void* previous = nullptr;
  SwapThreadCommandList(&previous, &later, true);
  EXPECT_EQ(CurrentThreadState()->current_native_command_list, static_cast<void*>(&later));
  EXPECT_EQ(t.list_count, 0u);
  bool reenabled = true;
  // The epoch passed is the current one, so the refusal comes from the block and not from a newer
  // request.
  EXPECT_FALSE(FinishNeuralGraphTeardown(GraphRebuildRequest.epoch.load(), &reenabled));
  EXPECT_FALSE(reenabled);
  EXPECT_EQ(g_rearms, 0);
  // A reset does not lift the block: the latches stay set and the fence keeps its reference, so a
  // new boundary is refused as well.
  ResetSubmissionTracking();
  ExpectBlockedForGood();
  EXPECT_EQ(g_fences.front().refs, 1);
  EXPECT_FALSE(SignalQueueBoundaryFences(&counter));
}

// Finishing returns true whenever the teardown itself is complete; whether the pipeline was armed
// again comes back through the out parameter. The epoch is published in both cases, so a closed
// gate also carries epoch 7.
TEST_F(QuiescenceTest, FinishingATeardownPublishesTheGateForItsEpoch) {
  struct Case {
    const char* name;
    int32_t enabled;
    uint32_t transition;
    // Compared with the clock at 1000: a deadline of 1200 is still ahead and holds the graph back,
    // while 900 has passed and lets it be armed again.
    uint64_t settle_deadline;  // 0: no settle pending
    bool reenabled;
    uint32_t gate;
    bool quiet_line;
  } cases[] = {
      {"enabled", 1, kFrameGenerationIdle, 0, true, kProducerGateStateOpen, false},
      {"disabled", 0, kFrameGenerationIdle, 0, false, kProducerGateStateClosed, false},
      {"transition busy", 1, kFrameGenerationDrained, 0, false, kProducerGateStateClosed, false},
      {"quiet window", 1, kFrameGenerationIdle, 1200, false, kProducerGateStateClosed, true},
      {"settle deadline passed", 1, kFrameGenerationIdle, 900, true, kProducerGateStateOpen, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the full baseline, because finishing the previous one cleared the request
    // fields and may have armed the pipeline.
    SetUp();
    StoreLiveInt(LiveSettings.enabled, c.enabled);
    FrameGenerationTransition.state.store(c.transition);
    StructuralSettle.pending.store(c.settle_deadline != 0);
    StructuralSettle.deadline_ms.store(c.settle_deadline);
    GraphTeardownState.store(kGraphTeardownReclaiming);
    // Starts at the opposite of the expected value, so a call that leaves it unwritten fails the
    // check.
    bool reenabled = !c.reenabled;
    EXPECT_TRUE(FinishNeuralGraphTeardown(7, &reenabled));
    EXPECT_EQ(reenabled, c.reenabled);
    EXPECT_EQ(NeuralPipelineArmed.load(), c.reenabled ? 1u : 0u);
    EXPECT_EQ(ProducerGateStateWord().load(), c.gate);
    EXPECT_EQ(ProducerGateEpochWord().load(), 7u);
    EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownIdle);
    EXPECT_EQ(GraphRebuildRequest.teardown_reason.load(), 0u);
    EXPECT_EQ(GraphRebuildRequest.retain_on_disable.load(), 0u);
    EXPECT_EQ(GraphRebuildRequest.resume_epoch.load(), 0u);
    EXPECT_EQ(g_rearms, c.reenabled ? 1 : 0);
    // The settle request is used up by the rearm. In the quiet window case it stays pending, so
    // that a later step can still act on it.
    EXPECT_EQ(StructuralSettle.pending.load(), c.settle_deadline != 0 && !c.reenabled ? 1u : 0u);
    EXPECT_EQ(LinesWith("Reno-style cleanup finished; replacement graph held for the 350 ms settings quiet window"),
              c.quiet_line ? 1u : 0u);
  }
}

TEST_F(QuiescenceTest, TheRebuildRequestAndTheProofsWriteTheSameInstalledGateWords) {
  std::atomic<uint32_t> exported_state{kProducerGateStateOpen};
  std::atomic<uint32_t> exported_epoch{0};
  // A copy of the fake platform with its two last entries, null elsewhere, pointed at local words.
  // Both the request and the proofs must write through these for the expectations to hold.
  QuiescencePlatform platform = kFakeQuiescence;
  platform.producer_gate_state = &exported_state;
  platform.producer_gate_epoch = &exported_epoch;
  SetQuiescencePlatform(platform);
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
  EXPECT_EQ(exported_state.load(), kProducerGateStateClosed);
  // The request raises the epoch from 7 to 8 and publishes it along with the closed gate, so the
  // teardown below must finish with 8.
  EXPECT_EQ(exported_epoch.load(), 8u);
  GraphTeardownState.store(kGraphTeardownReclaiming);
  bool reenabled = false;
  EXPECT_TRUE(FinishNeuralGraphTeardown(8, &reenabled));
  EXPECT_TRUE(reenabled);
  EXPECT_EQ(exported_state.load(), kProducerGateStateOpen);
  LockSubmissionTracking();
  BlockSubmissionTrackingFailClosed();
  UnlockSubmissionTracking();
  EXPECT_EQ(exported_state.load(), kProducerGateStateBlocked);
  RequestGraphRebuild(true, kGraphRebuildManualRefresh, true);
  EXPECT_EQ(exported_state.load(), kProducerGateStateBlocked) << "a blocked gate stays blocked";
  // The epoch still moves from 8 to 9 while the gate state stays blocked, so an advancing epoch
  // does not mean that the gate can open.
  EXPECT_EQ(exported_epoch.load(), 9u);
  // Must happen before the test returns: the installed words are locals, and the tracker reset in
  // TearDown would otherwise run with a platform that points at dead stack memory.
  SetQuiescencePlatform(kFakeQuiescence);
}

TEST_F(QuiescenceTest, ATeardownOvertakenByANewerRebuildRequestStartsOver) {
  GraphTeardownState.store(kGraphTeardownReclaiming);
  const uint32_t epoch = GraphRebuildRequest.epoch.load();
  RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
  // Puts the state back to reclaiming after the request, as if the teardown of epoch 7 were just
  // ending while the request has already moved on to 8. Finishing with 7 then finds 8 and goes
  // back to requested, keeping the new reason.
  GraphTeardownState.store(kGraphTeardownReclaiming);
  bool reenabled = true;
  EXPECT_FALSE(FinishNeuralGraphTeardown(epoch, &reenabled));
  EXPECT_FALSE(reenabled);
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownRequested);
  EXPECT_EQ(GraphRebuildRequest.teardown_reason.load(), kGraphRebuildOutputContractChange);
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u);
  EXPECT_EQ(ProducerGateEpochWord().load(), epoch + 1) << "the request's epoch stays, the old one is not published";
  EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateClosed);
  EXPECT_EQ(g_rearms, 0);
}

// ---- Sibling producers --------------------------------------------------------------------------

TEST_F(QuiescenceTest, ProducersAreRequiredByTheLiveRecordsTheyFed) {
  // All three start at true, so the call must clear them even when it finds nothing.
  bool in_process = true, companion = true, native = true;
  EXPECT_FALSE(ClassifyExternalProducers(&in_process, &companion, &native));
  EXPECT_FALSE(in_process || companion || native);
  EXPECT_TRUE(CheckExternalQueueQuiescence(7));

  // With a valid marker and this tag, host mode 0 requires the in-process producer and 1 the
  // companion host. Native ingress is a separate mark on the record and needs no marker.
  auto feed = [](NativeFeatureRecord& r, uint32_t tag, uint32_t host_mode, uint32_t status) {
    r.interop_marker.status = status;
    r.interop_marker.provider_tag = tag;
    r.interop_marker.host_mode = host_mode;
  };
  feed(g_records[0], kInteropTagUniversalFeed, 0, kFeederMarkerValid);
  feed(g_records[1], kInteropTagUniversalFeed, 1, kFeederMarkerValid);
  g_records[2].native_d3d11_ingress = 1;
  feed(g_records[3], kInteropTagUniversalFeed, 0, kFeederMarkerInvalid);
  // Without live graphs nothing is required.
  EXPECT_FALSE(ClassifyExternalProducers(&in_process, &companion, &native));
  // Record 3 would require the in-process producer if its marker were valid; it is made live first
  // and alone, so the marker status decides the result.
  LiveGraph(3);
  EXPECT_FALSE(ClassifyExternalProducers(&in_process, &companion, &native)) << "an invalid marker requires nothing";
  LiveGraph(1);
  EXPECT_TRUE(ClassifyExternalProducers(&in_process, &companion, &native));
  EXPECT_FALSE(in_process);
  EXPECT_TRUE(companion);
  EXPECT_FALSE(native);
  LiveGraph(0);
  LiveGraph(2);
  EXPECT_TRUE(ClassifyExternalProducers(&in_process, &companion, &native));
  EXPECT_TRUE(in_process && companion && native);
}

// An unavailable export must not pass as an acknowledgement even if the requested epoch equals the
// value used for a missing one. Each producer has its own log line, and the log remembers the last
// epoch reported.
TEST_F(QuiescenceTest, AMissingExportNeverAcknowledgesAndItsRetainingLineIsLoggedOncePerEpoch) {
  struct Case {
    const char* name;
    uint32_t producer;
    const char* line;
  } cases[] = {
      {"in-process", kProducerInProcessFeed,
       "neural graph teardown is retaining its in-process QVRL graph: the loaded Quorvane Pipeline has no "
       "queue-quiescence acknowledgement export; install the matching package or restart"},
      {"companion", kProducerCompanionHost,
       "neural graph teardown is retaining its companion-host QVRL graph: the loaded x64 Quorvane Pipeline host has "
       "no queue-quiescence acknowledgement export; install the matching package or restart"},
      {"native D3D11", kProducerNativeD3D11,
       "neural graph teardown is retaining its native D3D11 graph: the loaded ingress has no queue-quiescence "
       "acknowledgement export; install the matching package or restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    LiveGraph(0);
    if (c.producer == kProducerNativeD3D11) {
      g_records[0].native_d3d11_ingress = 1;
    } else {
      g_records[0].interop_marker = FeederInteropMarker{kFeederMarkerValid, 1, kInteropTagUniversalFeed,
                                                        c.producer == kProducerCompanionHost ? 1u : 0u, 1};
    }
    g_exported[c.producer] = false;
    // The teardown epoch equal to what a missing export reads as still finds no acknowledgement.
    for (uint32_t epoch : {7u, 7u, kMissingQuiescenceEpoch, kMissingQuiescenceEpoch, 8u}) {
      // The five calls use 7, 7, 0x80000000, 0x80000000 and 8. A line is written when the epoch
      // differs from the last one reported, which gives 3 lines rather than 5.
      EXPECT_FALSE(CheckExternalQueueQuiescence(epoch));
    }
    EXPECT_EQ(LinesWith(c.line), 3u) << "once for each of the epochs 7, 0x80000000 and 8";
    EXPECT_EQ(LinesWith("waiting for external queue quiescence"), 0u);
    // The producer now exports an epoch equal to the requested one, which shows that the refusal
    // is not latched: the check passes as soon as the acknowledgement is there.
    g_exported[c.producer] = true;
    g_epochs[c.producer] = 8;
    EXPECT_TRUE(CheckExternalQueueQuiescence(8));
  }
}

// One required producer has reached epoch 9 and the other is at 8, so the check must wait for the
// slower one. The companion host is not required, and its column shows the missing value
// 0x80000000 printed as a signed number although its export exists.
TEST_F(QuiescenceTest, AProducerBehindTheEpochIsWaitedForOncePerEpochUntilItAcknowledges) {
  LiveGraph(0);
  g_records[0].interop_marker = FeederInteropMarker{kFeederMarkerValid, 1, kInteropTagUniversalFeed, 0, 1};
  LiveGraph(1);
  g_records[1].native_d3d11_ingress = 1;
  g_epochs[kProducerInProcessFeed] = 9;
  g_epochs[kProducerNativeD3D11] = 8;
  EXPECT_FALSE(CheckExternalQueueQuiescence(9));
  EXPECT_FALSE(CheckExternalQueueQuiescence(9));
  EXPECT_EQ(LinesWith("neural graph teardown waiting for external queue quiescence: requested_epoch=9 "
                      "in_process_required=1 in_process_ack=9 companion_required=0 companion_ack=-2147483648 "
                      "native_d3d11_required=1 native_d3d11_ack=8; native frame remains active"),
            1u);
  // The acknowledgement also ends the log suppression for epoch 9, which is why falling back to 8
  // below produces a second line with the same epoch.
  g_epochs[kProducerNativeD3D11] = 9;
  EXPECT_TRUE(CheckExternalQueueQuiescence(9));
  // After an acknowledgement the same epoch is reported again when it waits anew.
  g_epochs[kProducerNativeD3D11] = 8;
  EXPECT_FALSE(CheckExternalQueueQuiescence(9));
  EXPECT_EQ(LinesWith("waiting for external queue quiescence: requested_epoch=9"), 2u);
}

// ---- Live graph and audit -----------------------------------------------------------------------

TEST_F(QuiescenceTest, TheAuditIsCleanOnlyWithNothingHeldAndNoLiveGraphOrPair) {
  struct Case {
    const char* name;
    std::function<void()> hold;
    // Whether a graph counts as live is a separate question from whether the cleanup is clean:
    // committed bytes alone make the audit unclean without a live graph, and a live pair changes
    // neither answer.
    bool live;
    const char* line;
  } cases[] = {
      {"nothing held", [] {}, false,
       "Reno-style cleanup audit: clean=yes liveNeural=0 livePairs=0 retainedResources=0 codecs=0 codecBytes=0"},
      {"codec node", [] { g_codec_nodes = 2; }, true, "clean=NO liveNeural=0 livePairs=0 retainedResources=0 codecs=2"},
      {"committed bytes", [] { g_committed_bytes = 4096; }, false, "clean=NO liveNeural=0 livePairs=0 "
                                                                   "retainedResources=0 codecs=0 codecBytes=4096"},
      {"retained resources", [] { g_retained_resources = 3; }, true, "clean=NO liveNeural=0 livePairs=0 "
                                                                     "retainedResources=3"},
      {"present route", [] { g_present_route = true; }, true, "clean=NO liveNeural=0"},
      {"live pair", [] { g_live_pairs = 1; }, false, "clean=yes liveNeural=0 livePairs=1"},
      {"live native graph", [] { g_records[4].in_use = 1, g_records[4].live_neural_graph = &g_records[4]; }, true,
       "clean=yes liveNeural=1 livePairs=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.hold();
    EXPECT_EQ(IsNeuralGraphLive(), c.live);
    // The return value is stricter than the logged word. With a live pair or a live native graph
    // the line still says clean=yes, but the audit returns false.
    EXPECT_EQ(AuditTeardownCleanup(), std::string(c.name) == "nothing held");
    EXPECT_EQ(LinesWith(c.line), 1u);
    // A peak of exactly 1 shows that the GPU lock was taken and that it was not entered again
    // while held.
    EXPECT_EQ(g_gpu_max_depth, 1);
  }
}

TEST_F(QuiescenceTest, AValidatedPresentOwnerIsCurrentOnlyWhileEveryPublishedFieldStillMatches) {
  // Static storage lets the lambdas below, which capture nothing, take these addresses. Only the
  // addresses matter, as distinct identities.
  static int swapchain, window, device, native;
  auto publish = [] {
    FrameGenerationTransitionRecord& fg = FrameGenerationTransition;
    fg.state.store(kFrameGenerationCommitting);
    fg.drain_kind.store(kDrainPrePresent);
    fg.owner_swapchain.store(&swapchain);
    fg.owner_thread.store(42);
    fg.token.store(5);
    fg.owner_generation.store(3);
    fg.snapshot_swapchain.store(&swapchain);
    fg.snapshot_window.store(&window);
    fg.snapshot_device.store(&device);
    fg.snapshot_native_device.store(&native);
    fg.snapshot_width.store(1920);
    fg.snapshot_height.store(1080);
  };
  const ValidatedPresentOwner owner{&swapchain, 42, 5, 3, kDrainPrePresent, {&swapchain, &window, &device, &native, 1920, 1080}};
  publish();
  EXPECT_TRUE(IsValidatedPresentOwnerCurrent(owner));
  // Each entry alters one published field. As publish runs again before every change, each
  // mismatch must be enough on its own.
  std::function<void()> changes[] = {
      [] { FrameGenerationTransition.state.store(kFrameGenerationDrained); },
      [] { FrameGenerationTransition.drain_kind.store(kDrainPreDestruction); },
      [] { FrameGenerationTransition.owner_thread.store(43); },
      [] { FrameGenerationTransition.token.store(6); },
      [] { FrameGenerationTransition.owner_generation.store(4); },
      [] { FrameGenerationTransition.snapshot_window.store(nullptr); },
      [] { FrameGenerationTransition.snapshot_native_device.store(&device); },
      [] { FrameGenerationTransition.snapshot_height.store(1079); },
  };
  for (auto& change : changes) {
    publish();
    change();
    EXPECT_FALSE(IsValidatedPresentOwnerCurrent(owner));
  }
  publish();
  ValidatedPresentOwner no_token = owner;
  // Both sides hold token 0 and all other fields match, yet the owner is refused: zero stands for
  // no token, so equality alone is not enough.
  no_token.token = 0;
  FrameGenerationTransition.token.store(0);
  EXPECT_FALSE(IsValidatedPresentOwnerCurrent(no_token));
}

TEST_F(QuiescenceTest, APresentSourceMatchesTheCapturedOwnerByWindowDeviceAndAKnownSize) {
  static int window, other_window, host_device, other_device;
  const PresentOwnerSnapshot owner{nullptr, &window, &host_device, 0x1000, 1920, 1080};
  const PresentOwnerSnapshot owner_without_native{nullptr, &window, &host_device, 0, 1920, 1080};
  auto source = [](void* w, void* d, uint64_t native, uint32_t width, uint32_t height) {
    return PresentSourceFacts{w, d, native, width, height};
  };
  struct Case {
    const char* name;
    PresentSourceFacts source;
    // A nonzero native device in the snapshot decides the device match, even if the host device
    // differs; with 0 the host device must match. A snapshot without a host device matches
    // nothing, even when the native devices agree.
    PresentOwnerSnapshot snapshot;
    // Alternatives to the owner's own size, with 0 for unknown. An unknown contract height is
    // taken from the owner, so 2560 x 0 is compared as 2560 x 1080. An observed size gets no such
    // filling in: 1280 x 0 is refused even against a source of 1280 x 0.
    uint32_t contract_w, contract_h, observed_w, observed_h;
    bool matches;
  } cases[] = {
      {"same owner size", source(&window, &host_device, 0x1000, 1920, 1080), owner, 0, 0, 0, 0, true},
      {"no device captured", source(&window, &host_device, 0x1000, 1920, 1080),
       PresentOwnerSnapshot{nullptr, &window, nullptr, 0x1000, 1920, 1080}, 0, 0, 0, 0, false},
      {"other window", source(&other_window, &host_device, 0x1000, 1920, 1080), owner, 0, 0, 0, 0, false},
      {"other native device", source(&window, &host_device, 0x2000, 1920, 1080), owner, 0, 0, 0, 0, false},
      {"native device decides over the host device", source(&window, &other_device, 0x1000, 1920, 1080), owner, 0, 0,
       0, 0, true},
      {"no native device: host device must match", source(&window, &other_device, 0x1000, 1920, 1080),
       owner_without_native, 0, 0, 0, 0, false},
      {"last native output size", source(&window, &host_device, 0x1000, 2560, 1440), owner, 2560, 1440, 0, 0, true},
      {"contract height unknown takes the owner's", source(&window, &host_device, 0x1000, 2560, 1080), owner, 2560, 0,
       0, 0, true},
      {"observed back buffer", source(&window, &host_device, 0x1000, 1280, 720), owner, 2560, 1440, 1280, 720, true},
      {"observed half known", source(&window, &host_device, 0x1000, 1280, 0), owner, 2560, 1440, 1280, 0, false},
      {"no size matches", source(&window, &host_device, 0x1000, 1280, 720), owner, 2560, 1440, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesPresentOwnerSnapshot(c.source, c.snapshot, c.contract_w, c.contract_h, c.observed_w, c.observed_h),
              c.matches);
  }
}

// ---- The Frame Generation drain -----------------------------------------------------------------

TEST_F(QuiescenceTest, ADrainWithoutALiveGraphFinishesTheTeardownAtOnce) {
  Fake list, queue;
  // The list is submitted but not retired. With no live graph there is nothing for it to be using,
  // so the drain needs no fence and may reset tracking.
  Record(&list, &queue);
  GraphTeardownState.store(kGraphTeardownRequested);
  FrameGenerationTransition.state.store(kFrameGenerationDraining);
  RunFrameGenerationDrain("pre-Present");
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_EQ(GraphTeardownState.load(), kGraphTeardownIdle);
  EXPECT_EQ(t.list_count, 0u) << "tracking was reset";
  EXPECT_EQ(queue.refs, 1);
  // The feature is enabled, but the transition is not idle, and that keeps the finished teardown
  // from arming the pipeline, as in the busy case of the teardown test above.
  EXPECT_EQ(NeuralPipelineArmed.load(), 0u) << "rearm waits for the transition to settle";
  EXPECT_EQ(LinesWith("Frame Generation pre-Present drain complete: no QVN graph was active; rearm deferred until "
                      "finish-Present"),
            1u);
}

// With a live graph the drain proves only that submitted work has passed its boundary. It lets go
// of the queues but keeps the graph and the lists, since a list can be submitted again until it is
// reset or destroyed.
TEST_F(QuiescenceTest, ADrainProvesTheBoundaryOfItsSubmittedListsAndKeepsTheGraph) {
  Fake submitted, retired, queue;
  queue.completes_after_ms = 4;
  Record(&submitted, &queue);
  Record(&retired, nullptr);
  RetireTrackedListAfterReset(&retired);
  LiveGraph(0);
  GraphTeardownState.store(kGraphTeardownRequested);
  FrameGenerationTransition.state.store(kFrameGenerationDraining);
  uint32_t state_while_waiting = 0;
  // Samples the teardown state in the middle of the wait; after the drain this intermediate state
  // could no longer be told from the final one.
  g_on_sleep = [&] { state_while_waiting = GraphTeardownState.load(); };
  RunFrameGenerationDrain("pre-destruction");
  EXPECT_EQ(state_while_waiting, kGraphTeardownFenceQueued);
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  // The boundary is the submission count, 1 for the single submitted list, and it is published
  // both in the transition record and in the separate drain value.
  EXPECT_EQ(FrameGenerationTransition.boundary_fence.load(), 1u);
  EXPECT_EQ(DrainBoundaryValue.load(), 1u);
  EXPECT_EQ(queue.refs, 1) << "queue references released";
  EXPECT_EQ(t.list_count, 2u) << "the lists stay tracked until their Reset/destroy proof";
  EXPECT_EQ(t.tracking_closed.load(), 0u);
  EXPECT_EQ(g_records[0].live_neural_graph, &g_records[0]);
  EXPECT_EQ(LinesWith("Frame Generation pre-destruction drain complete: submitted_lists=1 queues=1; queue references "
                      "released; old QVN graph retained until post-Present Reset/destroy proof"),
            1u);
}

// A boundary wait with no tracked queue fails at once, so the drain must skip it here. That is
// allowed because the only list is retired and there is no submitted work to prove.
TEST_F(QuiescenceTest, ADrainWithOnlyRetiredListsAndNoTrackedQueueCompletesWithoutAFence) {
  Fake retired;
  Record(&retired, nullptr);
  RetireTrackedListAfterReset(&retired);
  LiveGraph(0);
  GraphTeardownState.store(kGraphTeardownRequested);
  RunFrameGenerationDrain("pre-Present");
  EXPECT_EQ(FrameGenerationTransition.state.load(), kFrameGenerationDrained);
  EXPECT_TRUE(g_fences.empty());
  EXPECT_EQ(LinesWith("Frame Generation pre-Present drain complete: submitted_lists=0 queues=0;"), 1u);
}

TEST_F(QuiescenceTest, EveryDoubtBlocksTheDrainForTheRestOfTheProcess) {
  const std::string kNoProof = "a recorded QVN command list has no post-submit proof";
  struct Case {
    const char* name;
    // Receives the fixture because the lambdas capture nothing and still need Record and the
    // tracker. The two fakes are the case's list and queue.
    std::function<void(QuiescenceTest&, Fake*, Fake*)> arrange;
    std::string reason;
  } cases[] = {
      {"teardown not requested", [](QuiescenceTest&, Fake*, Fake*) { GraphTeardownState.store(kGraphTeardownIdle); },
       "neural teardown was already in another lifecycle"},
      {"uncertain release", [](QuiescenceTest&, Fake*, Fake*) { g_uncertain = true; }, "an earlier NGX release is uncertain"},
      {"list never submitted", [](QuiescenceTest& f, Fake* list, Fake* queue) {
         // Static because the tracker keeps the pointer after this lambda returns. Its boundary
         // could be proven, so the refusal must come from the second list, which was not
         // submitted.
         static Fake submitted;  // beside a list whose boundary could be proven
         f.Record(&submitted, queue);
         f.Record(list, nullptr);
       }, kNoProof},
      {"tracking lost", [](QuiescenceTest& f, Fake*, Fake*) { f.t.tracking_unreliable.store(1); }, kNoProof},
      {"submitted with no queue", [](QuiescenceTest& f, Fake* list, Fake* queue) {
         f.Record(list, queue);
         LockSubmissionTracking();
         // Removes the queue entry by hand while its list still counts as submitted. The tracker
         // will no longer release that queue, so its reference is dropped manually to keep the
         // final count at 1.
         f.t.queue_count = 0;
         UnlockSubmissionTracking();
         --queue->refs;
       }, kNoProof},
      {"never-signalled fence", [](QuiescenceTest& f, Fake* list, Fake* queue) {
         queue->completes_after_ms = UINT64_MAX;
         f.Record(list, queue);
       }, "D3D12 queues did not reach a stable boundary fence within 5000 ms"},
      {"device removed", [](QuiescenceTest& f, Fake* list, Fake* queue) {
         // Removal ends the wait without using the budget, but the drain reports it with the same
         // reason as a timeout.
         queue->device_removed = true;
         f.Record(list, queue);
       }, "D3D12 queues did not reach a stable boundary fence within 5000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Shortens the wait to 20 ms of fake time. The logged reason still says 5000 ms, so that text
    // does not follow the budget.
    testing::SetDrainBoundaryBudgetForTest(20);
    Fake list, queue;
    LiveGraph(0);
    GraphTeardownState.store(kGraphTeardownRequested);
    FrameGenerationTransition.state.store(kFrameGenerationDraining);
    // The owner fields and the owner record are filled with nonzero values so that the checks
    // below can see the block clearing them.
    FrameGenerationTransition.owner_swapchain.store(&list);
    FrameGenerationTransition.token.store(9);
    FrameGenerationTransition.drain_kind.store(kDrainPrePresent);
    PresentOwnerRecord = PresentOwnerSnapshot{&queue, &list, &list, 1, 640, 480};
    c.arrange(*this, &list, &queue);
    RunFrameGenerationDrain("pre-Present");
    ExpectBlockedForGood();
    EXPECT_EQ(LinesWith("Frame Generation topology drain blocked: " + c.reason +
                        "; old QVN graph retained for safety and restart required"),
              1u);
    EXPECT_EQ(FrameGenerationTransition.owner_swapchain.load(), nullptr);
    EXPECT_EQ(FrameGenerationTransition.token.load(), 0u);
    EXPECT_EQ(FrameGenerationTransition.drain_kind.load(), 0u);
    EXPECT_EQ(PresentOwnerRecord.swapchain, nullptr);
    EXPECT_EQ(PresentOwnerRecord.host_device, nullptr);
    EXPECT_EQ(queue.refs, 1);
    EXPECT_EQ(g_gpu_depth, 0);
    // Blocked for good: a later teardown refuses with its gate, a later drain with its state.
    bool reenabled = true;
    // Again uses the current epoch, so that the block alone can be the cause of the refusal.
    EXPECT_FALSE(FinishNeuralGraphTeardown(GraphRebuildRequest.epoch.load(), &reenabled));
    EXPECT_EQ(ProducerGateStateWord().load(), kProducerGateStateBlocked);
    RunFrameGenerationDrain("pre-Present");
    // The second drain finds the teardown blocked and logs this reason once in each case. The
    // first case already logged it in its first drain, hence 2 there and 1 elsewhere.
    EXPECT_EQ(LinesWith("drain blocked: neural teardown was already in another lifecycle"),
              c.reason == "neural teardown was already in another lifecycle" ? 2u : 1u);
    // A block keeps its fences for good, so this test-only reset is needed before the fences are
    // cleared and before the case's local list and queue go out of scope.
    testing::ResetSubmissionTrackerForTest();
    g_fences.clear();
  }
}

}  // namespace
}  // namespace qvn
