// Stand-ins for the functions of installers_pending.h that no subsystem provides yet, and the
// hook-generation half of the settled rule.
#include "intercept/worker/installers_pending.h"

namespace qvn {

std::atomic<int32_t> D3D11ProvidersArmed{0};

bool CurrentHookGenerationHasHookedExportSet() {
  HookGeneration current;
  CopyCurrentHookGeneration(&D3D12HookGenerations, &current, nullptr);
  return current.count > 0;
}

}  // namespace qvn
