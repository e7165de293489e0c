// The post-submit and Reset proofs on the real runtime's queues and lists (vkd3d under Wine),
// driven the way the game and the host drive them: real submissions on direct and compute
// queues, real Resets (a failing one among them), and the host's command-list, queue and device
// events with the fake host's objects reporting the real objects as their natives.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>


#include <atomic>

#include "host/locks.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "platform/seh/seh_support.h"
#include "testbed/com_wrappers/fake_com.h"
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
// Each test registers recorded lists to get a generation, ties tickets or a timeline to that
// generation, submits or resets through the real runtime, and then reads counts, states and
// references out of the process-wide tracker. The world and the tracker outlive the single test,
// so the tables are emptied around each one, while installed detours and written log lines stay
// for later tests. Objects go back only after their queue is idle. A second fixture swaps in
// platform hooks that raise a structured exception at a chosen point, to check that the detour's
// locks do not stay held.
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;
using qvn::ProcessSubmissionTracker;

// Null when no device could be made; the fixture tests this before it touches a queue.
D3D12World* g_world = nullptr;

// Base fixture for both suites here. The references at its end give the test bodies the shared
// world and tracker directly, so a test sees whatever state an earlier one left unless the tables
// are emptied.
class SubmissionProofs : public ::testing::Test {
 protected:
  // Googletest runs this once per suite, and the derived exception fixture inherits it, so the
  // direct queue can be announced twice in one process. The install must tolerate that without
  // writing a second log line.
  static void SetUpTestSuite() {
    g_world = ProcessWorld();
    if (g_world == nullptr) return;
    // The direct queue asks for the post-submit proof the way the host reports it.
    qvn::OnInitCommandQueue(g_world->HostQueue(g_world->direct));
  }
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    // A fatal check, because without the detour the submissions below would reach the runtime
    // uncounted and every later expectation would fail for the wrong reason.
    ASSERT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
    EmptyHelperTables();
  }
  // Googletest calls this even when SetUp skipped, hence the null test. Both queues are drained
  // before the tables are emptied, so no submitted work is still pending when the tracked objects
  // are let go.
  void TearDown() override {
    if (g_world == nullptr) return;
    g_world->WaitIdle(g_world->direct);
    g_world->WaitIdle(g_world->compute);
    EmptyHelperTables();
  }

  D3D12World& w = *g_world;
  qvn::SubmissionTracker& t = ProcessSubmissionTracker();
};

TEST_F(SubmissionProofs, EveryDirectQueueAsksAndTheOneImplementationIsHookedOnceInItsCode) {
  const size_t installed_lines = CountLogLines("D3D12 ExecuteCommandLists post-submit proof installed: target=");
  EXPECT_EQ(installed_lines, 1u);
  // Another direct queue and a compute queue share the implementation: no second install.
  ID3D12CommandQueue* second = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  qvn::OnInitCommandQueue(w.HostQueue(second));
  qvn::OnInitCommandQueue(w.HostQueue(w.compute));
  // Asking again for a queue whose implementation is already hooked reports success, and the
  // unchanged line count after it shows that nothing was installed twice.
  EXPECT_TRUE(qvn::InstallExecuteCommandListsProof(w.compute));
  EXPECT_EQ(CountLogLines("post-submit proof installed"), 1u);
  EXPECT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
  // The table still names the genuine implementation: its code carries the detour.
  void* const* table = *reinterpret_cast<void* const* const*>(second);
  void* const* direct_table = *reinterpret_cast<void* const* const*>(w.direct);
  // A COM object starts with the pointer to its method table, so the casts above read the slot
  // itself. Equal entries in both tables mean that one detour in the shared code covers both
  // queues.
  EXPECT_EQ(table[qvn::kExecuteCommandListsSlot], direct_table[qvn::kExecuteCommandListsSlot]);
  second->Release();
}

