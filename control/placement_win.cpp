// The Windows side of the placement decision: the process-wide words it reads and the device of a
// colour resource (the reported device of device_answers.h: guarded, no reference kept, the
// resource keeps its device alive).
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "control/placement.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/competing_provider.h"
#include "ngx/features/evaluate_routing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

ID3D12Device* DeviceOfResource(ID3D12Resource* resource) {
  return static_cast<ID3D12Device*>(ReportedDeviceOrNull(resource));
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
