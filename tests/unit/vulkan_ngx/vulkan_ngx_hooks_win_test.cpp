// The Vulkan NGX installer in a test process over the fake Vulkan providers, with the loader's
// real owner lookups (export forwarders included) and the real hook engine: a provider whose
// EvaluateFeature forwards into another module is rejected, one whose Init_Ext does keeps its
// lifecycle hooks, one without DestroyParameters gets no initialisation hooks, and calls reach
// the providers through the thunks with their results and last-error values.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "apis/vulkan/vulkan_events.h"
#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/hook_mode.h"
#include "intercept/thread/thread_state.h"
#include "intercept/vulkan/vulkan_ngx_hooks.h"
#include "intercept/vulkan/vulkan_ngx_installer.h"
#include "platform/ngx_abi.h"
#include "tests/unit/support/lock_wait.h"
#include "tests/unit/support/log_capture.h"

// --- stand-ins for the rest of the add-on ------------------------------------------------------

namespace qvn {
// These definitions take the place of the add-on's own globals. The device API starts as 0x20000,
// which the name function calls Vulkan, while native Vulkan starts off so that the first scan has
// something to refuse.
HMODULE AddonModule = nullptr;
std::atomic<ExportResolverFn> ExportResolver{nullptr};
FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }
bool PinAddonModule() { return true; }
std::atomic<uint32_t> LatchedCompetingProvider{0};
std::atomic<uint32_t> PrimaryDeviceApi{0};
std::atomic<uint32_t> EffectiveDeviceApi{0x20000};
std::atomic<uint32_t> VulkanRegistrationArmed{1};
std::atomic<int32_t> NativeVulkanEffective{0};
const char* GetDeviceApiName(uint32_t api) { return api == 0x20000 ? "Vulkan" : "Unknown"; }
// No address belongs to another backend here, so a rejection in these tests never comes from that
// rule.
bool IsPublishedProviderEntry(const void*) { return false; }
SRWLOCK VulkanTablesLock = SRWLOCK_INIT;
VulkanDevicePair VulkanDevicePairs[kVulkanDevicePairCount] = {};
}  // namespace qvn

namespace {

using namespace qvn;

// A namespace-scope object, so its constructor creates the process locks before main runs and
// before a test can reach code that takes them.
struct ProcessLocksAtLoad {
  ProcessLocksAtLoad() { CreateProcessLocks(); }
} g_process_locks_at_load;

// Builds the path from the executable's own folder, so the provider modules are found whatever the
// current directory is. The + 1 keeps the last backslash.
std::wstring BinPath(const std::wstring& relative) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\') + 1) + relative;
}

// Only armed slots count. A slot that is free or not yet finished is skipped even if its module
// field matches, and null means that the module is not hooked.
const VulkanProviderSlot* SlotOf(HMODULE module) {
  for (const VulkanProviderSlot& slot : VulkanProviderSlots) {
    if (slot.state.load() == kVulkanSlotArmed && slot.module == module) return &slot;
  }
  return nullptr;
}

void* Export(HMODULE module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }

