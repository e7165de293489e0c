/*
 * Puts the module reader's questions about the own process to Windows: memory, regions, module
 * sizes, paths, references and exports. One view uses the system's calls for all of this, while
 * the other copies directly from mapped images after checking every region it touches. An export
 * lookup walks the tables through the second view first and holds the modules it passes through
 * until the loader has answered. Reference, release and lookup calls run guarded, so a fault there
 * ends as a failed result. The path functions grow their buffers until the text fits and finish in
 * one shared normalisation.
 */
#include "intercept/modules/module_system_win.h"

#include <windows.h>
#include <psapi.h>

#include <vector>

#include "intercept/modules/module_image.h"
#include "platform/seh/guarded_read.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// ReadProcessMemory reports an unreadable address as a failed call instead of faulting here. The
// count is stored on both outcomes and starts from zero, so the caller finds a defined value after
// a failure too.
bool Win32ProcessView::ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) {
  SIZE_T copied = 0;
  const BOOL ok = ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), buffer, size, &copied);
  *bytes_read = copied;
  return ok != FALSE;
}

bool Win32ProcessView::QueryRegion(std::uintptr_t address, MemoryRegionInfo* info) {
  MEMORY_BASIC_INFORMATION mbi{};
  // VirtualQuery returns the number of bytes it filled in, 0 on failure. Anything short of the
  // whole structure is refused before `info` is written.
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
        // Without the flag that leaves the count unchanged, this call adds a reference to the
        // module. The caller owes a ReleaseModule for each non-null result.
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
  // The null test has to come first: GetModuleHandleExA takes a null name to mean the program's
  // own executable and would succeed. Flags of 0 add a reference, which the caller gives back
  // through ReleaseModule.
  if (file_name == nullptr || !GuardedInvoke([&] { referenced = GetModuleHandleExA(0, file_name, &module); }) ||
      !referenced) {
    return nullptr;
  }
  return module;
}

// The qualified name reaches the free function of the namespace; unqualified, the call would find
// this member again.
bool Win32ProcessView::GetModulePath(ModuleHandle module, std::wstring* path) { return qvn::GetModulePath(module, path); }

Win32ProcessView& GetProcessView() {
  static Win32ProcessView view;
  return view;
}

namespace {

bool IsReadableProtection(std::uint32_t protect) {
  // Guard is a modifier bit above the low byte, so it must be tested before the mask below drops
  // it. PAGE_READWRITE with PAGE_GUARD is 0x104; masked it would be 0x04 and pass as readable.
  if ((protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return false;
  switch (protect & 0xFFu) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      return true;
    default:
      return false;
  }
}

constexpr std::uint32_t kDosHeaderBytes = 64;
// Gives 80: 4 bytes of signature, 20 of file header and 56 into the optional header, a position
// that the 32-bit and 64-bit forms share.
constexpr std::uint32_t kNtImageSizeOffset = 24 + 56;  // signature, file header, SizeOfImage

}  // namespace

// Looks through the cached regions first and asks the system only on a miss. A cached answer is
// not refreshed, so a later change of protection is met by the guarded copy in ReadMemory, not
// here.
bool MappedImageView::RegionAt(std::uintptr_t address, Region* region) {
  for (const Region& cached : regions_) {
    if (cached.end != 0 && address >= cached.begin && address < cached.end) {
      *region = cached;
      return true;
    }
  }
  MEMORY_BASIC_INFORMATION mbi{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &mbi, sizeof(mbi)) < sizeof(mbi)) return false;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
  // Makes sure the reported region really contains the address, since ReadMemory computes its
  // chunk from the distance to the region's end.
  if (mbi.RegionSize == 0 || address < begin || address - begin >= mbi.RegionSize) return false;
  Region found;
  found.begin = begin;
  // A region that reaches the top of the address space ends one byte short of it.
  found.end = mbi.RegionSize > ~std::uintptr_t{0} - begin ? ~std::uintptr_t{0} : begin + mbi.RegionSize;
  // Free, reserved and protected regions are cached as well, marked unreadable, so a repeated read
  // there is refused without another query.
  found.readable = mbi.State == MEM_COMMIT && IsReadableProtection(mbi.Protect);
  regions_[next_slot_] = found;
  // Slots are reused in turn, 0, 1, 2, 3 and then 0 again, so the entry replaced is the one
  // queried longest ago.
  next_slot_ = (next_slot_ + 1) % kCachedRegions;
  *region = found;
  return true;
}

