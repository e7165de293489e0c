// What the proofs refuse, for the rest of the process: a second ExecuteCommandLists
// implementation (the synthetic queue of the testbed) and a fifth command-list implementation
// (four synthetic list implementations beside the real runtime's one). Each refusal lasts for the
// process, so these cases live in a program of their own.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>

#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "testbed/synthetic_d3d12/synthetic_objects.h"
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;
using qvnsynth::As;

D3D12World* g_world = nullptr;

class SubmissionLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = ProcessWorld();
  }
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    EmptyHelperTables();
  }
  void TearDown() override {
    if (g_world != nullptr) EmptyHelperTables();
  }
  D3D12World& w = *g_world;
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();
};

void OtherCallback(ID3D12GraphicsCommandList*, ID3D12CommandAllocator*, ID3D12PipelineState*) {}

TEST_F(SubmissionLimits, SecondExecuteCommandListsImplementationIsRefusedOnceAndForEveryLaterQueue) {
  const char* kRefused = "D3D12 submission proof rejected a second ExecuteCommandLists implementation; restart required";
  qvn::OnInitCommandQueue(w.HostQueue(w.direct));
  ASSERT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);

  static qvnsynth::SynthObject synthetic_queue = qvnsynth::MakeSynthQueue();
  qvn::OnInitCommandQueue(w.HostQueue(&synthetic_queue));
  EXPECT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofRefused);
  EXPECT_EQ(CountLogLines(kRefused), 1u);
  // From now on every queue is refused, the first implementation's too, without a second line.
  EXPECT_FALSE(qvn::InstallExecuteCommandListsProof(w.direct));
  EXPECT_FALSE(qvn::InstallExecuteCommandListsProof(As<ID3D12CommandQueue>(&synthetic_queue)));
  EXPECT_EQ(CountLogLines(kRefused), 1u);
  // The synthetic queue's own code is untouched.
  As<ID3D12CommandQueue>(&synthetic_queue)->ExecuteCommandLists(0, nullptr);
  EXPECT_EQ(synthetic_queue.calls, 1);

  // The installed detour keeps proving submissions on the real queue.
  RecordingList recording = w.MakeList();
  Register(recording.list);
  ASSERT_EQ(recording.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {recording.list});
  EXPECT_EQ(EntryOf(recording.list)->submission_count, 1u);
  ASSERT_TRUE(w.WaitIdle(w.direct));

  // A tracked list's queue now cannot get its proof: tracking is unreliable.
  qvn::OnExecuteCommandList(w.HostQueue(w.direct), w.HostList(recording.list));
  EXPECT_EQ(t.tracking_unreliable.load(), 1u);
  EXPECT_TRUE(qvn::IsTrackingLost());
  recording.list->Release();
  recording.allocator->Release();
}

TEST_F(SubmissionLimits, FifthListImplementationGetsResultFiveAndATrackedOneMarksTrackingUnreliable) {
  static qvnsynth::SynthObject first = qvnsynth::MakeSynthList<1>();
  static qvnsynth::SynthObject second = qvnsynth::MakeSynthList<2>();
  static qvnsynth::SynthObject third = qvnsynth::MakeSynthList<3>();
  static qvnsynth::SynthObject fifth = qvnsynth::MakeSynthList<4>();
  RecordingList real = w.MakeList();
  ASSERT_TRUE(qvn::InstallCommandListResetProof(real.list));
  for (qvnsynth::SynthObject* list : {&first, &second, &third}) {
    EXPECT_EQ(qvn::InstallResetProofHook(As<ID3D12GraphicsCommandList>(list), &qvn::OnCommandListResetSucceeded),
              qvn::kResetProofInstalled);
  }
  EXPECT_EQ(qvn::GetResetProofStats().active_groups, 4u);
  EXPECT_EQ(CountLogLines("D3D12 command-list Reset post-success proof installed: implementation_group=1 "
                          "enrolled_threads="),
            1u);
  // The same implementation again: silently in force; with another callback: refused.
  const uint32_t hits = qvn::GetResetProofStats().already_installed_hits;
  EXPECT_TRUE(qvn::InstallCommandListResetProof(As<ID3D12GraphicsCommandList>(&second)));
  EXPECT_EQ(qvn::GetResetProofStats().already_installed_hits, hits + 1);
  EXPECT_EQ(qvn::InstallResetProofHook(As<ID3D12GraphicsCommandList>(&second), &OtherCallback),
            qvn::kResetProofOtherCallback);

  // A Reset through a synthetic implementation's detour retires its tracked entry; a failing one
  // does not.
  Register(&first);
  first.reset_result = E_FAIL;
  EXPECT_EQ(As<ID3D12GraphicsCommandList>(&first)->Reset(reinterpret_cast<ID3D12CommandAllocator*>(&first), nullptr),
            E_FAIL);
  EXPECT_EQ(EntryOf(&first)->retired, 0);
  first.reset_result = S_OK;
  EXPECT_EQ(As<ID3D12GraphicsCommandList>(&first)->Reset(reinterpret_cast<ID3D12CommandAllocator*>(&first), nullptr),
            S_OK);
  EXPECT_EQ(EntryOf(&first)->retired, 1);
  EXPECT_EQ(first.calls, 4) << "both Resets reached the implementation";

  // The fifth implementation: all four records are in use.
  EXPECT_EQ(qvn::InstallResetProofHook(As<ID3D12GraphicsCommandList>(&fifth), &qvn::OnCommandListResetSucceeded),
            qvn::kResetProofRecordsFull);
  Register(&fifth);
  EXPECT_EQ(t.tracking_unreliable.load(), 0u);
  qvn::OnResetCommandList(w.HostList(&fifth));
  EXPECT_EQ(CountLogLines("D3D12 command-list Reset post-success proof failed: result=5 win32="), 1u);
  EXPECT_EQ(CountLogLines("active_groups=4; neural graph release is blocked for safety"), 1u);
  EXPECT_EQ(t.tracking_unreliable.load(), 1u);
  // Its Resets stay unproven.
  EXPECT_EQ(As<ID3D12GraphicsCommandList>(&fifth)->Reset(reinterpret_cast<ID3D12CommandAllocator*>(&fifth), nullptr),
            S_OK);
  EXPECT_EQ(EntryOf(&fifth)->retired, 0);

  // A failed pin keeps the proof out as well, and a tracked list then also marks tracking lost.
  qvn::ResetSubmissionTracking();
  Register(real.list);
  PinSucceeds.store(false);
  qvn::OnResetCommandList(w.HostList(real.list));
  PinSucceeds.store(true);
  EXPECT_EQ(t.tracking_unreliable.load(), 1u);
  real.list->Release();
  real.allocator->Release();
}

}  // namespace
