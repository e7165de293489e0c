// Placeholders for the functions of arming_installers.h whose subsystems are not in the module
// yet: each does nothing and reports that nothing was installed.
#include "intercept/arming_installers.h"

namespace qvn {

bool PatchModuleLoaderImports(HMODULE, LoaderImportPatchMode) { return false; }
void PatchLoaderImportsInProcess() {}

void InstallD3D11CreationObservers() {}
bool RecoverStreamlineNativeInterface() { return false; }
bool InstallDlssgObservers() { return false; }
bool InstallVulkanNativeNgxHooks() { return false; }

void ApplyEarlyLoadPolicy() {}

}  // namespace qvn