// Follows two lists through a whole life: register, submit, reset, register again. Generations
// must rise across list types, across a reset and across a dropped table, so that an old
// generation can't be mistaken for a new recording.
TEST_F(SubmissionProofs, RegisteredListsAreCountedOnEveryQueueAndProvenResetWithRisingGenerations) {
  RecordingList graphics = w.MakeList(D3D12_COMMAND_LIST_TYPE_DIRECT);
  RecordingList compute = w.MakeList(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  const uint64_t g_graphics = Register(graphics.list);
  const uint64_t g_compute = Register(compute.list);
  // Zero has to stay free as a value, since a retired entry carries generation 0 further down.
  ASSERT_NE(g_graphics, 0u);
  ASSERT_GT(g_compute, g_graphics);
  // The counter is compared with a baseline, because earlier tests in the process may already have
  // raised it.
  const uint64_t counted_before = t.tracked_submission_counter.load();
  // Taken before the first tracked submission, so that the tracker's own reference shows up as
  // exactly one more.
  const ULONG direct_refs = RefCount(w.direct);
  ASSERT_EQ(graphics.list->Close(), S_OK);
  ASSERT_EQ(compute.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {graphics.list});
  D3D12World::Submit(w.compute, {compute.list});
  ASSERT_TRUE(w.WaitIdle(w.direct));
  ASSERT_TRUE(w.WaitIdle(w.compute));
  EXPECT_EQ(EntryOf(graphics.list)->submission_count, 1u);
  EXPECT_EQ(EntryOf(compute.list)->submission_count, 1u);
  // One list on each of two queues adds 1 + 1 to the counter; the per-list counts above stay at 1
  // each.
  EXPECT_EQ(t.tracked_submission_counter.load(), counted_before + 2);
  EXPECT_EQ(t.queue_count, 2u);
  EXPECT_EQ(RefCount(w.direct), direct_refs + 1) << "a tracked queue holds one reference";

  // Reset proven through the detour on the list implementation's Reset.
  ASSERT_TRUE(qvn::InstallCommandListResetProof(graphics.list));
  ASSERT_TRUE(qvn::InstallCommandListResetProof(compute.list));
  ASSERT_EQ(D3D12World::ResetList(graphics), S_OK);
  ASSERT_EQ(D3D12World::ResetList(compute), S_OK);
  EXPECT_EQ(EntryOf(graphics.list)->retired, 1);
  // Retiring keeps the entry findable but clears its generation, so EntryOf still returns it here
  // while nothing can match the old recording.
  EXPECT_EQ(EntryOf(graphics.list)->registration_generation, 0u);
  EXPECT_EQ(EntryOf(compute.list)->retired, 1);
  const uint64_t g_again = Register(graphics.list);
  // The same list pointer gets a fresh generation, higher even than that of the compute list
  // registered after it.
  EXPECT_GT(g_again, g_compute);

  // Dropping the table gives back the queue references; generations go on rising.
  qvn::ResetSubmissionTracking();
  EXPECT_EQ(RefCount(w.direct), direct_refs);
  EXPECT_GT(Register(compute.list), g_again);
  graphics.list->Release();
  graphics.allocator->Release();
  compute.list->Release();
  compute.allocator->Release();
}

// The detour may act only on a Reset that succeeded. The same call is made twice, first refused
// and then accepted, so the difference in the tables comes from the result alone.
TEST_F(SubmissionProofs, FailingResetOfAnOpenListChangesNothing) {
  RecordingList recording = w.MakeList();
  ASSERT_TRUE(qvn::InstallCommandListResetProof(recording.list));
  const uint64_t g = Register(recording.list);
  ID3D12Fence* fence = nullptr;
  qvn::InitializationTicket& ticket = ArmTicket(w.device, 0, g, &fence);
  // Still recording: the runtime refuses the Reset.
  const HRESULT result = recording.list->Reset(recording.allocator, nullptr);
  // Failing HRESULT values are negative; the exact code is left to the runtime.
  ASSERT_LT(result, 0);
  EXPECT_EQ(EntryOf(recording.list)->registration_generation, g);
  EXPECT_EQ(EntryOf(recording.list)->retired, 0);
  EXPECT_EQ(ticket.state, qvn::kTicketArmed);
  EXPECT_EQ(ticket.fence, fence);
  // The ticket is still armed, so there is still something to track.
  EXPECT_EQ(t.tracking_active.load(), 1u);
  // Closed, the same Reset succeeds and proves the recording over.
  ASSERT_EQ(recording.list->Close(), S_OK);
  ASSERT_EQ(recording.list->Reset(recording.allocator, nullptr), S_OK);
  // No submission ever carried this generation, so the ticket ends as reset before submit instead
  // of signalled, and its fence is dropped with it.
  EXPECT_EQ(ticket.state, qvn::kTicketResetBeforeSubmit);
  EXPECT_EQ(ticket.fence, nullptr);
  EXPECT_EQ(EntryOf(recording.list)->retired, 1);
  recording.list->Release();
  recording.allocator->Release();
}

// Registration gives the generation, the ticket waits on it, and the submission that contains the
// list settles the ticket.
TEST_F(SubmissionProofs, ArmedTicketIsSignalledOnItsQueueAfterTheGenuineSubmission) {
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  ID3D12Fence* fence = nullptr;
  qvn::InitializationTicket& ticket = ArmTicket(w.device, 0, g, &fence);
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list});
  // State, result and the active flag are read before the wait: they are settled by the time the
  // submit call returns, while the fence value needs the GPU to reach the signal.
  EXPECT_EQ(ticket.state, qvn::kTicketSignalled);
  EXPECT_EQ(ticket.result, S_OK);
  EXPECT_EQ(t.tracking_active.load(), 0u);
  ASSERT_TRUE(w.WaitIdle(w.direct));
  // The value turns 1 only when the queue gets to the signal placed behind the list, so it is read
  // after the queue is idle.
  EXPECT_EQ(fence->GetCompletedValue(), 1u);
  recording.list->Release();
  recording.allocator->Release();
}

