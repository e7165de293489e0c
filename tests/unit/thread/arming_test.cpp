// Arming in one process, with recording stand-ins for every installer it runs: the order of the
// first installation, the pin before the first installer, the Direct3D 12 entry hooks left to
// the worker's first pass, the states and messages, and that a second call does nothing. Arming
// happens once per process, so each refusal and failure runs in a child process of its own
// (a death test that must exit with 0), with the failing system call detoured there.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <functional>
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
#include "platform/hook/hook_engine.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {

// The test defines these globals itself, so it decides what the arming code finds in them.
// PrepareArming sets AddonModule and EffectiveDeviceApi again before each arming.
HMODULE AddonModule = nullptr;
std::atomic<uint32_t> BootstrapResolverActive{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
SmartDiscoveryStateRecord SmartDiscoveryState;

namespace {
std::mutex g_mutex;
std::vector<std::string> g_calls;
HANDLE g_worker_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
DWORD g_caller_thread = 0;

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

// Takes a snapshot at the moment of the call: name, " UNPINNED" if the module is not pinned yet,
// the interception state, and " on-worker" if the thread is not the one that called PrepareArming.
// The worker's start in state 1 after the pin gives "worker state=1 on-worker". The lock is needed
// because the worker and the caller append to the same list.
void Record(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(name + (IsAddonModulePinned() ? "" : " UNPINNED") +
                    " state=" + std::to_string(static_cast<uint32_t>(GetInterceptionState())) +
                    (GetCurrentThreadId() == g_caller_thread ? "" : " on-worker"));
}
}  // namespace

void ResolveLoaderCoordination(HMODULE module) {
  Record(module == GetModuleHandleW(L"kernel32.dll") ? "ResolveLoaderCoordination(kernel32)"
                                                     : "ResolveLoaderCoordination(?)");
}
void NTAPI OnDllNotification(ULONG, const void*, void*) {}
void EnableStreamlineInterposerCache(bool) {}
// The worker's first pass as far as arming is concerned: woken with the wake flag set, it runs
// the installers arming left to it.
DWORD WINAPI RunSmartDiscoveryWorker(void*) {
  Record("worker");
  HANDLE event = static_cast<HANDLE>(SmartDiscoveryState.event.load());
  if (event != nullptr && WaitForSingleObject(event, 5000) == WAIT_OBJECT_0 &&
      SmartDiscoveryState.wake_pending.exchange(0) != 0) {
    Record("worker pass");
    InstallD3D12NativeNgxEntryHooks();
  }
  // Signalled last, so a test that has waited for this event sees the complete call list and the
  // final interception state.
  SetEvent(g_worker_done);
  return 0;
}
uint32_t PatchModuleLoaderImports(HMODULE, LoaderImportPatchMode) {
  Record("PatchModuleLoaderImports");
  return 0;
}
void PatchLoaderImportsInProcess() { Record("PatchLoaderImportsInProcess"); }
bool InstallD3D11CreationObservers() {
  Record("InstallD3D11CreationObservers");
  return false;
}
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
  // Recorded before the state is marked, which is why the expected entry still says state=1
  // although the state is 2 once this function returns.
  Record("InstallD3D12NativeNgxEntryHooks");
  MarkInterceptionArmed();  // a provider hook is in force from here on
  return true;
}
bool InstallD3D11ProviderEntryHooks() {
  Record("InstallD3D11ProviderEntryHooks");
  return false;
}
void* SubstituteD3D11ProviderEntry(void*, const char*) { return nullptr; }

}  // namespace qvn

