// The quiescence proofs on the real runtime's queues (vkd3d under Wine): boundary fences signalled
// on tracked direct and compute queues after real submissions through the post-submit proof, a
// queue held behind a fence that is never signalled (the slow case and its timeout), a queue of a
// removed device, the sibling producers' exported epochs read from real modules (and from this
// executable as the companion host), and the queue and command-list queries.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "control/frame_generation_transition.h"
#include "control/graph_teardown_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/submission/queue_quiescence_win.h"
#include "intercept/submission/submission_tracker.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/thunks/gpu_lock.h"
#include "testbed/removed_device/removed_device.h"
#include "tests/integration/submission/d3d12_world.h"

// This executable plays the companion host: its own export is looked up in the main module.
extern "C" __declspec(dllexport) volatile uint32_t QVN_UniversalFeedQuiescedEpoch = 0;

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;
using qvn::ProcessSubmissionTracker;

D3D12World* g_world = nullptr;
// The feature table the platform's native_records callback returns. SetUp clears it and tests fill
// in the records they want the quiescence code to find.
qvn::NativeFeatureRecord g_records[qvn::kNativeFeatureRecordCount];

// Connects the quiescence code to the real Direct3D 12 callbacks and the program's real locks,
// with g_records as the feature table. It stores callbacks only; the locks are entered when the
// code under test calls them.
void InstallPlatform() {
  qvn::QuiescencePlatform platform{};
  qvn::FillD3D12QuiescencePlatform(&platform);
  platform.enter_gpu_lock = &qvn::EnterGpuLock;
  platform.leave_gpu_lock = &qvn::LeaveGpuLock;
  platform.enter_transition_lock = [] { EnterCriticalSection(&qvn::FrameGenerationTransitionLock); };
  platform.leave_transition_lock = [] { LeaveCriticalSection(&qvn::FrameGenerationTransitionLock); };
  platform.native_records = []() -> const qvn::NativeFeatureRecord* { return g_records; };
  qvn::SetQuiescencePlatform(platform);
  qvn::SetRebuildRequestLock([] { EnterCriticalSection(&qvn::RebuildRequestLock); },
                             [] { LeaveCriticalSection(&qvn::RebuildRequestLock); });
}

std::string SiblingPath(const char* folder, const char* file) {
  char path[MAX_PATH];
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir = path;
  dir = dir.substr(0, dir.find_last_of('\\') + 1);
  return dir + "..\\..\\bin\\" + folder + "\\" + file;
}

class Quiescence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Google Test may run the suite setup again when tests are repeated; the locks, the platform
    // and the world must be created once per process.
    static bool created = false;
    if (!created) {
      // Comes first, because the platform's callbacks enter critical sections that have to exist
      // by then.
      qvn::CreateProcessLocks();
      InstallPlatform();
      created = true;
      auto* world = new D3D12World();
      // The pointer is stored only after Create succeeded, so a null g_world is the sign SetUp
      // uses to skip.
      if (world->Create()) g_world = world;
    }
    if (g_world == nullptr) return;
    qvn::OnInitCommandQueue(g_world->HostQueue(g_world->direct));
  }
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    ASSERT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
    // A fresh, unlatched tracker and teardown words for every test (the block is for good).
    qvn::testing::ResetSubmissionTrackerForTest();
    // Zero brings back the shipped budget, which the timeout test replaces with 300 ms.
    qvn::testing::SetDrainBoundaryBudgetForTest(0);
    // The missing-export message is logged once per epoch, so what earlier tests reported must be
    // forgotten before lines are counted.
    qvn::testing::ResetExternalQuiescenceReportForTest();
    std::memset(static_cast<void*>(g_records), 0, sizeof(g_records));
    qvn::GraphTeardownState.store(qvn::kGraphTeardownIdle);
    qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationIdle);
    qvn::NeuralPipelineArmed.store(1);
    // Log counts in the tests are exact, so lines of earlier tests and of this setup must not be
    // in the capture.
    qvntest::ClearCapturedLog();
  }
  void TearDown() override {
    if (g_world == nullptr) return;
    // Whatever way the code under test returned, refusals included, it must have left the GPU lock
    // as often as it entered it.
    EXPECT_EQ(qvn::CurrentThreadState()->gpu_lock_depth, 0);
    g_world->WaitIdle(g_world->direct);
    g_world->WaitIdle(g_world->compute);
  }

  // A list recorded into as the program's own work, closed and submitted on `queue` through the
  // post-submit proof.
  RecordingList SubmitTracked(ID3D12CommandQueue* queue, D3D12_COMMAND_LIST_TYPE type) {
    // The list is registered before it is closed and submitted, so the proof finds a known
    // recording. The GPU may still be running it on return; the caller owns the list and the
    // allocator and releases them.
    RecordingList recording = w.MakeList(type);
    Register(recording.list);
    recording.list->Close();
    D3D12World::Submit(queue, {recording.list});
    return recording;
  }
  void LiveGraph() {
    // Marks the first record as used with a non-null graph pointer, namely its own address. No
    // graph is built.
    g_records[0].in_use = 1;
    g_records[0].live_neural_graph = &g_records[0];
  }

  D3D12World& w = *g_world;
  qvn::SubmissionTracker& t = ProcessSubmissionTracker();
};

