// The neural frame on the resolved output (the evaluate interceptor's last step after a genuine
// success). Every way out of the frame, an exception passing through included, runs the frame's
// exit once: the thread's current command list back, the list's state restored from the thunk's
// snapshot (when this frame captured it), the held device reference and the native-object scope
// given back.
#include "ngx/features/resolved_output_frame.h"

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "control/color_subrect_origin.h"
#include "control/feeder_interop.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "control/route_contracts.h"
#include "control/standalone_retry.h"
#include "gpu/codec/codec_constants.h"
#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec/codec_vocabulary.h"
#include "gpu/nr_interpolation/nr_interpolation.h"
#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/native_cadence_window.h"
#include "host/diagnostics/video_status_mapping.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/features/standalone_graph.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/runtime/feature18_runtime.h"
#include "control/owned_parameters_win.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Step 10 writes this word on both outcomes: the refusing status, or success. The mutation word
// below is written on a refusal alone, so after a later success it still holds the value of the
// last refused capture.
std::atomic<uint32_t> LastStateCaptureStatus{0};
std::atomic<uint32_t> LastStateCaptureMutation{0};
// Set at step 17 from DecideExposure. 0 means that no frame has got that far; 2 and 3 mean that a
// scene exposure was available, and 1 and 4 to 10 tell why none was used.
std::atomic<uint32_t> ExposureStatus{0};
// Set after a successful pass chain: 0 not requested, 1 wanted and its pipeline ready, 2 requested
// but the chain ran one pass or fewer, 3 wanted but the pipeline could not be made, 4 requested
// with several passes but the clamped values ask for nothing.
std::atomic<uint32_t> CleanVelmStatus{0};
std::atomic<uint32_t> LastRuntimeResult{0};
// No display epoch reaches the start value (the first epoch reads as all bits set): before any
// neural work the words name no epoch, the first ones included.
std::atomic<uint64_t> LastNeuralDispatchEpoch{~uint64_t{0} - 1};
// Takes the epoch that was read before the encode, and takes it after the decode succeeded. When
// the dispatch word names a newer epoch than this one, no frame dispatched in that epoch has
// finished yet.
std::atomic<uint64_t> LastNeuralSuccessEpoch{~uint64_t{0} - 1};
std::atomic<uint32_t> LastEpochOutcome{0};
std::atomic<int32_t> LayeredEvaluationExceptionCount{0};
std::atomic<uint32_t> PairQuarantineState{0};
std::atomic<PresentGuideSnapshotFn> PresentGuideSnapshot{nullptr};

