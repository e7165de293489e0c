// Stand-ins for the functions of installers_pending.h that no subsystem provides yet. The entry
// name classification is complete; the rest report that nothing is installed or hooked.
#include "intercept/worker/installers_pending.h"

#include <cstring>

namespace qvn {

bool InstallResourceTagHandoff() { return false; }

uint32_t ClassifyNgxEntryName(const char* name) {
  if (reinterpret_cast<uintptr_t>(name) < 0x10000) return 0;
  struct Entry {
    const char* name;
    uint32_t bit;
  };
  static constexpr Entry kEntries[] = {
      {"NVSDK_NGX_D3D11_CreateFeature", 1},       {"NVSDK_NGX_D3D12_CreateFeature", 1},
      {"NVSDK_NGX_VULKAN_CreateFeature", 1},      {"NVSDK_NGX_VULKAN_CreateFeature1", 1},
      {"NVSDK_NGX_D3D11_EvaluateFeature", 2},     {"NVSDK_NGX_D3D12_EvaluateFeature", 2},
      {"NVSDK_NGX_VULKAN_EvaluateFeature", 2},    {"NVSDK_NGX_D3D11_ReleaseFeature", 4},
      {"NVSDK_NGX_D3D12_ReleaseFeature", 4},      {"NVSDK_NGX_VULKAN_ReleaseFeature", 4},
      {"NVSDK_NGX_D3D11_EvaluateFeature_C", 8},   {"NVSDK_NGX_D3D12_EvaluateFeature_C", 8},
      {"NVSDK_NGX_VULKAN_EvaluateFeature_C", 8},
  };
  for (const Entry& e : kEntries) {
    if (std::strcmp(name, e.name) == 0) return e.bit;
  }
  return 0;
}

std::atomic<int32_t> D3D11ProvidersArmed{0};

bool CurrentHookGenerationHasHookedExportSet() { return false; }

}  // namespace qvn
