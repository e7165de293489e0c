// Arming in one process, with recording stand-ins for every installer it runs: the order of the
// first installation, the pin before the first installer, the states and messages, and that a
// second call does nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "apis/d3d11/d3d11_hooks.h"
#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "intercept/arming.h"
#include "intercept/arming_installers.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hooks/hook_transactions.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {

HMODULE AddonModule = nullptr;
std::atomic<uint32_t> BootstrapResolverActive{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
SmartDiscoveryStateRecord SmartDiscoveryState;

namespace {
std::mutex g_mutex;
std::vector<std::string> g_calls;
HANDLE g_worker_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

void Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(name + (IsAddonModulePinned() ? "" : " UNPINNED") +
                    " state=" + std::to_string(static_cast<uint32_t>(GetInterceptionState())));
}
}  // namespace

void ResolveLoaderCoordination(HMODULE module) {
  Record(module == GetModuleHandleW(L"kernel32.dll") ? "ResolveLoaderCoordination(kernel32)"
                                                     : "ResolveLoaderCoordination(?)");
}
void NTAPI OnDllNotification(ULONG, const void*, void*) {}
DWORD WINAPI RunSmartDiscoveryWorker(void*) {
  Record("worker");
  HANDLE event = static_cast<HANDLE>(SmartDiscoveryState.event.load());
  if (event != nullptr && WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) Record("worker woken");
  SetEvent(g_worker_done);
  return 0;
}
bool PatchModuleLoaderImports(HMODULE, LoaderImportPatchMode) {
  Record("PatchModuleLoaderImports");
  return false;
}
void PatchLoaderImportsInProcess() { Record("PatchLoaderImportsInProcess"); }
void InstallD3D11CreationObservers() { Record("InstallD3D11CreationObservers"); }
bool RecoverStreamlineNativeInterface() {
  Record("RecoverStreamlineNativeInterface");
  return false;
}
bool InstallDlssgObservers() {
  Record("InstallDlssgObservers");
  return false;
}
bool InstallVulkanNativeNgxHooks() {
  Record("InstallVulkanNativeNgxHooks");
  return false;
}
void ApplyEarlyLoadPolicy() { Record("ApplyEarlyLoadPolicy"); }
bool InstallD3D12NativeNgxEntryHooks() {
  Record("InstallD3D12NativeNgxEntryHooks");
  MarkInterceptionArmed();  // a provider hook is in force from here on
  return true;
}
void InstallD3D11ProviderEntryHooks() { Record("InstallD3D11ProviderEntryHooks"); }
void* SubstituteD3D11ProviderEntry(void*, const char*) { return nullptr; }

}  // namespace qvn

namespace {

using namespace qvn;

TEST(Arming, OncePerProcessWithThePinBeforeTheFirstInstaller) {
  AddonModule = GetModuleHandleW(nullptr);  // this program holds the arming code
  StoreLiveInt(LiveSettings.hook_mode, 1);
  EffectiveDeviceApi.store(0xB000);
  SmartDiscoveryState.loader_generation.store(3);  // loads happened before the worker existed
  ASSERT_FALSE(IsAddonModulePinned());

  SetLastError(1234);
  ArmStandaloneProvider();
  EXPECT_EQ(1234u, GetLastError());
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_worker_done, 10000));

  const std::vector<std::string> expected = {
      "ResolveLoaderCoordination(kernel32) state=1",
      "PatchLoaderImportsInProcess state=1",
      "InstallD3D11CreationObservers state=1",
      "RecoverStreamlineNativeInterface state=1",
      "InstallD3D12NativeNgxEntryHooks state=1",
      "InstallD3D11ProviderEntryHooks state=2",
      "InstallDlssgObservers state=2",
      "ApplyEarlyLoadPolicy state=2",
      "worker state=2",
      "worker woken state=2",
  };
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(expected, g_calls);
  }
  EXPECT_EQ(1, StandaloneArmState.load());
  EXPECT_EQ(2u, QVN_Feature1InterceptionState.load());
  EXPECT_NE(0u, StandaloneArmTick.load());
  EXPECT_EQ(&ResolveExport, ExportResolver.load());
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "LoadLibraryExW")),
            reinterpret_cast<void*>(GenuineLoaderEntries.LoadLibraryExW.load()));
  EXPECT_NE(nullptr, GenuineLoaderEntries.GetProcAddress.load());
  EXPECT_NE(nullptr, GenuineLoaderEntries.LoadLibraryA.load());
  EXPECT_EQ(2, SmartDiscoveryState.notification_state.load());
  EXPECT_EQ(1u, SmartDiscoveryState.wake_pending.load());

  for (const char* line : {
           "process-lifetime DLL notifications registered; steady-state smart discovery can remain event-driven",
           "D3D11 synchronous provider arm WAIT: typed Create/Evaluate lifecycle checked before init_device returned; "
           "worker retry remains active",
           "standalone provider ownership acquired; hook_mode=FULL interop_state=ARMED; callback delivery not "
           "implied; persistent loader/Streamline observation and native-NGX smart discovery are active",
           "early smart-discovery worker armed; DLL/resolver notifications wake module validation and Detours outside "
           "the loader lock",
       }) {
    EXPECT_TRUE(qvntest::LogContains(line)) << line;
  }

  // The marker is held for the process: another claim of the same name finds it.
  wchar_t name[kOwnershipMarkerNameCapacity];
  BuildOwnershipMarkerName(GetCurrentProcessId(), name, kOwnershipMarkerNameCapacity);
  HANDLE again = CreateMutexW(nullptr, FALSE, name);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  CloseHandle(again);

  // Later calls, even after hook_mode changed to OFF, change nothing.
  const size_t log_lines = qvntest::CapturedLogLines().size();
  StoreLiveInt(LiveSettings.hook_mode, 0);
  ArmStandaloneProvider();
  ArmStandaloneProvider();
  EXPECT_EQ(HookMode::FULL, GetEffectiveHookMode());
  EXPECT_EQ(log_lines, qvntest::CapturedLogLines().size());
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(expected.size(), g_calls.size());
  }
  EXPECT_EQ(1, StandaloneArmState.load());
}

}  // namespace
