// The codec's two serialised root signatures against the real Direct3D 12 runtime under Wine
// (vkd3d): byte-identical to what D3D12SerializeRootSignature makes of the same layout, read back
// by the runtime's deserialiser as that layout, and accepted by CreateRootSignature.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/codec/codec_root_signatures.h"

namespace qvn {
namespace {

// One expected layout. The blob is held by reference, and the number of 32-bit root constants is
// the only thing in which the two cases differ; the rest of the layout is fixed in
// SerializeWithRuntime.
struct Signature {
  const char* name;
  const CodecRootSignatureBlob& blob;
  UINT constants;
};

const Signature kSignatures[] = {
    {"codec", CodecRootSignature(), 17},
    {"Clean Velm", CleanVelmRootSignature(), 23},
};

// Gives the bytes the runtime makes of the expected layout: root parameter 0 is the SRV table, 1
// the UAV table and 2 the constants. The result is empty when serialising fails, which the caller
// notices through its size assertion.
std::vector<uint8_t> SerializeWithRuntime(UINT constants) {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  // Four SRVs from register 0 on, so t0 to t3 in space 0. Append places a range directly after the
  // one before it; as the sole range of its table, this one starts at offset 0.
  ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 4, 0, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
  ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
  D3D12_ROOT_PARAMETER params[3] = {};
  params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  params[0].DescriptorTable = {1, &ranges[0]};
  params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  params[1].DescriptorTable = {1, &ranges[1]};
  params[1].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Register b0 in space 0. A descriptor table costs one DWORD of the root signature and each
  // constant another, so the layouts take 1 + 1 + 17 = 19 and 1 + 1 + 23 = 25 of the 64 that
  // Direct3D 12 allows.
  params[2].Constants = {0, 0, constants};
  params[2].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  D3D12_ROOT_SIGNATURE_DESC desc = {3, params, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ID3DBlob* blob = nullptr;
  ID3DBlob* error = nullptr;
  std::vector<uint8_t> out;
  // The version is written into the serialised bytes, so the comparison holds only for version
  // 1.0, which is also the version of the structures filled in above.
  if (SUCCEEDED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &error)) && blob) {
    const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
    // The bytes are copied out here because the buffer belongs to the blob and goes away with its
    // release.
    out.assign(p, p + blob->GetBufferSize());
  }
  if (blob) blob->Release();
  if (error) error->Release();
  return out;
}

TEST(CodecRootSignatureD3D12Test, BlobsEqualTheRuntimeSerialisationOfTheLayout) {
  for (const Signature& s : kSignatures) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> runtime = SerializeWithRuntime(s.constants);
    // Fatal on a mismatch, since the comparison below reads this many bytes from the runtime's
    // buffer whatever its real length.
    ASSERT_EQ(runtime.size(), kCodecRootSignatureSize);
    EXPECT_EQ(0, std::memcmp(runtime.data(), s.blob.data(), kCodecRootSignatureSize));
  }
}

TEST(CodecRootSignatureD3D12Test, DeserialiserReadsTheLayoutAndTheDeviceAcceptsIt) {
  ID3D12Device* device = nullptr;
  ASSERT_TRUE(SUCCEEDED(
      D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device))));
  for (const Signature& s : kSignatures) {
    SCOPED_TRACE(s.name);
    ID3D12RootSignatureDeserializer* reader = nullptr;
    ASSERT_TRUE(SUCCEEDED(D3D12CreateRootSignatureDeserializer(s.blob.data(), s.blob.size(),
                                                               IID_ID3D12RootSignatureDeserializer,
                                                               reinterpret_cast<void**>(&reader))));
    // The description and the arrays it points to belong to the reader, so the reader is released
    // only after the last check that uses them.
    const D3D12_ROOT_SIGNATURE_DESC* desc = reader->GetRootSignatureDesc();
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->NumParameters, 3u);
    EXPECT_EQ(desc->NumStaticSamplers, 0u);
    EXPECT_EQ(desc->Flags, D3D12_ROOT_SIGNATURE_FLAG_NONE);
    // Indexed by root parameter: the SRV table must come first and the UAV table second, because a
    // program binds its tables by that index.
    const D3D12_DESCRIPTOR_RANGE_TYPE types[2] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, D3D12_DESCRIPTOR_RANGE_TYPE_UAV};
    const UINT counts[2] = {4, 1};
    for (int i = 0; i < 2; ++i) {
      const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
      EXPECT_EQ(p.ParameterType, D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE);
      EXPECT_EQ(p.ShaderVisibility, D3D12_SHADER_VISIBILITY_ALL);
      // Fatal, because the next statement reads the first range through the pointer.
      ASSERT_EQ(p.DescriptorTable.NumDescriptorRanges, 1u);
      const D3D12_DESCRIPTOR_RANGE& r = p.DescriptorTable.pDescriptorRanges[0];
      EXPECT_EQ(r.RangeType, types[i]);
      EXPECT_EQ(r.NumDescriptors, counts[i]);
      EXPECT_EQ(r.BaseShaderRegister, 0u);
      EXPECT_EQ(r.RegisterSpace, 0u);
      EXPECT_EQ(r.OffsetInDescriptorsFromTableStart, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND);
    }
    const D3D12_ROOT_PARAMETER& c = desc->pParameters[2];
    EXPECT_EQ(c.ParameterType, D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS);
    EXPECT_EQ(c.ShaderVisibility, D3D12_SHADER_VISIBILITY_ALL);
    EXPECT_EQ(c.Constants.ShaderRegister, 0u);
    EXPECT_EQ(c.Constants.RegisterSpace, 0u);
    EXPECT_EQ(c.Constants.Num32BitValues, s.constants);
    reader->Release();

    ID3D12RootSignature* signature = nullptr;
    // The device gets the same bytes the reader parsed. Node mask 0 is the single-adapter case.
    EXPECT_EQ(S_OK, device->CreateRootSignature(0, s.blob.data(), s.blob.size(), IID_ID3D12RootSignature,
                                                reinterpret_cast<void**>(&signature)));
    if (signature) signature->Release();
  }
  device->Release();
}

}  // namespace
}  // namespace qvn
