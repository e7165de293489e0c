#include "intercept/hook_mode.h"

#include "host/config/settings_records.h"

namespace qvn {

std::atomic<int32_t> LatchedHookMode{-1};

HookClassFlags ComputeHookClassFlags(HookMode mode) {
  HookClassFlags flags{};
  const bool on = mode != HookMode::OFF;
  const bool full = mode == HookMode::FULL;
  flags.flag[0] = on;
  flags.flag[2] = full;
  flags.flag[3] = full;
  flags.flag[4] = on;
  return flags;
}

HookMode GetEffectiveHookMode() {
  int32_t latched = LatchedHookMode.load();
  return latched >= 0 ? MapHookMode(latched) : MapHookMode(LoadLiveInt(LiveSettings.hook_mode));
}

void GetHookClassFlags(HookClassFlags* out) { *out = ComputeHookClassFlags(GetEffectiveHookMode()); }

const char* GetHookModeName(int32_t mode) {
  switch (mode) {
    case 0: return "OFF";
    case 1: return "FULL";
    case 2: return "NATIVE_NGX_ONLY";
    default: return "AUTO";
  }
}

}  // namespace qvn
