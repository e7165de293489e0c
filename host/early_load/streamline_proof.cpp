/*
 * Resolves each export through the loader, then asks VirtualQuery which allocation holds the
 * address, so that a name which merely resolves is not enough.
 */
#include "host/early_load/streamline_proof.h"

#include "platform/hook/page_protection_win.h"

namespace qvn {
namespace {

bool IsExportOfModule(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  // A forwarded export resolves into another module, so its allocation base differs from `module`
  // and it is refused here.
  if (info.State != MEM_COMMIT || info.AllocationBase != reinterpret_cast<void*>(module)) return false;
  return hook::IsExecutableProtection(info.Protect);
}

}  // namespace

bool ProveStreamlineInterposer(HMODULE module) {
  if (module == nullptr) return false;
  const DWORD saved_error = GetLastError();
  const bool proven = IsExportOfModule(module, "slGetNewFrameToken") && IsExportOfModule(module, "slGetFeatureFunction");
  SetLastError(saved_error);
  return proven;
}

}  // namespace qvn
