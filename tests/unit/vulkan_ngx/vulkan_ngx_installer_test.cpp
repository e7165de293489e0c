// The Vulkan NGX installer over a scripted process: one lifecycle owner per provider, deferred
// initialisation entries owned elsewhere, no initialisation hooks without the parameter
// lifecycle, cross-backend rejection, one detour for one evaluate function under both names, a
// failed transaction that frees its slot, and the scan that ends when the sixteen slots are full.
#include "intercept/vulkan/vulkan_ngx_installer.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/support/log_capture.h"

namespace qvn {
namespace {

// Addresses are small integers; a module owns the addresses registered for it.
void* A(uintptr_t v) { return reinterpret_cast<void*>(v); }

struct FakeModule {
  std::wstring name;
  std::map<std::string, void*> exports;
};

// Plays the process for the installer. Modules, exports and owners are map entries, and a
// transaction only rewrites words, so nothing is really patched. The public fields are both the
// switches a test sets and the records it reads back.
class ScriptedPort final : public VulkanInstallerPort {
 public:
  bool PassesGate() override { return gate; }
  bool SnapshotModules(std::vector<VulkanModuleEntry>* modules) override {
    // The map is ordered by handle and AddModule hands out rising handles, so the scan meets the
    // modules in the order in which the test added them.
    for (auto& [handle, m] : modules_) modules->push_back({handle, m.name});
    return !modules->empty();
  }
  bool IsProtectedModule(void* module) override { return module == protected_module; }
  // Notes each module that is asked for an export. The slot test uses this to prove that the scan
  // stopped before a certain module.
  void* Resolve(void* module, const char* name) override {
    resolved_modules.insert(module);
    auto& exports = modules_.at(module).exports;
    auto it = exports.find(name);
    return it == exports.end() ? nullptr : it->second;
  }
  // An address that was never registered has no owner, which is how an unresolved owner looks to
  // the installer.
  void* OwnerOf(const void* address) override {
    auto it = owners_.find(address);
    return it == owners_.end() ? nullptr : it->second;
  }
  bool IsPublishedProviderEntry(const void* address) override { return published.count(address) != 0; }
  // A reference is counted only when an owner was found. ReleaseModule takes it back, so 1 means
  // that a slot still holds the module and 0 that the references balance.
  void* ReferenceOwner(const void* address) override {
    void* owner = OwnerOf(address);
    if (owner != nullptr) ++references[owner];
    return owner;
  }
  void ReleaseModule(void* module) override { --references[module]; }
  bool PinAddon() override { return true; }
  // Each slot has a range of 16 addresses, so pairs with a kind below 16 never collide: slot 1,
  // kind 2 gives 0x90012. The range also lies apart from the trampolines at 0x70000.
  void* Thunk(size_t slot, uint32_t kind) override { return A(0x90000 + slot * 16 + kind); }
  long RunTransaction(const VulkanAttachment* entries, size_t count, uint32_t* attached) override {
    ++transactions;
    // A failing transaction returns before it records a detour, sets a bit or changes a genuine
    // word, as if nothing had been attached. The attempt is still counted.
    if (fail_transaction != 0) return fail_transaction;
    for (size_t i = 0; i < count; ++i) {
      detours.push_back(entries[i].detour);
      *attached |= entries[i].bit;
    }
    // The commit turns every genuine word into its trampoline.
    for (size_t i = 0; i < count; ++i) *entries[i].genuine = A(0x70000 + reinterpret_cast<uintptr_t>(*entries[i].genuine));
    return 0;
  }
  std::wstring FileNameOf(void* module) override { return modules_.at(module).name; }
  uint32_t LiveVulkanDevices() override { return 1; }
  const char* EffectiveApiName() override { return "Vulkan"; }
  const char* HookModeName() override { return "AUTO"; }

  // A module with these exports; each export's address is owned by `owner_of[name]` (the module
  // itself unless given).
  void* AddModule(const std::wstring& name, const std::map<std::string, uintptr_t>& exports,
                  const std::map<std::string, void*>& owner_of = {}) {
    // The size is read before the module is inserted, so the first handle is 0x1000 and the second
    // 0x2000. None is null.
    void* handle = A(0x1000 * (modules_.size() + 1));
    FakeModule& m = modules_[handle];
    m.name = name;
    for (auto& [export_name, address] : exports) {
      m.exports[export_name] = A(address);
      auto o = owner_of.find(export_name);
      // Ownership belongs to the address and not to the name. Two exports with one address share
      // one owner, and the one registered last decides it.
      owners_[A(address)] = o != owner_of.end() ? o->second : handle;
    }
    return handle;
  }