namespace {

std::atomic<uint32_t> g_fault{0};
std::atomic<const NeuralFrameServices*> g_services{nullptr};

// The decode result of a frame whose chain did not succeed. It is negative as an HRESULT, so step
// 23's test of the decode alone catches a failed chain as well.
constexpr HRESULT kNotDecoded = static_cast<HRESULT>(0x8000000A);
constexpr HRESULT kFaultResult = E_FAIL;
// The two create-flag bits the frame reads from the record. The HDR bit alone does not select the
// HDR path: DescribeColor also asks for a float format of the real output.
constexpr uint32_t kCreateFlagHdr = 0x1;
constexpr uint32_t kCreateFlagAutoExposure = 0x40;

std::atomic<int32_t> g_guard_install_failures{0};
// One counter for each status below 32, so that a frequent refusal reason does not use up the log
// lines of a rare one.
std::atomic<int32_t> g_capture_skips[32];
std::atomic<uint32_t> g_clean_velm_unavailable_logged{0};
std::atomic<int32_t> g_frame_faults{0};

NeuralFrameFault CurrentFault() { return static_cast<NeuralFrameFault>(g_fault.load(std::memory_order_relaxed)); }

// A negative display epoch reads as 0, so 0 is a real value here and cannot mean "none".
// IdentifyFrame treats the same negative value differently: it leaves the frame's epoch unset.
uint64_t CurrentEpoch() {
  const int64_t epoch = DisplayEpoch.load(std::memory_order_acquire);
  return epoch < 0 ? 0 : static_cast<uint64_t>(epoch);
}

// ---- The module's services ----

NeuralCodecFacts DescribeModuleCodec(const Fp16Codec* codec) {
  // The numbers are copied at the time of the call. The failure paths therefore call
  // describe_codec again for the status text instead of using the facts taken before the encode.
  return NeuralCodecFacts{codec->work_width(),
                          codec->work_height(),
                          codec->percent(),
                          static_cast<uint32_t>(codec->native_format()),
                          static_cast<uint32_t>(codec->view_format()),
                          codec->status()};
}
// These small wrappers exist because the table holds plain function pointers, which a member
// function of the codec cannot fill.
HRESULT ModuleEncode(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                     const CodecEncodeParameters& p) {
  return codec->EncodeWholeFromUav(list, output, p);
}
HRESULT ModuleDecode(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* output,
                     const CodecDecodeParameters& p) {
  return codec->DecodeToExternalUav(list, output, p);
}
HRESULT ModuleEnsureCleanVelm(Fp16Codec* codec) { return codec->EnsureCleanVelmPipeline(); }
HRESULT ModuleCaptureExposure(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* exposure,
                              float scale, const void* owner) {
  return codec->CaptureExposure(list, exposure, scale, owner);
}
bool ModuleCapturedExposure(const Fp16Codec* codec, const void* owner, float* scale) {
  return codec->GetCapturedExposure(owner, scale);
}
void ModuleResetExposure(Fp16Codec* codec, const void* owner) { codec->ResetExposure(owner); }
// The cache's codec, registered as one of the program's live codecs so that the pair engine
// accepts it from the private parameters (the cache unregisters the codecs it destroys).
Fp16Codec* ModuleAcquireCodec(ID3D12Device* device, ID3D12Resource* resource, CodecRole role, uint32_t residual_width,
                              uint32_t residual_height, bool owner_carrier, uint32_t percent, uint32_t active_width,
                              uint32_t active_height) {
  // A null result can mean that the cache had no codec to give or that the registration failed. In
  // the second case the codec is not destroyed here; it stays with the cache.
  Fp16Codec* codec = AcquireStandaloneCodec(device, resource, role, residual_width, residual_height, owner_carrier,
                                            percent, active_width, active_height);
  if (codec != nullptr &&
      !RegisterLiveCodec(codec, LiveCodecInfo{codec->IsReady(), codec->work_width(), codec->work_height()})) {
    return nullptr;  // a pair could not take it: no neural work on it
  }
  return codec;
}
// The registry forgets every codec the cache destroys (the fenced teardown empties the cache).
const struct CodecRegistryAtLoad {
  // Set while the static objects are constructed, so no start-up call has to remember it. Without
  // the observer the registry would keep the addresses of destroyed codecs, and the pair engine
  // could accept one.
  CodecRegistryAtLoad() { SetCodecDestroyObserver(&UnregisterLiveCodec); }
} g_codec_registry_at_load;
bool ModulePopulate(const Fp16Codec* codec, const Fp16Codec* again, const NVSDK_NGX_Parameter* game,
                    const NativeEvaluateCapture* capture, uint32_t creation, uint32_t visibility, uint32_t flags,
                    uint8_t upstream, uint8_t force_ui) {
  return PopulateOwnedFeature18Parameters(codec, again, game, capture, creation, visibility, flags, upstream, force_ui);
}

// The entries are positional and must follow the field order of NeuralFrameServices. A field added
// at the end of that struct without an entry here would still compile and would be a null pointer
// when the frame calls it.
const NeuralFrameServices kModuleServices{
    &CaptureCommandListState,       &RestoreStateOnScopeExit, &GetCommandListMutation,
    &InstallCommandListStateGuard,  &InstallCommandListResetProof,
    &EnsureFeature18Runtime,        &SwitchFeature18ToIsolatedRuntime,
    &ModuleAcquireCodec,            &ModulePopulate,
    &CreateFeaturePair,             &EvaluateWithNrInterpolation,
    &DescribeModuleCodec,           &ModuleEncode,
    &ModuleDecode,                  &ModuleEnsureCleanVelm,
    &ModuleCaptureExposure,         &ModuleCapturedExposure,
    &ModuleResetExposure,
};

// ---- Small readings ----

ResourceShape ShapeOf(ID3D12Resource* resource) {
  // Gives an all-zero shape for a null resource, when no describer is installed, and when the call
  // fails. The second reset drops whatever a failing call may have half filled, so callers can use
  // the result without a check.
  ResourceShape shape{};
  const DescribeResourceFn describe = ResourceDescriber.load();
  if (resource != nullptr && describe != nullptr && !describe(resource, &shape)) shape = ResourceShape{};
  return shape;
}

// A width that does not fit 32 bits becomes 0 instead of being cut off: 4294967297 gives 0, where
// a plain cast would give 1.
uint32_t Width32(const ResourceShape& shape) {
  return shape.width > 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(shape.width);
}

// Null stands for a missing resource, a lookup that is not installed or a lookup that found
// nothing. ProveCaptureEndpoint treats all three alike, as a device that cannot be proven.
ID3D12Device* DeviceOf(ID3D12Resource* resource) {
  const ResourceDeviceFn lookup = ResourceDeviceLookup.load();
  return resource != nullptr && lookup != nullptr ? lookup(resource) : nullptr;
}

// The frame's capability bits are computed from its fields, so they are stale after this call
// until ComputeNeuralFrameCapabilities runs again.
void ClearInput(UnifiedNeuralFrame& frame, FrameInput input) { frame.inputs[input] = GuideInput{}; }

// ---- The frame ----

struct Frame {
  const EvaluateCall* call;
  NativeFeatureRecord* record;
  // The interceptor's own capture is read but not changed. The frame works on the copy in capture
  // below, where step 7 may drop an exposure texture or a mask.
  const NativeEvaluateCapture* interceptor_capture;
  bool captured;
  NativeEvaluateCapture capture;
  NativeObjectScope scope;
  ID3D12GraphicsCommandList* list;
  // Its capture pointer is set to the capture member above, so a Frame must stay where it was
  // built: a copied or moved Frame would have a graph that points into the old one.
  StandaloneFrame graph;
  StateRestoreScope restore;
  // True from a successful state capture until the exit has restored it. While it is false the
  // snapshot was not filled by this frame and must not be written back to the list.
  bool restore_armed;
  bool list_swapped;
  void* saved_list;
  // The thread's nested out-slots. During step 20 they point at stack variables of RunFrameSteps,
  // so they have to be put back before those variables are gone.
  NestedPairSlots slots;
  bool finished;
};

// Runs at most once in a frame: at step 3 for an evaluate the interceptor captured, otherwise
// after acceptance at step 9. It needs the list and a filled capture.
void TakePresentGuideSnapshot(const Frame& f) {
  const PresentGuideSnapshotFn snapshot = PresentGuideSnapshot.load();
  if (snapshot != nullptr) {
    snapshot(f.call->slot, f.call->handle, f.record, &f.capture, f.list);
  }
}

// 24. and 25., once, on every way out.
void FinishFrame(Frame* f) {
  // The flag is set before any work, so a second call does nothing. The two armed flags below are
  // likewise cleared or tested singly, because a frame can end before its list was swapped or its
  // state captured.
  if (f->finished) return;
  f->finished = true;
  f->slots.Restore();
  if (f->list_swapped) {
    RestoreThreadCommandListOnScopeExit(f->saved_list);
    f->list_swapped = false;
  }
  if (f->restore_armed) {
    f->restore_armed = false;
    CurrentNeuralFrameServices().restore_state(&f->restore);
  }
  // The device and the scope go last: the list pointer came from that scope, and the state restore
  // before this still belongs to that list.
  ReleaseHeldDevice(&f->graph);
  CloseNativeObjectScope(&f->scope);
}

void LogSkippedContract(NativeFeatureRecord* record, const NativeEvaluateCapture& c, const char* pre,
                        const char* post) {
  // Reasons are compared by address, not by text, and the record keeps the pointers. The strings
  // must therefore outlive the record, as literals do. A changed reason is logged at once; an
  // unchanged one follows the rate limit on the record's skip count.
  const uint32_t k = ++record->skip_count;
  const bool changed = record->skip_reason_pre != pre || record->skip_reason_post != post;
  if (changed || FirstAndEvery(k, 600)) {
    const ResourceShape out = ShapeOf(c.output), depth = ShapeOf(c.depth), motion = ShapeOf(c.motion);
    WriteLogLine("standalone neural path skipped native contract #%u: pre=%s post=%s active=%ux%u->%ux%u quality=%u "
                 "bases=depth(%u,%u) motion(%u,%u) allocations=output(%ux%u) depth(%ux%u) motion(%ux%u); native "
                 "output remains active",
                 k, pre, post, c.render_width, c.render_height, c.output_width, c.output_height, c.quality,
                 c.depth_base_x, c.depth_base_y, c.motion_base_x, c.motion_base_y, Width32(out), out.height,
                 Width32(depth), depth.height, Width32(motion), motion.height);
  }
  record->skip_reason_pre = pre;
  record->skip_reason_post = post;
}

// 5. The frame identity of the copy, as the interceptor gives it to a captured evaluate.
void IdentifyFrame(Frame* f) {
  NativeEvaluateCapture& c = f->capture;
  UnifiedNeuralFrame& frame = c.frame;
  const int64_t epoch = DisplayEpoch.load(std::memory_order_acquire);
  // Without a valid epoch the fields keep what the capture holds.
  if (epoch >= 0) {
    frame.present_epoch = static_cast<uint64_t>(epoch);
    frame.present_epoch_present = 1;
  }
  FeederContractKeys keys{};
  // For a frame that is not from the feeder the keys stay zeroed, so the present test below fails
  // and the record's own evaluate epoch is tried.
  if (c.feeder_frame) ReadFeederContractKey(&keys, f->call->parameters, kFeederKeySourceFrameId);
  const FeederContractReading& source_frame = keys.keys[kFeederKeySourceFrameId];
  if (c.feeder_frame && source_frame.present) {
    // The feeder's source frame id comes first, the record's evaluate epoch second. When neither
    // exists, the frame id of the capture is left as it was, and the log at step 9 may then say
    // "present-only".
    frame.frame_id = source_frame.value;
    frame.frame_id_present = 1;
  } else if (f->record->evaluated_generation != 0 && f->record->evaluate_epoch != 0) {
    frame.frame_id = f->record->evaluate_epoch;
    frame.frame_id_present = 1;
  }
  frame.capabilities = ComputeNeuralFrameCapabilities(frame);
}

// 7. The endpoint identity of Color, Output and Depth against the list's device.
void ProveEndpoint(NativeEvaluateCapture* c, ID3D12Device* device) {
  // The last argument makes a bias mask subject to the device check whether or not it was
  // accepted.
  ProveCaptureEndpoint(c, device, {c->color, c->output, c->depth}, false);
}

// 10. A capture the state guard refused: the guard goes on a list it does not track yet.
void HandleRefusedCapture(Frame* f, StateGuardStatus status) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  // Read before a guard is installed below, so the published word describes the list as the
  // capture refused it.
  const uint32_t mutation = s.list_mutation(f->list);
  LastStateCaptureStatus.exchange(status);
  LastStateCaptureMutation.exchange(mutation);
  if (status == kStateGuardNotTracked) {
    // Even a successful install ends this frame without neural work. The guard has not seen what
    // was recorded into the list earlier, so its state could not be restored completely; a later
    // recording that it follows from the start can be captured.
    const uint64_t installed = s.install_state_guard(f->list);
    const StateGuardStatus install_status = StateGuardInstallStatus(installed);
    if (install_status == kStateGuardSuccess) {
      const bool reset_proof = s.install_reset_proof(f->list);
      WriteLogLine("D3D12 command-list state guard installed: group=%u resetProof=%s; native output kept until a "
                   "complete recording epoch is observed",
                   StateGuardInstallGroup(installed), reset_proof ? "installed" : "failed");
      return;
    }
    const long n = g_guard_install_failures.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 4, 300)) {
      StateGuardStats stats{};
      GetStateGuardStats(&stats);
      WriteLogLine("D3D12 command-list state guard install failed #%ld: %s; public=%p private=%p unwrapped=%s "
                   "selected=%u/%u prepared=%u/%u registrations=%llu retirements=%llu; native output remains active",
                   n, StateGuardStatusName(install_status), static_cast<void*>(f->call->command_list),
                   static_cast<void*>(f->list), HasLiveNativeBorrow(f->scope) ? "yes" : "no", stats.records_in_use,
                   stats.capacity, stats.reserve_in_use, stats.reserve_capacity,
                   static_cast<unsigned long long>(stats.registrations),
                   static_cast<unsigned long long>(stats.removals));
    }
    return;
  }
  long count = 1;
  // A status of 32 or more has no counter. It is logged each time with a count of 1.
  if (status < 32) count = g_capture_skips[status].fetch_add(1) + 1;
  if (status >= 32 || FirstThenEvery(static_cast<uint32_t>(count), 3, 600)) {
    WriteLogLine("D3D12 command-list state capture skipped: count=%ld reason=%s mutation=%s; genuine native DLSS "
                 "output preserved",
                 count, StateGuardStatusName(status), StateMutationName(mutation));
  }
}

