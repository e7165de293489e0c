// Arming: latch the hook mode, claim the process with the ownership marker, refuse beside a
// competing provider, resolve the genuine loader entries, pin the module, register for DLL
// notifications, run the first installation and start the discovery worker. Once per process.
#include "intercept/arming.h"

#include <windows.h>

#include <type_traits>

#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/log.h"
#include "intercept/arming_installers.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hooks/hook_transactions.h"

namespace qvn {

std::atomic<ExportResolverFn> ExportResolver{nullptr};
GenuineLoaderEntryTable GenuineLoaderEntries;
std::atomic<uint64_t> StandaloneArmTick{0};

namespace {

constexpr uint32_t kApiD3D11 = 0xB000;
constexpr uint32_t kApiVulkan = 0x20000;
using NtStatus = LONG;
constexpr NtStatus kStatusEntryPointNotFound = static_cast<NtStatus>(0xC0000139);

std::atomic<uint32_t> g_pinned{0};
// The ownership marker, kept open for the life of the process once claimed.
std::atomic<HANDLE> g_ownership_marker{nullptr};

using LdrRegisterDllNotificationFn = NtStatus(NTAPI*)(ULONG flags, void(NTAPI* callback)(ULONG, const void*, void*),
                                                      void* context, void** cookie);

template <typename Fn>
Fn ResolveAs(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(ResolveExport(module, name)));
}

void ReleaseOwnershipMarker() {
  if (HANDLE marker = g_ownership_marker.exchange(nullptr)) CloseHandle(marker);
}

// Step 6: the per-process marker. False when arming must stop.
bool ClaimOwnershipMarker() {
  wchar_t name[kOwnershipMarkerNameCapacity];
  BuildOwnershipMarkerName(GetCurrentProcessId(), name, kOwnershipMarkerNameCapacity);
  SetLastError(0);
  HANDLE marker = CreateMutexW(nullptr, FALSE, name);
  if (marker == nullptr) {
    SetInterceptionState(InterceptionState::FAILED);
    StandaloneArmState.store(-2);
    WriteLogLine(
        "standalone provider failed to create its process-local feature-1 ownership marker; no hooks were installed");
    return false;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(marker);
    SetInterceptionState(InterceptionState::YIELDED);
    StandaloneArmState.store(-2);
    WriteLogLine(
        "standalone provider conflict: another feature-1 consumer already owns the process marker; no hooks were "
        "installed");
    return false;
  }
  g_ownership_marker.store(marker);
  return true;
}

// Step 8: the genuine loader entries and the export resolver.
HMODULE ResolveGenuineLoaderEntries() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  auto get_proc_address = reinterpret_cast<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "GetProcAddress")));
  if (get_proc_address == nullptr) return kernel32;
  GenuineLoaderEntries.GetProcAddress.store(get_proc_address);
  ExportResolver.store(&ResolveExport);
  GenuineLoaderEntries.LoadLibraryA.store(ResolveAs<HMODULE(WINAPI*)(LPCSTR)>(kernel32, "LoadLibraryA"));
  GenuineLoaderEntries.LoadLibraryW.store(ResolveAs<HMODULE(WINAPI*)(LPCWSTR)>(kernel32, "LoadLibraryW"));
  GenuineLoaderEntries.LoadLibraryExA.store(
      ResolveAs<HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD)>(kernel32, "LoadLibraryExA"));
  GenuineLoaderEntries.LoadLibraryExW.store(
      ResolveAs<HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD)>(kernel32, "LoadLibraryExW"));
  return kernel32;
}

