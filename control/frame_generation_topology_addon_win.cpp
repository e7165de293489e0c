// The add-on's platform of the Frame Generation topology transition: the module's critical
// sections, the host's swapchain identity, the captured Present source, the native Frame
// Generation report, the fenced release, the clock and the thread id.
#include "control/frame_generation_topology.h"

#include <windows.h>

#include "control/fenced_release.h"
#include "control/streamline/streamline.h"
#include "host/locks.h"
#include "intercept/canonical_frontends.h"
#include "intercept/submission/queue_quiescence_win.h"
#include "ngx/thunks/gpu_lock.h"

namespace qvn {

namespace {

// A critical section may be entered again by the thread that owns it. The destroy path depends on
// that, because it calls the arming function with this lock already held.
void EnterTransition() { EnterCriticalSection(&FrameGenerationTransitionLock); }
void LeaveTransition() { LeaveCriticalSection(&FrameGenerationTransitionLock); }
void EnterPresentOwner() { EnterCriticalSection(&PresentOwnerLock); }
void LeavePresentOwner() { LeaveCriticalSection(&PresentOwnerLock); }

// A failed query leaves the output untouched, so the empty snapshot prepared by the caller stands.
bool QueryIdentity(hostabi::swapchain* swapchain, PresentOwnerSnapshot* out) {
  SwapchainIdentity identity{};
  if (!QuerySwapchainIdentity(swapchain, &identity)) return false;
  *out = PresentOwnerSnapshot{identity.host_swapchain, identity.root_window, identity.host_device,
                              identity.native_device, identity.back_buffer_width, identity.back_buffer_height};
  return true;
}

// The destroy path calls this before it takes the transition lock.
bool NativeFrameGenerationAffected() { return ReportNativeFrameGenerationPresence(true).frame_generation_affected != 0; }

// Milliseconds since system start in 64 bits, so the wait arithmetic does not have to handle a
// wrap.
uint64_t Now() { return GetTickCount64(); }
// Windows may reuse an id after its thread ends, so it identifies an owner only together with the
// token.
uint32_t ThreadId() { return GetCurrentThreadId(); }

}  // namespace

void InstallTopologyTransitionPlatform() {
  // Starts out all null, so an entry left unassigned gets the neutral fallback. Enter and leave
  // entries must be set in pairs, or a lock would be taken and not released.
  TopologyTransitionPlatform platform{};
  platform.enter_transition_lock = &EnterTransition;
  platform.leave_transition_lock = &LeaveTransition;
  platform.enter_present_owner_lock = &EnterPresentOwner;
  platform.leave_present_owner_lock = &LeavePresentOwner;
  platform.enter_gpu_lock = &EnterGpuLock;
  platform.leave_gpu_lock = &LeaveGpuLock;
  platform.query_identity = &QueryIdentity;
  platform.matches_captured_present_source = &MatchesCapturedPresentSource;
  platform.native_frame_generation_affected = &NativeFrameGenerationAffected;
  platform.release_all_fenced = &ReleaseAllFeature18Fenced;
  platform.now_ms = &Now;
  platform.current_thread_id = &ThreadId;
  SetTopologyTransitionPlatform(platform);
}

}  // namespace qvn
