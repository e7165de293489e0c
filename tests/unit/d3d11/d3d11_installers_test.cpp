// The Direct3D 11 installers in a test process, with the system's d3d11.dll, the fake Direct3D 11
// NGX providers and the real hook engine; what they use of the rest of the add-on is stood in for
// below (the registry front-ends record what they were handed). Hooks live for the process, so
// each test walks through its states in order.
#include <windows.h>
#include <d3d11.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/d3d11/d3d11_provider_slots.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/thread/thread_state.h"
#include "intercept/worker/installers_pending.h"
#include "platform/hook/hook_engine.h"
#include "platform/ngx_abi.h"
#include "tests/unit/support/lock_wait.h"
#include "tests/unit/support/log_capture.h"

// --- stand-ins for the rest of the add-on ------------------------------------------------------

namespace qvn {
// Runs the creation observers and the provider-entry hooks against real loaded modules, and checks
// which code is detoured, what callers get back and what the log says. The atomics and functions
// here are the state the installers read and the calls they make; the tests steer the first and
// record the second. The first test needs d3d11.dll not to be loaded yet. The second fills the
// provider slots step by step, each step building on the one before, and the third swaps the
// resolver to watch the installation lock. Hooks, slots and atomics are shared, so temporary
// changes are put back.
std::atomic<ExportResolverFn> ExportResolver{nullptr};
bool PinAddonModule() { return true; }
std::atomic<uint32_t> LatchedCompetingProvider{0};
std::atomic<uint32_t> PrimaryDeviceApi{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
std::atomic<uint32_t> D3D11NativeLifecycleCount{0};
std::atomic<int32_t> D3D11ProvidersArmed{0};
const char* GetDeviceApiName(uint32_t api) { return api == 0xB000 ? "D3D11" : "Unknown"; }

std::vector<const void*> g_canonical_devices;
std::vector<std::pair<void*, const void*>> g_canonical_swapchains;
// Returns the raw device as its own key, so a test can compare the key handed on with a swap chain
// directly against the device pointer.
const void* CanonicalizeD3D11Device(const void* wrapper, void* raw, uint32_t, uint64_t*) {
  g_canonical_devices.push_back(raw);
  SetLastError(55);  // the front-end's own calls leave a value behind
  return raw;
}
void CanonicalizeCreatedSwapchain(void* swapchain, const void* device_key, const void*, bool, uint32_t, const void*) {
  g_canonical_swapchains.push_back({swapchain, device_key});
}
}  // namespace qvn

namespace {

using namespace qvn;

// Built as a static object, so the locks, the export resolver and the CLAIMING state are in place
// before the first test runs.
struct ProcessSetUp {
  ProcessSetUp() {
    CreateProcessLocks();
    ExportResolver.store(&ResolveExport);
    SetInterceptionState(InterceptionState::CLAIMING);
  }
} g_process_set_up;

}  // namespace

namespace qvn {
FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }
}  // namespace qvn

namespace {

std::wstring BinPath(const std::wstring& relative) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\') + 1) + L"..\\..\\bin\\" + relative;
}

bool LogHas(const std::string& text) { return qvntest::LogContains(text); }

// A transaction that fails after it wrote each genuine pointer, as an engine that leaves its
// trampolines in the slots would.
void StaleTrampoline() {}
// The returned 1460 is the error the installer is expected to log. Nothing is patched, only the
// callers' genuine pointers are overwritten.
long FailingTransactionLeavingWordsWritten(const HookAttachment* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) *entries[i].genuine_slot = reinterpret_cast<void*>(&StaleTrampoline);
  return 1460;
}

