// The process's import patcher and the five replacements over the process's state.
#include "intercept/loader/loader_hooks.h"

#include <psapi.h>

#include "apis/d3d11/d3d11_hooks.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/ngx_entry_hooks.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/hooks/hook_transactions.h"
#include "intercept/loader/import_patch_core.h"
#include "intercept/loader/loader_hooks_core.h"
#include "intercept/modules/module_rules.h"
#include "intercept/modules/module_system_win.h"
#include "intercept/thread/thread_state.h"
#include "intercept/vulkan/vulkan_ngx_hooks.h"
#include "ngx/isolated/isolated_call.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// Sets the size of the handle array in PatchLoaderImportsInProcess; modules beyond the first 1024
// reported are not visited in that pass.
constexpr uint32_t kMaxVisitedModules = 1024;

// Serialises the protect, exchange and restore of import slots in this program.
SRWLOCK g_import_page_lock = SRWLOCK_INIT;

// Holds no state of its own. Every instance shares the one global lock, so separate PatchModule
// calls on different threads still exclude each other.
class ProcessImportPatchPort final : public ImportPatchPort {
 public:
  bool Protect(void* address, size_t size, uint32_t protection, uint32_t* previous) override {
    DWORD old = 0;
    // On failure *previous is left untouched, so it holds a usable protection only after a true
    // result.
    if (!VirtualProtect(address, size, protection, &old)) return false;
    *previous = old;
    return true;
  }
  void Lock() override { AcquireSRWLockExclusive(&g_import_page_lock); }
  void Unlock() override { ReleaseSRWLockExclusive(&g_import_page_lock); }
};

// Turns a typed function pointer into the integer form that import slots are compared in. A null
// pointer becomes 0.
template <typename T>
uint64_t Word(T* function) {
  return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(function));
}

// A module's path with GetModuleFileNameW into 260 characters; false when it cannot be read.
bool ReadModulePath260(HMODULE module, wchar_t (&path)[MAX_PATH]) {
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it truncates, so a length of 260 means a cut
  // path and is refused. The longest path accepted has 259 characters, which keeps the terminator
  // below at index 259 or less.
  if (length == 0 || length >= MAX_PATH) return false;
  path[length] = L'\0';
  return true;
}

// Gathers the facts, lets IsImportPatchCandidate decide, and only then builds the replacement
// table and walks the image. A refusal, a failed size query and an image without matching slots
// all return 0, so the caller cannot tell them apart. The module must stay loaded throughout;
// PatchLoaderImportsInProcess holds a reference for that.
uint32_t PatchModule(HMODULE module, ImportPatchKind kind) {
  ImportPatchCandidate candidate{};
  candidate.kind = kind;
  candidate.hook_mode = GetEffectiveHookMode();
  candidate.interception_active = IsInterceptionActive();
  candidate.competing_latched = LatchedCompetingProvider.load() != kNoCompetingProvider;
  candidate.is_null = module == nullptr;
  candidate.is_addon = module != nullptr && module == AddonModule;
  HMODULE exe = GetModuleHandleW(nullptr);
  candidate.is_executable = module == exe;
  wchar_t module_path[MAX_PATH];
  wchar_t exe_path[MAX_PATH];
  // GetModuleFileNameW takes a null module to mean the executable, so reading the path here would
  // describe the wrong module. Both paths stay null instead, from the value initialisation above.
  if (module != nullptr) {
    // The candidate points into these local arrays and owns nothing, so it must not outlive this
    // function.
    candidate.module_path = ReadModulePath260(module, module_path) ? module_path : nullptr;
    candidate.exe_path = ReadModulePath260(exe, exe_path) ? exe_path : nullptr;
  }
  candidate.resolver_present = ExportResolver.load() != nullptr;
  candidate.native_vulkan_effective = NativeVulkanEffective.load() == 1;
  candidate.effective_api = EffectiveDeviceApi.load();
  if (!IsImportPatchCandidate(candidate)) return 0;

  MODULEINFO info{};
  // SizeOfImage becomes the bound for every read of the image, so it must belong to the same base
  // address that the walk starts from.
  if (!K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof(info)) || info.lpBaseOfDll != module) {
    return 0;
  }
  LoaderImportReplacements replacements{};
  // The replacements later call the LoadLibrary functions through these same stored entries and
  // not through an import slot, so a patched slot does not lead back into its own replacement.
  replacements.genuine[kImportGetProcAddress] = Word(GenuineLoaderEntries.GetProcAddress.load());
  replacements.genuine[kImportLoadLibraryA] = Word(GenuineLoaderEntries.LoadLibraryA.load());
  replacements.genuine[kImportLoadLibraryW] = Word(GenuineLoaderEntries.LoadLibraryW.load());
  replacements.genuine[kImportLoadLibraryExA] = Word(GenuineLoaderEntries.LoadLibraryExA.load());
  replacements.genuine[kImportLoadLibraryExW] = Word(GenuineLoaderEntries.LoadLibraryExW.load());
  // A vulkan patch in mode FULL still installs the full resolver replacement; in another mode it
  // installs the one that only substitutes Vulkan initialisation entries.
  const bool full_resolver = kind == ImportPatchKind::normal || candidate.hook_mode == HookMode::FULL;
  replacements.replacement[kImportGetProcAddress] =
      full_resolver ? Word(&HookedGetProcAddress) : Word(&HookedVulkanGetProcAddress);
  // The four load replacements are filled in for both kinds; the kind passed to the walk limits
  // which names are used.
  replacements.replacement[kImportLoadLibraryA] = Word(&HookedLoadLibraryA);
  replacements.replacement[kImportLoadLibraryW] = Word(&HookedLoadLibraryW);
  replacements.replacement[kImportLoadLibraryExA] = Word(&HookedLoadLibraryExA);
  replacements.replacement[kImportLoadLibraryExW] = Word(&HookedLoadLibraryExW);

  ProcessImportPatchPort port;
  uint32_t patched = 0;
  // The image is the game's: a page it made unreadable ends the walk, not the process.
  GuardedInvoke([&] {
    // The count is assigned only when the walk returns, so a walk that is cut short reports 0.
    patched = PatchImageLoaderImports(reinterpret_cast<uint8_t*>(module), info.SizeOfImage, kind, replacements, port);
  });
  if (patched != 0) {
    const EscapedLogText name(GetFileNamePart(candidate.module_path).data());
    if (kind == ImportPatchKind::normal) {
      WriteLogLine("standalone provider patched %u named loader/resolver import(s) in %s", patched, name.c_str());
    } else {
      WriteLogLine("Vulkan Init_Ext resolver arm PASS: patched %u GetProcAddress import(s) in %s; loader and Streamline "
                   "imports remain native",
                   patched, name.c_str());
    }
  }
  return patched;
}

