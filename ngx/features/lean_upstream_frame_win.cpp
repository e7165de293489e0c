// The Lean Upstream route for one native super-resolution evaluate. Three phases:
//  - the route's own work before the genuine call (gates, proof, graph, codec, recording), guarded:
//    an exception of it ends the recording there (list and state restored) and the frame native;
//  - the genuine call, exactly once, on the game's own input or with the neural result handed in
//    (scoped or owned alias); an exception the genuine evaluate raises goes on outward after the
//    handoff is undone;
//  - the bookkeeping after it, guarded.
// The recording finishes (the thread's list back, the list's state restored) before the genuine
// call on every way from the list swap on; the native-object scope closes after the genuine call.
#include "ngx/features/lean_upstream_frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <initializer_list>

#include "control/feeder_interop.h"
#include "control/graph_rebuild.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "control/route_contracts.h"
#include "control/standalone_retry.h"
#include "control/work_size.h"
#include "control/owned_parameters_win.h"
#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec/codec_vocabulary.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/video_status_mapping.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "intercept/submission/submission_tracker.h"
#include "intercept/thread/thread_state.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/pass_controls/pass_controls.h"
#include "ngx/runtime/feature18_runtime.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Set to the display epoch when a graph is created and again before the encode of an evaluation,
// so a frame whose encode or pass chain then fails still counts as an attempt.
std::atomic<uint64_t> LastNeuralAttemptEpoch{0};
// AfterGenuine writes this together with record->direct_upstream, and only for a frame whose
// result was handed in. A frame that ran native leaves the last answer standing.
std::atomic<uint32_t> DirectUpstreamProven{0};
std::atomic<ColorIdentityProbe> ColorIdentityProtectedProbe{nullptr};

namespace {

constexpr uint32_t kNeuralFeatureId = 18;
constexpr uint32_t kCreateFlagHdr = 0x1;
// Negative as an HRESULT, so a frame that stops before the decode fails the tests for decode >= 0
// without a flag of its own.
constexpr HRESULT kNotDecoded = static_cast<HRESULT>(0x8000000A);
constexpr char kColorOriginX[] = "DLSS.Input.Color.Subrect.Base.X";
constexpr char kColorOriginY[] = "DLSS.Input.Color.Subrect.Base.Y";

// Null means the module's own table; CurrentLeanUpstreamServices makes that choice at each call.
std::atomic<const LeanUpstreamServices*> g_services{nullptr};

// Rate-limited lines: the first `first`, then every `every`th.
bool Throttled(std::atomic<int32_t>& counter, int32_t first, int32_t every, long* n) {
  *n = counter.fetch_add(1) + 1;
  // The number in *n counts events and starts at 1, because fetch_add returns the value before the
  // addition. A logged "#1200" therefore means 1200 events, not 1200 lines written.
  return FirstThenEvery(static_cast<uint32_t>(*n), static_cast<uint32_t>(first), static_cast<uint32_t>(every));
}
// These counters belong to the process and not to a record, so two features that skip their colour
// in the same frames use up the same allowance of lines.
std::atomic<int32_t> g_color_skips{0};
std::atomic<int32_t> g_parked_lines{0};
std::atomic<int32_t> g_observe_lines{0};
std::atomic<int32_t> g_proven_lines{0};
// Shared by the guard before the genuine call and the guard after it, so the count in either line
// covers the faults of both.
std::atomic<int32_t> g_route_faults{0};

// ---- The module's services ----

HRESULT ModuleEncodeActive(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                           uint32_t y, const CodecEncodeParameters& p) {
  return codec->EncodeActiveSubrect(list, input, x, y, p);
}
HRESULT ModuleDecodeOwned(Fp16Codec* codec, ID3D12GraphicsCommandList* list, const CodecDecodeParameters& p) {
  return codec->DecodeOwned(list, p);
}
HRESULT ModuleCheckRestore(Fp16Codec* codec, ID3D12GraphicsCommandList* list, ID3D12Resource* input, uint32_t x,
                           uint32_t y) {
  return codec->CheckInputRestore(list, input, x, y);
}
ID3D12Resource* ModuleDecoded(const Fp16Codec* codec) { return codec->decoded(); }
// A failure code that CreateFence returns is passed on unchanged; a raise is turned into E_FAIL
// with a null fence. The caller in the ticket code therefore sees an ordinary negative result in
// both cases.
HRESULT ModuleCreateFence(ID3D12Device* device, void** fence) {
  *fence = nullptr;
  HRESULT hr = E_FAIL;
  if (!GuardedInvoke([&] { hr = device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence); })) {
    *fence = nullptr;  // a reference handed back before the fault is not trusted
    return E_FAIL;
  }
  return hr;
}
// The pointer is loaded once, so the null test and the call use the same value even if another
// thread installs or removes the probe in between.
bool ModuleColorIdentityProtected() {
  const ColorIdentityProbe probe = ColorIdentityProtectedProbe.load();
  return probe != nullptr && probe();
}

// The entries are positional and must follow the order in which LeanUpstreamServices declares its
// members.
const LeanUpstreamServices kModuleServices{&ModuleEncodeActive, &ModuleDecodeOwned, &ModuleCheckRestore,
                                           &ModuleDecoded,      &RecordInputSubstitutionAround, &ModuleCreateFence,
                                           &ModuleColorIdentityProtected};

// ---- Small readings ----

ResourceShape ShapeOf(ID3D12Resource* resource) {
  ResourceShape shape{};
  const DescribeResourceFn describe = ResourceDescriber.load();
  // A describer that fails may have filled part of the shape, so the result is cleared again.
  // Callers see either a full description or all zeros, also for a null resource or when no
  // describer is installed.
  if (resource != nullptr && describe != nullptr && !describe(resource, &shape)) shape = ResourceShape{};
  return shape;
}

// Null when there is no resource or no lookup is installed. Step 8 takes a null colour device as a
// reason to leave the frame native.
ID3D12Device* DeviceOf(ID3D12Resource* resource) {
  const ResourceDeviceFn lookup = ResourceDeviceLookup.load();
  return resource != nullptr && lookup != nullptr ? lookup(resource) : nullptr;
}

int64_t CurrentDisplayEpochSigned() { return DisplayEpoch.load(std::memory_order_acquire); }
// A negative epoch becomes 0. Cast directly, -1 would turn into 18446744073709551615 and look
// newer than any real epoch.
uint64_t CurrentEpoch() {
  const int64_t epoch = CurrentDisplayEpochSigned();
  return epoch < 0 ? 0 : static_cast<uint64_t>(epoch);
}

bool MasterEnable() { return LoadLiveInt(LiveSettings.enabled) != 0; }

// Either sign is enough: the legacy flag, or a valid marker that carries the external feeder's
// tag. FailAtStage uses the answer to choose between parking the contract alone and also disabling
// the record.
bool IsExternalFeederRecord(const NativeFeatureRecord& record) {
  return record.legacy_exact != 0 || (record.interop_marker.status == kFeederMarkerValid &&
                                      record.interop_marker.provider_tag == kInteropTagExternalFeeder);
}

// ---- The route ----

enum class Handoff { kNone, kScoped, kAlias };

