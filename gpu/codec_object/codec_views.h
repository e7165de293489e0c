// The descriptor writes, the description read and the guarded release the codec object shares between its creation
// and its recording operations (internal to gpu/codec_object). The callers run them inside the
// guarded call.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resource_checks/resource_checks.h"
#include "platform/seh/seh_support.h"

namespace qvn::codec_views {

using ::qvn::ReadDesc;
using ::qvn::ReleaseRef;

inline D3D12_CPU_DESCRIPTOR_HANDLE Slot(D3D12_CPU_DESCRIPTOR_HANDLE start, UINT index, UINT step) {
  start.ptr += static_cast<SIZE_T>(index) * step;
  return start;
}

// A Texture2D SRV with one mip and the default component mapping.
inline void WriteTextureSrv(ID3D12Device* device, ID3D12Resource* resource, DXGI_FORMAT format,
                            D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = format;
  d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  d.Texture2D.MipLevels = 1;
  device->CreateShaderResourceView(resource, &d, dest);
}

// The raw buffer SRV of the exposure cache: R32_TYPELESS, 64 elements.
inline void WriteExposureSrv(ID3D12Device* device, ID3D12Resource* exposure, D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  D3D12_SHADER_RESOURCE_VIEW_DESC d{};
  d.Format = DXGI_FORMAT_R32_TYPELESS;
  d.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
  d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  d.Buffer.NumElements = static_cast<UINT>(kCodecExposureCacheBytes / 4);
  d.Buffer.Flags = D3D12_BUFFER_SRV_FLAG_RAW;
  device->CreateShaderResourceView(exposure, &d, dest);
}

// A Texture2D UAV without a counter.
inline void WriteTextureUav(ID3D12Device* device, ID3D12Resource* resource, DXGI_FORMAT format,
                            D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
  d.Format = format;
  d.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  device->CreateUnorderedAccessView(resource, nullptr, &d, dest);
}

// One transition on all subresources, and one unordered-access barrier, of a barrier batch.
inline CodecBarrier Transition(ID3D12Resource* resource, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
  return {resource, before, after, false};
}
inline CodecBarrier UavBarrier(ID3D12Resource* resource) {
  return {resource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, true};
}

}  // namespace qvn::codec_views
