// The Direct3D 11 provider-entry installer: scans the loaded modules for NGX runtimes exporting
// the Direct3D 11 entry points and detours each new provider into a free Direct3D 11 provider slot,
// holding the slot table's lock across the whole transaction of one slot.
#include <windows.h>
#include <tlhelp32.h>

#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/device_api_names.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/d3d11/d3d11_provider_slots.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transaction_failures.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_rules.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/worker/installers_pending.h"
#include "ngx/thunks_d3d11/d3d11_entry_thunks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Once there is evidence of Direct3D 11 use, a scan walks a snapshot of the process's modules and
// tests each for a usable set of entry points. A module that qualifies is pinned, then given a
// slot whose genuine words and thunks are attached in one transaction. HookInstallLock is held
// around the whole scan and the slot lock is taken inside it for one provider at a time, so code
// needing both should keep that order. Scans can be repeated: a module already in a slot is
// recognised and reported as armed.
constexpr uint32_t kApiD3D11 = 0xB000;

// One counter serves every entry_name, so a frequent caller also uses up the first eight lines for
// the others.
LogSiteCounter g_attach_defer_log;
std::atomic<uint32_t> g_failed_transactions{0};

// Modules the scan never hooks: Frame Generation and Streamline, the program's own modules and
// the other add-ons that bring their own NGX copies.
constexpr const wchar_t* kSkippedModules[] = {
    L"nvngx_dlssg.dll",    L"sl.interposer.dll", L"sl.common.dll",       L"sl.dlss_g.dll",     L"quorvane.addon64",
    L"quorvane-nvngx.dll", L"nvngx_dlssnr.dll",  L"renodx-dlss.addon64", L"dlss5-feed.addon64",
};

// The snapshot's szModule is a file name without its path, so the list holds bare names.
bool IsSkippedModule(const wchar_t* name) {
  for (const wchar_t* skipped : kSkippedModules) {
    if (EqualsOrdinalIgnoreCase(name, skipped)) return true;
  }
  return false;
}

// A module handle is the base address of its mapped image, so comparing it with AllocationBase
// shows that the code lies in that module and not in one an export forwards to.
bool IsCodeOfModule(void* address, HMODULE module) {
  if (!IsCommittedExecutableAddress(address)) return false;
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.AllocationBase == module;
}

// Entry addresses as exported, null where the module lacks one. When ArmProvider receives them,
// create and release are set and at least one evaluate variant is.
struct ProviderEntries {
  void* create;
  void* evaluate;
  void* evaluate_c;
  void* release;
};

