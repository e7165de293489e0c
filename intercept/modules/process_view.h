// The view of the own process that the module reader and the export inventory work through.
// Platform-neutral: the Windows layer (module_system_win.h) implements it with ReadProcessMemory,
// VirtualQuery and the loader; tests implement it over crafted byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvn {

using ModuleHandle = void*;

// Memory-region values as VirtualQuery reports them.
constexpr std::uint32_t kMemCommit = 0x1000;
constexpr std::uint32_t kMemImage = 0x1000000;
constexpr std::uint32_t kPageNoAccess = 0x01;
constexpr std::uint32_t kPageExecute = 0x10;
constexpr std::uint32_t kPageExecuteRead = 0x20;
constexpr std::uint32_t kPageExecuteReadWrite = 0x40;
constexpr std::uint32_t kPageExecuteWriteCopy = 0x80;
constexpr std::uint32_t kPageGuard = 0x100;

struct MemoryRegionInfo {
  std::uintptr_t base_address = 0;
  std::uintptr_t allocation_base = 0;
  std::size_t region_size = 0;
  std::uint32_t state = 0;
  std::uint32_t protect = 0;
  std::uint32_t type = 0;
};

class ProcessView {
 public:
  virtual ~ProcessView() = default;

  // Copies up to `size` bytes at `address` of the own process into `buffer` and reports how many
  // were copied. Never faults on unmapped or protected memory. Callers go through
  // ReadProcessBlock, which adds the argument and full-length checks.
  virtual bool ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) = 0;

  // The region that contains `address`; false when the query fails.
  virtual bool QueryRegion(std::uintptr_t address, MemoryRegionInfo* info) = 0;

  // The loader's base and image size of a module; false when the module is unknown.
  virtual bool QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) = 0;

  // Takes one loader reference on the module that contains `address` and returns its handle, or
  // null without taking one.
  virtual ModuleHandle ReferenceModuleFromAddress(std::uintptr_t address) = 0;

  // Gives back one loader reference.
  virtual void ReleaseModule(ModuleHandle module) = 0;

  // The loader's resolution of an exported name; 0 when unresolved. A forwarded export is followed
  // only into modules already loaded (ExportLookupStaysInLoadedModules): the resolution never
  // loads a module.
  virtual std::uintptr_t ResolveExport(ModuleHandle module, const char* name) = 0;

  // Takes one loader reference on the already loaded module of this file name (as a forwarder
  // names it) and returns its handle; null, without loading anything, when none is loaded.
  virtual ModuleHandle ReferenceLoadedModule(const char* /*file_name*/) { return nullptr; }

  // The module's file path in normalised form; false when it cannot be read or normalised.
  virtual bool GetModulePath(ModuleHandle module, std::wstring* path) = 0;
};

// Reads exactly `size` bytes at `address` into `buffer`. True for size 0; false for a null
// address or buffer, a range that wraps past the top of the address space, a failed read or a
// short read.
bool ReadProcessBlock(ProcessView& view, std::uintptr_t address, void* buffer, std::size_t size);

}  // namespace qvn
