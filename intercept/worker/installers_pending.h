// Functions the discovery worker calls whose subsystems are not in the module yet, each under its
// final name (installers_pending.cpp holds stand-ins that install nothing until the owning
// subsystem provides the real one), and the hook-generation test of the worker's settled rule.
#pragma once

#include <atomic>
#include <cstdint>

// ClassifyNgxEntryName, which the loader hooks use beside these.
#include "intercept/ngx_provider/provider_slots.h"

namespace qvn {

// The Streamline tag observers' installer (control/streamline/).
bool InstallResourceTagHandoff();

// Direct3D 11 provider slots armed by either path.
extern std::atomic<int32_t> D3D11ProvidersArmed;

// True when the current generation of the Direct3D 12 hook-generation table holds at least one
// hooked export set (one half of the discovery worker's settled rule).
bool CurrentHookGenerationHasHookedExportSet();

}  // namespace qvn
