// The CreateCommandSignature detours and their installation.
#include "intercept/d3d12/command_signature_observer.h"

#include <windows.h>

#include <atomic>

#include "intercept/d3d12/state_guard_calls.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/thread/thread_state.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// One entry per hooked implementation. Detour N reads entry N alone, so the index ties a detour to
// its trampoline. The state goes from free to installing to installed, or back to free through
// ClearHook when the installation fails.
struct CommandSignatureObserverHook {
  std::atomic<uint32_t> state;  // 0 free, 1 installing, 2 installed
  std::atomic<void*> target;
  void* trampoline;  // the hook engine's slot: the target until attached
  HMODULE module;    // a reference on the module that holds the target
};
CommandSignatureObserverHook g_hooks[kSignatureObserverHooks];
// Serializes installers. Detours and the first InstalledWithTarget check run without it, which is
// why the fields they read are accessed atomically.
SRWLOCK SignatureObserverLock = SRWLOCK_INIT;

constexpr uint32_t kFree = 0, kInstalling = 1, kInstalled = 2;

// Looks at the flags of all detours, not just the caller's own: when one hooked implementation
// forwards to another, the inner call goes straight through and the outermost one attaches the
// description.
bool NestedObserverCall(const ThreadState* thread) {
  for (uint32_t i = 0; i < kSignatureObserverFlags; ++i) {
    if (thread->signature_observer_reentry[i] != 0) return true;
  }
  return false;
}

template <uint32_t N>
long __stdcall CreateCommandSignatureDetour(void* device, const d3d12::CommandSignatureDesc* desc, void* root_signature,
                                            const d3d12::InterfaceId* iid, void** out) {
  // The acquire load pairs with the release store in the installer.
  auto genuine =
      reinterpret_cast<d3d12::fn::CreateCommandSignature>(__atomic_load_n(&g_hooks[N].trampoline, __ATOMIC_ACQUIRE));
  ThreadState* thread = CurrentThreadState();
  if (NestedObserverCall(thread)) return genuine(device, desc, root_signature, iid, out);
  // The callbacks passed to CallWithCleanup capture nothing, so the arguments and the result
  // travel through this structure. The result starts as a failure code.
  struct Call {
    d3d12::fn::CreateCommandSignature genuine;
    void* device;
    const d3d12::CommandSignatureDesc* desc;
    void* root_signature;
    const d3d12::InterfaceId* iid;
    void** out;
    long result;
  } call{genuine, device, desc, root_signature, iid, out, -1};
  thread->signature_observer_reentry[N] = 1;
  // The flag goes down also when an exception from the genuine call passes on to the game.
  CallWithCleanup(
      [](void* c) {
        Call& k = *static_cast<Call*>(c);
        k.result = k.genuine(k.device, k.desc, k.root_signature, k.iid, k.out);
        // Attaching the description makes further COM calls that may change the last-error value,
        // so the genuine one is saved here and put back afterwards.
        const DWORD saved_error = GetLastError();
        void* object = nullptr;
        // A creation can succeed without returning an object, for example when `out` is null. The
        // pointer is the caller's memory, so it is read under the guard.
        if (k.result >= 0 && k.out != nullptr && GuardedInvoke([&] { object = *k.out; }) && object != nullptr) {
          AttachCommandSignatureDescription(k.desc, k.iid, object);
        }
        SetLastError(saved_error);
      },
      [](void*) { CurrentThreadState()->signature_observer_reentry[N] = 0; }, &call);
  return call.result;
}

// Entry i must be the instantiation for g_hooks[i]. Raising kSignatureObserverHooks without adding
// instantiations here would leave null detours at the end.
void* const kDetours[kSignatureObserverHooks] = {
    reinterpret_cast<void*>(&CreateCommandSignatureDetour<0>), reinterpret_cast<void*>(&CreateCommandSignatureDetour<1>),
    reinterpret_cast<void*>(&CreateCommandSignatureDetour<2>), reinterpret_cast<void*>(&CreateCommandSignatureDetour<3>)};

bool InstalledWithTarget(const void* target) {
  for (const CommandSignatureObserverHook& hook : g_hooks) {
    if (hook.state.load() == kInstalled && hook.target.load() == target) return true;
  }
  return false;
}

// Undoes a failed installation under the lock. The state goes back to free last, so an entry that
// can be claimed again has already been emptied.
void ClearHook(CommandSignatureObserverHook& hook) {
  if (hook.module != nullptr) FreeLibrary(hook.module);
  hook.module = nullptr;
  __atomic_store_n(&hook.trampoline, nullptr, __ATOMIC_RELEASE);
  hook.target.store(nullptr);
  hook.state.store(kFree);
}

}  // namespace