// 16. The colour contract and the settings of one frame.
struct ColorFrame {
  uint32_t feed_source;
  bool hdr;
  OutputColorContract contract;
  uint32_t encoding;
  float paper_white, transfer, color;
  // Holds 1 to 3 when the setting asks for such a domain, else 0. The domain below is the one in
  // effect; the two are logged side by side.
  int32_t requested_domain;
  uint32_t domain;
  bool adaptive;
  bool clean_velm_enabled;
  float cleanup_strength, detail_retention;
  ResidualControls residual;
};

ColorFrame DescribeColor(const NativeFeatureRecord& record, const NativeEvaluateCapture& c) {
  ColorFrame k{};
  const bool valid_marker = record.interop_marker.status == kFeederMarkerValid;
  // The provider tag is passed on only with a valid marker and is 0 otherwise, so a tag from a
  // marker that failed its check cannot choose the feed source.
  k.feed_source = ClassifyFeedSource(record.feature_type == 1, record.feature_type == 13,
                                     c.feeder_frame != 0 && valid_marker,
                                     c.feeder_frame != 0 && record.legacy_exact != 0,
                                     valid_marker ? record.interop_marker.provider_tag : 0);
  // Both conditions are needed: a feature created with the HDR flag whose output is not a float
  // format goes through the codec as non-HDR. A failed description has format 0 and is tested in
  // the same way.
  k.hdr = (record.create_flags & kCreateFlagHdr) != 0 && IsHdrFloatFormat(true, ShapeOf(c.output).format);
  DescribeOutputColorContract(&k.contract, k.feed_source);
  k.encoding = k.contract.native ? kColorSpaceLinearBt709 : kColorSpaceLegacy;
  // All values come from one locked read and serve the encode as well as the decode, so a setting
  // changed in the middle of the frame cannot make the two disagree.
  const NeuralFrameSettings live = ReadNeuralFrameSettings();
  k.paper_white = live.paper_white;
  k.transfer = live.transfer;
  k.color = live.color;
  k.requested_domain = live.domain >= 1 && live.domain <= 3 ? live.domain : 0;
  k.adaptive = live.adaptive_scene_white;
  k.clean_velm_enabled = live.clean_velm_enabled;
  k.cleanup_strength = live.cleanup_strength;
  k.detail_retention = live.detail_retention;
  k.residual = live.residual;
  // With a native contract a stored 2 gives domain 2, and a stored 7 becomes request 0 and then
  // domain 1. Without a native contract the domain is 0 whatever was requested.
  k.domain = !k.contract.native ? 0u : k.requested_domain != 0 ? static_cast<uint32_t>(k.requested_domain) : 1u;
  return k;
}

// 17. The exposure of this frame: its status, and the scale the encode and decode use.
struct ExposureFrame {
  uint32_t status;
  bool active;
  float scale;
};

