// The logic of the loader and resolver replacements, over a table of the process calls they make,
// so that it is the same in the process and in tests. Platform-neutral.
//
// A LoadLibrary replacement calls the genuine function first and hands the caller its module and
// last-error value unchanged; on the side it latches a competing provider, raises the loader
// generation, wakes the discovery worker and, for the outermost load of an NGX provider module,
// may wait a bounded time until the worker has hooked it. The GetProcAddress replacement records
// NGX entry resolutions and may hand a substitute for the resolved address.
#pragma once

#include <cstdint>

namespace qvn {

// The bits of the LoadLibraryEx flags that make a load a data or resource load (never waits):
// DONT_RESOLVE_DLL_REFERENCES, LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE,
// LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE.
inline constexpr uint32_t kNoWaitLoadFlags = 0x63;
inline constexpr uint32_t kProviderLoadWaitBudgetMs = 100;

// The inputs of MayWaitForDiscovery, in the order they are tested; the loader-callout test is a
// call made last, and a missing one means the thread may not wait.
struct DiscoveryWaitFacts {
  int32_t loader_call_depth;
  bool inside_isolated_call;
  bool wait_on_address_resolved;
  bool wake_by_address_resolved;
  bool (*within_loader_callout)();  // null when the system lacks it
  bool interception_active;
  bool competing_latched;
  int32_t worker_state;
  uint32_t worker_thread_id;
  uint32_t current_thread_id;
};
bool EvaluateMayWaitForDiscovery(const DiscoveryWaitFacts& facts);

// What the LoadLibrary replacements call besides the genuine function. `wide` tells how to read
// a name.
struct LoaderHookEnvironment {
  uint32_t (*get_last_error)();
  void (*set_last_error)(uint32_t value);
  int32_t* (*loader_call_depth)();                      // the calling thread's
  void (*latch_competing_provider)(const void* name, bool wide);
  bool (*may_wait_for_discovery)();
  bool (*is_provider_module_name)(const void* name, bool wide);
  bool (*is_provider_module_hooked)(void* module);
  uint64_t (*signal_loader_activity)(bool want_ticket);
  void (*wait_for_discovery)(uint64_t ticket, uint32_t budget_ms, void* module);
  // Runs body(context) then cleanup(context); the cleanup also runs when an exception passes.
  void (*run_with_cleanup)(void (*body)(void*), void (*cleanup)(void*), void* context);
};

// One LoadLibrary replacement call. `genuine` is null when the entry is unknown (then null is
// returned at once); `call_genuine` calls it with the caller's arguments. `has_flags` and `flags`
// for the Ex variants.
void* RunLoadLibraryReplacement(const LoaderHookEnvironment& env, const void* genuine, const void* name, bool wide,
                                bool has_flags, uint32_t flags, void* (*call_genuine)(void* context),
                                void* call_context);

// What the GetProcAddress replacements call besides the resolver.
struct ResolverHookEnvironment {
  uint32_t (*get_last_error)();
  void (*set_last_error)(uint32_t value);
  bool (*competing_latched)();
  void (*wake_discovery_worker)();
  void (*note_ngx_export_resolution)(void* module, const char* name);
  void (*count_d3d11_lifecycle_resolution)();
  void* (*substitute_vulkan_init_entry)(void* module, void* address, const char* name);
  void* (*substitute_d3d11_provider_entry)(void* address, const char* name);
};

using ResolveFn = void* (*)(void* module, const char* name);

// HookedGetProcAddress: the resolver's result (null without a resolver), a substitute in its
// place when one is given, and the resolver's last-error value.
void* RunResolverReplacement(const ResolverHookEnvironment& env, ResolveFn resolver, void* module, const char* name);
// HookedVulkanGetProcAddress: only the Vulkan initialisation substitution.
void* RunVulkanResolverReplacement(const ResolverHookEnvironment& env, ResolveFn resolver, void* module,
                                   const char* name);

// A name pointer above 0xFFFF (not an ordinal).
constexpr bool IsNamePointer(const void* name) { return reinterpret_cast<uintptr_t>(name) > 0xFFFF; }

// One of the six Direct3D 11 NGX bootstrap export names ("NVSDK_NGX_D3D11_Init", ...), exactly.
bool IsD3D11NgxBootstrapExport(const char* name);

// 1 Init, 2 Init_Ext, 3 Init_Ext2, 4 Init_ProjectID or Init_with_ProjectID, 5 Init_ProjectID_Ext
// (the NVSDK_NGX_VULKAN_ names); 0 for anything else and for an ordinal.
uint32_t ClassifyVulkanInitExport(const char* name);

}  // namespace qvn