// Submissions made under the thread's own_submission flag must run on the GPU yet leave the list
// count, the total, the ticket and the first-submission stage untouched.
TEST_F(SubmissionProofs, OwnSubmissionReachesOnlyTheGenuineEntry) {
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  qvn::InitializationTicket& ticket = ArmTicket(w.device, 0, g, nullptr);
  const uint64_t counted = t.tracked_submission_counter.load();
  const uint32_t stage = qvn::GetFirstSubmissionStage();
  ASSERT_EQ(recording.list->Close(), S_OK);
  // The flag belongs to this thread's state and is cleared straight after the call; left set, it
  // would hide this thread's later submissions from the proof as well.
  qvn::CurrentThreadState()->own_submission = 1;
  D3D12World::Submit(w.direct, {recording.list});
  qvn::CurrentThreadState()->own_submission = 0;
  ASSERT_TRUE(w.WaitIdle(w.direct)) << "the list ran";
  EXPECT_EQ(EntryOf(recording.list)->submission_count, 0u);
  EXPECT_EQ(t.tracked_submission_counter.load(), counted);
  EXPECT_EQ(ticket.state, qvn::kTicketArmed);
  EXPECT_EQ(qvn::GetFirstSubmissionStage(), stage);
  recording.list->Release();
  recording.allocator->Release();
}

// The lines are written once per process, so this test counts over the whole captured log and
// holds whether or not another test submitted first. The second submit shows that a repeat adds
// nothing.
TEST_F(SubmissionProofs, FirstSubmissionLinesAppearOnceInOrder) {
  RecordingList recording = w.MakeList();
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list});
  D3D12World::Submit(w.direct, {recording.list});
  ASSERT_TRUE(w.WaitIdle(w.direct));
  EXPECT_EQ(qvn::GetFirstSubmissionStage(), 3u);
  const char* lines[] = {"D3D12 first proof submission entered: queue=",
                         "D3D12 first proof submission returned from the native queue",
                         "D3D12 first proof submission confirmed: generation="};
  // Holds the index in the log at which each line was found. A missing line would leave 0 here,
  // but the count check in the loop reports that case.
  size_t position[3] = {0, 0, 0};
  const std::vector<std::string> log = qvntest::CapturedLogLines();
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(lines[k]);
    EXPECT_EQ(CountLogLines(lines[k]), 1u);
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].find(lines[k]) != std::string::npos) position[k] = i;
  }
  EXPECT_LT(position[0], position[1]);
  EXPECT_LT(position[1], position[2]);
  recording.list->Release();
  recording.allocator->Release();
}

