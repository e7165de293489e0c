// Discovery results made by hand for the installer's ports: a found result whose held modules
// hold one loader reference per distinct module, counted by a process view that does nothing
// else, so that a test sees exactly which references the installer keeps and gives back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "intercept/modules/ngx_discovery.h"

namespace qvntest {

class ReferenceCountingView final : public qvn::ProcessView {
 public:
  // Loader references handed out to results and not yet given back.
  int live = 0;

  bool ReadMemory(std::uintptr_t, void*, std::size_t, std::size_t*) override { return false; }
  bool QueryRegion(std::uintptr_t, qvn::MemoryRegionInfo*) override { return false; }
  bool QueryModuleInformation(qvn::ModuleHandle, std::uintptr_t*, std::uint32_t*) override { return false; }
  qvn::ModuleHandle ReferenceModuleFromAddress(std::uintptr_t) override { return nullptr; }
  void ReleaseModule(qvn::ModuleHandle) override { --live; }
  std::uintptr_t ResolveExport(qvn::ModuleHandle, const char*) override { return 0; }
  bool GetModulePath(qvn::ModuleHandle, std::wstring*) override { return false; }
};

// Status 1 with `sets` as the selection and the chosen sets (in order, each at `path`), both
// tokens `token`, and one reference per distinct module taken from `view`.
inline qvn::NgxDiscoveryResult FoundResult(const std::vector<qvn::NgxExportSet>& sets, ReferenceCountingView& view,
                                           std::uint64_t token = 7, std::uint8_t tier = 1,
                                           const wchar_t* path = L"C:\\game\\nvngx_dlss.dll") {
  qvn::NgxDiscoveryResult result;
  result.status = qvn::kDiscoveryStatusFound;
  result.start_token = result.end_token = token;
  result.selection.status = qvn::kSelectionFound;
  result.selection.decisive_tier = tier;
  result.held = std::make_unique<qvn::PinnedModuleSet>(view);
  for (const qvn::NgxExportSet& set : sets) {
    const std::size_t i = result.selection.set_count++;
    result.selection.sets[i] = set;
    result.chosen.slots[i] = qvn::ChosenExportSlot{set, path};
    if (!result.held->Contains(set.module)) {
      ++view.live;
      qvn::AddPinnedModule(*result.held, set.module);
      result.held->revalidation_entries.push_back(
          qvn::RevalidationEntry{set.module, path, static_cast<qvn::ProviderTier>(tier)});
    }
  }
  result.selection.passing_count = result.selection.set_count;
  result.chosen.count = result.selection.set_count;
  if (!sets.empty()) {
    result.selection.primary = sets[0];
    result.chosen.primary = sets[0];
    result.chosen.primary_path = path;
  }
  return result;
}

}  // namespace qvntest
