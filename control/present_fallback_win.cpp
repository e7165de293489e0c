// The Present fallback route on a Direct3D 12 swapchain. Every way out of the route, an exception
// passing through included, runs the route's exit once: the thread's current command list back,
// the GpuLock depth and the lock given back, and EndPresentFallbackScope.
#include "control/present_fallback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "control/graph_rebuild.h"
#include "control/frame_generation_transition.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "control/present_route_instance.h"
#include "control/owned_parameters_win.h"
#include "control/streamline/streamline.h"
#include "gpu/codec/codec_vocabulary.h"
#include "gpu/resource_checks/resource_checks.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/video_status_mapping.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/canonical/present_evidence.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/submission/teardown_inputs.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/parameter_map.h"
#include "ngx/runtime/feature18_runtime.h"
#include "ngx/thunks/gpu_lock.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Offers neural work to a back buffer about to be presented, in one pass over a Route record that
// holds all that must be undone. Ordered gates read the display epoch, the guide snapshot and the
// module's flags without GpuLock; past them the device, shape and colour checks lead into the
// locked part. There the shared instance is created on one Present and evaluated on later ones,
// between an encode and a decode with copy-back. GPU and host calls go through a service table.
// The counters here feed the log limits, and the epoch words keep one epoch from being worked on
// twice.
PresentFallbackCountersRecord PresentFallbackCounters{};
std::atomic<uint64_t> LastConsumedGuideSequence{0};
std::atomic<uint32_t> LastPresentFallbackSkip{0};

namespace {

// These are compared with HostDeviceApi of the identity's device. Any other value, and the 0 used
// for a null device, ends at the api-unsupported gate if no earlier gate has ended the route.
constexpr uint32_t kHostApiD3D12 = 0xc000;
constexpr uint32_t kHostApiD3D11 = 0xb000;
constexpr uint32_t kFeature18Id = 18;
constexpr uint32_t kCreateFlagHdr = 0x1;
// Negative as an HRESULT, so a decode or copy-back that was not reached fails the `>= 0` tests and
// the Present cannot count as a success.
constexpr HRESULT kNotRun = static_cast<HRESULT>(0x8000000A);

// Null selects the module's own table. The route, FinishRoute and EndPresentFallbackScope each
// read it afresh, so a test's table has to stay installed for the whole call or references taken
// through one table are released through another.
std::atomic<const PresentFallbackServices*> g_services{nullptr};
std::atomic<uint32_t> g_contract_changed_logged{0};

const PresentFallbackServices& Services() {
  const PresentFallbackServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? *s : ModulePresentFallbackServices();
}

// ---- The module's services ----

bool ModuleTakeGuide(struct PresentGuideSnapshot* out) {
  // The references are taken under the same lock as the copy; otherwise the owner of the snapshot
  // could drop its objects between the copy and the AddRef.
  EnterCriticalSection(&PresentGuideLock);
  *out = CurrentPresentGuide;
  // A sealed snapshot counts as held here and gets references too, although the route will refuse
  // it. The caller therefore has to release whenever this returns true, not just when the guide is
  // usable.
  const bool held = out->valid != 0 || out->sealed != 0;
  if (held) {
    AddRefGuarded(out->device);
    AddRefGuarded(out->guide_depth);
    AddRefGuarded(out->guide_motion);
  } else {
    *out = {};
  }
  LeaveCriticalSection(&PresentGuideLock);
  return held;
}

// Null is accepted, and EndPresentFallbackScope depends on that: it releases all three guide
// pointers even when no guide was taken. A replacement table must accept null as well.
void ModuleRelease(IUnknown* object) {
  if (object != nullptr) GuardedInvoke([&] { object->Release(); });
}

// Gives null for a null queue, a queue without an immediate list, or a fault in the host call. The
// native list is borrowed: no reference is added, and the route releases none.
ID3D12GraphicsCommandList* ModuleImmediateList(hostabi::command_queue* queue) {
  ID3D12GraphicsCommandList* native = nullptr;
  if (queue == nullptr) return nullptr;
  GuardedInvoke([&] {
    hostabi::command_list* list = queue->get_immediate_command_list();
    if (list != nullptr) native = reinterpret_cast<ID3D12GraphicsCommandList*>(list->get_native());
  });
  return native;
}

ID3D12CommandQueue* ModuleNativeQueue(hostabi::command_queue* queue) {
  ID3D12CommandQueue* native = nullptr;
  if (queue != nullptr) GuardedInvoke([&] { native = reinterpret_cast<ID3D12CommandQueue*>(queue->get_native()); });
  return native;
}

void ModuleFlush(hostabi::command_queue* queue) {
  if (queue != nullptr) GuardedInvoke([&] { queue->flush_immediate_command_list(); });
}

// The index is read in the same guarded call that uses it. The handle starts at zero, so a host
// that fills in nothing yields null, which the endpoint check rejects. The route does not release
// the returned resource.
ID3D12Resource* ModuleBackBuffer(hostabi::swapchain* swapchain) {
  hostabi::resource buffer{};
  if (swapchain == nullptr) return nullptr;
  if (!GuardedInvoke([&] { swapchain->get_back_buffer(&buffer, swapchain->get_current_back_buffer_index()); })) {
    return nullptr;
  }
  return reinterpret_cast<ID3D12Resource*>(buffer.handle);
}

// GetDevice adds a reference, which the caller must release. `hr` starts as a failure and a fault
// returns null, so a pointer comes back only after a call that completed and succeeded.
ID3D12Device* ModuleResourceDevice(ID3D12Resource* resource) {
  ID3D12Device* device = nullptr;
  HRESULT hr = E_FAIL;
  if (resource == nullptr ||
      !GuardedInvoke([&] { hr = resource->GetDevice(IID_ID3D12Device, reinterpret_cast<void**>(&device)); })) {
    return nullptr;
  }
  return SUCCEEDED(hr) ? device : nullptr;
}

bool ModuleDescribe(ID3D12Resource* resource, D3D12_RESOURCE_DESC* out) { return ReadDesc(resource, out); }

// Two nulls are not the same object here. The endpoint check relies on it: a missing guide device
// or back-buffer device is rejected instead of matching another missing one.
bool ModuleSameObject(const void* a, const void* b) {
  return a != nullptr && b != nullptr && IsSameUnderlyingObject(const_cast<void*>(a), const_cast<void*>(b));
}

NativeFrameGenerationPresence ModulePresence() { return ReportNativeFrameGenerationPresence(false); }

// Each proof depends on its own pointer, so a null queue does not keep the list's proof from being
// installed.
void ModuleInstallProofs(ID3D12CommandQueue* queue, ID3D12GraphicsCommandList* list) {
  if (queue != nullptr) InstallExecuteCommandListsProof(queue);
  if (list != nullptr) InstallCommandListResetProof(list);
}

Fp16Codec* ModuleAcquireCodec(ID3D12Device* device, ID3D12Resource* back_buffer, uint32_t width, uint32_t height,
                              uint32_t percent) {
  // The neural frame's acquisition: the cache's codec, registered for the pair engine.
  return ModuleNeuralFrameServices().acquire_codec(device, back_buffer, kCodecRoleInput, width, height, false,
                                                   percent, 0, 0);
}

NeuralCodecFacts ModuleDescribeCodec(const Fp16Codec* codec) { return ModuleNeuralFrameServices().describe_codec(codec); }

// The codec is passed for both codec arguments, because the route has a single codec that takes
// the back buffer in and writes the result back to it.
bool ModulePopulate(const Fp16Codec* codec, const NVSDK_NGX_Parameter* game, const NativeEvaluateCapture* capture,
                    uint32_t create_flags) {
  return PopulateOwnedFeature18Parameters(codec, codec, game, capture, 1, 1, create_flags, 0, 1);
}

NVSDK_NGX_Result ModuleCreatePair(ID3D12GraphicsCommandList* list, NVSDK_NGX_Parameter* parameters,
                                  NVSDK_NGX_Handle** out_handle) {
  return CreateFeaturePair(list, kFeature18Id, parameters, out_handle);
}

// The evaluate function takes part of its context from the thread. The route must already have
// swapped in its command list and pointed the nested slots at its own words, through which the
// pass count and the fractional output come back.
IsolatedCallResult ModuleEvaluate(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                  const NVSDK_NGX_Parameter* parameters) {
  return CallIsolatedEvaluateFeature(&EvaluatePairFromThreadContext, list, handle, parameters, nullptr);
}

// `before` has to be the state the resource is really in at that point of the list, as Direct3D 12
// does not look it up. A fault in the call is swallowed, so the caller carries on as if the
// barrier had been recorded.
void ModuleTransition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                      D3D12_RESOURCE_STATES after) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = resource;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = before;
  barrier.Transition.StateAfter = after;
  GuardedInvoke([&] { list->ResourceBarrier(1, &barrier); });
}

