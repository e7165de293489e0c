/*
 * Binds the generic Direct3D 12 NGX hook installer to this process. RunD3D12NgxEntryHookInstall
 * drives one static port object, whose methods supply the gate, the install lock, module discovery
 * and the hook transaction. Thread handles gathered by OpenThreads are used by AttachAndCommit and
 * given back by CloseThreads, so these calls belong in that order. The outcome is kept in
 * process-wide generation, slot and installer records, which the two query functions read together
 * with the Vulkan and Direct3D 11 slots.
 */
#include "intercept/d3d12/ngx_entry_hooks.h"

#include <vector>

#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d11/d3d11_provider_slots.h"
#include "intercept/vulkan/vulkan_ngx_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/ngx_discovery_win.h"
#include "intercept/ngx_provider/hook_installer.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/hook/hook_engine.h"

namespace qvn {

namespace {

// Its state (the observed paths, the thread handles of one transaction) is used only while
// HookInstallLock is held, so one process-wide instance serves every installation.
class ProcessInstallerPort final : public InstallerPort {
 public:
  // Must stay constexpr, because the constinit instance below has to be initialized at compile
  // time.
  constexpr ProcessInstallerPort() = default;

  // All four conditions must hold: a hook mode other than OFF, active interception, no competing
  // provider latched, and an export resolver already stored.
  bool PassesGate() override {
    return GetEffectiveHookMode() != HookMode::OFF && IsInterceptionActive() &&
           LatchedCompetingProvider.load() == kNoCompetingProvider && ExportResolver.load() != nullptr;
  }
  void EnterInstallLock() override { EnterCriticalSection(&HookInstallLock); }
  void LeaveInstallLock() override { LeaveCriticalSection(&HookInstallLock); }
  uint64_t LoaderGeneration() override { return GetLoaderGeneration(); }
  std::vector<DiscoveryOverrideEntry> SnapshotOverrides(uint64_t g) override {
    std::vector<DiscoveryOverrideEntry> overrides;
    // The returned overrides point into observed_, so it lives in the port rather than on the
    // stack. Clearing it here ends the validity of the overrides from an earlier snapshot.
    observed_.clear();
    SnapshotObservedModules(g, &observed_, &overrides);
    return overrides;
  }
  void* AddonModuleHandle() override { return AddonModule; }
  uint64_t (*TokenCallback())(uint64_t) override {
    // The lambda captures nothing, so it converts to the plain function pointer the interface asks
    // for. It ignores its argument and reports the loader generation at the time of the call.
    return [](uint64_t) -> uint64_t { return GetLoaderGeneration(); };
  }
  NgxDiscoveryResult Discover(const NgxDiscoveryRequest& request) override {
    return DiscoverNgxRuntimeModules(request);
  }
  uint8_t Revalidate(NgxDiscoveryResult& result, const NgxDiscoveryRequest& request) override {
    return RevalidateNgxDiscovery(result, request);
  }
  void SetProcessedGeneration(uint64_t token) override { SmartDiscoveryState.processed_generation.store(token); }
  bool PinAddon() override { return PinAddonModule(); }
  void MarkArmed() override { MarkInterceptionArmed(); }
  long OpenThreads() override { return OpenOtherProcessThreads(threads_, kThreadHandleCapacity, &thread_count_); }
  long AttachAndCommit(const ProviderHookAttachment* entries, size_t count) override {
    long result = hook::TransactionBegin();
    if (result != 0) return result;
    for (size_t i = 0; i < count && result == 0; ++i) {
      // Read before Attach, which gets the address of this pointer and may rewrite it; the log
      // should name the original entry.
      const void* target = entries[i].genuine != nullptr ? *entries[i].genuine : nullptr;
      result = hook::Attach(entries[i].genuine, entries[i].detour);
      LogHookEngineFailure(result, target);
    }
    // The threads are enrolled last, so that they stay suspended only for the commit.
    for (size_t i = 0; i < thread_count_ && result == 0; ++i) result = hook::UpdateThread(threads_[i]);
    // A failed attach or thread update stops the loops and ends in the abort, so the entries are
    // never committed as a partial set. Once the commit has been tried, its result is final and no
    // abort follows.
    if (result == 0) {
      result = hook::TransactionCommit();
      LogHookEngineFailure(result, nullptr);
      return result;
    }
    hook::TransactionAbort();
    return result;
  }
  void CloseThreads() override { CloseCollectedThreads(GetThreadEnumerationTable(), threads_, &thread_count_); }
  void* EntryThunk(size_t slot, uint32_t entry_bit) override { return GetD3D12NgxEntryThunk(slot, entry_bit); }

 private:
  // The paths the override entries point into.
  std::vector<ObservedModulePath> observed_;
  HANDLE threads_[kThreadHandleCapacity] = {};
  size_t thread_count_ = 0;
};

// Static storage: an installation allocates no port, and 8 KB of thread handles stay off the
// caller's stack (the worker, or a host event that arms interception).
constinit ProcessInstallerPort g_process_port;

}  // namespace

bool InstallD3D12NativeNgxEntryHooks() {
  return RunD3D12NgxEntryHookInstall(g_process_port, D3D12HookGenerations, D3D12ProviderSlots, D3D12NgxInstaller);
}

bool IsProviderModuleHooked(HMODULE module) {
  // A Vulkan match answers at once; the ARMED test below applies to the Direct3D 12 groups alone.
  if (IsVulkanProviderModuleHooked(module)) return true;
  return IsD3D12ProviderModuleHooked(D3D12HookGenerations, D3D12NgxInstaller, module,
                                     GetInterceptionState() == InterceptionState::ARMED);
}

bool IsPublishedProviderEntry(const void* address) {
  return IsPublishedD3D12ProviderEntry(&D3D12HookGenerations, D3D12ProviderSlots, address) ||
         IsPublishedD3D11ProviderEntry(address);
}

}  // namespace qvn
