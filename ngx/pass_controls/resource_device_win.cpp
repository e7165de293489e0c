// The Windows device comparison of the UI-bundle check: the devices of two resources share one
// underlying COM identity. Every call into the resources is guarded.
#include <windows.h>
#include <d3d12.h>

#include "intercept/canonical/com_unwrap.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

ID3D12Device* DeviceOf(ID3D12Resource* resource) {
  ID3D12Device* device = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = resource->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device)); })) {
    return nullptr;  // a reference handed back before the fault is not trusted
  }
  return SUCCEEDED(hr) ? device : nullptr;
}

void ReleaseDevice(ID3D12Device* device) {
  if (device != nullptr) GuardedInvoke([&] { device->Release(); });
}

bool SameDevice(ID3D12Resource* a, ID3D12Resource* b) {
  if (a == nullptr || b == nullptr) return false;
  ID3D12Device* da = DeviceOf(a);
  ID3D12Device* db = DeviceOf(b);
  const bool same = da != nullptr && db != nullptr && IsSameUnderlyingObject(da, db);
  ReleaseDevice(da);
  ReleaseDevice(db);
  return same;
}

struct InstallSameDevice {
  InstallSameDevice() { ResourceSameDevice.store(&SameDevice); }
} install_same_device;

}  // namespace

}  // namespace qvn