ExposureFrame DecideExposure(const Frame& f, const ColorFrame& k, Fp16Codec* codec) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const NativeFeatureRecord& record = *f.record;
  const NativeEvaluateCapture& c = f.capture;
  // This pointer is a key made from the record's claim generation, not an address to read through.
  // A captured exposure is stored and looked up under it, so a record claimed anew does not find
  // the value of the earlier claim.
  const void* owner = reinterpret_cast<const void*>(static_cast<uintptr_t>(record.claim_generation));
  const bool auto_exposure = (record.create_flags & kCreateFlagAutoExposure) != 0;
  NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
  int32_t reset = 0;
  // Reads back the same "Reset" entry that step 15 may have set a moment ago, so a history reset
  // also drops the captured exposure.
  const bool reset_read = owned != nullptr && ngxparam::GetInt(owned, "Reset", &reset);
  const bool adaptive_possible =
      k.adaptive && k.hdr && !k.contract.native && !auto_exposure && !c.feeder_frame && c.pre_exposure_valid;
  // The reset comes before the capture below, so a resetting frame can start again with its own
  // exposure instead of keeping the old one.
  if (!adaptive_possible || (reset_read && reset != 0)) s.reset_exposure(codec, owner);

  ExposureFrame e{0, false, 1.0f};
  float scale = 1.0f;
  // The first match decides the status, so an earlier cause hides a later one: a feeder frame
  // without a valid pre-exposure reports 6, not 7. A native contract is not tested here; it is
  // applied below where the active flag is set.
  if (!k.adaptive) {
    e.status = 1;
  } else if (!k.hdr) {
    e.status = 4;
  } else if (auto_exposure) {
    e.status = 5;
  } else if (c.feeder_frame) {
    e.status = 6;
  } else if (!c.pre_exposure_valid) {
    e.status = 7;
  } else if (c.exposure != nullptr) {
    const HRESULT hr = s.capture_exposure(codec, f.list, c.exposure, c.pre_exposure, owner);
    const bool got = s.captured_exposure(codec, owner, &scale);
    // A success code other than 0 gives 9 even when a value could be read; 2 needs both a result
    // of 0 and a value.
    e.status = hr < 0 ? 10 : (hr == 0 && got) ? 2 : 9;
    if (hr < 0) {
      WriteLogLine("adaptive scene-white exposure capture failed: result=0x%08lX %s; fixed paper white retained",
                   static_cast<unsigned long>(hr), s.describe_codec(codec).status);
    }
  } else {
    // No exposure texture came with this frame. A value captured earlier for the same owner is
    // still used (3); without one, fixed paper white remains (8).
    e.status = s.captured_exposure(codec, owner, &scale) ? 3 : 8;
  }
  ExposureStatus.exchange(e.status);
  e.active = (e.status == 2 || e.status == 3) && !k.contract.native;
  // The active flag and the scale are judged separately: status 2 with a captured scale of 0
  // leaves the exposure active but with a scale of 1.0, so neither the encode nor the decode gets
  // a zero, negative or non-finite factor.
  e.scale = e.active && std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
  return e;
}

// 18. The contract of the first neural frame of the record, once.
void LogFirstPassContract(const Frame& f, const ColorFrame& k, const ExposureFrame& e, const NeuralCodecFacts& facts) {
  NativeFeatureRecord* record = f.record;
  if (record->contract_logged) return;
  record->contract_logged = 1;
  const NativeEvaluateCapture& c = f.capture;
  const ResourceShape out = ShapeOf(c.output), in = ShapeOf(c.color), exposure = ShapeOf(c.exposure);
  // The record may hold a negative quality. It is printed as 0 because the log field is unsigned.
  const int32_t q = record->graph_private_quality;
  // The three adaptiveSceneWhite numbers are requested, active and status: 1/0/7 means that the
  // setting is on, but the frame had no valid pre-exposure. The arguments must keep the order and
  // types of the format text.
  WriteLogLine("CP116 prepared-carrier; standalone first-pass contract: neural input=%s allocation=%llux%u "
               "render=%ux%u output=%ux%u work=%ux%u percent=%u inputFormat=%u outputFormat=%u outputView=%u "
               "ngxHdr=%d linearHdrCodec=%d source=%s encoding=%s diffuseWhite=%.1fnits colorReason=%s "
               "correctionDomain=%s requestedDomain=%s feature18Quality=%u autoMask=1 carrier=prepared-rgb "
               "paperWhite=%.3f transfer=%.2f color=%.2f adaptiveSceneWhite=%d/%d/%d exposureFormat=%u "
               "preExposure=%.6f cleanVelmRequested=%d",
               "resolved-output", static_cast<unsigned long long>(out.width), out.height, c.render_width,
               c.render_height, c.output_width, c.output_height, facts.work_width, facts.work_height, facts.percent,
               in.format, out.format, facts.view_format, (record->create_flags & kCreateFlagHdr) ? 1 : 0,
               k.hdr ? 1 : 0, FeedSourceName(k.feed_source), ColorSpaceName(k.encoding),
               static_cast<double>(k.contract.diffuse_white), k.contract.label, TransferSettingName(k.domain),
               TransferSettingName(static_cast<uint32_t>(k.requested_domain)), static_cast<unsigned>(q < 0 ? 0 : q),
               static_cast<double>(k.paper_white), static_cast<double>(k.transfer), static_cast<double>(k.color),
               k.adaptive ? 1 : 0, e.active ? 1 : 0, static_cast<int>(e.status), exposure.format,
               static_cast<double>(c.pre_exposure), k.clean_velm_enabled ? 1 : 0);
}

// 21. An exception inside the layered evaluation: the pair of the live graph is quarantined.
void QuarantineAfterException(const Frame& f, uint32_t code) {
  // The exception was already caught inside the chain and arrives here as part of the result. The
  // frame goes on to step 22 afterwards, and what happens there depends on the result's low word.
  RecordIsolatedCallException(kIsolatedStageEvaluate, "layered evaluation", code);
  long stage = -1;
  const char* pass = "not active";
  EnterCriticalSection(&FeaturePairLock);
  // The pair is found and changed under one hold of the lock, so no other thread holding it sees a
  // half-quarantined pair. Stage and pass are copied out for the log line, which is written after
  // the lock is left.
  FeaturePair* pair = FindPairByOwner(static_cast<const NVSDK_NGX_Handle*>(f.record->live_neural_graph));
  if (pair != nullptr) {
    stage = pair->lifecycle;
    pass = pair->owner != nullptr ? "owner A" : "not allocated";
    DisablePairPrivatePasses(pair, "layered evaluation exception");
    MarkPairHistoryReset(pair);
    // The exception may have skipped the code that ends an evaluation, so the mark is cleared
    // here; otherwise the pair could look busy for good.
    pair->evaluating = 0;
  }
  LeaveCriticalSection(&FeaturePairLock);
  PairQuarantineState.exchange(pair != nullptr ? 1u : 2u);
  LayeredEvaluationExceptionCount.fetch_add(1);
  WriteLogLine("Adaptive Detail layered evaluation raised 0x%08X at stage=%ld (%s); private graph quarantined and "
               "genuine native DLSS output preserved",
               code, stage, pass);
}


