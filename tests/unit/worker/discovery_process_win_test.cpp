// The process's worker under Wine: the callback registered with the real loader's DLL
// notifications (its data layout, the ignored names, unloads after a neural success), and the
// worker routine serving a loading thread's ticket and yielding to a competing provider. The
// installers and neighbouring subsystems are recording stand-ins defined here.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "host/addon_state.h"
#include "intercept/arming_installers.h"
#include "intercept/competing_provider.h"
#include "intercept/discovery.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_system_win.h"

namespace {
std::atomic<int> g_d3d12_calls{0};
std::atomic<uint32_t> g_competing{0};
}  // namespace

namespace qvn {
std::atomic<int32_t> NeuralSuccessCount{0};
LoaderCoordinationEntries LoaderCoordination;
void PatchLoaderImportsInProcess() {}
bool InstallD3D11CreationObservers() { return false; }
bool RecoverStreamlineNativeInterface() { return false; }
void NoteStreamlineInterposerNotification(uint32_t, const void*) {}
bool InstallDlssgObservers() { return false; }
bool InstallResourceTagHandoff() { return false; }
bool InstallVulkanNativeNgxHooks() { return false; }
void ApplyEarlyLoadPolicy() {}
bool InstallD3D11ProviderEntryHooks() { return false; }
bool InstallD3D12NativeNgxEntryHooks() {
  SmartDiscoveryState.processed_generation = GetLoaderGeneration();
  g_d3d12_calls.fetch_add(1);
  return true;
}
uint32_t RecordFeederTransport() { return 0; }
uint32_t DetectCompetingProvider() { return g_competing.load(); }
void NoteModuleLoadReport() {}
bool GetModulePath(ModuleHandle module, std::wstring* path) {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer, MAX_PATH);
  if (n == 0) return false;
  path->assign(buffer, n);
  return true;
}
}  // namespace qvn

