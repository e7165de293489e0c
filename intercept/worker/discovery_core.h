// The discovery worker's scheduling core: the signal words loaders raise, the completion barrier
// loading threads wait on, the pass decision and pass order, the module observation table and
// the module-name classes. Platform-neutral: the system calls (events, last-error value, clock,
// address waits) come in through small function tables, so the Windows layer binds the real
// ones and tests bind recorders.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "intercept/hook_mode.h"
#include "intercept/modules/module_rules.h"

namespace qvn {

// Process-wide signal and worker words; all sequentially consistent.
struct SmartDiscoveryStateRecord {
  std::atomic<void*> event{nullptr};              // auto-reset event; null until the worker starts
  std::atomic<uint32_t> wake_pending{0};          // set by every wake, taken by each pass
  std::atomic<uint64_t> loader_generation{0};     // counts loader activity
  std::atomic<uint64_t> processed_generation{0};  // the loader generation the last scan saw
  std::atomic<int32_t> worker_state{0};           // 0 none, 1 being created, 2 running, -1 exited/failed
  std::atomic<int32_t> notification_state{0};     // 0 not registered, 1 registering, 2 registered, -1 unavailable
  std::atomic<void*> notification_cookie{nullptr};
  std::atomic<uint32_t> worker_thread_id{0};      // while the worker runs, else 0
  std::atomic<uint32_t> pass_busy{0};
  std::atomic<uint32_t> timed_pass_count{0};
  std::atomic<uint64_t> last_timed_count_processed{0};
  std::atomic<uint32_t> settled_logged{0};
  std::atomic<int32_t> ignored_notification_count{0};
};

enum DiscoveryWorkerState : int32_t {
  kWorkerNone = 0,
  kWorkerCreating = 1,
  kWorkerRunning = 2,
  kWorkerExited = -1,
};

// The system calls of the signal paths. `set_event` may be null (nothing to signal).
struct DiscoverySystem {
  void (*set_event)(void* event);
  uint32_t (*get_last_error)();
  void (*set_last_error)(uint32_t value);
  uint64_t (*tick_ms)();
};

// The shapes of WaitOnAddress and WakeByAddressAll.
using WaitOnAddressFn = int (*)(volatile void* address, void* compare_address, std::size_t size,
                                unsigned long milliseconds);
using WakeByAddressAllFn = void (*)(void* address);

inline constexpr uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT

struct DiscoveryCompletionBarrier {
  std::atomic<uint64_t> requested_generation{0};  // the last wait ticket handed out
  std::atomic<uint64_t> completed_generation{0};  // raised only
  std::atomic<uint64_t> wake_counter{0};          // the address waiting threads watch
  std::atomic<WaitOnAddressFn> wait_on_address{nullptr};
  std::atomic<WakeByAddressAllFn> wake_by_address_all{nullptr};
};

// Exchanges the wake flag to 1 and signals the event when the flag was clear. Keeps the
// last-error value.
void WakeDiscoveryWorkerWith(SmartDiscoveryStateRecord& state, const DiscoverySystem& system);

// Loader generation + 1; with `want_ticket` a new ticket (requested generation + 1), else 0;
// then a wake.
uint64_t SignalLoaderActivityWith(SmartDiscoveryStateRecord& state, DiscoveryCompletionBarrier& barrier,
                                  bool want_ticket, const DiscoverySystem& system);

// Raises the completed generation to at least `generation` and wakes every waiting thread.
void PublishDiscoveryCompletionWith(DiscoveryCompletionBarrier& barrier, uint64_t generation,
                                    const DiscoverySystem& system);

// True when the wait ended by completion (completed generation >= ticket) or by the predicate;
// false at once without both address-wait entries, and when the budget ran out.
using DiscoveryWaitPredicate = bool (*)(void* argument);
bool WaitForDiscoveryCompletionWith(DiscoveryCompletionBarrier& barrier, uint64_t ticket, uint32_t budget_ms,
                                    DiscoveryWaitPredicate predicate, void* argument,
                                    const DiscoverySystem& system);

struct DiscoveryPassSnapshot {
  uint64_t loader_generation;
  uint64_t processed_generation;
  uint64_t timed_pass_count;
  uint64_t last_timed_count_processed;
  uint64_t period;  // always 1
  uint8_t wake_pending;
};

bool ShouldRunDiscoveryPass(const DiscoveryPassSnapshot& snapshot);

// The installers a pass may run, in pass order. Null entries are skipped.
struct DiscoveryInstallerTable {
  void (*patch_loader_imports)();           // flag 2
  void (*install_d3d11_creation_observers)();  // flag 0
  void (*recover_streamline_interface)();   // flag 3, and again inside the flag-4 group
  void (*install_d3d12_entry_hooks)();      // flag 4 group from here
  void (*install_d3d11_provider_hooks)();
  void (*install_vulkan_hooks)();
  void (*install_resource_tag_handoff)();
  void (*install_dlssg_observers)();
  void (*apply_early_load_policy)();        // always, after the installers
};

// Runs the installers the flags allow, in pass order. A C++ exception that leaves an installer
// (an allocation that failed) stops there: it is logged, and the pass goes on with the next one.
void RunDiscoveryInstallers(const HookClassFlags& flags, const DiscoveryInstallerTable& installers);

// What a pass reads and calls besides the signal words.
struct DiscoveryPassEnvironment {
  DiscoverySystem system;
  bool (*arm_gate)();                   // StandaloneArmState positive and interception CLAIMING/ARMED
  uint32_t (*current_thread_id)();
  uint32_t (*check_competing_provider)();  // records the feeder transport, then detects a provider
  InterceptionState (*interception_state)();
  void (*yield_interception)();         // CLAIMING/ARMED -> YIELDED
  bool (*is_settled)();
  void (*get_hook_class_flags)(HookClassFlags* out);
  DiscoveryInstallerTable installers;
};

enum class DiscoveryPassOutcome : uint8_t {
  refused = 0,   // not armed, not the worker, or a pass is already running
  yielded = 1,   // competing provider or inactive interception: loaders released, nothing installed
  skipped = 2,   // nothing signalled or loaded since the last scan
  installed = 3, // the installers ran
};

// One pass (the worker's pass body); `timed` when the wait timed out.
DiscoveryPassOutcome RunDiscoveryPassWith(SmartDiscoveryStateRecord& state, DiscoveryCompletionBarrier& barrier,
                                          const DiscoveryPassEnvironment& env, bool timed);

// Settled: some export set is hooked in the current generation or a D3D11 provider is armed, and
// a neural frame succeeded.
constexpr bool EvaluateDiscoverySettled(bool hooked_export_set, int32_t d3d11_providers_armed,
                                        int32_t neural_success_count) {
  return (hooked_export_set || d3d11_providers_armed > 0) && neural_success_count > 0;
}

// --- Module observation table ------------------------------------------------------------------

inline constexpr std::size_t kModuleObservationCapacity = 32;

struct ModuleObservation {
  std::atomic<void*> module{nullptr};  // null = free
  std::atomic<uint64_t> id{0};
  std::atomic<uint64_t> first_generation{0};
  std::atomic<uint64_t> newest_generation{0};
  std::atomic<uint32_t> kinds{0};
  std::atomic<uint32_t> readers{0};
  std::atomic<uint8_t> busy{0};
};

struct ModuleObservationTable {
  std::atomic<uint32_t> spin{0};
  ModuleObservation entries[kModuleObservationCapacity];
  std::atomic<uint64_t> next_id{1};
};

enum ModuleRecordResult : uint32_t {
  kModuleRecorded = 0,
  kModuleNothingToRecord = 1,
  kModuleTableFull = 3,
};

// Records `kind_bits` (the low four) for `module` at `generation`. When `changed` is given it says
// whether the table learned anything: a new entry, a kind bit the entry lacked, or a newer
// generation; a repeat of what the entry already holds leaves it false.
uint32_t RecordModuleExportKinds(ModuleObservationTable& table, void* module, uint32_t kind_bits,
                                 uint64_t generation, bool* changed = nullptr);

// The unload path (loader lock held): frees every entry of `module`. Each wait (for the spin
// word, for an entry's readers) is bounded; past the bound the entry is still freed, see the
// definition.
inline constexpr uint32_t kUnloadSpinLimit = 1u << 16;
void ClearModuleObservations(ModuleObservationTable& table, void* module);

// {module, path} of an observed provider module, and the override entries built on them (their
// paths point into `modules`, which is reserved so it never moves).
struct ObservedModulePath {
  void* module;
  std::wstring path;
};
using ModulePathReader = bool (*)(void* module, std::wstring* path);
// Throws nothing: when the lists or a path cannot be built (out of memory, or the reader throws),
// both lists are left empty and the failure is logged, as if the table had been busy.
void SnapshotObservedModulesWith(ModuleObservationTable& table, uint64_t token, ModulePathReader read_path,
                                 std::vector<ObservedModulePath>* modules,
                                 std::vector<DiscoveryOverrideEntry>* overrides);

// --- DLL notifications -------------------------------------------------------------------------

enum DllNotificationReason : uint32_t { kDllLoaded = 1, kDllUnloaded = 2 };

enum class DllNotificationOutcome : uint8_t {
  not_counted = 0,  // a reason other than load or unload
  ignored = 1,      // Streamline plug-in or the Frame Generation module
  cleared_only = 2, // an unload after the first neural success: entries freed, no wake
  signalled = 3,    // loader generation raised and the worker woken
};

// The body of the DLL notification callback (loader lock held: no lock, no allocation, no wait
// without a bound). `base_name`/`byte_length` are the notification's counted base name.
DllNotificationOutcome HandleDllNotificationWith(SmartDiscoveryStateRecord& state, ModuleObservationTable& table,
                                                 uint32_t reason, const char16_t* base_name,
                                                 std::size_t byte_length, void* module_base,
                                                 int32_t neural_success_count, const DiscoverySystem& system);

// --- Module name classes -----------------------------------------------------------------------

// The base name of a DLL notification (`byte_length` bytes of UTF-16): a Streamline plug-in
// ("sl.*.dll", at least 7 characters) or "nvngx_dlssg.dll". An odd byte length never matches.
bool IsIgnoredNotificationBaseName(const char16_t* chars, std::size_t byte_length);
// The base name of a DLL notification is "sl.interposer.dll", ignoring ASCII case.
bool IsStreamlineInterposerBaseName(const char16_t* chars, std::size_t byte_length);

// The file name of `path` is one of the NGX provider module names.
bool IsNgxProviderModuleNameA(const char* path);
bool IsNgxProviderModuleNameW(const wchar_t* path);

// For test programs: the log counts of installer exceptions and failed module snapshots as a
// process starts with them.
void ResetDiscoveryLogLinesForTesting();

}  // namespace qvn