// Steps 1 to 23; every return goes through FinishFrame.
void RunFrameSteps(Frame* f) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const EvaluateCall& call = *f->call;

  // 1. The native list; a pending pass-count request of the telemetry block.
  f->scope = OpenNativeObjectScope(call.command_list);
  f->list = static_cast<ID3D12GraphicsCommandList*>(GetScopedNativeObject(f->scope));
  // Nothing has been recorded or switched yet, so the exit has just the scope to close.
  if (f->list == nullptr) return;
  f->graph.list = f->list;
  ServicePassCountRequest();

  // 2. and 3. The record; a disabled one only after an explicit retry.
  NativeFeatureRecord* record = f->record;
  // The HDR and auto-exposure decisions read the create flags, so a record without valid ones
  // cannot be handled.
  if (record == nullptr || !record->create_flags_valid) return;
  if (f->captured && f->interceptor_capture != nullptr) {
    f->capture = *f->interceptor_capture;
    // Taken before the disabled test, so a captured evaluate still hands over its guides while
    // this record's own neural work is switched off.
    TakePresentGuideSnapshot(*f);
  }
  if (record->disabled && !ConsumeStandaloneRetry(record)) return;

  // 4. The capture of this frame.
  if (!f->captured || f->interceptor_capture == nullptr) {
    const char* reason = nullptr;
    if (!CaptureNativeSrEvaluate(call.parameters, record, &f->capture, &reason)) {
      // A failed capture does not disable the record. An existing graph is only marked suspended,
      // and the next frame that reaches step 15 resets its history, because the frames in between
      // are missing from it.
      if (record->live_neural_graph != nullptr) record->suspended = 1;
      LogSkippedContract(record, f->capture, "none", reason != nullptr ? reason : "unknown");
      return;
    }
  }
  NativeEvaluateCapture& c = f->capture;

  // 5. Frame identity, the colour subrect origin, the contract for Present and Frame Generation.
  IdentifyFrame(f);
  CaptureColorSubrectOrigin(record, c, call.parameters);
  // Published before the readiness tests, so a frame that is rejected below still updates it.
  PublishLastNativeDlssContract(c.render_width, c.render_height, c.output_width, c.output_height, c.quality);

  // 6. The list's device.
  f->graph.held_device = ResolveListDevice(f->list);
  ID3D12Device* device = f->graph.held_device;
  if (device == nullptr) {
    WriteLogLine("unified neural frame could not resolve the command-list device; native output remains active");
    DisableStandalonePathAtStage(record, kStandaloneStageDeviceLookup, true);
    return;
  }

  // 7. and 8. Endpoint identity and readiness.
  ProveEndpoint(&c, device);
  UnifiedNeuralFrame& frame = c.frame;
  uint32_t reason = ClassifyRouteReadiness(frame);
  // The endpoint tests apply to an otherwise ready route. The unproven test has to come first: a
  // device that could not be read also clears the same-device flag and would otherwise be reported
  // as a mismatch.
  if (reason == kRouteReady && !frame.endpoint_proven) reason = kRouteEndpointIdentityUnproven;
  if (reason == kRouteReady && !frame.endpoint_same_device) reason = kRouteEndpointIdentityMismatch;
  if (reason != kRouteReady) {
    // The latch limits the line to the first of several rejections in a row. Acceptance clears it,
    // so a rejection after a good frame is logged again.
    if (!record->rejection_latched) {
      record->rejection_latched = 1;
      WriteLogLine("unified neural frame rejected: route=%s reason=%s capabilities=0x%llX; native output remains active",
                   RouteNegotiationName(frame.route_negotiation), RouteReadinessName(reason),
                   static_cast<unsigned long long>(frame.capabilities));
    }
    ReleaseHeldDevice(&f->graph);
    DisableStandalonePathAtStage(record, kStandaloneStageDeviceLookup, true);
    return;
  }

  // 9. Acceptance.
  record->rejection_latched = 0;
  if (!record->accepted_logged) {
    record->accepted_logged = 1;
    const GuideInput& d = frame.inputs[kFrameInputDepth];
    const GuideInput& m = frame.inputs[kFrameInputMotion];
    WriteLogLine("unified neural frame accepted: route=%s capabilities=0x%llX depth=%s/%s motion=%s/%s exposure=%s "
                 "mask=%s frame_identity=%s endpoint=proven; native fields have priority",
                 RouteNegotiationName(frame.route_negotiation), static_cast<unsigned long long>(frame.capabilities),
                 GuideSourceKindName(d.kind), GuideConfidenceName(d.confidence), GuideSourceKindName(m.kind),
                 GuideConfidenceName(m.confidence), frame.inputs[kFrameInputExposure].present ? "present" : "missing",
                 frame.inputs[kFrameInputBiasMask].present ? "present" : "missing",
                 frame.frame_id_present && frame.present_epoch_present ? "producer+present" : "present-only");
  }
  // This evaluate was captured at step 4, so its snapshot is taken from the capture after step 7
  // has dropped an exposure or mask of another device.
  if (!f->captured) TakePresentGuideSnapshot(*f);
  // The reference stays held for the graph's own device lookup (step 13); the frame's exit gives
  // it back on every way out before that.

  // 10. and 11. The list's state, then the list becomes the thread's current one.
  const StateGuardStatus captured_state = s.capture_state(f->list, call.snapshot);
  // The restore is not armed yet, so the exit leaves the list's state alone on this path.
  if (captured_state != kStateGuardSuccess) {
    HandleRefusedCapture(f, captured_state);
    return;
  }
  LastStateCaptureStatus.exchange(kStateGuardSuccess);
  // Armed before the runtime, graph or codec can record anything, so every return and exception
  // from here on gives the game its state back.
  f->restore = StateRestoreScope{call.snapshot, call.status};
  f->restore_armed = true;
  SwapThreadCommandList(&f->saved_list, f->list, !HasUniversalFeedMarker(*record));
  f->list_swapped = true;

  // 12. The feature-18 runtime.
  const bool force_isolated =
      record->native_d3d11_ingress || record->interop_marker.status == kFeederMarkerValid || record->legacy_exact;
  // This return leaves the record enabled, so the next evaluate tries the runtime again.
  if (!s.ensure_runtime(static_cast<intptr_t>(call.slot), force_isolated, f->list)) return;

  // 13. and 14. The graph: sized and checked, created on first use (evaluated from the next frame).
  if (!PrepareStandaloneGraph(&f->graph)) return;
  if (record->live_neural_graph == nullptr) {
    CreateStandaloneGraph(&f->graph);
    return;
  }
  Fp16Codec* codec = f->graph.codec;
  // Taken once for the sizes and formats, which the first-pass line, the pass balance and the
  // decode share.
  const NeuralCodecFacts facts = s.describe_codec(codec);

  // 15. A history reset the evaluation carries.
  if (f->graph.guide_changed || record->suspended || record->history_reset_pending) {
    NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
    if (owned != nullptr) {
      // Both entries are written before step 17, where DecideExposure reads "Reset", and before
      // the chain that evaluates with these parameters.
      ngxparam::SetInt(owned, "Reset", 1);
      ngxparam::SetInt(owned, "DLSSNR.Reset", 1);
    }
    record->history_reset_pending = 0;
    if (f->graph.guide_changed) {
      WriteLogLine("standalone adopted live game DLSS guide contract: native=%p %ux%u %s -> %ux%u %s at fixed neural "
                   "output %ux%u; temporal history reset once",
                   static_cast<void*>(record->native_handle), record->guide_render_width,
                   record->guide_render_height,
                   NativeGameModeName(static_cast<uint32_t>(record->guide_quality)), c.render_width, c.render_height,
                   NativeGameModeName(c.quality), record->graph_display_width, record->graph_display_height);
      // Updated after the log line, which prints the old guide sizes against the new ones.
      record->guide_render_width = c.render_width;
      record->guide_render_height = c.render_height;
      record->guide_quality = static_cast<int32_t>(c.quality);
    }
    // A guide change and a resumption can fall in the same frame. Both lines are then written, but
    // the history is still reset once.
    if (record->suspended) {
      WriteLogLine("standalone neural work resumed for native=%p after the original %ux%u->%ux%u %s contract "
                   "returned; temporal history reset once",
                   static_cast<void*>(record->native_handle), c.render_width, c.render_height, c.output_width,
                   c.output_height, NativeGameModeName(c.quality));
      record->suspended = 0;
    }
  }

  // 16. to 18. Colour contract, exposure, the first-pass contract line.
  const ColorFrame k = DescribeColor(*record, c);
  // This has to follow step 15, whose reset it reads, and precede the encode, which needs its
  // scale. The exposure capture is also recorded into the list ahead of the encode.
  const ExposureFrame e = DecideExposure(*f, k, codec);
  LogFirstPassContract(*f, k, e, facts);

  // 19. Encode the game's output.
  const uint64_t epoch = CurrentEpoch();
  // Read once and used again for the success word, so both name the same epoch even if the display
  // moves on meanwhile. It stays published when the encode or the chain fails.
  LastNeuralDispatchEpoch.exchange(epoch);
  // The decode at step 22 gets the same HDR flag, paper white, exposure, encoding, diffuse white
  // and domain. A value changed in one place must be changed in the other, or the result is
  // brought back with a different mapping than it was encoded with.
  CodecEncodeParameters encode;
  encode.hdr = k.hdr;
  encode.paper_white_scale = k.paper_white;
  encode.adaptive_exposure = e.active;
  encode.pre_exposure = e.scale;
  encode.source_encoding = k.encoding;
  encode.diffuse_white = k.contract.diffuse_white;
  encode.correction_domain = k.domain;
  const HRESULT encoded =
      CurrentFault() == NeuralFrameFault::kEncode ? kFaultResult : s.encode(codec, f->list, c.output, encode);
  if (encoded < 0) {
    WriteLogLine("standalone output FP16 preserve/encode failed: %s", s.describe_codec(codec).status);
    DisableStandalonePathAtStage(record, kStandaloneStageOutputPreserve, true);
    return;
  }

  // 20. The pass chain, with the thread's nested out-slots pointed at this frame's words.
  int32_t passes = 0;
  uint64_t second = 0;
  f->slots.Point(&second, &passes);
  const IsolatedCallResult evaluated = s.evaluate(record, codec, &c, f->list, f->graph.device, &passes);
  // Put back as soon as the chain returns. The exit calls Restore too, which covers an exception
  // that passes this line.
  f->slots.Restore();

  // 21. An exception inside the chain.
  if (IsolatedCallCaughtException(evaluated)) QuarantineAfterException(*f, IsolatedCallExceptionCode(evaluated));

  // 22. The decode of a successful chain.
  const uint32_t ngx = IsolatedCallLow(evaluated);
  // Both words are written for failed chains as well, so they show the latest result and not the
  // latest success.
  LastRuntimeResult.exchange(ngx);
  Feature18Runtime.last_result.exchange(ngx);
  HRESULT decoded = kNotDecoded;
  if (ngx == NVSDK_NGX_Result_Success) {
    PassBalance balance;
    // The balance uses the number of passes the chain reported, not the number that was asked for.
    ComputePassBalance(&balance, passes, facts.percent, k.clean_velm_enabled ? 1 : 0, k.cleanup_strength,
                       k.detail_retention);
    CodecDecodeParameters d;
    d.hdr = k.hdr;
    d.paper_white_scale = k.paper_white;
    d.transfer_strength = k.transfer;
    d.color_strength = k.color;
    // Cleanup needs more than one pass: with one pass the strength is 0 even when the balance
    // enables it.
    d.clean_velm_strength = balance.cleanup_enabled && passes > 1 ? balance.cleanup_strength : 0.0f;
    d.clean_velm_detail_retention = balance.detail_retention;
    d.auto_sharpen = balance.sharpening;
    d.neural_width = facts.work_width;
    d.neural_height = facts.work_height;
    d.adaptive_exposure = e.active;
    d.pre_exposure = e.scale;
    d.residual_shadow = k.residual.shadow_multiplier;
    d.residual_light = k.residual.light_multiplier;
    // The stronger of the two wins: a halo guard of 0.2 and a setting of 0.5 give 0.5. They are
    // not added.
    d.glow_suppression = std::max(balance.halo_guard, k.residual.glow_suppression);
    d.source_encoding = k.encoding;
    d.diffuse_white = k.contract.diffuse_white;
    d.correction_domain = k.domain;
    d.fractional_source = nullptr;  // the pair's 64-bit value, which is 0 here
    // A copy of the decode's values, clamped just to decide whether the cleanup pipeline is
    // needed. The clamped values do not flow back into the decode parameters.
    CleanVelmValues wish;
    wish.strength = d.clean_velm_strength;
    wish.detail_retention = d.clean_velm_detail_retention;
    wish.auto_sharpen = d.auto_sharpen;
    wish.residual_shadow = d.residual_shadow;
    wish.residual_light = d.residual_light;
    wish.glow_suppression = d.glow_suppression;
    const bool wanted = WantsCleanVelmDecode(ClampCleanVelmValues(wish));
    const bool requested = k.clean_velm_enabled || balance.cleanup_enabled;
    uint32_t clean_velm = 0;
    if (wanted) {
      // The pipeline is made before the decode that would use it. A failure here does not end the
      // frame: the decode still runs with the same parameters.
      clean_velm = s.ensure_clean_velm(codec) >= 0 ? 1u : 3u;
      if (clean_velm == 3 && g_clean_velm_unavailable_logged.exchange(1) == 0) {
        WriteLogLine("Clean Velm cleanup shader unavailable for this codec/device; using the established final decode "
                     "safely");
      }
    } else if (requested) {
      // Nothing was wanted although the feature was requested. One pass gives 2, and three passes
      // with neutral values give 4. Without a request the word stays 0.
      clean_velm = passes <= 1 ? 2u : 4u;
    }
    CleanVelmStatus.exchange(clean_velm);
    decoded = CurrentFault() == NeuralFrameFault::kDecode ? kFaultResult : s.decode(codec, f->list, c.output, d);
  }

  // 23. The outcome.
  if (decoded < 0) {
    WriteLogLine("standalone neural evaluate/decode failed: ngx=0x%08X %s decode=0x%08lX codec=%s", ngx,
                 GetNgxResultName(ngx), static_cast<unsigned long>(decoded), s.describe_codec(codec).status);
    // A chain that succeeded means that the decode itself failed, so the record is disabled at the
    // decode stage. Otherwise the chain is at fault, and the kind of NGX failure is passed along.
    if (ngx == NVSDK_NGX_Result_Success) {
      DisableStandalonePathAtStage(record, kStandaloneStageOutputDecode, true);
    } else {
      DisableStandalonePathAtStage(record, kStandaloneStageFeature18Evaluate, IsSoftNgxFailure(ngx));
    }
    PublishVideoStatusResult(record->native_handle, static_cast<int32_t>(ngx), static_cast<int32_t>(decoded));
    return;
  }
  // The outcome is 2 under the same two conditions that let IdentifyFrame use the evaluate epoch
  // as frame id; otherwise it is 0.
  const uint32_t outcome = record->evaluated_generation != 0 && record->evaluate_epoch != 0 ? 2u : 0u;
  record->epoch_outcome = outcome;
  LastEpochOutcome.exchange(outcome);
  LastNativeEpochOutcome.exchange(outcome);
  // Written after the decode succeeded and nowhere earlier in the frame, so these values name a
  // size, percentage and device with which the whole path has worked.
  record->last_working_percent = f->graph.work_percent;
  record->last_working_display_width = c.output_width;
  record->last_working_display_height = c.output_height;
  record->last_working_device = f->graph.device;
  LastNeuralSuccessEpoch.exchange(epoch);
  const long n = NeuralSuccessCount.fetch_add(1) + 1;
  CountNeuralSuccess(record->feature_type);
  if (FirstThenEvery(static_cast<uint32_t>(n), 3, 600)) {
    StateGuardStats stats{};
    GetStateGuardStats(&stats);
    WriteLogLine("standalone neural frame succeeded: count=%ld native=%p neural=%p", n,
                 static_cast<void*>(record->native_handle), record->live_neural_graph);
    WriteLogLine("native command-list tracking: selected=%u/%u prepared=%u/%u registrations=%llu retirements=%llu "
                 "native_retirements=%llu observer_failures=%llu",
                 stats.records_in_use, stats.capacity, stats.reserve_in_use, stats.reserve_capacity,
                 static_cast<unsigned long long>(stats.registrations), static_cast<unsigned long long>(stats.removals),
                 static_cast<unsigned long long>(stats.observer_removals),
                 static_cast<unsigned long long>(stats.observer_attach_failures));
  }
  PublishVideoStatusResult(record->native_handle, static_cast<int32_t>(ngx), static_cast<int32_t>(decoded));
}

