// Demo program: the quiescence proofs of the add-on on a real Direct3D 12 device (vkd3d under
// Wine), driven the way the teardown and the Frame Generation drain drive them. The program's own
// lines say what it does; the lines the add-on's code logs are printed as "log: ...".
//   1. Owned work is recorded into lists submitted on a direct and a compute queue through the
//      post-submit proof; the Frame Generation drain of the live graph waits for a boundary fence
//      on both queues.
//   2. The lists are Reset (proven); the teardown steps then find the tracking quiescent, signal
//      boundary fences on both queues, see them complete, audit and finish the teardown.
//   3. A queue held behind a fence nobody signals: the drain waits its full 5,000 ms and blocks.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/frame_generation_transition.h"
#include "control/graph_rebuild.h"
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
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

qvn::NativeFeatureRecord g_records[qvn::kNativeFeatureRecordCount];
size_t g_printed = 0;

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// The add-on's lines logged since the last call.
void PrintLog() {
  const std::vector<std::string> lines = qvntest::CapturedLogLines();
  for (; g_printed < lines.size(); ++g_printed) Say("log: %s", lines[g_printed].c_str());
}

int Fail(const char* what) {
  Say("error %s", what);
  return 1;
}

}  // namespace

int main() {
  using namespace qvnsubtest;
  qvn::CreateProcessLocks();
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
  qvn::StoreLiveInt(qvn::LiveSettings.enabled, 1);

  D3D12World w;
  if (!w.Create()) return Fail("no Direct3D 12 device");
  qvn::OnInitCommandQueue(w.HostQueue(w.direct));
  if (qvn::GetExecuteCommandListsProofState() != qvn::kProofInstalled) return Fail("no post-submit proof");
  Say("d3d12 device=%p direct-queue=%p compute-queue=%p", static_cast<void*>(w.device), static_cast<void*>(w.direct),
      static_cast<void*>(w.compute));
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();

  // 1. Owned work on both queues, then the drain of the live graph.
  RecordingList graphics = w.MakeList(D3D12_COMMAND_LIST_TYPE_DIRECT);
  RecordingList compute = w.MakeList(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  Register(graphics.list);
  Register(compute.list);
  graphics.list->Close();
  compute.list->Close();
  D3D12World::Submit(w.direct, {graphics.list});
  D3D12World::Submit(w.compute, {compute.list});
  Say("step 1: owned work submitted: tracked_lists=%u tracked_queues=%u tracked_submissions=%llu", t.list_count,
      t.queue_count, static_cast<unsigned long long>(t.tracked_submission_counter.load()));
  g_records[0].in_use = 1;
  g_records[0].live_neural_graph = &g_records[0];
  qvn::RequestGraphRebuild(true, qvn::kGraphRebuildOutputContractChange, true);
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationDraining);
  const ULONGLONG drain_start = GetTickCount64();
  qvn::RunFrameGenerationDrain("pre-Present");
  PrintLog();
  Say("step 1: drain took %llu ms; transition_state=%u boundary_fence=%u drain_boundary=%llu tracked_queues=%u",
      static_cast<unsigned long long>(GetTickCount64() - drain_start), qvn::FrameGenerationTransition.state.load(),
      qvn::FrameGenerationTransition.boundary_fence.load(),
      static_cast<unsigned long long>(qvn::DrainBoundaryValue.load()), t.queue_count);
  if (qvn::FrameGenerationTransition.state.load() != qvn::kFrameGenerationDrained) return Fail("drain did not complete");

  // 2. The teardown steps once the lists were Reset.
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationIdle);
  D3D12World::Submit(w.direct, {graphics.list});
  D3D12World::Submit(w.compute, {compute.list});
  w.WaitIdle(w.direct);
  w.WaitIdle(w.compute);
  bool any_queue = false;
  Say("step 2: before Reset: quiescent=%s", qvn::IsSubmissionTrackingQuiescent(&any_queue) ? "yes" : "no");
  qvn::InstallCommandListResetProof(graphics.list);
  D3D12World::ResetList(graphics);
  D3D12World::ResetList(compute);
  const bool quiescent = qvn::IsSubmissionTrackingQuiescent(&any_queue);
  Say("step 2: after proven Resets: quiescent=%s queue_tracked=%s", quiescent ? "yes" : "no", any_queue ? "yes" : "no");
  if (!quiescent) return Fail("tracking not quiescent after the Resets");
  const uint32_t epoch = qvn::GraphRebuildRequest.epoch.load();
  Say("step 2: external producers acknowledged epoch %u: %s", epoch,
      qvn::CheckExternalQueueQuiescence(epoch) ? "yes" : "no");
  uint64_t counter = 0;
  const uint32_t queues = t.queue_count;
  if (!qvn::SignalQueueBoundaryFences(&counter)) return Fail("no boundary fence");
  Say("step 2: boundary fences signalled on %u queue(s) at tracked_submissions=%llu", queues,
      static_cast<unsigned long long>(counter));
  const ULONGLONG fence_start = GetTickCount64();
  while (!qvn::HaveBoundaryFencesCompleted()) {
    if (GetTickCount64() - fence_start > 5000) return Fail("boundary fences did not complete");
    Sleep(1);
  }
  Say("step 2: every tracked queue passed its boundary after %llu ms; quiescence reached",
      static_cast<unsigned long long>(GetTickCount64() - fence_start));
  g_records[0] = qvn::NativeFeatureRecord{};  // the reclaim released the graph
  qvn::ResetSubmissionTracking();
  const bool clean = qvn::AuditTeardownCleanup();
  bool reenabled = false;
  const bool finished = qvn::FinishNeuralGraphTeardown(epoch, &reenabled);
  PrintLog();
  Say("step 2: audit clean=%s finished=%s reenabled=%s teardown_state=%u producer_gate=%u gate_epoch=%u",
      clean ? "yes" : "no", finished ? "yes" : "no", reenabled ? "yes" : "no", qvn::GraphTeardownState.load(),
      qvn::ProducerGateStateWord().load(), qvn::ProducerGateEpochWord().load());
  if (!clean || !finished) return Fail("the teardown did not finish clean");

  // 3. A queue held behind a fence nobody signals.
  ID3D12CommandQueue* held = w.MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
  ID3D12Fence* never = nullptr;
  w.device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&never));
  held->Wait(never, 1);
  graphics.list->Close();
  Register(graphics.list);
  D3D12World::Submit(held, {graphics.list});
  g_records[0].in_use = 1;
  g_records[0].live_neural_graph = &g_records[0];
  qvn::GraphTeardownState.store(qvn::kGraphTeardownRequested);
  qvn::FrameGenerationTransition.state.store(qvn::kFrameGenerationDraining);
  Say("step 3: a tracked list submitted on a queue waiting for a fence that is never signalled");
  const ULONGLONG held_start = GetTickCount64();
  qvn::RunFrameGenerationDrain("pre-destruction");
  PrintLog();
  Say("step 3: drain gave up after %llu ms; teardown_state=%u transition_state=%u producer_gate=%u "
      "boundary_fences_kept=%u",
      static_cast<unsigned long long>(GetTickCount64() - held_start), qvn::GraphTeardownState.load(),
      qvn::FrameGenerationTransition.state.load(), qvn::ProducerGateStateWord().load(), t.boundary_fence_count);
  if (qvn::GraphTeardownState.load() != qvn::kGraphTeardownBlocked) return Fail("the drain did not block");
  never->Signal(1);
  w.WaitIdle(held);
  return 0;
}