TEST_F(Quiescence, TrackedQueuesPassTheirBoundariesAndGiveBackTheirReferences) {
  // Taken before any tracking, so that equality at the end proves that the tracker returned every
  // reference it took on the queues.
  const ULONG direct_refs = RefCount(w.direct);
  const ULONG compute_refs = RefCount(w.compute);
  RecordingList graphics = SubmitTracked(w.direct, D3D12_COMMAND_LIST_TYPE_DIRECT);
  RecordingList compute = SubmitTracked(w.compute, D3D12_COMMAND_LIST_TYPE_COMPUTE);
  ASSERT_EQ(t.queue_count, 2u);
  bool any_queue = false;
  // Having run is not enough: a submitted list counts as outstanding until its Reset is seen, and
  // both queues are still held in the table.
  EXPECT_FALSE(qvn::IsSubmissionTrackingQuiescent(&any_queue)) << "the lists were not Reset yet";
  EXPECT_TRUE(any_queue);

  uint64_t boundary = 0;
  ASSERT_TRUE(qvn::WaitForStableQueueBoundary(qvn::kStableBoundaryBudgetMs, &boundary));
  // A stable boundary means that no tracked submission was counted while the fences were pending,
  // so the value returned still equals the live counter.
  EXPECT_EQ(boundary, t.tracked_submission_counter.load());
  // Success empties both tables, which gives back the queue references checked next.
  EXPECT_EQ(t.queue_count, 0u);
  EXPECT_EQ(t.boundary_fence_count, 0u);
  EXPECT_EQ(RefCount(w.direct), direct_refs);
  EXPECT_EQ(RefCount(w.compute), compute_refs);

  // Proven Resets make the tables quiescent; the drain of a live graph then completes.
  ASSERT_TRUE(qvn::InstallCommandListResetProof(graphics.list));
  ASSERT_EQ(D3D12World::ResetList(graphics), S_OK);
  ASSERT_EQ(D3D12World::ResetList(compute), S_OK);
  EXPECT_TRUE(qvn::IsSubmissionTrackingQuiescent(&any_queue));
  EXPECT_FALSE(any_queue);
  // Reset opened the lists for recording again, so they are closed before they are released.
  graphics.list->Close();
  compute.list->Close();
  graphics.list->Release();
  graphics.allocator->Release();
  compute.list->Release();
  compute.allocator->Release();
}