// The working state of one evaluate. It lives on the stack of RunLeanUpstreamEvaluate and passes
// through PrepareSteps, RunGenuine and AfterGenuine. It starts zeroed, so the clean-up functions
// find cleared flags and null pointers and undo nothing that was not begun.
struct Route {
  const EvaluateCall* call;
  NativeFeatureRecord* record;
  NativeEvaluateCapture* capture;
  NVSDK_NGX_Parameter* parameters;  // the game's, written only by the owned alias
  // Stays open past FinishRecording, because r->list was obtained from it and the scoped handoff
  // still records on that list around the genuine call.
  NativeObjectScope scope;
  bool scope_open;
  ID3D12GraphicsCommandList* list;
  ID3D12Device* held_device;  // one reference until step 16
  ID3D12Device* device;       // no reference
  UpstreamContract contract;
  // The configured percentage after clamping. facts.percent is the one the codec reports; the
  // record keeps both, as graph_configured_percent and graph_work_percent.
  uint32_t work;
  uint32_t work_width, work_height;
  // The recording (from step 20/23 on).
  StateRestoreScope restore;
  // This flag and list_swapped each stand for one pending undo. They are set right after the step
  // they belong to, so FinishRecording can be called from any exit.
  bool restore_armed;
  bool list_swapped;
  void* saved_list;
  NestedPairSlots slots;
  bool universal_feed;
  // The frame's colour work.
  Fp16Codec* codec;
  NeuralCodecFacts facts;
  bool hdr;
  bool linear_contract;
  uint32_t domain;
  // Read once in a frame, before the evaluation. The restore check after the decode and the choice
  // of handoff both use this copy, so a probe that changes its answer in mid-frame cannot give a
  // scoped handoff whose restore was not checked.
  bool scoped;
  uint32_t ngx;
  bool evaluated;  // the pass chain was called (it may have raised)
  HRESULT decode;
  // Taken just before the codec is acquired. The time in the success line runs from here to
  // AfterGenuine and so includes the genuine call itself.
  LARGE_INTEGER start;
  // The genuine call.
  Handoff handoff;
  NVSDK_NGX_Result genuine_result;
  InputSubstitutionResults substitution;
  bool handoff_failed;       // the commit, restore or alias binding failed
  bool restoration_held;     // the game's own input is back after the genuine call
};

const char* ColorContractName(const Route& r) {
  return r.linear_contract ? "native-upstream-linear-hdr-output" : "native-upstream-compatibility";
}

// Failing at a stage: park or disable, then the fenced rebuild.
void FailAtStage(Route* r, uint32_t stage) {
  NativeFeatureRecord* record = r->record;
  // An incomplete contract is not parked. A complete one is remembered as the one that failed, and
  // RunProof keeps the frame native while the prover answers kUpstreamProofParked.
  if (IsUpstreamContractComplete(r->contract)) ParkUpstreamContract(&record->upstream_prover, r->contract);
  // An external feeder's record stays enabled and only owes a history reset, while any other
  // record is disabled with the stage as its reason. FinishScopedHandoff relies on this difference
  // when a restore has failed.
  if (IsExternalFeederRecord(*record)) {
    record->history_reset_pending = 1;
    WriteLogLine("DLSS5-Feeder Upstream contract parked at %s; falling back to resolved-output insertion after "
                 "fenced cleanup",
                 StandaloneFailureStageName(stage));
  } else {
    DisableStandalonePathAtStage(record, stage, true);
  }
  // Asked for on both branches. The live graph is not torn down here, because commands that use it
  // may already be recorded.
  RequestGraphRebuild(MasterEnable(), kGraphRebuildNativeFeatureRecreation, false);
}

// 32., once: the thread's list back, the list's state restored; the out-slots and the device
// reference back.
void FinishRecording(Route* r) {
  // FinishRecording runs on the normal path and once more as the clean-up of PrepareSteps, so each
  // part must tolerate a second call. The slots go first: if the pass chain raised, they still
  // point at locals of Evaluate, whose stack frame is gone.
  r->slots.Restore();
  if (r->list_swapped) {
    RestoreThreadCommandListOnScopeExit(r->saved_list);
    r->list_swapped = false;
  }
  if (r->restore_armed) {
    // The flag drops before the call, so a restore that raises is not started a second time when
    // the clean-up calls FinishRecording again.
    r->restore_armed = false;
    CurrentNeuralFrameServices().restore_state(&r->restore);
  }
  // Reached with a reference still held when the route stops between steps 7 and 16, for example
  // on an unproven contract or a runtime that is not ready. Step 16 clears the pointer, so the
  // reference is not given back twice.
  if (r->held_device != nullptr) {
    ReleaseListDevice(r->held_device);
    r->held_device = nullptr;
  }
}

// 11. and 12. One prover step; true when the contract is proven (states 2 and 3).
bool RunProof(Route* r) {
  // PrepareSteps calls this only while no graph is live, so the prover's candidate stays fixed for
  // as long as a graph exists. LiveGraphMatches depends on that.
  NativeFeatureRecord* record = r->record;
  const NativeEvaluateCapture& c = *r->capture;
  UpstreamContractProver& prover = record->upstream_prover;
  const uint32_t state = ProveUpstreamContract(&prover, r->contract);
  long n = 0;
  // This test comes before the one for parked_valid below, so the parked contract is kept and the
  // record's disabled state is left alone while the same contract keeps arriving.
  if (state == kUpstreamProofParked) {
    if (Throttled(g_parked_lines, 3, 1200, &n)) {
      WriteLogLine("Lean Upstream parked failed contract #%ld: native=%p Color=%p %ux%u work=%u%%; native SR only", n,
                   static_cast<void*>(record->native_handle), static_cast<void*>(c.color), c.render_width,
                   c.render_height, r->work);
    }
    return false;
  }
  // A contract is still parked, but the prover no longer answers Parked, so the current contract
  // is judged on its own. A work size changed from 100 to 75 percent is such a case, since the
  // work size is part of the contract.
  if (prover.parked_valid) {
    if (record->disabled) {
      const uint32_t previous = record->disable_stage;
      // The two process-wide counts follow the record's flags, so each is lowered where its flag
      // is cleared. explicit_retry is tested first because a record can be disabled without it,
      // and an unconditional subtraction would make the count drift.
      if (record->explicit_retry) NativeFeatures.explicit_retry_count.fetch_sub(1);
      NativeFeatures.disabled_count.fetch_sub(1);
      record->disabled = 0;
      record->explicit_retry = 0;
      record->retry_epoch = StandaloneRetryEpoch.load();
      record->disable_stage = kStandaloneStageNone;
      ClearParkedUpstreamContract(&prover);
      record->history_reset_pending = 1;
      WriteLogLine("Lean Upstream contract changed after parked failure: previous=%s; new contract must prove stable "
                   "before allocation",
                   StandaloneFailureStageName(previous));
    } else {
      // The record was not disabled, so no counts or flags need to be undone and forgetting the
      // parked contract is enough.
      ClearParkedUpstreamContract(&prover);
    }
  }
  // Both states end the frame before a runtime, codec or graph is asked for, so a title that
  // changes its contract at each evaluate never makes the route allocate.
  if (state == kUpstreamProofIncomplete || state == kUpstreamProofUnproven) {
    if (Throttled(g_observe_lines, 6, 1200, &n)) {
      const ResourceShape shape = ShapeOf(c.color);
      WriteLogLine("Lean Upstream observe-only #%ld: native=%p Color=%p physical=%llux%u active=(%u,%u)+%ux%u "
                   "display=%ux%u work=%u%%; no QVN allocation this frame",
                   n, static_cast<void*>(record->native_handle), static_cast<void*>(c.color),
                   static_cast<unsigned long long>(shape.width), shape.height, c.color_base_x, c.color_base_y,
                   c.render_width, c.render_height, c.output_width, c.output_height, r->work);
    }
    return false;
  }
  // Only the change to proven is logged, which is why this line has no throttle; a contract that
  // was already proven passes silently.
  if (state == kUpstreamProofProvenNow) {
    WriteLogLine("Lean Upstream contract proven #%ld after two matching SR evaluations: native=%p Color=%p %ux%u -> "
                 "%ux%u work=%u%%",
                 static_cast<long>(g_proven_lines.fetch_add(1) + 1), static_cast<void*>(record->native_handle),
                 static_cast<void*>(c.color), c.render_width, c.render_height, c.output_width, c.output_height,
                 r->work);
  }
  return true;
}

