// Finding the genuine Streamline functions, proving where each lives, pinning their modules and
// detouring the observed ones in hook transactions; the read-only native-interface recovery and
// the DLSS-G control-surface report; the detour of slGetFeatureFunction.
#include <windows.h>

#include <cstring>
#include <new>

#include "control/streamline/streamline.h"
#include "host/early_load/streamline_proof.h"
#include "host/locks.h"
#include "host/log.h"
#include "intercept/module_load_reports.h"
#include "intercept/arming.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/loader/loader_hooks.h"
#include "platform/seh/guarded_read.h"

namespace qvn {

StreamlineObserverTargetsRecord StreamlineObserverTargets;
StreamlineNativeInterfaceState StreamlineNativeInterfaceRecovery;

static_assert(sizeof(std::atomic<void*>) == sizeof(void*) && std::atomic<void*>::is_always_lock_free,
              "the hook engine writes the trampoline into a genuine pointer in place");

namespace {

StreamlineObservedFunction& Fn(StreamlineTarget t) { return StreamlineObserverTargets.functions[t]; }

// The thread's last-error value is kept across the scope.
struct KeepLastError {
  // Captured at construction, so the object has to be declared before the first call that may
  // change the value.
  DWORD value = GetLastError();
  ~KeepLastError() { SetLastError(value); }
};

// Takes no reference: the result serves to compare identities, must not be passed to FreeLibrary,
// and does not keep the module loaded.
HMODULE ModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}
// Adds a reference that the caller must give back with FreeLibrary; until then the module cannot
// unload.
HMODULE ReferenceModuleOfAddress(const void* address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}
// A pinned module stays loaded until the process ends, so stored addresses inside it stay mapped.
// The comparison comes after the pin, so a false result can still leave the module found at the
// address pinned.
bool PinModuleOfAddress(const void* address, HMODULE expected) {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            static_cast<LPCWSTR>(address), &module) &&
         module == expected;
}

