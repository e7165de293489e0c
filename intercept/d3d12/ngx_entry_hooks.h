// The Direct3D 12 NGX entry-hook installer as the process runs it: the installer of
// intercept/ngx_provider/ over the process's gate, HookInstallLock, discovery, pin and hook
// transaction, with the 32 entry thunks of ngx/thunks/ as detours.
#pragma once

#include <windows.h>

namespace qvn {

// Installs what discovery finds. True when a new hook generation was committed or every
// discovered group was already hooked; after an aborted or failed attempt, whether any export set
// was hooked before the call; false when the gate refuses.
bool InstallD3D12NativeNgxEntryHooks();

// True when `module` has hooks in force: an armed Vulkan provider slot holds it, or it has a
// hooked export set of the current generation whose commit is fully recorded while interception
// is ARMED.
bool IsProviderModuleHooked(HMODULE module);

// True for one of the published targets of a Direct3D 12 provider slot of the current
// generation, or one of the entry targets of a Direct3D 11 provider slot.
bool IsPublishedProviderEntry(const void* address);

}  // namespace qvn