// Step 11: DLL notifications, once per process; never undone.
void RegisterDllNotificationsOnce() {
  int32_t unregistered = 0;
  if (!SmartDiscoveryState.notification_state.compare_exchange_strong(unregistered, 1)) return;
  NtStatus status = kStatusEntryPointNotFound;
  void* cookie = nullptr;
  ExportResolverFn resolver = ExportResolver.load();
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto register_notification =
      resolver != nullptr && ntdll != nullptr
          ? reinterpret_cast<LdrRegisterDllNotificationFn>(
                reinterpret_cast<void*>(resolver(ntdll, "LdrRegisterDllNotification")))
          : nullptr;
  if (register_notification != nullptr) status = register_notification(0, &OnDllNotification, nullptr, &cookie);
  if (status >= 0 && cookie != nullptr) {
    SmartDiscoveryState.notification_cookie.store(cookie);
    SmartDiscoveryState.notification_state.store(2);
    EnableStreamlineInterposerCache(true);
    EnableFeederModuleLookupCache(true);
    WriteLogLine(
        "process-lifetime DLL notifications registered; steady-state smart discovery can remain event-driven");
  } else {
    SmartDiscoveryState.notification_state.store(-1);
    WriteLogLine(
        "process-lifetime DLL notification registration unavailable: ntstatus=0x%08lX; the discovery worker retains "
        "a timed fallback without touching the render thread",
        static_cast<unsigned long>(status));
  }
}

// Runs an installer; its verdict is what it returned, or false for an installer that returns
// nothing.
template <typename Installer>
bool RunInstallerForVerdict(Installer installer) {
  if constexpr (std::is_same_v<std::invoke_result_t<Installer>, bool>) {
    return installer();
  } else {
    installer();
    return false;
  }
}

// Step 13: the first installation the hook mode and the graphics API allow. The Direct3D 12
// entry hooks are not installed here: their provider scan reads every loaded module's export
// names (one ReadProcessMemory per name, a round trip to the wine server under Wine) and their
// transaction suspends every thread, hundreds of milliseconds on the host's callback thread. The
// discovery worker's first pass installs them instead (StartDiscoveryWorkerOnce), on a thread
// started after the pin, through the same installer that publishes only after its commit.
void RunFirstInstallation(HookMode mode, bool bootstrap) {
  if (mode == HookMode::FULL && !bootstrap) {
    PatchLoaderImportsInProcess();
    InstallD3D11CreationObservers();
    RecoverStreamlineNativeInterface();
  } else {
    InstallD3D11CreationObservers();
  }
  const uint32_t api = EffectiveDeviceApi.load();
  if (api == kApiD3D11) {
    // PASS only on the installer's own word; an installer that reports nothing counts as WAIT.
    const bool installed = RunInstallerForVerdict([] { return InstallD3D11ProviderEntryHooks(); });
    WriteLogLine(
        "D3D11 synchronous provider arm %s: typed Create/Evaluate lifecycle checked before init_device returned; "
        "worker retry remains active",
        installed ? "PASS" : "WAIT");
  }
  InstallDlssgObservers();
  if (NativeVulkanEffective.load() == 1 && api == kApiVulkan) {
    const bool installed = InstallVulkanNativeNgxHooks();
    WriteLogLine(
        "Vulkan synchronous provider arm %s: one contract-first scan completed before init_device returned; worker "
        "retry remains active",
        installed ? "PASS" : "WAIT");
  }
}

// Step 16: the discovery worker, started once. Its first pass owes the Direct3D 12 entry hooks
// of the first installation; without a worker they are installed here, on the calling thread,
// so that a failed start still leaves the first installation in force. False when the worker
// did not start.
bool StartDiscoveryWorkerOnce() {
  int32_t not_started = 0;
  if (!SmartDiscoveryState.worker_state.compare_exchange_strong(not_started, 1)) return false;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    const DWORD error = GetLastError();
    SmartDiscoveryState.worker_state.store(-1);
    WriteLogLine(
        "early smart-discovery worker event creation failed: win32=%lu; late-load discovery is unavailable; no "
        "render-thread fallback",
        static_cast<unsigned long>(error));
    return false;
  }
  SmartDiscoveryState.event.store(static_cast<void*>(event));
  HANDLE thread = CreateThread(nullptr, 0, &RunSmartDiscoveryWorker, nullptr, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    SmartDiscoveryState.worker_state.store(-1);
    SmartDiscoveryState.event.store(nullptr);
    CloseHandle(event);
    WriteLogLine(
        "early smart-discovery worker creation failed: win32=%lu; late-load discovery is unavailable; no "
        "render-thread fallback",
        static_cast<unsigned long>(error));
    return false;
  }
  CloseHandle(thread);
  WriteLogLine(
      "early smart-discovery worker armed; DLL/resolver notifications wake module validation and Detours outside the "
      "loader lock");
  // The first pass always runs its installers: the Direct3D 12 entry hooks are owed.
  const DWORD saved_error = GetLastError();
  SmartDiscoveryState.wake_pending.store(1);
  SetEvent(event);
  SetLastError(saved_error);
  return true;
}

