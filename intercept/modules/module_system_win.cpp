#include "intercept/modules/module_system_win.h"

#include <windows.h>
#include <psapi.h>

#include <vector>

#include "intercept/modules/module_image.h"
#include "platform/seh/seh_support.h"

namespace qvn {

bool Win32ProcessView::ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) {
  SIZE_T copied = 0;
  const BOOL ok = ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), buffer, size, &copied);
  *bytes_read = copied;
  return ok != FALSE;
}

bool Win32ProcessView::QueryRegion(std::uintptr_t address, MemoryRegionInfo* info) {
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &mbi, sizeof(mbi)) < sizeof(mbi)) return false;
  info->base_address = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
  info->allocation_base = reinterpret_cast<std::uintptr_t>(mbi.AllocationBase);
  info->region_size = mbi.RegionSize;
  info->state = mbi.State;
  info->protect = mbi.Protect;
  info->type = mbi.Type;
  return true;
}

bool Win32ProcessView::QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) {
  MODULEINFO info{};
  if (!K32GetModuleInformation(GetCurrentProcess(), static_cast<HMODULE>(module), &info, sizeof(info))) return false;
  *base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
  *image_size = info.SizeOfImage;
  return true;
}

// The loader calls run inside the guarded call: they walk the tables of modules we do not trust
// (the export tables are validated before any lookup, but a module can change between the check
// and the call). A call that faults counts as failed.
ModuleHandle Win32ProcessView::ReferenceModuleFromAddress(std::uintptr_t address) {
  HMODULE module = nullptr;
  BOOL referenced = FALSE;
  if (!GuardedInvoke([&] {
        referenced = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(address),
                                        &module);
      }) ||
      !referenced) {
    return nullptr;
  }
  return module;
}

void Win32ProcessView::ReleaseModule(ModuleHandle module) {
  GuardedInvoke([module] { FreeLibrary(static_cast<HMODULE>(module)); });
}

std::uintptr_t Win32ProcessView::ResolveExport(ModuleHandle module, const char* name) {
  return ResolveExportInLoadedModules(module, name, &::GetProcAddress);
}

// GetModuleHandleExA by name finds a loaded module by its file name, as the loader finds the
// module a forwarder names, and never loads one.
ModuleHandle Win32ProcessView::ReferenceLoadedModule(const char* file_name) {
  HMODULE module = nullptr;
  BOOL referenced = FALSE;
  if (file_name == nullptr || !GuardedInvoke([&] { referenced = GetModuleHandleExA(0, file_name, &module); }) ||
      !referenced) {
    return nullptr;
  }
  return module;
}

bool Win32ProcessView::GetModulePath(ModuleHandle module, std::wstring* path) { return qvn::GetModulePath(module, path); }

Win32ProcessView& GetProcessView() {
  static Win32ProcessView view;
  return view;
}

bool ExportTablesSoundForLookup(ModuleHandle module) {
  if (module == nullptr) return false;
  bool sound = false;
  // The check reads through ReadProcessMemory and never faults; the guard only stops an
  // allocation failure of its table copies.
  GuardedInvoke([&] {
    Win32ProcessView& view = GetProcessView();
    ModuleImageHeaders headers;
    sound = ReadModuleHeaders(view, module, &headers) && CheckExportTablesForLookup(view, headers) == kExportTablesSound;
  });
  return sound;
}

std::uintptr_t ResolveExportInLoadedModules(ModuleHandle module, const char* name, LoaderExportLookup lookup) {
  if (module == nullptr || name == nullptr || lookup == nullptr) return 0;
  Win32ProcessView& view = GetProcessView();
  std::vector<ModuleHandle> held;
  FARPROC proc = nullptr;
  try {
    held.reserve(kMaxForwarderHops);
    ModuleImageHeaders headers;
    if (ReadModuleHeaders(view, module, &headers) && ExportLookupStaysInLoadedModules(view, headers, name, &held) &&
        !GuardedInvoke([&] { proc = lookup(static_cast<HMODULE>(module), name); })) {
      proc = nullptr;
    }
  } catch (...) {
    proc = nullptr;  // no memory for the walk: not resolved
  }
  for (auto it = held.rbegin(); it != held.rend(); ++it) view.ReleaseModule(*it);
  return reinterpret_cast<std::uintptr_t>(proc);
}

ModuleEnumeration EnumerateProcessModules() {
  return CollectModuleHandles([](ModuleHandle* buffer, std::uint32_t bytes, std::uint32_t* needed, std::uint32_t* error) {
    DWORD needed_bytes = 0;
    if (!K32EnumProcessModulesEx(GetCurrentProcess(), reinterpret_cast<HMODULE*>(buffer), bytes, &needed_bytes,
                                 LIST_MODULES_64BIT)) {
      *error = GetLastError();
      return false;
    }
    *needed = needed_bytes;
    return true;
  });
}

bool NormalizeModulePath(std::wstring_view path, std::wstring* normalized) {
  normalized->clear();
  std::wstring prepared;
  if (!PrepareModulePathForFullPath(path, &prepared)) return false;
  std::wstring full(512, L'\0');
  DWORD length = GetFullPathNameW(prepared.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0) return false;
  if (length >= full.size()) {
    // Too small: the call reported the size it needs, terminator included.
    if (length > kMaxModulePathLength) return false;
    full.assign(std::size_t{length} + 1, L'\0');
    length = GetFullPathNameW(prepared.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0 || length >= full.size()) return false;
  }
  full.resize(length);
  if (!FinishNormalizedModulePath(&full)) return false;
  *normalized = std::move(full);
  return true;
}

bool GetModulePath(ModuleHandle module, std::wstring* path) {
  path->clear();
  std::wstring buffer;
  bool complete = false;
  for (std::size_t size = 512; size <= kMaxPathBuffer; size *= 2) {
    buffer.assign(size, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(size));
    if (length == 0) return false;
    if (length < size && buffer[length] == L'\0' && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      complete = true;
      break;
    }
  }
  // A path still truncated at the largest buffer is normalised from an empty string, which fails.
  if (!complete) buffer.clear();
  return NormalizeModulePath(buffer, path);
}

bool GetDriverStorePrefix(std::wstring* prefix) {
  prefix->clear();
  std::wstring directory(512, L'\0');
  for (;;) {
    const UINT length = GetWindowsDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (length == 0 || length >= kMaxPathBuffer) return false;
    if (length < directory.size()) {
      directory.resize(length);
      break;
    }
    directory.assign(std::size_t{length} + 1, L'\0');
  }
  std::wstring normalized;
  if (!NormalizeModulePath(directory, &normalized)) return false;
  normalized.append(kDriverStoreSuffix);
  *prefix = std::move(normalized);
  return true;
}

}  // namespace qvn