// Compare-and-swap from null: true when the slot now holds `value` (set here or before).
bool PublishOnce(std::atomic<void*>& slot, void* value) {
  void* expected = nullptr;
  // A failed exchange writes the current value into `expected`, which makes publishing the same
  // value twice succeed. With A stored, A gives true, while B gives false and A stays.
  return slot.compare_exchange_strong(expected, value) || expected == value;
}
bool PublishInterposer(HMODULE module) {
  HMODULE expected = nullptr;
  return StreamlineObserverTargets.interposer.compare_exchange_strong(expected, module) || expected == module;
}
// Moves only from 0 to 1, so a conflict that was already logged (2) is not announced again.
void NoteSecondImplementation() {
  uint32_t none = 0;
  StreamlineObserverTargets.second_implementation.compare_exchange_strong(none, 1);
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

bool IsActiveState() {
  const InterceptionState s = GetInterceptionState();
  return s == InterceptionState::CLAIMING || s == InterceptionState::ARMED;
}

// Steps 2 to 8 of accepting a DLSS-G function as `kind`.
bool AcceptDlssgTarget(StreamlineTarget kind, void* function, void* own_observer) {
  // Accepting the add-on's own observer as genuine would make it call itself. This can come up
  // because, once the resolver is detoured, AskGenuineResolver enters the observer too, and for
  // the setter that hands back the observer's address.
  if (function == nullptr || function == own_observer) return false;
  KeepLastError keep;
  // The add-on is pinned because the game may keep pointers to its observers, and detours jump
  // into it; unloading it would leave both pointing at unmapped code.
  if (!IsCommittedExecutableAddress(function) || !PinAddonModule()) return false;
  // A temporary reference holds the module in place during the checks below, until the permanent
  // pin takes over. It is released on both outcomes.
  HMODULE module = ReferenceModuleOfAddress(function);
  if (module == nullptr) return false;
  bool accepted = false;
  // The owner is looked up again now that a reference is held, to confirm the address still
  // belongs to the same module. The pin comes last, so a module that fails the earlier checks is
  // not pinned.
  if (ModuleOfAddress(function) == module && CheckStreamlineCommonSibling(module) &&
      PinModuleOfAddress(function, module)) {
    StreamlineObservedFunction& f = Fn(kind);
    // The first implementation accepted stays. A different address is only noted, for
    // InstallDlssgObservers to log.
    if (!PublishOnce(f.target, function)) {
      NoteSecondImplementation();
    } else {
      // Fills the slot only when it is empty. Once attached it holds the trampoline, and
      // overwriting that with the target would send the observer's genuine call back into the
      // detour.
      PublishOnce(f.genuine, function);
      if (f.install_state.load() != 2) WakeDiscoveryWorker();
      accepted = true;
    }
  }
  FreeLibrary(module);
  return accepted;
}

// The claim, transaction and bookkeeping shared by both installers, entered under
// HookInstallLock with the chosen observers already claimed (state 1). Returns the Windows error
// (0 on success); on failure every chosen observer is back at state 0 with one more attempt.
long AttachChosen(const StreamlineTarget* chosen, const void* const* detours, size_t count) {
  HookAttachment entries[kSlTargetCount];
  for (size_t i = 0; i < count; ++i) {
    StreamlineObservedFunction& f = Fn(chosen[i]);
    // The transaction gets the address of this slot and replaces its content with the trampoline,
    // so the slot must start out as the plain target, whatever an earlier attempt left there.
    f.genuine.store(f.target.load());
    entries[i] = HookAttachment{reinterpret_cast<void**>(&f.genuine), const_cast<void*>(detours[i])};
  }
  // No detour is attached unless the add-on is pinned first; a failed pin is reported like a
  // failed transaction, as ERROR_MOD_NOT_FOUND.
  const long error = PinAddonModule() ? RunHookTransaction(entries, count) : ERROR_MOD_NOT_FOUND;
  // The chosen functions succeed or fail together, since the transaction gives one result. On
  // failure the genuine slot is restored before state 0 reopens the function for another claim.
  for (size_t i = 0; i < count; ++i) {
    StreamlineObservedFunction& f = Fn(chosen[i]);
    if (error == 0) {
      f.install_state.store(2);
    } else {
      f.genuine.store(f.target.load());
      f.failed_attempts.fetch_add(1);
      f.install_state.store(0);
    }
  }
  return error;
}

// Only the caller that moves the state from 0 to 1 owns the claim, and it must end it with 2 after
// attaching or 0 after giving up.
bool ClaimState(StreamlineTarget t) {
  uint32_t none = 0;
  return Fn(t).install_state.compare_exchange_strong(none, 1);
}

bool Installed(StreamlineTarget t) { return Fn(t).install_state.load() == 2; }
bool HasTarget(StreamlineTarget t) { return Fn(t).target.load() != nullptr; }

// Asks the genuine resolver for one DLSS-G function (null when it has none).
void* AskGenuineResolver(const char* name) {
  auto resolver = reinterpret_cast<sl::PFN_slGetFeatureFunction>(Fn(kSlResolver).target.load());
  if (resolver == nullptr) return nullptr;
  void* function = nullptr;
  // Starts as a failure, so a resolver call that faults inside the guard yields null rather than a
  // half-written pointer.
  sl::Result result = -1;
  GuardedInvoke([&] { result = resolver(sl::kFeatureDlssG, name, &function); });
  return result == sl::kResultOk ? function : nullptr;
}

}  // namespace

void* ResolveValidatedModuleExport(HMODULE module, const char* name) {
  const ExportResolverFn resolve = ExportResolver.load();
  if (resolve == nullptr || module == nullptr) return nullptr;
  void* address = reinterpret_cast<void*>(resolve(module, name));
  // An export forwarded to another DLL resolves to an address outside `module` and is refused
  // here.
  if (address == nullptr || !IsCommittedExecutableAddress(address) || ModuleOfAddress(address) != module) {
    return nullptr;
  }
  return address;
}