  bool gate = true;
  void* protected_module = nullptr;
  std::set<const void*> published;
  std::map<void*, int> references;
  std::set<void*> resolved_modules;
  std::vector<void*> detours;
  int transactions = 0;
  long fail_transaction = 0;

 private:
  std::map<void*, FakeModule> modules_;
  std::map<const void*, void*> owners_;
};

// A complete provider at base `b`: five initialisation variants, the lifecycle, the parameter
// lifecycle.
std::map<std::string, uintptr_t> FullProvider(uintptr_t b) {
  // The offsets are decimal and the bases hexadecimal: with base 0x100, Init_Ext is 0x102,
  // EvaluateFeature 0x108 and DestroyParameters 0x10D. The tests use these values directly.
  return {{"NVSDK_NGX_VULKAN_Init", b + 1},
          {"NVSDK_NGX_VULKAN_Init_Ext", b + 2},
          {"NVSDK_NGX_VULKAN_Init_Ext2", b + 3},
          {"NVSDK_NGX_VULKAN_Init_with_ProjectID", b + 4},
          {"NVSDK_NGX_VULKAN_Init_ProjectID_Ext", b + 5},
          {"NVSDK_NGX_VULKAN_CreateFeature", b + 6},
          {"NVSDK_NGX_VULKAN_CreateFeature1", b + 7},
          {"NVSDK_NGX_VULKAN_EvaluateFeature", b + 8},
          {"NVSDK_NGX_VULKAN_EvaluateFeature_C", b + 9},
          {"NVSDK_NGX_VULKAN_ReleaseFeature", b + 10},
          {"NVSDK_NGX_VULKAN_GetCapabilityParameters", b + 11},
          {"NVSDK_NGX_VULKAN_AllocateParameters", b + 12},
          {"NVSDK_NGX_VULKAN_DestroyParameters", b + 13}};
}

class VulkanInstaller : public ::testing::Test {
 protected:
  // The captured log is shared by the whole program, so lines from an earlier test could satisfy a
  // check here.
  void SetUp() override { qvntest::ClearCapturedLog(); }
  VulkanProviderSlot slots_[kVulkanProviderSlotCount] = {};
  std::atomic<int32_t> armed_{0};
  // Points at slots_ and armed_, which are declared first and so exist when it is built. Each test
  // gets a new set, with all slots free.
  VulkanInstallerState state_{slots_, &armed_, {}, {}, {}};
  ScriptedPort port_;
};

TEST_F(VulkanInstaller, ACompleteProviderIsHookedWholeInOneTransaction) {
  void* module = port_.AddModule(L"nvngx.dll", FullProvider(0x100));
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  const VulkanProviderSlot& slot = state_.slots[0];
  EXPECT_EQ(static_cast<uint32_t>(kVulkanSlotArmed), slot.state.load());
  EXPECT_EQ(module, slot.module);
  EXPECT_EQ(0x3FFu, slot.hooked_entries);
  EXPECT_EQ(2u, slot.init_kind);
  // The Init_Ext target keeps its original address, 0x102, while the word for EvaluateFeature
  // below was replaced at the commit: 0x70000 + 0x108 = 0x70108.
  EXPECT_EQ(A(0x102), slot.init_entry_target);
  EXPECT_EQ(A(0x70000 + 0x108), slot.genuine_lifecycle[2]) << "the trampoline";
  // DestroyParameters is recorded but not hooked, so it keeps its plain address and no bit in
  // hooked_entries stands for it.
  EXPECT_EQ(A(0x10D), slot.destroy_parameters);
  EXPECT_EQ(1, port_.references[module]) << "the slot holds one reference on its owner";
  EXPECT_EQ(1, armed_.load());
  EXPECT_TRUE(IsVulkanProviderModuleArmed(state_, module));
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX hooks PASS module=nvngx.dll canonicalOwner=nvngx.dll("));
  EXPECT_TRUE(qvntest::LogContains("init=yes initExt=yes initExt2=yes initProjectID=yes initProjectIDExt=yes "
                                   "create=yes create1=yes evaluate=yes evaluateC=yes allocate=yes release=yes"));

  // A second scan finds it already hooked.
  port_.detours.clear();
  // The armed slot is recognised by its module. The scan reports success again without a second
  // transaction, which would put a detour on top of the first one.
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  EXPECT_EQ(1, port_.transactions);
  EXPECT_EQ(1, armed_.load());
}

TEST_F(VulkanInstaller, ASplitOwnerIsRejectedAndNeverHooked) {
  // This module exists only to be a different owner. Its single export is no NGX entry, so the
  // scan passes it over.
  void* other = port_.AddModule(L"nvngx_dlss.dll", {{"Unrelated", 0x500}});
  port_.AddModule(L"nvngx.dll", FullProvider(0x100), {{"NVSDK_NGX_VULKAN_EvaluateFeature", other}});
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
  // The owners are compared before anything is attached, so a rejected module never reaches a
  // transaction.
  EXPECT_EQ(0, port_.transactions);
  EXPECT_EQ(static_cast<uint32_t>(kVulkanSlotFree), state_.slots[0].state.load());
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX provider REJECT aliasModule=nvngx.dll canonicalOwner="));
  EXPECT_TRUE(qvntest::LogContains("reason=split-or-unresolved-export-owner count=1"));
}

TEST_F(VulkanInstaller, AnOwnerThatIsTheAddonIsRejectedAsProtected) {
  void* addon = port_.AddModule(L"quorvane.addon64", {{"Unrelated", 0x500}});
  port_.protected_module = addon;
  std::map<std::string, void*> owners;
  // All exports go to the same owner, the add-on. The split-owner rule therefore cannot reject the
  // module first, and the reason must be the protected owner.
  for (auto& [name, address] : FullProvider(0x100)) owners[name] = addon;
  port_.AddModule(L"alias.dll", FullProvider(0x100), owners);
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
  EXPECT_TRUE(qvntest::LogContains("reason=protected-owner count=1"));
}

TEST_F(VulkanInstaller, AnInitialisationEntryOwnedElsewhereIsDeferredAndTheLifecycleStillHooked) {
  void* other = port_.AddModule(L"nvngx_core.dll", {{"Unrelated", 0x500}});
  // Only Init_Ext moves to another owner. The lifecycle entries still agree on one, and that is
  // enough for the provider to be accepted.
  port_.AddModule(L"nvngx_dlss.dll", FullProvider(0x100), {{"NVSDK_NGX_VULKAN_Init_Ext", other}});
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  const VulkanProviderSlot& slot = state_.slots[0];
  // 0x3FF without 0x20 is 0x3DF: four initialisation variants and the whole lifecycle are still
  // hooked.
  EXPECT_EQ(0x3FFu & ~0x20u, slot.hooked_entries);
  EXPECT_EQ(nullptr, slot.genuine_init[kVulkanInitExt]);
  EXPECT_EQ(0u, slot.init_kind) << "no Init_Ext left";
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX initialization DEFER variant=Init_Ext aliasModule=nvngx_dlss.dll "
                                   "lifecycleOwner="));
  EXPECT_TRUE(qvntest::LogContains("reason=separate-canonical-owner count=1"));
}

TEST_F(VulkanInstaller, WithoutDestroyParametersNoInitialisationEntryIsHooked) {
  auto exports = FullProvider(0x100);
  // The export itself is removed, so the parameter lifecycle is incomplete while the five
  // initialisation entries are still there to be found.
  exports.erase("NVSDK_NGX_VULKAN_DestroyParameters");
  port_.AddModule(L"nvngx.dll", exports);
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  const VulkanProviderSlot& slot = state_.slots[0];
  EXPECT_EQ(0x1Fu, slot.hooked_entries);
  EXPECT_EQ(0u, slot.init_kind);
  // The words stay null too, so no thunk could take a left-out entry for one that it may call
  // through.
  for (void* genuine : slot.genuine_init) EXPECT_EQ(nullptr, genuine);
  EXPECT_TRUE(qvntest::LogContains("init=no initExt=no initExt2=no initProjectID=no initProjectIDExt=no"));
}

TEST_F(VulkanInstaller, AnAddressPublishedForAnotherBackendRejectsTheModule) {
  port_.AddModule(L"nvngx.dll", FullProvider(0x100));
  // One published address is enough to reject the whole module: two backends must not both detour
  // the same function.
  port_.published.insert(A(0x108));  // its EvaluateFeature is a hooked D3D12 entry
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
  EXPECT_EQ(0, port_.transactions);
  EXPECT_TRUE(qvntest::LogContains("reason=cross-backend-target-already-published count=1"));
}

TEST_F(VulkanInstaller, OneEvaluateFunctionUnderBothNamesGetsOneDetour) {
  auto exports = FullProvider(0x100);
  // Both names now resolve to 0x108. Attaching twice would detour one function two times, so that
  // a single call would pass through two thunks.
  exports["NVSDK_NGX_VULKAN_EvaluateFeature_C"] = 0x108;
  port_.AddModule(L"nvngx.dll", exports);
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  const VulkanProviderSlot& slot = state_.slots[0];
  // Bit 4 stands for EvaluateFeature and bit 8 for the _C name. Only the first is set, because
  // only that one has a detour.
  EXPECT_EQ(0u, slot.hooked_entries & 8u);
  EXPECT_NE(0u, slot.hooked_entries & 4u);
  // The _C word gets the same trampoline, 0x70108, and not the raw address, which would lead back
  // into the detour.
  EXPECT_EQ(slot.genuine_lifecycle[2], slot.genuine_lifecycle[3]);
  // A complete provider takes ten detours, and the shared function saves one.
  EXPECT_EQ(9u, port_.detours.size());
}

TEST_F(VulkanInstaller, AFailedTransactionFreesTheSlotAndItsReference) {
  void* module = port_.AddModule(L"nvngx.dll", FullProvider(0x100));
  port_.fail_transaction = 4317;
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
  // A slot left half claimed would be lost for later passes and could keep its module from being
  // tried again. The module field and the reference are therefore given back as well.
  EXPECT_EQ(static_cast<uint32_t>(kVulkanSlotFree), state_.slots[0].state.load());
  EXPECT_EQ(nullptr, state_.slots[0].module);
  EXPECT_EQ(0, port_.references[module]);
  EXPECT_EQ(1, state_.failed_transactions.load());
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX hook transaction failed module=nvngx.dll win32=4317"));
  // The same provider must now fit into the freed slot, which shows that the failure left nothing
  // behind that blocks it.
  port_.fail_transaction = 0;
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_)) << "the next pass retries";
}

