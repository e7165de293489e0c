/*
 * Finds loaded modules that export the Vulkan NGX feature lifecycle and redirects their entries to
 * per-slot thunks. RunVulkanNgxHookInstall checks the port's gate, takes a module snapshot and
 * hands each unprotected module to ScanModule, which resolves the entries, checks who owns them,
 * claims a free slot, fills it and runs the attach transaction over it. A slot's state goes from
 * free to claimed to armed, or back to free through Clear when the attempt fails, so a later scan
 * can try again. A module that fails a check is passed over; the scan ends early only when no slot
 * is free.
 */
#include "intercept/vulkan/vulkan_ngx_installer.h"

#include "host/log.h"
#include "intercept/hooks/hook_transaction_failures.h"

namespace qvn {

VulkanProviderSlot VulkanProviderSlots[kVulkanProviderSlotCount] = {};
std::atomic<int32_t> VulkanProvidersArmed{0};
VulkanInstallerState VulkanNgxInstaller{VulkanProviderSlots, &VulkanProvidersArmed, {}, {}, {}};

// The state is stored last because a free state lets another scan claim the slot at once, and a
// field cleared after that could wipe what the new claimant wrote. No module reference is released
// here; a caller that took one must give it back itself.
void VulkanProviderSlot::Clear() {
  module = nullptr;
  for (void*& p : genuine_init) p = nullptr;
  for (void*& p : genuine_lifecycle) p = nullptr;
  get_capability_parameters = allocate_parameters = destroy_parameters = nullptr;
  init_entry_target = nullptr;
  for (void*& p : init_targets) p = nullptr;
  init_kind = 0;
  for (void*& p : lifecycle_targets) p = nullptr;
  hooked_entries = 0;
  state.store(kVulkanSlotFree);
}

namespace {

constexpr const char* kInitVariantNames[kVulkanInitKindCount] = {"Init", "Init_Ext", "Init_Ext2", "Init_ProjectID",
                                                                 "Init_ProjectID_Ext"};

// The resolved entries of one module, by kind.
struct ResolvedEntries {
  void* address[kVulkanEntryKindCount];
  void* get_capability_parameters;
  void* allocate_parameters;
  void* destroy_parameters;
};

// Kind k is looked up under kNames[k], so the names must stay in the order of VulkanEntryKind. A
// null address means the entry is absent, and the later steps test for that.
void ResolveEntries(VulkanInstallerPort& port, void* module, ResolvedEntries* e) {
  static constexpr const char* kNames[kVulkanEntryKindCount] = {
      "NVSDK_NGX_VULKAN_Init",           "NVSDK_NGX_VULKAN_Init_Ext",           "NVSDK_NGX_VULKAN_Init_Ext2",
      "NVSDK_NGX_VULKAN_Init_ProjectID", "NVSDK_NGX_VULKAN_Init_ProjectID_Ext", "NVSDK_NGX_VULKAN_CreateFeature",
      "NVSDK_NGX_VULKAN_CreateFeature1", "NVSDK_NGX_VULKAN_EvaluateFeature",    "NVSDK_NGX_VULKAN_EvaluateFeature_C",
      "NVSDK_NGX_VULKAN_ReleaseFeature"};
  for (uint32_t k = 0; k < kVulkanEntryKindCount; ++k) e->address[k] = port.Resolve(module, kNames[k]);
  // The second spelling is tried only when the first gave null. Both fill the same kind, so the
  // rest of the code sees one entry.
  if (e->address[kVulkanInitProjectId] == nullptr) {
    e->address[kVulkanInitProjectId] = port.Resolve(module, "NVSDK_NGX_VULKAN_Init_with_ProjectID");
  }
}

// Either create variant and either evaluate variant will do, but release is mandatory:
// CreateFeature1, EvaluateFeature_C and ReleaseFeature pass, while both creates and both evaluates
// without a release do not. Init entries are not asked for.
bool HasLifecycle(const ResolvedEntries& e) {
  return (e.address[kVulkanCreateFeature] != nullptr || e.address[kVulkanCreateFeature1] != nullptr) &&
         (e.address[kVulkanEvaluateFeature] != nullptr || e.address[kVulkanEvaluateFeatureC] != nullptr) &&
         e.address[kVulkanReleaseFeature] != nullptr;
}

const char* YesNo(const void* p) { return p != nullptr ? "yes" : "no"; }

// Compares target addresses rather than modules, so a provider reached through a second module
// that resolves to the same functions is recognised. It reads lifecycle_targets because the
// genuine words turn into trampolines and no longer equal the exports.
bool IsAlreadyHooked(VulkanInstallerState& state, const ResolvedEntries& e) {
  void* evaluate = e.address[kVulkanEvaluateFeature];
  void* evaluate_c = e.address[kVulkanEvaluateFeatureC];
  for (size_t i = 0; i < kVulkanProviderSlotCount; ++i) {
    const VulkanProviderSlot& slot = state.slots[i];
    const uint32_t s = slot.state.load();
    if (s != kVulkanSlotClaimed && s != kVulkanSlotArmed) continue;
    // The index is the kind minus kVulkanCreateFeature: 9 - 5 = 4 for release, 2 and 3 for the
    // evaluates. The null tests below keep two absent evaluate entries from counting as a match.
    if (slot.lifecycle_targets[4] != e.address[kVulkanReleaseFeature]) continue;
    if ((evaluate != nullptr && slot.lifecycle_targets[2] == evaluate) ||
        (evaluate_c != nullptr && slot.lifecycle_targets[3] == evaluate_c)) {
      return true;
    }
  }
  return false;
}

enum class ModuleOutcome { next, stop };

// Returns next whether the module was hooked, rejected or failed. *armed_now is only ever set to
// true, so one success survives the failures of later modules.
ModuleOutcome ScanModule(VulkanInstallerPort& port, VulkanInstallerState& state, const VulkanModuleEntry& entry,
                         bool* armed_now) {
  ResolvedEntries e{};
  ResolveEntries(port, entry.module, &e);
  if (!HasLifecycle(e)) return ModuleOutcome::next;
  const EscapedLogText alias(entry.name.c_str());

  // One module must own every lifecycle entry.
  void* owner = nullptr;
  const char* reason = nullptr;
  for (uint32_t k = kVulkanCreateFeature; k <= kVulkanReleaseFeature; ++k) {
    if (e.address[k] == nullptr) continue;
    void* o = port.OwnerOf(e.address[k]);
    // The first address found sets the owner and each later one must agree. With create in module
    // A and release in module B the loop stops at release, and owner still names A for the log
    // line.
    if (o == nullptr || (owner != nullptr && o != owner)) {
      reason = "split-or-unresolved-export-owner";
      break;
    }
    owner = o;
  }
  // The caller checked the scanned module, but an export can be forwarded into another one, so the
  // real owner is checked too.
  if (reason == nullptr && port.IsProtectedModule(owner)) reason = "protected-owner";
  if (reason != nullptr) {
    uint32_t n = 0;
    if (state.owner_rejections.NextFirstThenEvery(8, 600, &n)) {
      WriteLogLine("Vulkan native-NGX provider REJECT aliasModule=%s canonicalOwner=%p create=%p create1=%p "
                   "evaluate=%p evaluateC=%p release=%p reason=%s count=%ld",
                   alias.c_str(), owner, e.address[kVulkanCreateFeature], e.address[kVulkanCreateFeature1],
                   e.address[kVulkanEvaluateFeature], e.address[kVulkanEvaluateFeatureC],
                   e.address[kVulkanReleaseFeature], reason, static_cast<long>(n));
    }
    return ModuleOutcome::next;
  }

  // Asked of the owner, not of the scanned module, so this has to wait until the owner is settled.
  e.get_capability_parameters = port.Resolve(owner, "NVSDK_NGX_VULKAN_GetCapabilityParameters");
  e.allocate_parameters = port.Resolve(owner, "NVSDK_NGX_VULKAN_AllocateParameters");
  e.destroy_parameters = port.Resolve(owner, "NVSDK_NGX_VULKAN_DestroyParameters");
  const bool parameter_lifecycle =
      e.get_capability_parameters != nullptr && e.allocate_parameters != nullptr && e.destroy_parameters != nullptr;

  for (uint32_t k = 0; k < kVulkanInitKindCount; ++k) {
    if (e.address[k] == nullptr) continue;
    void* init_owner = port.OwnerOf(e.address[k]);
    // An init entry that lives elsewhere costs the provider only that entry. Setting it to null
    // below keeps it out of both the slot and the attachments, while the lifecycle is still
    // hooked.
    if (init_owner == owner) continue;
    uint32_t n = 0;
    if (state.owner_rejections.NextFirstThenEvery(8, 600, &n)) {
      WriteLogLine("Vulkan native-NGX initialization DEFER variant=%s aliasModule=%s lifecycleOwner=%p initOwner=%p "
                   "target=%p reason=separate-canonical-owner count=%ld",
                   kInitVariantNames[k], alias.c_str(), owner, init_owner, e.address[k], static_cast<long>(n));
    }
    e.address[k] = nullptr;
  }
  if (!parameter_lifecycle) {
    for (uint32_t k = 0; k < kVulkanInitKindCount; ++k) e.address[k] = nullptr;
  }

  // Runs after the init entries were pruned, so an address that will not be hooked cannot cause a
  // rejection. One published address among the rest rejects the whole module.
  for (void* address : e.address) {
    if (address != nullptr && port.IsPublishedProviderEntry(address)) {
      uint32_t n = 0;
      if (state.cross_backend_rejections.NextFirstThenEvery(8, 600, &n)) {
        WriteLogLine("Vulkan native-NGX provider REJECT aliasModule=%s canonicalOwner=%p "
                     "reason=cross-backend-target-already-published count=%ld",
                     alias.c_str(), owner, static_cast<long>(n));
      }
      return ModuleOutcome::next;
    }
  }

  if (IsAlreadyHooked(state, e)) return ModuleOutcome::next;

  size_t index = kVulkanProviderSlotCount;
  for (size_t i = 0; i < kVulkanProviderSlotCount && index == kVulkanProviderSlotCount; ++i) {
    // Must be set afresh for each slot: a failed exchange overwrites it with the state it found,
    // and comparing the next slot with 2 would turn an armed slot into a claimed one.
    uint32_t free_state = kVulkanSlotFree;
    if (state.slots[i].state.compare_exchange_strong(free_state, kVulkanSlotClaimed)) index = i;
  }
  if (index == kVulkanProviderSlotCount) return ModuleOutcome::stop;
  VulkanProviderSlot& slot = state.slots[index];

  void* evaluate_address =
      e.address[kVulkanEvaluateFeature] != nullptr ? e.address[kVulkanEvaluateFeature] : e.address[kVulkanEvaluateFeatureC];
  // Keeps the owner loaded while its code is patched and the slot is armed. The reference is taken
  // by address, so the handle is compared with owner in case the module changed since OwnerOf. On
  // a mismatch or a failed pin, the reference obtained is given back and the slot freed.
  void* reference = port.ReferenceOwner(evaluate_address);
  if (reference != owner || !port.PinAddon()) {
    if (reference != nullptr) port.ReleaseModule(reference);
    slot.Clear();
    return ModuleOutcome::next;
  }

  slot.module = owner;
  // The genuine words start as the plain export addresses; the transaction gets pointers to them
  // and puts the trampolines there. The target arrays keep the plain addresses.
  for (uint32_t k = 0; k < kVulkanEntryKindCount; ++k) *slot.Genuine(k) = e.address[k];
  slot.init_targets[0] = e.address[kVulkanInit];
  slot.init_targets[1] = e.address[kVulkanInitExt2];
  slot.init_targets[2] = e.address[kVulkanInitProjectId];
  slot.init_targets[3] = e.address[kVulkanInitProjectIdExt];
  for (uint32_t k = 0; k < 5; ++k) slot.lifecycle_targets[k] = e.address[kVulkanCreateFeature + k];
  slot.get_capability_parameters = e.get_capability_parameters;
  slot.allocate_parameters = e.allocate_parameters;
  slot.destroy_parameters = e.destroy_parameters;
  slot.init_entry_target = e.address[kVulkanInitExt];
  slot.init_kind = parameter_lifecycle && e.address[kVulkanInitExt] != nullptr ? 2 : 0;

  // When both names resolve to one address it is attached once, as EvaluateFeature, so bit 8 stays
  // out of hooked_entries.
  const bool shared_evaluate = e.address[kVulkanEvaluateFeatureC] != nullptr &&
                               e.address[kVulkanEvaluateFeatureC] == e.address[kVulkanEvaluateFeature];
  VulkanAttachment attachments[kVulkanEntryKindCount];
  size_t count = 0;
  for (uint32_t k = 0; k < kVulkanEntryKindCount; ++k) {
    if (e.address[k] == nullptr) continue;
    if (k == kVulkanEvaluateFeatureC && shared_evaluate) continue;  // one detour for both names
    // A provider with Init_Ext, CreateFeature, EvaluateFeature and ReleaseFeature yields four
    // attachments with bits 0x20, 1, 4 and 0x10, so a full success gives hooked_entries 0x35.
    attachments[count++] = {slot.Genuine(k), port.Thunk(index, k), kVulkanEntryBits[k]};
  }
  uint32_t attached = 0;
  const long error = port.RunTransaction(attachments, count, &attached);
  if (error != 0) {
    const int32_t failures = state.failed_transactions.fetch_add(1) + 1;
    port.ReleaseModule(reference);
    slot.Clear();
    if (ShouldLogFailedHookTransaction(static_cast<uint32_t>(failures))) {
      WriteLogLine("Vulkan native-NGX hook transaction failed module=%s win32=%ld; discovery will retry",
                   alias.c_str(), error);
    }
    return ModuleOutcome::next;
  }
  slot.hooked_entries = attached;
  // The transaction changed only the EvaluateFeature word. Without this copy the other word would
  // still hold the hooked address, and a call through it would enter the detour again.
  if (shared_evaluate) *slot.Genuine(kVulkanEvaluateFeatureC) = *slot.Genuine(kVulkanEvaluateFeature);
  // Stored after the other fields are final, because readers take this state as leave to use them.
  // The module reference is kept from here on.
  slot.state.store(kVulkanSlotArmed);
  state.providers_armed->fetch_add(1);
  *armed_now = true;
  const std::wstring owner_name = port.FileNameOf(owner);
  const EscapedLogText owner_text(owner_name.c_str());
  WriteLogLine("Vulkan native-NGX hooks PASS module=%s canonicalOwner=%s(%p) slot=%u effectiveApi=%s hookMode=%s "
               "liveVulkanDevices=%u init=%s initExt=%s initExt2=%s initProjectID=%s initProjectIDExt=%s create=%s "
               "create1=%s evaluate=%s evaluateC=%s allocate=%s release=yes; Feature-11 and unknown features remain "
               "strict pass-through",
               alias.c_str(), owner_text.c_str(), owner, static_cast<unsigned>(index), port.EffectiveApiName(),
               port.HookModeName(), port.LiveVulkanDevices(), YesNo(e.address[kVulkanInit]),
               YesNo(e.address[kVulkanInitExt]), YesNo(e.address[kVulkanInitExt2]),
               YesNo(e.address[kVulkanInitProjectId]), YesNo(e.address[kVulkanInitProjectIdExt]),
               YesNo(e.address[kVulkanCreateFeature]), YesNo(e.address[kVulkanCreateFeature1]),
               YesNo(e.address[kVulkanEvaluateFeature]), YesNo(e.address[kVulkanEvaluateFeatureC]),
               YesNo(e.allocate_parameters));
  return ModuleOutcome::next;
}

}  // namespace

// A closed gate or a failed snapshot gives false even if a provider was armed earlier; after a
// completed scan, an earlier provider is enough for true.
bool RunVulkanNgxHookInstall(VulkanInstallerPort& port, VulkanInstallerState& state) {
  if (!port.PassesGate()) return false;
  bool armed_now = false;
  std::vector<VulkanModuleEntry> modules;
  try {
    if (!port.SnapshotModules(&modules)) return false;
  } catch (...) {
    return false;  // no memory for the snapshot: nothing scanned
  }
  for (const VulkanModuleEntry& entry : modules) {
    if (entry.module == nullptr || port.IsProtectedModule(entry.module)) continue;
    if (ScanModule(port, state, entry, &armed_now) == ModuleOutcome::stop) break;
  }
  return armed_now || state.providers_armed->load() > 0;
}

// The slot stores the lifecycle owner, so a module that merely forwards to it gives false. Claimed
// slots do not count, since their transaction may still fail.
bool IsVulkanProviderModuleArmed(const VulkanInstallerState& state, const void* module) {
  if (module == nullptr) return false;
  for (size_t i = 0; i < kVulkanProviderSlotCount; ++i) {
    const VulkanProviderSlot& slot = state.slots[i];
    if (slot.state.load() == kVulkanSlotArmed && slot.module == module) return true;
  }
  return false;
}

}  // namespace qvn
