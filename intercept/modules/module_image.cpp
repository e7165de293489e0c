#include "intercept/modules/module_image.h"

#include <cstring>
#include <limits>

namespace qvn {

const char* const kNgxD3D12EntryNames[kNgxEntryCount] = {
    "NVSDK_NGX_D3D12_CreateFeature",
    "NVSDK_NGX_D3D12_EvaluateFeature",
    "NVSDK_NGX_D3D12_ReleaseFeature",
    "NVSDK_NGX_D3D12_EvaluateFeature_C",
};

bool ReadProcessBlock(ProcessView& view, std::uintptr_t address, void* buffer, std::size_t size) {
  if (size == 0) return true;
  if (address == 0 || buffer == nullptr) return false;
  if (size - 1 > std::numeric_limits<std::uintptr_t>::max() - address) return false;
  std::size_t read = 0;
  if (!view.ReadMemory(address, buffer, size, &read)) return false;
  return read == size;
}

namespace {

constexpr std::uint16_t kDosSignature = 0x5A4D;
constexpr std::uint32_t kNtSignature = 0x00004550;
constexpr std::uint16_t kMachineX64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kNtHeadersSize = 264;  // signature, file header, 240-byte optional header
constexpr std::uint32_t kMinOptionalHeaderSize = 240;
constexpr std::uint32_t kExportDirectorySize = 40;

std::uint16_t Read16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Read32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

bool ReadModuleHeaders(ProcessView& view, ModuleHandle module, ModuleImageHeaders* headers) {
  if (headers == nullptr) return false;
  std::uintptr_t base = 0;
  std::uint32_t module_size = 0;
  if (!view.QueryModuleInformation(module, &base, &module_size)) return false;
  if (base == 0 || module_size < kDosHeaderSize) return false;
  if (module_size - 1 > std::numeric_limits<std::uintptr_t>::max() - base) return false;

  unsigned char dos[kDosHeaderSize];
  if (!ReadProcessBlock(view, base, dos, sizeof(dos))) return false;
  if (Read16(dos) != kDosSignature) return false;
  // e_lfanew is signed in the format; as unsigned a negative value fails the bound below.
  const std::uint64_t nt_offset = Read32(dos + 60);
  if (nt_offset < kDosHeaderSize || nt_offset + kNtHeadersSize > module_size) return false;

  unsigned char nt[kNtHeadersSize];
  if (!ReadProcessBlock(view, base + static_cast<std::uintptr_t>(nt_offset), nt, sizeof(nt))) return false;
  if (Read32(nt) != kNtSignature) return false;
  const unsigned char* file_header = nt + 4;
  const unsigned char* optional = nt + 24;
  if (Read16(file_header) != kMachineX64) return false;
  const std::uint32_t section_count = Read16(file_header + 2);
  const std::uint32_t optional_size = Read16(file_header + 16);
  if (optional_size < kMinOptionalHeaderSize) return false;
  if (Read16(optional) != kPe32PlusMagic) return false;
  const std::uint32_t image_size = Read32(optional + 56);
  if (image_size == 0 || image_size > module_size) return false;
  if (section_count < 1 || section_count > kMaxImageSections) return false;

  const std::uint64_t table_offset = nt_offset + 24 + optional_size;
  if (table_offset > std::numeric_limits<std::uint32_t>::max()) return false;
  const std::uint64_t table_size = std::uint64_t{section_count} * sizeof(ImageSectionHeader);
  if (table_offset + table_size > image_size) return false;

  std::vector<ImageSectionHeader> sections(section_count);
  std::vector<unsigned char> raw(static_cast<std::size_t>(table_size));
  if (!ReadProcessBlock(view, base + static_cast<std::uintptr_t>(table_offset), raw.data(), raw.size())) return false;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const unsigned char* s = raw.data() + std::size_t{i} * sizeof(ImageSectionHeader);
    ImageSectionHeader& h = sections[i];
    std::memcpy(h.name, s, sizeof(h.name));
    h.virtual_size = Read32(s + 8);
    h.virtual_address = Read32(s + 12);
    h.size_of_raw_data = Read32(s + 16);
    h.pointer_to_raw_data = Read32(s + 20);
    h.pointer_to_relocations = Read32(s + 24);
    h.pointer_to_line_numbers = Read32(s + 28);
    h.number_of_relocations = Read16(s + 32);
    h.number_of_line_numbers = Read16(s + 34);
    h.characteristics = Read32(s + 36);
  }

