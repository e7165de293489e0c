// A real Direct3D 12 world (vkd3d under Wine) for the submission-proof tests: a device, queues of
// both kinds, command lists with their allocators, a fence to wait with, and the fake host's
// objects that report them as their native objects.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/locks.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "testbed/fake_host/fake_objects.h"
#include "tests/unit/support/log_capture.h"

namespace qvnsubtest {

// Whether PinAddonModule succeeds (the stand-in's answer).
extern std::atomic<bool> PinSucceeds;

inline ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

inline size_t CountLogLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos;
  return n;
}

struct RecordingList {
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
};

class D3D12World {
 public:
  bool Create() {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device)))) {
      return false;
    }
    direct = MakeQueue(D3D12_COMMAND_LIST_TYPE_DIRECT);
    compute = MakeQueue(D3D12_COMMAND_LIST_TYPE_COMPUTE);
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
    host_device.native = reinterpret_cast<uint64_t>(device);
    host_device.api = hostabi::device_api::d3d12;
    return direct != nullptr && compute != nullptr && fence != nullptr;
  }

  ID3D12CommandQueue* MakeQueue(D3D12_COMMAND_LIST_TYPE type) {
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = type;
    ID3D12CommandQueue* queue = nullptr;
    device->CreateCommandQueue(&desc, IID_ID3D12CommandQueue, reinterpret_cast<void**>(&queue));
    return queue;
  }

  // An open list with its own allocator.
  RecordingList MakeList(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT) {
    RecordingList made;
    device->CreateCommandAllocator(type, IID_ID3D12CommandAllocator, reinterpret_cast<void**>(&made.allocator));
    if (made.allocator != nullptr) {
      device->CreateCommandList(0, type, made.allocator, nullptr, IID_ID3D12GraphicsCommandList,
                                reinterpret_cast<void**>(&made.list));
    }
    return made;
  }

  static void Submit(ID3D12CommandQueue* queue, std::vector<ID3D12GraphicsCommandList*> lists) {
    std::vector<ID3D12CommandList*> submitted(lists.begin(), lists.end());
    queue->ExecuteCommandLists(static_cast<UINT>(submitted.size()), submitted.data());
  }

  // Waits until everything submitted to `queue` so far has run.
  bool WaitIdle(ID3D12CommandQueue* queue) {
    const UINT64 target = ++fence_value;
    if (FAILED(queue->Signal(fence, target))) return false;
    if (fence->GetCompletedValue() >= target) return true;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool done = SUCCEEDED(fence->SetEventOnCompletion(target, event)) && WaitForSingleObject(event, 10000) == 0;
    CloseHandle(event);
    return done;
  }

  // Allocator reset and list Reset, as a game starts its next recording.
  static HRESULT ResetList(const RecordingList& recording) {
    recording.allocator->Reset();
    return recording.list->Reset(recording.allocator, nullptr);
  }

  // The fake host's objects for a native list or queue.
  fakehost::FakeCommandList* HostList(void* native) {
    auto* host = new fakehost::FakeCommandList();
    host->owner = &host_device;
    host->native = reinterpret_cast<uint64_t>(native);
    return host;
  }
  fakehost::FakeCommandQueue* HostQueue(void* native) {
    auto* host = new fakehost::FakeCommandQueue();
    host->owner = &host_device;
    host->native = reinterpret_cast<uint64_t>(native);
    return host;
  }

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* direct = nullptr;
  ID3D12CommandQueue* compute = nullptr;
  ID3D12Fence* fence = nullptr;
  UINT64 fence_value = 0;
  fakehost::FakeDevice host_device;
};

// The test program's one world, made with the process locks on the first call; null when no device
// could be made (the tests then skip).
inline D3D12World* ProcessWorld() {
  static D3D12World* const world = [] {
    qvn::CreateProcessLocks();
    auto* made = new D3D12World();
    return made->Create() ? made : nullptr;
  }();
  return world;
}

// Registers `list` as an owned recording does, leaving the thread's current list as it was.
inline uint64_t Register(void* list) {
  void* previous = nullptr;
  qvn::SwapThreadCommandList(&previous, list, true);
  qvn::RestoreThreadCommandListOnScopeExit(previous);
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();
  for (uint32_t i = 0; i < t.list_count; ++i)
    if (qvn::IsTrackedListMatch(t.lists[i], list)) return t.lists[i].registration_generation;
  return 0;
}

inline const qvn::TrackedCommandList* EntryOf(void* list) {
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();
  for (uint32_t i = 0; i < t.list_count; ++i)
    if (qvn::IsTrackedListMatch(t.lists[i], list)) return &t.lists[i];
  return nullptr;
}

// An armed ticket in `slot` for generation g, owning one reference on a new fence of `device`.
inline qvn::InitializationTicket& ArmTicket(ID3D12Device* device, uint32_t slot, uint64_t g, ID3D12Fence** fence_out) {
  ID3D12Fence* fence = nullptr;
  device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();
  qvn::LockSubmissionTracking();
  qvn::InitializationTicket& ticket = t.tickets[slot];
  ticket = qvn::InitializationTicket{++t.next_ticket_id, slot + 1u, g, fence, qvn::kTicketArmed, 0, 0};
  qvn::UpdateTrackingActiveFlag();
  qvn::UnlockSubmissionTracking();
  if (fence_out != nullptr) *fence_out = fence;
  return ticket;
}

// What a completed teardown does to the ticket and timeline tables: every fence released, every
// ticket zeroed, every timeline back to its initial state; then tracking is reset.
inline void EmptyHelperTables() {
  qvn::SubmissionTracker& t = qvn::ProcessSubmissionTracker();
  qvn::LockSubmissionTracking();
  for (qvn::InitializationTicket& ticket : t.tickets) {
    if (ticket.fence != nullptr) static_cast<IUnknown*>(ticket.fence)->Release();
    ticket = qvn::InitializationTicket{};
  }
  for (qvn::QueueTimeline& timeline : t.timelines) {
    if (timeline.fence != nullptr) static_cast<IUnknown*>(timeline.fence)->Release();
    timeline = qvn::QueueTimeline{};
    timeline.head_index = qvn::kNoTimelineEntry;
    for (qvn::QueueTimelineEntry& entry : timeline.entries) entry.link = qvn::kNoTimelineEntry;
  }
  qvn::UpdateTrackingActiveFlag();
  qvn::UnlockSubmissionTracking();
  qvn::ResetSubmissionTracking();
}

}  // namespace qvnsubtest