HRESULT ModuleEncode(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* back_buffer,
                     const CodecEncodeParameters& p) {
  return codec->EncodeWhole(list, back_buffer, p);
}
HRESULT ModuleEnsureCleanVelm(Fp16Codec* codec) { return codec->EnsureCleanVelmPipeline(); }
HRESULT ModuleDecode(Fp16Codec* codec, ID3D12GraphicsCommandList* list, const CodecDecodeParameters& p) {
  return codec->DecodeOwned(list, p);
}
HRESULT ModuleCopyBack(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* back_buffer) {
  return codec->CopyDecodedToInput(list, back_buffer);
}

// Filled by position, so the order must follow the members of PresentFallbackServices. A member
// added to the struct without an entry at the same place here shifts the rest or, at the end,
// stays null.
const PresentFallbackServices kModuleServices{
    &ModuleTakeGuide,     &ModuleRelease,         &ModuleImmediateList,   &ModuleNativeQueue,
    &ModuleFlush,         &ModuleBackBuffer,      &ModuleResourceDevice,  &ModuleDescribe,
    &ModuleSameObject,    &ModulePresence,        &ModuleInstallProofs,   &EnsureFeature18Runtime,
    &OwnedFeature18Parameters, &ModuleAcquireCodec, &ModuleDescribeCodec, &ModulePopulate,
    &ModuleCreatePair,    &ModuleEvaluate,        &ModuleTransition,      &ModuleEncode,
    &ModuleEnsureCleanVelm, &ModuleDecode,        &ModuleCopyBack,
};

// The live instance counts for the quiescence proofs (IsNeuralGraphLive, the teardown audit).
bool PresentInstanceLive() { return SharedPresentRouteInstance.load() != nullptr; }
// The constructor runs when the module loads. It reads the current inputs, changes one member and
// writes the whole record back, so inputs registered earlier by others are kept.
const struct PresentInstanceAtLoad {
  PresentInstanceAtLoad() {
    TeardownInputs inputs = CurrentTeardownInputs();
    inputs.present_route_instance = &PresentInstanceLive;
    SetTeardownInputs(inputs);
  }
} g_present_instance_at_load;

// ---- The route ----

// The display epoch's bits (the first epoch, before any finish_present, is -1): the words the
// epoch is compared with hold the same bits, so the first epoch is never mistaken for epoch 0.
uint64_t Epoch() { return static_cast<uint64_t>(DisplayEpoch.load(std::memory_order_acquire)); }

// The state of one Present. It is value-initialised by RunAutoPresentFallback, and each flag is
// raised once its step has been done, so FinishRoute can run after any step and undo just what was
// reached.
struct Route {
  hostabi::command_queue* queue;
  hostabi::swapchain* swapchain;
  const SwapchainIdentity* identity;
  // Owns the three guide references. The pointers in `guide` are the same objects without
  // references of their own, so they must not be used once the scope has ended.
  PresentFallbackScope scope;
  struct PresentGuideSnapshot guide;
  // False for a sealed snapshot, even though the scope then holds references. Use it to ask
  // whether the guide may be read, not whether something needs releasing.
  bool guide_held;
  // Read once at the start and used for each comparison and store, so the whole route speaks of
  // one epoch even if the counter moves meanwhile.
  uint64_t epoch;
  ID3D12GraphicsCommandList* list;
  ID3D12Resource* back_buffer;
  ID3D12Device* device;  // the identity's native device (no reference)
  bool gpu_entered;
  // The thread's lock depth from before this route entered GpuLock; it has meaning only while
  // `gpu_entered` is set.
  int32_t saved_depth;
  bool list_swapped;
  void* saved_list;
  // FinishRoute restores these whether or not they were pointed, and after an evaluation that
  // returned they are restored a second time, so Restore has to tolerate both.
  NestedPairSlots slots;
  // The back buffer is shader-readable on the immediate list and not yet presentable again.
  bool transitioned;
  bool finished;
};

// A readable flag counts only together with a barrier that was seen. If depth has readable set but
// no barrier seen, the guide is refused even when motion has both.
bool GuideStateSafe(const struct PresentGuideSnapshot& g) {
  return g.depth_barrier_seen && g.depth_readable && g.motion_barrier_seen && g.motion_readable;
}