  headers->module_base = base;
  headers->image_size = image_size;
  headers->export_directory_rva = 0;
  headers->export_directory_size = 0;
  const std::uint32_t directory_count = Read32(optional + 108);
  const std::uint32_t export_rva = Read32(optional + 112);
  const std::uint32_t export_size = Read32(optional + 116);
  if (directory_count != 0 && export_rva != 0 && export_size >= kExportDirectorySize &&
      std::uint64_t{export_rva} + export_size <= image_size) {
    headers->export_directory_rva = export_rva;
    headers->export_directory_size = export_size;
  }
  headers->export_directory_unsound =
      directory_count != 0 && export_rva != 0 && headers->export_directory_rva == 0;
  headers->sections = std::move(sections);
  return true;
}

bool ReadExportName(ProcessView& view, const ModuleImageHeaders& headers, std::uint32_t name_rva, ExportNameBuffer* name) {
  if (name == nullptr) return false;
  name->fill('\0');
  if (headers.module_base == 0 || name_rva >= headers.image_size) return false;
  const std::uintptr_t address = headers.module_base + name_rva;
  char first = 0;
  if (!ReadProcessBlock(view, address, &first, 1)) return false;
  if (first != 'N') return true;
  (*name)[0] = 'N';

  // Fast path: one read of the rest of the name, bounded by the region and the image.
  const std::uintptr_t rest = address + 1;
  const std::uint64_t image_left = std::uint64_t{headers.image_size} - name_rva - 1;
  MemoryRegionInfo region;
  if (view.QueryRegion(address, &region) && (region.state & kMemCommit) != 0 &&
      (region.protect & kPageNoAccess) == 0 && (region.protect & kPageGuard) == 0) {
    std::uint64_t available = kExportNameMaxLength;
    const std::uint64_t region_end = std::uint64_t{region.base_address} + region.region_size;
    const std::uint64_t region_left = region_end > rest ? region_end - rest : 0;
    if (region_left < available) available = region_left;
    if (image_left < available) available = image_left;
    char block[kExportNameMaxLength];
    if (available > 0 && ReadProcessBlock(view, rest, block, static_cast<std::size_t>(available))) {
      for (std::size_t i = 0; i < available; ++i) {
        if (block[i] == '\0') {
          std::memcpy(name->data() + 1, block, i);
          return true;
        }
      }
      if (available > kExportNameMaxLength - 1) {
        std::memcpy(name->data() + 1, block, kExportNameMaxLength - 1);
        return true;
      }
    }
  }

  // Slow path: one byte at a time, each inside the image.
  for (std::size_t length = 1; length < kExportNameMaxLength; ++length) {
    if (length - 1 >= image_left) {
      name->fill('\0');
      return false;
    }
    char c = 0;
    if (!ReadProcessBlock(view, rest + (length - 1), &c, 1)) {
      name->fill('\0');
      return false;
    }
    if (c == '\0') return true;
    (*name)[length] = c;
  }
  return true;  // cut at 95 characters
}

namespace {

// The function and ordinal tables that the loader's lookup of the names at `looked_up` (indices
// into the name table, one per counted NGX name) would walk.
ExportTableStatus ValidateExportTables(ProcessView& view, const ModuleImageHeaders& headers,
                                       const unsigned char* directory, std::uint32_t name_count,
                                       const std::array<std::uint32_t, kNgxEntryCount>& looked_up) {
  const std::uint32_t function_count = Read32(directory + 20);
  const std::uint32_t functions_rva = Read32(directory + 28);
  const std::uint32_t ordinals_rva = Read32(directory + 36);
  if (function_count > kMaxExportFunctions) return kExportFunctionCountTooLarge;
  if (function_count == 0) return kExportOrdinalOutOfRange;  // no name can reach a function
  if (functions_rva == 0 || std::uint64_t{functions_rva} + std::uint64_t{function_count} * 4 > headers.image_size) {
    return kExportFunctionTableOutsideImage;
  }
  if (ordinals_rva == 0 || std::uint64_t{ordinals_rva} + std::uint64_t{name_count} * 2 > headers.image_size) {
    return kExportOrdinalTableOutsideImage;
  }

  std::vector<unsigned char> functions(std::size_t{function_count} * 4);
  if (!ReadProcessBlock(view, headers.module_base + functions_rva, functions.data(), functions.size())) {
    return kExportFunctionTableUnreadable;
  }
  std::vector<unsigned char> ordinals(std::size_t{name_count} * 2);
  if (!ReadProcessBlock(view, headers.module_base + ordinals_rva, ordinals.data(), ordinals.size())) {
    return kExportOrdinalTableUnreadable;
  }
  for (std::uint32_t i = 0; i < name_count; ++i) {
    if (Read16(ordinals.data() + std::size_t{i} * 2) >= function_count) return kExportOrdinalOutOfRange;
  }
  for (std::uint32_t i = 0; i < function_count; ++i) {
    const std::uint32_t rva = Read32(functions.data() + std::size_t{i} * 4);
    if (rva != 0 && rva >= headers.image_size) return kExportFunctionOutsideImage;
  }

  // An RVA inside the export directory is a forwarder string, which the loader parses as a
  // C string: it must end inside the directory.
  const std::uint64_t directory_end = std::uint64_t{headers.export_directory_rva} + headers.export_directory_size;
  for (const std::uint32_t index : looked_up) {
    if (index == UINT32_MAX) continue;
    const std::uint16_t ordinal = Read16(ordinals.data() + std::size_t{index} * 2);
    const std::uint32_t rva = Read32(functions.data() + std::size_t{ordinal} * 4);
    if (rva < headers.export_directory_rva || rva >= directory_end) continue;
    std::uint64_t span = directory_end - rva;
    if (span > kMaxForwarderLength) span = kMaxForwarderLength;
    char text[kMaxForwarderLength];
    if (!ReadProcessBlock(view, headers.module_base + rva, text, static_cast<std::size_t>(span)) ||
        std::memchr(text, '\0', static_cast<std::size_t>(span)) == nullptr) {
      return kExportForwarderUnterminated;
    }
  }
  return kExportTablesSound;
}

}  // namespace

ExportTableStatus CheckExportTablesForLookup(ProcessView& view, const ModuleImageHeaders& headers) {
  if (headers.export_directory_unsound) return kExportDirectoryUnreadable;
  if (headers.export_directory_rva == 0) return kExportTablesSound;
  if (headers.module_base == 0) return kExportDirectoryUnreadable;
  unsigned char directory[kExportDirectorySize];
  if (!ReadProcessBlock(view, headers.module_base + headers.export_directory_rva, directory, sizeof(directory))) {
    return kExportDirectoryUnreadable;
  }
  const std::uint32_t name_count = Read32(directory + 24);
  const std::uint32_t names_rva = Read32(directory + 32);
  const std::uint32_t function_count = Read32(directory + 20);
  if (name_count == 0 && function_count == 0) return kExportTablesSound;
  if (name_count > kMaxExportNames) return kExportNameCountTooLarge;
  if (name_count != 0) {
    if (names_rva == 0 || std::uint64_t{names_rva} + std::uint64_t{name_count} * 4 > headers.image_size) {
      return kExportNameTableOutsideImage;
    }
    std::vector<unsigned char> names(std::size_t{name_count} * 4);
    if (!ReadProcessBlock(view, headers.module_base + names_rva, names.data(), names.size())) {
      return kExportNameTableUnreadable;
    }
    for (std::uint32_t i = 0; i < name_count; ++i) {
      if (Read32(names.data() + std::size_t{i} * 4) >= headers.image_size) return kExportNameOutsideImage;
    }
  }
  std::array<std::uint32_t, kNgxEntryCount> none;
  none.fill(UINT32_MAX);
  const ExportTableStatus tables = ValidateExportTables(view, headers, directory, name_count, none);
  if (tables != kExportTablesSound) return tables;

  // Any function may be a forwarder the loader follows: each must end inside the directory.
  const std::uint32_t functions_rva = Read32(directory + 28);
  std::vector<unsigned char> functions(std::size_t{function_count} * 4);
  if (!ReadProcessBlock(view, headers.module_base + functions_rva, functions.data(), functions.size())) {
    return kExportFunctionTableUnreadable;
  }
  const std::uint64_t directory_end = std::uint64_t{headers.export_directory_rva} + headers.export_directory_size;
  std::vector<unsigned char> strings;
  for (std::uint32_t i = 0; i < function_count; ++i) {
    const std::uint32_t rva = Read32(functions.data() + std::size_t{i} * 4);
    if (rva < headers.export_directory_rva || rva >= directory_end) continue;
    if (strings.empty()) {
      // Read once, only for a module that has forwarders; the directory lies inside the image.
      strings.resize(headers.export_directory_size);
      if (!ReadProcessBlock(view, headers.module_base + headers.export_directory_rva, strings.data(), strings.size())) {
        return kExportForwarderUnterminated;
      }
    }
    const std::size_t at = rva - headers.export_directory_rva;
    if (std::memchr(strings.data() + at, '\0', strings.size() - at) == nullptr) return kExportForwarderUnterminated;
  }
  return kExportTablesSound;
}

namespace {

// strcmp of the export name at `name_rva` with `name`, the way the loader compares them. False
// when the name cannot be read far enough to decide.
bool CompareExportName(ProcessView& view, const ModuleImageHeaders& headers, std::uint32_t name_rva, const char* name,
                       int* result) {
  if (name_rva >= headers.image_size) return false;
  const std::size_t wanted = std::strlen(name) + 1;
  const std::uint64_t left = std::uint64_t{headers.image_size} - name_rva;
  const std::size_t length = left < wanted ? static_cast<std::size_t>(left) : wanted;
  std::string text(length, '\0');
  if (!ReadProcessBlock(view, headers.module_base + name_rva, text.data(), length)) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char a = static_cast<unsigned char>(text[i]);
    const unsigned char b = static_cast<unsigned char>(name[i]);
    if (a != b) {
      *result = a < b ? -1 : 1;
      return true;
    }
    if (a == 0) {
      *result = 0;
      return true;
    }
  }
  return false;  // the image ends before the names differ or end
}

bool IsOrdinalName(const char* name) { return reinterpret_cast<std::uintptr_t>(name) <= 0xFFFF; }

}  // namespace