// 14. The live graph was built for exactly this contract.
bool LiveGraphMatches(const Route& r) {
  // Two layers are compared: the candidate the graph was proven with, and the sizes and device
  // stored when it was created. A work setting moved from 100 to 75 percent fails at the latest on
  // graph_configured_percent, so an old graph is not evaluated at a new size.
  const NativeFeatureRecord& record = *r.record;
  const UpstreamContractProver& prover = record.upstream_prover;
  return prover.candidate_valid && UpstreamContractEquals(prover.candidate, r.contract) &&
         record.graph_device == static_cast<void*>(r.device) &&
         record.graph_display_width == r.capture->render_width &&
         record.graph_display_height == r.capture->render_height && record.graph_work_width == r.work_width &&
         record.graph_work_height == r.work_height && record.graph_configured_percent == r.work &&
         record.graph_placement == kPlacementUpstream;
}

// 15. True when the graph's creation has run on the GPU (evaluations may run).
bool InitializationProven(Route* r) {
  NativeFeatureRecord* record = r->record;
  // Once proven, the flag spares later frames the tracking lock. Records with the universal feed
  // marker have it set at creation and carry no ticket.
  if (record->initialization_complete) return true;
  // The proof is copied out under the lock and judged after it, so neither the log line nor the
  // rebuild request runs while submissions are blocked.
  LockSubmissionTracking();
  const InitializationTicketProof proof =
      ProveInitializationTicket(ProcessSubmissionTracker(), record->initialization_ticket_id);
  UnlockSubmissionTracking();
  // Still waiting is not a failure: this frame goes native, the ticket is kept and the next
  // evaluate asks again.
  if (proof.pending) return false;
  // Neither pending nor complete means that the creation can no longer be shown to have run. The
  // graph must not be evaluated, so a rebuild is requested and the record is not disabled.
  if (!proof.complete) {
    WriteLogLine("Performance initialization proof lost: native=%p neural=%p ticket=%llu state=%u result=0x%08lX; "
                 "native SR preserved during fenced rebuild",
                 static_cast<void*>(record->native_handle), record->live_neural_graph,
                 static_cast<unsigned long long>(record->initialization_ticket_id), proof.state,
                 static_cast<unsigned long>(proof.result));
    RequestGraphRebuild(MasterEnable(), kGraphRebuildNativeFeatureRecreation, false);
    return false;
  }
  record->initialization_complete = 1;
  record->initialization_ticket_id = 0;
  WriteLogLine("Performance feature 18 initialization completed on GPU: native=%p neural=%p; first evaluation is now "
               "eligible, no steady-state fence",
               static_cast<void*>(record->native_handle), record->live_neural_graph);
  return true;
}

// Adapts the service to the tracker's callback form. The context is the device that CreateGraph
// hands to PrepareInitializationTicket, and the call happens with the tracking lock held.
int32_t CreateTicketFence(void* context, void** fence) {
  return static_cast<int32_t>(CurrentLeanUpstreamServices().create_fence(static_cast<ID3D12Device*>(context), fence));
}

// Fills the owned parameter block from the codec, the game's parameters and the capture.
// PrepareSteps calls it on each frame that gets this far, and CreateGraph calls it again after a
// switch to the isolated runtime, before the create is retried.
bool Populate(Route* r) {
  const NativeFeatureRecord& record = *r->record;
  return CurrentNeuralFrameServices().populate_parameters(r->codec, r->codec, r->call->parameters, r->capture,
                                                          record.creation_node_mask, record.visibility_node_mask,
                                                          record.create_flags, 1, 0);
}

// 24. to 26. The graph of a proven contract; no neural evaluation in this call.
void CreateGraph(Route* r) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  NativeFeatureRecord* record = r->record;
  const NativeEvaluateCapture& c = *r->capture;
  const intptr_t slot = static_cast<intptr_t>(r->call->slot);
  uint64_t ticket = 0;
  // The ticket is prepared before the feature is created, so a fence that cannot be made stops the
  // route while there is no handle to give up. With the universal feed marker the ticket stays 0
  // and the graph counts as initialised at once.
  if (!r->universal_feed) {
    // The owner is the record's index plus one, so 0 is never an owner: the first record gives 1
    // and the eighth gives 8.
    const uint64_t owner = static_cast<uint64_t>(record - NativeFeatures.records) + 1;
    LockSubmissionTracking();
    int32_t prepared = E_FAIL;
    // The tracking lock is released by the clean-up, so an exception out of the ticket code cannot
    // leave it held and block later submissions.
    InvokeWithCleanup(
        [&] {
          prepared = PrepareInitializationTicket(ProcessSubmissionTracker(), owner, r->list, &CreateTicketFence,
                                                 r->device, &ticket);
        },
        [] { UnlockSubmissionTracking(); });
    if (prepared < 0) {
      Feature18Runtime.last_result.exchange(NVSDK_NGX_Result_FAIL_PlatformError);
      WriteLogLine("Performance initialization fence preparation failed: result=0x%08lX; Feature 18 was not created; "
                   "native SR preserved",
                   static_cast<unsigned long>(prepared));
      FailAtStage(r, kStandaloneStageFeature18Create);
      return;
    }
  }

  NVSDK_NGX_Handle* handle = nullptr;
  // Up to three creates are tried, each only while there is still no handle: the current runtime,
  // the isolated runtime after a successful switch and a fresh Populate, and last the same runtime
  // with PerfQualityValue set to 0.
  NVSDK_NGX_Result result = s.create_pair(r->list, kNeuralFeatureId, OwnedFeature18Parameters(), &handle);
  if (handle == nullptr && s.switch_runtime_to_isolated(slot, r->list, static_cast<uint32_t>(result)) && Populate(r)) {
    handle = nullptr;
    result = s.create_pair(r->list, kNeuralFeatureId, OwnedFeature18Parameters(), &handle);
    WriteLogLine("Performance Feature-18 compatibility retry: result=0x%08X %s handle=%p",
                 static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(handle));
  }
  NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
  uint32_t quality = 0;
  // Skipped when the value cannot be read or is already 0, since the retry would then repeat the
  // same request.
  if (handle == nullptr && owned != nullptr && ngxparam::GetUint(owned, "PerfQualityValue", &quality) &&
      quality != 0) {
    ngxparam::SetUint(owned, "PerfQualityValue", 0);
    handle = nullptr;
    result = s.create_pair(r->list, kNeuralFeatureId, owned, &handle);
    WriteLogLine("Performance Feature-18 legacy-quality fallback: result=0x%08X %s handle=%p",
                 static_cast<unsigned>(result), GetNgxResultName(result), static_cast<void*>(handle));
  }
  Feature18Runtime.last_result.exchange(static_cast<uint32_t>(result));

  // Both conditions count: a success code with a null handle is treated as a failed create. The
  // ticket is released here because no graph will ever wait on it.
  if (result != NVSDK_NGX_Result_Success || handle == nullptr) {
    if (ticket != 0) {
      LockSubmissionTracking();
      InvokeWithCleanup([&] { ReleaseInitializationTicket(ProcessSubmissionTracker(), ticket); },
                        [] { UnlockSubmissionTracking(); });
    }
    FailAtStage(r, kStandaloneStageFeature18Create);
    return;
  }
  // The quality is read back and not assumed, because the attempts above may have changed it.
  // After the last fallback 0 is stored; if the read fails -1 is stored, and step 18 then leaves
  // the parameter alone.
  owned = OwnedFeature18Parameters();
  uint32_t settled = 0;
  const bool settled_read = owned != nullptr && ngxparam::GetUint(owned, "PerfQualityValue", &settled);
  record->live_neural_graph = handle;
  record->initialization_ticket_id = ticket;
  // LiveGraphMatches and InitializationProven read these fields on the next evaluate. With a
  // ticket this is 0, so evaluation waits for the GPU; without one it is 1 and the next evaluate
  // may run the graph.
  record->initialization_complete = r->universal_feed ? 1 : 0;
  record->graph_device = r->device;
  record->guide_render_width = c.render_width;
  record->guide_render_height = c.render_height;
  // The display fields hold the render size here, because the pass runs before the game's upscale.
  // For a game going from 1280x720 to 2560x1440 they hold 1280 and 720, and LiveGraphMatches
  // compares them with the render size.
  record->graph_display_width = c.render_width;
  record->graph_display_height = c.render_height;
  record->graph_work_width = r->facts.work_width;
  record->graph_work_height = r->facts.work_height;
  record->graph_work_percent = r->facts.percent;
  record->graph_private_quality = settled_read ? static_cast<int32_t>(settled) : -1;
  record->graph_configured_percent = r->work;
  record->graph_placement = kPlacementUpstream;
  record->guide_quality = static_cast<int32_t>(c.quality);
  // A new graph has no history, so its first evaluation must carry the reset flags.
  record->history_reset_pending = 1;
  LastNeuralAttemptEpoch.exchange(CurrentEpoch());
  const int32_t q = record->graph_private_quality;
  WriteLogLine("Performance feature 18 created: native=%p neural=%p game=%ux%u->%ux%u neural=%ux%u "
               "Feature18Quality=%s(%u); initialization_ticket=%llu first evaluation waits for exact creation "
               "submission/completion",
               static_cast<void*>(record->native_handle), static_cast<void*>(handle), c.render_width,
               c.render_height, c.output_width, c.output_height, r->facts.work_width, r->facts.work_height,
               q == 6 ? "RenoMaximum" : "CompatibilityFallback", static_cast<unsigned>(q < 0 ? 0 : q),
               static_cast<unsigned long long>(ticket));
}

