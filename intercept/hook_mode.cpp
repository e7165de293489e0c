/*
 * Keeps the process's hook mode and interception state, and recognises competing add-ons by file
 * name. LatchHookMode freezes the configured mode; until then GetEffectiveHookMode, and the class
 * flags derived from it, follow the live setting. The interception state is a separate atomic word
 * whose Mark functions move it by compare-exchange, so competing threads cannot overwrite each
 * other's transition.
 */
#include "intercept/hook_mode.h"

#include <charconv>

#include "host/config/settings_records.h"

extern "C" {
std::atomic<uint32_t> QVN_Feature1InterceptionState{0};
}

namespace qvn {

// -1 until latched, then the mode's value, which GetEffectiveHookMode tells apart by its sign.
std::atomic<int32_t> LatchedHookMode{-1};
std::atomic<int32_t> StandaloneArmState{0};

// FULL sets flags 0, 2, 3 and 4, OFF sets none, and the other modes set 0 and 4. Flag 1 is not set
// for any mode.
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

HookMode LatchHookMode() {
  int32_t unlatched = -1;
  const int32_t configured = static_cast<int32_t>(MapHookMode(LoadLiveInt(LiveSettings.hook_mode)));
  // Only the first call finds -1 and stores; later calls keep the latched mode even if the setting
  // has changed.
  LatchedHookMode.compare_exchange_strong(unlatched, configured);
  return GetEffectiveHookMode();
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

InterceptionState GetInterceptionState() {
  return static_cast<InterceptionState>(QVN_Feature1InterceptionState.load());
}

void SetInterceptionState(InterceptionState state) { QVN_Feature1InterceptionState.store(static_cast<uint32_t>(state)); }

// Succeeds only from CLAIMING, so a state that has already yielded is not armed again.
bool MarkInterceptionArmed() {
  uint32_t expected = static_cast<uint32_t>(InterceptionState::CLAIMING);
  return QVN_Feature1InterceptionState.compare_exchange_strong(expected, static_cast<uint32_t>(InterceptionState::ARMED));
}

bool MarkInterceptionYielded() {
  for (InterceptionState from : {InterceptionState::CLAIMING, InterceptionState::ARMED}) {
    // Set anew in each round, because a failed compare-exchange overwrites it with the value it
    // found.
    uint32_t expected = static_cast<uint32_t>(from);
    if (QVN_Feature1InterceptionState.compare_exchange_strong(expected,
                                                              static_cast<uint32_t>(InterceptionState::YIELDED))) {
      return true;
    }
    // ARMED may have been set between the two attempts; the second one covers it.
  }
  return false;
}

bool IsInterceptionActive() {
  const InterceptionState state = GetInterceptionState();
  return state == InterceptionState::CLAIMING || state == InterceptionState::ARMED;
}

namespace {

constexpr const char kDlss5Name[] = "renodx-dlss5.addon64";
constexpr const char kDlssName[] = "renodx-dlss.addon64";

template <typename Char>
const Char* FileNamePart(const Char* path) {
  const Char* name = path;
  for (const Char* p = path; *p != 0; ++p) {
    // Both separators count, so "a\b/c.addon64" gives "c.addon64"; a path that ends in a separator
    // gives an empty name.
    if (*p == Char('\\') || *p == Char('/')) name = p + 1;
  }
  return name;
}

template <typename Char>
bool EqualsAsciiNoCase(const Char* text, const char* ascii) {
  // Only `text` is folded, so `ascii` must be lower case. A shorter text fails on its terminator,
  // a longer one on the final check.
  for (; *ascii != 0; ++text, ++ascii) {
    auto c = static_cast<uint32_t>(*text);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c != static_cast<unsigned char>(*ascii)) return false;
  }
  return *text == 0;
}

template <typename Char>
uint32_t CompetingProviderIdFromPath(const Char* path) {
  if (path == nullptr) return kNoCompetingProvider;
  const Char* name = FileNamePart(path);
  if (EqualsAsciiNoCase(name, kDlss5Name)) return kCompetingProviderDlss5;
  if (EqualsAsciiNoCase(name, kDlssName)) return kCompetingProviderDlss;
  return kNoCompetingProvider;
}

}  // namespace

uint32_t CompetingProviderIdFromPathA(const char* path) { return CompetingProviderIdFromPath(path); }
uint32_t CompetingProviderIdFromPathW(const wchar_t* path) { return CompetingProviderIdFromPath(path); }

const char* GetCompetingProviderName(uint32_t id) {
  switch (id) {
    case kCompetingProviderDlss5: return kDlss5Name;
    case kCompetingProviderDlss: return kDlssName;
    default: return "none";
  }
}

// Returns the length without the terminator: the prefix has 35 characters, so process 4242 gives
// 39. A small buffer gets a cut but terminated name, and zero capacity leaves `out` untouched.
std::size_t BuildOwnershipMarkerName(uint32_t process_id, wchar_t* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  constexpr char kPrefix[] = "Local\\Quorvane.Feature1Consumer.v1.";
  // A 32-bit id has at most 10 digits, so the conversion cannot run out of room. to_chars writes
  // no terminator, hence the end pointer below.
  char digits[16];
  const auto converted = std::to_chars(digits, digits + sizeof(digits), process_id);
  std::size_t length = 0;
  auto append = [&](const char* begin, const char* end) {
    for (const char* p = begin; p != end && length + 1 < capacity; ++p) out[length++] = static_cast<wchar_t>(*p);
  };
  append(kPrefix, kPrefix + sizeof(kPrefix) - 1);
  append(digits, converted.ptr);
  out[length] = 0;
  return length;
}

}  // namespace qvn