namespace qvn {
namespace {

using LdrRegisterFn = LONG(NTAPI*)(ULONG flags, void (NTAPI*)(ULONG, const void*, void*), void* context,
                                    void** cookie);

std::wstring BesideTest(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\') + 1) + name;
}

TEST(DiscoveryProcess, LoaderNotificationsCountSignalAndIgnore) {
  static bool registered = false;
  if (!registered) {
    auto reg = reinterpret_cast<LdrRegisterFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    ASSERT_NE(reg, nullptr);
    void* cookie = nullptr;
    ASSERT_GE(reg(0, &OnDllNotification, nullptr, &cookie), 0);
    registered = true;
  }
  const std::wstring probe_path = BesideTest(L"qvn_worker_probe.dll");
  const std::wstring plugin_path = BesideTest(L"sl.qvn_worker_probe.dll");
  ASSERT_TRUE(CopyFileW(probe_path.c_str(), plugin_path.c_str(), FALSE));

  SmartDiscoveryState.wake_pending = 0;
  const uint64_t before = GetLoaderGeneration();
  HMODULE probe = LoadLibraryW(probe_path.c_str());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(GetLoaderGeneration(), before + 1);
  EXPECT_EQ(SmartDiscoveryState.wake_pending.load(), 1u);

  const int32_t ignored_before = SmartDiscoveryState.ignored_notification_count.load();
  HMODULE plugin = LoadLibraryW(plugin_path.c_str());
  ASSERT_NE(plugin, nullptr);
  FreeLibrary(plugin);
  EXPECT_EQ(GetLoaderGeneration(), before + 1);
  EXPECT_EQ(SmartDiscoveryState.ignored_notification_count.load(), ignored_before + 2);

  // A resolution that teaches the table something wakes the worker; a repeat of what the module's
  // entry already holds (a game resolving its entries every frame) does not.
  SmartDiscoveryState.wake_pending = 0;
  NoteNgxExportResolution(probe, "NVSDK_NGX_D3D12_CreateFeature");
  EXPECT_EQ(SmartDiscoveryState.wake_pending.load(), 1u);
  SmartDiscoveryState.wake_pending = 0;
  NoteNgxExportResolution(probe, "NVSDK_NGX_D3D12_ReleaseFeature");
  EXPECT_EQ(SmartDiscoveryState.wake_pending.load(), 1u);
  SmartDiscoveryState.wake_pending = 0;
  NoteNgxExportResolution(probe, "NVSDK_NGX_D3D12_EvaluateFeature");
  EXPECT_EQ(SmartDiscoveryState.wake_pending.load(), 1u);
  SmartDiscoveryState.wake_pending = 0;
  NoteNgxExportResolution(probe, "NVSDK_NGX_D3D12_EvaluateFeature");
  NoteNgxExportResolution(probe, "NVSDK_NGX_D3D11_CreateFeature");  // a kind the entry holds
  EXPECT_EQ(SmartDiscoveryState.wake_pending.load(), 0u);

  // After the first neural success an unload clears the module's observations without a wake.
  std::vector<ObservedModulePath> modules;
  std::vector<DiscoveryOverrideEntry> overrides;
  SnapshotObservedModules(7, &modules, &overrides);
  ASSERT_EQ(overrides.size(), 1u);
  EXPECT_EQ(overrides[0].module, static_cast<void*>(probe));
  EXPECT_EQ(GetLoaderGeneration(), before + 1);  // resolutions do not raise the generation

  NeuralSuccessCount = 1;
  FreeLibrary(probe);
  NeuralSuccessCount = 0;
  EXPECT_EQ(GetLoaderGeneration(), before + 1);
  SnapshotObservedModules(8, &modules, &overrides);
  EXPECT_TRUE(overrides.empty());
  DeleteFileW(plugin_path.c_str());
}

TEST(DiscoveryProcess, WorkerServesTicketsThenYieldsToACompetingProvider) {
  HMODULE kernelbase = LoadLibraryW(L"kernelbase.dll");
  LoaderCoordination.WaitOnAddress = reinterpret_cast<PFN_WaitOnAddress>(
      reinterpret_cast<void*>(GetProcAddress(kernelbase, "WaitOnAddress")));
  LoaderCoordination.WakeByAddressAll = reinterpret_cast<PFN_WakeByAddressAll>(
      reinterpret_cast<void*>(GetProcAddress(kernelbase, "WakeByAddressAll")));
  g_competing = 0;
  StandaloneArmState = 1;
  SetInterceptionState(InterceptionState::CLAIMING);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SmartDiscoveryState.event = event;
  HANDLE worker = CreateThread(nullptr, 0, RunSmartDiscoveryWorker, nullptr, 0, nullptr);
  ASSERT_NE(worker, nullptr);
  // As arming does after the start: signals taken before the worker existed are not lost.
  if (SmartDiscoveryState.wake_pending.load() != 0) SetEvent(event);

  // The worker serves a ticket with its first pass (and has its thread id recorded by then).
  const uint64_t ticket = SignalLoaderActivity(true);
  EXPECT_TRUE(WaitForDiscoveryCompletion(GetDiscoveryCompletionBarrier(), ticket, 3000, nullptr, nullptr));
  EXPECT_GE(g_d3d12_calls.load(), 1);
  EXPECT_EQ(SmartDiscoveryState.worker_state.load(), kWorkerRunning);
  EXPECT_EQ(RunSmartDiscoveryPass(false), DiscoveryPassOutcome::refused);  // not the worker thread

  g_competing = 2;
  const int installs = g_d3d12_calls.load();
  const uint64_t second = SignalLoaderActivity(true);
  EXPECT_TRUE(WaitForDiscoveryCompletion(GetDiscoveryCompletionBarrier(), second, 3000, nullptr, nullptr));
  EXPECT_EQ(GetInterceptionState(), InterceptionState::YIELDED);
  EXPECT_EQ(g_d3d12_calls.load(), installs);

  SmartDiscoveryState.event = nullptr;
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(worker, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(SmartDiscoveryState.worker_state.load(), kWorkerExited);
  CloseHandle(worker);
  CloseHandle(event);
}

}  // namespace
}  // namespace qvn
