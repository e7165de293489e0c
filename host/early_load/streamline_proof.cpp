#include "host/early_load/streamline_proof.h"

namespace qvn {
namespace {

bool IsExportOfModule(HMODULE module, const char* name) {
  FARPROC address = GetProcAddress(module, name);
  if (address == nullptr) return false;
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<const void*>(address), &info, sizeof info) != sizeof info) return false;
  if (info.State != MEM_COMMIT || info.AllocationBase != reinterpret_cast<void*>(module)) return false;
  if ((info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  const DWORD kind = info.Protect & 0xFF;
  return kind == PAGE_EXECUTE || kind == PAGE_EXECUTE_READ || kind == PAGE_EXECUTE_READWRITE ||
         kind == PAGE_EXECUTE_WRITECOPY;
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