const EvaluateRoutes& BuildResolvedOutputRoutes() {
  // Built once, on the first call. It starts from the default routes, so whatever is not replaced
  // here keeps its default.
  static const EvaluateRoutes routes = [] {
    EvaluateRoutes r = DefaultEvaluateRoutes();
    r.classify_route_readiness = &ClassifyRouteReadiness;
    r.run_resolved_output_frame = &RunResolvedOutputFrame;
    return r;
  }();
  return routes;
}

}  // namespace

void ProveCaptureEndpoint(NativeEvaluateCapture* c, ID3D12Device* device, ID3D12Resource* const (&endpoint)[3],
                          bool accepted_mask_only) {
  UnifiedNeuralFrame& frame = c->frame;
  // Each distinct resource is asked for its device once (a game may name one texture twice).
  ID3D12Resource* asked[5] = {};
  // Five places are enough for the three endpoints, the exposure and the mask. A null resource
  // takes a place as well, with a null answer.
  ID3D12Device* answers[5] = {};
  uint32_t asked_count = 0;
  auto DeviceOf = [&](ID3D12Resource* resource) -> ID3D12Device* {
    for (uint32_t i = 0; i < asked_count; ++i) {
      if (asked[i] == resource) return answers[i];
    }
    // The lambda hides the function of the same name, hence the full qualification; a plain call
    // here would name the lambda itself.
    ID3D12Device* const answer = ::qvn::DeviceOf(resource);
    if (asked_count < 5) {
      asked[asked_count] = resource;
      answers[asked_count++] = answer;
    }
    return answer;
  };
  ID3D12Device* const devices[3] = {DeviceOf(endpoint[0]), DeviceOf(endpoint[1]), DeviceOf(endpoint[2])};
  // Three separate facts: all devices could be read, all match the route's device, all match each
  // other. Three resources on another device than the list give proven 1, coherent 1 and
  // same-device 0. One unreadable device clears all three.
  bool proven = true, same = true, coherent = true;
  for (ID3D12Device* d : devices) {
    proven = proven && d != nullptr;
    same = same && d != nullptr && IsSameUnderlyingObject(d, device);
    coherent = coherent && d != nullptr && IsSameUnderlyingObject(d, devices[0]);
  }
  frame.endpoint_proven = proven ? 1 : 0;
  frame.endpoint_same_device = same ? 1 : 0;
  frame.endpoint_coherent = coherent ? 1 : 0;
  if (c->exposure != nullptr) {
    ID3D12Device* d = DeviceOf(c->exposure);
    if (d == nullptr || !IsSameUnderlyingObject(d, device)) {
      c->exposure = nullptr;
      // Cleared together with the texture, because the pre-exposure belongs to it. DecideExposure
      // then reports 7 for an otherwise suitable frame and does not go on with an older captured
      // value.
      c->pre_exposure_valid = 0;
      ClearInput(frame, kFrameInputExposure);
    }
  }
  // With accepted_mask_only set, a mask that was not accepted is neither checked nor dropped and
  // stays in the capture.
  if (c->bias_mask != nullptr && (!accepted_mask_only || c->bias_mask_accepted)) {
    ID3D12Device* d = DeviceOf(c->bias_mask);
    if (d == nullptr || !IsSameUnderlyingObject(d, device)) {
      c->bias_mask = nullptr;
      c->bias_mask_accepted = 0;
      ClearInput(frame, kFrameInputBiasMask);
    }
  }
  frame.capabilities = ComputeNeuralFrameCapabilities(frame);
}

