// The Direct3D 11 creation observers: detours on the two public creation functions of an already
// loaded d3d11.dll. The Direct3D 12 and DXGI creation functions are never resolved or detoured.
#include <windows.h>
#include <d3d11.h>

#include "host/locks.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transaction_failures.h"
#include "intercept/hooks/hook_transactions.h"

namespace qvn {

// Installation runs in rounds under HookInstallLock: each round records the address of any export
// still missing, then commits detours in one transaction for those recorded but not yet in this
// mask. Bits are added only after that transaction returned 0, so a later round picks up just what
// is left. At run time a detour forwards through the function's genuine word first, then hands the
// created device and swapchain to the canonicalizing calls. The installer, the detours and the
// getters share the target and genuine words, which are therefore read and written atomically.
std::atomic<uint32_t> D3D11CreationObserverMask{0};

namespace {

using CreateDeviceFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT, const D3D_FEATURE_LEVEL*, UINT,
                                        UINT, ID3D11Device**, D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);
using CreateDeviceAndSwapChainFn = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT,
                                                    const D3D_FEATURE_LEVEL*, UINT, UINT, const DXGI_SWAP_CHAIN_DESC*,
                                                    IDXGISwapChain**, ID3D11Device**, D3D_FEATURE_LEVEL*,
                                                    ID3D11DeviceContext**);

// Per function: the recorded target (set once) and the genuine pointer, the word the hook engine
// turns into the trampoline at the commit.
struct ObservedFunction {
  const char* name;
  uint32_t bit;
  // Null means not recorded yet. It is published by compare-and-swap from null and not rewritten
  // afterwards, so a recorded value also serves as the fallback for genuine.
  void* target;
  // The hook engine receives the address of this word, so the object has to stay in place; that is
  // why the entries live in a static array.
  void* genuine;
};
// The order matters: the detours read index 0 and index 1 directly instead of searching by bit.
ObservedFunction g_functions[2] = {{"D3D11CreateDevice", kObserverCreateDevice, nullptr, nullptr},
                                   {"D3D11CreateDeviceAndSwapChain", kObserverCreateDeviceAndSwapChain, nullptr, nullptr}};

// One reference is enough for both functions, because RecordTarget accepts only addresses that lie
// in the same d3d11.dll.
std::atomic<HMODULE> g_lifetime_reference{nullptr};
std::atomic<uint32_t> g_checkpoint_logged{0};
std::atomic<int32_t> g_failed_attempts{0};
std::atomic<D3D11ObserverTransaction> g_transaction{nullptr};

// The words are plain pointers because the hook engine is given their address, so the atomicity
// comes from these helpers and not from the type.
void* LoadWord(void* const* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void StoreWord(void** word, void* value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }
// Returns true only to the caller that changed null into the value. The strong form is used, so
// false means the word was already set.
bool CasWordFromNull(void** word, void* value) {
  void* expected = nullptr;
  return __atomic_compare_exchange_n(word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

HRESULT WINAPI HookedD3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                                       UINT flags, const D3D_FEATURE_LEVEL* feature_levels, UINT level_count,
                                       UINT sdk_version, ID3D11Device** device_out,
                                       D3D_FEATURE_LEVEL* feature_level_out, ID3D11DeviceContext** context_out);
HRESULT WINAPI HookedD3D11CreateDeviceAndSwapChain(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type,
                                                   HMODULE software, UINT flags,
                                                   const D3D_FEATURE_LEVEL* feature_levels, UINT level_count,
                                                   UINT sdk_version, const DXGI_SWAP_CHAIN_DESC* swapchain_desc,
                                                   IDXGISwapChain** swapchain_out, ID3D11Device** device_out,
                                                   D3D_FEATURE_LEVEL* feature_level_out,
                                                   ID3D11DeviceContext** context_out);

// Any bit other than kObserverCreateDevice selects the swapchain detour; callers pass bits taken
// from g_functions.
void* DetourOf(uint32_t bit) {
  return bit == kObserverCreateDevice ? reinterpret_cast<void*>(&HookedD3D11CreateDevice)
                                      : reinterpret_cast<void*>(&HookedD3D11CreateDeviceAndSwapChain);
}

// Step 4 for one function: whether its bit is available.
bool RecordTarget(ObservedFunction& function, HMODULE d3d11) {
  // A target recorded earlier stays available without asking the loader again, since the module
  // reference taken with it keeps the address valid.
  if (LoadWord(&function.target) != nullptr) return true;
  ExportResolverFn resolver = ExportResolver.load();
  if (d3d11 == nullptr || resolver == nullptr) return false;
  void* address = reinterpret_cast<void*>(resolver(d3d11, function.name));
  // An address equal to our own detour would make the detour forward to itself without end.
  if (address == nullptr || address == DetourOf(function.bit) || !IsCommittedExecutableAddress(address)) return false;
  HMODULE owner = nullptr;
  // This lookup only asks which module owns the address and leaves the reference count alone. An
  // export forwarded into another DLL has a different owner and is refused.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &owner) ||
      owner != d3d11) {
    return false;
  }
  HMODULE reference = nullptr;
  // Without the UNCHANGED_REFCOUNT flag this call adds a reference, so every path below must
  // either keep it or free it.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &reference)) {
    return false;
  }
  if (CasWordFromNull(&function.target, address)) {
    // When both functions are recorded, the first stores its reference and the second finds the
    // word taken and gives its own back, which leaves one count held.
    HMODULE none = nullptr;
    // The winner's reference keeps d3d11.dll loaded for the life of the process.
    if (!g_lifetime_reference.compare_exchange_strong(none, reference)) FreeLibrary(reference);
    // Until the commit, genuine equals the target, so the engine finds the address to patch in the
    // word it later overwrites.
    CasWordFromNull(&function.genuine, address);
    return true;
  }
  // Another caller recorded a target first. The extra reference goes back, and the function counts
  // as available only if both found the same address.
  FreeLibrary(reference);
  return LoadWord(&function.target) == address;
}