void LogSkip(const Route& r, uint32_t reason, long count) {
  // The count covers all skips, the unlogged gates included. A long run of silent skips therefore
  // moves the count on and decides which of the logged skips gets a line.
  if (!FirstThenEvery(static_cast<uint32_t>(count), 6, 1200)) return;
  // Without a snapshot these fields are zero. With a sealed one they hold its real values, while
  // the line still says guide=no, because `guide_held` is false for it.
  const struct PresentGuideSnapshot& g = r.guide;
  WriteLogLine("Auto Present fallback skipped: reason=%s epoch=%lld source=%s guide=%s guideEpoch=%lld output=%ux%u "
               "expected=%ux%u depthReadable=%s motionReadable=%s guideBarriers=%ld",
               PresentFallbackSkipReasonName(reason), static_cast<long long>(r.epoch),
               r.guide_held ? FeedSourceName(g.source_kind) : "none", r.guide_held ? "yes" : "no",
               static_cast<long long>(g.epoch), r.identity->back_buffer_width, r.identity->back_buffer_height,
               g.output_width, g.output_height, g.depth_barrier_seen && g.depth_readable ? "yes" : "no",
               g.motion_barrier_seen && g.motion_readable ? "yes" : "no", static_cast<long>(g.barrier_count));
}

// One gate that ends the route: the skip counter, the reason, the line for the logged ones.
bool Skip(const Route& r, uint32_t reason, bool logged) {
  // Returns false so that a gate can end the route in one statement. Nothing is released here: the
  // caller's cleanup does that through FinishRoute.
  const long count = PresentFallbackCounters.skips.fetch_add(1) + 1;
  LastPresentFallbackSkip.store(reason);
  if (logged) LogSkip(r, reason, count);
  return false;
}

// 4. The exact application frame proof.
bool ProveExactApplicationFrame(const Route& r, ID3D12CommandQueue* native_queue) {
  const struct PresentGuideSnapshot& g = r.guide;
  // The total is read before the in-flight count and again after it. An evaluate that starts and
  // ends between the reads would leave the in-flight count at 0, but it changes the total and so
  // fails the proof.
  const uint64_t total = NativeEvaluateTotal.load();
  if (!g.streamline_matched || g.depth_lifecycle != 1 || g.motion_lifecycle != 1 || !g.quiet ||
      NativeEvaluateInFlight.load() != 0 || NativeEvaluateTotal.load() != total) {
    return false;
  }
  const ThreadState* thread = CurrentThreadState();
  const SwapchainIdentity& id = *r.identity;
  // The record this thread keeps of the current Present must name the same swapchain, device,
  // queue and epoch as the route. A record left from another swapchain or an earlier epoch fails
  // one of the comparisons.
  const bool present_record = thread->present_valid != 0 && thread->present_host_swapchain == r.swapchain &&
                              thread->present_native_swapchain != nullptr &&
                              reinterpret_cast<uint64_t>(thread->present_native_device) == id.native_device &&
                              thread->present_native_queue != nullptr &&
                              thread->present_native_queue == native_queue && thread->present_display_epoch == r.epoch;
  // Sequence 0 is refused because the consumed sequence starts at 0 and the later claim requires a
  // higher number. The guide's evaluate total must equal the total now, which shows that no
  // evaluate has been counted since the snapshot.
  return present_record && g.sequence != 0 &&
         (g.source_kind == kPresentSourceSuperResolution || g.source_kind == kPresentSourceRayReconstruction) &&
         g.epoch == static_cast<int64_t>(r.epoch) && g.native_evaluate_total == total;
}

// 33. Once, on every way out.
void FinishRoute(Route* r) {
  // Makes a second call do nothing, so the lock and the references cannot be given back twice.
  if (r->finished) return;
  r->finished = true;
  if (r->transitioned) {
    // Only an exception leaves the route here with the back buffer shader-readable.
    r->transitioned = false;
    const PresentFallbackServices& s = Services();
    // Guarded on its own: the recording has already failed once, and a second fault here must not
    // keep the slots, the command list, GpuLock and the references from being given back below.
    GuardedInvoke([&] {
      s.transition(r->list, r->back_buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                   D3D12_RESOURCE_STATE_PRESENT);
      s.flush_immediate(r->queue);
    });
  }
  r->slots.Restore();
  // The thread's earlier list goes back while GpuLock is still held, undoing the steps in the
  // reverse of their order.
  if (r->list_swapped) {
    RestoreThreadCommandListOnScopeExit(r->saved_list);
    r->list_swapped = false;
  }
  if (r->gpu_entered) {
    r->gpu_entered = false;
    // Unwinds to the saved depth instead of leaving once, so entries that a nested call left
    // behind when an exception cut it short are given back too. With a saved depth of 0 the thread
    // ends up not holding the lock.
    UnwindGpuLockToDepth(CurrentThreadState(), r->saved_depth);
  }
  // Last, so the guide's device and textures keep their references until recording is over and the
  // lock is given back. It also runs when a gate ended the route early, since the guide is taken
  // before the gates.
  EndPresentFallbackScope(&r->scope);
}

const char* DomainName(uint32_t domain) { return TransferSettingName(domain); }

// Called at creation and when the colour contract changes, both under GpuLock. The values stored
// are the ones the next Present is compared with.
void StoreColorContract(PresentRouteInstance& instance, const SwapchainColorContract& contract, uint32_t domain) {
  instance.output_contract_native = static_cast<int32_t>(contract.encoding);
  instance.output_contract_diffuse_white = contract.diffuse_white;
  instance.correction_domain = domain;
}

