// Module rules of NGX discovery: the normalised path form, exclusions, override flags, provider
// tiers, the module path hash and the growth rules of module enumeration. Platform-neutral; the
// calls into the system live in module_system_win.h.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "intercept/modules/process_view.h"

namespace qvn {

struct DiscoveryOverrideEntry {
  ModuleHandle module;
  std::uint64_t token;   // the loader generation the entry belongs to
  const wchar_t* path;   // NUL-terminated
  std::uint8_t first_flag;
  std::uint8_t second_flag;
};

struct DiscoveryExclusionEntry {
  ModuleHandle module;   // may be null
  const wchar_t* name;   // NUL-terminated; may be null or empty
};

// File names the Direct3D 12 installer excludes from discovery, after the program's own module
// by handle: the program, its bridge and feature-18 runtime, Streamline's modules and the Frame
// Generation runtime, and the other add-ons that bring their own NGX copies.
inline constexpr const wchar_t* kDiscoveryExcludedModuleNames[] = {
    L"quorvane.addon64",   L"quorvane-nvngx.dll",   L"nvngx_dlssnr.dll",  L"sl.interposer.dll",
    L"sl.common.dll",      L"sl.dlss.dll",          L"sl.dlss_g.dll",     L"nvngx_dlssg.dll",
    L"renodx-dlss5.addon64", L"renodx-dlss.addon64", L"brellow.addon64",  L"lumbrel-lab.addon64",
    L"lumbrel.addon64",
};

// Rank of a module by its path, best first; 4 = no tier decided (selection) or excluded (record).
using ProviderTier = std::uint8_t;
constexpr ProviderTier kProviderTierNone = 4;

// Appended to the normalised Windows directory to form the DriverStore prefix.
constexpr std::wstring_view kDriverStoreSuffix = L"\\System32\\DriverStore\\FileRepository\\";

// Longest path the normalisation accepts, and the largest buffer the path readers grow to.
constexpr std::size_t kMaxModulePathLength = 32767;
constexpr std::size_t kMaxPathBuffer = 32768;

// Case-insensitive ordinal equality of two strings of equal length below 2^31 (the system's
// ordinal comparison ignoring case on Windows).
bool EqualsOrdinalIgnoreCase(std::wstring_view a, std::wstring_view b);

// The part after the last backslash or slash, or the whole path when it has neither.
std::wstring_view GetFileNamePart(std::wstring_view path);

// First step of normalisation: accepts 1 to 32,767 characters and turns every '/' into '\'.
bool PrepareModulePathForFullPath(std::wstring_view path, std::wstring* out);

// Last step of normalisation, applied to the full path the system made: \\?\UNC\ becomes \\, a
// leading \\?\ is removed, trailing backslashes go while the path is longer than 3 characters.
// False when the result is empty.
bool FinishNormalizedModulePath(std::wstring* path);

bool IsModuleExcluded(ModuleHandle module, std::wstring_view normalized_path,
                      std::span<const DiscoveryExclusionEntry> exclusions);

// ORs the flags of every entry whose handle and token match and whose path equals the module's.
void GetModuleOverrideFlags(ModuleHandle module, std::wstring_view normalized_path, std::uint64_t token,
                            std::span<const DiscoveryOverrideEntry> overrides, std::uint8_t* first_flag,
                            std::uint8_t* second_flag);

// `driver_store_prefix` empty means unknown: the DriverStore rule of tier 0 then never applies.
ProviderTier ClassifyProviderTier(std::wstring_view normalized_path, std::wstring_view driver_store_prefix,
                                  std::uint8_t first_flag, std::uint8_t second_flag);

// FNV-1a over the UTF-16 code units (A to Z lowered), low byte then high byte; never 0.
std::uint32_t ComputeModulePathHash(std::wstring_view normalized_path);

// Module enumeration. `call` is one K32EnumProcessModulesEx-style call: it fills at most
// `buffer_bytes` bytes of handles, reports the bytes the full list needs, and on failure returns
// false with the system's error code.
struct ModuleEnumeration {
  std::vector<ModuleHandle> handles;  // ascending, no duplicates
  std::uint32_t error = 0;
};
using EnumerateModulesCall =
    std::function<bool(ModuleHandle* buffer, std::uint32_t buffer_bytes, std::uint32_t* needed_bytes, std::uint32_t* error)>;

constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorRetry = 1237;
constexpr std::size_t kEnumerateInitialHandles = 128;
constexpr std::size_t kEnumerateMaxCalls = 16;
constexpr std::size_t kEnumerateMaxHandles = 0xFFE0;

ModuleEnumeration CollectModuleHandles(const EnumerateModulesCall& call);

}  // namespace qvn
