/*
 * Decides whether a loaded module's loader imports may be redirected, and redirects them in its
 * mapped 64-bit PE image. The two entry points are independent: the patcher does not repeat the
 * candidate test, so the caller has to apply it first. Patching walks the import descriptors,
 * matches names in the lookup table and swaps the pointer at the same index of the address table.
 * Image offsets are checked against the image bounds before use, and page protection and locking
 * go through the caller's port.
 */
#include "intercept/loader/import_patch_core.h"

#include <cstring>

namespace qvn {

// The position is also the index into the `genuine` and `replacement` arrays. GetProcAddress has
// to stay first, because the Vulkan kind searches only index 0.
const char* const kLoaderImportNames[kLoaderImportNameCount] = {"GetProcAddress", "LoadLibraryA", "LoadLibraryW",
                                                                "LoadLibraryExA", "LoadLibraryExW"};

namespace {

constexpr uint32_t kApiVulkan = 0x20000;

// Folds only A to Z, independently of the locale; other letters must match exactly.
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

size_t WideLength(const wchar_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool EqualsIgnoreCase(const wchar_t* a, size_t a_length, const char* b) {
  const size_t b_length = std::strlen(b);
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    // The byte is widened through unsigned char, so a value of 0x80 or more does not turn into a
    // sign-extended wide character.
    if (FoldAscii(a[i]) != FoldAscii(static_cast<wchar_t>(static_cast<unsigned char>(b[i])))) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(const wchar_t* a, size_t a_length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return a_length >= n && EqualsIgnoreCase(a, n, prefix);
}

bool EndsWithIgnoreCase(const wchar_t* a, size_t a_length, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The length test comes first, so the pointer to the tail cannot fall before the start of the
  // name.
  return a_length >= n && EqualsIgnoreCase(a + (a_length - n), n, suffix);
}

// The part after the last backslash (the whole string when there is none).
const wchar_t* FileNamePart(const wchar_t* path) {
  // A path that ends in a backslash gives an empty name. A forward slash does not count as a
  // separator.
  const wchar_t* name = path;
  for (const wchar_t* p = path; *p != 0; ++p) {
    if (*p == L'\\') name = p + 1;
  }
  return name;
}

bool IsStreamlinePlugin(const wchar_t* name, size_t length) {
  // The prefix and suffix take 7 characters together, so at least one must stand between them:
  // "sl.x.dll" has 8 and matches, "sl..dll" has 7 and does not.
  return length > 7 && StartsWithIgnoreCase(name, length, "sl.") && EndsWithIgnoreCase(name, length, ".dll");
}

// The module lies in the executable's folder tree: its path begins with the folder, trailing
// backslash included.
bool IsInExecutableFolder(const wchar_t* module_path, const wchar_t* exe_path) {
  const wchar_t* exe_name = FileNamePart(exe_path);
  // The length includes the trailing backslash, which keeps sibling folders apart. For
  // C:\game\app.exe it is 8: C:\game\bin\x.dll matches, while C:\games\x.dll differs at the eighth
  // character.
  const size_t folder_length = static_cast<size_t>(exe_name - exe_path);
  if (folder_length == 0) return false;  // no backslash: no folder to compare with
  if (WideLength(module_path) < folder_length) return false;
  for (size_t i = 0; i < folder_length; ++i) {
    if (FoldAscii(module_path[i]) != FoldAscii(exe_path[i])) return false;
  }
  return true;
}

bool IsRefusedFileName(const wchar_t* name, size_t length) {
  // Mixes whole names, suffixes and one prefix, so a name that starts with "nvngx" is refused
  // whatever its extension.
  return EqualsIgnoreCase(name, length, "dlss5-feed.addon64") ||
         EqualsIgnoreCase(name, length, "dlss5-feed-host64.exe") || EndsWithIgnoreCase(name, length, ".addon64") ||
         EndsWithIgnoreCase(name, length, ".addon") || EqualsIgnoreCase(name, length, "dxgi.dll") ||
         EqualsIgnoreCase(name, length, "d3d12.dll") || StartsWithIgnoreCase(name, length, "nvngx");
}

// Bounds-checked little-endian reads of the image.
struct Image {
  uint8_t* base;
  size_t size;

  // Compares by subtraction, because `offset + length` could wrap around for a huge offset and
  // appear to fit.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
  template <typename T>
  bool Read(uint64_t offset, T* out) const {
    if (!Has(offset, sizeof(T))) return false;
    // Copying allows fields at unaligned offsets. On failure `*out` keeps its earlier value.
    std::memcpy(out, base + offset, sizeof(T));
    return true;
  }
  // A NUL-terminated string starting at `offset` inside `limit` bytes of the image.
  bool HasTerminatedString(uint64_t offset, uint64_t limit) const {
    // Does not consult `size`, so the caller must pass a limit no larger than the mapped image.
    if (offset >= limit) return false;
    return std::memchr(base + offset, 0, static_cast<size_t>(limit - offset)) != nullptr;
  }
};

bool IsLoaderDescriptorName(const char* name) {
  static constexpr char kApiSet[] = "api-ms-win-core-libraryloader-";
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  auto equals = [&](const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
  };
  const size_t length = std::strlen(name);
  if (length == 12 && equals(name, "kernel32.dll", 12)) return true;
  // Leaving out the array's terminator makes this a prefix test, so names such as
  // "api-ms-win-core-libraryloader-l1-2-0.dll" match whatever their version suffix.
  return length >= sizeof(kApiSet) - 1 && equals(name, kApiSet, sizeof(kApiSet) - 1);
}

}  // namespace

bool IsImportPatchCandidate(const ImportPatchCandidate& c) {
  // Only the normal kind depends on the FULL mode; the Vulkan kind has its own conditions at the
  // end.
  if (c.kind == ImportPatchKind::normal && c.hook_mode != HookMode::FULL) return false;
  if (!c.interception_active) return false;
  // A null path skips these name tests and is refused further down. The Streamline plug-in test
  // exists only here, not in the refused-name list.
  if (c.module_path != nullptr) {
    const wchar_t* name = FileNamePart(c.module_path);
    const size_t length = WideLength(name);
    if (EqualsIgnoreCase(name, length, "dlss5-feed.addon64")) return false;
    if (c.is_executable && EqualsIgnoreCase(name, length, "dlss5-feed-host64.exe")) return false;
    if (IsStreamlinePlugin(name, length)) return false;
  }
  if (c.competing_latched || c.is_null || c.is_addon) return false;
  // Must precede the folder comparison, which reads both paths without a null test.
  if (c.module_path == nullptr || c.exe_path == nullptr) return false;
  if (!IsInExecutableFolder(c.module_path, c.exe_path)) return false;
  const wchar_t* name = FileNamePart(c.module_path);
  if (IsRefusedFileName(name, WideLength(name))) return false;
  if (!c.resolver_present) return false;
  if (c.kind == ImportPatchKind::vulkan && (!c.native_vulkan_effective || c.effective_api != kApiVulkan)) return false;
  return true;
}

uint32_t PatchImageLoaderImports(uint8_t* base, size_t mapped_size, ImportPatchKind kind,
                                 const LoaderImportReplacements& replacements, ImportPatchPort& port) {
  if (base == nullptr) return 0;
  Image image{base, mapped_size};
  uint16_t dos_magic = 0;
  int32_t pe_offset = 0;
  if (!image.Read(0, &dos_magic) || dos_magic != 0x5A4D || !image.Read(0x3C, &pe_offset)) return 0;
  // The signed comparison also rejects negative offsets, so the widening below cannot produce a
  // huge value. 64 is the size of the DOS header.
  if (pe_offset < 64 || pe_offset > 0x100000) return 0;
  const uint64_t nt = static_cast<uint64_t>(pe_offset);
  uint32_t signature = 0;
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint32_t size_of_image = 0;
  uint32_t size_of_headers = 0;
  uint32_t directory_count = 0;
  uint32_t import_rva = 0;
  uint32_t import_size = 0;
  // Skips the 4-byte signature and the 20-byte file header.
  const uint64_t optional = nt + 24;
  if (!image.Read(nt, &signature) || signature != 0x00004550) return 0;
  if (!image.Read(nt + 4, &machine) || machine != 0x8664) return 0;
  if (!image.Read(optional, &magic) || magic != 0x20B) return 0;
  if (!image.Read(optional + 56, &size_of_image) || !image.Read(optional + 60, &size_of_headers)) return 0;
  if (size_of_image < size_of_headers) return 0;
  // The import table is data directory 1, so at least two directories are needed. Its entry lies
  // at 120, which is 112 for the start of the directories plus 8 for entry 0.
  if (!image.Read(optional + 108, &directory_count) || directory_count <= 1) return 0;
  if (!image.Read(optional + 120, &import_rva) || !image.Read(optional + 124, &import_size)) return 0;
  if (import_rva == 0 || import_size < 20) return 0;
  // Added in 64 bits, so a large address and size cannot wrap below the image size.
  if (uint64_t{import_rva} + import_size > size_of_image) return 0;
  // Everything below stays inside the image as its headers describe it and as it is mapped.
  const uint64_t limit = size_of_image < mapped_size ? size_of_image : mapped_size;
  // From here on the reads use the smaller bound: a header size of 0x5000 with 0x4000 bytes mapped
  // gives a limit of 0x4000.
  image.size = static_cast<size_t>(limit);
  uint32_t descriptor_count = import_size / 20;
  if (descriptor_count > kMaxImportDescriptors) descriptor_count = kMaxImportDescriptors;

  const size_t name_count = kind == ImportPatchKind::vulkan ? size_t{1} : size_t{kLoaderImportNameCount};
  uint32_t patched = 0;
  for (uint32_t d = 0; d < descriptor_count; ++d) {
    const uint64_t descriptor = uint64_t{import_rva} + uint64_t{d} * 20;
    uint32_t lookup_rva = 0, name_rva = 0, address_rva = 0;
    if (!image.Read(descriptor, &lookup_rva) || !image.Read(descriptor + 12, &name_rva) ||
        !image.Read(descriptor + 16, &address_rva)) {
      break;
    }
    // A descriptor without name and address table ends the list; one that lacks only the name is
    // skipped.
    if (name_rva == 0) {
      if (address_rva == 0) break;
      continue;
    }
    // Names are read from the lookup table alone, since the loader has overwritten the address
    // table with function addresses. A descriptor without a lookup table therefore cannot be
    // matched.
    if (lookup_rva == 0 || address_rva == 0) continue;
    if (!image.Has(lookup_rva, 8) || !image.Has(address_rva, 8)) continue;
    if (!image.HasTerminatedString(name_rva, limit)) continue;
    if (!IsLoaderDescriptorName(reinterpret_cast<const char*>(base + name_rva))) continue;

    // The check above guarantees 8 bytes at each table, so neither subtraction wraps. With a limit
    // of 0x5000, a lookup table at 0x4FE0 has room for 4 entries and an address table at 0x3000
    // for 1024, so at most 4 are walked.
    const uint64_t lookup_room = (limit - lookup_rva) / 8;
    const uint64_t address_room = (limit - address_rva) / 8;
    uint64_t thunk_count = lookup_room < address_room ? lookup_room : address_room;
    if (thunk_count > kMaxImportThunks) thunk_count = kMaxImportThunks;
    for (uint64_t t = 0; t < thunk_count; ++t) {
      uint64_t entry = 0;
      image.Read(lookup_rva + t * 8, &entry);
      if (entry == 0) break;
      // The top bit marks an import by ordinal, which has no name to compare.
      if ((entry >> 63) != 0 || entry > 0xFFFFFFFFull) continue;
      if (limit < 4 || entry > limit - 4) continue;
      const uint64_t name_offset = entry + 2;  // after the hint
      if (!image.HasTerminatedString(name_offset, limit)) continue;
      const char* import_name = reinterpret_cast<const char*>(base + name_offset);
      size_t which = kLoaderImportNameCount;
      for (size_t n = 0; n < name_count; ++n) {
        if (std::strcmp(import_name, kLoaderImportNames[n]) == 0) which = n;
      }
      if (which == kLoaderImportNameCount) continue;
      const uint64_t genuine = replacements.genuine[which];
      const uint64_t replacement = replacements.replacement[which];
      // A zero in either array switches off patching for that name.
      if (genuine == 0 || replacement == 0) continue;
      auto* slot = reinterpret_cast<uint64_t*>(base + address_rva + t * 8);
      // Only a slot that still holds the genuine address is touched, so repeated passes over an
      // image do not patch a slot twice.
      if (__atomic_load_n(slot, __ATOMIC_SEQ_CST) != genuine) continue;  // bound elsewhere, or patched
      // The lock spans the protection change, the exchange and the restore. Otherwise a second
      // pass on the same page could save the temporary read-write protection as the previous one
      // and leave it in place.
      port.Lock();
      uint32_t previous = 0;
      if (port.Protect(slot, 8, kPageReadWrite, &previous)) {
        // The slot may have changed since the load above. The exchange then fails, the newer value
        // stays and the slot is not counted.
        uint64_t expected = genuine;
        const bool exchanged =
            __atomic_compare_exchange_n(slot, &expected, replacement, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        uint32_t ignored = 0;
        // Restored whether or not the exchange took place.
        port.Protect(slot, 8, previous, &ignored);
        if (exchanged) ++patched;
      }
      port.Unlock();
    }
  }
  // Counts the slots changed by this call only, so a repeated pass that finds nothing new returns
  // 0.
  return patched;
}

}  // namespace qvn