// Steps 1 to 32 (the D3D12 branch); every return goes through FinishRoute.
bool RunRouteSteps(Route* r) {
  // True is returned from one place, after the decoded result has been copied into the back
  // buffer. Creating the instance also returns false, because that Present still shows the native
  // frame.
  const PresentFallbackServices& s = Services();
  const SwapchainIdentity& id = *r->identity;

  // 1. The epoch and the guide with its references.
  r->epoch = Epoch();
  struct PresentGuideSnapshot& g = r->guide;
  if (s.take_guide(&g)) {
    // Handed to the scope at once, before any gate can return, and for a sealed snapshot as well.
    r->scope.guide_device = g.device;
    r->scope.guide_depth = g.guide_depth;
    r->scope.guide_motion = g.guide_motion;
  }
  r->guide_held = g.valid != 0 && g.sealed == 0;

  // 2. The host device's API; on Direct3D 12 the queue's immediate list.
  const uint32_t api = id.host_device != nullptr ? static_cast<uint32_t>(HostDeviceApi(id.host_device)) : 0u;
  const bool d3d12 = api == kHostApiD3D12, d3d11 = api == kHostApiD3D11;
  ID3D12CommandQueue* native_queue = nullptr;
  // The list and queue are fetched for Direct3D 12 alone, since the services cast the host's
  // native pointers to Direct3D 12 types.
  if (d3d12) {
    r->list = s.immediate_list(r->queue);
    native_queue = s.native_queue(r->queue);
  }

  // 3. The conditions.
  const bool ready = NeuralPipelineArmed.load() != 0 && LatchedCompetingProvider.load() == 0;
  const bool automatic = ReadPlacementMode() == kPlacementModeAuto;
  const uint32_t native_w = LastNativeDlssContract.output_width.load();
  const uint32_t native_h = LastNativeDlssContract.output_height.load();
  // The back buffer must be exactly the size of the last native DLSS output. With an output of
  // 2560x1440 and a back buffer of 3840x2160 this is false, and so it is while either recorded
  // size is still 0.
  const bool final_output = native_w > 0 && native_h > 0 && native_w == id.back_buffer_width &&
                            native_h == id.back_buffer_height;
  const NativeFrameGenerationPresence presence = s.frame_generation_presence();
  const bool exact_required = presence.exact_application_frame_required != 0;
  const bool fg_transition = FrameGenerationTransition.state.load() != kFrameGenerationIdle;
  const bool fg_resume_pending = FrameGenerationOffResumePending.load() != 0;
  const bool native_succeeded = LastNeuralSuccessEpoch.load() == r->epoch;
  // This route also writes the epoch word at creation and before encoding. A second Present in the
  // same epoch therefore stops at this gate, whatever became of the first attempt.
  const bool native_recorded = LastNeuralDispatchEpoch.load() == r->epoch;
  const bool guide_seen = r->guide_held || g.sealed != 0;
  // True without a held guide, so that a missing or sealed guide is reported by its own gate and
  // not as an unsuitable source.
  const bool eligible = !r->guide_held || g.source_kind == kPresentSourceSuperResolution ||
                        g.source_kind == kPresentSourceRayReconstruction;
  // The cast keeps the bits, so the first epoch matches as well: -1 is held as 0xFFFFFFFFFFFFFFFF
  // and becomes -1 again for the comparison with the snapshot.
  const bool epoch_matches = r->guide_held && g.epoch == static_cast<int64_t>(r->epoch);
  const bool state_safe = r->guide_held && GuideStateSafe(g);
  const bool cross_api = d3d11 && r->guide_held && g.d3d11_ingress != 0 && g.device != nullptr;
  const bool extent_matches =
      r->guide_held && g.output_width == id.back_buffer_width && g.output_height == id.back_buffer_height;
  // Direct3D 11 counts as available here because its route ends at the endpoint step, before any
  // list is used.
  const bool queue_available = (d3d12 && r->queue != nullptr && r->list != nullptr) || d3d11;

  // 4.
  const bool exact_proven = exact_required && d3d12 && r->guide_held && ProveExactApplicationFrame(*r, native_queue);

  // 5. and 6. The gates in order.
  if (!ready) return Skip(*r, kPresentSkipDisabled, false);
  // The first gate that fails decides the recorded reason, so moving a gate changes what is
  // reported. Later gates also rely on earlier ones having passed.
  if (!automatic) return Skip(*r, kPresentSkipNotAuto, false);
  if (!final_output) return Skip(*r, kPresentSkipNotFinalOutput, false);
  // When the exact application frame is required, active frame generation stops the route unless
  // the proof succeeded. When it is not required, the proof is neither made nor asked for.
  if (exact_required && !exact_proven) return Skip(*r, kPresentSkipFrameGenerationActive, false);
  if (fg_transition) return Skip(*r, kPresentSkipFrameGenerationTransition, false);
  if (fg_resume_pending) return Skip(*r, kPresentSkipFrameGenerationResumePending, false);
  if (native_succeeded) return Skip(*r, kPresentSkipNativeNeuralSucceeded, false);
  if (native_recorded) return Skip(*r, kPresentSkipNativeNeuralRecorded, false);
  if (!guide_seen) return Skip(*r, kPresentSkipGuideUnavailable, false);
  // The gate before this one let through a guide that is either usable or sealed. Past this line
  // it is neither missing nor sealed, so the gates below can read its fields.
  if (g.sealed != 0) return Skip(*r, kPresentSkipGuideAmbiguous, true);
  if (!eligible) return Skip(*r, kPresentSkipSourceNotEligible, true);
  if (!epoch_matches) return Skip(*r, kPresentSkipGuideEpochMismatch, false);
  if (!state_safe) return Skip(*r, kPresentSkipGuideStateUnsafe, true);
  if (!d3d12 && !d3d11) return Skip(*r, kPresentSkipApiUnsupported, true);
  if (d3d11 && !cross_api) return Skip(*r, kPresentSkipCrossApiEndpointUnavailable, true);
  if (!extent_matches) return Skip(*r, kPresentSkipOutputExtentMismatch, true);
  if (d3d12 && !queue_available) return Skip(*r, kPresentSkipQueueUnavailable, false);
  // Stored before the remaining checks. An ending after this point leaves the reason at ready;
  // look for it in the failure and colour-space counters or in the log, though some endings leave
  // no trace there either.
  LastPresentFallbackSkip.store(kPresentSkipReady);

  // 10. The Direct3D 11 endpoint (the shared Direct3D 12 endpoint) is not part of the module.
  if (!d3d12) return false;

  // 8. and 9. The back buffer and the Direct3D 12 endpoint.
  r->back_buffer = s.current_back_buffer(r->swapchain);
  // Taken from the identity without a reference, while `buffer_device` below does hold one and
  // must be released on both the rejected and the accepted path.
  r->device = reinterpret_cast<ID3D12Device*>(static_cast<uintptr_t>(id.native_device));
  ID3D12Device* buffer_device = r->back_buffer != nullptr ? s.resource_device(r->back_buffer) : nullptr;
  // The list's commands will use the guide textures and the back buffer together, and Direct3D 12
  // objects work only with the device that made them. Both devices are therefore compared with the
  // swapchain's device.
  const bool endpoint = r->list != nullptr && r->back_buffer != nullptr && r->device != nullptr &&
                        s.same_object(g.device, r->device) && s.same_object(buffer_device, r->device);
  if (!endpoint) {
    if (buffer_device != nullptr) s.release(buffer_device);
    const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 6, 600)) {
      WriteLogLine("Auto Present fallback endpoint rejected: count=%ld api=D3D12 list=%p backbuffer=%p device=%p "
                   "guideDevice=%p; native presentation preserved",
                   n, static_cast<void*>(r->list), static_cast<void*>(r->back_buffer), static_cast<void*>(r->device),
                   static_cast<void*>(g.device));
    }
    return false;
  }

  // 11. The back buffer's shape and device.
  D3D12_RESOURCE_DESC desc{};
  // The resource itself is asked for its size, since the identity was read earlier and may
  // describe buffers from before a resize. An array, a mip chain or a multisampled buffer also
  // leaves the frame native.
  const bool shaped = s.describe(r->back_buffer, &desc) && desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D &&
                      desc.Width == id.back_buffer_width && desc.Height == id.back_buffer_height &&
                      desc.DepthOrArraySize == 1 && desc.MipLevels == 1 && desc.SampleDesc.Count == 1;
  const bool same_device = s.same_object(buffer_device, g.device);
  // Released before the result is tested, so both outcomes give the reference back.
  s.release(buffer_device);
  if (!shaped || !same_device) return false;

  // 12. The colour contract of the swapchain.
  const SwapchainColorContract contract = SwapchainColorContractOf(id.color_space_known != 0, id.dxgi_color_space);
  if (!contract.valid) {
    const long n = PresentFallbackCounters.color_space_warnings.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 4, 600)) {
      WriteLogLine("CP105 Present colour space unknown/unsupported; native frame preserved rather than applying the "
                   "legacy colour guess");
    }
    return false;
  }

  // 13. The correction domain.
  const int32_t configured = LoadLiveInt(LiveSettings.neural_correction_domain);
  // Values 1 to 3 are taken as configured and anything else becomes 0, which selects linear on the
  // next line. A setting of 2 stays 2; -1 or 7 ends up as linear. The log shows both the requested
  // and the resulting domain.
  const uint32_t requested = configured >= 1 && configured <= 3 ? static_cast<uint32_t>(configured) : 0u;
  const uint32_t domain = requested != 0 ? requested : kTransferLinear;

  // 14. GpuLock.
  const long attempt = PresentFallbackCounters.attempts.fetch_add(1) + 1;
  ServicePassCountRequest();
  // Must be read before EnterGpuLock. Read afterwards, it would include this route's own entry,
  // and the unwind in FinishRoute would leave the lock held.
  r->saved_depth = CurrentThreadState()->gpu_lock_depth;
  EnterGpuLock();
  r->gpu_entered = true;

  // 15. One snapshot serves at most one Present that needs the exact application frame.
  if (exact_required) {
    // Asked again because an evaluate may have begun or finished since the proof was made, for
    // instance while this thread waited for GpuLock.
    if (NativeEvaluateInFlight.load() != 0 || NativeEvaluateTotal.load() != g.native_evaluate_total) return false;
    uint64_t consumed = LastConsumedGuideSequence.load();
    do {
      // Claims the sequence, and a failed exchange reloads `consumed` so the test runs again. With
      // 41 consumed, a snapshot of 42 stores 42 and goes on; another Present with 42 stops here.
      // The claim is not given back if a later step fails, so that snapshot is not used for a
      // second try.
      if (g.sequence <= consumed) return false;
    } while (!LastConsumedGuideSequence.compare_exchange_weak(consumed, g.sequence));
  }

  // 16. The feature-18 runtime.
  if (!s.ensure_runtime(static_cast<intptr_t>(g.hook_slot), true, r->list)) {
    if (FirstThenEvery(static_cast<uint32_t>(attempt), 4, 600)) {
      WriteLogLine("Auto Present fallback could not resolve Feature-18 runtime: attempt=%ld hookSlot=%zu; native "
                   "presentation preserved",
                   attempt, g.hook_slot);
    }
    return false;
  }

  // 17. The codec of the back buffer.
  const uint32_t work =
      static_cast<uint32_t>(std::clamp<int32_t>(LoadLiveInt(LiveSettings.neural_work_percent), 10, 150));
  // `work` lies between 10 and 150: a setting of 5 asks for 10 percent and one of 200 asks for
  // 150.
  Fp16Codec* codec = s.acquire_codec(r->device, r->back_buffer, id.back_buffer_width, id.back_buffer_height, work);
  if (codec == nullptr) {
    const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 6, 600)) {
      WriteLogLine("Auto Present fallback codec unavailable: count=%ld output=%ux%u format=%u work=%u%%; native "
                   "presentation preserved",
                   n, id.back_buffer_width, id.back_buffer_height, static_cast<unsigned>(desc.Format), work);
    }
    return false;
  }
  const NeuralCodecFacts facts = s.describe_codec(codec);

  // 18. The instance's contract.
  PresentRouteInstance& instance = SharedFeature18Instance;
  const int64_t route_key = static_cast<int64_t>(g.hook_slot);
  // A handle decides between the two uses of this Present: with one the instance is evaluated,
  // without one it is created and evaluated on a later Present.
  const bool live = instance.handle != nullptr;
  if (live) {
    if (!PresentGraphContractMatches(r->device, route_key, id.back_buffer_width, id.back_buffer_height, work,
                                     g.native_create_flags, 0)) {
      if (g_contract_changed_logged.exchange(1) == 0) {
        WriteLogLine("Auto Present fallback contract changed while its bounded Feature-18 graph is live; this frame "
                     "remains native and a normal fenced structural refresh/restart is required");
      }
      // The instance is rebuilt for the new contract (a resized swapchain, another work scale):
      // one fenced rebuild releases it, and the next Present creates it again.
      WriteLogLine("Auto Present fallback requested a fenced Feature-18 rebuild: output=%ux%u work=%u%% -> "
                   "output=%ux%u work=%u%%; native presentation preserved until the release",
                   instance.placement_width, instance.placement_height, instance.work_percent, id.back_buffer_width,
                   id.back_buffer_height, work);
      // The live instance is left untouched, because commands already recorded may still use it.
      // The request is repeated on each Present that arrives here with the mismatch, and those
      // frames stay native.
      RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
      return false;
    }
    // Colour values are not part of the graph's contract, so a change needs a history reset and no
    // rebuild. Going from the SDR contract with white 100 to the PQ one with 250 differs in both
    // encoding and white; the 0.01 tolerance ignores float noise.
    if (instance.output_contract_native != static_cast<int32_t>(contract.encoding) ||
        std::fabs(instance.output_contract_diffuse_white - contract.diffuse_white) >= 0.01f ||
        instance.correction_domain != domain) {
      WriteLogLine("Auto Present color contract changed: %s/%.1f -> %s/%.1f; Feature-18 history resets once while the "
                   "native swapchain resource remains authoritative",
                   ColorSpaceName(static_cast<uint32_t>(instance.output_contract_native)),
                   static_cast<double>(instance.output_contract_diffuse_white), ColorSpaceName(contract.encoding),
                   static_cast<double>(contract.diffuse_white));
      StoreColorContract(instance, contract, domain);
      PresentRouteHistoryResetRequest.store(1);
    }
  } else if (instance.create_failed != 0) {
    // Creation that failed for this contract is not tried again on every Present. As soon as one
    // of these values differs, for example after a resize, the record is cleared and creation gets
    // another chance.
    const bool same = instance.device == r->device && instance.route_key == route_key &&
                      instance.placement_width == id.back_buffer_width &&
                      instance.placement_height == id.back_buffer_height && instance.work_percent == facts.percent &&
                      instance.create_flags == g.native_create_flags && instance.endpoint == 0;
    if (same) return false;
    instance = PresentRouteInstance{};
  }

  // 19. The capture of the owned parameters, and the local game parameters.
  NativeEvaluateCapture capture{};
  // Input and output are the same resource, since the result replaces the picture in place. The
  // codec's own textures lie between the two uses.
  capture.color = r->back_buffer;
  capture.output = r->back_buffer;
  capture.depth = g.guide_depth;
  capture.motion = g.guide_motion;
  capture.render_width = g.render_width;
  capture.render_height = g.render_height;
  capture.output_width = id.back_buffer_width;
  capture.output_height = id.back_buffer_height;
  capture.quality = 0;
  capture.depth_base_x = g.depth_base_x;
  capture.depth_base_y = g.depth_base_y;
  capture.motion_base_x = g.motion_base_x;
  capture.motion_base_y = g.motion_base_y;
  capture.motion_width = g.motion_width;
  capture.motion_height = g.motion_height;
  capture.motion_scale_x = g.motion_scale_x;
  capture.motion_scale_y = g.motion_scale_y;
  capture.motion_scale_x_present = 1;
  capture.motion_scale_y_present = 1;
  capture.feeder_frame = 0;
  // Stands in for the game's parameters, as no game evaluate call is in progress at a Present. It
  // is needed for the populate call alone, and the cleanup deletes it even if that call raises an
  // exception.
  NgxParameterMap* game = new (std::nothrow) NgxParameterMap();
  if (game == nullptr) return false;
  bool populated = false;
  InvokeWithCleanup(
      [&] {
        game->SetI("Reset", PresentRouteHistoryResetRequest.load() != 0 ? 1 : 0);
        // 20. The owned parameters.
        populated = s.populate(codec, game, &capture, g.native_create_flags);
      },
      [&] { delete game; });
  if (!populated) return false;
  NVSDK_NGX_Parameter* owned = s.owned_parameters();
  // Set after the populate call so that its value does not override the one the live instance was
  // created with, which may be the 0 of the second creation attempt.
  if (live && owned != nullptr) ngxparam::SetUint(owned, "PerfQualityValue", instance.quality);
  // The nested pair calls find their command list through the thread. The previous one is kept so
  // that FinishRoute can put it back on every way out.
  SwapThreadCommandList(&r->saved_list, r->list, true);
  r->list_swapped = true;
  // Installed before the pair is created or evaluated, so the submission and Reset of the list can
  // be observed for the work recorded below.
  s.install_proofs(native_queue, r->list);

  // 21. to 23. Creation: the first Present of a contract only creates.
  if (!live) {
    // Written before the creation is tried, so a failure is remembered together with the contract
    // it belongs to and can be recognised on the next Present.
    instance.device = r->device;
    instance.route_key = route_key;
    instance.placement_width = id.back_buffer_width;
    instance.placement_height = id.back_buffer_height;
    instance.work_percent = facts.percent;
    instance.create_flags = g.native_create_flags;
    instance.endpoint = 0;
    NVSDK_NGX_Handle* handle = nullptr;
    NVSDK_NGX_Result result = s.create_pair(r->list, owned, &handle);
    // The handle decides about the second attempt, not the result code. The retry uses the same
    // parameters with quality 0, and its result replaces the first one in everything that follows.
    if (handle == nullptr) {
      if (owned != nullptr) ngxparam::SetUint(owned, "PerfQualityValue", 0);
      handle = nullptr;
      result = s.create_pair(r->list, owned, &handle);
      WriteLogLine("Auto Present Feature-18 compatibility fallback: quality=0 result=0x%08X %s handle=%p",
                   static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(handle));
    }
    Feature18Runtime.last_result.exchange(static_cast<uint32_t>(result));
    if (result == NVSDK_NGX_Result_Success && handle != nullptr) {
      uint32_t quality = 0;
      // Reads back the quality the successful attempt used: the populated value, or 0 after the
      // retry. Later Presents write this value into the parameters again.
      if (owned == nullptr || !ngxparam::GetUint(owned, "PerfQualityValue", &quality)) quality = 0;
      instance.handle = handle;
      instance.codec_work_width = facts.work_width;
      instance.codec_work_height = facts.work_height;
      instance.quality = quality;
      instance.upstream = 0;
      instance.create_failed = 0;
      StoreColorContract(instance, contract, domain);
      // A new instance has no history, so its first evaluation must start with a reset.
      PresentRouteHistoryResetRequest.store(1);
      NeuralGraphCreationCount.fetch_add(1);
      // From here on PresentInstanceLive answers true and the quiescence proofs take the instance
      // into account.
      SharedPresentRouteInstance.store(&instance);
      // Marks the epoch as used, so another Present within it stops at the native-recorded gate
      // and the first evaluation waits for a later epoch.
      LastNeuralDispatchEpoch.exchange(r->epoch);
      // Submits the creation commands now, ahead of any evaluation a later Present records.
      s.flush_immediate(r->queue);
      WriteLogLine("Auto Present Feature-18 created: neural=%p output=%ux%u work=%ux%u@%u%% hookSlot=%zu encoding=%s "
                   "diffuseWhite=%.1f colorReason=%s correctionDomain=%s requestedDomain=%s dxgiColorSpace=%s%u "
                   "endpoint=%s Feature18Quality=%s(%u); first evaluation deferred to the next same-contract frame",
                   static_cast<void*>(handle), id.back_buffer_width, id.back_buffer_height, facts.work_width,
                   facts.work_height, facts.percent, g.hook_slot, ColorSpaceName(contract.encoding),
                   static_cast<double>(contract.diffuse_white), contract.name, DomainName(domain),
                   DomainName(requested), "", static_cast<unsigned>(id.dxgi_color_space), "native-d3d12",
                   quality == 6 ? "RenoMaximum" : "CompatibilityFallback", quality);
      return false;
    }
    // Keeps the next Present with the same contract from repeating the creation.
    instance.create_failed = 1;
    const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
    WriteLogLine("Auto Present Feature-18 create failed: count=%ld result=0x%08X %s; native presentation preserved", n,
                 static_cast<unsigned>(result), GetNgxResultName(result));
    return false;
  }

  // 24. The evaluation's reset and settings.
  const bool reset_pending = PresentRouteHistoryResetRequest.load() != 0;
  if (reset_pending && owned != nullptr) {
    ngxparam::SetInt(owned, "Reset", 1);
    ngxparam::SetInt(owned, "DLSSNR.Reset", 1);
  }
  const NeuralFrameSettings k = ReadNeuralFrameSettings();
  // Uses the flags the instance was created with, so encode and decode agree with the live
  // feature.
  const bool hdr = IsHdrFloatFormat((instance.create_flags & kCreateFlagHdr) != 0, facts.view_format);

  // 25. The back buffer from presentable to shader-readable.
  s.transition(r->list, r->back_buffer, D3D12_RESOURCE_STATE_PRESENT, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  // Raised right after the barrier: from here an exception makes FinishRoute record the opposite
  // one, and each normal exit below must do that itself and clear the flag.
  r->transitioned = true;
  // Stored before encoding, so an attempt that fails still uses up the epoch and is not repeated
  // within it.
  LastNeuralDispatchEpoch.exchange(r->epoch);

  // 26. Encode.
  CodecEncodeParameters encode;
  // The HDR flag, exposure, encoding, white and domain must be the same values as in the decode
  // below, which reverses this step.
  encode.hdr = hdr;
  encode.paper_white_scale = k.paper_white;
  encode.adaptive_exposure = false;
  encode.pre_exposure = 1.0f;
  encode.source_encoding = contract.encoding;
  encode.diffuse_white = contract.diffuse_white;
  encode.correction_domain = domain;
  const HRESULT encoded = s.encode(codec, r->list, r->back_buffer, encode);
  if (encoded < 0) {
    // The barrier already recorded has to be undone even though nothing was evaluated, or the
    // buffer would be presented in the shader-readable state. A pending history reset is not
    // touched and applies to the next attempt.
    s.transition(r->list, r->back_buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                 D3D12_RESOURCE_STATE_PRESENT);
    r->transitioned = false;
    s.flush_immediate(r->queue);
    const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
    WriteLogLine("Auto Present encode failed: count=%ld result=0x%08lX %s; backbuffer restored and native presentation "
                 "preserved",
                 n, static_cast<unsigned long>(encoded), s.describe_codec(codec).status);
    return false;
  }

  // 27. The pass chain, with the thread's nested out-slots pointed at this Present's words.
  int32_t passes = 0;
  uint64_t fractional = 0;
  // Both words are locals of this function, so the thread must not keep pointing at them. They are
  // restored right after the call, or by FinishRoute if the call raises an exception.
  r->slots.Point(&fractional, &passes);
  const IsolatedCallResult evaluated = s.evaluate(r->list, instance.handle, owned);
  r->slots.Restore();
  const uint32_t ngx = IsolatedCallLow(evaluated);
  // Success clears the request and a failure keeps one that was pending. A failure without one
  // stores 0 here, but the failure path at the end sets it to 1, as it does when the evaluation
  // succeeds and decode or copy-back fails.
  PresentRouteHistoryResetRequest.store(ngx != NVSDK_NGX_Result_Success && reset_pending ? 1 : 0);
  Feature18Runtime.last_result.exchange(ngx);

  // 28. Decode and copy back.
  HRESULT decoded = kNotRun, copied = kNotRun;
  if (ngx == NVSDK_NGX_Result_Success) {
    PassBalance balance;
    // Works with the number of passes the chain reported, not the number that was asked for.
    ComputePassBalance(&balance, passes, facts.percent, k.clean_velm_enabled ? 1 : 0, k.cleanup_strength,
                       k.detail_retention);
    // Cleanup needs more than one pass: with `passes` at 1 it is off, whatever the strength.
    const bool cleanup = balance.cleanup_enabled && passes > 1 && balance.cleanup_strength > 0.0f;
    CodecDecodeParameters d;
    FillDecodeFromSettings(&d, k, balance, passes);
    d.hdr = hdr;
    d.neural_width = facts.work_width;
    d.neural_height = facts.work_height;
    d.adaptive_exposure = false;
    d.pre_exposure = 1.0f;
    d.source_encoding = contract.encoding;
    d.diffuse_white = contract.diffuse_white;
    d.correction_domain = domain;
    // The word carries a resource pointer as an integer. It starts at 0, so a chain that writes
    // nothing gives the decode a null source.
    d.fractional_source = reinterpret_cast<ID3D12Resource*>(static_cast<uintptr_t>(fractional));
    // Asks for the extra pipeline only when cleanup, sharpening or glow suppression is going to be
    // used.
    if (cleanup || d.auto_sharpen > 0.0f || d.glow_suppression > 0.0f) s.ensure_clean_velm(codec);
    decoded = s.decode(codec, r->list, d);
    // Copy-back is what puts the result into the back buffer, so a failed decode must not reach
    // it. The native picture then stays in place.
    if (decoded >= 0) copied = s.copy_back(codec, r->list, r->back_buffer);
  }

  // 29. and 30. Back to presentable, and the immediate list flushed.
  s.transition(r->list, r->back_buffer, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_PRESENT);
  // Cleared before the flush. If the flush raises an exception, FinishRoute must not record the
  // same barrier a second time on a buffer that is already presentable.
  r->transitioned = false;
  // If the evaluation failed, decode and copy-back still hold the negative not-run value, so all
  // three tests have to pass for the frame to count.
  const bool success = ngx == NVSDK_NGX_Result_Success && decoded >= 0 && copied >= 0;
  s.flush_immediate(r->queue);

  // 31. and 32. The outcome.
  if (success) {
    const long n = PresentFallbackCounters.successes.fetch_add(1) + 1;
    NeuralSuccessCount.fetch_add(1);
    // Stops further neural work at this route's gates for the rest of the epoch.
    LastNeuralSuccessEpoch.exchange(r->epoch);
    EffectivePlacement.store(kPlacementPresent);
    if (FirstThenEvery(static_cast<uint32_t>(n), 4, 600)) {
      WriteLogLine("Auto Present neural frame succeeded: count=%ld neural=%p epoch=%lld source=%s frame=%s%llu "
                   "output=%ux%u work=%ux%u@%u%% sourceFeature=%d encoding=%s diffuseWhite=%.1f CommonPresent=%s "
                   "passes=%ld endpoint=%s",
                   n, static_cast<void*>(instance.handle), static_cast<long long>(r->epoch),
                   FeedSourceName(g.source_kind), g.frame_identity_valid ? "id:" : "epoch:",
                   static_cast<unsigned long long>(g.frame_identity_valid ? g.frame_identity : g.epoch),
                   id.back_buffer_width, id.back_buffer_height, facts.work_width, facts.work_height, facts.percent,
                   static_cast<int>(g.feature_type), ColorSpaceName(contract.encoding),
                   static_cast<double>(contract.diffuse_white),
                   GetCommonPresentOrderName(ProcessPresentEvidence.state.load()), static_cast<long>(passes),
                   "native-d3d12");
    }
    return true;
  }
  const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
  if (FirstThenEvery(static_cast<uint32_t>(n), 8, 600)) {
    WriteLogLine("Auto Present neural frame failed: count=%ld ngx=0x%08X %s decode=0x%08lX commit=0x%08lX endpoint=%s "
                 "codec=%s; backbuffer state restored and native presentation preserved",
                 n, ngx, GetNgxResultName(ngx), static_cast<unsigned long>(decoded), static_cast<unsigned long>(copied),
                 "native-d3d12", s.describe_codec(codec).status);
  }
  // Whatever failed, the history may no longer match the pictures shown, so the next evaluation
  // starts again from a reset.
  PresentRouteHistoryResetRequest.store(1);
  return false;
}

}  // namespace

