// What arming calls beyond its own code: the installers of the first installation and the
// early-load policy (the Direct3D 11 installers are in intercept/d3d11/d3d11_installers.h). The definitions in arming_installers.cpp are placeholders that do nothing
// until the owning subsystems provide these functions.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qvn {

enum class LoaderImportPatchMode : uint32_t {
  normal = 0,  // all five loader names
  vulkan = 1,  // GetProcAddress only
};
// The number of import slots patched.
uint32_t PatchModuleLoaderImports(HMODULE module, LoaderImportPatchMode mode);
void PatchLoaderImportsInProcess();

bool RecoverStreamlineNativeInterface();
bool InstallDlssgObservers();
bool InstallVulkanNativeNgxHooks();

void ApplyEarlyLoadPolicy();

}  // namespace qvn