// Steps 6 to 9 for one qualified, pinned provider. True when it counts as armed.
bool ArmProvider(HMODULE module, const ProviderEntries& e, const wchar_t* module_name) {
  bool result = false;
  // Every path below runs on to the release at the end; a return in between would leave the lock
  // held.
  AcquireSRWLockExclusive(&D3D11ProviderSlotsLock);
  // The slot count itself, one past the last index, stands for no free slot found.
  size_t free_slot = kD3D11ProviderSlotCount;
  bool stop = false;
  for (size_t i = 0; i < kD3D11ProviderSlotCount; ++i) {
    const D3D11ProviderSlot& s = D3D11ProviderSlots[i];
    if (s.module == module) {
      result = true;  // already in a slot (either path): nothing to install
      stop = true;
      break;
    }
    // An entry that another slot already targets must not be detoured a second time. The outer
    // loop still goes on, so a later slot holding this very module can turn the result to true.
    for (void* address : {e.create, e.evaluate, e.evaluate_c, e.release}) {
      if (address != nullptr && (address == s.create_feature_target || address == s.evaluate_feature_target ||
                                 address == s.evaluate_feature_c_target || address == s.release_feature_target)) {
        stop = true;
      }
    }
    // Keeps the lowest empty index without leaving the loop, because the remaining slots still
    // have to be checked for duplicates.
    if (s.module == nullptr && free_slot == kD3D11ProviderSlotCount) free_slot = i;
  }
  // With all slots taken the provider stays unhooked and the result is false.
  if (!stop && free_slot < kD3D11ProviderSlotCount) {
    D3D11ProviderSlot& slot = D3D11ProviderSlots[free_slot];
    slot = D3D11ProviderSlot{};
    slot.module = module;
    // The genuine words must be filled before the transaction, which takes the address to patch
    // from them; the target words keep the original addresses for the duplicate check above.
    slot.genuine_create_feature = slot.create_feature_target = e.create;
    slot.genuine_evaluate_feature = slot.evaluate_feature_target = e.evaluate;
    slot.genuine_release_feature = slot.release_feature_target = e.release;
    slot.evaluate_feature_c_target = e.evaluate_c;
    // If both evaluate names export the same address, this word stays null and the function is
    // attached once, through the plain evaluate thunk. If only the _C name exists, the two differ
    // and only that one is attached.
    if (e.evaluate_c != e.evaluate) slot.genuine_evaluate_feature_c = e.evaluate_c;

    HookAttachment entries[4];
    size_t count = 0;
    // Create and release are attached without a null test because ScanModule rejects a module
    // lacking either.
    entries[count++] = {&slot.genuine_create_feature, GetD3D11NgxEntryThunk(free_slot, kNgxEntryCreateFeature)};
    if (slot.genuine_evaluate_feature != nullptr) {
      entries[count++] = {&slot.genuine_evaluate_feature, GetD3D11NgxEntryThunk(free_slot, kNgxEntryEvaluateFeature)};
    }
    if (slot.genuine_evaluate_feature_c != nullptr) {
      entries[count++] = {&slot.genuine_evaluate_feature_c,
                          GetD3D11NgxEntryThunk(free_slot, kNgxEntryEvaluateFeatureC)};
    }
    entries[count++] = {&slot.genuine_release_feature, GetD3D11NgxEntryThunk(free_slot, kNgxEntryReleaseFeature)};
    const long error = RunHookTransaction(entries, count);
    const EscapedLogText name(module_name);
    if (error != 0) {
      // Clearing the slot makes it free again, so a later scan can retry this module instead of
      // taking it for armed.
      slot = D3D11ProviderSlot{};
      if (ShouldLogFailedHookTransaction(g_failed_transactions.fetch_add(1) + 1)) {
        WriteLogLine("CP107 native D3D11 hook transaction failed: provider=%s error=%ld; genuine calls preserved",
                     name.c_str(), error);
      }
    } else {
      result = true;
      // Set only after the transaction succeeded and while the slot lock is still held
      // exclusively.
      slot.state = 1;
      D3D11ProvidersArmed.fetch_add(1);
      MarkInterceptionArmed();
      WriteLogLine("CP107 native D3D11 provider-entry hooks installed: slot=%zu provider=%s; cached evaluation entry "
                   "pointers covered, recreate pre-existing features to establish their type",
                   free_slot, name.c_str());
    }
  }
  ReleaseSRWLockExclusive(&D3D11ProviderSlotsLock);
  return result;
}