bool LocateExport(ProcessView& view, const ModuleImageHeaders& headers, const char* name, std::uint32_t ordinal,
                  ExportEntry* entry) {
  if (entry == nullptr) return false;
  *entry = ExportEntry();
  if (headers.export_directory_rva == 0) return true;
  if (headers.module_base == 0) return false;
  unsigned char directory[kExportDirectorySize];
  if (!ReadProcessBlock(view, headers.module_base + headers.export_directory_rva, directory, sizeof(directory))) {
    return false;
  }
  const std::uint32_t ordinal_base = Read32(directory + 16);
  const std::uint32_t function_count = Read32(directory + 20);
  const std::uint32_t name_count = Read32(directory + 24);
  const std::uint32_t functions_rva = Read32(directory + 28);
  const std::uint32_t names_rva = Read32(directory + 32);
  const std::uint32_t ordinals_rva = Read32(directory + 36);
  if (function_count > kMaxExportFunctions) return false;

  std::uint32_t index = 0;
  if (name != nullptr) {
    if (name_count == 0) return true;
    if (name_count > kMaxExportNames ||
        std::uint64_t{names_rva} + std::uint64_t{name_count} * 4 > headers.image_size ||
        std::uint64_t{ordinals_rva} + std::uint64_t{name_count} * 2 > headers.image_size) {
      return false;
    }
    std::int64_t low = 0;
    std::int64_t high = std::int64_t{name_count} - 1;
    bool matched = false;
    while (low <= high) {
      const std::int64_t middle = (low + high) / 2;
      unsigned char word[4];
      if (!ReadProcessBlock(view, headers.module_base + names_rva + static_cast<std::uintptr_t>(middle) * 4, word, 4)) {
        return false;
      }
      int order = 0;
      if (!CompareExportName(view, headers, Read32(word), name, &order)) return false;
      if (order == 0) {
        unsigned char half[2];
        if (!ReadProcessBlock(view, headers.module_base + ordinals_rva + static_cast<std::uintptr_t>(middle) * 2, half,
                              2)) {
          return false;
        }
        index = Read16(half);
        matched = true;
        break;
      }
      if (order > 0) {
        high = middle - 1;
      } else {
        low = middle + 1;
      }
    }
    if (!matched) return true;
  } else {
    if (ordinal < ordinal_base) return true;
    index = ordinal - ordinal_base;
  }
  if (index >= function_count) return true;
  if (std::uint64_t{functions_rva} + std::uint64_t{function_count} * 4 > headers.image_size) return false;
  unsigned char word[4];
  if (!ReadProcessBlock(view, headers.module_base + functions_rva + std::uintptr_t{index} * 4, word, 4)) return false;
  const std::uint32_t rva = Read32(word);
  if (rva == 0) return true;
  entry->found = true;
  entry->rva = rva;
  const std::uint64_t directory_end = std::uint64_t{headers.export_directory_rva} + headers.export_directory_size;
  if (rva < headers.export_directory_rva || rva >= directory_end) return true;
  // A forwarder string: it must end inside the directory.
  std::uint64_t span = directory_end - rva;
  if (span > kMaxForwarderLength) span = kMaxForwarderLength;
  char text[kMaxForwarderLength];
  if (!ReadProcessBlock(view, headers.module_base + rva, text, static_cast<std::size_t>(span))) return false;
  const void* end = std::memchr(text, '\0', static_cast<std::size_t>(span));
  if (end == nullptr) return false;
  entry->forwarded = true;
  entry->forwarder.assign(text, static_cast<const char*>(end) - text);
  return true;
}