TEST(VulkanNgxHooks, OwnersForwardersAndTheParameterLifecycleDecideWhatIsHooked) {
  ExportResolver.store(&ResolveExport);
  SetInterceptionState(InterceptionState::CLAIMING);
  // The four providers are in the process before the first scan. They are not unloaded at the end,
  // so the hooks installed on them remain valid for the test that follows.
  HMODULE target = LoadLibraryW(BinPath(L"ngx_vulkan\\qvn_vk_ngx_target.dll").c_str());
  HMODULE split = LoadLibraryW(BinPath(L"ngx_vulkan\\qvn_vk_ngx_split.dll").c_str());
  HMODULE initfwd = LoadLibraryW(BinPath(L"ngx_vulkan\\qvn_vk_ngx_initfwd.dll").c_str());
  HMODULE nodestroy = LoadLibraryW(BinPath(L"ngx_vulkan\\qvn_vk_ngx_nodestroy.dll").c_str());
  ASSERT_NE(nullptr, target);
  ASSERT_NE(nullptr, split);
  ASSERT_NE(nullptr, initfwd);
  ASSERT_NE(nullptr, nodestroy);

  // Native Vulkan off: nothing is scanned.
  EXPECT_FALSE(InstallVulkanNativeNgxHooks());
  // The target is a complete provider, as the second scan shows, so only the switch can have kept
  // it out.
  EXPECT_EQ(nullptr, SlotOf(target));
  NativeVulkanEffective.store(1);
  EXPECT_TRUE(InstallVulkanNativeNgxHooks());

  // EvaluateFeature of this module lives elsewhere, so the lifecycle has no single owner and the
  // module gets no slot at all.
  EXPECT_EQ(nullptr, SlotOf(split));
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX provider REJECT aliasModule=qvn_vk_ngx_split.dll"));
  EXPECT_TRUE(qvntest::LogContains("reason=split-or-unresolved-export-owner"));

  const VulkanProviderSlot* t = SlotOf(target);
  ASSERT_NE(nullptr, t);
  // Ten bits: the low five (0x1F) are the feature lifecycle entries and the upper five (0x3E0) the
  // initialisation variants. Here all of them are hooked.
  EXPECT_EQ(0x3FFu, t->hooked_entries);
  EXPECT_EQ(2u, t->init_kind);

  const VulkanProviderSlot* f = SlotOf(initfwd);
  ASSERT_NE(nullptr, f);
  // 0x20 is the bit of Init_Ext, so the mask is 0x3DF. One foreign initialisation entry costs only
  // its own hook, and init_kind falls from 2 to 0 with it.
  EXPECT_EQ(0x3FFu & ~0x20u, f->hooked_entries);
  EXPECT_EQ(0u, f->init_kind);
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX initialization DEFER variant=Init_Ext "
                                   "aliasModule=qvn_vk_ngx_initfwd.dll"));

  const VulkanProviderSlot* d = SlotOf(nodestroy);
  ASSERT_NE(nullptr, d);
  // Without DestroyParameters the five initialisation bits are gone and 0x1F remains, so features
  // are still followed.
  EXPECT_EQ(0x1Fu, d->hooked_entries);
  EXPECT_EQ(0u, d->init_kind);
  EXPECT_TRUE(IsVulkanProviderModuleHooked(nodestroy));
  EXPECT_FALSE(IsVulkanProviderModuleHooked(split));
  EXPECT_TRUE(qvntest::LogContains("Vulkan native-NGX hooks PASS module=qvn_vk_ngx_nodestroy.dll "
                                   "canonicalOwner=qvn_vk_ngx_nodestroy.dll("));

  // Through the thunks to the genuine entries.
  using Count = int (*)(int);
  ThreadState* thread = CurrentThreadState();
  // Taken before the calls, so that the check at the end shows that each thunk restored the depth
  // it raised.
  const int32_t depth = thread->vulkan_hook_depth;
  auto evaluate = reinterpret_cast<PFN_NVSDK_NGX_VULKAN_EvaluateFeature>(Export(nodestroy, "NVSDK_NGX_VULKAN_EvaluateFeature"));
  // A known other value goes in first. The 107 read after the call must then come from the
  // provider and have survived the thunk's own work on the way back.
  SetLastError(1);
  EXPECT_EQ(static_cast<NVSDK_NGX_Result>(0xBAD00004), evaluate(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(107u, GetLastError());
  // The provider's own counter reads 1, so the thunk passed the call on exactly once.
  EXPECT_EQ(1, reinterpret_cast<Count>(Export(nodestroy, "FakeVkNgx_CallCount"))(7));
  auto init_ext = reinterpret_cast<PFN_NVSDK_NGX_VULKAN_Init_Ext>(Export(target, "NVSDK_NGX_VULKAN_Init_Ext"));
  EXPECT_EQ(static_cast<NVSDK_NGX_Result>(1), init_ext(0, nullptr, nullptr, nullptr, nullptr, NVSDK_NGX_Version{}, nullptr));
  EXPECT_EQ(101u, GetLastError());
  EXPECT_EQ(depth, thread->vulkan_hook_depth);

  // A second scan hooks nothing more.
  const int32_t armed = VulkanProvidersArmed.load();
  // The result is true although nothing new was hooked: providers from the earlier scan count as
  // success, and the armed count must not rise.
  EXPECT_TRUE(InstallVulkanNativeNgxHooks());
  EXPECT_EQ(armed, VulkanProvidersArmed.load());
}

// A resolver that answers nothing and says that the scan asked it: the scan asks only once it
// holds the installation lock. The scan says when it comes to the lock.
HANDLE g_resolver_asked = nullptr;
// Signalled when the scan reaches the lock, so the test can tell a scan that waits from one that
// has not got that far.
HANDLE g_at_install_lock = nullptr;
// Because each lookup fails, the scan can hook nothing, and the test changes no module while it
// probes the lock.
FARPROC SignallingResolver(HMODULE, const char*) {
  SetEvent(g_resolver_asked);
  return nullptr;
}

TEST(VulkanNgxHooks, TheScanWaitsForTheInstallationLock) {
  g_resolver_asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_at_install_lock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, g_resolver_asked);
  ASSERT_NE(nullptr, g_at_install_lock);
  // The observer is a lambda without captures, so it reaches the event through a global. It is
  // installed before the scan starts, or the arrival would be missed.
  SetHookInstallLockArrivalObserverForTesting([] { SetEvent(g_at_install_lock); });
  // The resolver, the switch and the interception state are process-wide, and the previous test
  // may have left them set. They are saved here and put back at the end.
  const ExportResolverFn previous_resolver = ExportResolver.load();
  const int32_t previous_native = NativeVulkanEffective.load();
  const InterceptionState previous_state = GetInterceptionState();
  ExportResolver.store(&SignallingResolver);
  NativeVulkanEffective.store(1);
  // CLAIMING counts as active interception and so does ARMED, which is left as it is.
  if (previous_state != InterceptionState::ARMED) SetInterceptionState(InterceptionState::CLAIMING);

  // The scan runs while HookInstallLock is held elsewhere. The first event marks its arrival at
  // the lock and the second its first lookup, which must come only after the release.
  const qvntest::LockWaitOutcome outcome =
      qvntest::RunWhileLockHeld(HookInstallLock, g_at_install_lock, g_resolver_asked,
                                [] { InstallVulkanNativeNgxHooks(); });
  // Removed before the handles are closed, since a later scan would otherwise signal a closed
  // event.
  SetHookInstallLockArrivalObserverForTesting(nullptr);
  // Without a proven arrival the next check would mean little: a scan that had never started would
  // not have passed the lock either.
  EXPECT_TRUE(outcome.arrived_while_held);
  EXPECT_FALSE(outcome.passed_while_held);
  EXPECT_TRUE(outcome.passed_after_release);

  ExportResolver.store(previous_resolver);
  NativeVulkanEffective.store(previous_native);
  SetInterceptionState(previous_state);
  CloseHandle(g_resolver_asked);
  CloseHandle(g_at_install_lock);
}

}  // namespace
