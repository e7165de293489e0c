// What the codec object takes from its neighbours: the shared Direct3D 12 resource checks, the
// codec's serialised 17-constant root signature and the sources of its programs. The functions
// here forward to the shared pieces; until those exist in a tree, they carry their own
// implementation of the same rules (see codec_inputs.cpp).
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstddef>
#include <cstdint>

namespace qvn::codec_inputs {

// 0 when the object's device is the expected device (seen through wrapper layers); E_INVALIDARG
// when either is missing or they differ; E_POINTER when the query succeeds without a device;
// the query's failure otherwise.
HRESULT CheckDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* device);
// 0 when the format supports Texture2D, shader load, typed UAVs and typed UAV stores.
HRESULT CheckTypedUavFormatSupport(ID3D12Device* device, DXGI_FORMAT format);
// 0 when the format supports Texture2D and shader load.
HRESULT CheckShaderLoadFormatSupport(ID3D12Device* device, DXGI_FORMAT format);
bool ResourceDescsEqual(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b);

// The 17-constant root signature (172 bytes).
const uint8_t* CodecRootSignature(size_t* size);

struct CodecProgramSource {
  const char* text;    // without a terminating zero
  size_t length;
  const char* name;    // the source name passed to the compiler
  const char* entry;   // the entry point
};
constexpr int kProxyEncodeProgram = 0;
constexpr int kProxyDecodeProgram = 1;
// False when the tree carries no source for it.
bool CodecProgramSourceFor(int program, CodecProgramSource* source);

}  // namespace qvn::codec_inputs