NeuralFrameSettings ReadNeuralFrameSettings() {
  NeuralFrameSettings k{};
  EnterCriticalSection(&SettingsLock);
  const LiveSettingsRecord& l = LiveSettings;
  k.paper_white = l.scene_paper_white_scale;
  k.transfer = l.hdr_transfer_strength;
  k.color = l.color_strength;
  k.coupling = l.detail_color_coupling;
  k.preserve = l.preserve_native_tone_color != 0;
  // Stored in thousandths: 250 becomes 0.25.
  k.preserve_strength = static_cast<float>(l.preserve_native_tone_color_strength) / 1000.0f;
  k.clean_velm_enabled = l.clean_velm_enabled != 0;
  k.cleanup_strength = l.clean_velm_cleanup_strength;
  k.detail_retention = l.clean_velm_detail_retention;
  // An index outside 0 to 4, such as -1 or 5, selects 0.
  k.lut = l.creative_lut >= 0 && l.creative_lut <= 4 ? static_cast<uint32_t>(l.creative_lut) : 0u;
  // The finite test comes first because std::clamp lets a NaN through. A NaN gives 1.0, and so
  // does 1.7.
  k.lut_strength = std::isfinite(l.creative_lut_strength) ? std::clamp(l.creative_lut_strength, 0.0f, 1.0f) : 1.0f;
  k.residual = l.residual_controls;
  k.domain = l.neural_correction_domain;
  k.adaptive_scene_white = l.adaptive_scene_white != 0;
  LeaveCriticalSection(&SettingsLock);
  return k;
}