// --- The replacements -------------------------------------------------------------------------

bool WithinLoaderCallout() {
  // Takes no arguments because DiscoveryWaitFacts holds a plain function pointer.
  // MayWaitForDiscovery passes it on only when the system entry is resolved, so false here is not
  // taken for a missing test.
  PFN_RtlIsThreadWithinLoaderCallout test = LoaderCoordination.RtlIsThreadWithinLoaderCallout.load();
  return test != nullptr && test() != 0;
}

// Constant tables: a replacement may run first under the loader lock, so nothing is initialised
// on first use.
constexpr LoaderHookEnvironment kProcessLoaderEnvironment{
      [] { return static_cast<uint32_t>(GetLastError()); },
      [](uint32_t value) { SetLastError(value); },
      [] { return &CurrentThreadState()->loader_call_depth; },
      [](const void* name, bool wide) {
        // The flag must match the string type the replacement received, since the name arrives
        // untyped and is cast on the flag alone.
        LatchCompetingProvider(wide ? CompetingProviderIdFromPathW(static_cast<const wchar_t*>(name))
                                    : CompetingProviderIdFromPathA(static_cast<const char*>(name)));
      },
      [] { return MayWaitForDiscovery(); },
      [](const void* name, bool wide) {
        return wide ? IsNgxProviderModuleNameW(static_cast<const wchar_t*>(name))
                    : IsNgxProviderModuleNameA(static_cast<const char*>(name));
      },
      [](void* module) { return IsProviderModuleHooked(static_cast<HMODULE>(module)); },
      [](bool want) { return SignalLoaderActivity(want); },
      [](uint64_t ticket, uint32_t budget_ms, void* module) {
        // The module travels as the untyped context of the predicate, which lets a lambda without
        // captures test the right module.
        WaitForDiscoveryCompletion(
            GetDiscoveryCompletionBarrier(), ticket, budget_ms,
            [](void* m) { return IsProviderModuleHooked(static_cast<HMODULE>(m)); }, module);
      },
      [](void (*body)(void*), void (*cleanup)(void*), void* context) { CallWithCleanup(body, cleanup, context); },
};
const LoaderHookEnvironment& ProcessLoaderEnvironment() { return kProcessLoaderEnvironment; }

