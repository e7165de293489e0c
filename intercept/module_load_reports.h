// The loader's module-load reports as a count, and a module lookup that trusts an answer "not
// loaded" until the next report. Header-only, so every library of the module that asks shares the
// one count without a link dependency.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qvn {

// Raised by the loader's DLL notification for every module it loads (lock-free, constant work:
// safe under the loader lock).
inline std::atomic<uint64_t> ModuleLoadReportCount{0};
// Set once the DLL notifications are registered, so every later load is known to be reported.
inline std::atomic<uint32_t> ModuleLoadReportsArrive{0};

// Whether a module of this name is loaded. While the load reports arrive, an answer "not loaded"
// is kept until the next report; an answer "loaded" is asked again every time (the module can
// unload without a report).
class KeptAbsentModuleLookup {
 public:
  explicit constexpr KeptAbsentModuleLookup(const wchar_t* name) : name_(name) {}
  bool Loaded() {
    if (ModuleLoadReportsArrive.load(std::memory_order_acquire) == 0) return GetModuleHandleW(name_) != nullptr;
    const uint64_t reports = ModuleLoadReportCount.load(std::memory_order_acquire);
    if (absent_at_.load(std::memory_order_acquire) == reports) return false;
    const bool loaded = GetModuleHandleW(name_) != nullptr;
    // A load reported meanwhile leaves the kept count behind: asked again next time.
    if (!loaded) absent_at_.store(reports, std::memory_order_release);
    return loaded;
  }

 private:
  const wchar_t* name_;
  std::atomic<uint64_t> absent_at_{UINT64_MAX};
};

}  // namespace qvn
