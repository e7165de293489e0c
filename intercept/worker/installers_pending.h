// Functions the discovery worker calls whose subsystems are not in the module yet. Each has its
// final name; installers_pending.cpp holds stand-ins that install nothing until the owning
// subsystem provides the real one.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

// Hands the resource tags over to the external feeder (Streamline installers).
bool InstallResourceTagHandoff();

// The entry-kind bit of an NGX export name: 1 CreateFeature, 2 EvaluateFeature, 4 ReleaseFeature,
// 8 EvaluateFeature_C (D3D11, D3D12 and Vulkan names, compared exactly); 0 for any other name and
// for an ordinal (a pointer below 0x10000).
uint32_t ClassifyNgxEntryName(const char* name);

// Direct3D 11 provider slots armed by either path.
extern std::atomic<int32_t> D3D11ProvidersArmed;

// True when the current hook generation holds at least one hooked export set.
bool CurrentHookGenerationHasHookedExportSet();

}  // namespace qvn
