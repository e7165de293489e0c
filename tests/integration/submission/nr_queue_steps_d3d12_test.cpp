// The NR interpolation queue steps on the real runtime's device and queues (vkd3d under Wine),
// called by the post-submit proof around the game's own ExecuteCommandLists: the wait before the
// submission and the signal and publication after it, the timeline table's limits, the state of a
// device-removed fence, the two sweeps, and two game threads submitting while the program's own
// publication copies run from inside their submissions.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "gpu/nr_interpolation/nr_queue_steps.h"
#include "gpu/nr_interpolation/temporal_graph.h"
#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"
#include "testbed/removed_device/removed_device.h"
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;
using qvn::ProcessSubmissionTracker;

// SetUpTestSuite stores the shared world here. It stays null when no device could be made; SetUp
// then skips the test and TearDown returns early.
D3D12World* g_world = nullptr;
constexpr uint32_t kOwners = 2;
// Owner keys start at 1, so slot 0 stays null. Tests allocate the helpers they need and TearDown
// deletes them.
qvn::TemporalHelper* g_helpers[kOwners + 1] = {};  // by owner key

// The lookup handed to the queue steps in SetUp. An owner above 2 gets null instead of a read past
// the array, and so does an owner whose helper was not created, which the no-helper test relies on
// with owner 2.
qvn::TemporalHelper* HelperOf(uint64_t owner) { return owner <= kOwners ? g_helpers[owner] : nullptr; }

class NrQueueSteps : public ::testing::Test {
 public:
  // Runs once for the suite and announces the direct queue as the host would. A test that makes
  // another queue for its submissions has to announce it itself.
  static void SetUpTestSuite() {
    g_world = ProcessWorld();
    if (g_world == nullptr) return;
    qvn::OnInitCommandQueue(g_world->HostQueue(g_world->direct));
  }
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    // The steps run from inside the ExecuteCommandLists proof. If it were not in place,
    // submissions would pass by untracked and the checks on entries and fences would mean nothing.
    ASSERT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
    qvn::InstallD3D12SubmissionPlatform();
    qvn::InstallNrInterpolationQueueSteps(&HelperOf);
    Empty();
  }
  // The queues are drained before anything is released, because the copy lists owned by the
  // helpers' slots may still be running on the GPU. The helpers go last, after the timelines they
  // publish for.
  void TearDown() override {
    if (g_world == nullptr) return;
    g_world->WaitIdle(g_world->direct);
    g_world->WaitIdle(g_world->compute);
    Empty();
    for (qvn::TemporalHelper*& h : g_helpers) {
      delete h;
      h = nullptr;
    }
  }
  // Leaves the tracker with no tickets, timelines or recordings. The release runs under the
  // tracking lock and the reset after it is dropped. A timeline reference taken earlier must not
  // be read after this call, so tests do their last checks first.
  static void Empty() {
    qvn::LockSubmissionTracking();
    qvn::ReleaseTicketsAndTimelines();
    qvn::UnlockSubmissionTracking();
    qvn::ResetSubmissionTracking();
  }

  // Reserves entry `index` of the owner's timeline for generation g as the driver does: the new
  // entry becomes current and links the previous current entry.
  qvn::QueueTimeline& Reserve(uint64_t owner, uint32_t index, uint64_t g) {
    qvn::LockSubmissionTracking();
    HRESULT hr = E_FAIL;
    // Makes the owner's timeline on first use and finds the existing one afterwards, so repeated
    // calls for one owner add entries to the same timeline and fence.
    EXPECT_TRUE(qvn::EnsureQueueTimeline(owner, w.device, &hr));
    qvn::QueueTimeline& timeline = *qvn::FindQueueTimeline(owner);
    qvn::QueueTimelineEntry& e = timeline.entries[index];
    // The whole entry is overwritten so that no flag of an earlier use survives. The key is the
    // value Register returned for the game's list, which ties the entry to that recording.
    e = qvn::QueueTimelineEntry{};
    e.recording_key = g;
    // The old head must be read before it is replaced. After Reserve(1, 0, g1) and Reserve(1, 1,
    // g2) the head is 1 and entry 1 links to 0; in the other order entry 1 would link to itself.
    e.link = timeline.head_index;
    timeline.head_index = index;
    // The flag is recomputed after the entry is complete and before the lock is dropped, so a
    // thread that takes the lock next finds the two in agreement.
    qvn::UpdateTrackingActiveFlag();
    qvn::UnlockSubmissionTracking();
    return timeline;
  }

  D3D12World& w = *g_world;
  qvn::SubmissionTracker& t = ProcessSubmissionTracker();
};