TEST_F(Quiescence, TheDrainProvesTheBoundaryOfEveryTrackedQueueOnTheRealDevice) {
  RecordingList graphics = SubmitTracked(w.direct, D3D12_COMMAND_LIST_TYPE_DIRECT);
  RecordingList compute = SubmitTracked(w.compute, D3D12_COMMAND_LIST_TYPE_COMPUTE);
  LiveGraph();
  // The drain needs this combination to do its full work: a live graph, a requested teardown and a
  // transition in the draining state.
  qvn::GraphTeardownState.store(qvn::kGraphTeardownRequested);
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationDraining);
  qvn::RunFrameGenerationDrain("pre-Present");
  EXPECT_EQ(qvn::FrameGenerationTransition.state.load(), qvn::kFrameGenerationDrained);
  EXPECT_EQ(qvn::FrameGenerationTransition.boundary_fence.load(), 1u);
  // The drain keeps the submission count it proved, so later code can tell whether anything was
  // submitted after the boundary.
  EXPECT_EQ(qvn::DrainBoundaryValue.load(), t.tracked_submission_counter.load());
  // The text carries the stage name passed to the drain and the two counts, one list and one queue
  // for direct and the same for compute.
  EXPECT_EQ(CountLogLines("Frame Generation pre-Present drain complete: submitted_lists=2 queues=2; queue references "
                          "released; old QVN graph retained until post-Present Reset/destroy proof"),
            1u);
  for (RecordingList* r : {&graphics, &compute}) {
    r->list->Release();
    r->allocator->Release();
  }
}

TEST_F(Quiescence, AQueueHeldBehindANeverSignalledFenceTimesOutAndBlocksTheDrain) {
  // A third queue waits on a fence nobody signals; the tracked list submitted behind the wait and
  // the boundary signalled after it cannot run.
  ID3D12CommandQueue* held = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  ID3D12Fence* never = nullptr;
  ASSERT_EQ(w.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&never)), S_OK);
  // Queued before the tracked list, so the list and the boundary signal both stand behind it and
  // the GPU can reach neither.
  ASSERT_EQ(held->Wait(never, 1), S_OK);
  RecordingList recording = SubmitTracked(held, D3D12_COMMAND_LIST_TYPE_DIRECT);
  ASSERT_EQ(t.queue_count, 1u);
  LiveGraph();
  qvn::GraphTeardownState.store(qvn::kGraphTeardownRequested);
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationDraining);
  // Shortens the wait for this test; SetUp of the next test takes it back.
  qvn::testing::SetDrainBoundaryBudgetForTest(300);
  const ULONGLONG start = GetTickCount64();
  qvn::RunFrameGenerationDrain("pre-destruction");
  const ULONGLONG waited = GetTickCount64() - start;
  // The tick counter moves in coarse steps, so a 300 ms wait may measure slightly less. The upper
  // limit of 3000 would catch a drain that ignored the test budget and waited the full 5000.
  EXPECT_GE(waited, 290u);
  EXPECT_LT(waited, 3000u);
  // The message names 5000 ms although this run waited 300, because the text does not follow the
  // test budget.
  EXPECT_EQ(CountLogLines("Frame Generation topology drain blocked: D3D12 queues did not reach a stable boundary fence "
                          "within 5000 ms; old QVN graph retained for safety and restart required"),
            1u);
  // The block is recorded in three places: the teardown word, the transition and the gate that
  // producers read.
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownBlocked);
  EXPECT_EQ(qvn::FrameGenerationTransition.state.load(), qvn::kFrameGenerationBlocked);
  EXPECT_EQ(qvn::ProducerGateStateWord().load(), qvn::kProducerGateStateBlocked);
  // The boundary fence the GPU may still signal is kept; the held queue's reference is given back.
  ASSERT_EQ(t.boundary_fence_count, 1u);
  ID3D12Fence* boundary_fence = static_cast<ID3D12Fence*>(t.boundary_fences[0].fence);
  EXPECT_EQ(boundary_fence->GetCompletedValue(), 0u);
  EXPECT_GE(RefCount(boundary_fence), 1u);
  uint64_t counter = 0;
  // After a block no new boundary can be signalled, so a later attempt cannot undo the failed one.
  EXPECT_FALSE(qvn::SignalQueueBoundaryFences(&counter));
  bool reenabled = true;
  // The current epoch is passed, so the refusal comes from the block and not from an outdated
  // request.
  EXPECT_FALSE(qvn::FinishNeuralGraphTeardown(qvn::GraphRebuildRequest.epoch.load(), &reenabled));

  // Let the queue run so the device can go idle; the kept fence then passes its target.
  ASSERT_EQ(never->Signal(1), S_OK);
  // The list must have finished before it, its queue and the fence it waited behind are released.
  ASSERT_TRUE(w.WaitIdle(held));
  EXPECT_EQ(boundary_fence->GetCompletedValue(), 1u);
  recording.list->Release();
  recording.allocator->Release();
  never->Release();
  held->Release();
}

