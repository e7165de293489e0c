// Small Direct3D 12 pieces the tests on the real runtime share: resource descriptions, committed
// resources, transitions, copies between a texture and a buffer laid out by a footprint, running
// a list to completion, and FP16 read-back.
#pragma once

#include <windows.h>
#include <d3d12.h>

#include <cmath>
#include <cstdint>

namespace qvntest {

inline D3D12_RESOURCE_DESC TextureDesc2D(UINT64 width, UINT height, DXGI_FORMAT format,
                                         D3D12_RESOURCE_FLAGS flags = D3D12_RESOURCE_FLAG_NONE) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = width;
  desc.Height = height;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  return desc;
}

inline D3D12_RESOURCE_DESC BufferDesc(UINT64 bytes) {
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  return desc;
}

// ID3D12Resource's interface id, here so that the helpers need neither dxguid nor __uuidof (which
// the DirectX-Headers copy of d3d12.h does not declare for MinGW).
inline constexpr GUID kIidD3D12Resource = {0x696442be, 0xa72e, 0x4059, {0xbc, 0x79, 0x5b, 0x5c, 0x98, 0x04, 0x0f, 0xad}};

// A committed resource on a heap of `type`; nullptr when the device refuses it.
inline ID3D12Resource* CreateCommitted(ID3D12Device* device, D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC& desc,
                                       D3D12_RESOURCE_STATES state) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = type;
  ID3D12Resource* resource = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state, nullptr,
                                             kIidD3D12Resource, reinterpret_cast<void**>(&resource)))) {
    return nullptr;
  }
  return resource;
}

inline void RecordTransition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource,
                             D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  list->ResourceBarrier(1, &barrier);
}

// Copies subresource 0 of `texture` from (to_texture) or into `buffer`, laid out by `layout`.
inline void RecordFootprintCopy(ID3D12GraphicsCommandList* list, ID3D12Resource* texture, ID3D12Resource* buffer,
                                const D3D12_PLACED_SUBRESOURCE_FOOTPRINT& layout, bool to_texture) {
  D3D12_TEXTURE_COPY_LOCATION t{};
  t.pResource = texture;
  t.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  D3D12_TEXTURE_COPY_LOCATION b{};
  b.pResource = buffer;
  b.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  b.PlacedFootprint = layout;
  if (to_texture) {
    list->CopyTextureRegion(&t, 0, 0, 0, &b, nullptr);
  } else {
    list->CopyTextureRegion(&b, 0, 0, 0, &t, nullptr);
  }
}

// Closes the list, runs it, waits for it (up to `timeout_ms`) and reopens it; false when the list
// does not close or does not reopen.
inline bool SubmitAndWait(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list,
                          ID3D12CommandAllocator* allocator, ID3D12Fence* fence, UINT64* fence_value,
                          DWORD timeout_ms = 10000) {
  if (FAILED(list->Close())) return false;
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  queue->Signal(fence, ++*fence_value);
  if (fence->GetCompletedValue() < *fence_value) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(*fence_value, event);
    WaitForSingleObject(event, timeout_ms);
    CloseHandle(event);
  }
  allocator->Reset();
  return SUCCEEDED(list->Reset(allocator, nullptr));
}

// An FP16 value (infinities and NaN included) as a float.
inline float HalfToFloat(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  }
  return sign ? -value : value;
}

// A device of its own and, when asked, one open direct list with its allocator; default-heap
// textures made on it. Its users define the interface ids (initguid.h, or dxguid).
struct DeviceAndList {
  ID3D12Device* device = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Resource* Texture(UINT64 w, UINT h, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags) {
    return CreateCommitted(device, D3D12_HEAP_TYPE_DEFAULT, TextureDesc2D(w, h, format, flags),
                           D3D12_RESOURCE_STATE_COMMON);
  }
  bool Create(bool with_list) {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                 reinterpret_cast<void**>(&device)))) {
      return false;
    }
    if (!with_list) return true;
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                   reinterpret_cast<void**>(&allocator));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_ID3D12GraphicsCommandList,
                              reinterpret_cast<void**>(&list));
    return list != nullptr;
  }
};

}  // namespace qvntest