// A helper whose recording slot holds `copy` (a closed list of the direct type) as its residual
// publication copy, the way PreparePublicationCopy leaves it; the slot owns the list's references.
void ArmPublication(qvn::TemporalHelper& helper, uint32_t slot, ID3D12Device* device, RecordingList copy) {
  // A failed ASSERT in this helper ends just this function; the calling test goes on with the slot
  // not armed and fails at its own checks.
  ASSERT_EQ(helper.BeginRecordingSlot(slot), S_OK) << helper.last_error();
  auto& g = *const_cast<qvn::TemporalGraph*>(helper.graph());
  // The graph keeps its own device reference, so one is added before the pointer is stored. Arming
  // a second slot of the same helper finds the device set and adds nothing.
  if (g.device == nullptr) {
    device->AddRef();
    g.device = device;
  }
  // Direct3D 12 executes closed lists only, and the copy is submitted later by the queue steps,
  // which get it as it is left here.
  ASSERT_EQ(copy.list->Close(), S_OK);
  qvn::TemporalRecordingSlot& s = g.slots[slot];
  // Taken over without AddRef. A caller passes a fresh list from MakeList and must not release it
  // afterwards.
  s.list = copy.list;
  s.allocator = copy.allocator;
  s.list_type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  qvn::TemporalSnapshot& snapshot = g.snapshots[slot];
  snapshot.kind = qvn::kTemporalResidualSnapshot;
  // The count of one goes with the pointer the slot stores on the next line.
  snapshot.use_count = 1;
  s.publication = &snapshot;
}