TEST_F(Quiescence, AFenceOfARemovedDeviceEndsTheWaitAtOnceAndBlocksTheDrain) {
  // Well under the 5,000 ms budget: a removed device's fence never completes, so nothing waits.
  constexpr ULONGLONG kAtOnceMs = 1000;
  // Static, because a blocked drain can leave this device's fence in the tracker after the test
  // body has returned; the next reset still has to reach it.
  static qvnbed::RemovedDevice removed;
  RecordingList recording = w.MakeList();
  Register(recording.list);
  void* lists[] = {recording.list};
  // Counts the submission directly, without executing anything. The list stays open and never
  // runs.
  qvn::CountTrackedSubmissions(&removed.queue, 1, lists);
  ASSERT_EQ(t.queue_count, 1u);
  // One reference is the object's own and the other is the tracker's.
  EXPECT_EQ(removed.queue.refs, 2);
  uint64_t boundary = 0;
  qvn::BoundaryWaitOutcome outcome = qvn::BoundaryWaitOutcome::kStable;
  ULONGLONG start = GetTickCount64();
  // The outcome starts as stable, so the call must have written the removed result. That result
  // separates a lost device from a queue that was merely slow.
  EXPECT_FALSE(qvn::WaitForStableQueueBoundary(qvn::kStableBoundaryBudgetMs, &boundary, &outcome));
  EXPECT_LT(GetTickCount64() - start, kAtOnceMs);
  EXPECT_EQ(outcome, qvn::BoundaryWaitOutcome::kDeviceRemoved);
  EXPECT_EQ(removed.fences_made, 1);
  EXPECT_EQ(removed.signals, 1);
  EXPECT_EQ(removed.self.refs, 1) << "the device reference taken for the fence was released";
  bool device_removed = false;
  // A removed device's fence reads as all ones, which would satisfy any target. The check must
  // answer not completed and report the removal separately.
  EXPECT_FALSE(qvn::HaveBoundaryFencesCompleted(&device_removed));
  EXPECT_TRUE(device_removed);
  EXPECT_EQ(removed.fences.front().refs, 1) << "the fence stays in the list";

  qvn::ResetSubmissionTracking();
  EXPECT_EQ(removed.fences.front().refs, 0);
  EXPECT_EQ(removed.queue.refs, 1);
  // The reset dropped the recording, so the list is registered again before it is counted.
  Register(recording.list);
  qvn::CountTrackedSubmissions(&removed.queue, 1, lists);
  ASSERT_EQ(t.queue_count, 1u);
  LiveGraph();
  qvn::GraphTeardownState.store(qvn::kGraphTeardownRequested);
  start = GetTickCount64();
  qvn::RunFrameGenerationDrain("pre-Present");
  EXPECT_LT(GetTickCount64() - start, kAtOnceMs) << "the drain ran with its shipped budget";
  EXPECT_EQ(CountLogLines("drain blocked: D3D12 queues did not reach a stable boundary fence within 5000 ms"), 1u);
  EXPECT_EQ(qvn::GraphTeardownState.load(), qvn::kGraphTeardownBlocked);
  // The drain ended blocked, yet the tracked queue's reference was still given back.
  EXPECT_EQ(removed.queue.refs, 1);
  recording.list->Close();
  recording.list->Release();
  recording.allocator->Release();
}

