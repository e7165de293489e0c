// The Direct3D 12 NGX entry-hook installer: asks discovery which provider implementation groups
// to hook, merges them into the set already hooked, attaches the missing entries to the fixed
// entry thunks in one hook transaction and publishes the result as a new hook generation.
// Platform-neutral: everything that touches the process (the gate, the lock, discovery, the pin,
// the transaction, the thunk addresses) comes through an InstallerPort.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/rate_limit.h"
#include "intercept/modules/ngx_discovery.h"
#include "intercept/ngx_provider/provider_slots.h"

namespace qvn {

constexpr size_t kRetainedDiscoveryCapacity = 16;
constexpr size_t kDiscoveryExclusionCount = 14;

enum InstallerRunState : uint32_t {
  kInstallerIdleNothingHooked = 0,
  kInstallerRunning = 1,
  kInstallerIdleHooked = 2,
};

// Process-wide installer state.
struct D3D12NgxInstallerState {
  std::atomic<uint32_t> run_state{kInstallerIdleNothingHooked};
  // One per successful transaction, kept for the life of the process: their module references
  // keep every hooked provider loaded. Plain pointers, so that nothing gives the references back
  // while the process exits.
  NgxDiscoveryResult* retained[kRetainedDiscoveryCapacity] = {};
  size_t retained_count = 0;
  std::atomic<uint64_t> last_committed_index{0};
  std::atomic<uint32_t> failed_attempts{0};
  // Capacity notes. Each permanent exhaustion (every slot in use, every generation committed) is
  // said once; a discovery that needs more slots than are free is said again whenever its numbers
  // change. Written under HookInstallLock.
  LogSiteCounter slots_exhausted_note;
  LogSiteCounter generations_exhausted_note;
  uint64_t last_overflow_noted = 0;  // (slots in use << 32) | new groups of the last such line
  // Exceptions stopped at the port calls (the discovery side allocates).
  LogSiteCounter port_exception_note;
};

extern D3D12NgxInstallerState D3D12NgxInstaller;

// One detour of the transaction: `genuine` holds the target before the commit and the
// trampoline after it.
struct ProviderHookAttachment {
  void** genuine;
  void* detour;
};

class InstallerPort {
 public:
  virtual ~InstallerPort() = default;
  // Hook mode not OFF, interception CLAIMING or ARMED, no competing provider, a resolver.
  virtual bool PassesGate() = 0;
  virtual void EnterInstallLock() = 0;
  virtual void LeaveInstallLock() = 0;
  virtual uint64_t LoaderGeneration() = 0;
  // The override entries of the modules observed at generation `g`; the entries stay valid until
  // the next call or the end of the installation.
  virtual std::vector<DiscoveryOverrideEntry> SnapshotOverrides(uint64_t g) = 0;
  virtual void* AddonModuleHandle() = 0;
  virtual uint64_t (*TokenCallback())(uint64_t) = 0;
  // NGX runtime module discovery over the process (DiscoverNgxRuntimeModules).
  virtual NgxDiscoveryResult Discover(const NgxDiscoveryRequest& request) = 0;
  // RevalidateNgxDiscovery: 0 when nothing changed since `result` was made; otherwise the result
  // has been emptied (its module references given back).
  virtual uint8_t Revalidate(NgxDiscoveryResult& result, const NgxDiscoveryRequest& request) = 0;
  virtual void SetProcessedGeneration(uint64_t token) = 0;
  virtual bool PinAddon() = 0;
  // CLAIMING -> ARMED.
  virtual void MarkArmed() = 0;
  // Opens every other thread of the process for the transaction (0 or a Win32 code).
  virtual long OpenThreads() = 0;
  // Begins the transaction, attaches every entry in order, enrols the opened threads and commits,
  // or aborts after the first failure. 0 or the first failure's code; on failure no byte and no
  // `genuine` word changed.
  virtual long AttachAndCommit(const ProviderHookAttachment* entries, size_t count) = 0;
  virtual void CloseThreads() = 0;
  // The fixed thunk of slot `slot` for one entry-kind bit.
  virtual void* EntryThunk(size_t slot, uint32_t entry_bit) = 0;
};

enum class MergeOutcome : uint8_t {
  merged = 0,
  invalid_set = 1,        // a set that fails ValidateHookedExportSet
  conflicting_entry = 2,  // same module and entries, but another evaluate address
  no_free_slot = 3,       // a ninth group
};

// Merges the discovered groups into `merged` (which starts as the current generation's sets,
// `*count` of them). Anything but `merged` means abort. `*changed` reports whether any set was
// added or gained an entry.
MergeOutcome MergeDiscoveredExportSets(const ChosenExportSets& chosen, HookedExportSet* merged, size_t* count,
                                       bool* changed);

// The entry bits still to attach for one slot, given its merged set and the bits in force. A
// provider exporting one function under both evaluate names is detoured once, through the
// EvaluateFeature thunk.
uint32_t ComputeEntriesToAttach(const HookedExportSet& set, uint32_t hooked);

// Makes a hooked set from the first fields of a discovered one.
HookedExportSet ToHookedExportSet(const NgxExportSet& set);

// The fourteen exclusions of the installer's request: the add-on by handle, then by file names.
void BuildInstallerExclusions(void* addon_module, DiscoveryExclusionEntry out[kDiscoveryExclusionCount]);

// One installation over the given records. True when a new generation was committed or every
// discovered group was already hooked; after an aborted or failed attempt, whether any set was
// hooked before the call; false when the gate refuses. Throws nothing: an exception from the
// port's discovery side (an allocation that failed) is an attempt that published nothing.
bool RunD3D12NgxEntryHookInstall(InstallerPort& port, HookGenerationTable& table, D3D12ProviderSlot* slots,
                                 D3D12NgxInstallerState& state);

// True when `module` has a hooked export set in the current generation of `table`, that
// generation's commit has been fully recorded, and interception is armed (`armed`).
bool IsD3D12ProviderModuleHooked(const HookGenerationTable& table, const D3D12NgxInstallerState& state,
                                 const void* module, bool armed);

}  // namespace qvn