// 27. to 31. The evaluation of an initialised graph; true when decoded.
bool Evaluate(Route* r) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const LeanUpstreamServices& ls = CurrentLeanUpstreamServices();
  NativeFeatureRecord* record = r->record;
  NativeEvaluateCapture& c = *r->capture;

  // 27. A history reset the evaluation carries.
  if (c.render_width != record->guide_render_width || c.render_height != record->guide_render_height ||
      static_cast<int32_t>(c.quality) != record->guide_quality || record->history_reset_pending) {
    NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
    if (owned != nullptr) {
      ngxparam::SetInt(owned, "Reset", 1);
      ngxparam::SetInt(owned, "DLSSNR.Reset", 1);
    }
    // The flag and the stored sizes are updated together, so one change of size or quality causes
    // one reset and not one on each later frame.
    record->history_reset_pending = 0;
    record->guide_render_width = c.render_width;
    record->guide_render_height = c.render_height;
    record->guide_quality = static_cast<int32_t>(c.quality);
  }

  // 28. The settings of this frame.
  const NeuralFrameSettings k = ReadNeuralFrameSettings();
  // Without the linear contract the domain is 0. With it, settings 1 to 3 are taken as they are
  // and anything else becomes 1: a setting of 2 gives 2, while 0 and 7 both give 1.
  r->domain = !r->linear_contract ? 0u : (k.domain >= 1 && k.domain <= 3) ? static_cast<uint32_t>(k.domain) : 1u;
  LastNeuralAttemptEpoch.exchange(CurrentEpoch());
  const uint32_t encoding = r->linear_contract ? kColorSpaceLinearBt709 : kColorSpaceLegacy;

  // 29. Encode of the active subrect.
  CodecEncodeParameters encode;
  encode.hdr = r->hdr;
  encode.paper_white_scale = k.paper_white;
  encode.adaptive_exposure = false;
  encode.pre_exposure = 1.0f;
  encode.source_encoding = encoding;
  encode.diffuse_white = 100.0f;
  encode.correction_domain = r->domain;
  // An encode failure reports its stage here while r->evaluated is still false, so PrepareSteps
  // does not report the same frame a second time.
  if (ls.encode_active_subrect(r->codec, r->list, c.color, c.color_base_x, c.color_base_y, encode) < 0) {
    FailAtStage(r, kStandaloneStageInputEncode);
    return false;
  }

  // 30. The pass chain, with the thread's nested out-slots pointed at this frame's words.
  int32_t passes = 0;
  uint64_t second = 0;
  // The slots now point at locals of this function. They must be put back before it returns; the
  // line after the call does so, and FinishRecording covers a raise.
  r->slots.Point(&second, &passes);
  // Set before the call, so that a chain which raises past this function would still be known as
  // attempted.
  r->evaluated = true;
  const IsolatedCallResult evaluated = s.evaluate(record, r->codec, &c, r->list, r->device, &passes);
  r->slots.Restore();
  // The exception is recorded for diagnosis only. The frame is decided by the result code in the
  // low part below, where anything but success ends it before the decode.
  if (IsolatedCallCaughtException(evaluated)) {
    RecordIsolatedCallException(kIsolatedStageEvaluate, "Performance layered evaluation",
                                IsolatedCallExceptionCode(evaluated));
  }
  r->ngx = IsolatedCallLow(evaluated);
  if (r->ngx != NVSDK_NGX_Result_Success) return false;

  // 31. The owned decode (and, for the scoped handoff, the restore it will need).
  PassBalance balance;
  // The balance is computed from the number of passes the chain reported in `passes`, not from the
  // number configured, so the decode is weighted for what was really recorded.
  ComputePassBalance(&balance, passes, r->facts.percent, k.clean_velm_enabled ? 1 : 0, k.cleanup_strength,
                     k.detail_retention);
  CodecDecodeParameters d;
  FillDecodeFromSettings(&d, k, balance, passes);
  // These values repeat those given to the encode: HDR flag, exposure, source encoding, diffuse
  // white and correction domain. A change to one side needs the same change to the other, or the
  // decode no longer inverts the encode.
  d.hdr = r->hdr;
  d.neural_width = r->facts.work_width;
  d.neural_height = r->facts.work_height;
  d.adaptive_exposure = false;
  d.pre_exposure = 1.0f;
  d.source_encoding = encoding;
  d.diffuse_white = 100.0f;
  d.correction_domain = r->domain;
  d.fractional_source = nullptr;  // the pair's 64-bit out-value, which the evaluate leaves 0
  r->decode = ls.decode_owned(r->codec, r->list, d);
  // The scoped handoff will overwrite the game's colour, so the way back is checked first. A
  // failure here counts as a failed decode and ends the frame while the game's resource still
  // holds its own content.
  if (r->decode >= 0 && r->scoped) {
    r->decode = ls.check_input_restore(r->codec, r->list, c.color, c.color_base_x, c.color_base_y);
  }
  return r->decode >= 0;
}

