// The Vulkan NGX hook installer over the process: Toolhelp module snapshots, the loader's owner
// lookups and references, the hook engine's transaction and the 160 Vulkan entry thunks.
#include "intercept/vulkan/vulkan_ngx_hooks.h"

#include <tlhelp32.h>

#include "apis/vulkan/vulkan_events.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "intercept/device_api_names.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/vulkan/vulkan_ngx_installer.h"
#include "platform/hook/hook_engine.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr uint32_t kApiVulkan = 0x20000;
LogSiteCounter g_vulkan_attach_defer_log;

uint32_t CountLiveVulkanDevices() {
  uint32_t live = 0;
  AcquireSRWLockShared(&VulkanTablesLock);
  for (const VulkanDevicePair& pair : VulkanDevicePairs) {
    if (pair.NativeDevice != 0 && pair.HostDevice != nullptr) ++live;
  }
  ReleaseSRWLockShared(&VulkanTablesLock);
  return live;
}

class ProcessVulkanInstallerPort final : public VulkanInstallerPort {
 public:
  bool PassesGate() override {
    return GetEffectiveHookMode() != HookMode::OFF && IsInterceptionActive() &&
           LatchedCompetingProvider.load() == kNoCompetingProvider && ExportResolver.load() != nullptr &&
           CanAttachVulkanNativeNgx("module scanner");
  }
  bool SnapshotModules(std::vector<VulkanModuleEntry>* modules) override {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, GetCurrentProcessId());
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    MODULEENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
      modules->push_back({entry.hModule, entry.szModule});
      entry.dwSize = sizeof(entry);
    }
    CloseHandle(snapshot);
    return !modules->empty();
  }
  // The private feature-18 model module of the Vulkan path is not part of the module yet; the
  // add-on itself is always protected.
  bool IsProtectedModule(void* module) override { return module == AddonModule; }
  // The loader trusts a module's export tables: they are checked (once per module in a row)
  // before it is asked, and each lookup follows a forwarder only into a module already loaded
  // and is guarded.
  void* Resolve(void* module, const char* name) override {
    if (module != checked_module_) {
      checked_module_ = module;
      checked_sound_ = ExportTablesSoundForLookup(module);
    }
    if (!checked_sound_) return nullptr;
    return reinterpret_cast<void*>(ResolveExportInLoadedModules(module, name, ExportResolver.load()));
  }
  void* OwnerOf(const void* address) override {
    HMODULE owner = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &owner)) {
      return nullptr;
    }
    return owner;
  }
  bool IsPublishedProviderEntry(const void* address) override { return qvn::IsPublishedProviderEntry(address); }
  void* ReferenceOwner(const void* address) override {
    HMODULE owner = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &owner)) {
      return nullptr;
    }
    return owner;
  }
  void ReleaseModule(void* module) override { FreeLibrary(static_cast<HMODULE>(module)); }
  bool PinAddon() override { return PinAddonModule(); }
  void* Thunk(size_t slot, uint32_t kind) override { return GetVulkanNgxEntryThunk(slot, kind); }
  long RunTransaction(const VulkanAttachment* entries, size_t count, uint32_t* attached) override {
    long result = hook::TransactionBegin();
    if (result != 0) return result;
    result = hook::UpdateThread(GetCurrentThread());
    size_t thread_count = 0;
    if (result == 0) result = OpenOtherProcessThreads(threads_, kThreadHandleCapacity, &thread_count);
    for (size_t i = 0; i < count && result == 0; ++i) {
      result = hook::Attach(entries[i].genuine, entries[i].detour);
      if (result == 0) *attached |= entries[i].bit;
    }
    for (size_t i = 0; i < thread_count && result == 0; ++i) result = hook::UpdateThread(threads_[i]);
    if (result == 0) {
      result = hook::TransactionCommit();
    } else {
      hook::TransactionAbort();
    }
    CloseCollectedThreads(GetThreadEnumerationTable(), threads_, &thread_count);
    return result;
  }
  // A module handle may be reused by a later load: every scan checks afresh.
  void ForgetCheckedModule() { checked_module_ = nullptr; }
  std::wstring FileNameOf(void* module) override {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return L"";
    std::wstring_view full(path, length);
    const size_t slash = full.rfind(L'\\');
    return std::wstring(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
  }
  uint32_t LiveVulkanDevices() override { return CountLiveVulkanDevices(); }
  const char* EffectiveApiName() override { return GetDeviceApiName(EffectiveDeviceApi.load()); }
  const char* HookModeName() override { return GetHookModeName(static_cast<int32_t>(GetEffectiveHookMode())); }

 private:
  HANDLE threads_[kThreadHandleCapacity] = {};
  void* checked_module_ = nullptr;
  bool checked_sound_ = false;
};

}  // namespace

bool InstallVulkanNativeNgxHooks() {
  static ProcessVulkanInstallerPort port;
  const DWORD saved_error = GetLastError();
  bool result = false;
  // Installations are serialised like every other installer's (the hook engine holds one pending
  // transaction per process); the lock also gives the port's thread handles to one scan at a time.
  EnterHookInstallLock();
  port.ForgetCheckedModule();
  // The scan allocates its snapshot; a failure there is a scan that found nothing.
  GuardedInvoke([&] { result = RunVulkanNgxHookInstall(port, VulkanNgxInstaller); });
  LeaveCriticalSection(&HookInstallLock);
  SetLastError(saved_error);
  return result;
}

bool CanAttachVulkanNativeNgx(const char* entry_name) {
  if (NativeVulkanEffective.load() != 1) return false;
  const uint32_t live = CountLiveVulkanDevices();
  if (live > 0) return true;
  const uint32_t primary = PrimaryDeviceApi.load();
  if ((primary == 0 || primary == kApiVulkan) && VulkanRegistrationArmed.load() != 0) return true;
  uint32_t n = 0;
  if (g_vulkan_attach_defer_log.NextFirstThenEvery(8, 600, &n)) {
    const uint32_t effective = EffectiveDeviceApi.load();
    WriteLogLine("Vulkan native-NGX attachment DEFER entry=%s effectiveApi=%s(0x%lX) hookMode=%s liveVulkanDevices=0 "
                 "nativeInit=%s reason=%s count=%ld; no provider targets were scanned or detoured",
                 entry_name, GetDeviceApiName(effective), static_cast<unsigned long>(effective),
                 GetHookModeName(static_cast<int32_t>(GetEffectiveHookMode())),
                 VulkanProvidersArmed.load() > 0 ? "yes" : "no",
                 primary != 0 && primary != kApiVulkan ? "different-primary-backend" : "no-live-vulkan-device",
                 static_cast<long>(n));
  }
  return false;
}

bool IsVulkanProviderModuleHooked(HMODULE module) { return IsVulkanProviderModuleArmed(VulkanNgxInstaller, module); }

void* SubstituteVulkanInitEntry(HMODULE, void*, const char*) { return nullptr; }

}  // namespace qvn
