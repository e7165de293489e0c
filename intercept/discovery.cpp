// The process-wide signals of the discovery worker: what loader hooks, resolver hooks, the DLL
// notification and host events call. Lock-free and constant work, so they are safe under the
// loader lock.
#include "intercept/discovery.h"

#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/worker/installers_pending.h"

namespace qvn {

DiscoveryCompletionBarrier DiscoveryCompletion;
ModuleObservationTable ModuleObservations;

void WakeDiscoveryWorker() { WakeDiscoveryWorkerWith(SmartDiscoveryState, WindowsDiscoverySystem()); }

uint64_t SignalLoaderActivity(bool want_ticket) {
  return SignalLoaderActivityWith(SmartDiscoveryState, GetDiscoveryCompletionBarrier(), want_ticket,
                                  WindowsDiscoverySystem());
}

uint64_t GetLoaderGeneration() { return SmartDiscoveryState.loader_generation.load(); }

DiscoveryCompletionBarrier& GetDiscoveryCompletionBarrier() {
  // The entries are resolved once at arming and never change afterwards.
  if (DiscoveryCompletion.wait_on_address.load() == nullptr) {
    DiscoveryCompletion.wait_on_address.store(
        reinterpret_cast<WaitOnAddressFn>(LoaderCoordination.WaitOnAddress.load()));
  }
  if (DiscoveryCompletion.wake_by_address_all.load() == nullptr) {
    DiscoveryCompletion.wake_by_address_all.store(
        reinterpret_cast<WakeByAddressAllFn>(LoaderCoordination.WakeByAddressAll.load()));
  }
  return DiscoveryCompletion;
}

void PublishDiscoveryCompletion(DiscoveryCompletionBarrier& barrier, uint64_t generation) {
  PublishDiscoveryCompletionWith(barrier, generation, WindowsDiscoverySystem());
}

bool WaitForDiscoveryCompletion(DiscoveryCompletionBarrier& barrier, uint64_t ticket, uint32_t budget_ms,
                                DiscoveryWaitPredicate predicate, void* argument) {
  return WaitForDiscoveryCompletionWith(barrier, ticket, budget_ms, predicate, argument, WindowsDiscoverySystem());
}

bool IsIgnoredNotificationModule(const void* data) {
  const auto* notification = static_cast<const DllNotificationData*>(data);
  if (notification == nullptr || notification->base_name == nullptr) return false;
  return IsIgnoredNotificationBaseName(notification->base_name->buffer, notification->base_name->length);
}

void NoteNgxExportResolution(HMODULE module, const char* export_name) {
  const uint32_t kind = ClassifyNgxEntryName(export_name);
  if (module == nullptr || kind == 0) return;
  // A game may resolve its entries on every frame: a repeat that teaches the table nothing asks
  // for no pass (the pass it would start sees exactly what the last one saw; the timed passes
  // still retry an install that failed).
  bool changed = true;
  if (RecordModuleExportKinds(ModuleObservations, module, kind, GetLoaderGeneration(), &changed) == kModuleRecorded &&
      !changed) {
    return;
  }
  WakeDiscoveryWorker();
}

void SnapshotObservedModules(uint64_t token, std::vector<ObservedModulePath>* modules,
                             std::vector<DiscoveryOverrideEntry>* overrides) {
  SnapshotObservedModulesWith(
      ModuleObservations, token, [](void* module, std::wstring* path) { return GetModulePath(module, path); },
      modules, overrides);
}

}  // namespace qvn