// The worker retries a failed installation on every pass; a failure that persists writes its
// line for the first eight failures, then for every 600th.
TEST_F(VulkanInstaller, TheFailedTransactionLineIsRateLimited) {
  port_.AddModule(L"nvngx.dll", FullProvider(0x100));
  port_.fail_transaction = 122;
  std::vector<int> logged;
  // The loop runs to 1200 to reach the second multiple of 600, which tells a repeating interval
  // from a single extra line.
  for (int failure = 1; failure <= 1200; ++failure) {
    // Cleared on each round, so that a match belongs to this failure and not to an earlier one.
    qvntest::ClearCapturedLog();
    EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
    if (qvntest::LogContains("Vulkan native-NGX hook transaction failed module=nvngx.dll win32=122")) {
      logged.push_back(failure);
    }
  }
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 600, 1200}), logged);
  // The counter also rises for failures that write no line. The limit is worked out from it, so it
  // cannot count the logged ones only.
  EXPECT_EQ(1200, state_.failed_transactions.load());
}

TEST_F(VulkanInstaller, TheSeventeenthProviderFindsNoSlotAndEndsTheScan) {
  std::vector<void*> modules;
  // Sixteen providers fill the slots, the seventeenth finds none, and the eighteenth is there to
  // show whether the scan went on. Bases 0x100 apart keep the addresses distinct, since a provider
  // uses offsets up to 13.
  for (int i = 0; i < 18; ++i) {
    modules.push_back(port_.AddModule(L"p" + std::to_wstring(i) + L".dll", FullProvider(0x1000 + i * 0x100)));
  }
  // Still true: running out of slots ends the scan but does not undo the sixteen providers already
  // hooked.
  EXPECT_TRUE(RunVulkanNgxHookInstall(port_, state_));
  EXPECT_EQ(16, armed_.load());
  EXPECT_EQ(16, port_.transactions);
  EXPECT_FALSE(IsVulkanProviderModuleArmed(state_, modules[16]));
  // Not one export of the last module was looked up, so the scan stopped and did not merely fail
  // to find a slot again.
  EXPECT_EQ(0u, port_.resolved_modules.count(modules[17])) << "the scan ended at the seventeenth";
}

TEST_F(VulkanInstaller, AModuleWithoutTheWholeLifecycleIsPassedOverSilently) {
  auto exports = FullProvider(0x100);
  // ReleaseFeature is part of the required lifecycle, unlike the initialisation entries, so
  // without it the module does not count as a provider at all.
  exports.erase("NVSDK_NGX_VULKAN_ReleaseFeature");
  port_.AddModule(L"nvngx.dll", exports);
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
  // No rejection line either. Those are for modules that look like providers, and each other
  // module in the process would add one on each pass.
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  port_.gate = false;
  EXPECT_FALSE(RunVulkanNgxHookInstall(port_, state_));
}

}  // namespace
}  // namespace qvn
