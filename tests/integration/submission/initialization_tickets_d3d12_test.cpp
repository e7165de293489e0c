// The Upstream route's initialisation tickets on the real runtime's fences and queue (vkd3d under
// Wine): a ticket is prepared for a tracked recording with a fence of the device's own, the
// post-submit proof signals it to 1 on the queue that ran the recording, and what the release, the
// sweep and the proof do depends on what that fence reads: 0 while the queue is held back, 1 once
// it ran, all bits set for a device that was removed. Also the table's limit (64 entries) and the
// ids wrapping from the largest value to 1.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "host/locks.h"
#include "intercept/d3d12/host_events.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "testbed/removed_device/removed_device.h"
#include "tests/integration/submission/d3d12_world.h"

namespace qvn {
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvnsubtest;
using qvn::ProcessSubmissionTracker;

D3D12World* g_world = nullptr;
constexpr HRESULT kOutOfMemory = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x887A0005);
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A);

// A fence of the test's own, waited on with an event.
struct Gate {
  explicit Gate(ID3D12Device* device) {
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
    event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Gate() {
    fence->Release();
    CloseHandle(event);
  }
  bool Reached(ID3D12Fence* f, uint64_t value, DWORD ms) const {
    if (f->GetCompletedValue() >= value) return true;
    return SUCCEEDED(f->SetEventOnCompletion(value, event)) && WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
  }
  ID3D12Fence* fence = nullptr;
  HANDLE event = nullptr;
};

// The route's fence maker: an ID3D12Fence of initial value 0 on the device given as context.
int32_t MakeFence(void* context, void** fence) {
  auto* device = static_cast<ID3D12Device*>(context);
  return device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence);
}

class InitializationTickets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = ProcessWorld();
    if (g_world == nullptr) return;
    qvn::OnInitCommandQueue(g_world->HostQueue(g_world->direct));
  }
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    ASSERT_EQ(qvn::GetExecuteCommandListsProofState(), qvn::kProofInstalled);
    qvn::InstallD3D12SubmissionPlatform();
    EmptyHelperTables();
  }
  void TearDown() override {
    if (g_world == nullptr) return;
    g_world->WaitIdle(g_world->direct);
    EmptyHelperTables();
    for (RecordingList& r : lists_) {
      r.list->Release();
      r.allocator->Release();
    }
  }

  // A tracked recording with a prepared ticket of `owner`: its id (0 when refused, with *result).
  uint64_t Prepare(uint64_t owner, RecordingList* recording, HRESULT* result = nullptr) {
    lists_.push_back(w.MakeList());
    *recording = lists_.back();
    Register(recording->list);
    uint64_t id = 0;
    qvn::LockSubmissionTracking();
    const int32_t hr = qvn::PrepareInitializationTicket(t, owner, recording->list, &MakeFence, w.device, &id);
    qvn::UnlockSubmissionTracking();
    if (result != nullptr) *result = hr;
    return id;
  }
  qvn::InitializationTicket* Find(uint64_t id) {
    for (qvn::InitializationTicket& ticket : t.tickets)
      if (ticket.id == id && id != 0) return &ticket;
    return nullptr;
  }
  void Release(uint64_t id) {
    qvn::LockSubmissionTracking();
    qvn::ReleaseInitializationTicket(t, id);
    qvn::UnlockSubmissionTracking();
  }
  void Sweep() {
    qvn::LockSubmissionTracking();
    qvn::SweepFailedInitializationTickets(t);
    qvn::UnlockSubmissionTracking();
  }
  qvn::InitializationTicketProof Prove(uint64_t id) {
    qvn::LockSubmissionTracking();
    const qvn::InitializationTicketProof proof = qvn::ProveInitializationTicket(t, id);
    qvn::UnlockSubmissionTracking();
    return proof;
  }
  // Submits the recording on the direct queue, which first waits on `gate` reaching 1.
  void SubmitBehind(const Gate& gate, const RecordingList& recording) {
    ASSERT_EQ(w.direct->Wait(gate.fence, 1), S_OK);
    ASSERT_EQ(recording.list->Close(), S_OK);
    D3D12World::Submit(w.direct, {recording.list});
  }

  D3D12World& w = *g_world;
  qvn::SubmissionTracker& t = ProcessSubmissionTracker();
  std::vector<RecordingList> lists_;
};

