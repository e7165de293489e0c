#include "gpu/codec_object/codec_inputs.h"

#include "intercept/canonical/com_unwrap.h"
#include "platform/seh/seh_support.h"

namespace qvn::codec_inputs {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);

// The codec's root signature, version 1.0: a table of four SRVs t0..t3 (space 0, offsets
// appended), a table of one UAV u0, 17 root constants at b0; no samplers, no flags, every
// parameter visible to all stages. A container with one RTS0 chunk and its checksum.
constexpr uint8_t kCodecRootSignature[172] = {
    0x44, 0x58, 0x42, 0x43, 0x17, 0x0A, 0xAC, 0x2B, 0x6B, 0xC6, 0x16, 0x2B, 0x94, 0x0E, 0x55, 0xD9,
    0x4C, 0x47, 0xBB, 0x3B, 0x01, 0x00, 0x00, 0x00, 0xAC, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x24, 0x00, 0x00, 0x00, 0x52, 0x54, 0x53, 0x30, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x03, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x74, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00,
};

HRESULT FormatSupport(ID3D12Device* device, DXGI_FORMAT format, D3D12_FEATURE_DATA_FORMAT_SUPPORT* data) {
  *data = {};
  data->Format = format;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, data, sizeof(*data)); })) {
    return kEFail;
  }
  return hr;
}

}  // namespace

HRESULT CheckDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* device) {
  if (object == nullptr || device == nullptr) return E_INVALIDARG;
  void* reported = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] { hr = object->GetDevice(IID_ID3D12Device, &reported); })) {
    ReleaseComReference(reported);
    return kEFail;
  }
  if (FAILED(hr)) {
    ReleaseComReference(reported);
    return hr;
  }
  if (reported == nullptr) return E_POINTER;
  const bool same = IsSameUnderlyingObject(reported, device);
  ReleaseComReference(reported);
  return same ? S_OK : E_INVALIDARG;
}

HRESULT CheckTypedUavFormatSupport(ID3D12Device* device, DXGI_FORMAT format) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data;
  const HRESULT hr = FormatSupport(device, format, &data);
  if (FAILED(hr)) return hr;
  const UINT need1 = D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_LOAD |
                     D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW;
  const bool ok = (data.Support1 & need1) == need1 && (data.Support2 & D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE) != 0;
  return ok ? S_OK : static_cast<HRESULT>(0x887A0004);
}

HRESULT CheckShaderLoadFormatSupport(ID3D12Device* device, DXGI_FORMAT format) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data;
  const HRESULT hr = FormatSupport(device, format, &data);
  if (FAILED(hr)) return hr;
  const UINT need1 = D3D12_FORMAT_SUPPORT1_TEXTURE2D | D3D12_FORMAT_SUPPORT1_SHADER_LOAD;
  return (data.Support1 & need1) == need1 ? S_OK : static_cast<HRESULT>(0x887A0004);
}

bool ResourceDescsEqual(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Dimension == b.Dimension && a.Alignment == b.Alignment && a.Width == b.Width && a.Height == b.Height &&
         a.DepthOrArraySize == b.DepthOrArraySize && a.MipLevels == b.MipLevels && a.Format == b.Format &&
         a.SampleDesc.Count == b.SampleDesc.Count && a.SampleDesc.Quality == b.SampleDesc.Quality &&
         a.Layout == b.Layout && a.Flags == b.Flags;
}

const uint8_t* CodecRootSignature(size_t* size) {
  *size = sizeof(kCodecRootSignature);
  return kCodecRootSignature;
}

bool CodecProgramSourceFor(int program, CodecProgramSource* source) {
  // The program sources are not part of this tree yet.
  (void)program;
  *source = {};
  return false;
}

}  // namespace qvn::codec_inputs