TEST_F(Quiescence, AfterTheFailClosedBlockAnArmedTicketNoLongerKeepsTheProofLocking) {
  RecordingList recording = w.MakeList();
  const uint64_t g = Register(recording.list);
  ID3D12Fence* fence = nullptr;
  // An armed ticket is a reason for tracking to be active, and so for submissions to take the
  // lock.
  qvn::InitializationTicket& ticket = ArmTicket(w.device, 0, g, &fence);
  ASSERT_EQ(t.tracking_active.load(), 1u);
  // The block closes tracking for good: the closed word is latched and the active flag drops
  // although the ticket is still armed.
  qvn::BlockFrameGenerationDrain("a test blocked it");
  ASSERT_EQ(t.tracking_closed.load(), 1u);
  EXPECT_EQ(t.tracking_active.load(), 0u) << "every later submission would be serialised under the proof's lock";
  // Submissions, and a ticket armed afterwards, leave it off for the rest of the process.
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list});
  EXPECT_EQ(t.tracking_active.load(), 0u);
  EXPECT_EQ(ticket.state, qvn::kTicketArmed) << "nothing is signalled after the block";
  ID3D12Fence* late_fence = nullptr;
  // Arming recomputes the flag, and the latch must win over the new ticket.
  ArmTicket(w.device, 1, g, &late_fence);
  EXPECT_EQ(t.tracking_active.load(), 0u);
  ASSERT_TRUE(w.WaitIdle(w.direct));
  // The fences are released and the tickets emptied under one hold of the lock, so no thread that
  // takes it finds a ticket pointing at a released fence.
  qvn::LockSubmissionTracking();
  for (ID3D12Fence* f : {fence, late_fence}) f->Release();
  t.tickets[0] = qvn::InitializationTicket{};
  t.tickets[1] = qvn::InitializationTicket{};
  qvn::UnlockSubmissionTracking();
  recording.list->Release();
  recording.allocator->Release();
}

TEST_F(Quiescence, SiblingEpochsAreReadFromTheirModulesAndAMissingExportRetainsTheGraph) {
  qvn::QuiescencePlatform platform{};
  // Filled into a local object to call its epoch reader directly; the installed platform is not
  // changed.
  qvn::FillD3D12QuiescencePlatform(&platform);
  uint32_t epoch = 0;
  // The main module answers for the companion host.
  QVN_UniversalFeedQuiescedEpoch = 41;
  ASSERT_TRUE(platform.read_quiescence_epoch(qvn::kProducerCompanionHost, &epoch));
  EXPECT_EQ(epoch, 41u);
  // A producer that is not loaded, then one loaded from a package without the export.
  ASSERT_EQ(GetModuleHandleW(L"qvn-native-d3d11.addon64"), nullptr);
  EXPECT_FALSE(platform.read_quiescence_epoch(qvn::kProducerNativeD3D11, &epoch));
  HMODULE feed = LoadLibraryA(SiblingPath("siblings", "qvn-universal-feed.addon64").c_str());
  HMODULE ingress = LoadLibraryA(SiblingPath("siblings-without-export", "qvn-native-d3d11.addon64").c_str());
  ASSERT_NE(feed, nullptr);
  ASSERT_NE(ingress, nullptr);
  EXPECT_FALSE(platform.read_quiescence_epoch(qvn::kProducerNativeD3D11, &epoch));
  // The epoch variable lives inside the loaded module, so the test sets it through the module's
  // own exported function.
  auto set_epoch = reinterpret_cast<void (*)(uint32_t)>(GetProcAddress(feed, "QvnSibling_SetQuiescedEpoch"));
  ASSERT_NE(set_epoch, nullptr);
  set_epoch(12);
  ASSERT_TRUE(platform.read_quiescence_epoch(qvn::kProducerInProcessFeed, &epoch));
  EXPECT_EQ(epoch, 12u);

  // A graph fed by the universal feed and one by the native ingress: the feed acknowledges epoch
  // 12, the ingress package cannot, so the graph stays, logged once per epoch.
  LiveGraph();
  g_records[0].interop_marker = qvn::FeederInteropMarker{qvn::kFeederMarkerValid, 1, qvn::kInteropTagUniversalFeed, 0, 1};
  // The second record starts as a copy and then gets its own graph pointer, an empty marker and
  // the ingress flag, so it counts for the native producer and not for the feed.
  g_records[1] = g_records[0];
  g_records[1].live_neural_graph = &g_records[1];
  g_records[1].interop_marker = qvn::FeederInteropMarker{};
  g_records[1].native_d3d11_ingress = 1;
  // Three refusals with two different epochs give two log lines, because the repeated 12 is not
  // reported again.
  for (uint32_t teardown_epoch : {12u, 12u, qvn::kMissingQuiescenceEpoch}) {
    EXPECT_FALSE(qvn::CheckExternalQueueQuiescence(teardown_epoch));
  }
  EXPECT_EQ(CountLogLines("neural graph teardown is retaining its native D3D11 graph: the loaded ingress has no "
                          "queue-quiescence acknowledgement export; install the matching package or restart"),
            2u);
  // With the ingress graph gone only the feed's graph is left, and the feed has acknowledged 12,
  // so the same epoch now passes.
  g_records[1] = qvn::NativeFeatureRecord{};
  EXPECT_TRUE(qvn::CheckExternalQueueQuiescence(12));
  EXPECT_EQ(qvn::CurrentThreadState()->gpu_lock_depth, 0);
  FreeLibrary(ingress);
  FreeLibrary(feed);
}