void FillDecodeFromSettings(CodecDecodeParameters* d, const NeuralFrameSettings& k, const PassBalance& balance,
                            int32_t passes) {
  d->paper_white_scale = k.paper_white;
  d->transfer_strength = k.transfer;
  d->color_strength = k.color;
  d->preserve = k.preserve;
  // The cleanup and glow rules here repeat those of step 22 and have to stay equal to them. Unlike
  // step 22, this function also sets preservation, the LUT and the coupling.
  d->clean_velm_strength = balance.cleanup_enabled && passes > 1 ? balance.cleanup_strength : 0.0f;
  d->clean_velm_detail_retention = balance.detail_retention;
  d->auto_sharpen = balance.sharpening;
  d->lut_index = k.lut;
  d->lut_strength = k.lut_strength;
  d->preserve_strength = k.preserve_strength;
  d->residual_shadow = k.residual.shadow_multiplier;
  d->residual_light = k.residual.light_multiplier;
  d->glow_suppression = std::max(balance.halo_guard, k.residual.glow_suppression);
  d->coupling = k.coupling;
}

void CountNeuralSuccess(int32_t feature_type) {
  if (feature_type != 1 && feature_type != 13) return;
  // The counters below are plain increments guarded by the window. The failed entry returns
  // without leaving it, since this thread does not hold it.
  if (!TryEnterNativeCadenceWindow(&NativeCadence)) {
    NativeCadence.dropped.fetch_add(1);
    return;
  }
  if (feature_type == 1) {
    ++NativeCadence.counters.sr_neural_successes;
  } else {
    ++NativeCadence.counters.rr_neural_successes;
  }
  LeaveNativeCadenceWindow(&NativeCadence);
}

const NeuralFrameServices& ModuleNeuralFrameServices() { return kModuleServices; }

const NeuralFrameServices& CurrentNeuralFrameServices() {
  // The acquire pairs with the release in the setter, so a table filled before it was installed is
  // seen complete. RunFrameSteps keeps one reference but the exit asks again, so the table must
  // not change during a frame.
  const NeuralFrameServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? *s : kModuleServices;
}

void SetNeuralFrameServicesForTesting(const NeuralFrameServices* services) {
  g_services.store(services, std::memory_order_release);
}

// The fault stays in force for later frames until it is set to kNone.
void SetNeuralFrameFaultForTesting(NeuralFrameFault fault) { g_fault.store(static_cast<uint32_t>(fault)); }

NVSDK_NGX_Parameter* OwnedFeature18Parameters() {
  // Read again on each call and not kept by the frame, because the runtime may change from one
  // parameter object to the other.
  NVSDK_NGX_Parameter* const map = Feature18Runtime.private_map.load();
  return map != nullptr ? map : Feature18Runtime.parameters.load();
}

ID3D12Device* ResolveListDevice(ID3D12GraphicsCommandList* list) {
  // The test fault takes the same way out as a failed lookup, so step 6 disables the record just
  // as it would for a real one.
  if (list == nullptr || CurrentFault() == NeuralFrameFault::kNoDevice) return nullptr;
  return static_cast<ID3D12Device*>(ReportedDeviceWithReference(list));
}

void ReleaseListDevice(ID3D12Device* device) {
  if (device != nullptr) GuardedInvoke([&] { device->Release(); });
}

void RunResolvedOutputFrame(const EvaluateCall& call, NativeFeatureRecord* record, NativeEvaluateCapture* capture,
                            bool captured, bool render_resolution_mode) {
  // Zeroed so that the exit finds nothing armed when the first step already returns.
  Frame f{};
  f.call = &call;
  f.record = record;
  f.interceptor_capture = capture;
  // A call that claims a capture but passes null counts as not captured, and step 4 then makes its
  // own.
  f.captured = captured && capture != nullptr;
  f.graph.call = &call;
  f.graph.record = record;
  f.graph.capture = &f.capture;
  f.graph.render_resolution_mode = render_resolution_mode;
  SehFault fault;
  // The frame's exit runs on every way out; an exception of the program's own recording ends the
  // frame there (the game keeps its genuine result) instead of reaching the game.
  if (!GuardedInvoke([&] { InvokeWithCleanup([&] { RunFrameSteps(&f); }, [&] { FinishFrame(&f); }); }, &fault)) {
    // The cleanup is nested inside the guard, so the list's state has been restored by the time
    // this runs. The record is not disabled here, so its next evaluate tries again.
    const long n = g_frame_faults.fetch_add(1) + 1;
    if (FirstThenEvery(static_cast<uint32_t>(n), 3, 64)) {
      WriteLogLine("standalone neural frame raised exception 0x%08X; command-list state restored and the frame left "
                   "native (count=%ld)",
                   static_cast<unsigned>(fault.code), n);
    }
  }
}

const EvaluateRoutes& ResolvedOutputEvaluateRoutes() { return BuildResolvedOutputRoutes(); }

}  // namespace qvn
