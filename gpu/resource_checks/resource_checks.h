// The small checks the colour codec and the run-time compiled helpers run before they create a
// view or record a command: device identity (seen through wrapper layers), format support and
// equality of resource descriptions. Each returns a result and never records or logs anything.
// Windows only (D3D12 types).
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>

#include "platform/seh/seh_support.h"

namespace qvn {

// Releases a held reference inside the guarded call and clears the member first.
template <typename T>
void ReleaseRef(T** object) {
  if (*object != nullptr) {
    T* held = *object;
    *object = nullptr;
    GuardedInvoke([&] { held->Release(); });
  }
}

// Adds a reference inside the guarded call; nothing for null.
inline void AddRefGuarded(IUnknown* object) {
  if (object != nullptr) GuardedInvoke([&] { object->AddRef(); });
}

// The resource's description, inside the guarded call; false (and a zeroed description) for a
// null resource or when GetDesc raised.
inline bool ReadDesc(ID3D12Resource* resource, D3D12_RESOURCE_DESC* desc) {
  *desc = {};
  return resource != nullptr && GuardedInvoke([&] { resource->GetDesc(desc); });
}

constexpr HRESULT kDxgiErrorUnsupported = static_cast<HRESULT>(0x887A0004);

// 0 when the object's device (GetDevice(IID_ID3D12Device)) is the expected device, seen
// through wrapper layers; E_INVALIDARG when either is missing or they differ; E_POINTER when the
// query succeeds without a device; the query's own failure otherwise. A query that raises counts
// as E_FAIL. Inside an intercepted evaluate the object's first answer is reused
// (intercept/canonical/device_answers.h).
HRESULT CheckDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* expected);
// The same check under the name the run-time compiled helpers use.
HRESULT CheckResourceDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* expected);

// 0 when the format supports Texture2D, shader load, typed UAVs and typed UAV stores;
// DXGI_ERROR_UNSUPPORTED otherwise; the device's failure when the query fails.
HRESULT CheckTypedUavFormatSupport(ID3D12Device* device, DXGI_FORMAT format);
// 0 when the format supports Texture2D and shader load.
HRESULT CheckShaderLoadFormatSupport(ID3D12Device* device, DXGI_FORMAT format);

// All eleven fields equal, compared in the order Dimension, Alignment, Width, Height,
// DepthOrArraySize, MipLevels, Format, SampleDesc.Count, SampleDesc.Quality, Layout, Flags.
bool ResourceDescsEqual(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b);

}  // namespace qvn