// The entries are matched to the fields of ResolverHookEnvironment by position. The wake and the
// count entries have the same signature, so swapping them would still compile.
constexpr ResolverHookEnvironment kProcessResolverEnvironment{
      [] { return static_cast<uint32_t>(GetLastError()); },
      [](uint32_t value) { SetLastError(value); },
      [] { return LatchedCompetingProvider.load() != kNoCompetingProvider; },
      [] { WakeDiscoveryWorker(); },
      [](void* module, const char* name) { NoteNgxExportResolution(static_cast<HMODULE>(module), name); },
      [] { D3D11NativeLifecycleCount.fetch_add(1); },
      [](void* module, void* address, const char* name) {
        return SubstituteVulkanInitEntry(static_cast<HMODULE>(module), address, name);
      },
      [](void* address, const char* name) { return SubstituteD3D11ProviderEntry(address, name); },
};
const ResolverHookEnvironment& ProcessResolverEnvironment() { return kProcessResolverEnvironment; }

// Adapts the Windows signature to ResolveFn. It calls without a null test and so relies on
// CurrentResolver, which hands it out only after seeing a resolver.
void* ResolveThroughExportResolver(void* module, const char* name) {
  ExportResolverFn resolver = ExportResolver.load();
  return reinterpret_cast<void*>(resolver(static_cast<HMODULE>(module), name));
}

// Null here makes both resolver replacements return null at once.
ResolveFn CurrentResolver() { return ExportResolver.load() != nullptr ? &ResolveThroughExportResolver : nullptr; }

// Keeps the caller's arguments with their own types while the core passes them around as an
// untyped context. It sits on the stack of RunLoad or RunLoadEx, which is long enough because the
// core makes the genuine call before it returns.
template <typename Name>
struct LoadArguments {
  const void* genuine;
  Name name;
  HANDLE file;
  DWORD flags;
};

// The core knows no Windows types, so the genuine function crosses it as an untyped pointer and
// the lambda casts it back. Fn is deduced from the stored entry, so the cast restores the exact
// signature and calling convention.
template <typename Fn, typename Name>
HMODULE RunLoad(Fn genuine, Name name, bool wide) {
  LoadArguments<Name> args{reinterpret_cast<const void*>(genuine), name, nullptr, 0};
  return static_cast<HMODULE>(RunLoadLibraryReplacement(
      ProcessLoaderEnvironment(), args.genuine, name, wide, false, 0,
      [](void* c) -> void* {
        auto* a = static_cast<LoadArguments<Name>*>(c);
        return reinterpret_cast<Fn>(const_cast<void*>(a->genuine))(a->name);
      },
      &args));
}

// The flags go two ways: to the core, which tests them for data and resource loads, and into the
// arguments for the genuine call, which receives them unchanged.
template <typename Fn, typename Name>
HMODULE RunLoadEx(Fn genuine, Name name, HANDLE file, DWORD flags, bool wide) {
  LoadArguments<Name> args{reinterpret_cast<const void*>(genuine), name, file, flags};
  return static_cast<HMODULE>(RunLoadLibraryReplacement(
      ProcessLoaderEnvironment(), args.genuine, name, wide, true, flags,
      [](void* c) -> void* {
        auto* a = static_cast<LoadArguments<Name>*>(c);
        return reinterpret_cast<Fn>(const_cast<void*>(a->genuine))(a->name, a->file, a->flags);
      },
      &args));
}

}  // namespace

// Patching makes system calls that can change the last-error value, so it is saved first and
// restored for the caller.
uint32_t PatchModuleLoaderImports(HMODULE module, LoaderImportPatchMode mode) {
  const DWORD saved_error = GetLastError();
  const uint32_t patched =
      PatchModule(module, mode == LoaderImportPatchMode::vulkan ? ImportPatchKind::vulkan : ImportPatchKind::normal);
  SetLastError(saved_error);
  return patched;
}