namespace {

using namespace qvn;

// Must run in the child, on the thread that will arm, and before ArmStandaloneProvider: Record
// compares each thread with the one noted here. Mode 1 appears in the log as FULL, mode 3 as AUTO.
void PrepareArming(int32_t hook_mode, uint32_t api) {
  g_caller_thread = GetCurrentThreadId();
  AddonModule = GetModuleHandleW(nullptr);  // this program holds the arming code
  StoreLiveInt(LiveSettings.hook_mode, hook_mode);
  EffectiveDeviceApi.store(api);
}

// The name is built from the current process id, so it has to be asked for in the process whose
// marker is meant. Each wide character is narrowed on its own, which keeps plain ASCII names
// intact.
std::string MarkerName() {
  wchar_t name[kOwnershipMarkerNameCapacity];
  BuildOwnershipMarkerName(GetCurrentProcessId(), name, kOwnershipMarkerNameCapacity);
  return std::string(name, name + wcslen(name));
}

// Whether another claim of the marker finds it held.
bool MarkerHeld() {
  const std::string name = MarkerName();
  // CreateMutexA succeeds on an existing mutex too and reports that only through the last error,
  // which must therefore be read before CloseHandle can change it. If the name was free, this call
  // creates the mutex and the close removes it again, so probing leaves no marker behind.
  HANDLE again = CreateMutexA(nullptr, FALSE, name.c_str());
  const bool held = GetLastError() == ERROR_ALREADY_EXISTS;
  if (again != nullptr) CloseHandle(again);
  return held;
}

// Collects what differs from the expectation; the child prints it and exits with 1.
struct Findings {
  std::vector<std::string> problems;
  void Expect(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
  void ExpectLog(const std::string& line) { Expect(qvntest::LogContains(line), "log lacks: " + line); }
  // Each child body has to end here: a body that simply returned would fail the death test. The
  // flush is explicit because ExitProcess bypasses the C runtime's normal exit path.
  [[noreturn]] void Exit() {
    for (const std::string& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    std::fflush(stderr);
    ExitProcess(problems.empty() ? 0 : 1);
  }
};

// Runs `body` in a child process; the test fails with the child's findings unless it exits 0.
void InChildProcess(const std::function<void()>& body) {
  // On Windows the child is a fresh run of this program that replays the test up to this
  // statement. Code outside `body` thus runs in parent and child alike, and anything that alters
  // the process belongs inside it. The empty pattern accepts any stderr text, so the exit code
  // alone decides.
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// Detours one system function in this (child) process for good.
template <typename Fn>
void Detour(const char* module, const char* name, Fn detour) {
  void* target = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), name));
  // Static, so the slot's address stays valid after this function returns. There is one set of
  // eight per Fn type; each child here attaches a single detour.
  static void* genuine_slots[8];
  static int used = 0;
  void** slot = &genuine_slots[used++];
  *slot = target;
  // The conditions run left to right and stop at the first failure, so nothing is attached for an
  // export that was not found. Exit code 2 tells a failed setup apart from findings, which exit
  // with 1.
  if (target == nullptr || hook::TransactionBegin() != 0 || hook::Attach(slot, reinterpret_cast<void*>(detour)) != 0 ||
      hook::TransactionCommit() != 0) {
    std::fprintf(stderr, "cannot detour %s!%s\n", module, name);
    ExitProcess(2);
  }
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

TEST(Arming, OncePerProcessWithThePinBeforeTheFirstInstallerAndTheD3D12HooksOnTheWorker) {
  InChildProcess([&] {
    PrepareArming(1, 0xB000);
    Findings f;
    f.Expect(!IsAddonModulePinned(), "pinned before arming");

    // An arbitrary value that the arming must leave in place. It is checked right after the call,
    // before the test's other system calls can replace it.
    SetLastError(1234);
    ArmStandaloneProvider();
    f.Expect(GetLastError() == 1234u, "the caller's last-error value was not kept");
    // The callback thread ran everything but the Direct3D 12 entry hooks and returned.
    f.Expect(StandaloneArmState.load() == 1, "not armed");
    // The wait has to come before the comparisons below: the last three expected calls and the
    // change to state 2 happen on the worker.
    f.Expect(WaitForSingleObject(g_worker_done, 10000) == WAIT_OBJECT_0, "the worker did not finish");

    const std::vector<std::string> expected = {
        "ResolveLoaderCoordination(kernel32) state=1",
        "PatchLoaderImportsInProcess state=1",
        "InstallD3D11CreationObservers state=1",
        "RecoverStreamlineNativeInterface state=1",
        "InstallD3D11ProviderEntryHooks state=1",
        "InstallDlssgObservers state=1",
        "ApplyEarlyLoadPolicy state=1",
        "worker state=1 on-worker",
        "worker pass state=1 on-worker",
        "InstallD3D12NativeNgxEntryHooks state=1 on-worker",
    };
    // One exact comparison covers the order, the pin, the state and the thread. An installer that
    // ran before the pin would carry " UNPINNED" and no longer match.
    f.Expect(Calls() == expected, "calls:" + Joined(Calls()) + "\nexpected:" + Joined(expected));
    f.Expect(QVN_Feature1InterceptionState.load() == 2u, "not ARMED after the worker's installation");
    f.Expect(StandaloneArmTick.load() != 0, "no arm tick");
    f.Expect(ExportResolver.load() == &ResolveExport, "no export resolver");
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    f.Expect(reinterpret_cast<void*>(GetProcAddress(kernel32, "LoadLibraryExW")) ==
                 reinterpret_cast<void*>(GenuineLoaderEntries.LoadLibraryExW.load()),
             "genuine LoadLibraryExW");
    f.Expect(GenuineLoaderEntries.GetProcAddress.load() != nullptr && GenuineLoaderEntries.LoadLibraryA.load() != nullptr,
             "genuine loader entries missing");
    f.Expect(SmartDiscoveryState.notification_state.load() == 2, "notification state not 2");

    // Adjacent literals join, so this list holds four log lines, with a comma ending each one. A
    // dropped comma would merge two lines into one text.
    for (const char* line : {
             "process-lifetime DLL notifications registered; steady-state smart discovery can remain event-driven",
             "D3D11 synchronous provider arm WAIT: typed Create/Evaluate lifecycle checked before init_device "
             "returned; worker retry remains active",
             "standalone provider ownership acquired; hook_mode=FULL interop_state=CLAIMING; callback delivery not "
             "implied; persistent loader/Streamline observation and native-NGX smart discovery are active",
             "early smart-discovery worker armed; DLL/resolver notifications wake module validation and Detours "
             "outside the loader lock",
         }) {
      f.ExpectLog(line);
    }
    f.Expect(MarkerHeld(), "the marker is not held");

    // Later calls, even after hook_mode changed to OFF, change nothing.
    const size_t log_lines = qvntest::CapturedLogLines().size();
    // The live setting now says OFF, while the effective mode must still be the FULL that was in
    // force when arming ran.
    StoreLiveInt(LiveSettings.hook_mode, 0);
    ArmStandaloneProvider();
    ArmStandaloneProvider();
    f.Expect(GetEffectiveHookMode() == HookMode::FULL, "the hook mode was not latched");
    f.Expect(qvntest::CapturedLogLines().size() == log_lines, "a later call logged");
    f.Expect(Calls().size() == expected.size(), "a later call installed");
    f.Expect(StandaloneArmState.load() == 1, "a later call changed the arm state");
    f.Exit();
  });
}

// ---- refusals and failures, each in a child process ------------------------------------------

// Arming stopped before the pin: nothing was installed, registered or started.
void ExpectNothingArmed(Findings& f) {
  f.Expect(Calls().empty(), "an installer or the worker ran");
  f.Expect(!IsAddonModulePinned(), "the module was pinned");
  f.Expect(SmartDiscoveryState.notification_state.load() == 0, "DLL notifications were registered");
  f.Expect(SmartDiscoveryState.worker_state.load() == 0, "the worker was started");
  f.Expect(!qvntest::LogContains("standalone provider ownership acquired"), "ownership was logged");
}

TEST(ArmingRefusal, TheMarkerNameTakenByAnotherKindOfObjectFailsWithoutArming) {
  InChildProcess([&] {
    PrepareArming(3, 0xC000);
    const std::string name = MarkerName();
    // Events and mutexes share one namespace, so creating a mutex under the name of an existing
    // event fails outright and does not report "already exists". The handle stays open so that the
    // name is still taken while arming runs.
    HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, name.c_str());  // CreateMutexW then fails
    ArmStandaloneProvider();
    Findings f;
    f.Expect(squatter != nullptr, "no squatter");
    // -2 stands for the marker failure and -1 for the pin failure in the next test; the
    // interception state is 4 in both.
    f.Expect(StandaloneArmState.load() == -2, "arm state " + std::to_string(StandaloneArmState.load()));
    f.Expect(QVN_Feature1InterceptionState.load() == 4, "interception state not FAILED");
    f.ExpectLog(
        "standalone provider failed to create its process-local feature-1 ownership marker; no hooks were installed");
    ExpectNothingArmed(f);
    f.Exit();
  });
}

TEST(ArmingRefusal, APinThatYieldsAnotherModuleFailsAndGivesTheMarkerBack) {
  InChildProcess([&] {
    PrepareArming(3, 0xC000);
    // Must follow PrepareArming, which sets AddonModule to this program.
    AddonModule = GetModuleHandleW(L"kernel32.dll");  // the pin yields this program, not "the add-on"
    ArmStandaloneProvider();
    Findings f;
    f.Expect(StandaloneArmState.load() == -1, "arm state " + std::to_string(StandaloneArmState.load()));
    f.Expect(QVN_Feature1InterceptionState.load() == 4, "interception state not FAILED");
    f.ExpectLog("standalone provider could not arm its process-lifetime resolver hook");
    f.Expect(!MarkerHeld(), "the marker is still held");
    ExpectNothingArmed(f);
    // A later call neither retries nor logs again.
    const size_t lines = qvntest::CapturedLogLines().size();
    // With the right module back in place the pin could now succeed, so an unchanged log and a
    // module that is still unpinned show that the first refusal was final.
    AddonModule = GetModuleHandleW(nullptr);
    ArmStandaloneProvider();
    f.Expect(qvntest::CapturedLogLines().size() == lines && !IsAddonModulePinned(), "a second call armed again");
    f.Exit();
  });
}

LONG g_notification_status = 0;
// Registers nothing and clears the cookie whatever the status. With status 0 the missing cookie is
// the sole sign of failure, and arming must still end in notification state -1 and log 0x00000000.
LONG NTAPI RefuseNotification(ULONG, void*, void*, void** cookie) {
  *cookie = nullptr;
  return g_notification_status;
}

TEST(ArmingFailure, DllNotificationsThatCannotBeRegisteredLeaveTheTimedWorkerAndTheInstallers) {
  // A failing status, and a success that hands back no cookie.
  for (const auto& [status, text] : {std::pair<LONG, const char*>{static_cast<LONG>(0xC0000022), "0xC0000022"},
                                     std::pair<LONG, const char*>{0, "0x00000000"}}) {
    InChildProcess([&] {
      g_notification_status = status;
      Detour("ntdll.dll", "LdrRegisterDllNotification", &RefuseNotification);
      PrepareArming(3, 0xC000);
      ArmStandaloneProvider();
      Findings f;
      f.Expect(SmartDiscoveryState.notification_state.load() == -1, "notification state not -1");
      f.ExpectLog(std::string("process-lifetime DLL notification registration unavailable: ntstatus=") + text +
                  "; the discovery worker retains a timed fallback without touching the render thread");
      f.Expect(WaitForSingleObject(g_worker_done, 10000) == WAIT_OBJECT_0, "the worker did not run");
      f.Expect(StandaloneArmState.load() == 1 && QVN_Feature1InterceptionState.load() == 2, "not armed");
      f.ExpectLog("standalone provider ownership acquired; hook_mode=AUTO");
      f.Exit();
    });
  }
}

// Set by each case before arming. Both refusing functions leave it as the last error, and the log
// line must repeat it: 8 gives "win32=8".
DWORD g_start_error = 0;
HANDLE WINAPI RefuseCreateThread(SECURITY_ATTRIBUTES*, SIZE_T, LPTHREAD_START_ROUTINE, void*, DWORD, DWORD*) {
  SetLastError(g_start_error);
  return nullptr;
}
HANDLE WINAPI RefuseCreateEvent(SECURITY_ATTRIBUTES*, BOOL, BOOL, const wchar_t*) {
  SetLastError(g_start_error);
  return nullptr;
}

TEST(ArmingFailure, WithoutAWorkerTheD3D12HooksAreInstalledOnTheCallingThread) {
  struct Case {
    const char* function;
    // Held as void* because the two replacements have different signatures and share one table.
    void* detour;
    DWORD error;
    const char* line;
  };
  const Case cases[] = {
      {"CreateThread", reinterpret_cast<void*>(&RefuseCreateThread), 8,
       "early smart-discovery worker creation failed: win32=8; late-load discovery is unavailable; no render-thread "
       "fallback"},
      {"CreateEventW", reinterpret_cast<void*>(&RefuseCreateEvent), 1450,
       "early smart-discovery worker event creation failed: win32=1450; late-load discovery is unavailable; no "
       "render-thread fallback"},
  };
  for (const Case& c : cases) {
    InChildProcess([&] {
      PrepareArming(3, 0xC000);
      g_start_error = c.error;
      Detour("kernel32.dll", c.function, c.detour);
      ArmStandaloneProvider();
      Findings f;
      const std::vector<std::string> calls = Calls();
      // The text has no " on-worker" suffix, so the match proves the calling thread, and back()
      // proves that this installer ran last. There is no wait for g_worker_done because no worker
      // exists to signal it.
      f.Expect(!calls.empty() && calls.back() == "InstallD3D12NativeNgxEntryHooks state=1",
               "the D3D12 entry hooks were not installed on the calling thread");
      f.Expect(SmartDiscoveryState.worker_state.load() == -1, "worker state not -1");
      // Holds in both cases: when only the thread fails, an event that had already been created
      // must be withdrawn again.
      f.Expect(SmartDiscoveryState.event.load() == nullptr, "the event is still published");
      f.Expect(QVN_Feature1InterceptionState.load() == 2, "not armed");
      f.ExpectLog(c.line);
      f.Expect(!qvntest::LogContains("early smart-discovery worker armed"), "the worker was logged as armed");
      f.Exit();
    });
  }
}

}  // namespace