TEST(D3D11CreationObservers, InstalledOnceAfterAFailedAttemptAndThenObserveEveryNewDevice) {
  // The refusal below means something only while the module is absent, so nothing in the process
  // may load d3d11.dll before this test.
  ASSERT_EQ(nullptr, GetModuleHandleW(L"d3d11.dll"));
  EXPECT_FALSE(InstallD3D11CreationObservers()) << "d3d11.dll is never loaded by the program";
  HMODULE d3d11 = LoadLibraryW(L"d3d11.dll");
  ASSERT_NE(nullptr, d3d11);
  auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDevice")));
  auto create_sc = reinterpret_cast<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(
      reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDeviceAndSwapChain")));

  // Created before any hook exists, so it must not turn up among the recorded devices; the later
  // count of one relies on that.
  ID3D11Device* before = nullptr;
  ASSERT_EQ(S_OK, create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &before, nullptr,
                         nullptr));

  // The module is loaded by now, so the state alone causes this refusal. The first failure logged
  // below is still attempt=1: neither this call nor the one without the module counts as an
  // attempt.
  SetInterceptionState(InterceptionState::DISARMED);
  EXPECT_FALSE(InstallD3D11CreationObservers());
  SetInterceptionState(InterceptionState::CLAIMING);

  // A transaction that fails leaves both genuine pointers on their targets.
  hook::testing::FailPatchWriteAt(1, 31);
  // A marker value: the installer must hand back the caller's last-error value even when its
  // transaction fails. The injected error 31 shows up only in the log.
  SetLastError(4321);
  EXPECT_FALSE(InstallD3D11CreationObservers());
  EXPECT_EQ(4321u, GetLastError());
  // Turns the injected failure off again, so that it cannot hit a later patch.
  hook::testing::FailPatchWriteAt(-1, 0);
  EXPECT_EQ(0u, D3D11CreationObserverMask.load());
  // The target stays resolved after the failure, and the genuine pointer equals it, so a call
  // through that pointer still reaches the system function.
  EXPECT_EQ(reinterpret_cast<void*>(create), GetD3D11CreationTarget(kObserverCreateDevice));
  EXPECT_EQ(GetD3D11CreationTarget(kObserverCreateDevice), GetD3D11CreationGenuine(kObserverCreateDevice));
  EXPECT_EQ(GetD3D11CreationTarget(kObserverCreateDeviceAndSwapChain),
            GetD3D11CreationGenuine(kObserverCreateDeviceAndSwapChain));
  EXPECT_TRUE(LogHas("QVN_CANON: DXGI/D3D creation attach failed win32=31 attempt=1 pending=0x18; persistent discovery "
                     "will retry"));
  // Whatever the engine left in them, a failed transaction puts both genuine pointers back.
  SetD3D11ObserverTransactionForTesting(&FailingTransactionLeavingWordsWritten);
  EXPECT_FALSE(InstallD3D11CreationObservers());
  SetD3D11ObserverTransactionForTesting(nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(create), GetD3D11CreationGenuine(kObserverCreateDevice));
  EXPECT_EQ(GetD3D11CreationTarget(kObserverCreateDeviceAndSwapChain),
            GetD3D11CreationGenuine(kObserverCreateDeviceAndSwapChain));
  EXPECT_TRUE(LogHas("QVN_CANON: DXGI/D3D creation attach failed win32=1460 attempt=2 pending=0x18"));
  ID3D11Device* unobserved = nullptr;
  // Calls the exported function itself: if a failed attempt had left a detour behind, this device
  // would be recorded.
  ASSERT_EQ(S_OK, create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &unobserved,
                         nullptr, nullptr));
  EXPECT_TRUE(g_canonical_devices.empty());

  // The third attempt succeeds, so earlier failures do not stop later ones. The mask now has both
  // bits that were listed as pending.
  EXPECT_TRUE(InstallD3D11CreationObservers());
  EXPECT_EQ(0x18u, D3D11CreationObserverMask.load());
  EXPECT_NE(GetD3D11CreationTarget(kObserverCreateDevice), GetD3D11CreationGenuine(kObserverCreateDevice))
      << "the trampoline";
  EXPECT_TRUE(LogHas("QVN_CANON: D3D11-only creation observers installed mask=0x18 new=0x18"));

  // The genuine function's result and last-error value reach the caller.
  auto genuine = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(GetD3D11CreationGenuine(kObserverCreateDevice));
  ID3D11Device* direct = nullptr;
  SetLastError(4321);
  // This call goes through the trampoline and bypasses the observer, which gives the result and
  // last-error value to compare the observed call with.
  const HRESULT direct_hr =
      genuine(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &direct, nullptr, nullptr);
  const DWORD direct_error = GetLastError();
  ID3D11Device* after = nullptr;
  SetLastError(4321);
  const HRESULT hr =
      create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &after, nullptr, nullptr);
  EXPECT_EQ(direct_error, GetLastError());
  EXPECT_EQ(direct_hr, hr);
  ASSERT_EQ(1u, g_canonical_devices.size()) << "only the device created through the observer";
  EXPECT_EQ(after, g_canonical_devices[0]);

  // A failed creation registers nothing.
  ID3D11Device* none = nullptr;
  // 77 is not a driver type, so the genuine function fails and the observer has no device to hand
  // on; the count stays at one.
  EXPECT_TRUE(FAILED(create(nullptr, static_cast<D3D_DRIVER_TYPE>(77), nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                            &none, nullptr, nullptr)));
  EXPECT_EQ(1u, g_canonical_devices.size());

  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = L"qvn_d3d11_test";
  RegisterClassW(&wc);
  DXGI_SWAP_CHAIN_DESC desc{};
  desc.BufferDesc.Width = 32;
  desc.BufferDesc.Height = 32;
  desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  // A swap chain needs a real window to present to; it is never shown.
  desc.OutputWindow = CreateWindowExW(0, wc.lpszClassName, L"t", WS_OVERLAPPEDWINDOW, 0, 0, 32, 32, nullptr, nullptr,
                                      nullptr, nullptr);
  desc.Windowed = TRUE;
  IDXGISwapChain* swapchain = nullptr;
  ID3D11Device* sc_device = nullptr;
  ASSERT_EQ(S_OK, create_sc(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &desc,
                            &swapchain, &sc_device, nullptr, nullptr));
  // One more than before: a creation through the combined function must be recorded once, not once
  // for each hooked function.
  ASSERT_EQ(2u, g_canonical_devices.size());
  EXPECT_EQ(sc_device, g_canonical_devices[1]);
  ASSERT_EQ(1u, g_canonical_swapchains.size());
  EXPECT_EQ(swapchain, g_canonical_swapchains[0].first);
  EXPECT_EQ(sc_device, g_canonical_swapchains[0].second);

  // Nothing is pending any more.
  qvntest::ClearCapturedLog();
  // With both bits set there is nothing left to install, yet the answer is still true: it tells
  // that the observers are in place, not that this call added any.
  EXPECT_TRUE(InstallD3D11CreationObservers());
  EXPECT_FALSE(LogHas("creation observers installed"));
}