// Steps 2 to 33: everything before the genuine call. Leaves r->handoff kNone for a native frame.
void PrepareSteps(Route* r) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const LeanUpstreamServices& ls = CurrentLeanUpstreamServices();
  const EvaluateCall& call = *r->call;
  NativeFeatureRecord* record = r->record;

  // 2. to 4.
  if (NeuralPipelineArmed.load() == 0 || call.command_list == nullptr || call.parameters == nullptr) return;
  if (AddonInitState.load() != 2 || LatchedCompetingProvider.load() != 0) return;
  // A disabled record still passes if a retry is waiting or a contract is parked. The second case
  // lets RunProof notice that the contract has changed and enable the record again.
  if (record->disabled && !ConsumeStandaloneRetry(record) && !record->upstream_prover.parked_valid) return;

  // 5. The colour.
  NativeEvaluateCapture* capture = r->capture;
  // The test comes before the list is unwrapped or a device is looked up, so a colour that cannot
  // be used costs nothing more than this check and a throttled line.
  if (capture == nullptr || !IsUpstreamColorReady(*capture)) {
    long n = 0;
    if (Throttled(g_color_skips, 3, 600, &n)) {
      WriteLogLine("Performance placement skipped #%ld: native Color active subrect origin=(%u,%u) extent=%ux%u is "
                   "not covered by a single-sample shader-readable Texture2D or its aliases disagree; genuine native "
                   "DLSS preserved",
                   n, capture != nullptr ? capture->color_base_x : 0u, capture != nullptr ? capture->color_base_y : 0u,
                   capture != nullptr ? capture->render_width : 0u, capture != nullptr ? capture->render_height : 0u);
    }
    return;
  }
  NativeEvaluateCapture& c = *capture;

  // 6.
  RememberGameMotionScale(record, c);
  // Both calls of step 6 come before the device and contract tests, so the motion scale and the
  // last native contract stay current on frames that later turn native.
  PublishLastNativeDlssContract(c.render_width, c.render_height, c.output_width, c.output_height, c.quality);

  // 7. The native list and its device.
  r->scope = OpenNativeObjectScope(call.command_list);
  // Set at once, so CloseScope closes the scope after the genuine call on each of the early
  // returns below as well.
  r->scope_open = true;
  r->list = static_cast<ID3D12GraphicsCommandList*>(GetScopedNativeObject(r->scope));
  if (r->list == nullptr) return;
  r->held_device = ResolveListDevice(r->list);
  // The plain pointer outlives the reference given back at step 16. The command list is a child of
  // the device and keeps it alive for the rest of the evaluate.
  r->device = r->held_device;
  if (r->device == nullptr) {
    DisableStandalonePathAtStage(record, kStandaloneStageDeviceLookup, true);
    return;
  }

  // 8. Endpoint and readiness.
  ID3D12Device* color_device = DeviceOf(c.color);
  // This must come before the readiness test, because it rewrites the endpoint flags and
  // capability bits in the capture that the test then judges.
  ProveGuideEndpointDevices(&c, r->device);
  if (color_device == nullptr || !IsSameUnderlyingObject(color_device, r->device) ||
      ClassifyRouteReadinessWithEndpoint(c.frame) != kRouteReady) {
    return;
  }

  // 9. and 10. The work size and the contract.
  r->work = static_cast<uint32_t>(ClampWorkPercent(ReadNeuralWorkPercent()));
  // A render size that gives no usable work size ends the frame natively here, before it can enter
  // a contract and be proven.
  if (!ComputeWorkDimension(c.render_width, static_cast<int32_t>(r->work), &r->work_width) ||
      !ComputeWorkDimension(c.render_height, static_cast<int32_t>(r->work), &r->work_height)) {
    return;
  }
  const ResourceShape color_shape = ShapeOf(c.color);
  r->contract = BuildUpstreamContract(r->device, color_shape.width, color_shape.height, color_shape.format, c,
                                      *record, static_cast<int32_t>(r->work));

  // 11. and 12. The proof, while no graph is live.
  if (record->live_neural_graph == nullptr && !RunProof(r)) return;
  // A record still disabled (its parked contract did not change) stays native.
  if (record->disabled) return;

  // 13. The runtime.
  const bool force_isolated = record->native_d3d11_ingress || record->interop_marker.status == kFeederMarkerValid ||
                              record->legacy_exact;
  // Comes after the proof, so an unproven contract does not start the runtime. Records with D3D11
  // ingress, a valid marker or the legacy flag are forced onto the isolated one.
  if (!s.ensure_runtime(static_cast<intptr_t>(call.slot), force_isolated, r->list)) return;

  // 14. and 15. The live graph: built for this contract, and its creation run on the GPU.
  if (record->live_neural_graph != nullptr) {
    // A mismatch leaves the old graph in place and requests its rebuild. The frame stops before
    // the codec is acquired, so nothing of the new size is recorded against a graph of the old
    // size.
    if (!LiveGraphMatches(*r)) {
      WriteLogLine("Performance placement contract changed for native=%p; genuine native DLSS preserved during fenced "
                   "rebuild",
                   static_cast<void*>(record->native_handle));
      RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
      return;
    }
    if (!InitializationProven(r)) return;
  }

  // 16. and 17. The codec.
  QueryPerformanceCounter(&r->start);
  r->codec = s.acquire_codec(r->device, c.color, kCodecRolePerformanceActiveInput, 0, 0, false, r->work,
                             c.render_width, c.render_height);
  ReleaseListDevice(r->held_device);
  r->held_device = nullptr;
  if (r->codec == nullptr) {
    // A codec that could not be made may simply be too large at this percentage. The last working
    // size, stored by AfterGenuine, is tried first; only if there is nothing to go back to is the
    // stage failed.
    if (RevertToLastWorkingWorkPercent(record, r->work, c.render_width, c.render_height, r->device)) return;
    FailAtStage(r, kStandaloneStageCodecAcquisition);
    return;
  }
  r->facts = s.describe_codec(r->codec);

  // 18. and 19. The owned parameters.
  if (!Populate(r)) {
    FailAtStage(r, kStandaloneStageUnsupportedCreateContract);
    return;
  }
  // The graph must be evaluated with the quality it was created with, which can differ from what
  // Populate wrote. A graph made by the last fallback has 0 stored and gets 0 again; -1 means that
  // the value was not known.
  if (record->live_neural_graph != nullptr && record->graph_private_quality >= 0) {
    NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
    if (owned != nullptr) {
      ngxparam::SetUint(owned, "PerfQualityValue", static_cast<uint32_t>(record->graph_private_quality));
    }
  }
  ServicePassCountRequest();

  // 20. The list's state.
  const StateGuardStatus captured = s.capture_state(r->list, call.snapshot);
  LastStateCaptureStatus.exchange(captured);
  // Without a captured state the list could not be put back for the game, so nothing is recorded
  // on it. For a list that is not tracked yet the guard is installed now; this frame is native
  // either way.
  if (captured != kStateGuardSuccess) {
    LastStateCaptureMutation.exchange(s.list_mutation(r->list));
    if (captured == kStateGuardNotTracked &&
        StateGuardInstallStatus(s.install_state_guard(r->list)) == kStateGuardSuccess) {
      s.install_reset_proof(r->list);
    }
    return;
  }
  // From here on the list's state may be changed. Arming the restore before the first such step
  // means that each later exit, including an exception, puts it back through FinishRecording.
  r->restore = StateRestoreScope{call.snapshot, call.status};
  r->restore_armed = true;

  // 21. to 23. The colour contract, the handoff, the list for owned recording.
  const ResourceShape output_shape = ShapeOf(c.output);
  // If the game gave no output resource, the codec's own native format stands in for the test of
  // HDR below.
  const uint32_t output_format = c.output != nullptr ? output_shape.format : r->facts.native_format;
  r->hdr = IsHdrFloatFormat((record->create_flags & kCreateFlagHdr) != 0, output_format);
  const bool marker_valid = record->interop_marker.status == kFeederMarkerValid;
  const bool feeder_marked = c.feeder_frame != 0 && (record->legacy_exact != 0 || marker_valid);
  // All conditions must hold. A type 1 feature with HDR and no feeder mark gets the linear
  // contract; the same feature on a marked feeder frame gets the legacy encoding, and with it
  // correction domain 0.
  r->linear_contract = !feeder_marked && (record->feature_type == 1 || record->feature_type == 13) && r->hdr;
  r->scoped = ls.color_identity_protected();
  r->universal_feed = HasUniversalFeedMarker(*record);
  SwapThreadCommandList(&r->saved_list, r->list, !r->universal_feed);
  r->list_swapped = true;

  // Creation and evaluation never share a call: this branch ends the frame natively, and the new
  // graph is looked at from the next evaluate on.
  if (record->live_neural_graph == nullptr) {
    CreateGraph(r);
    FinishRecording(r);
    return;
  }
  const bool decoded = Evaluate(r);
  FinishRecording(r);  // 32.

  // 33. Every evaluation that was attempted fails here, also one that raised (its result reads
  // as the platform error an evaluation never attempted would give).
  if (!decoded) {
    if (r->evaluated) {
      const ResourceShape shape = ShapeOf(c.color);
      // A failed encode does not reach this block, so a successful chain result means that the
      // decode or the restore check failed, and any other result means the chain did.
      const bool decode_stage = r->ngx == NVSDK_NGX_Result_Success;
      WriteLogLine("Performance %s failed: ngx=0x%08X decode=0x%08lX codec=%s physical=%llux%u format=%u "
                   "active=(%u,%u)+%ux%u neural=%ux%u; original native input preserved",
                   decode_stage ? "owned output decode" : "neural evaluation", r->ngx,
                   static_cast<unsigned long>(r->decode), s.describe_codec(r->codec).status,
                   static_cast<unsigned long long>(shape.width), shape.height, shape.format, c.color_base_x,
                   c.color_base_y, c.render_width, c.render_height, r->facts.work_width, r->facts.work_height);
      FailAtStage(r, decode_stage ? kStandaloneStageOutputDecode : kStandaloneStageFeature18Evaluate);
      PublishVideoStatusResult(record->native_handle, static_cast<int32_t>(r->ngx), static_cast<int32_t>(r->decode));
    }
    return;
  }
  // The choice is made as the last step, so a return or an exception anywhere above leaves kNone
  // and the genuine call runs on the game's input.
  r->handoff = r->scoped ? Handoff::kScoped : Handoff::kAlias;
}