const char* PresentFallbackSkipReasonName(uint32_t reason) {
  // Indexed by the enum's value, so the names must stay in the order of PresentFallbackSkipReason
  // and a new reason needs its name at the same position.
  static const char* const kNames[] = {"ready",
                                       "disabled",
                                       "not-auto",
                                       "not-final-output",
                                       "fg-active",
                                       "fg-transition",
                                       "fg-resume-pending",
                                       "native-neural-succeeded",
                                       "native-neural-recorded",
                                       "guide-unavailable",
                                       "guide-ambiguous",
                                       "source-not-eligible",
                                       "guide-epoch-mismatch",
                                       "guide-state-unsafe",
                                       "api-unsupported",
                                       "cross-api-endpoint-unavailable",
                                       "output-extent-mismatch",
                                       "queue-unavailable"};
  // The bound comes from the array itself: 18 names accept 0 to 17, and 18 gives "unknown".
  return reason < sizeof kNames / sizeof kNames[0] ? kNames[reason] : "unknown";
}

SwapchainColorContract SwapchainColorContractOf(bool color_space_known, int32_t dxgi_color_space) {
  // An unknown space skips the switch, and an unlisted value such as 13 falls out of it; both
  // reach the invalid contract. The route then leaves the frame native instead of guessing an
  // encoding, since a wrong one would distort the whole picture.
  if (color_space_known) {
    switch (dxgi_color_space) {
      case 0:
        return {true, "swapchain-sdr-p709", kColorSpaceSrgbNonlinear, 100.0f};
      case 1:
        return {true, "swapchain-linear-scrgb", kColorSpaceLinearScrgb, 250.0f};
      case 12:
        return {true, "swapchain-bt2100-pq", kColorSpaceBt2100Pq, 250.0f};
      default:
        break;
    }
  }
  return {false, "swapchain-colorspace-unavailable", 0, 0.0f};
}