bool ScanModule(const MODULEENTRY32W& entry, ExportResolverFn resolver) {
  if (entry.hModule == nullptr || entry.modBaseAddr == nullptr || IsSkippedModule(entry.szModule)) return false;
  HMODULE reference = nullptr;
  // The module may have been unloaded since the snapshot. Looking it up by address takes a
  // temporary reference that keeps it mapped while its exports are read.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(entry.modBaseAddr),
                          &reference)) {
    return false;
  }
  bool result = false;
  // A different handle means the address now belongs to another module than the one listed.
  if (reference == entry.hModule) {
    HMODULE module = entry.hModule;
    ProviderEntries e{};
    // The loader trusts a module's export tables; they are checked before it is asked, and each
    // lookup follows a forwarder only into a module already loaded and is guarded.
    const bool resolved = ExportTablesSoundForLookup(module);
    // If the tables fail the check, all four entries stay null and the module cannot qualify.
    if (resolved) {
      auto resolve = [&](const char* name) {
        return reinterpret_cast<void*>(ResolveExportInLoadedModules(module, name, resolver));
      };
      e.create = resolve("NVSDK_NGX_D3D11_CreateFeature");
      e.evaluate = resolve("NVSDK_NGX_D3D11_EvaluateFeature");
      e.evaluate_c = resolve("NVSDK_NGX_D3D11_EvaluateFeature_C");
      e.release = resolve("NVSDK_NGX_D3D11_ReleaseFeature");
    }
    bool qualifies = resolved && e.create != nullptr && e.release != nullptr &&
                     (e.evaluate != nullptr || e.evaluate_c != nullptr);
    // One entry outside the module's own code disqualifies the whole module, so a provider is
    // never hooked in part.
    for (void* address : {e.create, e.evaluate, e.evaluate_c, e.release}) {
      if (qualifies && address != nullptr && !IsCodeOfModule(address, module)) qualifies = false;
    }
    HMODULE pinned = nullptr;
    // Pinning lasts until the process ends and cannot be undone, so it comes only after all other
    // checks. The slot and the patched code rely on the module staying loaded.
    if (qualifies &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           static_cast<LPCWSTR>(e.create), &pinned) &&
        pinned == module) {
      result = ArmProvider(module, e, entry.szModule);
    }
  }
  // Drops only the temporary reference; a pinned module stays loaded regardless.
  FreeLibrary(reference);
  return result;
}

}  // namespace

bool CanAttachD3D11NativeNgx(const char* entry_name, bool log) {
  const uint32_t primary = PrimaryDeviceApi.load();
  const uint32_t lifecycle = D3D11NativeLifecycleCount.load();
  // Either sign is enough, so a recorded Direct3D 11 bootstrap entry allows attachment even when
  // another API is primary.
  if (primary == kApiD3D11 || lifecycle > 0) return true;
  uint32_t n = 0;
  // The log flag is tested first, so silent queries do not advance the counter.
  if (log && g_attach_defer_log.NextFirstThenEvery(8, 600, &n)) {
    const uint32_t effective = EffectiveDeviceApi.load();
    WriteLogLine("D3D11 native-NGX attachment DEFER entry=%s primaryApi=%s(0x%lX) effectiveApi=%s(0x%lX) hookMode=%s "
                 "nativeLifecycle=%ld reason=%s count=%ld; no D3D11 provider targets were scanned or detoured",
                 entry_name, GetDeviceApiName(primary), static_cast<unsigned long>(primary),
                 GetDeviceApiName(effective), static_cast<unsigned long>(effective),
                 GetHookModeName(static_cast<int32_t>(GetEffectiveHookMode())), static_cast<long>(lifecycle),
                 primary != 0 ? "different-primary-backend" : "no-positive-d3d11-evidence", static_cast<long>(n));
  }
  return false;
}

bool InstallD3D11ProviderEntryHooks() {
  // Like every other installer, this one acts only while interception is claimed or armed and no
  // competing provider is latched: a process that yielded installs nothing.
  if (GetEffectiveHookMode() == HookMode::OFF || !IsInterceptionActive() ||
      LatchedCompetingProvider.load() != kNoCompetingProvider) {
    return false;
  }
  ExportResolverFn resolver = ExportResolver.load();
  // The order limits side effects: without a resolver no DEFER line is counted, and without
  // Direct3D 11 evidence the add-on module is not pinned from here.
  if (resolver == nullptr || !CanAttachD3D11NativeNgx("module scanner", true) || !PinAddonModule()) return false;
  const DWORD saved_error = GetLastError();
  bool result = false;
  // Installations are serialised like every other installer's: the hook engine holds one pending
  // transaction per process, and a second begin would fail this one.
  EnterHookInstallLock();
  // The snapshot is a fixed list, so a module loaded during the scan is found only by a later
  // call.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, GetCurrentProcessId());
  if (snapshot != INVALID_HANDLE_VALUE) {
    MODULEENTRY32W entry{};
    // Module32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
      // The scan continues after a success, since one process can hold several providers.
      if (ScanModule(entry, resolver)) result = true;
      entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
  }
  LeaveCriticalSection(&HookInstallLock);
  SetLastError(saved_error);
  return result;
}

}  // namespace qvn