// A fence of the test's own, waited on with an event.
struct Gate {
  // The fence starts at 0. The event resets itself after a successful wait, so one Gate can be
  // waited on for value after value, as the game threads do for 1 to 12.
  explicit Gate(ID3D12Device* device) {
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Gate() {
    fence->Release();
    CloseHandle(event);
  }
  // Returns at once when the value has already been reached, otherwise sleeps on the event. False
  // means either that the event could not be registered or that the time ran out.
  bool Reached(uint64_t value, DWORD ms) {
    if (fence->GetCompletedValue() >= value) return true;
    return SUCCEEDED(fence->SetEventOnCompletion(value, event)) && WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
  }
  ID3D12Fence* fence = nullptr;
  HANDLE event = nullptr;
};

// Proves the order between two queues by stalling the first. The chain is gate, first list,
// timeline value 1, second list, timeline value 2, probe, and nothing in it can move until the
// test signals the gate.
TEST_F(NrQueueSteps, FirstPublicationNeedsNoWaitAndTheNextWaitsOnTheLastSignalledValue) {
  g_helpers[1] = new qvn::TemporalHelper();
  ID3D12CommandQueue* second = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  qvn::OnInitCommandQueue(w.HostQueue(second));
  Gate gate(w.device), probe(w.device);

  // The first recording: its queue is held back by the test's gate, so its signal (value 1) is
  // queued but not reached when the second recording is submitted on another queue.
  RecordingList first = w.MakeList();
  // Register comes before Reserve, since its result is the key under which the timeline entry is
  // stored.
  const uint64_t g1 = Register(first.list);
  qvn::QueueTimeline& timeline = Reserve(1, 0, g1);
  ArmPublication(*g_helpers[1], 0, w.device, w.MakeList());
  ASSERT_EQ(first.list->Close(), S_OK);
  // This wait is queued for the GPU and returns immediately. The direct queue stands still behind
  // it while the CPU side of the submission goes through all its steps.
  ASSERT_EQ(w.direct->Wait(gate.fence, 1), S_OK);
  // The wait, the game's list, the copy and the signal are all issued inside this call, so the
  // entry's flags can be checked right away although the GPU has run none of it.
  D3D12World::Submit(w.direct, {first.list});
  const qvn::QueueTimelineEntry& e1 = timeline.entries[0];
  // The wait step counts as done even though there was no earlier value to wait for; the flag
  // records that the step was passed, not that a queue wait exists.
  EXPECT_EQ(e1.queue_wait_issued, 1);
  EXPECT_EQ(e1.signalled, 1);
  EXPECT_EQ(e1.published, 1);
  EXPECT_EQ(e1.published_value, 1u);
  EXPECT_EQ(e1.in_flight, 0);
  EXPECT_EQ(timeline.last_signalled_value, 1u);
  EXPECT_EQ(timeline.failed, 0) << std::hex << timeline.failure << " " << g_helpers[1]->last_error();
  // The copy was handed to the queue and the graph already took snapshot 0 as its current
  // residual. Adoption happens at submission, which is why a later reader on another queue needs
  // the wait on the fence.
  EXPECT_EQ(g_helpers[1]->graph()->slots[0].executed, 1);
  EXPECT_EQ(g_helpers[1]->graph()->slots[0].adopted, 1);
  EXPECT_EQ(g_helpers[1]->graph()->current_residual, &g_helpers[1]->graph()->snapshots[0]);

  // The second recording's queue waits for value 1 before it runs the game's list.
  RecordingList next = w.MakeList();
  const uint64_t g2 = Register(next.list);
  // Entry 1 becomes current and links to entry 0, whose published value 1 is what the second queue
  // must wait for.
  Reserve(1, 1, g2);
  ArmPublication(*g_helpers[1], 1, w.device, w.MakeList());
  ASSERT_EQ(next.list->Close(), S_OK);
  D3D12World::Submit(second, {next.list});
  // The probe's signal stands behind the second list, so the probe stays at 0 for as long as that
  // queue is held by its wait on value 1.
  ASSERT_EQ(second->Signal(probe.fence, 1), S_OK);
  EXPECT_EQ(timeline.entries[1].queue_wait_issued, 1);
  EXPECT_EQ(timeline.entries[1].fence_value, 2u);
  // Must be read before the gate opens. The gate holds value 1 back, so a probe already at 1 would
  // prove that the second queue was given no wait.
  EXPECT_EQ(probe.fence->GetCompletedValue(), 0u) << "the second queue ran before the first recording's signal";
  // Opening the gate from the CPU frees the direct queue, whose signal of value 1 then frees the
  // second queue.
  ASSERT_EQ(gate.fence->Signal(1), S_OK);
  EXPECT_TRUE(probe.Reached(1, 10000));
  EXPECT_TRUE(w.WaitIdle(w.direct));
  EXPECT_TRUE(w.WaitIdle(second));
  EXPECT_EQ(static_cast<ID3D12Fence*>(timeline.fence)->GetCompletedValue(), 2u);
  EXPECT_EQ(timeline.failed, 0);

  // The tracker is emptied while the queue and the lists still exist, and after both queues went
  // idle. The copy lists are not released here because the helper's slots own them.
  Empty();
  second->Release();
  for (RecordingList* r : {&first, &next}) {
    r->list->Release();
    r->allocator->Release();
  }
}

// One entry stands for one submission of its recording. When the list appears twice before the
// signal step, the steps give up on the timeline instead of publishing a result that the second
// run may still change.
TEST_F(NrQueueSteps, AListSubmittedTwiceBeforeItsSignalFailsTheTimelineWithoutSignalOrCopy) {
  g_helpers[1] = new qvn::TemporalHelper();
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  qvn::QueueTimeline& timeline = Reserve(1, 0, g);
  ArmPublication(*g_helpers[1], 0, w.device, w.MakeList());
  // The copy counter is shared by the whole process, so the test compares it with its value before
  // the submission instead of with zero.
  const int64_t copies = qvn::NrSnapshotCopyCount.load();
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list, recording.list});
  ASSERT_TRUE(w.WaitIdle(w.direct));
  EXPECT_EQ(timeline.failed, 1);
  // 0x80004005 is E_FAIL.
  EXPECT_EQ(timeline.failure, static_cast<int32_t>(0x80004005));
  EXPECT_EQ(timeline.entries[0].signalled, 0);
  EXPECT_EQ(timeline.entries[0].published, 0);
  EXPECT_EQ(qvn::NrSnapshotCopyCount.load(), copies);
  EXPECT_EQ(g_helpers[1]->graph()->slots[0].executed, 0);
  // The entry's flags alone could be wrong, so the fence itself is read after the queue went idle:
  // still 0, so no signal reached the GPU.
  EXPECT_EQ(static_cast<ID3D12Fence*>(timeline.fence)->GetCompletedValue(), 0u);
  HRESULT hr = S_OK;
  // The state query hands back the stored failure code. hr starts as S_OK, so the value checked
  // next must come from this call.
  EXPECT_EQ(qvn::GetPublicationState(timeline, &hr), qvn::kPublicationFailed);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x80004005));
  Empty();
  recording.list->Release();
  recording.allocator->Release();
}