bool PresentGraphContractMatches(ID3D12Device* device, int64_t route_key, uint32_t output_width,
                                 uint32_t output_height, uint32_t work_percent, uint32_t create_flags,
                                 uint8_t endpoint) {
  // Colour values are left out on purpose of the comparison's use: the route answers a change in
  // them with a history reset, while a mismatch here leads to a fenced rebuild.
  const PresentRouteInstance& i = SharedFeature18Instance;
  return i.device == device && i.route_key == route_key && i.placement_width == output_width &&
         i.placement_height == output_height && i.work_percent == work_percent && i.create_flags == create_flags &&
         i.endpoint == endpoint && i.upstream == 0;
}

void EndPresentFallbackScope(PresentFallbackScope* scope) {
  // No endpoint section is opened on this branch; the flag stays for the Direct3D 11 one.
  scope->endpoint_section_open = false;
  const PresentFallbackServices& s = Services();
  ID3D12Device* device = scope->guide_device;
  ID3D12Resource* depth = scope->guide_depth;
  ID3D12Resource* motion = scope->guide_motion;
  // The pointers are cleared before anything is released, so a second call on the same scope finds
  // nulls and cannot drop a reference twice.
  scope->guide_device = nullptr;
  scope->guide_depth = nullptr;
  scope->guide_motion = nullptr;
  s.release(depth);
  s.release(motion);
  s.release(device);
}