void Arm() {
  const HookMode mode = LatchHookMode();
  if (mode == HookMode::OFF) {
    SetInterceptionState(InterceptionState::DISARMED);
    int32_t not_armed = 0;
    if (StandaloneArmState.compare_exchange_strong(not_armed, -3)) {
      WriteLogLine(
          "standalone provider hard-disarmed by hook mode; no feature-1, Streamline, resolver, or loader interception "
          "was installed");
    }
    return;
  }
  const bool bootstrap = BootstrapResolverActive.load() != 0;

  int32_t not_armed = 0;
  if (!StandaloneArmState.compare_exchange_strong(not_armed, 1)) return;
  StandaloneArmTick.store(GetTickCount64());
  SetInterceptionState(InterceptionState::CLAIMING);

  if (!ClaimOwnershipMarker()) return;

  RecordFeederTransport();
  if (DetectCompetingProvider() != kNoCompetingProvider) {
    SetInterceptionState(InterceptionState::YIELDED);
    ReleaseOwnershipMarker();
    StandaloneArmState.store(-2);
    ReportCompetingProviderBlock();
    return;
  }

  HMODULE kernel32 = ResolveGenuineLoaderEntries();
  if (ExportResolver.load() == nullptr || !PinAddonModule()) {
    SetInterceptionState(InterceptionState::FAILED);
    ReleaseOwnershipMarker();
    StandaloneArmState.store(-1);
    WriteLogLine("standalone provider could not arm its process-lifetime resolver hook");
    return;
  }

  if (mode == HookMode::FULL && !bootstrap) ResolveLoaderCoordination(kernel32);
  RegisterDllNotificationsOnce();
  if (NativeVulkanEffective.load() == 1 && EffectiveDeviceApi.load() == kApiVulkan) {
    PatchModuleLoaderImports(GetModuleHandleW(nullptr), LoaderImportPatchMode::vulkan);
  }
  RunFirstInstallation(mode, bootstrap);

  const char* scope =
      bootstrap ? "early native-NGX bootstrap owns cached SR/RR exports; Streamline and Feature 11 remain game-owned; "
                  "existing D3D11/Feeder compatibility paths remain available"
      : mode == HookMode::FULL
          ? "persistent loader/Streamline observation and native-NGX smart discovery are active"
          : "event-driven SR/RR provider-entry discovery is active; Streamline, DLSS-G module, process GetProcAddress "
            "and application IAT hooks are intentionally skipped";
  WriteLogLine(
      "standalone provider ownership acquired; hook_mode=%s interop_state=%s; callback delivery not implied; %s",
      GetHookModeName(static_cast<int32_t>(mode)),
      GetInterceptionState() == InterceptionState::ARMED ? "ARMED" : "CLAIMING", scope);

  ApplyEarlyLoadPolicy();
  if (!StartDiscoveryWorkerOnce()) InstallD3D12NativeNgxEntryHooks();
}

}  // namespace

FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }

void ArmStandaloneProvider() {
  const DWORD saved_error = GetLastError();
  Arm();
  SetLastError(saved_error);
}

bool PinAddonModule() {
  if (g_pinned.load() != 0) return true;
  HMODULE pinned = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&PinAddonModule), &pinned) ||
      pinned != AddonModule) {
    return false;
  }
  g_pinned.store(1);
  return true;
}

bool IsAddonModulePinned() { return g_pinned.load() != 0; }

}  // namespace qvn
