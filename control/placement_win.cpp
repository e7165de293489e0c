// The Windows side of the placement decision: the process-wide words it reads and the device of a
// colour resource (ID3D12Resource::GetDevice, guarded; the reference is given back at once, the
// resource keeps its device alive).
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "control/placement.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "intercept/competing_provider.h"
#include "ngx/features/evaluate_routing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

ID3D12Device* DeviceOfResource(ID3D12Resource* resource) {
  if (resource == nullptr) return nullptr;
  ID3D12Device* device = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = resource->GetDevice(__uuidof(ID3D12Device), reinterpret_cast<void**>(&device)); })) {
    return nullptr;  // a reference handed back before the fault is not trusted
  }
  if (FAILED(hr) || device == nullptr) return nullptr;
  GuardedInvoke([&] { device->Release(); });
  return device;
}

struct InstallDeviceLookup {
  InstallDeviceLookup() { ResourceDeviceLookup.store(&DeviceOfResource); }
} install_device_lookup;

}  // namespace

bool DecideAutoPlacement(NativeFeatureRecord* record, const NativeEvaluateCapture* capture, bool captured,
                         bool adopted_now, ID3D12GraphicsCommandList*, const FeederContractKeys* keys,
                         uint32_t marker_status, bool* genuine_only) {
  const PlacementWorld world{AddonInitState.load(), NeuralPipelineArmed.load(), LatchedCompetingProvider.load(),
                             DisplayEpoch.load(std::memory_order_acquire)};
  return DecidePlacement(world, record, capture, captured, adopted_now, keys, marker_status, genuine_only);
}

}  // namespace qvn
