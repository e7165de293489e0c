// The early-load proxy's resolver inside the game's GetProcAddress, with the real arming and the
// real discovery worker: the lookup returns without running a provider-entry installer on the
// calling thread and without waiting for the worker's, and the answer stays the genuine address
// (or the Direct3D 11 substitute). The installers are recording stand-ins that note their
// thread and can be held until the test lets them finish. Arming happens once per process, so
// each case runs in a child process of its own (a death test that must exit with 0).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apis/d3d11/d3d11_hooks.h"
#include "host/addon_state.h"
#include "host/entry/entry.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "intercept/arming.h"
#include "intercept/arming_installers.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/modules/module_system_win.h"
#include "platform/hook/hook_engine.h"

namespace {

struct InstallerCall {
  std::string name;
  DWORD thread;
};

std::mutex g_mutex;
std::vector<InstallerCall> g_calls;
DWORD g_caller_thread = 0;
// While set, an installer running on another thread than the caller's waits for g_release.
std::atomic<bool> g_hold{false};
HANDLE g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// Raised by the Direct3D 11 provider installer, the last one of a pass's provider group.
HANDLE g_group_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);

// Installers entered on another thread than the caller's since the last ClearCalls.
std::atomic<int> g_entered_elsewhere{0};

// What the stand-in Direct3D 11 substitution hands out for its one entry name.
int g_substitute_entry = 0;

void RecordInstaller(const char* name) {
  const DWORD thread = GetCurrentThreadId();
  if (thread != g_caller_thread) {
    g_entered_elsewhere.fetch_add(1);
    if (g_hold.load()) WaitForSingleObject(g_release, 10000);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back({name, thread});
}

std::vector<InstallerCall> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.clear();
  g_entered_elsewhere.store(0);
}

}  // namespace

namespace qvn {
HMODULE AddonModule = nullptr;
std::atomic<uint32_t> BootstrapResolverActive{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
std::atomic<uint32_t> D3D11NativeLifecycleCount{0};
std::atomic<int32_t> NeuralSuccessCount{0};
LoaderCoordinationEntries LoaderCoordination;

bool EnsureAddonInitialized() { return true; }
void ResolveLoaderCoordination(HMODULE) {}
uint32_t PatchModuleLoaderImports(HMODULE, LoaderImportPatchMode) { return 0; }
void PatchLoaderImportsInProcess() {}
bool InstallD3D11CreationObservers() { return false; }
bool RecoverStreamlineNativeInterface() { return false; }
void EnableStreamlineInterposerCache(bool) {}
void NoteStreamlineInterposerNotification(uint32_t, const void*) {}
bool InstallDlssgObservers() { return false; }
bool InstallResourceTagHandoff() { return false; }
bool InstallVulkanNativeNgxHooks() { return false; }
void ApplyEarlyLoadPolicy() {}
bool InstallD3D12NativeNgxEntryHooks() {
  RecordInstaller("InstallD3D12NativeNgxEntryHooks");
  // The real installer records the loader generation its scan saw.
  SmartDiscoveryState.processed_generation.store(GetLoaderGeneration());
  return false;
}
bool InstallD3D11ProviderEntryHooks() {
  RecordInstaller("InstallD3D11ProviderEntryHooks");
  SetEvent(g_group_done);
  return false;
}
void* SubstituteD3D11ProviderEntry(void*, const char* name) {
  return lstrcmpA(name, "NVSDK_NGX_D3D11_EvaluateFeature") == 0 ? &g_substitute_entry : nullptr;
}
bool GetModulePath(ModuleHandle module, std::wstring* path) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameW(static_cast<HMODULE>(module), buffer, MAX_PATH);
  if (n == 0) return false;
  path->assign(buffer, n);
  return true;
}
}  // namespace qvn

namespace {

using namespace qvn;

// Stands for the NGX export the game resolved; it lies in this program's image.
__attribute__((noinline)) int GenuineEntry() { return 0x4E47; }

void PrepareBootstrapProcess() {
  g_caller_thread = GetCurrentThreadId();
  AddonModule = GetModuleHandleW(nullptr);  // this program holds the arming code
  StoreLiveInt(LiveSettings.hook_mode, 3);
  EffectiveDeviceApi.store(0xC000);
  BootstrapResolverActive.store(1);
}

struct Lookup {
  void* result;
  double ms;
};

// The proxy's GetProcAddress of `name`: its call of the resolver with the genuine address.
Lookup ResolveThroughProxy(const char* name) {
  LARGE_INTEGER start, end, frequency;
  QueryPerformanceCounter(&start);
  void* result = QvnResolveNativeNgxBootstrapExport(reinterpret_cast<void*>(&GenuineEntry), name);
  QueryPerformanceCounter(&end);
  QueryPerformanceFrequency(&frequency);
  const double ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  std::printf("bootstrap lookup %s returned after %.3f ms\n", name, ms);
  std::fflush(stdout);
  return {result, ms};
}

// Collects what differs from the expectation; the child prints it and exits with 1.
struct Findings {
  std::vector<std::string> problems;
  void Expect(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
  [[noreturn]] void Exit() {
    for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    std::fflush(stderr);
    ExitProcess(problems.empty() ? 0 : 1);
  }
};

void InChildProcess(const std::function<void()>& body) { EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), ""); }