bool ParseForwarder(std::string_view forwarder, std::string* module_file, std::string* name, std::uint32_t* ordinal) {
  const std::size_t dot = forwarder.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == forwarder.size()) return false;
  const std::string_view module = forwarder.substr(0, dot);
  const std::string_view function = forwarder.substr(dot + 1);
  module_file->assign(module);
  if (module.find('.') == std::string_view::npos) module_file->append(".dll");
  name->clear();
  *ordinal = 0;
  if (function[0] != '#') {
    name->assign(function);
    return true;
  }
  if (function.size() < 2 || function.size() > 6) return false;
  std::uint32_t value = 0;
  for (const char c : function.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return false;
  *ordinal = value;
  return true;
}

bool ExportLookupStaysInLoadedModules(ProcessView& view, const ModuleImageHeaders& headers, const char* name,
                                      std::vector<ModuleHandle>* held) {
  if (name == nullptr || held == nullptr) return false;
  bool by_ordinal = IsOrdinalName(name);
  std::string lookup_name = by_ordinal ? std::string() : std::string(name);
  std::uint32_t lookup_ordinal = by_ordinal ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(name)) : 0;
  const ModuleImageHeaders* current = &headers;
  ModuleImageHeaders target_headers;
  for (std::uint32_t hop = 0;; ++hop) {
    ExportEntry entry;
    if (!LocateExport(view, *current, by_ordinal ? nullptr : lookup_name.c_str(), lookup_ordinal, &entry)) {
      return false;
    }
    if (!entry.found || !entry.forwarded) return true;
    if (hop == kMaxForwarderHops) return false;
    std::string file;
    if (!ParseForwarder(entry.forwarder, &file, &lookup_name, &lookup_ordinal)) return false;
    by_ordinal = lookup_name.empty();
    const ModuleHandle target = view.ReferenceLoadedModule(file.c_str());
    if (target == nullptr) return false;  // the loader would load it
    try {
      held->push_back(target);
    } catch (...) {
      view.ReleaseModule(target);
      throw;
    }
    if (!ReadModuleHeaders(view, target, &target_headers) ||
        CheckExportTablesForLookup(view, target_headers) != kExportTablesSound) {
      return false;
    }
    current = &target_headers;
  }
}