bool RunAutoPresentFallback(hostabi::command_queue* queue, hostabi::swapchain* swapchain,
                            const SwapchainIdentity& identity) {
  // Zeroed, so that an early exit leaves each flag false and each pointer null for FinishRoute.
  Route r{};
  r.queue = queue;
  r.swapchain = swapchain;
  r.identity = &identity;
  bool served = false;
  SehFault fault;
  // An exception of the route's own recording ends it there: the back buffer is presented as the
  // game left it (the immediate list is flushed by the host with the Present).
  if (!GuardedInvoke([&] { InvokeWithCleanup([&] { served = RunRouteSteps(&r); }, [&] { FinishRoute(&r); }); },
                     &fault)) {
    // The inner call has already run FinishRoute by now, so only counting and logging are left.
    // The outer guard keeps the exception from reaching the host's present event.
    const long n = PresentFallbackCounters.failures.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 8, 600)) {
      WriteLogLine("Auto Present fallback raised exception 0x%08X; native presentation preserved (count=%ld)",
                   static_cast<unsigned>(fault.code), n);
    }
    // Needed because the steps may have returned true before the cleanup raised the exception; the
    // caller must not be told that the Present was served.
    served = false;
  }
  return served;
}

const PresentFallbackServices& ModulePresentFallbackServices() { return kModuleServices; }

void SetPresentFallbackServicesForTesting(const PresentFallbackServices* services) {
  // The release store pairs with the acquire load in Services, so a thread that sees the pointer
  // also sees the filled table.
  g_services.store(services, std::memory_order_release);
}

void ResetPresentFallbackForTesting() {
  PresentFallbackCounters.skips.store(0);
  PresentFallbackCounters.attempts.store(0);
  PresentFallbackCounters.successes.store(0);
  PresentFallbackCounters.failures.store(0);
  PresentFallbackCounters.color_space_warnings.store(0);
  LastConsumedGuideSequence.store(0);
  LastPresentFallbackSkip.store(0);
  g_contract_changed_logged.store(0);
  // Overwrites the record without releasing the feature behind its handle, and the shared pointer
  // is cleared next so that the quiescence proofs no longer count an instance.
  SharedFeature18Instance = PresentRouteInstance{};
  SharedPresentRouteInstance.store(nullptr);
  PresentRouteHistoryResetRequest.store(0);
}

}  // namespace qvn