TEST_F(NrQueueSteps, NoHelperForTheOwnerFailsTheTimelineButTheSignalStillLands) {
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  // Owner 2 is a valid key but its helper was never created, so HelperOf answers null when the
  // steps ask for it.
  qvn::QueueTimeline& timeline = Reserve(2, 0, g);
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list});
  ASSERT_TRUE(w.WaitIdle(w.direct));
  EXPECT_EQ(timeline.failed, 1);
  EXPECT_EQ(timeline.entries[0].signalled, 1);
  EXPECT_EQ(timeline.entries[0].published, 0);
  // The fence still moves to 1, so a queue already told to wait for this value is not held for
  // ever. What is lost is the publication.
  EXPECT_EQ(static_cast<ID3D12Fence*>(timeline.fence)->GetCompletedValue(), 1u);
  Empty();
  recording.list->Release();
  recording.allocator->Release();
}

TEST_F(NrQueueSteps, TimelineTableRefusesBadArgumentsOtherDevicesAndASeventeenthOwner) {
  // Serves as a second device address; the timelines are bound to the device they were made with.
  qvnbed::RemovedDevice other;
  auto* other_device = reinterpret_cast<ID3D12Device*>(&other.self);
  qvn::LockSubmissionTracking();
  HRESULT hr = S_OK;
  EXPECT_FALSE(qvn::EnsureQueueTimeline(0, w.device, &hr));
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_FALSE(qvn::EnsureQueueTimeline(1, nullptr, &hr));
  EXPECT_EQ(hr, E_INVALIDARG);
  // Fills the table with owners 1 to 16, which leaves no room for owner 17 below.
  for (uint64_t owner = 1; owner <= qvn::kMaxQueueTimelines; ++owner) {
    EXPECT_TRUE(qvn::EnsureQueueTimeline(owner, w.device, &hr)) << owner;
    EXPECT_EQ(hr, S_OK);
  }
  // Asking again for a known owner works with a full table, because it takes no new place. The
  // next call shows that the device must match too: owner 3 belongs to the real device, so another
  // one is an invalid argument, not a lack of room.
  EXPECT_TRUE(qvn::EnsureQueueTimeline(3, w.device, &hr)) << "an owner finds its own timeline";
  EXPECT_FALSE(qvn::EnsureQueueTimeline(3, other_device, &hr));
  EXPECT_EQ(hr, E_INVALIDARG);
  EXPECT_FALSE(qvn::EnsureQueueTimeline(17, w.device, &hr));
  EXPECT_EQ(hr, E_OUTOFMEMORY);
  // The refused call left nothing behind under the new key.
  EXPECT_EQ(qvn::FindQueueTimeline(17), nullptr);
  for (const qvn::QueueTimeline& timeline : t.timelines) EXPECT_NE(timeline.fence, nullptr);
  qvn::UnlockSubmissionTracking();
}

