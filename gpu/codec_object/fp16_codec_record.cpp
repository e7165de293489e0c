// The codec's recording operations: the record-time contract every record operation runs first.
// Every call into the command list runs inside the guarded call.
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resource_checks/resource_checks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
}  // namespace

HRESULT Fp16Codec::CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned) {
  if (!IsReady()) return Fail("record before Ensure", kNotReady);
  D3D12_RESOURCE_DESC expected = game_desc_;
  if (owned) {
    if (!read_only_ || resource != original_) return Fail("owned input identity", E_INVALIDARG);
    expected.Width = display_width_;
    expected.Height = display_height_;
  }
  D3D12_RESOURCE_DESC desc{};
  if (list == nullptr || resource == nullptr || !GuardedInvoke([&] { resource->GetDesc(&desc); }) ||
      !ResourceDescsEqual(desc, expected) || CheckDeviceIdentity(resource, device_) != S_OK) {
    return Fail("record resource arguments", E_INVALIDARG);
  }
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); }) ||
      (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Fail("command-list type", E_INVALIDARG);
  }
  HRESULT hr = kEFail;
  void* obtained = nullptr;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &obtained); })) hr = kEFail;
  if (FAILED(hr)) return Fail("command-list device", hr);
  if (obtained == nullptr) return Fail("command-list device", E_POINTER);
  ID3D12Device* list_device = static_cast<ID3D12Device*>(obtained);
  GuardedInvoke([&] { list_device->Release(); });
  if (list_device != device_) return Fail("command-list device identity", E_INVALIDARG);
  return S_OK;
}

}  // namespace qvn
