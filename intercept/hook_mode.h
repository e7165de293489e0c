// The provider hook scope: the configured mode, the mode latched at the first arm, the hook
// classes each mode allows, the process-wide interception and arming states, and the names of
// the competing provider add-ons. Platform-neutral.
#pragma once

#include <atomic>
#include <cstddef>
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

// Latches the configured mode (mapped into 0..3) unless a mode is latched already; returns the
// effective mode afterwards.
HookMode LatchHookMode();

// The latched mode once latched, else the configured one.
HookMode GetEffectiveHookMode();
void GetHookClassFlags(HookClassFlags* out);
const char* GetHookModeName(int32_t mode);

// What interception does in this process. The word itself is the exported
// `QVN_Feature1InterceptionState`, which sibling modules read.
enum class InterceptionState : uint32_t {
  DISARMED = 0,  // not armed, or hard-disarmed by hook mode OFF
  CLAIMING = 1,  // the ownership marker is held; hooks are being installed
  ARMED = 2,     // at least one provider hook is in force
  YIELDED = 3,   // another consumer owns the marker, or a competing provider is loaded (final)
  FAILED = 4,    // the marker or the resolver hook could not be set up (final)
};

InterceptionState GetInterceptionState();
void SetInterceptionState(InterceptionState state);
// CLAIMING -> ARMED; called by an installer once a provider hook is in force. True when this
// call made the change.
bool MarkInterceptionArmed();
// CLAIMING or ARMED -> YIELDED, for a competing provider that loads after arming. True when this
// call made the change.
bool MarkInterceptionYielded();
// True while the state is CLAIMING or ARMED: the worker, import patching, loader waits and the
// installers act only then.
bool IsInterceptionActive();

// 0 not armed; 1 armed; -1 the resolver hook or the pin failed; -2 ownership conflict, marker
// failure or competing provider; -3 hard-disarmed by hook mode OFF. Moves once from 0.
extern std::atomic<int32_t> StandaloneArmState;

// 0 none, 1 "renodx-dlss5.addon64", 2 "renodx-dlss.addon64".
enum CompetingProviderId : uint32_t {
  kNoCompetingProvider = 0,
  kCompetingProviderDlss5 = 1,
  kCompetingProviderDlss = 2,
};
// The file name after the last backslash or slash, compared ASCII case-insensitively with the
// two names; a null path gives 0.
uint32_t CompetingProviderIdFromPathA(const char* path);
uint32_t CompetingProviderIdFromPathW(const wchar_t* path);
// 1 and 2 give the module names, anything else "none".
const char* GetCompetingProviderName(uint32_t id);

// The per-process ownership marker's name: "Local\Quorvane.Feature1Consumer.v1." and the
// decimal process id, cut to fit `capacity` wide characters with the terminator. Returns the
// length written.
constexpr std::size_t kOwnershipMarkerNameCapacity = 128;
std::size_t BuildOwnershipMarkerName(uint32_t process_id, wchar_t* out, std::size_t capacity);

}  // namespace qvn

extern "C" {
// Exported as data; std::atomic<uint32_t> has the layout of a uint32_t.
extern std::atomic<uint32_t> QVN_Feature1InterceptionState;
}