// ---- The genuine call ----

struct GenuineContext {
  // The result starts as a platform error and `returned` as false, so a clean-up can tell an
  // exception from a genuine call that came back with an error code.
  const EvaluateCall* call;
  NVSDK_NGX_Result result;
  bool returned;
};

// A plain function with a void pointer, because the substitution service takes its callback in
// that form. The native, alias and scoped paths all reach the game's evaluate through it, with the
// list and arguments the game passed.
void CallGenuine(void* context) {
  GenuineContext* g = static_cast<GenuineContext*>(context);
  const EvaluateCall& call = *g->call;
  g->result = CallGenuineEvaluate(call.genuine, call.command_list, call.handle, call.parameters,
                                  call.progress_callback);
  g->returned = true;
}

// The game's own colour and origin, bound again.
void BindGameColor(const Route& r) {
  BindUpstreamColor(*r.capture, r.parameters, r.capture->color);
  // The origin is written back only if it was not (0,0), the same condition under which
  // BindOwnedAlias changed it. A game at (0,0) does not find origin keys that it never set.
  if (r.capture->color_base_x != 0 || r.capture->color_base_y != 0) {
    ngxparam::SetUint(r.parameters, kColorOriginX, r.capture->color_base_x);
    ngxparam::SetUint(r.parameters, kColorOriginY, r.capture->color_base_y);
  }
}

bool GameColorReadsBack(const Route& r) {
  const NativeEvaluateCapture& c = *r.capture;
  // With an origin of (0,0) only the colour keys are checked. With (64,0) both origin keys must
  // read back too, since both were overwritten.
  const bool moved = c.color_base_x != 0 || c.color_base_y != 0;
  return ColorBindingReadsBack(c, r.parameters, c.color) &&
         (!moved || ColorSubrectOriginIs(r.parameters, c.color_base_x, c.color_base_y));
}

// 35., the part before the genuine call: the owned decoded resource bound in place of the game's
// colour at origin (0,0); false (the game's binding put back) when the binding does not read back.
bool BindOwnedAlias(Route* r) {
  const NativeEvaluateCapture& c = *r->capture;
  ID3D12Resource* decoded = CurrentLeanUpstreamServices().decoded_resource(r->codec);
  const bool moved = c.color_base_x != 0 || c.color_base_y != 0;
  BindUpstreamColor(c, r->parameters, decoded);
  if (moved) {
    // The decoded resource holds the active area from its own corner. Left at the game's origin,
    // say (64,32), the genuine evaluate would read shifted and past the wanted area.
    ngxparam::SetUint(r->parameters, kColorOriginX, 0);
    ngxparam::SetUint(r->parameters, kColorOriginY, 0);
  }
  // Setting a parameter gives no proof that it was taken, so each key is read back before the
  // genuine call depends on it. A null decoded resource is refused here as well.
  if (decoded != nullptr && ColorBindingReadsBack(c, r->parameters, decoded) &&
      (!moved || ColorSubrectOriginIs(r->parameters, 0, 0))) {
    return true;
  }
  WriteLogLine("Performance native input handoff rejected after successful decode: Color aliases or subrect origin did "
               "not accept the owned binding; restoring the original native input");
  // The game's binding goes back before the stage is failed, so the genuine call that follows
  // finds its own colour whatever the failure handling does.
  BindGameColor(*r);
  FailAtStage(r, kStandaloneStageOutputDecode);
  return false;
}

// 35., after the genuine call: the game's binding back, read back.
void UnbindOwnedAlias(Route* r) {
  // The parameter object belongs to the game and may be used again for the next frame, so the
  // owned resource must not stay bound in it after the call.
  BindGameColor(*r);
  if (GameColorReadsBack(*r)) {
    r->restoration_held = true;
    return;
  }
  r->handoff_failed = true;
  FailAtStage(r, kStandaloneStageOutputDecode);
  WriteLogLine("Performance native Color restoration FAILED for native=%p; best-effort original binding restored",
               static_cast<void*>(r->record->native_handle));
  // A last attempt after the failed check. Its outcome is not read again, and restoration_held
  // stays false, which rules the frame out as direct.
  BindGameColor(*r);
}

// 34., after the genuine call. A restore that failed leaves the game's colour altered: whatever
// the record's kind, the route disables itself for it and asks for the rebuild, so no later frame
// runs on the altered input.
void FinishScopedHandoff(Route* r) {
  const NativeEvaluateCapture& c = *r->capture;
  // The restore result counts only after a successful commit. If the commit failed there is
  // nothing to copy back, and the line below reports the commit's code instead of the restore's.
  const bool committed = r->substitution.commit >= 0;
  const bool restored = committed && r->substitution.restore >= 0;
  if (committed && restored) {
    r->restoration_held = true;
    return;
  }
  r->handoff_failed = true;
  FailAtStage(r, kStandaloneStageOutputDecode);
  // FailAtStage has already disabled an ordinary record, while an external feeder's record was
  // only parked. The test disables that one too and keeps the first kind from being disabled
  // twice.
  if (committed && !r->record->disabled) {
    DisableStandalonePathAtStage(r->record, kStandaloneStageOutputDecode, true);
  }
  WriteLogLine("Performance scoped Color %s FAILED for native=%p: native_result=0x%08X copy=0x%08lX codec=%s "
               "Color=%p active=(%u,%u)+%ux%u; Performance processing disabled",
               committed ? "restore" : "commit", static_cast<void*>(r->record->native_handle),
               static_cast<unsigned>(r->genuine_result),
               static_cast<unsigned long>(committed ? r->substitution.restore : r->substitution.commit),
               CurrentNeuralFrameServices().describe_codec(r->codec).status, static_cast<void*>(c.color),
               c.color_base_x, c.color_base_y, c.render_width, c.render_height);
}