// Matches exactly one bit: 0x08 or 0x10 finds an entry, while a combined mask such as 0x18 gives
// null, which the getters pass on.
ObservedFunction* FunctionOf(uint32_t bit) {
  for (ObservedFunction& f : g_functions) {
    if (f.bit == bit) return &f;
  }
  return nullptr;
}

HRESULT WINAPI HookedD3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, HMODULE software,
                                       UINT flags, const D3D_FEATURE_LEVEL* feature_levels, UINT level_count,
                                       UINT sdk_version, ID3D11Device** device_out,
                                       D3D_FEATURE_LEVEL* feature_level_out, ID3D11DeviceContext** context_out) {
  // Read afresh on each call, because a commit replaces the target in this word with the
  // trampoline.
  auto genuine = reinterpret_cast<CreateDeviceFn>(LoadWord(&g_functions[0].genuine));
  if (genuine == nullptr) return E_FAIL;
  const HRESULT result = genuine(adapter, driver_type, software, flags, feature_levels, level_count, sdk_version,
                                 device_out, feature_level_out, context_out);
  // Saved right after the genuine call, so that the work below cannot change the last error the
  // game sees.
  const DWORD error = GetLastError();
  // Direct3D allows a null device_out, for instance to query the feature level, and then returns
  // S_FALSE, which SUCCEEDED accepts. Hence the separate pointer tests.
  if (SUCCEEDED(result) && device_out != nullptr && *device_out != nullptr) {
    CanonicalizeD3D11Device(*device_out, *device_out, 0, nullptr);
  }
  SetLastError(error);
  return result;
}

HRESULT WINAPI HookedD3D11CreateDeviceAndSwapChain(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type,
                                                   HMODULE software, UINT flags,
                                                   const D3D_FEATURE_LEVEL* feature_levels, UINT level_count,
                                                   UINT sdk_version, const DXGI_SWAP_CHAIN_DESC* swapchain_desc,
                                                   IDXGISwapChain** swapchain_out, ID3D11Device** device_out,
                                                   D3D_FEATURE_LEVEL* feature_level_out,
                                                   ID3D11DeviceContext** context_out) {
  auto genuine = reinterpret_cast<CreateDeviceAndSwapChainFn>(LoadWord(&g_functions[1].genuine));
  if (genuine == nullptr) return E_FAIL;
  const HRESULT result = genuine(adapter, driver_type, software, flags, feature_levels, level_count, sdk_version,
                                 swapchain_desc, swapchain_out, device_out, feature_level_out, context_out);
  const DWORD error = GetLastError();
  if (SUCCEEDED(result)) {
    ID3D11Device* device = device_out != nullptr ? *device_out : nullptr;
    // The device goes first because its key is an argument of the swapchain call below. If the
    // caller did not ask for the device, the swapchain is passed on with a null key.
    const void* device_key = device != nullptr ? CanonicalizeD3D11Device(device, device, 0, nullptr) : nullptr;
    if (swapchain_out != nullptr && *swapchain_out != nullptr) {
      CanonicalizeCreatedSwapchain(*swapchain_out, device_key, nullptr, false, 0, nullptr);
    }
  }
  SetLastError(error);
  return result;
}