SignatureObserverStatus InstallCommandSignatureObserver(ID3D12Device* device) {
  void* const target = sgcall::ReadEntry(device, d3d12::device_slot::CreateCommandSignature);
  if (device == nullptr || target == nullptr) return SignatureObserverStatus::invalid_argument;
  if (InstalledWithTarget(target)) return SignatureObserverStatus::already_installed;
  if (!IsCommittedExecutableAddress(target)) return SignatureObserverStatus::non_executable_target;

  AcquireSRWLockExclusive(&SignatureObserverLock);
  // Checked again under the lock, because another installer may have finished this target since
  // the first check.
  if (InstalledWithTarget(target)) {
    ReleaseSRWLockExclusive(&SignatureObserverLock);
    return SignatureObserverStatus::already_installed;
  }
  uint32_t claimed = kSignatureObserverHooks;
  // The loop ends at the first successful claim, since `claimed` then differs from the capacity.
  // With entries 0 and 1 taken, it becomes 2 and detour 2 is used.
  for (uint32_t i = 0; i < kSignatureObserverHooks && claimed == kSignatureObserverHooks; ++i) {
    uint32_t expected = kFree;
    if (g_hooks[i].state.compare_exchange_strong(expected, kInstalling)) claimed = i;
  }
  if (claimed == kSignatureObserverHooks) {
    ReleaseSRWLockExclusive(&SignatureObserverLock);
    return SignatureObserverStatus::capacity_exceeded;
  }
  CommandSignatureObserverHook& hook = g_hooks[claimed];
  hook.target.store(target);
  // The attachment below passes the address of this slot, so it must hold the target before the
  // transaction starts.
  __atomic_store_n(&hook.trampoline, target, __ATOMIC_RELEASE);
  HMODULE own = nullptr;
  long error = 0;
  // The first call takes a counted reference on the target's module, which ClearHook gives back on
  // failure. The second pins this module for the life of the process, because a detour that is
  // never removed needs its code to stay loaded.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(target), &hook.module) ||
      !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&InstallCommandSignatureObserver), &own)) {
    error = 126;
  } else {
    const HookAttachment attachment{&hook.trampoline, kDetours[claimed]};
    error = RunHookTransaction(&attachment, 1);
  }
  SignatureObserverStatus status = SignatureObserverStatus::installed;
  if (error != 0) {
    ClearHook(hook);
    status = SignatureObserverStatus::hook_install_failed;
  } else {
    hook.state.store(kInstalled);
  }
  ReleaseSRWLockExclusive(&SignatureObserverLock);
  return status;
}

// Works on one reference of its own, taken by AddRef when the object already is the signature
// interface and by a query otherwise. The single Release at the end balances both ways.
void AttachCommandSignatureDescription(const d3d12::CommandSignatureDesc* desc, const d3d12::InterfaceId* iid,
                                       void* object) {
  if (desc == nullptr || object == nullptr) return;
  void* signature = nullptr;
  bool same = false;
  if (iid != nullptr && !GuardedInvoke([&] { same = sgcall::SameInterfaceId(iid, d3d12::kIidCommandSignature); })) {
    return;
  }
  if (same) {
    if (!GuardedInvoke([&] {
          reinterpret_cast<d3d12::fn::AddRef>(d3d12::TableEntry(object, d3d12::kSlotAddRef))(object);
        })) {
      return;
    }
    signature = object;
  } else {
    signature = sgcall::Query(object, d3d12::kIidCommandSignature);
    if (signature == nullptr) return;
  }
  CommandSignatureDescription description{};
  // Building reads the caller's description and argument array, so a fault there skips
  // SetPrivateData but still reaches the Release. The result of SetPrivateData is ignored: the
  // signature then just has no description.
  if (GuardedInvoke([&] { description = BuildCommandSignatureDescription(desc); })) {
    GuardedInvoke([&] {
      reinterpret_cast<d3d12::fn::SetPrivateData>(d3d12::TableEntry(signature, d3d12::kSlotSetPrivateData))(
          signature, &kCommandSignatureDescriptionGuid, sizeof(description), &description);
    });
  }
  sgcall::Release(signature);
}

bool ReadCommandSignatureDescription(void* signature, CommandSignatureDescription* out) {
  if (out == nullptr) return false;
  *out = CommandSignatureDescription{};
  out->tag = kCommandSignatureTag;
  out->version = kCommandSignatureVersion;
  if (signature == nullptr) return false;
  // Read into a local first, so that a failed or mismatched read leaves `out` as the empty
  // description.
  CommandSignatureDescription read{};
  uint32_t size = sizeof(read);
  long result = -1;
  if (!GuardedInvoke([&] {
        result = reinterpret_cast<d3d12::fn::GetPrivateData>(d3d12::TableEntry(signature, d3d12::kSlotGetPrivateData))(
            signature, &kCommandSignatureDescriptionGuid, &size, &read);
      })) {
    return false;
  }
  // The size must be exactly that of the structure. The limit on mutation_count keeps a caller
  // that loops over the mutations inside the 64-entry array.
  if (result < 0 || size != sizeof(read) || read.tag != kCommandSignatureTag || read.version != kCommandSignatureVersion ||
      read.mutation_count > kMaxRootMutations) {
    return false;
  }
  *out = read;
  return true;
}

}  // namespace qvn