// The genuine call of the frame's plan, exactly once.
void RunGenuine(Route* r) {
  GenuineContext g{r->call, NVSDK_NGX_Result_FAIL_PlatformError, false};
  if (r->handoff == Handoff::kScoped) {
    const EvaluateCall& call = *r->call;
    const NativeEvaluateCapture& c = *r->capture;
    // Tells the clean-up which way the call ended. After a normal return AfterGenuine finishes the
    // handoff; after an exception AfterGenuine is not reached, so the clean-up must do it.
    bool returned = false;
    InvokeWithCleanup(
        [&] {
          r->genuine_result = RunScopedColorHandoff(
              call.genuine, call.command_list, call.handle, call.parameters, call.progress_callback, r->codec,
              r->list, c.color, c.color_base_x, c.color_base_y, !r->universal_feed, &r->substitution.commit,
              &r->substitution.restore);
          returned = true;
        },
        [&] {
          // An exception leaving the genuine call: the restore ran; its failure still disables.
          if (!returned) GuardedInvoke([&] { FinishScopedHandoff(r); });
        });
    return;
  }
  if (r->handoff == Handoff::kAlias) {
    bool bound = false;
    // If binding raises half way, some keys may already point at the owned resource. The game's
    // binding is then written again under its own guard, and the frame counts as not bound.
    if (!GuardedInvoke([&] { bound = BindOwnedAlias(r); })) {
      GuardedInvoke([&] { BindGameColor(*r); });
      bound = false;
    }
    // A refused alias turns the frame native: the genuine call still follows, and AfterGenuine
    // sees kNone and leaves the success counters alone.
    if (!bound) {
      r->handoff = Handoff::kNone;
      r->handoff_failed = true;
    }
    // The genuine call is deliberately not guarded, so its exception reaches the caller. The
    // clean-up only takes the owned binding out on the way; on a normal return UnbindOwnedAlias
    // does that and checks it.
    InvokeWithCleanup([&] { CallGenuine(&g); },
                      [&] {
                        r->genuine_result = g.result;
                        if (!g.returned && bound) GuardedInvoke([&] { BindGameColor(*r); });
                      });
    return;
  }
  CallGenuine(&g);
  r->genuine_result = g.result;
}

// 34. to 37. after a genuine call that returned.
void AfterGenuine(Route* r) {
  NativeFeatureRecord* record = r->record;
  if (r->handoff == Handoff::kScoped) {
    FinishScopedHandoff(r);
  } else if (r->handoff == Handoff::kAlias) {
    UnbindOwnedAlias(r);
  } else {
    return;  // a native frame, or an owned alias that was refused
  }
  // Only frames whose result was handed to the genuine evaluate get this far, with the game's
  // input already put back or the failure recorded.
  const NativeEvaluateCapture& c = *r->capture;

  // 36.
  const bool direct = record->evaluated_generation != 0 && record->evaluate_epoch != 0 &&
                      r->ngx == NVSDK_NGX_Result_Success && r->decode >= 0 &&
                      r->genuine_result == NVSDK_NGX_Result_Success && record->feature_type == 1 &&
                      !record->native_d3d11_ingress && !c.feeder_frame && r->restoration_held;
  // Stricter than success: the genuine result must be good, the feature type 1 and the restoration
  // confirmed. A type 13 feature can be counted as a neural success below and still be stored here
  // as not direct.
  record->direct_upstream = direct ? 1 : 0;
  DirectUpstreamProven.exchange(direct ? 1u : 0u);

  // 37.
  if (r->handoff == Handoff::kScoped && r->handoff_failed) {
    // A failed scoped handoff is published with its codes but not counted as a success, and its
    // size does not become the one to fall back to.
    PublishVideoStatusResult(record->native_handle, static_cast<int32_t>(r->ngx), static_cast<int32_t>(r->decode));
    return;
  }
  // These four fields are what RevertToLastWorkingWorkPercent can go back to when a later codec
  // cannot be acquired. The percentage is the codec's own and not the requested one.
  record->last_working_percent = r->facts.percent;
  record->last_working_display_width = c.render_width;
  record->last_working_display_height = c.render_height;
  record->last_working_device = r->device;
  LastNeuralSuccessEpoch.exchange(CurrentEpoch());
  const long n = NeuralSuccessCount.fetch_add(1) + 1;
  CountNeuralSuccess(record->feature_type);
  if (FirstThenEvery(static_cast<uint32_t>(n), 3, 600)) {
    LARGE_INTEGER now{}, frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    // Ticks are multiplied before the division to keep the fraction: 25000 ticks at 10000000 per
    // second give 2500 microseconds. A frequency of 0 gives 0 instead of a division by zero.
    const unsigned long long us =
        frequency.QuadPart > 0
            ? static_cast<unsigned long long>((now.QuadPart - r->start.QuadPart) * 1000000 / frequency.QuadPart)
            : 0ull;
    SubmissionTracker& tracker = ProcessSubmissionTracker();
    // The lock covers just the lookup of the list's registration, so the formatting and writing of
    // the long line below do not hold up submissions.
    LockSubmissionTracking();
    const uint64_t recording = LiveRegistrationGeneration(tracker, r->list);
    UnlockSubmissionTracking();
    const bool scoped_commit = r->handoff == Handoff::kScoped && r->substitution.commit >= 0;
    WriteLogLine("Performance neural frame succeeded: count=%ld native=%p neural=%p owner=%llu evaluation=%llu "
                 "present=%lld submission_observed=%lld recording=%llu color=%p decoded=%p render=(%u,%u)+%ux%u "
                 "display=%ux%u FGRoute=%s ColorHandoff=%s ColorContract=%s Correction=%s Lean1P=%s "
                 "CpuCallbackUs=%llu CodecCommittedMiB=%.1f",
                 n, static_cast<void*>(record->native_handle), record->live_neural_graph,
                 static_cast<unsigned long long>(record->claim_generation),
                 static_cast<unsigned long long>(record->evaluate_epoch),
                 static_cast<long long>(CurrentDisplayEpochSigned()),
                 static_cast<long long>(tracker.tracked_submission_counter.load()),
                 static_cast<unsigned long long>(recording), static_cast<void*>(c.color),
                 static_cast<void*>(CurrentLeanUpstreamServices().decoded_resource(r->codec)), c.color_base_x,
                 c.color_base_y, c.render_width, c.render_height, c.output_width, c.output_height,
                 direct ? "direct-upstream/no-downstream-colour-work" : "not-proven",
                 scoped_commit ? "scoped-original-resource" : "private-owned-alias", ColorContractName(*r),
                 TransferSettingName(r->domain), LoadLiveInt(LiveSettings.layers) < 2 ? "yes" : "no", us,
                 static_cast<double>(CommittedHelperBytes) / 1048576.0);
  }
  PublishVideoStatusResult(record->native_handle, static_cast<int32_t>(r->ngx), static_cast<int32_t>(r->decode));
}

void CloseScope(Route* r) {
  // The flag makes the close happen at most once, and makes it do nothing for a route that stopped
  // before step 7.
  if (!r->scope_open) return;
  r->scope_open = false;
  CloseNativeObjectScope(&r->scope);
}