bool MappedImageView::ReadMemory(std::uintptr_t address, void* buffer, std::size_t size, std::size_t* bytes_read) {
  *bytes_read = 0;
  if (size == 0) return true;
  // Comparing size - 1 with the room above the address keeps the test itself from overflowing. The
  // subtraction cannot wrap, because a size of 0 has already returned.
  if (address == 0 || buffer == nullptr || size - 1 > ~std::uintptr_t{0} - address) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  // A read may span regions, so each round copies up to the end of the current one. For 0x30 bytes
  // at 0x1FF0 with a region ending at 0x2000, the first chunk is 0x10 and the second at most 0x20.
  // The count grows per chunk, so a failure midway still reports what was copied.
  while (done < size) {
    const std::uintptr_t at = address + done;
    Region region;
    if (!RegionAt(at, &region) || !region.readable) return false;
    std::size_t chunk = size - done;
    if (region.end - at < chunk) chunk = region.end - at;
    if (!GuardedCopy(out + done, reinterpret_cast<const void*>(at), chunk)) return false;
    done += chunk;
    *bytes_read = done;
  }
  return true;
}

bool MappedImageView::QueryModuleInformation(ModuleHandle module, std::uintptr_t* base, std::uint32_t* image_size) {
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(module);
  MEMORY_BASIC_INFORMATION first{};
  // The handle must be the very start of an image mapping. An address further inside the image has
  // a different allocation base and is refused.
  if (start == 0 || VirtualQuery(module, &first, sizeof(first)) < sizeof(first) || first.Type != MEM_IMAGE ||
      reinterpret_cast<std::uintptr_t>(first.AllocationBase) != start) {
    return false;
  }
  unsigned char dos[kDosHeaderBytes];
  if (!ReadProcessBlock(*this, start, dos, sizeof(dos))) return false;
  // Bytes 60 to 63 of the DOS header hold the offset of the NT headers, low byte first: F0 00 00
  // 00 gives 240.
  const std::uint32_t nt_offset = static_cast<std::uint32_t>(dos[60]) | (static_cast<std::uint32_t>(dos[61]) << 8) |
                                  (static_cast<std::uint32_t>(dos[62]) << 16) |
                                  (static_cast<std::uint32_t>(dos[63]) << 24);
  // A smaller offset would place the NT headers inside the DOS header.
  if (nt_offset < kDosHeaderBytes) return false;
  unsigned char size_field[4];
  if (!ReadProcessBlock(*this, start + nt_offset + kNtImageSizeOffset, size_field, sizeof(size_field))) return false;
  const std::uint32_t size = static_cast<std::uint32_t>(size_field[0]) |
                             (static_cast<std::uint32_t>(size_field[1]) << 8) |
                             (static_cast<std::uint32_t>(size_field[2]) << 16) |
                             (static_cast<std::uint32_t>(size_field[3]) << 24);
  // The field read must itself lie inside the image it sizes.
  if (std::uint64_t{nt_offset} + kNtImageSizeOffset + sizeof(size_field) > size) return false;
  // The check above leaves a size of at least 64 + 80 + 4 = 148, so size - 1 cannot wrap. This one
  // keeps the address of the last byte within the address space.
  if (size - 1 > ~std::uintptr_t{0} - start) return false;
  // The whole image must lie in the one allocation that the base starts: an allocation is
  // contiguous, so its last byte belonging to it is enough.
  MEMORY_BASIC_INFORMATION last{};
  if (VirtualQuery(reinterpret_cast<LPCVOID>(start + size - 1), &last, sizeof(last)) < sizeof(last) ||
      last.Type != MEM_IMAGE || reinterpret_cast<std::uintptr_t>(last.AllocationBase) != start) {
    return false;
  }
  *base = start;
  *image_size = size;
  return true;
}