// Only a module named sl.dlss_g.dll needs a sibling; other names pass once their path has been
// read. For that module, sl.common.dll from the same folder must already be loaded, and it is
// pinned as well.
bool CheckStreamlineCommonSibling(HMODULE module) {
  KeepLastError keep;
  // 32768 wide characters take 64 KB, which is why the buffer is on the heap; a failed allocation
  // counts as a failed check.
  constexpr DWORD kCapacity = 32768;
  wchar_t* path = new (std::nothrow) wchar_t[kCapacity];
  if (path == nullptr) return false;
  bool ok = false;
  const DWORD length = GetModuleFileNameW(module, path, kCapacity);
  // Walks back to just after the last separator. For C:\g\sl.dlss_g.dll the length is 18 and slash
  // ends at 5, so the comparison starts at the file name.
  DWORD slash = length;
  while (slash > 0 && path[slash - 1] != L'\\' && path[slash - 1] != L'/') --slash;
  static constexpr wchar_t kSibling[] = L"sl.common.dll";
  // GetModuleFileNameW returns the buffer size when the path was cut off, so a length equal to the
  // capacity is refused as well as zero.
  if (length == 0 || length >= kCapacity) {
    ok = false;
  } else if (lstrcmpiW(path + slash, L"sl.dlss_g.dll") != 0) {
    ok = true;
  } else if (slash + sizeof kSibling / sizeof(wchar_t) <= kCapacity) {
    // Copies 14 characters, terminator included, over the file name. In the example above they
    // fill positions 5 to 18, and the test before it keeps the copy inside the buffer.
    std::memcpy(path + slash, kSibling, sizeof kSibling);
    HMODULE sibling = nullptr;
    // GetModuleHandleExW finds modules that are already loaded and loads nothing. The full path
    // rules out a DLL of the same name from another folder.
    if (GetModuleHandleExW(0, path, &sibling) && sibling != nullptr) {
      HMODULE pinned = nullptr;
      // The pin is a second lookup by path, so it must return the same module as the first. The
      // first lookup's reference is then dropped and the pin remains.
      ok = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path, &pinned) && pinned == sibling;
      FreeLibrary(sibling);
    }
  }
  delete[] path;
  return ok;
}

bool AcceptDlssgSetterTarget(void* function) {
  return AcceptDlssgTarget(kSlSetter, function, reinterpret_cast<void*>(&ObserveDlssgSetOptions));
}
bool AcceptDlssgGetterTarget(void* function) {
  return AcceptDlssgTarget(kSlGetter, function, reinterpret_cast<void*>(&ObserveDlssgGetState));
}

bool ResolveStreamlineResolverTarget() {
  // A resolver found earlier returns at once, skipping the module lookup and the proof.
  if (HasTarget(kSlResolver) && Fn(kSlResolver).genuine.load() != nullptr) return true;
  KeepLastError keep;
  const ExportResolverFn resolve = ExportResolver.load();
  HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
  if (resolve == nullptr || interposer == nullptr) return false;
  void* resolver = reinterpret_cast<void*>(resolve(interposer, "slGetFeatureFunction"));
  if (resolver == nullptr || !ModuleBaseNameEquals(interposer, L"sl.interposer.dll") ||
      !ProveStreamlineInterposer(interposer) || !IsCommittedExecutableAddress(resolver) ||
      ModuleOfAddress(resolver) != interposer || !PinAddonModule()) {
    return false;
  }
  // The reference bridges the time between the checks and the pin; if the address now belongs to
  // another module, or to none, the resolver is given up.
  HMODULE reference = ReferenceModuleOfAddress(resolver);
  if (reference != interposer) {
    if (reference != nullptr) FreeLibrary(reference);
    return false;
  }
  const bool pinned = PinModuleOfAddress(resolver, interposer);
  FreeLibrary(reference);
  if (!pinned) return false;
  // Later lookups must agree with the first published interposer and resolver. A different address
  // for either is noted as a second implementation and the stored one stays.
  if (!PublishInterposer(interposer) || !PublishOnce(Fn(kSlResolver).target, resolver)) {
    NoteSecondImplementation();
    return false;
  }
  PublishOnce(Fn(kSlResolver).genuine, resolver);
  return true;
}