bool RunLeanUpstreamRoute(uint32_t placement, const EvaluateCall& call, NativeFeatureRecord* record,
                          NativeEvaluateCapture* capture, NVSDK_NGX_Result* result) {
  return RunLeanUpstreamEvaluate(placement, call, record, capture, result);
}

const EvaluateRoutes& BuildNeuralRoutes() {
  // Built once, on the first call, as a copy of the resolved-output routes with one entry
  // replaced. The static object lives to the end of the program, so the returned reference stays
  // valid.
  static const EvaluateRoutes routes = [] {
    EvaluateRoutes r = ResolvedOutputEvaluateRoutes();
    r.run_lean_upstream_evaluate = &RunLeanUpstreamRoute;
    return r;
  }();
  return routes;
}

}  // namespace

// ---- Published operations ----

void ProveGuideEndpointDevices(NativeEvaluateCapture* capture, ID3D12Device* device) {
  // The colour is not in this list because PrepareSteps compares its device itself and gives up
  // the frame if it differs.
  ProveCaptureEndpoint(capture, device, {capture->output, capture->depth, capture->motion}, true);
}

void BindUpstreamColor(const NativeEvaluateCapture& capture, NVSDK_NGX_Parameter* parameters,
                       ID3D12Resource* resource) {
  // Only keys through which the game published its colour are written, so the game's parameters do
  // not gain a key that they did not have.
  if (capture.color_published_plain) ngxparam::SetResource(parameters, "Color", resource);
  if (capture.color_published_dlss) ngxparam::SetResource(parameters, "DLSS.Input.Color", resource);
}

bool ColorBindingReadsBack(const NativeEvaluateCapture& capture, const NVSDK_NGX_Parameter* parameters,
                           ID3D12Resource* resource) {
  // With no key in use nothing could have carried the binding. Without this line the two tests
  // below would both be skipped and the answer would be a false yes.
  if (!capture.color_published_plain && !capture.color_published_dlss) return false;
  if (capture.color_published_plain && !ParameterResourceEquals(parameters, "Color", resource)) return false;
  if (capture.color_published_dlss && !ParameterResourceEquals(parameters, "DLSS.Input.Color", resource)) return false;
  return true;
}

bool ColorSubrectOriginIs(const NVSDK_NGX_Parameter* parameters, uint32_t x, uint32_t y) {
  // A key that is absent or cannot be read counts as a mismatch, even when the expected origin is
  // (0,0).
  uint32_t read_x = 0, read_y = 0;
  return ngxparam::GetUint(parameters, kColorOriginX, &read_x) && ngxparam::GetUint(parameters, kColorOriginY, &read_y) &&
         read_x == x && read_y == y;
}

NVSDK_NGX_Result RunScopedColorHandoff(PFN_NVSDK_NGX_D3D12_EvaluateFeature genuine,
                                       ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                       const NVSDK_NGX_Parameter* parameters, void* callback, Fp16Codec* codec,
                                       ID3D12GraphicsCommandList* native_list, ID3D12Resource* color, uint32_t x,
                                       uint32_t y, bool track, HRESULT* commit_result, HRESULT* restore_result) {
  // The loose arguments are packed again so that CallGenuine can serve this path too. It uses the
  // five fields set here; the rest stay zero.
  EvaluateCall call{};
  call.command_list = command_list;
  call.handle = handle;
  call.parameters = parameters;
  call.progress_callback = callback;
  call.genuine = genuine;
  GenuineContext g{&call, NVSDK_NGX_Result_FAIL_PlatformError, false};
  InputSubstitutionResults results;
  InvokeWithCleanup(
      [&] {
        // Two lists are in play: the copies are recorded on native_list, while the genuine
        // evaluate receives command_list as the game passed it.
        CurrentLeanUpstreamServices().substitute_around(codec, native_list, color, x, y, track, &CallGenuine, &g,
                                                        &results);
      },
      [&] {
        // The results are handed out in the clean-up, so they are also set when the genuine call
        // raises. RunGenuine's own clean-up reads them to decide whether the record must be
        // disabled.
        if (commit_result != nullptr) *commit_result = results.commit;
        if (restore_result != nullptr) *restore_result = results.restore;
      });
  return g.result;
}

bool RunLeanUpstreamEvaluate(uint32_t placement, const EvaluateCall& call, NativeFeatureRecord* record,
                             NativeEvaluateCapture* capture, NVSDK_NGX_Result* result) {
  // These tests come before any work, so false tells the caller that the genuine evaluate has not
  // been called yet. After this line it is called here, and the caller must not call it again.
  if (placement != kPlacementUpstream || call.genuine == nullptr || record == nullptr) return false;
  Route r{};
  r.call = &call;
  r.record = record;
  r.capture = capture;
  // The game's parameters arrive as const, but the owned alias has to write the colour and its
  // origin into them for the length of the genuine call.
  r.parameters = const_cast<NVSDK_NGX_Parameter*>(call.parameters);
  r.ngx = NVSDK_NGX_Result_FAIL_PlatformError;
  r.decode = kNotDecoded;
  r.handoff = Handoff::kNone;

  SehFault fault;
  // The inner call restores the list on each way out of PrepareSteps, and the outer guard then
  // stops the exception. In that order the list is back in the game's state before the fault is
  // logged.
  if (!GuardedInvoke([&] { InvokeWithCleanup([&] { PrepareSteps(&r); }, [&] { FinishRecording(&r); }); }, &fault)) {
    // Needed although kNone is the starting value: the clean-up itself can raise after
    // PrepareSteps has already chosen a handoff.
    r.handoff = Handoff::kNone;  // the game's own input: nothing of the route reaches the genuine call
    long n = 0;
    if (Throttled(g_route_faults, 3, 64, &n)) {
      WriteLogLine("Performance Lean Upstream route raised exception 0x%08X; command-list state restored and the "
                   "genuine native DLSS evaluate runs on its own input (count=%ld)",
                   static_cast<unsigned>(fault.code), n);
    }
  }
  // No guard here, so an exception of the genuine evaluate leaves this function and the
  // bookkeeping is skipped. The scope is closed on both ways out.
  InvokeWithCleanup([&] { RunGenuine(&r); }, [&] { CloseScope(&r); });
  // The genuine evaluate has already run, so a fault in the bookkeeping is only logged and the
  // game still receives the genuine result.
  if (!GuardedInvoke([&] { AfterGenuine(&r); }, &fault)) {
    long n = 0;
    if (Throttled(g_route_faults, 3, 64, &n)) {
      WriteLogLine("Performance Lean Upstream bookkeeping raised exception 0x%08X after the genuine evaluate "
                   "(count=%ld)",
                   static_cast<unsigned>(fault.code), n);
    }
  }
  if (result != nullptr) *result = r.genuine_result;
  return true;
}

const EvaluateRoutes& NeuralEvaluateRoutes() { return BuildNeuralRoutes(); }

const LeanUpstreamServices& ModuleLeanUpstreamServices() { return kModuleServices; }

const LeanUpstreamServices& CurrentLeanUpstreamServices() {
  // The acquire load pairs with the release store of the setter, so a thread that sees a new table
  // also sees its filled entries.
  const LeanUpstreamServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? *s : kModuleServices;
}

void SetLeanUpstreamServicesForTesting(const LeanUpstreamServices* services) {
  g_services.store(services, std::memory_order_release);
}

void ResetLeanUpstreamLinesForTesting() {
  for (std::atomic<int32_t>* counter : {&g_color_skips, &g_parked_lines, &g_observe_lines, &g_proven_lines, &g_route_faults}) {
    counter->store(0);
  }
}

}  // namespace qvn