// Covers removal from the middle of the list table. With a, b and c registered, destroying a moves
// c into the index a had, and the count falls from 3 to 2.
TEST_F(SubmissionProofs, DestroyedListWithArmedTicketReleasesTheFenceAndTheLastEntryTakesItsSlot) {
  RecordingList a = w.MakeList(), b = w.MakeList(), c = w.MakeList();
  const uint64_t ga = Register(a.list);
  Register(b.list);
  const uint64_t gc = Register(c.list);
  ID3D12Fence* fence = nullptr;
  qvn::InitializationTicket& ticket = ArmTicket(w.device, 3, ga, &fence);
  fence->AddRef();  // the test's own reference, to watch the ticket's go
  const ULONG refs_with_ticket = RefCount(fence);
  // The index is worked out from the entry's address before the removal, as EntryOf finds nothing
  // for this list afterwards.
  const uint32_t a_index = static_cast<uint32_t>(EntryOf(a.list) - t.lists);
  qvn::OnDestroyCommandList(w.HostList(a.list));
  // A list destroyed with its ticket armed can no longer be submitted, so the ticket ends in the
  // same state as after a successful Reset.
  EXPECT_EQ(ticket.state, qvn::kTicketResetBeforeSubmit);
  EXPECT_EQ(ticket.fence, nullptr);
  EXPECT_EQ(RefCount(fence), refs_with_ticket - 1);
  EXPECT_EQ(EntryOf(a.list), nullptr);
  EXPECT_EQ(t.list_count, 2u);
  EXPECT_EQ(t.lists[a_index].registered_list, static_cast<void*>(c.list));
  // The generation moves along with the list, so tickets that refer to c would still find it in
  // its new place.
  EXPECT_EQ(t.lists[a_index].registration_generation, gc);
  EXPECT_EQ(t.tracking_active.load(), 0u);
  fence->Release();

  // A list destroyed while its work is still on the GPU leaves the table as well.
  ASSERT_EQ(b.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {b.list});
  qvn::OnDestroyCommandList(w.HostList(b.list));
  b.list->Release();
  EXPECT_EQ(EntryOf(b.list), nullptr);
  EXPECT_EQ(t.list_count, 1u);
  ASSERT_TRUE(w.WaitIdle(w.direct));
  for (RecordingList* r : {&a, &c}) {
    r->list->Release();
    r->allocator->Release();
  }
  // The allocator owns the memory the GPU reads commands from, so unlike the list it has to live
  // until the wait above is over.
  b.allocator->Release();
}

// The entry is keyed by the wrapper, but the detour sees only the native pointer. This test
// follows the link between the two through dispatch, execute and reset events, with no direct call
// to Register or to the Reset install.
TEST_F(SubmissionProofs, HostEventsBindTheNativeListProveItsResetAndTrackItsQueue) {
  RecordingList recording = w.MakeList();
  // The program recorded through a wrapper; the host's list reports the same wrapper.
  qvnfake::FakeComObject wrapper;
  wrapper.Wrap(qvn::kPrimaryWrapperIid, reinterpret_cast<qvn::ComUnknown*>(recording.list));
  void* previous = nullptr;
  // Makes the wrapper this thread's current list for the dispatch event; the previous one is kept
  // and put back right after, so that later tests do not inherit it.
  qvn::SwapThreadCommandList(&previous, &wrapper, true);
  fakehost::FakeCommandList* host_list = w.HostList(&wrapper);
  EXPECT_FALSE(qvn::OnDispatch(host_list, 1, 1, 1));
  qvn::RestoreThreadCommandListOnScopeExit(previous);
  ASSERT_NE(EntryOf(&wrapper), nullptr);
  // This binding is what lets a submission or Reset of the native list be credited to the
  // wrapper's entry below.
  EXPECT_EQ(EntryOf(&wrapper)->native_list, static_cast<void*>(recording.list));
  EXPECT_EQ(t.tracking_unreliable.load(), 0u);

  // The host's execute event tracks the submitting queue; the detour counts the native list.
  ID3D12CommandQueue* queue = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  const ULONG queue_refs = RefCount(queue);
  ASSERT_EQ(recording.list->Close(), S_OK);
  qvn::OnExecuteCommandList(w.HostQueue(queue), host_list);
  EXPECT_EQ(t.queue_count, 1u);
  EXPECT_EQ(RefCount(queue), queue_refs + 1);
  D3D12World::Submit(queue, {recording.list});
  EXPECT_EQ(EntryOf(&wrapper)->submission_count, 1u);
  // The event already took the queue's reference, so the detour meets a known queue and must not
  // take a second one.
  EXPECT_EQ(RefCount(queue), queue_refs + 1);
  ASSERT_TRUE(w.WaitIdle(queue));

  // The reset event for a tracked list finds its proof in force; the Reset retires the entry.
  const size_t failed_lines = CountLogLines("Reset post-success proof failed");
  qvn::OnResetCommandList(host_list);
  EXPECT_EQ(CountLogLines("Reset post-success proof failed"), failed_lines);
  ASSERT_EQ(D3D12World::ResetList(recording), S_OK);
  EXPECT_EQ(EntryOf(&wrapper)->retired, 1);
  EXPECT_EQ(t.tracking_unreliable.load(), 0u);
  qvn::ResetSubmissionTracking();
  EXPECT_EQ(RefCount(queue), queue_refs);
  queue->Release();
  recording.list->Release();
  recording.allocator->Release();
}

