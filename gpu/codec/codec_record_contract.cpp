// The record-time contract every record operation of the colour codec runs first, and the role
// names.
#include <windows.h>

#include "gpu/codec/codec_role.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/resource_checks/resource_checks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {
// Win32 error 21, ERROR_NOT_READY, in HRESULT form.
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
}  // namespace

const char* CodecRoleName(uint32_t role) {
  switch (role) {
    case 0: return "input";
    case 1: return "performance-active-input";
    case 2: return "output";
    default: return "unknown";
  }
}

// Checks run from codec state to resource to command list, and the first failure returns through
// Fail with its own stage text. Nothing is recorded into the list.
HRESULT Fp16Codec::CheckRecordContract(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, bool owned) {
  if (!IsReady()) return Fail("record before Ensure", kNotReady);
  UINT64 expected_width = game_desc_.Width;
  UINT expected_height = game_desc_.Height;
  // An owned input must be the very resource in original_, on a read-only codec. Only the expected
  // width and height change to the display size; the other description fields must still equal
  // those of game_desc_.
  if (owned) {
    if (!read_only_ || resource == nullptr || resource != original_) return Fail("owned input identity", E_INVALIDARG);
    expected_width = display_width_;
    expected_height = display_height_;
  }
  if (list == nullptr || resource == nullptr) return Fail("record resource arguments", E_INVALIDARG);
  D3D12_RESOURCE_DESC d{};
  if (!GuardedInvoke([&] { resource->GetDesc(&d); })) return Fail("record resource arguments", E_INVALIDARG);
  const D3D12_RESOURCE_DESC& s = game_desc_;
  if (d.Dimension != s.Dimension || d.Alignment != s.Alignment || d.Width != expected_width ||
      d.Height != expected_height || d.DepthOrArraySize != s.DepthOrArraySize || d.MipLevels != s.MipLevels ||
      d.Format != s.Format || d.SampleDesc.Count != s.SampleDesc.Count ||
      d.SampleDesc.Quality != s.SampleDesc.Quality || d.Layout != s.Layout || d.Flags != s.Flags ||
      CheckDeviceIdentity(resource, device_) != S_OK) {
    return Fail("record resource arguments", E_INVALIDARG);
  }
  // Starts as a type the test below refuses, so only a type actually read from the list can pass.
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); }) ||
      (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Fail("command-list type", E_INVALIDARG);
  }
  // GetDevice hands out a counted reference, so each path below that received a pointer releases
  // it exactly once.
  void* list_device = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = list->GetDevice(IID_ID3D12Device, &list_device); })) hr = E_FAIL;
  if (FAILED(hr) || list_device == nullptr) {
    if (list_device != nullptr) {
      auto* held = static_cast<IUnknown*>(list_device);
      GuardedInvoke([&] { held->Release(); });
    }
    // A success code with a null device becomes E_INVALIDARG, so the caller cannot mistake this
    // exit for S_OK.
    return Fail("command-list device", FAILED(hr) ? hr : E_INVALIDARG);
  }
  // Compared before the release, while the reference is still held.
  const bool same = list_device == device_;
  auto* held = static_cast<IUnknown*>(list_device);
  GuardedInvoke([&] { held->Release(); });
  if (!same) return Fail("command-list device identity", E_INVALIDARG);
  return S_OK;
}

}  // namespace qvn