bool ExportTablesSoundForLookup(ModuleHandle module) {
  if (module == nullptr) return false;
  // Only the last statement of the guarded call can set this, so a stopped check reads as refused
  // and the guard's own result is not needed.
  bool sound = false;
  // The reads never fault outward (MappedImageView); the guard only stops an allocation failure
  // of the table copies.
  GuardedInvoke([&] {
    MappedImageView view;
    ModuleImageHeaders headers;
    sound = ReadModuleHeaders(view, module, &headers) && CheckExportTablesForLookup(view, headers) == kExportTablesSound;
  });
  return sound;
}

std::uintptr_t ResolveExportInLoadedModules(ModuleHandle module, const char* name, LoaderExportLookup lookup) {
  if (module == nullptr || name == nullptr || lookup == nullptr) return 0;
  MappedImageView view;
  std::vector<ModuleHandle> held;
  FARPROC proc = nullptr;
  try {
    // Room is allocated before the walk takes any reference, so a failed allocation here leaves
    // nothing to give back.
    held.reserve(kMaxForwarderHops);
    ModuleImageHeaders headers;
    // The order matters: the loader is asked only once the headers were read and the walk found
    // that the lookup stays in loaded modules. If either step fails, `proc` is still null.
    if (ReadModuleHeaders(view, module, &headers) && ExportLookupStaysInLoadedModules(view, headers, name, &held) &&
        !GuardedInvoke([&] { proc = lookup(static_cast<HMODULE>(module), name); })) {
      proc = nullptr;
    }
  } catch (...) {
    proc = nullptr;  // no memory for the walk: not resolved
  }
  // Runs after success, refusal and exception alike, newest reference first. The returned address
  // keeps no module loaded, so a caller that stores it needs a reference of its own.
  for (auto it = held.rbegin(); it != held.rend(); ++it) view.ReleaseModule(*it);
  return reinterpret_cast<std::uintptr_t>(proc);
}

ModuleEnumeration EnumerateProcessModules() {
  // Each invocation makes a single system call; CollectModuleHandles decides about larger buffers
  // and repeated calls.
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
  // On success the call returns the length without the terminator, so a value that reaches the
  // buffer size means it did not fit. A full path of 600 characters reports 601, the buffer
  // becomes 602, and the second call returns 600.
  if (length >= full.size()) {
    // Too small: the call reported the size it needs, terminator included.
    if (length > kMaxModulePathLength) return false;
    full.assign(std::size_t{length} + 1, L'\0');
    length = GetFullPathNameW(prepared.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A relative path depends on the current directory, which can change between the two calls, so
    // the second result is checked again and not retried.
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
  // Tries seven sizes, doubling from 512 to 32,768 characters.
  for (std::size_t size = 512; size <= kMaxPathBuffer; size *= 2) {
    buffer.assign(size, L'\0');
    // GetModuleFileNameW need not clear the last error on success, and an old
    // ERROR_INSUFFICIENT_BUFFER would make a complete path look truncated below.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), buffer.data(), static_cast<DWORD>(size));
    if (length == 0) return false;
    // A truncated path fills the buffer and returns its size. A path of 700 characters gives 512
    // at the first size and goes on, then gives 700 below 1,024 and is accepted.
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
  // A result that reaches the buffer size is the size needed, so the buffer is enlarged and the
  // call repeated until the directory fits or the limit is met.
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
  // The suffix begins with a backslash and is appended after normalisation, which has removed a
  // trailing one: C:\Windows gives C:\Windows\System32\DriverStore\FileRepository\.
  normalized.append(kDriverStoreSuffix);
  *prefix = std::move(normalized);
  return true;
}

}  // namespace qvn
