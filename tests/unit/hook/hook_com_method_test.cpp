// A COM method hook on a real Direct3D 12 device (vkd3d under Wine), installed the way the
// installers do it: the target read from the object's table of functions, checked as committed
// code and hooked in one transaction over every other thread of the process (vkd3d's own
// threads among them). Needs a display: the Wine session provides one.
#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "intercept/hooks/hook_transactions.h"
#include "platform/x64/insn_decoder.h"

// The process's export resolver belongs to arming, which this test does not link.
namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}

namespace {

// Slots of ID3D12Device's table of functions: IUnknown (0-2), ID3D12Object (3-6), then the
// device's own methods in declaration order.
constexpr size_t kGetNodeCountSlot = 7;
constexpr size_t kCreateCommandQueueSlot = 8;
constexpr size_t kGetDescriptorHandleIncrementSizeSlot = 15;

using CreateCommandQueueFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_COMMAND_QUEUE_DESC*, REFIID,
                                                         void**);
using GetIncrementFn = UINT(STDMETHODCALLTYPE*)(ID3D12Device*, D3D12_DESCRIPTOR_HEAP_TYPE);
using GetNodeCountFn = UINT(STDMETHODCALLTYPE*)(ID3D12Device*);

CreateCommandQueueFn g_create_queue = nullptr;
GetIncrementFn g_get_increment = nullptr;
GetNodeCountFn g_get_node_count = nullptr;
volatile LONG g_create_queue_calls = 0;
volatile LONG g_get_increment_calls = 0;
constexpr UINT kIncrementMark = 1u << 20;

HRESULT STDMETHODCALLTYPE CreateCommandQueueDetour(ID3D12Device* device, const D3D12_COMMAND_QUEUE_DESC* desc,
                                                   REFIID riid, void** queue) {
  InterlockedIncrement(&g_create_queue_calls);
  return g_create_queue(device, desc, riid, queue);
}

UINT STDMETHODCALLTYPE GetIncrementDetour(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type) {
  InterlockedIncrement(&g_get_increment_calls);
  return kIncrementMark + g_get_increment(device, type);
}

int64_t Displacement(const uint8_t* code, const qvn::x64::Instruction& insn) {
  int32_t disp;
  std::memcpy(&disp, code + insn.disp_offset, sizeof(disp));
  return disp;
}

// A method's first bytes and address, saved before it is patched.
struct SavedCode {
  uint8_t bytes[32];
  uint64_t address;
};

SavedCode Save(const void* code) {
  SavedCode saved;
  std::memcpy(saved.bytes, code, sizeof(saved.bytes));
  saved.address = reinterpret_cast<uint64_t>(code);
  return saved;
}

// Walks the genuine method and its trampoline side by side up to the trampoline's jump back:
// every moved instruction must address what the original addresses (these prologues load
// RIP-relative addresses) and be otherwise the same bytes.
void CheckTrampolineMatches(const SavedCode& original, const void* trampoline) {
  const auto* copy = static_cast<const uint8_t*>(trampoline);
  const uint64_t copy_address = reinterpret_cast<uint64_t>(copy);
  size_t moved = 0;
  size_t copied = 0;
  for (int i = 0; i < 16 && moved + 16 <= sizeof(original.bytes); ++i) {
    qvn::x64::Instruction at_copy;
    ASSERT_TRUE(qvn::x64::DecodeInstruction(copy + copied, 16, &at_copy));
    if (copy[copied] == 0xE9 && moved >= 5) {
      int32_t rel;
      std::memcpy(&rel, copy + copied + 1, sizeof(rel));
      EXPECT_EQ(copy_address + copied + 5 + static_cast<int64_t>(rel), original.address + moved)
          << "the jump back misses the rest of the method";
      return;
    }
    qvn::x64::Instruction at_original;
    ASSERT_TRUE(qvn::x64::DecodeInstruction(original.bytes + moved, 16, &at_original));
    SCOPED_TRACE(moved);
    ASSERT_EQ(at_copy.length, at_original.length);
    ASSERT_EQ(at_copy.rip_relative, at_original.rip_relative);
    if (at_original.rip_relative) {
      EXPECT_EQ(copy_address + copied + at_copy.length + Displacement(copy + copied, at_copy),
                original.address + moved + at_original.length + Displacement(original.bytes + moved, at_original))
          << "the moved RIP-relative operand addresses something else";
      EXPECT_EQ(std::memcmp(copy + copied, original.bytes + moved, at_original.disp_offset), 0);
    } else {
      EXPECT_EQ(std::memcmp(copy + copied, original.bytes + moved, at_original.length), 0);
    }
    moved += at_original.length;
    copied += at_copy.length;
  }
  ADD_FAILURE() << "no jump back in the trampoline";
}

UINT STDMETHODCALLTYPE GetNodeCountDetour(ID3D12Device* device) { return kIncrementMark + g_get_node_count(device); }

void* const* TableOf(IUnknown* object) { return *reinterpret_cast<void* const* const*>(object); }