bool ResolveStreamlineTagTargets() {
  KeepLastError keep;
  const ExportResolverFn resolve = ExportResolver.load();
  HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
  if (resolve == nullptr || interposer == nullptr || !ProveStreamlineInterposer(interposer) ||
      !PublishInterposer(interposer)) {
    return false;
  }
  static constexpr const char* kNames[2] = {"slSetTag", "slSetTagForFrame"};
  static constexpr StreamlineTarget kKinds[2] = {kSlLegacyTag, kSlFrameTag};
  bool any = false;
  for (int i = 0; i < 2; ++i) {
    void* address = reinterpret_cast<void*>(resolve(interposer, kNames[i]));
    // The two tag functions are independent: an interposer that exports only slSetTag still gets
    // that one observed.
    if (address == nullptr || !IsCommittedExecutableAddress(address) || ModuleOfAddress(address) != interposer) continue;
    StreamlineObservedFunction& f = Fn(kKinds[i]);
    void* stored = f.target.load();
    // An address that differs from the stored one is skipped, so the first published target stays
    // in use.
    if (stored != nullptr && stored != address) continue;
    PublishOnce(f.target, address);
    PublishOnce(f.genuine, address);
    any = true;
  }
  if (!any || !PinAddonModule()) return false;
  // Pinning by one address is enough, because both functions were checked to lie in the same
  // interposer.
  void* pin_by = Fn(kSlLegacyTag).target.load();
  if (pin_by == nullptr) pin_by = Fn(kSlFrameTag).target.load();
  return PinModuleOfAddress(pin_by, interposer);
}

// Looks up three exports and publishes their addresses without calling or detouring them.
// slGetNativeInterface is required; the other two may be absent and are then published as null
// unless an earlier run found them.
bool RecoverStreamlineNativeInterface() {
  KeepLastError keep;
  const ExportResolverFn resolve = ExportResolver.load();
  HMODULE interposer = GetModuleHandleW(L"sl.interposer.dll");
  if (resolve == nullptr || interposer == nullptr) return false;
  StreamlineNativeInterfaceState& r = StreamlineNativeInterfaceRecovery;
  r.interposer_seen.store(1);
  if (!ProveStreamlineInterposer(interposer)) {
    r.recovery_status.store(1);
    return false;
  }
  if (!PublishInterposer(interposer)) return false;
  void* getter = ResolveValidatedModuleExport(interposer, "slGetNativeInterface");
  void* upgrade = ResolveValidatedModuleExport(interposer, "slUpgradeInterface");
  void* set_device = ResolveValidatedModuleExport(interposer, "slSetD3DDevice");
  if (getter == nullptr) {
    r.recovery_status.store(2);
    return false;
  }
  if (!PinAddonModule() || !PinModuleOfAddress(getter, interposer)) return false;
  const StreamlineNativeInterface published = ReadStreamlineNativeInterface();
  // A getter published earlier must match this one. On a conflict nothing is republished, so
  // readers keep the earlier set.
  const bool getter_conflict =
      published.get_native_interface != nullptr && reinterpret_cast<void*>(published.get_native_interface) != getter;
  if (getter_conflict || (upgrade != nullptr && !PublishOnce(r.upgrade_target, upgrade)) ||
      (set_device != nullptr && !PublishOnce(r.set_device_target, set_device))) {
    NoteSecondImplementation();
    return false;
  }
  // The two optional addresses come from their slots rather than from this run's lookups, so one
  // found earlier is kept even if this lookup returned null.
  PublishStreamlineNativeInterface(StreamlineNativeInterface{reinterpret_cast<NativeInterfaceGetter>(getter),
                                                             r.upgrade_target.load(), r.set_device_target.load()});
  r.recovery_status.store(2);
  uint32_t not_logged = 0;
  if (r.recovery_logged.compare_exchange_strong(not_logged, 1)) {
    WriteLogLine("QVN_STREAMLINE: read-only native-interface recovery available slGetNativeInterface=yes "
                 "slUpgradeInterface=%s slSetD3DDevice=%s mutation-observers=disabled module=%p",
                 YesNo(upgrade != nullptr), YesNo(set_device != nullptr), static_cast<void*>(interposer));
  }
  return true;
}

