// Which page protections let code run, for every check of "committed executable memory" (the
// hook engine's reach of a prologue, the hook installers' targets, the proof of a module's
// exports). Windows only.
#pragma once

#include <windows.h>

namespace qvn::hook {

// A MEMORY_BASIC_INFORMATION::Protect value of one of the four execute kinds, without PAGE_GUARD
// or PAGE_NOACCESS. Whether the region is committed is the caller's to check.
inline bool IsExecutableProtection(DWORD protect) {
  if (protect & (PAGE_GUARD | PAGE_NOACCESS)) return false;
  switch (protect & 0xFF) {
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return true;
    default: return false;
  }
}

}  // namespace qvn::hook
