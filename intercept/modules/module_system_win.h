// The module reader's view of the real process and the path and enumeration calls of module
// discovery: ReadProcessMemory and VirtualQuery on the own process, the loader's module list,
// file names and references. Windows only.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "intercept/modules/module_rules.h"
#include "intercept/modules/process_view.h"

namespace qvn {

// The own process through ReadProcessMemory, VirtualQuery, K32GetModuleInformation,
// GetModuleHandleExW (from an address or a loaded module's name), FreeLibrary and GetProcAddress
// (through ResolveExportInLoadedModules). Stateless.
class Win32ProcessView : public ProcessView {
 public:
  bool ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) override;
  bool QueryRegion(std::uintptr_t address, MemoryRegionInfo* info) override;
  bool QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) override;
  ModuleHandle ReferenceModuleFromAddress(std::uintptr_t address) override;
  void ReleaseModule(ModuleHandle module) override;
  std::uintptr_t ResolveExport(ModuleHandle module, const char* name) override;
  ModuleHandle ReferenceLoadedModule(const char* file_name) override;
  bool GetModulePath(ModuleHandle module, std::wstring* path) override;
};

// The process-wide instance.
Win32ProcessView& GetProcessView();

// The own process's mapped images read directly, without a system call per read (under Wine each
// ReadProcessMemory, and each K32GetModuleInformation with its reads of the loader's list, is a
// round trip to the server). Every read first checks, with VirtualQuery, that each page it
// touches is committed, readable and not a guard page (a guard page is never touched, so it stays
// armed), then copies inside the guarded read (GuardedCopy): a page that turns unreadable after
// the check faults into a failed read, never a crash. A module's base and size come from its
// mapped headers: the base must start an image allocation and the optional header's image size
// must end inside that same allocation. One instance serves one look at a module (it keeps the
// regions it queried); not shared between threads.
class MappedImageView : public Win32ProcessView {
 public:
  bool ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) override;
  bool QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) override;

 private:
  struct Region {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;  // exclusive; 0 for an unused slot
    bool readable = false;
  };
  // The region around `address` (from the cache, else queried and cached); false when the query
  // fails.
  bool RegionAt(std::uintptr_t address, Region* region);

  static constexpr std::size_t kCachedRegions = 4;
  Region regions_[kCachedRegions];
  std::size_t next_slot_ = 0;
};

// True when the loader may be asked for any export of the module: its headers read and its
// export tables are sound (CheckExportTablesForLookup), read directly from its mapped image
// (MappedImageView). The loader's own lookup trusts those tables, so a module of the process that
// nothing else is known of is checked first; a module whose pages cannot be read is refused.
bool ExportTablesSoundForLookup(ModuleHandle module);

// The loader's lookup of `name` in `module` through `lookup` (GetProcAddress or the program's
// export resolver), asked only when it loads no module: a forwarded export is followed, by
// reading the tables directly from the mapped images (MappedImageView), only into modules
// already loaded, each held by a reference across the
// lookup (ExportLookupStaysInLoadedModules); otherwise 0, as for a name that is not exported.
// The caller has checked the module's own export tables; the lookup runs guarded.
using LoaderExportLookup = FARPROC (*)(HMODULE module, const char* name);
std::uintptr_t ResolveExportInLoadedModules(ModuleHandle module, const char* name, LoaderExportLookup lookup);

// Module handles of the own process, ascending, without duplicates; or an error (the system's
// error of a failed call, 1237 when the list kept growing, 8 when it is too large).
ModuleEnumeration EnumerateProcessModules();

// The normalised Windows directory followed by "\System32\DriverStore\FileRepository\".
bool GetDriverStorePrefix(std::wstring* prefix);

// The module's file path, normalised.
bool GetModulePath(ModuleHandle module, std::wstring* path);

// '/' to '\', the system's full path, extended-length prefixes removed, trailing backslashes
// removed while the path is longer than 3 characters.
bool NormalizeModulePath(std::wstring_view path, std::wstring* normalized);

}  // namespace qvn