namespace {
// Asked on every evaluate of the Upstream route: an absent module is not searched for again until
// the loader reports its next load.
KeptAbsentModuleLookup g_dlssg_module{L"sl.dlss_g.dll"};
}  // namespace

bool ReportStreamlineControlSurface() {
  KeepLastError keep;
  // The flag stays at 1 once set, so later calls return true even when the module is no longer
  // found loaded.
  if (g_dlssg_module.Loaded()) {
    StreamlineObserverTargets.control_surface.store(1);
    uint32_t not_logged = 0;
    if (StreamlineObserverTargets.control_surface_logged.compare_exchange_strong(not_logged, 1)) {
      WriteLogLine("Streamline DLSS-G control surface detected: native ownership retained; public v2 options/state "
                   "calls may be observed with one genuine call and post-success QVN publication");
    }
    return true;
  }
  return StreamlineObserverTargets.control_surface.load() != 0;
}

bool InstallDlssgObservers() {
  KeepLastError keep;
  const HookMode mode = GetEffectiveHookMode();
  // AUTO mode attaches no detour: the result only says whether the DLSS-G module has been seen.
  if (mode == HookMode::AUTO) return ReportStreamlineControlSurface();
  if (mode != HookMode::FULL || !IsActiveState()) return false;
  if (!ResolveStreamlineResolverTarget()) return false;
  // The resolver is asked only for functions still unknown. A null answer is refused by the accept
  // function and the install goes on without that observer.
  if (!HasTarget(kSlSetter)) AcceptDlssgSetterTarget(AskGenuineResolver("slDLSSGSetOptions"));
  if (!HasTarget(kSlGetter)) AcceptDlssgGetterTarget(AskGenuineResolver("slDLSSGGetState"));

  EnterHookInstallLock();
  StreamlineTarget chosen[3];
  const void* detours[3];
  size_t count = 0;
  bool busy = false;
  auto choose = [&](StreamlineTarget t, const void* detour) {
    if (!HasTarget(t)) return;
    const uint32_t state = Fn(t).install_state.load();
    // State 1 means that another claim is still open. One such function makes the whole round give
    // up, so no transaction starts with part of the set.
    if (state == 1) busy = true;
    if (state != 0 || busy) return;
    if (!ClaimState(t)) {
      busy = true;
      return;
    }
    chosen[count] = t;
    detours[count++] = detour;
  };
  choose(kSlResolver, reinterpret_cast<const void*>(&ObserveStreamlineFeatureFunction));
  choose(kSlSetter, reinterpret_cast<const void*>(&ObserveDlssgSetOptions));
  // The getter waits for a round in which the resolver is installed and neither resolver nor
  // setter was chosen, so it gets a transaction of its own. The first successful round may attach
  // resolver and setter and log get_state=pending; a later one attaches the getter.
  if (count == 0 && Installed(kSlResolver)) {
    choose(kSlGetter, reinterpret_cast<const void*>(&ObserveDlssgGetState));
  }
  if (busy) {
    // Gives back only the claims taken in this round. A function that someone else holds at state
    // 1 was not added to the list, so it is left untouched.
    for (size_t i = 0; i < count; ++i) Fn(chosen[i]).install_state.store(0);
    LeaveCriticalSection(&HookInstallLock);
    return false;
  }
  if (count == 0) {
    uint32_t seen = 1;
    // Moves 1 to 2, so a noted conflict is logged once, and only in a round with nothing left to
    // attach.
    if (StreamlineObserverTargets.second_implementation.compare_exchange_strong(seen, 2)) {
      WriteLogLine("Streamline detour rejected a second resolver/setter/getter implementation; the conflicting "
                   "pointer is untouched");
    }
    // A function without a known target does not hold back success: with the resolver installed
    // and no getter found yet, the result is still true.
    const bool done = Installed(kSlResolver) && (Installed(kSlSetter) || !HasTarget(kSlSetter)) &&
                      (Installed(kSlGetter) || !HasTarget(kSlGetter));
    LeaveCriticalSection(&HookInstallLock);
    return done;
  }
  const long error = AttachChosen(chosen, detours, count);
  if (error == 0) {
    auto state = [](StreamlineTarget t) { return Installed(t) ? "yes" : "pending"; };
    WriteLogLine("Streamline v2 passive FG observer installed: resolver=%s set_options=%s get_state=%s "
                 "resolver_target=%p setter_target=%p getter_target=%p "
                 "policy=one-native-call-post-success-publication",
                 state(kSlResolver), state(kSlSetter), state(kSlGetter), Fn(kSlResolver).target.load(),
                 Fn(kSlSetter).target.load(), Fn(kSlGetter).target.load());
  } else {
    WriteLogLine("Streamline resolver/setter/getter detour failed: win32=%ld resolver_attempts=%ld "
                 "setter_attempts=%ld getter_attempts=%ld; persistent discovery will retry",
                 error, static_cast<long>(Fn(kSlResolver).failed_attempts.load()),
                 static_cast<long>(Fn(kSlSetter).failed_attempts.load()),
                 static_cast<long>(Fn(kSlGetter).failed_attempts.load()));
  }
  LeaveCriticalSection(&HookInstallLock);
  return error == 0;
}

