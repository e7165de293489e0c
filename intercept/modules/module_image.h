// Reader of PE headers and export names of modules loaded in the own process. Every byte is read
// through ReadProcessBlock with its bounds checked against the image size first, so a half
// mapped, unloading, malformed or hostile module yields false, never a fault. Platform-neutral.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/modules/process_view.h"

namespace qvn {

// One section header of the PE format, 40 bytes.
struct ImageSectionHeader {
  char name[8];
  std::uint32_t virtual_size;
  std::uint32_t virtual_address;
  std::uint32_t size_of_raw_data;
  std::uint32_t pointer_to_raw_data;
  std::uint32_t pointer_to_relocations;
  std::uint32_t pointer_to_line_numbers;
  std::uint16_t number_of_relocations;
  std::uint16_t number_of_line_numbers;
  std::uint32_t characteristics;
};
static_assert(sizeof(ImageSectionHeader) == 40);

constexpr std::uint32_t kSectionMemExecute = 0x20000000;

struct ModuleImageHeaders {
  std::uintptr_t module_base = 0;
  std::uint32_t image_size = 0;  // from the optional header
  std::uint32_t export_directory_rva = 0;
  std::uint32_t export_directory_size = 0;
  // The module names an export directory that is too small or not inside the image (then the
  // directory fields above are 0, but the loader would still walk it).
  bool export_directory_unsound = false;
  std::vector<ImageSectionHeader> sections;
};

// Positions of the four NGX Direct3D 12 entry names in every per-entry array.
enum NgxEntryIndex : std::size_t {
  kNgxCreateFeature = 0,
  kNgxEvaluateFeature = 1,
  kNgxReleaseFeature = 2,
  kNgxEvaluateFeatureC = 3,
  kNgxEntryCount = 4,
};

// "NVSDK_NGX_D3D12_CreateFeature" and the other three, in NgxEntryIndex order.
extern const char* const kNgxD3D12EntryNames[kNgxEntryCount];

// How often each of the four names occurs among a module's export names (saturating at 255).
using NgxNameCounts = std::array<std::uint8_t, kNgxEntryCount>;

// At most 95 characters plus the terminating NUL.
constexpr std::size_t kExportNameMaxLength = 95;
using ExportNameBuffer = std::array<char, kExportNameMaxLength + 1>;

// Limits of the reader.
constexpr std::uint32_t kMaxImageSections = 128;
constexpr std::uint32_t kMaxExportNames = 0x100000;
// A name reaches its function through a 16-bit ordinal: a longer function table is unreachable.
constexpr std::uint32_t kMaxExportFunctions = 0x10000;
// A forwarder string ("module.function") must end within this many bytes (terminator included).
constexpr std::uint32_t kMaxForwarderLength = 512;

// Why CountNgxD3D12Exports refused an export directory. The loader's own lookup trusts these
// tables blindly, so a module is looked up only when they are sound.
enum ExportTableStatus : std::uint8_t {
  kExportTablesSound = 0,
  kExportDirectoryUnreadable = 1,
  kExportNameCountTooLarge = 2,        // more than kMaxExportNames
  kExportNameTableOutsideImage = 3,
  kExportNameTableUnreadable = 4,
  kExportNameUnreadable = 5,
  kExportFunctionCountTooLarge = 6,    // more than kMaxExportFunctions
  kExportFunctionTableOutsideImage = 7,
  kExportFunctionTableUnreadable = 8,
  kExportOrdinalTableOutsideImage = 9,
  kExportOrdinalTableUnreadable = 10,
  kExportOrdinalOutOfRange = 11,       // a name's ordinal indexes past the function table
  kExportFunctionOutsideImage = 12,    // a function RVA beyond the image
  kExportForwarderUnterminated = 13,   // a looked-up forwarder string does not end in the directory
  kExportNameOutsideImage = 14,        // a name's RVA lies beyond the image
};

// Fills `headers` from the module's DOS, NT and section headers. False when any test fails.
bool ReadModuleHeaders(ProcessView& view, ModuleHandle module, ModuleImageHeaders* headers);

// Counts the four NGX Direct3D 12 names among the export names. A module without an export
// directory, or with one that lists no names, succeeds with all counts 0. When any count is not
// 0 (so that the caller will look the names up), the function and ordinal tables are validated
// as well: both inside the image, at most kMaxExportFunctions functions, every name's ordinal
// inside the function table, every function RVA 0 or inside the image, and the forwarder string
// of each of the four names, when it is one, terminated inside the export directory. On failure
// *status (optional) says why; it is kExportTablesSound on success.
bool CountNgxD3D12Exports(ProcessView& view, const ModuleImageHeaders& headers, NgxNameCounts* counts,
                          ExportTableStatus* status = nullptr);

// Checks every table the loader walks when it looks up any name of the module: the name table
// and every name's start inside the image, the function and ordinal tables as CountNgxD3D12Exports
// checks them, and every forwarder string terminated inside the export directory. For a module
// nothing else is known of, before the loader is asked for one of its exports. A module without
// an export directory is sound (the loader finds nothing in it).
ExportTableStatus CheckExportTablesForLookup(ProcessView& view, const ModuleImageHeaders& headers);

// A forwarded export leads through at most this many modules before the lookup is refused.
constexpr std::uint32_t kMaxForwarderHops = 8;

// Where the loader's lookup of one export ends inside one module.
struct ExportEntry {
  bool found = false;
  std::uint32_t rva = 0;  // the function table's entry
  bool forwarded = false;
  std::string forwarder;  // "module.function" or "module.#ordinal" when forwarded
};

// Looks an export up as the loader does, by reading the tables only: `name` by binary search of
// the (sorted) name table, or, with a null name, `ordinal` (biased by the directory's base).
// False when a table or a forwarder string cannot be read; true with `found` clear when the
// module has no such export.
bool LocateExport(ProcessView& view, const ModuleImageHeaders& headers, const char* name, std::uint32_t ordinal,
                  ExportEntry* entry);

// Splits a forwarder string at its last '.' into the file name the loader looks the module up by
// (".dll" appended when the module part has no extension) and the export, by name or, for
// "#<decimal>", by ordinal (then *name is empty). False for a malformed string.
bool ParseForwarder(std::string_view forwarder, std::string* module_file, std::string* name, std::uint32_t* ordinal);

// Whether the loader's lookup of `name` in the module of `headers` (whose export tables the
// caller checked) can run without loading a module: the lookup is followed through the tables,
// and while the export is forwarded the module it names must already be loaded and have sound
// export tables (CheckExportTablesForLookup); one reference on each such module is taken
// (ReferenceLoadedModule) and appended to `held`, for the caller to give back after its lookup.
// True when the lookup ends in a function of a loaded module or finds nothing; false when it
// would load a module, meets unsound tables or a malformed forwarder, or needs more than
// kMaxForwarderHops hops.
bool ExportLookupStaysInLoadedModules(ProcessView& view, const ModuleImageHeaders& headers, const char* name,
                                      std::vector<ModuleHandle>* held);

// Reads the export name at `name_rva`. A name that does not begin with 'N' is not read beyond its
// first byte and yields an empty name (true); a longer name is cut at 95 characters.
bool ReadExportName(ProcessView& view, const ModuleImageHeaders& headers, std::uint32_t name_rva, ExportNameBuffer* name);

}  // namespace qvn