TEST_F(NrQueueSteps, FenceOfARemovedDeviceReadingAllOnesGivesStateFiveWithDeviceRemoved) {
  qvnbed::RemovedDevice removed;
  qvn::LockSubmissionTracking();
  HRESULT hr = S_OK;
  // Making the timeline succeeds on this device, so the removal shows up later, when the fence is
  // read.
  ASSERT_TRUE(qvn::EnsureQueueTimeline(4, reinterpret_cast<ID3D12Device*>(&removed.self), &hr));
  qvn::QueueTimeline& timeline = *qvn::FindQueueTimeline(4);
  // A new timeline has no current entry, which is a state of its own and not a failure.
  EXPECT_EQ(qvn::GetPublicationState(timeline, &hr), qvn::kPublicationNoEntry);
  qvn::QueueTimelineEntry& e = timeline.entries[0];
  e.recording_key = 99;
  e.reset_proven = 1;
  timeline.head_index = 0;
  // An entry that is reset-proven and was never submitted is reported as reserved and idle,
  // although the fence already reads all ones.
  EXPECT_EQ(qvn::GetPublicationState(timeline, &hr), qvn::kPublicationReservedIdle);
  e.published = e.signalled = 1;
  // Now the fence value decides. UINT64_MAX is at or above every target, so a plain comparison
  // would call the publication complete; the query has to recognise the value first. It also marks
  // the timeline as failed.
  EXPECT_EQ(qvn::GetPublicationState(timeline, &hr), qvn::kPublicationFailed);
  EXPECT_EQ(hr, static_cast<HRESULT>(0x887A0005));
  EXPECT_EQ(timeline.failed, 1);
  // The description reports the raw reading next to the failure, so a log can show why the
  // timeline failed.
  const qvn::QueueTimelineSnapshot s = qvn::DescribeQueueTimeline(4);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.failed, 1);
  EXPECT_TRUE(s.completed_readable);
  EXPECT_EQ(s.completed, UINT64_MAX);
  // Released here and not left to TearDown, because the timeline's fence belongs to a local object
  // that is gone once the test returns.
  qvn::ReleaseTicketsAndTimelines();
  qvn::UnlockSubmissionTracking();
}

