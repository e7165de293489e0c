// Arming of interception: once per process, never under the loader lock. Also the process-wide
// export resolver every installer resolves exports through, and the genuine loader entries.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "intercept/hook_mode.h"

namespace qvn {

// Arms interception for this process; every call after the first returns at once. Callers
// ignore the outcome (it is in StandaloneArmState and InterceptionState). The Direct3D 12 entry
// hooks of the first installation are installed by the discovery worker's first pass, not on
// the calling thread (on it only when the worker cannot be started).
void ArmStandaloneProvider();

// Pins this module for the life of the process; true once pinned. A failure leaves it unpinned
// so that a later call tries again. Every installer requires it.
bool PinAddonModule();

// The function through which every installer resolves exports: null until arming found
// kernel32, then ResolveExport.
using ExportResolverFn = FARPROC (*)(HMODULE module, const char* name);
extern std::atomic<ExportResolverFn> ExportResolver;

// A plain GetProcAddress through this module's own import (not through any patched one).
FARPROC ResolveExport(HMODULE module, const char* name);

// The genuine loader entries of kernel32, resolved at arming (null before, or when absent).
struct GenuineLoaderEntryTable {
  std::atomic<FARPROC(WINAPI*)(HMODULE, LPCSTR)> GetProcAddress{nullptr};
  std::atomic<HMODULE(WINAPI*)(LPCSTR)> LoadLibraryA{nullptr};
  std::atomic<HMODULE(WINAPI*)(LPCWSTR)> LoadLibraryW{nullptr};
  std::atomic<HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD)> LoadLibraryExA{nullptr};
  std::atomic<HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD)> LoadLibraryExW{nullptr};
};
extern GenuineLoaderEntryTable GenuineLoaderEntries;

// True once PinAddonModule succeeded.
bool IsAddonModulePinned();

// GetTickCount64 when arming began, 0 before (the early-load policy's Auto window counts from it).
extern std::atomic<uint64_t> StandaloneArmTick;

}  // namespace qvn
