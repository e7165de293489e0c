/*
 * Decides how a loaded module is treated from its handle and normalized path, and gathers the
 * handles to decide on. A raw path goes through PrepareModulePathForFullPath and, once made a full
 * path, through FinishNormalizedModulePath; the exclusion, override, tier and hash functions
 * expect that final form. The flags that GetModuleOverrideFlags merges are the kind
 * ClassifyProviderTier takes. No state is kept between calls, and the system's module enumeration
 * comes in as a callable.
 */
#include "intercept/modules/module_rules.h"

#include <algorithm>

namespace qvn {

namespace {

bool HasSeparator(std::wstring_view s) { return s.find_first_of(L"\\/") != std::wstring_view::npos; }

std::wstring_view ViewOf(const wchar_t* s) { return s == nullptr ? std::wstring_view() : std::wstring_view(s); }

}  // namespace

std::wstring_view GetFileNamePart(std::wstring_view path) {
  const std::size_t last = path.find_last_of(L"\\/");
  return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

bool PrepareModulePathForFullPath(std::wstring_view path, std::wstring* out) {
  out->clear();
  if (path.empty() || path.size() > kMaxModulePathLength) return false;
  out->assign(path);
  std::replace(out->begin(), out->end(), L'/', L'\\');
  return true;
}

// Trailing backslashes are dropped only while more than three characters remain, so "C:\" keeps
// its root separator.
bool FinishNormalizedModulePath(std::wstring* path) {
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  const std::wstring_view view(*path);
  // The UNC form must be tested first because it also begins with the shorter prefix:
  // "\\?\UNC\srv\x" becomes "\\srv\x", where the other branch would leave "UNC\srv\x".
  if (view.size() >= kUncPrefix.size() && EqualsOrdinalIgnoreCase(view.substr(0, kUncPrefix.size()), kUncPrefix)) {
    path->replace(0, kUncPrefix.size(), L"\\\\");
  } else if (view.substr(0, kLongPrefix.size()) == kLongPrefix) {
    path->erase(0, kLongPrefix.size());
  }
  while (path->size() > 3 && path->back() == L'\\') path->pop_back();
  return !path->empty();
}

bool IsModuleExcluded(ModuleHandle module, std::wstring_view normalized_path,
                      std::span<const DiscoveryExclusionEntry> exclusions) {
  const std::wstring_view file_name = GetFileNamePart(normalized_path);
  for (const DiscoveryExclusionEntry& entry : exclusions) {
    if (entry.module != nullptr && entry.module == module) return true;
    const std::wstring_view name = ViewOf(entry.name);
    if (name.empty()) continue;
    // An entry containing a separator must equal the whole path; a bare name matches that file in
    // any directory.
    if (EqualsOrdinalIgnoreCase(name, HasSeparator(name) ? normalized_path : file_name)) return true;
  }
  return false;
}

void GetModuleOverrideFlags(ModuleHandle module, std::wstring_view normalized_path, std::uint64_t token,
                            std::span<const DiscoveryOverrideEntry> overrides, std::uint8_t* first_flag,
                            std::uint8_t* second_flag) {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  for (const DiscoveryOverrideEntry& entry : overrides) {
    // Handle, token and path must all agree, so an entry made for another module that later got
    // the same handle value does not apply.
    if (entry.module != module || entry.token != token || entry.path == nullptr) continue;
    if (!EqualsOrdinalIgnoreCase(entry.path, normalized_path)) continue;
    // Several matching entries add up, since their bits are merged.
    first |= entry.first_flag;
    second |= entry.second_flag;
  }
  if (first_flag != nullptr) *first_flag = first;
  if (second_flag != nullptr) *second_flag = second;
}

ProviderTier ClassifyProviderTier(std::wstring_view normalized_path, std::wstring_view driver_store_prefix,
                                  std::uint8_t first_flag, std::uint8_t second_flag) {
  const std::wstring_view file_name = GetFileNamePart(normalized_path);
  // An empty prefix would match every path, so it is ruled out first.
  if (EqualsOrdinalIgnoreCase(file_name, L"_nvngx.dll") && !driver_store_prefix.empty() &&
      normalized_path.size() >= driver_store_prefix.size() &&
      EqualsOrdinalIgnoreCase(normalized_path.substr(0, driver_store_prefix.size()), driver_store_prefix)) {
    return 0;
  }
  if (EqualsOrdinalIgnoreCase(file_name, L"nvngx_dlss.dll")) return 0;
  // Flags count only after the tier 0 tests: "_nvngx.dll" outside the prefix gets 1 with a flag
  // set and 2 without.
  if (first_flag != 0 || second_flag != 0) return 1;
  for (const wchar_t* known : {L"_nvngx.dll", L"nvngx.dll", L"nvngx_dlss.dll", L"nvngx_dlssd.dll"}) {
    if (EqualsOrdinalIgnoreCase(file_name, known)) return 2;
  }
  return 3;
}

std::uint32_t ComputeModulePathHash(std::wstring_view normalized_path) {
  // 32-bit FNV-1a over each UTF-16 unit, low byte first, with only A to Z folded to lower case.
  std::uint32_t hash = 0x811C9DC5u;
  for (const wchar_t c : normalized_path) {
    std::uint16_t unit = static_cast<std::uint16_t>(c);
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<std::uint16_t>(unit + (u'a' - u'A'));
    hash ^= unit & 0xFFu;
    hash *= 0x01000193u;
    hash ^= unit >> 8;
    hash *= 0x01000193u;
  }
  // 0 is never returned, so callers can use it to mean no hash.
  return hash == 0 ? 1 : hash;
}

ModuleEnumeration CollectModuleHandles(const EnumerateModulesCall& call) {
  ModuleEnumeration result;
  std::vector<ModuleHandle> buffer(kEnumerateInitialHandles);
  for (std::size_t calls = 0; calls < kEnumerateMaxCalls; ++calls) {
    std::uint32_t needed_bytes = 0;
    std::uint32_t error = 0;
    const auto buffer_bytes = static_cast<std::uint32_t>(buffer.size() * sizeof(ModuleHandle));
    if (!call(buffer.data(), buffer_bytes, &needed_bytes, &error)) {
      result.error = error;
      return result;
    }
    // Rounds up to whole handles: with 8-byte handles, 20 bytes give 3.
    const std::size_t needed = (std::size_t{needed_bytes} + sizeof(ModuleHandle) - 1) / sizeof(ModuleHandle);
    if (needed <= buffer.size()) {
      buffer.resize(needed);
      // Sorting brings equal handles together, which std::unique needs to remove duplicates.
      std::sort(buffer.begin(), buffer.end(), [](ModuleHandle a, ModuleHandle b) {
        return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
      });
      buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
      result.handles = std::move(buffer);
      return result;
    }
    // The 32 spare slots absorb modules loaded before the next call: 600 needed gives room for
    // 632.
    const std::size_t capacity = needed + 32;
    // The byte size must fit the 32-bit length passed to the call.
    if (needed > kEnumerateMaxHandles || std::uint64_t{capacity} * sizeof(ModuleHandle) > 0xFFFFFFFFull) {
      result.error = kErrorNotEnoughMemory;
      return result;
    }
    buffer.assign(capacity, nullptr);
  }
  // Every attempt found the list larger than its buffer; the handles stay empty.
  result.error = kErrorRetry;
  return result;
}

}  // namespace qvn