bool CountNgxD3D12Exports(ProcessView& view, const ModuleImageHeaders& headers, NgxNameCounts* counts,
                          ExportTableStatus* status) {
  ExportTableStatus ignored = kExportTablesSound;
  ExportTableStatus& outcome = status != nullptr ? *status : ignored;
  outcome = kExportTablesSound;
  auto refuse = [&outcome](ExportTableStatus why) {
    outcome = why;
    return false;
  };
  if (counts == nullptr) return false;
  counts->fill(0);
  if (headers.export_directory_rva == 0) return true;
  if (headers.module_base == 0) return refuse(kExportDirectoryUnreadable);
  unsigned char directory[kExportDirectorySize];
  if (!ReadProcessBlock(view, headers.module_base + headers.export_directory_rva, directory, sizeof(directory))) {
    return refuse(kExportDirectoryUnreadable);
  }
  const std::uint32_t name_count = Read32(directory + 24);
  const std::uint32_t names_rva = Read32(directory + 32);
  if (name_count == 0) return true;
  if (name_count > kMaxExportNames) return refuse(kExportNameCountTooLarge);
  if (std::uint64_t{names_rva} + std::uint64_t{name_count} * 4 > headers.image_size) {
    return refuse(kExportNameTableOutsideImage);
  }

  std::vector<unsigned char> table(std::size_t{name_count} * 4);
  if (!ReadProcessBlock(view, headers.module_base + names_rva, table.data(), table.size())) {
    return refuse(kExportNameTableUnreadable);
  }
  NgxNameCounts found{};
  std::array<std::uint32_t, kNgxEntryCount> first_index;
  first_index.fill(UINT32_MAX);
  ExportNameBuffer name;
  for (std::uint32_t i = 0; i < name_count; ++i) {
    if (!ReadExportName(view, headers, Read32(table.data() + std::size_t{i} * 4), &name)) {
      return refuse(kExportNameUnreadable);
    }
    if (name[0] == '\0') continue;
    for (std::size_t k = 0; k < kNgxEntryCount; ++k) {
      if (std::strcmp(name.data(), kNgxD3D12EntryNames[k]) == 0) {
        if (found[k] != 0xFF) ++found[k];
        if (first_index[k] == UINT32_MAX) first_index[k] = i;
        break;
      }
    }
  }
  if (found != NgxNameCounts{}) {
    const ExportTableStatus tables = ValidateExportTables(view, headers, directory, name_count, first_index);
    if (tables != kExportTablesSound) return refuse(tables);
  }
  *counts = found;
  return true;
}

}  // namespace qvn