TEST_F(Quiescence, AnyQueueOfATrackedQueuesDeviceMatchesAndTheListQueryAnswersAsCom) {
  static qvnbed::RemovedDevice other_device;
  fakehost::FakeCommandQueue* direct_host = w.HostQueue(w.direct);
  fakehost::FakeCommandQueue* other_host = w.HostQueue(&other_device.queue);
  // With nothing tracked there is no device to compare with, so even a foreign queue matches.
  EXPECT_TRUE(qvn::MatchesTrackedQueue(other_host)) << "no queue tracked";
  RecordingList recording = SubmitTracked(w.compute, D3D12_COMMAND_LIST_TYPE_COMPUTE);
  ASSERT_EQ(t.queue_count, 1u);
  ID3D12CommandQueue* sibling = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  EXPECT_TRUE(qvn::MatchesTrackedQueue(w.HostQueue(w.compute)));
  // The comparison is by device, not by queue: one tracked compute queue makes the direct queue
  // and a new sibling match too.
  EXPECT_TRUE(qvn::MatchesTrackedQueue(direct_host)) << "another queue of the same device";
  EXPECT_TRUE(qvn::MatchesTrackedQueue(w.HostQueue(sibling)));
  EXPECT_FALSE(qvn::MatchesTrackedQueue(other_host)) << "a queue of another device";
  // Matching has to ask the queue for its device, which adds a reference; both counts back at 1
  // show that it was released.
  EXPECT_EQ(other_device.self.refs, 1);
  EXPECT_EQ(other_device.queue.refs, 1);
  fakehost::FakeCommandQueue* vulkan_host = w.HostQueue(w.direct);
  fakehost::FakeDevice vulkan_device;
  vulkan_device.api = hostabi::device_api::vulkan;
  // The native queue is the one that matched a moment ago, so the owner's graphics API is what
  // causes the refusal.
  vulkan_host->owner = &vulkan_device;
  EXPECT_FALSE(qvn::MatchesTrackedQueue(vulkan_host));
  EXPECT_FALSE(qvn::MatchesTrackedQueue(nullptr));

  // Starts non-null, so the null seen after the failed query proves that the call cleared it, as
  // COM callers expect.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(qvn::QueryGraphicsCommandList(recording.list, nullptr), static_cast<int32_t>(E_POINTER));
  EXPECT_EQ(qvn::QueryGraphicsCommandList(nullptr, &out), static_cast<int32_t>(E_INVALIDARG));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(qvn::QueryGraphicsCommandList(recording.list, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(recording.list));
  // A successful query hands out a reference of its own, which is released here apart from the
  // test's reference to the list.
  static_cast<IUnknown*>(out)->Release();
  sibling->Release();
  recording.list->Release();
  recording.allocator->Release();
}

}  // namespace