// Released while its fence still reads 0 (the queue held back), a signalled ticket is only marked
// failed and survives a sweep; once the queue ran and the fence reads 1 the sweep frees it and
// gives its fence back.
TEST_F(InitializationTickets, ASignalledTicketReleasedAtZeroIsSweptOnlyAfterItsFenceReadsOne) {
  Gate gate(w.device);
  RecordingList recording;
  const uint64_t id = Prepare(1, &recording);
  ASSERT_NE(id, 0u);
  qvn::InitializationTicket* ticket = Find(id);
  ASSERT_NE(ticket, nullptr);
  auto* fence = static_cast<ID3D12Fence*>(ticket->fence);
  fence->AddRef();
  EXPECT_EQ(ticket->state, qvn::kTicketArmed);
  EXPECT_EQ(ticket->owner, 1u);
  EXPECT_EQ(Prove(id).pending, true) << "armed";

  SubmitBehind(gate, recording);
  ASSERT_EQ(ticket->state, qvn::kTicketSignalled);
  EXPECT_EQ(fence->GetCompletedValue(), 0u);
  const qvn::InitializationTicketProof waiting = Prove(id);
  EXPECT_TRUE(waiting.pending);
  EXPECT_FALSE(waiting.complete);
  Release(id);
  EXPECT_EQ(ticket->id, id) << "a signalled ticket at 0 is not freed";
  EXPECT_EQ(ticket->failed, 1);
  Sweep();
  EXPECT_EQ(ticket->id, id) << "nor swept";
  EXPECT_EQ(Prove(id).state, 0u) << "a failed ticket no longer proves anything";
  EXPECT_EQ(Prove(id).result, kPending);

  ASSERT_EQ(gate.fence->Signal(1), S_OK);
  ASSERT_TRUE(gate.Reached(fence, 1, 10000));
  EXPECT_EQ(RefCount(fence), 2u) << "the ticket still holds its fence";
  Sweep();
  EXPECT_EQ(ticket->id, 0u) << "swept at 1";
  EXPECT_EQ(ticket->fence, nullptr);
  EXPECT_EQ(RefCount(fence), 1u) << "the sweep released the ticket's fence";
  fence->Release();
}

// A signalled ticket whose fence reads 1 proves its creation complete and is cleared; released at
// 1 (without a proof) it is freed at once.
TEST_F(InitializationTickets, AFenceAtOneCompletesTheProofAndFreesTheReleasedTicket) {
  Gate gate(w.device);
  RecordingList first, second;
  const uint64_t proven = Prepare(1, &first);
  const uint64_t released = Prepare(2, &second);
  ASSERT_NE(proven, 0u);
  ASSERT_NE(released, 0u);
  EXPECT_GT(released, proven);
  ASSERT_EQ(w.direct->Wait(gate.fence, 1), S_OK);
  ASSERT_EQ(first.list->Close(), S_OK);
  ASSERT_EQ(second.list->Close(), S_OK);
  D3D12World::Submit(w.direct, {first.list, second.list});
  ASSERT_EQ(Find(proven)->state, qvn::kTicketSignalled);
  ASSERT_EQ(Find(released)->state, qvn::kTicketSignalled);
  EXPECT_TRUE(Prove(proven).pending);
  ASSERT_EQ(gate.fence->Signal(1), S_OK);
  ASSERT_TRUE(w.WaitIdle(w.direct));

  const qvn::InitializationTicketProof done = Prove(proven);
  EXPECT_TRUE(done.complete);
  EXPECT_FALSE(done.pending);
  EXPECT_EQ(Find(proven), nullptr) << "cleared by the proof";
  Release(released);
  EXPECT_EQ(Find(released), nullptr) << "a signalled ticket at 1 is freed by its release";
  for (const qvn::InitializationTicket& ticket : t.tickets) EXPECT_EQ(ticket.fence, nullptr);
}

// A recording that never reaches a queue: the list's proven Reset moves its armed ticket to state
// 4 (its fence given back), the proof reports it lost in state 4, and its release frees it.
TEST_F(InitializationTickets, AListResetBeforeSubmissionLosesItsTicketWhichItsReleaseFrees) {
  RecordingList recording;
  const uint64_t id = Prepare(1, &recording);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(qvn::InstallCommandListResetProof(recording.list));
  ASSERT_EQ(recording.list->Close(), S_OK);
  ASSERT_EQ(recording.list->Reset(recording.allocator, nullptr), S_OK);
  ASSERT_NE(Find(id), nullptr);
  EXPECT_EQ(Find(id)->state, qvn::kTicketResetBeforeSubmit);
  EXPECT_EQ(Find(id)->fence, nullptr);
  const qvn::InitializationTicketProof lost = Prove(id);
  EXPECT_FALSE(lost.complete);
  EXPECT_FALSE(lost.pending);
  EXPECT_EQ(lost.state, qvn::kTicketResetBeforeSubmit);
  Release(id);
  EXPECT_EQ(Find(id), nullptr);
}