bool InstallResourceTagHandoff() {
  KeepLastError keep;
  // Unlike InstallDlssgObservers, AUTO mode does nothing here: the tag functions are detoured only
  // in FULL mode, while interception is claiming or armed.
  if (GetEffectiveHookMode() != HookMode::FULL || !IsActiveState() || !ResolveStreamlineTagTargets()) return false;
  EnterHookInstallLock();
  StreamlineTarget chosen[2];
  const void* detours[2];
  size_t count = 0;
  bool busy = false;
  auto choose = [&](StreamlineTarget t, const void* detour) {
    if (!HasTarget(t)) return;
    const uint32_t state = Fn(t).install_state.load();
    // The claim is made inside the test, so losing it to another thread counts as busy just like
    // an open claim. Both tag functions can share one transaction.
    if (state == 1 || (state == 0 && !ClaimState(t))) busy = true;
    if (state != 0 || busy) return;
    chosen[count] = t;
    detours[count++] = detour;
  };
  choose(kSlLegacyTag, reinterpret_cast<const void*>(&ObserveSlSetTag));
  choose(kSlFrameTag, reinterpret_cast<const void*>(&ObserveSlSetTagForFrame));
  if (busy) {
    for (size_t i = 0; i < count; ++i) Fn(chosen[i]).install_state.store(0);
    LeaveCriticalSection(&HookInstallLock);
    return false;
  }
  if (count == 0) {
    // One installed tag function is enough for success, since an interposer may export only one of
    // them.
    const bool any = Installed(kSlLegacyTag) || Installed(kSlFrameTag);
    LeaveCriticalSection(&HookInstallLock);
    return any;
  }
  const long error = AttachChosen(chosen, detours, count);
  if (error == 0) {
    auto state = [](StreamlineTarget t) { return Installed(t) ? "yes" : "unavailable"; };
    WriteLogLine("Streamline ResourceTag handoff installed: legacy=%s frame=%s policy=native-safe-fail-open",
                 state(kSlLegacyTag), state(kSlFrameTag));
  } else {
    WriteLogLine("Streamline ResourceTag detour failed: win32=%ld legacy_attempts=%ld frame_attempts=%ld; "
                 "persistent discovery will retry",
                 error, static_cast<long>(Fn(kSlLegacyTag).failed_attempts.load()),
                 static_cast<long>(Fn(kSlFrameTag).failed_attempts.load()));
  }
  LeaveCriticalSection(&HookInstallLock);
  return error == 0;
}