std::string Describe(const std::vector<InstallerCall>& calls) {
  std::string text;
  for (const InstallerCall& c : calls) {
    text += "\n  " + c.name + (c.thread == g_caller_thread ? " on the calling thread" : " on thread " + std::to_string(c.thread));
  }
  return text.empty() ? " none" : text;
}

// One lookup while the worker's installers are held: none ran on the calling thread and the
// lookup did not wait for the worker's; once released, the worker ran both provider installers.
void ExpectLookupLeavesInstallationToWorker(Findings& f, const char* name) {
  ClearCalls();
  ResetEvent(g_release);
  g_hold.store(true);
  const Lookup lookup = ResolveThroughProxy(name);
  const std::vector<InstallerCall> at_return = Calls();
  // The lookup asked for a pass: the wake is pending, or the worker has taken it and is inside
  // a held installer (not the worker's timed pass, which would come seconds later).
  f.Expect(SmartDiscoveryState.wake_pending.load() == 1 || g_entered_elsewhere.load() > 0,
           std::string(name) + ": the lookup did not wake the worker");
  f.Expect(lookup.result == nullptr, std::string(name) + ": the genuine address was not kept");
  f.Expect(at_return.empty(), std::string(name) + ": installers finished before the lookup returned:" +
                                  Describe(at_return));

  g_hold.store(false);
  SetEvent(g_release);
  const bool done = WaitForSingleObject(g_group_done, 10000) == WAIT_OBJECT_0;
  f.Expect(done, std::string(name) + ": the worker ran no provider installers");
  const DWORD worker = SmartDiscoveryState.worker_thread_id.load();
  f.Expect(worker != 0 && worker != g_caller_thread, "no worker thread");
  bool d3d12_on_worker = false, d3d11_on_worker = false;
  for (const InstallerCall& c : Calls()) {
    f.Expect(c.thread != g_caller_thread, std::string(name) + ": " + c.name + " ran on the calling thread");
    if (c.thread == worker) {
      d3d12_on_worker |= c.name == "InstallD3D12NativeNgxEntryHooks";
      d3d11_on_worker |= c.name == "InstallD3D11ProviderEntryHooks";
    }
  }
  f.Expect(d3d12_on_worker && d3d11_on_worker,
           std::string(name) + ": the provider installers did not both run on the worker:" + Describe(Calls()));
}

TEST(BootstrapResolver, LookupsArmAndLeaveTheProviderInstallationToTheWorker) {
  InChildProcess([] {
    PrepareBootstrapProcess();
    Findings f;
    // The first lookup arms; the worker's first pass owes the installation.
    ExpectLookupLeavesInstallationToWorker(f, "NVSDK_NGX_D3D12_CreateFeature");
    f.Expect(StandaloneArmState.load() == 1, "not armed");
    // A later lookup, of a name that records no observation, asks the worker for a pass itself.
    ExpectLookupLeavesInstallationToWorker(f, "NVSDK_NGX_D3D12_Init");

    // A Direct3D 11 entry the substitution serves gets its thunk, with nothing installed here.
    ClearCalls();
    const Lookup substituted = ResolveThroughProxy("NVSDK_NGX_D3D11_EvaluateFeature");
    f.Expect(substituted.result == &g_substitute_entry, "the Direct3D 11 substitute was not returned");
    for (const InstallerCall& c : Calls()) {
      f.Expect(c.thread != g_caller_thread, c.name + " ran on the calling thread for a substituted entry");
    }

    // Only a Direct3D 11 bootstrap name, exactly as exported, counts as a Direct3D 11 lifecycle
    // resolution; the entries above and a name in other case do not.
    ResolveThroughProxy("nvsdk_ngx_d3d11_init");
    f.Expect(D3D11NativeLifecycleCount.load() == 0, "a name that is no bootstrap export was counted");
    ResolveThroughProxy("NVSDK_NGX_D3D11_Init");
    f.Expect(D3D11NativeLifecycleCount.load() == 1, "the bootstrap export was not counted once");
    f.Exit();
  });
}

HANDLE WINAPI RefuseCreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*) {
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

TEST(BootstrapResolver, WithoutAWorkerTheLookupInstallsOnTheCallingThread) {
  InChildProcess([] {
    static void* genuine = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread"));
    if (genuine == nullptr || hook::TransactionBegin() != 0 ||
        hook::Attach(&genuine, reinterpret_cast<void*>(&RefuseCreateThread)) != 0 || hook::TransactionCommit() != 0) {
      std::fprintf(stderr, "cannot detour CreateThread\n");
      ExitProcess(2);
    }
    PrepareBootstrapProcess();
    Findings f;
    const Lookup lookup = ResolveThroughProxy("NVSDK_NGX_D3D12_CreateFeature");
    f.Expect(lookup.result == nullptr, "the genuine address was not kept");
    f.Expect(SmartDiscoveryState.worker_state.load() == kWorkerExited, "the worker state is not failed");
    bool d3d11_here = false;
    for (const InstallerCall& c : Calls()) d3d11_here |= c.name == "InstallD3D11ProviderEntryHooks" && c.thread == g_caller_thread;
    f.Expect(d3d11_here, "with no worker the provider installers did not run at the lookup:" + Describe(Calls()));
    f.Exit();
  });
}

}  // namespace