// The queue table has room for four. Submissions 0 to 3 each take a place and signal their ticket;
// number 4 finds none, sets the overflow latch and leaves its ticket armed.
TEST_F(SubmissionProofs, FifthSubmittingQueueLatchesQueueOverflowAndItsTicketStaysArmed) {
  std::vector<ID3D12CommandQueue*> queues = {w.direct, w.compute};
  for (int i = 0; i < 3; ++i) queues.push_back(w.MakeQueue(D3D12_COMMAND_LIST_TYPE_COMPUTE));
  std::vector<RecordingList> lists;
  // A list can be submitted only to a queue of its own type, so list 0 is direct to match the
  // direct queue at index 0 and the others are compute.
  for (int i = 0; i < 5; ++i) lists.push_back(w.MakeList(i == 0 ? D3D12_COMMAND_LIST_TYPE_DIRECT : D3D12_COMMAND_LIST_TYPE_COMPUTE));
  qvn::InitializationTicket* last_ticket = nullptr;
  for (int i = 0; i < 5; ++i) {
    const uint64_t g = Register(lists[i].list);
    qvn::InitializationTicket& ticket = ArmTicket(w.device, static_cast<uint32_t>(i), g, nullptr);
    ASSERT_EQ(lists[i].list->Close(), S_OK);
    D3D12World::Submit(queues[i], {lists[i].list});
    EXPECT_EQ(t.queue_overflow.load(), i == 4 ? 1u : 0u) << i;
    EXPECT_EQ(ticket.state, i == 4 ? qvn::kTicketArmed : qvn::kTicketSignalled) << i;
    last_ticket = &ticket;
  }
  EXPECT_EQ(t.queue_count, 4u);
  EXPECT_TRUE(qvn::IsTrackingLost());
  EXPECT_EQ(last_ticket->state, qvn::kTicketArmed);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.WaitIdle(queues[i]));
  qvn::ResetSubmissionTracking();
  // Dropping the tables also clears the latch; otherwise the loss would last into the tests that
  // follow.
  EXPECT_FALSE(qvn::IsTrackingLost());
  // A result of 0 means the test held the last reference: the tracker gave back those of queues 2
  // and 3 and kept none for queue 4, which it never tracked.
  for (int i = 2; i < 5; ++i) EXPECT_EQ(queues[i]->Release(), 0u);
  for (RecordingList& r : lists) {
    r.list->Release();
    r.allocator->Release();
  }
}

// A list that appears twice in one call is counted per appearance, not per call, and that makes
// its timeline entry fail.
TEST_F(SubmissionProofs, SameListTwiceInOneSubmissionFailsItsTimeline) {
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  ID3D12Fence* fence = nullptr;
  w.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
  // The timeline is filled in by hand, so the tracking lock is held for all of its fields and for
  // the flag derived from them.
  qvn::LockSubmissionTracking();
  qvn::QueueTimeline& timeline = t.timelines[0];
  timeline.owner_key = 1;
  timeline.fence = fence;
  timeline.device = w.device;
  // The entry is found by generation, so it must carry the one just registered for the list.
  timeline.entries[0].recording_key = g;
  timeline.head_index = 0;
  qvn::UpdateTrackingActiveFlag();
  qvn::UnlockSubmissionTracking();
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list, recording.list});
  EXPECT_EQ(timeline.failed, 1);
  EXPECT_EQ(timeline.failure, qvn::kTrackingEFail);
  EXPECT_EQ(timeline.entries[0].in_flight, 2) << "marking goes on after the failure";
  // One call with two appearances gives 2, the same as the in-flight count of the timeline entry.
  EXPECT_EQ(EntryOf(recording.list)->submission_count, 2u);
  ASSERT_TRUE(w.WaitIdle(w.direct));
  recording.list->Release();
  recording.allocator->Release();
}