ID3D12Device* CreateDevice() {
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device)))) {
    return nullptr;
  }
  return device;
}

HRESULT CreateQueue(ID3D12Device* device, ID3D12CommandQueue** queue) {
  D3D12_COMMAND_QUEUE_DESC desc{};
  desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  return device->CreateCommandQueue(&desc, IID_ID3D12CommandQueue, reinterpret_cast<void**>(queue));
}

TEST(ComMethodHook, DeviceMethodsOfTheRealRuntimeRunThroughDetourAndTrampoline) {
  ID3D12Device* device = CreateDevice();
  if (device == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
  void* const* table = TableOf(device);
  void* const create_queue = table[kCreateCommandQueueSlot];
  void* const get_increment = table[kGetDescriptorHandleIncrementSizeSlot];
  void* const get_node_count = table[kGetNodeCountSlot];
  ASSERT_TRUE(qvn::IsCommittedExecutableAddress(create_queue));
  ASSERT_TRUE(qvn::IsCommittedExecutableAddress(get_increment));
  ASSERT_TRUE(qvn::IsCommittedExecutableAddress(get_node_count));
  const UINT node_count = device->GetNodeCount();
  // The slot really is the method it is taken for.
  const UINT rtv_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV);
  const UINT sampler_increment = device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
  ASSERT_EQ(reinterpret_cast<GetIncrementFn>(get_increment)(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV), rtv_increment);
  const SavedCode create_queue_before = Save(create_queue);
  const SavedCode get_increment_before = Save(get_increment);
  const SavedCode get_node_count_before = Save(get_node_count);

  g_create_queue = reinterpret_cast<CreateCommandQueueFn>(create_queue);
  g_get_increment = reinterpret_cast<GetIncrementFn>(get_increment);
  g_get_node_count = reinterpret_cast<GetNodeCountFn>(get_node_count);
  const qvn::HookAttachment attachments[3] = {
      {reinterpret_cast<void**>(&g_create_queue), reinterpret_cast<void*>(&CreateCommandQueueDetour)},
      {reinterpret_cast<void**>(&g_get_increment), reinterpret_cast<void*>(&GetIncrementDetour)},
      {reinterpret_cast<void**>(&g_get_node_count), reinterpret_cast<void*>(&GetNodeCountDetour)},
  };
  ASSERT_EQ(qvn::RunHookTransaction(attachments, 3), 0);
  ASSERT_NE(reinterpret_cast<void*>(g_create_queue), create_queue);
  ASSERT_NE(reinterpret_cast<void*>(g_get_increment), get_increment);

  {
    SCOPED_TRACE("CreateCommandQueue");
    CheckTrampolineMatches(create_queue_before, reinterpret_cast<void*>(g_create_queue));
  }
  {
    SCOPED_TRACE("GetDescriptorHandleIncrementSize");
    CheckTrampolineMatches(get_increment_before, reinterpret_cast<void*>(g_get_increment));
  }
  {
    SCOPED_TRACE("GetNodeCount");  // its moved bytes hold a RIP-relative lea
    CheckTrampolineMatches(get_node_count_before, reinterpret_cast<void*>(g_get_node_count));
  }
  EXPECT_EQ(device->GetNodeCount(), kIncrementMark + node_count);
  EXPECT_EQ(g_get_node_count(device), node_count);
  // The code is patched, not the table: the table still names the genuine methods.
  EXPECT_EQ(TableOf(device)[kCreateCommandQueueSlot], create_queue);
  EXPECT_NE(std::memcmp(create_queue, create_queue_before.bytes, 5), 0);

  // Calls through the object reach the detour once each; the trampoline does the genuine work.
  g_get_increment_calls = 0;
  EXPECT_EQ(device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_RTV), kIncrementMark + rtv_increment);
  EXPECT_EQ(device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER),
            kIncrementMark + sampler_increment);
  EXPECT_EQ(g_get_increment_calls, 2);
  EXPECT_EQ(g_get_increment(device, D3D12_DESCRIPTOR_HEAP_TYPE_RTV), rtv_increment);
  EXPECT_EQ(g_get_increment_calls, 2);

  g_create_queue_calls = 0;
  ID3D12CommandQueue* queue = nullptr;
  ASSERT_EQ(CreateQueue(device, &queue), S_OK);
  ASSERT_NE(queue, nullptr);
  D3D12_COMMAND_QUEUE_DESC desc{};
  queue->GetDesc(&desc);
  EXPECT_EQ(desc.Type, D3D12_COMMAND_LIST_TYPE_DIRECT);
  EXPECT_EQ(g_create_queue_calls, 1);
  queue->Release();

  // A second device shares the implementation, and so the hook.
  ID3D12Device* second = CreateDevice();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(TableOf(second)[kCreateCommandQueueSlot], create_queue);
  ASSERT_EQ(CreateQueue(second, &queue), S_OK);
  EXPECT_EQ(g_create_queue_calls, 2);
  queue->Release();
  second->Release();
  device->Release();
}

}  // namespace