// The caller holds HookInstallLock. The result tells whether any observer is installed, so a
// failed attempt still returns true when an earlier one succeeded.
bool InstallLocked() {
  // The detour code lives in this module, which must stay mapped for as long as a patched function
  // can jump into it.
  if (!PinAddonModule()) return false;
  HMODULE d3d11 = GetModuleHandleW(L"d3d11.dll");  // never loaded by the program
  uint32_t available = 0;
  for (ObservedFunction& function : g_functions) {
    if (RecordTarget(function, d3d11)) available |= function.bit;
  }
  const uint32_t mask = D3D11CreationObserverMask.load();
  // With available 0x18 and mask 0x08, pending is 0x10: only the swapchain function is attached,
  // and the first is not detoured twice.
  const uint32_t pending = available & ~mask;
  // Nothing new to attach: false while d3d11.dll has not been loaded yet, true once an earlier
  // call installed something.
  if (pending == 0) return mask != 0;

  HookAttachment entries[2];
  size_t count = 0;
  for (ObservedFunction& function : g_functions) {
    if (pending & function.bit) entries[count++] = {&function.genuine, DetourOf(function.bit)};
  }
  const D3D11ObserverTransaction transaction = g_transaction.load();
  const long error = transaction != nullptr ? transaction(entries, count) : RunHookTransaction(entries, count);
  if (error != 0) {
    // A detour that never got installed must never forward through a stale pointer.
    for (ObservedFunction& function : g_functions) {
      // Only the pending functions are put back; one installed earlier keeps its trampoline.
      if (pending & function.bit) StoreWord(&function.genuine, LoadWord(&function.target));
    }
    const int32_t attempt = g_failed_attempts.fetch_add(1) + 1;
    if (ShouldLogFailedHookTransaction(static_cast<uint32_t>(attempt))) {
      WriteLogLine("QVN_CANON: DXGI/D3D creation attach failed win32=%ld attempt=%ld pending=0x%02lX; persistent "
                   "discovery will retry",
                   error, static_cast<long>(attempt), static_cast<unsigned long>(pending));
    }
    // The pending bits were not added to the mask, so the next call tries the same functions
    // again.
    return mask != 0;
  }
  // fetch_or returns the mask from before the change, so pending is added again for the log: 0x08
  // before and 0x10 new gives 0x18.
  const uint32_t now = D3D11CreationObserverMask.fetch_or(pending) | pending;
  WriteLogLine("QVN_CANON: D3D11-only creation observers installed mask=0x%02lX new=0x%02lX (d3d11/d3d11+sc); "
               "D3D12/DXGI bootstrap remains unmodified",
               static_cast<unsigned long>(now), static_cast<unsigned long>(pending));
  return true;
}

}  // namespace

void SetD3D11ObserverTransactionForTesting(D3D11ObserverTransaction transaction) { g_transaction.store(transaction); }

void* GetD3D11CreationGenuine(uint32_t bit) {
  ObservedFunction* f = FunctionOf(bit);
  return f != nullptr ? LoadWord(&f->genuine) : nullptr;
}

void* GetD3D11CreationTarget(uint32_t bit) {
  ObservedFunction* f = FunctionOf(bit);
  return f != nullptr ? LoadWord(&f->target) : nullptr;
}

bool InstallD3D11CreationObservers() {
  const DWORD saved_error = GetLastError();
  bool installed = false;
  if (GetEffectiveHookMode() != HookMode::OFF && IsInterceptionActive()) {
    uint32_t not_logged = 0;
    // This runs before the lock is taken, so the exchange is what limits the line to one caller.
    // It is written even if d3d11.dll is not loaded yet.
    if (g_checkpoint_logged.compare_exchange_strong(not_logged, 1)) {
      WriteLogLine("QVN_CANON: Checkpoint A absolute D3D12 bootstrap isolation is active; CreateDXGIFactory/1/2 and "
                   "D3D12CreateDevice are never resolved or detoured. D3D11 creation, ReShade callbacks, native-NGX "
                   "hooks and passive DLL notification remain active");
    }
    // The lock covers the pending computation and the commit together; otherwise two callers could
    // both see a bit as pending and attach it twice.
    EnterCriticalSection(&HookInstallLock);
    installed = InstallLocked();
    LeaveCriticalSection(&HookInstallLock);
  }
  SetLastError(saved_error);
  return installed;
}

}  // namespace qvn