// ---- Structured exceptions inside the post-submit proof ----------------------------------------

// Where the next call raises once, as foreign code may: the list query of the key collection, the
// temporal work's wait before the genuine call, or its publication after it.
enum class RaiseAt { kNowhere, kKeyCollection, kPreSubmitWait, kPublication };
// Atomic because hooks run on whichever thread submits, and one test submits from two.
std::atomic<RaiseAt> g_raise_at{RaiseAt::kNowhere};
// The genuine hooks, kept at namespace scope because the replacements are lambdas without captures
// and could not reach a local copy.
qvn::SubmissionPlatform g_d3d12_platform;
std::atomic<int> g_hook_calls{0};

// The exchange disarms the point before the raise, as control does not come back here when the
// exception is unwound. The next submission therefore passes the same hook without a fault, and a
// value back at kNowhere shows that the fault really happened.
void RaiseOnceAt(RaiseAt point) {
  RaiseAt expected = point;
  if (g_raise_at.compare_exchange_strong(expected, RaiseAt::kNowhere)) {
    RaiseException(qvnfake::kForeignFaultCode, 0, 0, nullptr);
  }
}

// The Direct3D 12 platform with a list query and temporal-work stand-ins that raise on request.
class SubmissionProofExceptions : public SubmissionProofs {
 protected:
  void SetUp() override {
    SubmissionProofs::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // tested again before the world is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The process's first submission through the proof writes its three lines once; it is made
    // here without a raise, so that the lines test sees them whatever the order of the tests.
    if (qvn::GetFirstSubmissionStage() == 0) {
      RecordingList first = w.MakeList();
      ASSERT_EQ(first.list->Close(), S_OK);
      D3D12World::Submit(w.direct, {first.list});
      ASSERT_TRUE(w.WaitIdle(w.direct));
      first.list->Release();
      first.allocator->Release();
    }
    // Installed first so that the copy taken next holds the genuine hooks and not a set left from
    // elsewhere; otherwise the list query could forward to itself.
    qvn::InstallD3D12SubmissionPlatform();
    g_d3d12_platform = qvn::CurrentSubmissionPlatform();
    qvn::SubmissionPlatform raising = g_d3d12_platform;
    raising.query_graphics_list = [](void* list) -> void* {
      RaiseOnceAt(RaiseAt::kKeyCollection);
      return g_d3d12_platform.query_graphics_list(list);
    };
    // Unlike the list query, this hook and the publication hook do not forward to the genuine
    // ones; they count the call and raise if armed.
    raising.wait_nr_interpolation_fences = [](uint64_t, void*) {
      ++g_hook_calls;
      RaiseOnceAt(RaiseAt::kPreSubmitWait);
    };
    raising.publish_nr_snapshots_after_execute = [](uint64_t, void*) {
      ++g_hook_calls;
      RaiseOnceAt(RaiseAt::kPublication);
    };
    qvn::SetSubmissionPlatform(raising);
    g_hook_calls = 0;
  }
  void TearDown() override {
    // Disarmed and restored before the base teardown, so that nothing in the cleanup can meet a
    // raising hook.
    g_raise_at = RaiseAt::kNowhere;
    qvn::InstallD3D12SubmissionPlatform();
    SubmissionProofs::TearDown();
  }

  // A timeline entry of generation g, so that the temporal work's hooks have something to fail.
  qvn::QueueTimeline& TimelineFor(uint64_t g) {
    qvn::LockSubmissionTracking();
    qvn::QueueTimeline& timeline = t.timelines[0];
    timeline.owner_key = 1;
    timeline.device = w.device;
    timeline.entries[0].recording_key = g;
    timeline.head_index = 0;
    qvn::UpdateTrackingActiveFlag();
    qvn::UnlockSubmissionTracking();
    return timeline;
  }
};