// Runs in place of slGetFeatureFunction once that is detoured, and learns the DLSS-G functions
// from the game's own lookups. A getter is only recorded; for a setter, the pointer in the game's
// variable is also replaced by the observer, which covers calls made before the setter itself is
// detoured.
sl::Result ObserveStreamlineFeatureFunction(uint32_t feature, const char* function_name, void** function) {
  const DWORD entry_error = GetLastError();
  auto genuine = reinterpret_cast<sl::PFN_slGetFeatureFunction>(Fn(kSlResolver).genuine.load());
  if (genuine == nullptr) return kObserverWithoutGenuine;
  SetLastError(entry_error);
  const sl::Result result = genuine(feature, function_name, function);
  const DWORD genuine_error = GetLastError();
  void* returned = nullptr;
  // Both the out pointer and the name belong to the game and may be unreadable, so they are read
  // through guarded copies; a fault there skips the bookkeeping and leaves the game's result as it
  // was.
  if (result == sl::kResultOk && feature == sl::kFeatureDlssG && function_name != nullptr && function != nullptr &&
      GuardedCopy(&returned, function, sizeof returned) && returned != nullptr) {
    // Holds 23 characters and a terminator, while the longer of the two names has 17. A name cut
    // off at 23 characters therefore cannot match either of them by accident.
    char name[24] = {};
    // The name is the game's string: read at most what the two names need, guarded.
    size_t n = 0;
    while (n + 1 < sizeof name) {
      char c = 0;
      if (!GuardedCopy(&c, function_name + n, 1) || c == 0) break;
      name[n++] = c;
    }
    if (std::strcmp(name, "slDLSSGGetState") == 0) {
      if (AcceptDlssgGetterTarget(returned)) {
        WriteLogLine("Streamline DLSS-G presented-frame state observer resolved: genuine=%p", returned);
      } else {
        WriteLogLine("Streamline slDLSSGGetState resolver returned a second or invalid implementation; state "
                     "telemetry remains unavailable");
      }
    } else if (std::strcmp(name, "slDLSSGSetOptions") == 0) {
      if (AcceptDlssgSetterTarget(returned)) {
        void* observer = reinterpret_cast<void*>(&ObserveDlssgSetOptions);
        // The replacement is a guarded write as well. If it fails, the wrap is not counted and no
        // wrapping line is written.
        if (GuardedCopy(function, &observer, sizeof observer)) {
          const uint32_t wraps = StreamlineObserverTargets.resolver_wraps.fetch_add(1) + 1;
          uint32_t not_logged = 0;
          if (DlssgOptionsState.log_once_latch.compare_exchange_strong(not_logged, 1)) {
            WriteLogLine("Streamline DLSS-G option boundary wrapped: resolver_calls=%ld feature=%u genuine=%p "
                         "wrapper=%p",
                         static_cast<long>(wraps), feature, returned, observer);
          }
        }
      } else {
        WriteLogLine("Streamline slDLSSGSetOptions resolver returned a second implementation; leaving it untouched "
                     "for safety");
      }
    }
  }
  SetLastError(genuine_error);
  return result;
}

}  // namespace qvn