// One pass over the loaded modules with the normal kind. The early test skips the enumeration when
// patching is ruled out as a whole; PatchModule reads the same conditions again for each module,
// so a change during the pass stops further patching.
void PatchLoaderImportsInProcess() {
  if (GetEffectiveHookMode() != HookMode::FULL || !IsInterceptionActive() ||
      LatchedCompetingProvider.load() != kNoCompetingProvider) {
    return;
  }
  const DWORD saved_error = GetLastError();
  ExportResolverFn resolver = ExportResolver.load();
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  using EnumFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
  FARPROC entry = nullptr;
  if (kernel32 != nullptr) {
    // Without a resolver the lookup falls back to the plain GetProcAddress. If no entry is found
    // the walk is skipped and only the error is restored.
    entry = resolver != nullptr ? resolver(kernel32, "K32EnumProcessModules")
                                : ::GetProcAddress(kernel32, "K32EnumProcessModules");
  }
  auto enumerate = reinterpret_cast<EnumFn>(reinterpret_cast<void*>(entry));
  // Static storage keeps the array off the stack: 1024 handles of 8 bytes are 8192 bytes in a
  // 64-bit build. The lock below is held until the last handle has been used.
  static HMODULE modules[kMaxVisitedModules];  // the worker and the arming thread never run this at once
  static SRWLOCK modules_lock = SRWLOCK_INIT;
  if (enumerate != nullptr) {
    AcquireSRWLockExclusive(&modules_lock);
    DWORD needed = 0;
    if (enumerate(GetCurrentProcess(), modules, sizeof(modules), &needed)) {
      // `needed` is the byte size of the whole list and can exceed the array. In a 64-bit build
      // 300 modules give 2400 / 8 = 300, while 1200 give 9600, which is cut to 8192 and so to
      // 1024.
      const DWORD count = (needed < sizeof(modules) ? needed : sizeof(modules)) / sizeof(HMODULE);
      for (DWORD i = 0; i < count; ++i) {
        HMODULE referenced = nullptr;
        // A listed module may have been unloaded since the enumeration. Looking it up by address
        // fails then, and otherwise adds a reference that keeps the image mapped while it is
        // patched.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(modules[i]),
                                &referenced)) {
          continue;
        }
        PatchModule(referenced, ImportPatchKind::normal);
        // Gives back the reference taken above, and must come after the patch, as it may be the
        // last one.
        FreeLibrary(referenced);
      }
    }
    ReleaseSRWLockExclusive(&modules_lock);
  }
  SetLastError(saved_error);
}

FARPROC WINAPI HookedGetProcAddress(HMODULE module, LPCSTR name) {
  return reinterpret_cast<FARPROC>(RunResolverReplacement(ProcessResolverEnvironment(), CurrentResolver(), module, name));
}

FARPROC WINAPI HookedVulkanGetProcAddress(HMODULE module, LPCSTR name) {
  return reinterpret_cast<FARPROC>(
      RunVulkanResolverReplacement(ProcessResolverEnvironment(), CurrentResolver(), module, name));
}

// The genuine entry is read anew on each call; while it is null the load returns null without
// being tried.
HMODULE WINAPI HookedLoadLibraryA(LPCSTR name) { return RunLoad(GenuineLoaderEntries.LoadLibraryA.load(), name, false); }
HMODULE WINAPI HookedLoadLibraryW(LPCWSTR name) { return RunLoad(GenuineLoaderEntries.LoadLibraryW.load(), name, true); }
HMODULE WINAPI HookedLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
  return RunLoadEx(GenuineLoaderEntries.LoadLibraryExA.load(), name, file, flags, false);
}
HMODULE WINAPI HookedLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  return RunLoadEx(GenuineLoaderEntries.LoadLibraryExW.load(), name, file, flags, true);
}

// Collects the facts and leaves the decision to EvaluateMayWaitForDiscovery. It is meant to be
// asked from within a replacement's body, where the depth is already raised; on a thread with no
// load in progress the depth test refuses.
bool MayWaitForDiscovery() {
  DiscoveryWaitFacts facts{};
  facts.loader_call_depth = CurrentThreadState()->loader_call_depth;
  facts.inside_isolated_call = IsInsideIsolatedCall();
  facts.wait_on_address_resolved = LoaderCoordination.WaitOnAddress.load() != nullptr;
  facts.wake_by_address_resolved = LoaderCoordination.WakeByAddressAll.load() != nullptr;
  // The test is handed over uncalled, so it runs only once the other conditions have passed. Null
  // tells the core that the system lacks it, which rules out waiting.
  facts.within_loader_callout =
      LoaderCoordination.RtlIsThreadWithinLoaderCallout.load() != nullptr ? &WithinLoaderCallout : nullptr;
  facts.interception_active = IsInterceptionActive();
  facts.competing_latched = LatchedCompetingProvider.load() != kNoCompetingProvider;
  facts.worker_state = SmartDiscoveryState.worker_state.load();
  facts.worker_thread_id = SmartDiscoveryState.worker_thread_id.load();
  facts.current_thread_id = GetCurrentThreadId();
  return EvaluateMayWaitForDiscovery(facts);
}

}  // namespace qvn