// A removed device's fence reads all bits set: the signalled ticket proves state 5 with
// DXGI_ERROR_DEVICE_REMOVED, its release only marks it failed and no sweep ever frees it (the
// fenced release does).
TEST_F(InitializationTickets, ARemovedDevicesFenceGivesStateFiveAndIsNeverSwept) {
  static qvnbed::RemovedDevice removed;
  RecordingList recording;
  lists_.push_back(w.MakeList());
  recording = lists_.back();
  const uint64_t g = Register(recording.list);
  uint64_t id = 0;
  qvn::LockSubmissionTracking();
  ASSERT_EQ(qvn::PrepareInitializationTicket(t, 1, recording.list, &MakeFence, &removed.self, &id), 0);
  qvn::SignalInitializationTickets(g, &removed.queue);
  qvn::UnlockSubmissionTracking();
  ASSERT_NE(Find(id), nullptr);
  ASSERT_EQ(Find(id)->state, qvn::kTicketSignalled);
  EXPECT_EQ(removed.signals, 1);
  const qvn::InitializationTicketProof proof = Prove(id);
  EXPECT_FALSE(proof.complete);
  EXPECT_FALSE(proof.pending);
  EXPECT_EQ(proof.state, qvn::kTicketSignalFailed);
  EXPECT_EQ(proof.result, kDeviceRemoved);
  Release(id);
  ASSERT_NE(Find(id), nullptr);
  EXPECT_EQ(Find(id)->failed, 1);
  Sweep();
  EXPECT_NE(Find(id), nullptr) << "all bits set is not a completed signal";
  qvn::LockSubmissionTracking();
  qvn::ReleaseTicketsAndTimelines();
  qvn::UnlockSubmissionTracking();
  EXPECT_EQ(Find(id), nullptr);
  EXPECT_EQ(removed.fences.front().refs, 0) << "the fenced release gave the fence back";
}

// 64 live tickets fill the table: the 65th owner gets E_OUTOFMEMORY and no fence is made; an
// owner's new ticket first releases its earlier one; ids wrap from the largest value to 1.
TEST_F(InitializationTickets, TheSixtyFifthTicketIsRefusedAnOwnersNewTicketReplacesItsOldOneAndIdsWrapToOne) {
  std::vector<uint64_t> ids;
  for (uint64_t owner = 1; owner <= qvn::kMaxInitializationTickets; ++owner) {
    RecordingList recording;
    ids.push_back(Prepare(owner, &recording));
    ASSERT_NE(ids.back(), 0u) << owner;
  }
  RecordingList extra;
  HRESULT result = S_OK;
  EXPECT_EQ(Prepare(qvn::kMaxInitializationTickets + 1, &extra, &result), 0u);
  EXPECT_EQ(result, kOutOfMemory);

  // Owner 7 again: its armed ticket is released, its entry serves the new one.
  RecordingList again;
  const uint64_t replaced = ids[6];
  const uint64_t renewed = Prepare(7, &again, &result);
  EXPECT_EQ(result, 0);
  EXPECT_NE(renewed, 0u);
  EXPECT_EQ(Find(replaced), nullptr);
  ASSERT_NE(Find(renewed), nullptr);
  EXPECT_EQ(Find(renewed)->owner, 7u);

  Release(renewed);
  t.next_ticket_id = UINT64_MAX;
  RecordingList wrapped;
  EXPECT_EQ(Prepare(7, &wrapped), 1u) << "after the largest id comes 1";
}

// Tracking that lost its lists, or a list the table does not know, gets no ticket (E_FAIL).
TEST_F(InitializationTickets, NoTicketForAnUntrackedListOrWhileTrackingIsUnreliable) {
  lists_.push_back(w.MakeList());
  uint64_t id = 7;
  qvn::LockSubmissionTracking();
  EXPECT_EQ(qvn::PrepareInitializationTicket(t, 1, lists_.back().list, &MakeFence, w.device, &id),
            static_cast<int32_t>(E_FAIL));
  qvn::UnlockSubmissionTracking();
  EXPECT_EQ(id, 0u);
  RecordingList recording;
  t.tracking_unreliable.store(1);
  HRESULT result = S_OK;
  EXPECT_EQ(Prepare(1, &recording, &result), 0u);
  EXPECT_EQ(result, E_FAIL);
  t.tracking_unreliable.store(0);
}

}  // namespace
