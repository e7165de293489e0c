// The Vulkan NGX hook installer as the process runs it, the Vulkan attachment gate, the
// resolver's initialisation-entry substitution and the test the loader waits use.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qvn {

// True when a slot was armed by this call or a Vulkan provider was armed before.
bool InstallVulkanNativeNgxHooks();

// Native Vulkan is on and a live Vulkan device pair exists, or the primary API is none or Vulkan
// with the Vulkan registration armed. Otherwise false, logging the DEFER line (first 8, then
// every 600th).
bool CanAttachVulkanNativeNgx(const char* entry_name);

// True when an armed Vulkan provider slot holds `module`.
bool IsVulkanProviderModuleHooked(HMODULE module);

// The initialisation thunk to hand to the game in place of a resolved Vulkan initialisation
// entry, or null to leave the genuine address. (The Vulkan path's resolver-first slot filling is
// not part of the module yet: every resolution keeps its genuine address.)
void* SubstituteVulkanInitEntry(HMODULE module, void* resolved_address, const char* name);

// The thunk of `slot` (0 to 15) for one entry kind (VulkanEntryKind); null for anything else.
void* GetVulkanNgxEntryThunk(size_t slot, uint32_t kind);

}  // namespace qvn
