// The Windows device comparison of the UI-bundle check: the devices of two resources share one
// underlying COM identity. Every call into the resources is guarded.
#include <windows.h>
#include <d3d12.h>

#include "intercept/canonical/device_answers.h"
#include "ngx/pass_controls/pass_controls.h"

namespace qvn {

namespace {

bool SameDevice(ID3D12Resource* a, ID3D12Resource* b) {
  return ReportSameDevice(a, b);
}

struct InstallSameDevice {
  InstallSameDevice() { ResourceSameDevice.store(&SameDevice); }
} install_same_device;

}  // namespace

}  // namespace qvn