// Lives on the test's stack, so the thread that uses it must have ended before the loop body does.
struct OtherSubmission {
  ID3D12CommandQueue* queue;
  ID3D12CommandList* list;
  HANDLE done;
};

// The event is set only once the submission has returned, so a submission stuck on a lock shows up
// as a timeout of the waiting test.
DWORD WINAPI SubmitOnOtherThread(void* context) {
  auto* submission = static_cast<OtherSubmission*>(context);
  submission->queue->ExecuteCommandLists(1, &submission->list);
  SetEvent(submission->done);
  return 0;
}

// Raises at each point in turn on this thread, then submits from another one. A lock the first
// thread kept would go unnoticed if it submitted again itself and the lock allowed re-entry, hence
// the second thread.
TEST_F(SubmissionProofExceptions, AnExceptionInsideTheProofGivesBackItsLocksToTheNextSubmission) {
  struct Case {
    const char* name;
    RaiseAt point;
    bool reaches_the_caller;  // else the proof caught it and the genuine call ran
  } cases[] = {{"key collection", RaiseAt::kKeyCollection, true},
               {"pre-submit wait", RaiseAt::kPreSubmitWait, false},
               {"publication after the genuine call", RaiseAt::kPublication, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so each round empties the tables itself and can
    // use ticket slots 0 and 1 and timeline 0 again.
    EmptyHelperTables();
    RecordingList mine = w.MakeList();
    RecordingList other = w.MakeList();
    const uint64_t g = Register(mine.list);
    qvn::InitializationTicket& ticket = ArmTicket(w.device, 0, g, nullptr);
    qvn::QueueTimeline& timeline = TimelineFor(g);
    qvn::InitializationTicket& other_ticket = ArmTicket(w.device, 1, Register(other.list), nullptr);
    ASSERT_EQ(mine.list->Close(), S_OK);
    ASSERT_EQ(other.list->Close(), S_OK);
    ASSERT_EQ(t.tracking_active.load(), 1u);

    // Armed last, after all the setup, so that the submission under test is the one that meets it.
    g_raise_at = c.point;
    ID3D12CommandList* submitted[] = {mine.list};
    qvn::SehFault fault;
    // Yields false when a structured exception leaves the call, with its code in fault, and true
    // when the call returns normally.
    const bool returned = qvn::GuardedInvoke([&] { w.direct->ExecuteCommandLists(1, submitted); }, &fault);
    EXPECT_EQ(g_raise_at.load(), RaiseAt::kNowhere) << "the fault was raised";
    EXPECT_EQ(returned, !c.reaches_the_caller);
    if (c.reaches_the_caller) {
      EXPECT_EQ(fault.code, qvnfake::kForeignFaultCode);
      // Keys are collected ahead of the genuine call, so an exception there means the list was
      // never submitted or counted.
      EXPECT_EQ(EntryOf(mine.list)->submission_count, 0u);
    } else {
      // The genuine call ran and the proof went on; the temporal work's proof is lost.
      EXPECT_EQ(EntryOf(mine.list)->submission_count, 1u);
      EXPECT_EQ(ticket.state, qvn::kTicketSignalled);
      EXPECT_EQ(timeline.failed, 1);
      EXPECT_EQ(timeline.failure, qvn::kTrackingEFail);
      EXPECT_TRUE(w.WaitIdle(w.direct));
    }

    // Another thread's tracked submission takes both locks and completes.
    OtherSubmission next{w.direct, other.list, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, &SubmitOnOtherThread, &next, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    const DWORD waited = WaitForSingleObject(next.done, 10000);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the next submission waits on a lock the exception kept";
    // Ends a thread that is stuck, so that the unlimited wait on the next line returns and the
    // test reports a failure instead of hanging.
    if (waited != WAIT_OBJECT_0) TerminateThread(thread, 1);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(next.done);
    EXPECT_EQ(other_ticket.state, qvn::kTicketSignalled);
    EXPECT_EQ(EntryOf(other.list)->submission_count, 1u);
    ASSERT_TRUE(w.WaitIdle(w.direct));
    for (RecordingList* r : {&mine, &other}) {
      r->list->Release();
      r->allocator->Release();
    }
  }
  EXPECT_GT(g_hook_calls.load(), 0);
}

}  // namespace
