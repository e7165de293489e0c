/*
 * Runs a replaced load or resolve as the genuine call plus side work, reaching the process only
 * through the function tables it is handed. A load raises the thread's depth, then runs its body
 * and its cleanup as a pair; a resolve calls the resolver first and looks at the name afterwards.
 * Both read the last-error value straight after the genuine call and write it back at the end, so
 * side work cannot alter what the caller sees. The wait decision works on facts gathered
 * beforehand.
 */
#include "intercept/loader/loader_hooks_core.h"

#include <cstring>

#include "intercept/ngx_provider/provider_slots.h"

namespace qvn {

bool EvaluateMayWaitForDiscovery(const DiscoveryWaitFacts& f) {
  // RunLoadLibraryReplacement raises the depth before the body asks, so the outermost load reads 1
  // and a load made from inside it reads 2.
  if (f.loader_call_depth != 1) return false;
  if (f.inside_isolated_call) return false;
  if (!f.wait_on_address_resolved || !f.wake_by_address_resolved || f.within_loader_callout == nullptr) return false;
  if (!f.interception_active || f.competing_latched) return false;
  // The worker must not wait for itself, as it would block the very work it waits for.
  if (f.worker_state != 2 || f.worker_thread_id == 0 || f.worker_thread_id == f.current_thread_id) return false;
  return !f.within_loader_callout();
}

namespace {

// Carries one call's arguments and results through the untyped context that body and cleanup
// share. It lives on the stack of RunLoadLibraryReplacement.
struct LoadCall {
  const LoaderHookEnvironment* env;
  const void* name;
  bool wide;
  bool has_flags;
  uint32_t flags;
  void* (*call_genuine)(void*);
  void* call_context;
  int32_t* depth;
  void* module;
  uint32_t error;
};

void RunLoadBody(void* context) {
  auto* c = static_cast<LoadCall*>(context);
  const LoaderHookEnvironment& env = *c->env;
  c->module = c->call_genuine(c->call_context);
  c->error = env.get_last_error();
  if (c->module != nullptr) {
    env.latch_competing_provider(c->name, c->wide);
    // Data and resource loads never wait; otherwise the three tests in this order.
    const bool want = !(c->has_flags && (c->flags & kNoWaitLoadFlags)) && env.may_wait_for_discovery() &&
                      env.is_provider_module_name(c->name, c->wide) && !env.is_provider_module_hooked(c->module);
    // Signalled for every successful load, even when no wait is wanted: flags 0x2 & 0x63 gives
    // 0x2, so want is false, while 0x8 & 0x63 gives 0 and leaves the decision to the other tests.
    // Ticket 0 means no wait.
    const uint64_t ticket = env.signal_loader_activity(want);
    if (ticket != 0) env.wait_for_discovery(ticket, kProviderLoadWaitBudgetMs, c->module);
  }
}

void FinishLoad(void* context) {
  auto* c = static_cast<LoadCall*>(context);
  c->env->set_last_error(c->error);
  --*c->depth;
}

}  // namespace

void* RunLoadLibraryReplacement(const LoaderHookEnvironment& env, const void* genuine, const void* name, bool wide,
                                bool has_flags, uint32_t flags, void* (*call_genuine)(void* context),
                                void* call_context) {
  if (genuine == nullptr) return nullptr;
  LoadCall call{&env, name, wide, has_flags, flags, call_genuine, call_context, env.loader_call_depth(), nullptr, 0};
  // Every path after this must reach FinishLoad, which takes the count down again.
  ++*call.depth;
  // The error is the genuine call's; an exception that passes leaves the depth as it was.
  call.error = env.get_last_error();
  env.run_with_cleanup(&RunLoadBody, &FinishLoad, &call);
  return call.module;
}

void* RunResolverReplacement(const ResolverHookEnvironment& env, ResolveFn resolver, void* module, const char* name) {
  if (resolver == nullptr) return nullptr;
  void* result = resolver(module, name);
  const uint32_t error = env.get_last_error();
  // An ordinal such as 17 is not a readable address, so strcmp must not see it.
  if (module != nullptr && result != nullptr && IsNamePointer(name)) {
    // A latched competing provider stops the recording and waking only; the substitutions below
    // are still asked for.
    if (!env.competing_latched()) {
      if (std::strcmp(name, "slGetFeatureFunction") == 0) {
        env.wake_discovery_worker();
      } else if (ClassifyNgxEntryName(name) != 0) {
        env.note_ngx_export_resolution(module, name);
      } else if (IsD3D11NgxBootstrapExport(name)) {
        env.count_d3d11_lifecycle_resolution();
        env.wake_discovery_worker();
      }
    }
    // The Vulkan substitution is asked first and the D3D11 one only when it gives null, so at most
    // one replaces the result.
    void* substitute = env.substitute_vulkan_init_entry(module, result, name);
    if (substitute == nullptr) substitute = env.substitute_d3d11_provider_entry(result, name);
    if (substitute != nullptr) result = substitute;
  }
  env.set_last_error(error);
  return result;
}

void* RunVulkanResolverReplacement(const ResolverHookEnvironment& env, ResolveFn resolver, void* module,
                                   const char* name) {
  if (resolver == nullptr) return nullptr;
  void* result = resolver(module, name);
  const uint32_t error = env.get_last_error();
  if (module != nullptr && result != nullptr && IsNamePointer(name) && ClassifyVulkanInitExport(name) != 0) {
    if (void* substitute = env.substitute_vulkan_init_entry(module, result, name)) result = substitute;
  }
  env.set_last_error(error);
  return result;
}

bool IsD3D11NgxBootstrapExport(const char* name) {
  if (!IsNamePointer(name)) return false;
  static constexpr const char* kNames[] = {
      "NVSDK_NGX_D3D11_Init",          "NVSDK_NGX_D3D11_Init_with_ProjectID",     "NVSDK_NGX_D3D11_Shutdown1",
      "NVSDK_NGX_D3D11_GetParameters", "NVSDK_NGX_D3D11_AllocateParameters", "NVSDK_NGX_D3D11_GetCapabilityParameters",
  };
  for (const char* candidate : kNames) {
    if (std::strcmp(name, candidate) == 0) return true;
  }
  return false;
}

// Whole names are compared, so a shared prefix does not matter: "NVSDK_NGX_VULKAN_Init_Ext2" gives
// 3, not 2 or 1.
uint32_t ClassifyVulkanInitExport(const char* name) {
  if (!IsNamePointer(name)) return 0;
  if (std::strcmp(name, "NVSDK_NGX_VULKAN_Init") == 0) return 1;
  if (std::strcmp(name, "NVSDK_NGX_VULKAN_Init_Ext") == 0) return 2;
  if (std::strcmp(name, "NVSDK_NGX_VULKAN_Init_Ext2") == 0) return 3;
  if (std::strcmp(name, "NVSDK_NGX_VULKAN_Init_ProjectID") == 0 ||
      std::strcmp(name, "NVSDK_NGX_VULKAN_Init_with_ProjectID") == 0) {
    return 4;
  }
  if (std::strcmp(name, "NVSDK_NGX_VULKAN_Init_ProjectID_Ext") == 0) return 5;
  return 0;
}

}  // namespace qvn
