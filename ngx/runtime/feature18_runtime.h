// The feature-18 runtime through which every feature-18 create, evaluate and release of the
// add-on goes, bound once per process on one of two routes:
//
//  - route 1, "native game-core": the game's own hooked provider (a D3D12 provider slot of the
//    current hook generation) already initialised NGX; its capability parameters are asked for
//    once per bring-up and its genuine CreateFeature, EvaluateFeature and ReleaseFeature entries
//    are called. The provider creates a new capability map on every call and the caller owns it:
//    the binding keeps the one it got, checks before each later use that it still reads as it did
//    when bound (never by comparing addresses with another call's map), and frees it through the
//    provider's DestroyParameters when the route ends (a switch to route 2, or the module's
//    unload). The bound device is held with a reference and compared by COM identity;
//  - route 2, "isolated compatibility runtime": nvngx_dlssnr.dll and the bridge module
//    quorvane-nvngx.dll are loaded from this module's folder, NGX is initialised through the
//    bridge, the bridge is bound to the runtime's feature entries, and a private NgxParameterMap
//    is filled with the runtime's capability parameters.
//
// Callers serialise the operations (the evaluate routes hold GpuLock). Windows only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ngx/isolated/isolated_call.h"
#include "ngx/parameter_map.h"

namespace qvn {

// The feature-pair engine may route its calls through the runtime entries. Set by a binding and
// by RearmFeature18Runtime; nothing clears it.
extern std::atomic<uint32_t> Feature18RuntimeReady;
// Neural graphs the evaluate routes made live; a route switch is allowed only while it is 0.
extern std::atomic<uint32_t> NeuralGraphCreationCount;

// Route 2's fixed values.
constexpr unsigned long long kFeature18ApplicationId = 0x876232C;
constexpr uint32_t kFeature18SdkVersion = 0x15;

// `slot` is the caller's provider slot (the Direct3D 11 path passes -2 and forces route 2).
bool EnsureFeature18Runtime(intptr_t slot, bool force_isolated, ID3D12GraphicsCommandList* command_list);
// Moves a route-1 binding to route 2 after 0xBAD0000B from a feature-18 create; true when the new
// binding is ready.
bool SwitchFeature18ToIsolatedRuntime(intptr_t slot, ID3D12GraphicsCommandList* command_list,
                                      uint32_t create_result);
void RearmFeature18Runtime();

// The module is being unloaded (never called at process exit, when the provider may already be
// gone): route 1's capability map is taken out of the binding and destroyed through the provider,
// guarded, while the provider still holds its DestroyParameters entry.
void ReleaseFeature18RuntimeAtDetach();

// The allocation of the private map (a seam for tests: a null result is an allocation failure).
using PrivateMapAllocator = NgxParameterMap* (*)();
extern std::atomic<PrivateMapAllocator> Feature18PrivateMapAllocator;

}  // namespace qvn
