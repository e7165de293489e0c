/*
 * Feature bindings go from CanonicalizeNgxFeature into the process registry under its lock, and
 * the resulting id is kept in an atomic that LastStubBindingId reads without locking. That path
 * needs the locks to exist, so a namespace-scope object creates them during static initialisation,
 * before main. The other atomics start at zero and nothing here writes them.
 */
#include "tests/unit/ngx_features/addon_world_stub.h"

#include <windows.h>

#include <atomic>

#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical_frontends.h"
#include "intercept/competing_provider.h"

extern "C" {
std::atomic<uint32_t> QVN_NativeFeature1Seen{0};
}

namespace qvn {

std::atomic<uint32_t> PrimaryDeviceApi{0};
std::atomic<uint32_t> EffectiveDeviceApi{0};
std::atomic<int32_t> D3D11ProvidersArmed{0};
std::atomic<int32_t> VulkanProvidersArmed{0};
std::atomic<uint32_t> AddonInitState{0};
std::atomic<uint32_t> ObservedBackBufferWidth{0};
std::atomic<uint32_t> ObservedBackBufferHeight{0};

namespace {
std::atomic<uint64_t> g_last_binding_id{0};

// The process locks exist from the start, as the module's DLL attach makes them.
struct ProcessLocksAtLoad {
  ProcessLocksAtLoad() { CreateProcessLocks(); }
} g_process_locks_at_load;
}  // namespace

void CanonicalizeNgxFeature(uint32_t provider_slot, void*, int32_t feature_type, const void* handle) {
  // A null handle registers nothing and leaves the last id as it was.
  if (handle == nullptr) return;
  FeatureBindingRequest request{};
  // Provider numbers start at one: slot 0 becomes provider 1.
  request.provider_number = provider_slot + 1;
  request.handle = handle;
  request.feature_type = feature_type;
  request.thread = GetCurrentThreadId();
  // Zero is what gets published if registration writes no id.
  uint64_t id = 0;
  EnterCriticalSection(&CanonicalRegistryLock);
  RegisterFeatureBinding(ProcessCanonicalRegistry, request, &id);
  LeaveCriticalSection(&CanonicalRegistryLock);
  g_last_binding_id.store(id);
}

// The device front-end: the raw device is its own key.
const void* CanonicalizeD3D12Device(const void*, void* raw_device, uint32_t, uint64_t* out_id) {
  if (out_id != nullptr) *out_id = 0;
  return raw_device;
}

}  // namespace qvn

namespace qvntest {
uint64_t LastStubBindingId() { return qvn::g_last_binding_id.load(); }
}  // namespace qvntest
