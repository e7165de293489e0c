// Demo probe under Wine: the codec's two serialised root signatures read back by the runtime's
// deserialiser and created on the real Direct3D 12 device.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <cstdio>

#include "gpu/codec/codec_root_signatures.h"

// Both signatures are tried even if the first one fails, and the exit status is 0 only when each
// was read and created.
int main() {
  ID3D12Device* device = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device)))) {
    std::printf("no Direct3D 12 device\n");
    return 1;
  }
  int failures = 0;
  const struct {
    const char* name;
    const qvn::CodecRootSignatureBlob& blob;
  } signatures[] = {{"codec", qvn::CodecRootSignature()}, {"Clean Velm", qvn::CleanVelmRootSignature()}};
  for (const auto& s : signatures) {
    ID3D12RootSignatureDeserializer* reader = nullptr;
    HRESULT hr = D3D12CreateRootSignatureDeserializer(s.blob.data(), s.blob.size(), IID_ID3D12RootSignatureDeserializer,
                                                      reinterpret_cast<void**>(&reader));
    // Both stay 0 when the blob can't be read, so the printed line then shows 0 parameters beside
    // the failing HRESULT.
    unsigned params = 0, constants = 0;
    if (SUCCEEDED(hr)) {
      const D3D12_ROOT_SIGNATURE_DESC* desc = reader->GetRootSignatureDesc();
      params = desc->NumParameters;
      // The constants are looked for at index 2, which is touched only when there are exactly
      // three parameters; for another count the printed number of constants is 0.
      if (params == 3) constants = desc->pParameters[2].Constants.Num32BitValues;
      reader->Release();
    }
    // Creation is attempted even when the deserialiser refused the blob, so the output carries
    // both results.
    ID3D12RootSignature* signature = nullptr;
    const HRESULT created = device->CreateRootSignature(0, s.blob.data(), s.blob.size(), IID_ID3D12RootSignature,
                                                        reinterpret_cast<void**>(&signature));
    if (signature) signature->Release();
    std::printf("root signature %s: %zu bytes, deserialiser 0x%08lX (%u parameters, %u root constants), "
                "CreateRootSignature 0x%08lX\n",
                s.name, s.blob.size(), static_cast<unsigned long>(hr), params, constants,
                static_cast<unsigned long>(created));
    // A signature that fails in both ways counts once. The parameter and constant counts are
    // printed for the reader and don't influence the exit status.
    if (FAILED(hr) || FAILED(created)) ++failures;
  }
  device->Release();
  return failures == 0 ? 0 : 1;
}
