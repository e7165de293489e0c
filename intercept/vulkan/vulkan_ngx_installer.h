// The Vulkan NGX hook installer: scans the loaded modules for a provider of the Vulkan NGX entry
// points, requires one module to own the whole feature lifecycle, refuses addresses already
// hooked for Direct3D 11 or 12, claims one of sixteen Vulkan provider slots and detours every
// entry the provider has to the slot's thunks in one transaction. Platform-neutral: the process
// (modules, owners, references, the transaction, the thunks) comes in through a port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/rate_limit.h"

namespace qvn {

constexpr size_t kVulkanProviderSlotCount = 16;

// Entry kinds, in the order of the thunk family and of the attachments.
enum VulkanEntryKind : uint32_t {
  kVulkanInit = 0,
  kVulkanInitExt = 1,
  kVulkanInitExt2 = 2,
  kVulkanInitProjectId = 3,
  kVulkanInitProjectIdExt = 4,
  kVulkanCreateFeature = 5,
  kVulkanCreateFeature1 = 6,
  kVulkanEvaluateFeature = 7,
  kVulkanEvaluateFeatureC = 8,
  kVulkanReleaseFeature = 9,
  kVulkanEntryKindCount = 10,
};
constexpr uint32_t kVulkanInitKindCount = 5;

// The hooked-entries bit of each kind.
constexpr uint32_t kVulkanEntryBits[kVulkanEntryKindCount] = {0x40, 0x20, 0x80, 0x100, 0x200, 1, 2, 4, 8, 0x10};

enum VulkanSlotState : uint32_t { kVulkanSlotFree = 0, kVulkanSlotClaimed = 1, kVulkanSlotArmed = 2 };

struct VulkanProviderSlot {
  void* module;  // the lifecycle owner; the slot holds one loader reference on it
  // Trampolines after the commit; null when the provider lacks the entry or it was not hooked.
  void* genuine_init[kVulkanInitKindCount];       // Init, Init_Ext, Init_Ext2, Init_ProjectID, Init_ProjectID_Ext
  void* genuine_lifecycle[5];                     // CreateFeature, CreateFeature1, Evaluate, Evaluate_C, Release
  void* get_capability_parameters;                // called directly, never hooked
  void* allocate_parameters;
  void* destroy_parameters;
  void* init_entry_target;                        // the Init_Ext target, by which the resolver path knows the slot
  void* init_targets[4];                          // Init, Init_Ext2, Init_ProjectID, Init_ProjectID_Ext
  uint32_t init_kind;                             // 2 with a complete parameter lifecycle and Init_Ext, else 0
  void* lifecycle_targets[5];
  uint32_t hooked_entries;
  std::atomic<uint32_t> state;  // 0 free, 1 claimed, 2 armed; claimed only by compare-and-swap from 0

  // The genuine word of one entry kind (the word the transaction turns into a trampoline).
  void** Genuine(uint32_t kind) { return kind < kVulkanInitKindCount ? &genuine_init[kind] : &genuine_lifecycle[kind - 5]; }
  // Clears every field (state last).
  void Clear();
};

// The process's sixteen Vulkan provider slots, shared by the installer and the resolver path,
// and the number of slots armed by either path.
extern VulkanProviderSlot VulkanProviderSlots[kVulkanProviderSlotCount];
extern std::atomic<int32_t> VulkanProvidersArmed;

// What one installer works on: a slot table of kVulkanProviderSlotCount slots, its armed count
// and the installer's own counters.
struct VulkanInstallerState {
  VulkanProviderSlot* slots;
  std::atomic<int32_t>* providers_armed;
  LogSiteCounter owner_rejections;   // the REJECT and DEFER lines of owners
  LogSiteCounter cross_backend_rejections;
  std::atomic<int32_t> failed_transactions{0};
};

// The process's installer, over VulkanProviderSlots and VulkanProvidersArmed.
extern VulkanInstallerState VulkanNgxInstaller;

struct VulkanModuleEntry {
  void* module;
  std::wstring name;  // the snapshot entry's module name
};

struct VulkanAttachment {
  void** genuine;
  void* detour;
  uint32_t bit;
};

class VulkanInstallerPort {
 public:
  virtual ~VulkanInstallerPort() = default;
  // Hook mode not OFF, interception CLAIMING or ARMED, no competing provider, a resolver, and the
  // Vulkan attachment gate.
  virtual bool PassesGate() = 0;
  // The module snapshot; false when it cannot be taken or is empty.
  virtual bool SnapshotModules(std::vector<VulkanModuleEntry>* modules) = 0;
  // The add-on's own module and the private feature-18 model module.
  virtual bool IsProtectedModule(void* module) = 0;
  virtual void* Resolve(void* module, const char* name) = 0;
  // The module that owns `address`, without a reference; null when none.
  virtual void* OwnerOf(const void* address) = 0;
  // A published Direct3D 12 or Direct3D 11 provider entry.
  virtual bool IsPublishedProviderEntry(const void* address) = 0;
  // Takes one loader reference on the module owning `address`; its handle or null.
  virtual void* ReferenceOwner(const void* address) = 0;
  virtual void ReleaseModule(void* module) = 0;
  virtual bool PinAddon() = 0;
  virtual void* Thunk(size_t slot, uint32_t kind) = 0;
  // Begin, enrol the calling thread, open every other thread, attach in order (ORing each bit
  // into *attached as soon as its attach succeeds), enrol the opened threads, commit or abort,
  // close the handles. 0 or the first failure's code.
  virtual long RunTransaction(const VulkanAttachment* entries, size_t count, uint32_t* attached) = 0;
  virtual std::wstring FileNameOf(void* module) = 0;
  virtual uint32_t LiveVulkanDevices() = 0;
  virtual const char* EffectiveApiName() = 0;
  virtual const char* HookModeName() = 0;
};

// One scan. True when a slot was armed by this call or a provider was armed before.
bool RunVulkanNgxHookInstall(VulkanInstallerPort& port, VulkanInstallerState& state);

// True when an armed slot holds `module`.
bool IsVulkanProviderModuleArmed(const VulkanInstallerState& state, const void* module);

}  // namespace qvn