// --- the provider-entry installer --------------------------------------------------------------

struct Provider {
  const wchar_t* path;
  HMODULE module = nullptr;
};

void* Export(HMODULE module, const char* name) { return reinterpret_cast<void*>(GetProcAddress(module, name)); }

// The fake provider keeps the count itself, so it proves that a call got through the detour to the
// provider's own code.
int Calls(HMODULE module, int entry) {
  return reinterpret_cast<int (*)(int)>(Export(module, "FakeD3D11Ngx_CallCount"))(entry);
}

const D3D11ProviderSlot* SlotOf(HMODULE module) {
  for (const D3D11ProviderSlot& slot : D3D11ProviderSlots) {
    if (slot.module == module) return &slot;
  }
  return nullptr;
}

TEST(D3D11ProviderEntryHooks, TheProviderTable) {
  HMODULE c_only = LoadLibraryW(BinPath(L"ngx_d3d11\\evaluate_c_only\\qvn_d3d11_ngx_evaluate_c_only.dll").c_str());
  HMODULE alias = LoadLibraryW(BinPath(L"ngx_d3d11\\alias\\qvn_d3d11_ngx_alias.dll").c_str());
  HMODULE no_release = LoadLibraryW(BinPath(L"ngx_d3d11\\no_release\\qvn_d3d11_ngx_no_release.dll").c_str());
  std::vector<HMODULE> full;
  for (int i = 0; i < 7; ++i) {
    full.push_back(LoadLibraryW(BinPath(L"ngx_d3d11\\full\\qvn_d3d11_ngx_full_" + std::to_wstring(i) + L".dll").c_str()));
  }
  ASSERT_NE(nullptr, c_only);
  ASSERT_NE(nullptr, alias);
  ASSERT_NE(nullptr, no_release);
  for (HMODULE m : full) ASSERT_NE(nullptr, m);
  void* full0_create = Export(full[0], "NVSDK_NGX_D3D11_CreateFeature");
  // A detour rewrites the start of a function, so comparing its first bytes shows whether it is
  // hooked without calling it.
  uint8_t full0_prologue[8];
  std::memcpy(full0_prologue, full0_create, sizeof(full0_prologue));

  // A process that yielded to a competing provider installs no hook, nor one with a latched
  // competing provider, nor one without Direct3D 11 evidence.
  PrimaryDeviceApi.store(0xB000);
  SetInterceptionState(InterceptionState::YIELDED);
  EXPECT_FALSE(InstallD3D11ProviderEntryHooks());
  SetInterceptionState(InterceptionState::CLAIMING);
  LatchedCompetingProvider.store(kCompetingProviderDlss);
  EXPECT_FALSE(InstallD3D11ProviderEntryHooks());
  LatchedCompetingProvider.store(0);
  PrimaryDeviceApi.store(0);
  EXPECT_FALSE(InstallD3D11ProviderEntryHooks());
  EXPECT_TRUE(LogHas("D3D11 native-NGX attachment DEFER entry=module scanner"));
  // A count of 1 shows that the two refusals before it were not counted as deferrals.
  EXPECT_TRUE(LogHas("reason=no-positive-d3d11-evidence count=1;"));
  for (const D3D11ProviderSlot& slot : D3D11ProviderSlots) EXPECT_EQ(nullptr, slot.module);
  EXPECT_EQ(0, std::memcmp(full0_prologue, full0_create, sizeof(full0_prologue)));

  // The resolver-first path already placed full_6 in a slot.
  HMODULE early = full[6];
  AcquireSRWLockExclusive(&D3D11ProviderSlotsLock);
  D3D11ProviderSlots[0].module = early;
  // Target and genuine pointer are equal because no trampoline exists for this entry. The scan
  // must take the slot as occupied and leave the module's other entries alone.
  D3D11ProviderSlots[0].create_feature_target = D3D11ProviderSlots[0].genuine_create_feature =
      Export(early, "NVSDK_NGX_D3D11_CreateFeature");
  D3D11ProviderSlots[0].state = 1;
  ReleaseSRWLockExclusive(&D3D11ProviderSlotsLock);
  uint8_t early_prologue[8];
  std::memcpy(early_prologue, Export(early, "NVSDK_NGX_D3D11_ReleaseFeature"), sizeof(early_prologue));

  PrimaryDeviceApi.store(0xB000);
  // Eight modules for seven free slots, since full_6 already holds slot 0. The table is therefore
  // full before every candidate has a place.
  const std::vector<HMODULE> candidates = {c_only, alias, full[0], full[1], full[2], full[3], full[4], full[5]};
  auto free_slots = [] {
    int n = 0;
    for (const D3D11ProviderSlot& slot : D3D11ProviderSlots) n += slot.module == nullptr;
    return n;
  };

  // An entry that resolves to a page that is not committed executable code (here the module's
  // own headers) disqualifies the provider before anything is detoured or logged.
  qvntest::ClearCapturedLog();
  // Only the release entry is bad here; the others resolve as usual. One unusable entry is enough
  // to reject the whole provider.
  ExportResolver.store([](HMODULE module, const char* name) -> FARPROC {
    if (std::strcmp(name, "NVSDK_NGX_D3D11_ReleaseFeature") == 0) return reinterpret_cast<FARPROC>(module);
    return ::GetProcAddress(module, name);
  });
  EXPECT_FALSE(InstallD3D11ProviderEntryHooks());
  ExportResolver.store(&ResolveExport);
  EXPECT_EQ(7, free_slots());
  EXPECT_EQ(0, D3D11ProvidersArmed.load());
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  EXPECT_EQ(0, std::memcmp(full0_prologue, full0_create, sizeof(full0_prologue)));

  // With one slot free, the first provider's transaction fails: its slot is cleared, so the next
  // provider takes it, and its code stays as it was. (Slots 2 to 7 are held meanwhile by a module
  // that exports no NGX entry.)
  HMODULE placeholder = GetModuleHandleW(nullptr);
  AcquireSRWLockExclusive(&D3D11ProviderSlotsLock);
  // A slot counts as free only while its module is null, so any module handle blocks it. Slot 1 is
  // the only one left open.
  for (size_t i = 2; i < kD3D11ProviderSlotCount; ++i) D3D11ProviderSlots[i].module = placeholder;
  ReleaseSRWLockExclusive(&D3D11ProviderSlotsLock);
  // Kept for each candidate, because the order in which the scan meets the modules decides which
  // one fails and which takes its place. The test does not assume that order.
  std::map<HMODULE, std::vector<uint8_t>> prologues;
  for (HMODULE m : candidates) {
    const auto* code = static_cast<const uint8_t*>(Export(m, "NVSDK_NGX_D3D11_CreateFeature"));
    prologues[m].assign(code, code + 8);
  }
  hook::testing::FailPatchWriteAt(1, 31);
  // True although one provider failed, as another was armed in the same scan.
  EXPECT_TRUE(InstallD3D11ProviderEntryHooks());
  hook::testing::FailPatchWriteAt(-1, 0);
  EXPECT_TRUE(LogHas("CP107 native D3D11 hook transaction failed: provider="));
  EXPECT_TRUE(LogHas(" error=31; genuine calls preserved"));
  EXPECT_EQ(1, D3D11ProvidersArmed.load()) << "the next provider in the freed slot";
  std::vector<HMODULE> slotted;
  for (HMODULE m : candidates) {
    if (SlotOf(m) != nullptr) slotted.push_back(m);
  }
  ASSERT_EQ(1u, slotted.size());
  // Slot 0 is held by full_6 and the rest by the placeholder, so the armed provider can only sit
  // in the slot that the failed one gave back.
  EXPECT_EQ(SlotOf(slotted[0]), &D3D11ProviderSlots[1]);
  EXPECT_EQ(1u, SlotOf(slotted[0])->state);
  // Covers the provider whose transaction failed as well as those that found no slot: their code
  // is unchanged and their entries are not published.
  for (HMODULE m : candidates) {
    if (m == slotted[0]) continue;
    const auto* code = static_cast<const uint8_t*>(Export(m, "NVSDK_NGX_D3D11_CreateFeature"));
    EXPECT_EQ(prologues[m], std::vector<uint8_t>(code, code + 8)) << "not detoured";
    EXPECT_FALSE(IsPublishedD3D11ProviderEntry(code));
  }
  AcquireSRWLockExclusive(&D3D11ProviderSlotsLock);
  // Frees only the placeholder slots. Slots 0 and 1 belong to real providers, and slot 1 has live
  // hooks that still need its genuine pointers.
  for (size_t i = 2; i < kD3D11ProviderSlotCount; ++i) D3D11ProviderSlots[i] = D3D11ProviderSlot{};
  ReleaseSRWLockExclusive(&D3D11ProviderSlotsLock);

  // The next scan arms the others, the failed one among them, in the free slots.
  EXPECT_TRUE(InstallD3D11ProviderEntryHooks());
  // One from the scan before and six from this one. The slot filled by hand is not in this count,
  // which is why eight used slots give seven.
  EXPECT_EQ(7, D3D11ProvidersArmed.load()) << "all eight slots in use";
  EXPECT_EQ(0, free_slots());
  EXPECT_EQ(InterceptionState::ARMED, GetInterceptionState());
  EXPECT_EQ(0, std::memcmp(early_prologue, Export(early, "NVSDK_NGX_D3D11_ReleaseFeature"), sizeof(early_prologue)))
      << "a module already in a slot is not detoured again";
  EXPECT_EQ(nullptr, SlotOf(no_release));

  const D3D11ProviderSlot* c_slot = SlotOf(c_only);
  ASSERT_NE(nullptr, c_slot);
  // This provider has only the _C form of evaluate, so the fields of the plain form stay null and
  // the provider is armed all the same.
  EXPECT_EQ(nullptr, c_slot->genuine_evaluate_feature);
  EXPECT_EQ(nullptr, c_slot->evaluate_feature_target);
  EXPECT_NE(nullptr, c_slot->genuine_evaluate_feature_c);
  EXPECT_EQ(Export(c_only, "NVSDK_NGX_D3D11_EvaluateFeature_C"), c_slot->evaluate_feature_c_target);
  const D3D11ProviderSlot* a_slot = SlotOf(alias);
  ASSERT_NE(nullptr, a_slot);
  EXPECT_EQ(nullptr, a_slot->genuine_evaluate_feature_c) << "one evaluate detour";
  // Both evaluate names lead to one address here. A second detour would patch code that is already
  // patched, so only the plain form gets a trampoline, while the _C target is still noted.
  EXPECT_EQ(a_slot->evaluate_feature_target, a_slot->evaluate_feature_c_target);
  EXPECT_NE(a_slot->evaluate_feature_target, a_slot->genuine_evaluate_feature) << "the trampoline";
  EXPECT_NE(0, std::memcmp(full0_prologue, full0_create, sizeof(full0_prologue))) << "detoured";
  EXPECT_TRUE(LogHas("CP107 native D3D11 provider-entry hooks installed: slot=1 provider="));
  // What the Vulkan installer asks so that one address is never hooked for two graphics APIs.
  EXPECT_TRUE(IsPublishedD3D11ProviderEntry(full0_create));
  EXPECT_TRUE(IsPublishedD3D11ProviderEntry(Export(c_only, "NVSDK_NGX_D3D11_EvaluateFeature_C")));
  EXPECT_FALSE(IsPublishedD3D11ProviderEntry(Export(no_release, "NVSDK_NGX_D3D11_CreateFeature")));
  // Slots can hold null targets, as the evaluate_feature_target checked above does, so null needs
  // a refusal of its own or it would match such a field.
  EXPECT_FALSE(IsPublishedD3D11ProviderEntry(nullptr));

  // Calls reach the provider through the thunks with its result and last-error value, and the
  // thread's Direct3D 11 fields are as before.
  ThreadState* thread = CurrentThreadState();
  // Saved rather than taken to be zero; what matters is that the hooked calls leave the depth as
  // they found it.
  const int32_t depth = thread->d3d11_hook_depth;
  SetLastError(1);
  auto evaluate = reinterpret_cast<PFN_NVSDK_NGX_D3D11_EvaluateFeature>(Export(full[0], "NVSDK_NGX_D3D11_EvaluateFeature"));
  // The result and the last-error value 12 both come from the fake. The value was set to 1 before
  // the call, so a thunk that lost the provider's value would be noticed.
  EXPECT_EQ(static_cast<NVSDK_NGX_Result>(0xBAD00004), evaluate(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(12u, GetLastError());
  EXPECT_EQ(1, Calls(full[0], 1));
  auto evaluate_c = reinterpret_cast<PFN_NVSDK_NGX_D3D11_EvaluateFeature_C>(
      Export(c_only, "NVSDK_NGX_D3D11_EvaluateFeature_C"));
  EXPECT_EQ(static_cast<NVSDK_NGX_Result>(0xBAD00010), evaluate_c(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(13u, GetLastError());
  auto alias_c = reinterpret_cast<PFN_NVSDK_NGX_D3D11_EvaluateFeature_C>(Export(alias, "NVSDK_NGX_D3D11_EvaluateFeature_C"));
  // Called by its _C name, the shared entry gives the same result as the plain form and is counted
  // under the plain form's entry, 1.
  EXPECT_EQ(static_cast<NVSDK_NGX_Result>(0xBAD00004), alias_c(nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, Calls(alias, 1));
  NVSDK_NGX_Handle* handle = nullptr;
  auto create = reinterpret_cast<PFN_NVSDK_NGX_D3D11_CreateFeature>(full0_create);
  // The handle written by the provider must also come back through the thunk, not just the result.
  EXPECT_EQ(NVSDK_NGX_Result_Success, create(nullptr, static_cast<NVSDK_NGX_Feature>(1), nullptr, &handle));
  EXPECT_NE(nullptr, handle);
  EXPECT_EQ(11u, GetLastError());
  EXPECT_EQ(depth, thread->d3d11_hook_depth);
  EXPECT_EQ(0, thread->d3d11_call_phase);
  EXPECT_EQ(0, thread->inside_d3d11_evaluate);

  // A ninth provider finds every slot in use and is skipped silently.
  qvntest::ClearCapturedLog();
  HMODULE ninth = LoadLibraryW(BinPath(L"ngx_d3d11\\full\\qvn_d3d11_ngx_full_7.dll").c_str());
  ASSERT_NE(nullptr, ninth);
  EXPECT_TRUE(InstallD3D11ProviderEntryHooks()) << "the providers in the slots count";
  EXPECT_EQ(nullptr, SlotOf(ninth));
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
  EXPECT_EQ(7, D3D11ProvidersArmed.load());
}

// A resolver that answers nothing and says that the scan asked it: the scan asks only once it
// holds the installation lock. The scan says when it comes to the lock.
HANDLE g_resolver_asked = nullptr;
HANDLE g_at_install_lock = nullptr;
// Answering null for every name means the scan finds no entry to hook, so this test leaves code
// and slots as they were.
FARPROC SignallingResolver(HMODULE, const char*) {
  SetEvent(g_resolver_asked);
  return nullptr;
}

TEST(D3D11ProviderEntryHooks, TheScanWaitsForTheInstallationLock) {
  // Both events are manual-reset: once set they stay set, so a signal given before anyone waits is
  // not lost.
  g_resolver_asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_at_install_lock = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, g_resolver_asked);
  ASSERT_NE(nullptr, g_at_install_lock);
  SetHookInstallLockArrivalObserverForTesting([] { SetEvent(g_at_install_lock); });
  const ExportResolverFn previous_resolver = ExportResolver.load();
  const uint32_t previous_api = PrimaryDeviceApi.load();
  ExportResolver.store(&SignallingResolver);
  // Without this evidence the installer defers, as the test above shows, and would not get as far
  // as asking the resolver.
  PrimaryDeviceApi.store(0xB000);

  // The first event marks the scan's arrival at the lock, the second its first question to the
  // resolver. While the lock is held only the first may come; the second must follow once it is
  // released.
  const qvntest::LockWaitOutcome outcome =
      qvntest::RunWhileLockHeld(HookInstallLock, g_at_install_lock, g_resolver_asked,
                                [] { InstallD3D11ProviderEntryHooks(); });
  // Removed before the handles are closed, since a later scan would otherwise signal a closed
  // event. The same holds for the resolver, which is put back below.
  SetHookInstallLockArrivalObserverForTesting(nullptr);
  EXPECT_TRUE(outcome.arrived_while_held);
  EXPECT_FALSE(outcome.passed_while_held);
  EXPECT_TRUE(outcome.passed_after_release);

  ExportResolver.store(previous_resolver);
  PrimaryDeviceApi.store(previous_api);
  CloseHandle(g_resolver_asked);
  CloseHandle(g_at_install_lock);
}

}  // namespace
