// The provider hook scope: the configured mode, the mode latched at the first arm, and the
// hook classes each mode allows. Platform-neutral.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

enum class HookMode : int32_t { OFF = 0, FULL = 1, NATIVE_NGX_ONLY = 2, AUTO = 3 };

// Raw configured values other than 0, 1 and 2 read as AUTO.
constexpr HookMode MapHookMode(int32_t raw) {
  return raw == 0 ? HookMode::OFF : raw == 1 ? HookMode::FULL : raw == 2 ? HookMode::NATIVE_NGX_ONLY : HookMode::AUTO;
}

// Five one-byte flags indexed 0 to 4 (index 1 is not defined):
// 0 creation observers, 2 loader import patching, 3 Streamline native-interface recovery,
// 4 the provider-entry scan.
struct HookClassFlags {
  uint8_t flag[5];
};
HookClassFlags ComputeHookClassFlags(HookMode mode);

// The latched mode: -1 until the first arm latches the configured one (the live `hook_mode`
// setting, AUTO until the configuration is loaded).
extern std::atomic<int32_t> LatchedHookMode;

// The latched mode once latched, else the configured one.
HookMode GetEffectiveHookMode();
void GetHookClassFlags(HookClassFlags* out);
const char* GetHookModeName(int32_t mode);

}  // namespace qvn
