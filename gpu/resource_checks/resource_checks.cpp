/*
 * Answers whether an object belongs to a device, whether a format has the needed capabilities and
 * whether two descriptions match. The two format checks share one guarded query and differ only in
 * the bits they demand. Results are returned as codes or a bool, and no state is kept here between
 * calls.
 */
#include "gpu/resource_checks/resource_checks.h"

#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/device_answers.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

HRESULT CheckDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* expected) {
  if (!object || !expected) return E_INVALIDARG;
  void* device = nullptr;
  const HRESULT hr = AskReportedDevice(object, &device);
  if (FAILED(hr)) return hr;
  // A bare pointer comparison would reject a wrapper that stands for the same device, so both
  // sides go through IsSameUnderlyingObject.
  return IsSameUnderlyingObject(device, expected) ? S_OK : E_INVALIDARG;
}

HRESULT CheckResourceDeviceIdentity(ID3D12DeviceChild* object, ID3D12Device* expected) {
  return CheckDeviceIdentity(object, expected);
}

namespace {

HRESULT QueryFormatSupport(ID3D12Device* device, DXGI_FORMAT format, D3D12_FEATURE_DATA_FORMAT_SUPPORT* data) {
  if (!device) return E_INVALIDARG;
  // The format is the query's input; the two support fields start empty so that no stale bit can
  // count as support.
  data->Format = format;
  data->Support1 = D3D12_FORMAT_SUPPORT1_NONE;
  data->Support2 = D3D12_FORMAT_SUPPORT2_NONE;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, data, sizeof(*data)); }))
    return E_FAIL;
  return hr;
}

}  // namespace

HRESULT CheckTypedUavFormatSupport(ID3D12Device* device, DXGI_FORMAT format) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{};
  const HRESULT hr = QueryFormatSupport(device, format, &data);
  if (FAILED(hr)) return hr;
  // Texture2D is 0x20, shader load 0x100 and the typed view 0x2000000, together 0x2000120. A
  // format with only 0x120 fails here, while CheckShaderLoadFormatSupport accepts it.
  constexpr uint32_t kNeed1 = uint32_t(D3D12_FORMAT_SUPPORT1_TEXTURE2D) | uint32_t(D3D12_FORMAT_SUPPORT1_SHADER_LOAD) |
                              uint32_t(D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW);
  constexpr uint32_t kNeed2 = uint32_t(D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE);
  static_assert(kNeed1 == 0x2000120 && kNeed2 == 0x80);
  if ((static_cast<uint32_t>(data.Support1) & kNeed1) != kNeed1) return kDxgiErrorUnsupported;
  if ((static_cast<uint32_t>(data.Support2) & kNeed2) != kNeed2) return kDxgiErrorUnsupported;
  return S_OK;
}

HRESULT CheckShaderLoadFormatSupport(ID3D12Device* device, DXGI_FORMAT format) {
  D3D12_FEATURE_DATA_FORMAT_SUPPORT data{};
  const HRESULT hr = QueryFormatSupport(device, format, &data);
  if (FAILED(hr)) return hr;
  constexpr uint32_t kNeed1 = uint32_t(D3D12_FORMAT_SUPPORT1_TEXTURE2D) | uint32_t(D3D12_FORMAT_SUPPORT1_SHADER_LOAD);
  static_assert(kNeed1 == 0x120);
  return (static_cast<uint32_t>(data.Support1) & kNeed1) == kNeed1 ? S_OK : kDxgiErrorUnsupported;
}

// Compares field by field because the structure can hold padding bytes, which a memcmp would
// compare too.
bool ResourceDescsEqual(const D3D12_RESOURCE_DESC& a, const D3D12_RESOURCE_DESC& b) {
  return a.Dimension == b.Dimension && a.Alignment == b.Alignment && a.Width == b.Width && a.Height == b.Height &&
         a.DepthOrArraySize == b.DepthOrArraySize && a.MipLevels == b.MipLevels && a.Format == b.Format &&
         a.SampleDesc.Count == b.SampleDesc.Count && a.SampleDesc.Quality == b.SampleDesc.Quality &&
         a.Layout == b.Layout && a.Flags == b.Flags;
}

}  // namespace qvn