TEST_F(NrQueueSteps, SweepsKeepTheCurrentEntryAndWhileItIsIdleItsPredecessor) {
  g_helpers[1] = new qvn::TemporalHelper();
  qvn::TemporalHelper& helper = *g_helpers[1];
  Reserve(1, 0, 0);  // makes the timeline; the entries are laid out below
  qvn::LockSubmissionTracking();
  qvn::QueueTimeline& timeline = *qvn::FindQueueTimeline(1);
  auto* fence = static_cast<ID3D12Fence*>(timeline.fence);
  // Signalled from the CPU, so no queue is needed: values up to 5 count as reached and 6 does not.
  ASSERT_EQ(fence->Signal(5), S_OK);
  struct Layout {
    // Row i describes timeline entry i. The retired column is the result expected from the first
    // retiring sweep; the others are copied into the entry.
    uint64_t fence_value;
    uint32_t submissions;
    int32_t in_flight;
    uint8_t reset_proven, signalled, published;
    bool retired;
    const char* what;
  } layout[] = {
      {3, 1, 0, 1, 1, 1, false, "published, signalled and reached: the current entry's predecessor"},
      {4, 1, 0, 1, 1, 1, true, "published, signalled and reached"},
      {6, 1, 0, 1, 1, 1, false, "signalled but not reached"},
      {2, 1, 1, 1, 0, 0, false, "in flight"},
      {0, 0, 0, 0, 0, 0, false, "not reset-proven"},
      {0, 0, 0, 1, 0, 0, true, "reset-proven and never submitted"},
      {0, 0, 0, 1, 0, 0, false, "the current entry (idle)"},
  };
  const uint32_t current = 6;
  for (uint32_t i = 0; i < 7; ++i) {
    qvn::QueueTimelineEntry& e = timeline.entries[i];
    e = qvn::QueueTimelineEntry{};
    // Keys run from 100 to 106 and are never zero, because a zero key is how a retired entry is
    // recognised below.
    e.recording_key = 100 + i;
    e.fence_value = e.published_value = layout[i].fence_value;
    e.submissions = layout[i].submissions;
    e.in_flight = layout[i].in_flight;
    e.reset_proven = layout[i].reset_proven;
    e.signalled = layout[i].signalled;
    e.published = layout[i].published;
    e.link = qvn::kNoTimelineEntry;
  }
  // Entries 0 and 1 are alike apart from their values 3 and 4, both reached. This link alone makes
  // entry 0 the predecessor, so it alone explains why entry 0 is kept and entry 1 is not.
  timeline.entries[current].link = 0;
  timeline.head_index = current;
  // Giving back inputs is a separate and earlier step than retiring. Entry 0 passes it even though
  // the entry must stay while the idle current entry may still read its publication.
  qvn::ReleaseCompletedPublicationInputs(1, &helper);
  EXPECT_EQ(timeline.entries[0].publication_released, 1) << "reached publications give back their inputs";
  EXPECT_EQ(timeline.entries[1].publication_released, 1);
  EXPECT_EQ(timeline.entries[2].publication_released, 0) << "value 6 is not reached";
  qvn::RetireCompletedRecordingSlots(1, &helper);
  for (uint32_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(layout[i].what);
    // Checks both directions: the entries marked retired have lost their key and the others still
    // have it.
    EXPECT_EQ(timeline.entries[i].recording_key == 0, layout[i].retired);
    if (layout[i].retired) {
      EXPECT_EQ(timeline.entries[i].link, qvn::kNoTimelineEntry);
    }
  }
  // Once the current entry is submitted its predecessor's publication is no longer in use.
  timeline.entries[current].submissions = 1;
  timeline.entries[current].reset_proven = 1;
  qvn::RetireCompletedRecordingSlots(1, &helper);
  EXPECT_EQ(timeline.entries[0].recording_key, 0u);
  EXPECT_EQ(timeline.entries[current].recording_key, 106u) << "the current entry stays";
  // A failed timeline is not swept.
  qvn::FailQueueTimeline(timeline, E_FAIL);
  // Value 5 is reached, so entry 2 now meets the conditions under which entry 1 was retired. Its
  // key staying at 102 shows that the failure stopped the sweep.
  timeline.entries[2].fence_value = 5;
  qvn::RetireCompletedRecordingSlots(1, &helper);
  EXPECT_EQ(timeline.entries[2].recording_key, 102u);
  qvn::UnlockSubmissionTracking();
}

// ---- The own-submission flag ------------------------------------------------------------------

