// The discovery worker's signals, completion barrier and module observations, process-wide.
// Loader events only count and signal here; the worker thread does every installation outside
// the loader lock. The scheduling logic itself is intercept/worker/discovery_core.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "intercept/worker/discovery_core.h"

namespace qvn {

// The process's signal and worker words, the barrier loading threads wait on, and the table of
// modules the game resolved NGX entry points from.
extern SmartDiscoveryStateRecord SmartDiscoveryState;
extern DiscoveryCompletionBarrier DiscoveryCompletion;
extern ModuleObservationTable ModuleObservations;

// SetEvent, the thread's last-error value and GetTickCount64.
const DiscoverySystem& WindowsDiscoverySystem();

// Wakes the discovery worker; keeps the thread's last-error value.
void WakeDiscoveryWorker();

// Loader generation + 1 and a wake; with `want_ticket` a ticket to wait for (else 0).
uint64_t SignalLoaderActivity(bool want_ticket);

// The loader generation (the token of NGX discovery).
uint64_t GetLoaderGeneration();

// The process barrier, its address-wait entries taken from the resolved loader coordination.
DiscoveryCompletionBarrier& GetDiscoveryCompletionBarrier();
void PublishDiscoveryCompletion(DiscoveryCompletionBarrier& barrier, uint64_t generation);
bool WaitForDiscoveryCompletion(DiscoveryCompletionBarrier& barrier, uint64_t ticket, uint32_t budget_ms,
                                DiscoveryWaitPredicate predicate, void* argument);

// The notification data the loader passes to a DLL notification callback (the same layout for
// loads and unloads).
struct CountedUtf16String {
  uint16_t length;  // bytes
  uint16_t maximum_length;
  const char16_t* buffer;
};
struct DllNotificationData {
  uint32_t flags;
  const CountedUtf16String* full_name;
  const CountedUtf16String* base_name;
  void* base;
  uint32_t size_of_image;
};

// Streamline plug-ins and the Frame Generation module, by the notification's base name.
bool IsIgnoredNotificationModule(const void* data);

// Notes that the game resolved an NGX export of `module`: records the entry kind at the current
// loader generation and wakes the worker (the generation is not raised).
void NoteNgxExportResolution(HMODULE module, const char* export_name);

// The observed modules that export a complete D3D12 set, with their paths, and the override
// entries for a discovery request (`token` is the loader generation the caller scans at).
void SnapshotObservedModules(uint64_t token, std::vector<ObservedModulePath>* modules,
                             std::vector<DiscoveryOverrideEntry>* overrides);

// The callback registered with LdrRegisterDllNotification.
void NTAPI OnDllNotification(ULONG reason, const void* data, void* context);

// The worker thread routine, one pass of it, and whether discovery has settled.
DWORD WINAPI RunSmartDiscoveryWorker(void* parameter);
DiscoveryPassOutcome RunSmartDiscoveryPass(bool timed);
bool IsDiscoverySettled();

// The worker loop over `state`: waits on its event for the settled or unsettled period and runs
// the pass body, timed or signalled; ends on any other wait result, logging it once.
struct DiscoveryWorkerLoopConfig {
  uint32_t unsettled_period_ms = 5000;
  uint32_t settled_period_ms = 60000;
  bool (*is_settled)() = nullptr;
  void (*run_pass)(bool timed) = nullptr;
};
DWORD RunDiscoveryWorkerLoop(SmartDiscoveryStateRecord& state, const DiscoveryWorkerLoopConfig& config);

// For test programs: the worker's stop line as a process starts with it (not written yet).
void ResetDiscoveryWorkerStopLineForTesting();

}  // namespace qvn