// A queue standing in for the copy queue whose ExecuteCommandLists raises, as foreign code may; it
// answers GetDevice and GetDesc as a direct queue of the real device.
struct RaisingQueue {
  // Must remain the first member: a COM call through the cast pointer reads the function table
  // from the start of the object.
  void* const* table;
  ID3D12Device* device;
};
HRESULT STDMETHODCALLTYPE RqQuery(void*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
// Stands for AddRef and Release alike. The object lives on the test's stack, so the count is
// constant and nothing is ever freed.
ULONG STDMETHODCALLTYPE RqRef(void*) { return 1; }
HRESULT STDMETHODCALLTYPE RqGetDevice(void* self, REFIID iid, void** out) {
  // The caller receives a real reference to the real device, so its usual Release balances.
  return static_cast<RaisingQueue*>(self)->device->QueryInterface(iid, out);
}
// Minus one means the submit was never reached, which differs from a flag that was read as 0.
std::atomic<int> g_flag_in_submit{-1};
void STDMETHODCALLTYPE RqExecute(void*, UINT, ID3D12CommandList* const*) {
  // Read before the exception is raised, since nothing after the raise would run.
  g_flag_in_submit = qvn::CurrentThreadState()->own_submission;
  RaiseException(0xE0515643u, 0, 0, nullptr);
}
D3D12_COMMAND_QUEUE_DESC* STDMETHODCALLTYPE RqGetDesc(void*, D3D12_COMMAND_QUEUE_DESC* out) {
  *out = D3D12_COMMAND_QUEUE_DESC{};
  out->Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  return out;
}

TEST_F(NrQueueSteps, OwnSubmissionFlagIsRestoredWhenTheCopysSubmitRaises) {
  // The slots of ID3D12CommandQueue the copy calls: IUnknown, GetDevice (7), ExecuteCommandLists
  // (10) and GetDesc (19, returning the structure through a hidden pointer as mingw declares it).
  static void* table[20] = {};
  // Slots not filled in stay null, so a call to any other method would crash the test and be
  // noticed.
  table[0] = reinterpret_cast<void*>(&RqQuery);
  table[1] = table[2] = reinterpret_cast<void*>(&RqRef);
  table[7] = reinterpret_cast<void*>(&RqGetDevice);
  table[10] = reinterpret_cast<void*>(&RqExecute);
  table[18] = reinterpret_cast<void*>(&RqGetDesc);
  RaisingQueue queue{table, w.device};
  qvn::TemporalHelper helper;
  // Armed once for both rounds. The failed submit leaves the slot's executed flag at 0, so the
  // second round can try the same copy again.
  ArmPublication(helper, 0, w.device, w.MakeList());
  // Two starting values tell restoring from clearing: code that simply wrote 0 afterwards would
  // pass the first round and fail the second.
  for (uint8_t before : {0, 1}) {
    SCOPED_TRACE(before);
    qvn::CurrentThreadState()->own_submission = before;
    g_flag_in_submit = -1;
    const HRESULT hr =
        qvn::ExecutePublicationCopyAsOwnSubmission(&helper, 0, reinterpret_cast<ID3D12CommandQueue*>(&queue));
    // A negative HRESULT shows that the exception was caught inside the call and turned into an
    // error instead of unwinding into the test.
    EXPECT_LT(hr, 0);
    EXPECT_EQ(g_flag_in_submit.load(), 1) << "the copy is submitted as the program's own";
    EXPECT_EQ(qvn::CurrentThreadState()->own_submission, before);
    EXPECT_EQ(helper.graph()->slots[0].executed, 0);
  }
  // The flag belongs to the thread, and later tests run on this same thread.
  qvn::CurrentThreadState()->own_submission = 0;
}

// ---- Two game threads ---------------------------------------------------------------------------

constexpr uint32_t kRounds = 12;  // one timeline entry and recording slot per round

struct GameThread {
  NrQueueSteps* test;
  uint64_t owner;
  ID3D12CommandQueue* queue;
  HANDLE start;
  HANDLE done;
  std::vector<RecordingList> lists;
  // Rounds completed. The worker alone writes it and the test reads it after the thread has ended,
  // so it needs no atomic.
  uint32_t ran = 0;
};

TEST_F(NrQueueSteps, TwoGameThreadsSubmitWhilePublicationsRunWithoutDeadlockOrLostSubmission) {
  // Both counters cover the whole process, so the test checks how far they moved.
  const uint64_t counted = t.tracked_submission_counter.load();
  const int64_t copies = qvn::NrSnapshotCopyCount.load();
  // Manual reset, so one SetEvent releases both threads together.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  GameThread threads[kOwners];
  for (uint32_t k = 0; k < kOwners; ++k) {
    g_helpers[k + 1] = new qvn::TemporalHelper();
    threads[k].test = this;
    threads[k].owner = k + 1;
    // Both threads submit to one queue but publish for different owners, so they compete for the
    // tracking lock and the queue while their timelines stay separate.
    threads[k].queue = w.direct;
    threads[k].start = start;
    threads[k].done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (uint32_t r = 0; r < kRounds; ++r) threads[k].lists.push_back(w.MakeList());
  }
  // A lambda without captures can be passed as a thread function, so its data arrives through the
  // context pointer and the globals.
  auto body = [](void* context) -> DWORD {
    auto& game = *static_cast<GameThread*>(context);
    D3D12World& w = *g_world;
    Gate gate(w.device);
    WaitForSingleObject(game.start, INFINITE);
    for (uint32_t r = 0; r < kRounds; ++r) {
      RecordingList& list = game.lists[r];
      const uint64_t g = Register(list.list);
      game.test->Reserve(game.owner, r, g);
      ArmPublication(*g_helpers[game.owner], r, w.device, w.MakeList());
      list.list->Close();
      D3D12World::Submit(game.queue, {list.list});
      // Waits for the GPU to finish the round. A failure or a ten-second stall leaves the loop,
      // and the short count in ran then reports it.
      if (FAILED(game.queue->Signal(gate.fence, r + 1)) || !gate.Reached(r + 1, 10000)) break;
      ++game.ran;
    }
    // Reached after an early exit from the loop too, so a missing event means that the thread is
    // stuck inside a call.
    SetEvent(game.done);
    return 0;
  };
  HANDLE handles[kOwners];
  for (uint32_t k = 0; k < kOwners; ++k) handles[k] = CreateThread(nullptr, 0, body, &threads[k], 0, nullptr);
  SetEvent(start);
  HANDLE done[kOwners] = {threads[0].done, threads[1].done};
  ASSERT_EQ(WaitForMultipleObjects(kOwners, done, TRUE, 60000), WAIT_OBJECT_0) << "a game thread is stuck";
  // The events are set before the thread functions return and destroy their gates, so the threads
  // themselves must end before shared objects are released.
  WaitForMultipleObjects(kOwners, handles, TRUE, INFINITE);
  // 2 threads times 12 rounds make 24. The 24 publication copies also pass through
  // ExecuteCommandLists but are not in this count, because they run under the own-submission flag.
  EXPECT_EQ(t.tracked_submission_counter.load(), counted + kOwners * kRounds);
  EXPECT_EQ(qvn::NrSnapshotCopyCount.load(), copies + kOwners * kRounds);
  for (GameThread& game : threads) {
    SCOPED_TRACE(game.owner);
    EXPECT_EQ(game.ran, kRounds);
    qvn::QueueTimeline* timeline = qvn::FindQueueTimeline(game.owner);
    ASSERT_NE(timeline, nullptr);
    EXPECT_EQ(timeline->failed, 0) << std::hex << timeline->failure;
    // Values are numbered per owner, so both timelines end at 12 although they share a queue.
    EXPECT_EQ(timeline->last_signalled_value, kRounds);
    for (uint32_t r = 0; r < kRounds; ++r) {
      EXPECT_EQ(timeline->entries[r].published, 1) << r;
      EXPECT_EQ(g_helpers[game.owner]->graph()->slots[r].adopted, 1) << r;
    }
    EXPECT_EQ(static_cast<ID3D12Fence*>(timeline->fence)->GetCompletedValue(), kRounds);
  }
  EXPECT_EQ(qvn::CurrentThreadState()->own_submission, 0);
  Empty();
  for (uint32_t k = 0; k < kOwners; ++k) {
    CloseHandle(handles[k]);
    CloseHandle(threads[k].done);
    for (RecordingList& r : threads[k].lists) {
      r.list->Release();
      r.allocator->Release();
    }
  }
  CloseHandle(start);
}

}  // namespace
