/*
 * Decides for each evaluate whether the neural chain runs or its last captured residual is
 * reprojected onto the current colour. EvaluateWithNrInterpolation checks the contract and budget,
 * reads the owner's timeline under the submission lock, reserves a slot on it and picks the mode.
 * Without a reseed, full and reuse frames alternate. State is kept per native record and is tied
 * to one claim generation through owner_key; once unusable is set, the later calls with the
 * feature on take the plain step. The lock is released between reading the proof and reserving the
 * slot, so the reservation checks the timeline again.
 */
#include "gpu/nr_interpolation/nr_interpolation.h"

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <new>

#include "gpu/codec_object/codec_views.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/nr_interpolation/nr_queue_steps.h"
#include "gpu/nr_interpolation/temporal_graph.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/native_cadence_window.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "intercept/submission/submission_tracker.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/model_update_log.h"
#include "ngx/pairs/pair_evaluate.h"
#include "intercept/thread/thread_state.h"

namespace qvn {

NrInterpolationState NrInterpolationStates[16];
std::atomic<int32_t> NrInterpolationDecision{0};
std::atomic<int64_t> NrFullFrameCount{0};
std::atomic<int64_t> NrReusedFrameCount{0};
std::atomic<int64_t> NrFallbackCount{0};

namespace {

// A failed allocation gives null instead of throwing; the driver then falls back with the
// unavailable reason.
TemporalHelper* NewTemporalHelper() { return new (std::nothrow) TemporalHelper(); }

const NrInterpolationServices kModuleServices{&NewTemporalHelper, &EvaluatePairFromThreadContext};
// Only the pointer is stored, so a replacement structure has to outlive each evaluate that may
// load it.
std::atomic<const NrInterpolationServices*> g_services{&kModuleServices};

const NrInterpolationServices& Services() { return *g_services.load(std::memory_order_acquire); }

// The private map wins when there is one. Both can be null, and callers test for that before they
// read or write keys.
NVSDK_NGX_Parameter* OwnedParameterObject() {
  NVSDK_NGX_Parameter* const map = Feature18Runtime.private_map.load();
  return map != nullptr ? map : Feature18Runtime.parameters.load();
}

// The counters are plain increments, so they are touched only between entering and leaving the
// window. When the window is busy the attempt is not waited for but counted as dropped.
void CountNeuralAttempt(int32_t feature_type) {
  if (feature_type != 1 && feature_type != 13) return;
  if (!TryEnterNativeCadenceWindow(&NativeCadence)) {
    NativeCadence.dropped.fetch_add(1);
    return;
  }
  if (feature_type == 1) {
    ++NativeCadence.counters.sr_neural_attempts;
  } else {
    ++NativeCadence.counters.rr_neural_attempts;
  }
  LeaveNativeCadenceWindow(&NativeCadence);
}

}  // namespace

void RunNativeEvaluateStep(NrInterpolationState* state, const NativeFeatureRecord* record,
                           ID3D12GraphicsCommandList* command_list, bool feature_on, IsolatedCallResult* out) {
  NVSDK_NGX_Parameter* const parameters = OwnedParameterObject();
  // After a reuse frame the neural chain has missed a frame, and after a failure its history is
  // doubtful, so it is told to start afresh. The accumulated-motion path clears last_frame_reused
  // beforehand precisely to avoid this reset.
  if (state != nullptr && (state->last_frame_reused || state->native_evaluate_failed) && parameters != nullptr) {
    ngxparam::SetInt(parameters, "Reset", 1);
    ngxparam::SetInt(parameters, "DLSSNR.Reset", 1);
  }
  CountNeuralAttempt(record->feature_type);
  const IsolatedCallResult result =
      CallIsolatedEvaluateFeature(Services().evaluate, command_list,
                                  static_cast<const NVSDK_NGX_Handle*>(record->live_neural_graph), parameters, nullptr);
  // The failure is remembered only for a state that already has an owner. The flag makes the next
  // step request a reset and rules out the accumulated-motion mode.
  if (state != nullptr && state->owner_key != 0) {
    state->native_evaluate_failed =
        (IsolatedCallLow(result) != NVSDK_NGX_Result_Success || IsolatedCallCaughtException(result)) ? 1 : 0;
  }
  // Cleared whatever the result was: this frame ran the chain, so it does not count as a reuse
  // frame.
  if (state != nullptr) state->last_frame_reused = 0;
  if (feature_on) NrFullFrameCount.fetch_add(1);
  *out = result;
}

namespace {

// The reasons count from 1 and index the words and counters with reason - 1, so their order has to
// match kReasonWords and the fields of the fallback log line.
constexpr uint32_t kReasonUnsupported = 1;
constexpr uint32_t kReasonBusy = 2;
constexpr uint32_t kReasonMissingRecording = 3;
constexpr uint32_t kReasonInvalidProof = 4;
constexpr uint32_t kReasonNoSlot = 5;
constexpr uint32_t kReasonPreflight = 6;
constexpr uint32_t kReasonHelperFailure = 7;
constexpr uint32_t kReasonUnavailable = 8;
const char* const kReasonWords[kNrFallbackReasons] = {
    "unsupported-contract", "publication-busy", "missing-recording", "invalid-proof",
    "no-lifecycle-slot",    "snapshot-preflight", "helper-failure",   "helper-unavailable"};

constexpr uint64_t kLogIntervalMs = 5000;
// A record whose create flags have this bit set is refused by ContractHolds.
constexpr uint32_t kJitteredMotionFlag = 4;
// A failure code as far as FAILED is concerned, but the one that leaves the owner usable, so a
// later frame can try again.
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A);

uint64_t NowMs() { return GetTickCount64(); }

// The first three events, then at most one line per interval.
bool LogDue(uint64_t events, uint64_t* last_ms) {
  // A zero timestamp counts as due whatever the event count. Busy fallbacks raise the count
  // without logging, so the first loggable reason may be event 50 and still gets its line. Later
  // on, an event 2000 ms after the last line stays silent and one at 5000 ms is written.
  const uint64_t now = NowMs();
  if (events > 3 && *last_ms != 0 && now - *last_ms < kLogIntervalMs) return false;
  *last_ms = now;
  return true;
}

// Accepts a null state and a state without a helper, so the early fallbacks can call it before
// either exists.
void ResetHelperHistory(NrInterpolationState* state) {
  if (state != nullptr && state->helper != nullptr) state->helper->ResetHistory();
}

// Records the decision and the reason without the plain step (the waiting and no-slot steps use
// it with their own decision code).
void CountFallback(NrInterpolationState* state, int32_t decision, uint32_t reason) {
  // The global decision and count are updated even for a null state or a reason outside 1..8; only
  // the per-owner counters need both to be valid.
  NrInterpolationDecision.store(decision);
  NrFallbackCount.fetch_add(1);
  if (state == nullptr || reason < 1 || reason > kNrFallbackReasons) return;
  ++state->fallback_events;
  ++state->fallback_reasons[reason - 1];
  // A busy publication has its own waiting line in the driver, so it is counted here but not
  // logged.
  if (reason == kReasonBusy || !LogDue(state->fallback_events, &state->last_fallback_log_ms)) return;
  const uint64_t* r = state->fallback_reasons;
  WriteLogLine("NR interpolation fallback reason: owner=%llu logical=%llu reason=%s reasonCount=%llu total=%llu "
               "unsupported=%llu busy=%llu missingRecording=%llu invalidProof=%llu noSlot=%llu preflight=%llu "
               "helperFailure=%llu unavailable=%llu",
               static_cast<unsigned long long>(state->owner_key),
               static_cast<unsigned long long>(state->last_logical_epoch), kReasonWords[reason - 1],
               static_cast<unsigned long long>(r[reason - 1]), static_cast<unsigned long long>(state->fallback_events),
               static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]),
               static_cast<unsigned long long>(r[2]), static_cast<unsigned long long>(r[3]),
               static_cast<unsigned long long>(r[4]), static_cast<unsigned long long>(r[5]),
               static_cast<unsigned long long>(r[6]), static_cast<unsigned long long>(r[7]));
}

// The lookup handed to the queue steps. Key 0 is refused first because unowned states carry it
// too.
TemporalHelper* HelperOfOwner(uint64_t owner_key) {
  if (owner_key == 0) return nullptr;
  for (NrInterpolationState& s : NrInterpolationStates)
    if (s.owner_key == owner_key && s.helper != nullptr) return s.helper;
  return nullptr;
}

// The exchange lets only the first caller install the steps, and the driver calls this only once
// the feature is on.
void EnsureQueueStepsInstalled() {
  static std::atomic<uint32_t> installed{0};
  if (installed.exchange(1) == 0) InstallNrInterpolationQueueSteps(&HelperOfOwner);
}

// A null resource or an unreadable description counts as a mismatch.
bool ExtentIs(ID3D12Resource* resource, uint32_t width, uint32_t height) {
  D3D12_RESOURCE_DESC desc;
  return resource != nullptr && codec_views::ReadDesc(resource, &desc) && desc.Width == width &&
         desc.Height == height;
}

// Tests the cheap record and capture fields before it reads resource descriptions and parameters.
// The two scales are written by the last line and mean something only when the result is true.
bool ContractHolds(const NativeFeatureRecord& r, const NativeEvaluateCapture* c, ID3D12Device* device,
                   const NVSDK_NGX_Parameter* parameters, float* scale_x, float* scale_y) {
  if (c == nullptr || parameters == nullptr) return false;
  // A valid marker, either gate or a feeder frame in the capture is enough to keep the record on
  // the plain step.
  if (r.interop_marker.status == kFeederMarkerValid || r.feeder_epoch_gate_valid != 0 || r.abi2_gate_valid != 0 ||
      c->feeder_frame != 0) {
    return false;
  }
  if (r.feature_type != 1 && r.feature_type != 13) return false;
  if (r.live_neural_graph == nullptr || device == nullptr || r.claim_generation == 0) return false;
  // Without valid create flags the motion bit cannot be judged, so that is refused just like the
  // bit being set.
  if (r.create_flags_valid == 0 || (r.create_flags & kJitteredMotionFlag) != 0) return false;
  if (c->motion_scale_x_present == 0 || c->motion_scale_y_present == 0) return false;
  // Only inputs that start at the origin are accepted. The extent tests below then require depth
  // and motion to fill their whole textures, so a region inside a larger texture is refused as
  // well.
  if (c->color_base_x != 0 || c->color_base_y != 0 || c->depth_base_x != 0 || c->depth_base_y != 0 ||
      c->motion_base_x != 0 || c->motion_base_y != 0) {
    return false;
  }
  if (!ExtentIs(c->depth, c->render_width, c->render_height) ||
      !ExtentIs(c->motion, c->motion_width, c->motion_height)) {
    return false;
  }
  if (LoadLiveInt(LiveSettings.adaptive_scene_white) != 0) return false;
  return ngxparam::GetFloat(parameters, "MV.Scale.X", scale_x) && ngxparam::GetFloat(parameters, "MV.Scale.Y", scale_y);
}

// What the lock-held part of the proof found.
struct ProofReading {
  uint64_t recording_key;
  uint32_t publication_state;  // 0 when the owner has no timeline
  HRESULT publication_result;
  bool described;
  QueueTimelineSnapshot snapshot;
  uint64_t history_recording;
};

// Collects under one lock what the driver needs, so that it can log and decide after the lock is
// released. When tracking is closed or lost the result stays zero, and the driver reports a
// missing recording.
ProofReading ReadProof(NrInterpolationState* state, uint64_t owner, ID3D12GraphicsCommandList* list,
                       ID3D12Device* device, bool log_due) {
  ProofReading p{};
  SubmissionTracker& t = ProcessSubmissionTracker();
  LockSubmissionTracking();
  if (t.tracking_closed.load() == 0 && !IsTrackingLost()) {
    for (uint32_t i = 0; i < t.list_count; ++i) {
      const TrackedCommandList& e = t.lists[i];
      // The list has to be in its current recording: neither retired nor submitted yet, and with a
      // non-zero generation. That generation becomes the key under which the timeline entry is
      // reserved.
      if (IsTrackedListMatch(e, list) && e.retired == 0 && e.submission_count == 0 && e.registration_generation != 0) {
        p.recording_key = e.registration_generation;
        break;
      }
    }
    HRESULT hr = E_FAIL;
    if (EnsureQueueTimeline(owner, device, &hr)) {
      QueueTimeline& timeline = *FindQueueTimeline(owner);
      p.publication_state = GetPublicationState(timeline, &p.publication_result);
      const uint32_t st = p.publication_state;
      // A pending timeline is described only when the waiting line is due, since the snapshot
      // serves only that line.
      if (st == kPublicationReady || st == kPublicationReservedIdle || (st == kPublicationPending && log_due)) {
        p.described = true;
        p.snapshot = DescribeQueueTimeline(owner);
        if (timeline.head_index < kQueueTimelineEntries) {
          // The head's link leads to the entry that was head before it, which gives the recording
          // the history came from. Both indices are range-checked because an empty timeline or a
          // first entry has no valid index there.
          const uint32_t link = timeline.entries[timeline.head_index].link;
          if (link < kQueueTimelineEntries) p.history_recording = timeline.entries[link].recording_key;
        }
      }
      // Finished work is given back before the driver asks for a new slot. A head that was
      // reserved but is idle frees its helper slot here; the driver later treats that state as a
      // discarded frame and reseeds.
      if (state->helper != nullptr) {
        ReleaseCompletedPublicationInputs(owner, state->helper);
        if (st == kPublicationReservedIdle) state->helper->RetireRecordingSlot(timeline.head_index);
        RetireCompletedRecordingSlots(owner, state->helper);
      }
      UpdateTrackingActiveFlag();
    }
  }
  UnlockSubmissionTracking();
  return p;
}

// Reserves a free entry of the owner's timeline for the recording key (its index, or
// kNoTimelineEntry).
uint32_t ReserveLifecycleSlot(uint64_t owner, uint64_t recording_key) {
  uint32_t reserved = kNoTimelineEntry;
  LockSubmissionTracking();
  QueueTimeline* timeline = FindQueueTimeline(owner);
  HRESULT hr = S_OK;
  const uint32_t st = timeline != nullptr ? GetPublicationState(*timeline, &hr) : 0;
  if (st == kPublicationNoEntry || st == kPublicationReady || st == kPublicationReservedIdle) {
    bool held = false;
    uint32_t free_entry = kNoTimelineEntry;
    for (uint32_t i = 0; i < kQueueTimelineEntries; ++i) {
      const uint64_t key = timeline->entries[i].recording_key;
      // The scan goes through all entries even after a free one is found: a recording key may
      // stand on the timeline only once, so a second evaluate in the same recording gets no slot.
      if (key == recording_key) held = true;
      if (key == 0 && free_entry == kNoTimelineEntry) free_entry = i;
    }
    if (!held && free_entry != kNoTimelineEntry) {
      QueueTimelineEntry& e = timeline->entries[free_entry];
      e = QueueTimelineEntry{};
      e.recording_key = recording_key;
      // The new entry points back at the old head before it becomes the head. With head 2 and
      // entry 0 free, entry 0 gets link 2 and head becomes 0.
      e.link = timeline->head_index;
      timeline->head_index = free_entry;
      reserved = free_entry;
      UpdateTrackingActiveFlag();
    }
  }
  UnlockSubmissionTracking();
  return reserved;
}

// The seven keys the accumulated-motion evaluate replaces.
const char* const kMotionKeys[3] = {"MotionVectors", "MVec", "DLSSNR.MVec"};
// These four scales are set to 1 while the accumulated motion is bound, then restored together
// with the three resources.
const char* const kScaleKeys[4] = {"MV.Scale.X", "MV.Scale.Y", "DLSSNR.MVecScaleX", "DLSSNR.MVecScaleY"};

// An owner without a timeline is left alone. A result that is not negative, such as 0, is replaced
// by E_FAIL, so the timeline never fails with a success code.
void FailOwnerTimeline(uint64_t owner, int32_t result) {
  LockSubmissionTracking();
  if (QueueTimeline* t = FindQueueTimeline(owner)) FailQueueTimeline(*t, result < 0 ? result : static_cast<int32_t>(E_FAIL));
  UpdateTrackingActiveFlag();
  UnlockSubmissionTracking();
}

}  // namespace

void SetNrInterpolationServicesForTesting(const NrInterpolationServices* services) {
  // The release store pairs with the acquire load in Services, so a reader of the new pointer also
  // sees the structure's contents.
  g_services.store(services != nullptr ? services : &kModuleServices, std::memory_order_release);
}

void FallBackToNativeEvaluate(NrInterpolationState* state, const NativeFeatureRecord* record,
                              ID3D12GraphicsCommandList* command_list, bool feature_on, int32_t decision,
                              uint32_t reason, IsolatedCallResult* out) {
  // The history is reset even with the feature off, because a plain step leaves no residual that a
  // later frame could continue from.
  ResetHelperHistory(state);
  if (feature_on) CountFallback(state, decision, reason);
  RunNativeEvaluateStep(state, record, command_list, feature_on, out);
}

// Does not run the plain step: the caller still owes the frame an evaluation and follows this with
// a fallback. It relies on owner_key, which the driver sets before its first call here.
void MarkNrStateFailed(NrInterpolationState* state, int32_t result) {
  if (state == nullptr) return;
  state->unusable = 1;
  ResetHelperHistory(state);
  FailOwnerTimeline(state->owner_key, result);
}

IsolatedCallResult EvaluateWithNrInterpolation(NativeFeatureRecord* record, Fp16Codec* codec,
                                               const NativeEvaluateCapture* capture,
                                               ID3D12GraphicsCommandList* command_list, ID3D12Device* device,
                                               int32_t* passes) {
  if (record == nullptr) return NVSDK_NGX_Result_FAIL_InvalidParameter;
  // The record's position in the table selects its state. A record outside the table gets null and
  // therefore the plain step.
  const ptrdiff_t index = record - NativeFeatures.records;
  NrInterpolationState* state =
      index >= 0 && index < static_cast<ptrdiff_t>(kNativeFeatureRecordCount) ? &NrInterpolationStates[index] : nullptr;
  const bool feature_on = LoadLiveInt(LiveSettings.nr_interpolation_enabled) != 0;
  IsolatedCallResult result = 0;
  // 1. Feature off (or a record outside the table): the plain step.
  if (!feature_on || state == nullptr) {
    ResetHelperHistory(state);
    RunNativeEvaluateStep(state, record, command_list, feature_on, &result);
    return result;
  }
  EnsureQueueStepsInstalled();
  // Sends the refusal through the public fallback and returns its result, so each call site leaves
  // the driver in one statement. The frame is still evaluated in full.
  auto fall_back = [&](int32_t decision, uint32_t reason) {
    FallBackToNativeEvaluate(state, record, command_list, true, decision, reason, &result);
    return result;
  };
  NVSDK_NGX_Parameter* const parameters = OwnedParameterObject();

  // 2. The contract.
  float scale_x = 1.0f, scale_y = 1.0f;
  if (codec == nullptr || codec->color() == nullptr || codec->output() == nullptr ||
      !ContractHolds(*record, capture, device, parameters, &scale_x, &scale_y)) {
    return fall_back(4, kReasonUnsupported);
  }
  TemporalInputContract contract;
  contract.color = codec->color();
  contract.output = codec->output();
  contract.motion = capture->motion;
  contract.depth = capture->depth;
  contract.motion_scale_x = scale_x;
  contract.motion_scale_y = scale_y;

  // 3. The shared budget.
  uint64_t others = 0;
  // Sums what the other owners hold; this owner's own use is left out because its helper is
  // measured against the remainder. If the others hold 0x40000000 bytes, 0x80000000 are left. The
  // test below also keeps the unsigned subtraction from wrapping.
  for (NrInterpolationState& s : NrInterpolationStates)
    if (&s != state && s.helper != nullptr) others += s.helper->GetUsedBytes();
  if (others >= kNrInterpolationBudget) return fall_back(4, kReasonPreflight);
  const uint64_t budget = kNrInterpolationBudget - others;

  // 4. The owner.
  const uint64_t generation = record->claim_generation;
  // A state belongs to the first generation that claimed it. A re-created record has another
  // generation and stays on the plain step while the old owner's helper and timeline are still
  // there.
  if ((state->owner_key != 0 && state->owner_key != generation) || state->unusable != 0) {
    return fall_back(5, kReasonUnavailable);
  }

  // 5. The proof of the owner's last publication.
  const uint64_t now = NowMs();
  // The waiting line and the allocation line share this timestamp, so together they write at most
  // one line per interval, except for the first.
  const bool waiting_log_due = state->last_waiting_log_ms == 0 || now - state->last_waiting_log_ms >= kLogIntervalMs;
  const ProofReading proof = ReadProof(state, generation, command_list, device, waiting_log_due);

  // 6. A publication still on its way: the frame stays full.
  if (proof.publication_state == kPublicationPending) {
    if (proof.described) {
      state->last_waiting_log_ms = now;
      const QueueTimelineSnapshot& s = proof.snapshot;
      WriteLogLine("NR interpolation waiting: owner=%llu logical=%llu currentRecording=%llu historyRecording=%llu "
                   "retired=%u submissions=%u inFlight=%u signaled=%u completionObserved=%u completed=%llu "
                   "target=%llu failed=%u full=%lld reused=%lld; full NR retained until the snapshot reaches a "
                   "proven queue",
                   static_cast<unsigned long long>(generation),
                   static_cast<unsigned long long>(record->evaluate_epoch),
                   static_cast<unsigned long long>(s.recording_key),
                   static_cast<unsigned long long>(proof.history_recording), static_cast<unsigned>(s.reset_proven),
                   s.submissions, static_cast<unsigned>(s.in_flight), static_cast<unsigned>(s.signalled),
                   s.completed_readable ? 1u : 0u, static_cast<unsigned long long>(s.completed),
                   static_cast<unsigned long long>(s.target), static_cast<unsigned>(s.failed),
                   static_cast<long long>(NrFullFrameCount.load()), static_cast<long long>(NrReusedFrameCount.load()));
    }
    // The frame evaluates in full but captures nothing, and last_logical_epoch stays behind, so
    // the next frame that gets through sees an evaluation gap and reseeds.
    ResetHelperHistory(state);
    CountFallback(state, 3, kReasonBusy);
    RunNativeEvaluateStep(state, record, command_list, true, &result);
    return result;
  }
  // 7. No recording to prove, or a proof that cannot be trusted.
  if (proof.recording_key == 0) return fall_back(5, kReasonMissingRecording);
  const uint32_t st = proof.publication_state;
  // These three states allow a new entry. Any other, including 0 for an owner without a timeline,
  // ends here.
  if (st != kPublicationNoEntry && st != kPublicationReady && st != kPublicationReservedIdle) {
    return fall_back(5, kReasonInvalidProof);
  }

  // 8. The owner's helper.
  state->owner_key = generation;
  if (state->helper == nullptr) state->helper = Services().create_helper();
  if (state->helper == nullptr) return fall_back(5, kReasonUnavailable);
  TemporalHelper& helper = *state->helper;

  // 9. Reseed causes.
  int32_t game_reset = 0;
  // A missing key counts as no reset.
  if (!ngxparam::GetInt(parameters, "Reset", &game_reset)) game_reset = 0;
  const uint64_t settings_generation = SettingsGeneration.load();
  const uint64_t pass_parameter_generation = PassControlsRevision.load();
  const int32_t topology = static_cast<int32_t>(PassTopologyEpoch.load());
  // The order matches the cause counters and the log fields. The epoch has to follow the last
  // capture directly: after a capture at 41, 42 continues and 43 is a gap. The scales are compared
  // exactly, so the smallest change reseeds.
  const bool causes[kNrReseedCauses] = {
      game_reset != 0,
      st == kPublicationReservedIdle,
      !helper.HasHistory(),
      record->evaluate_epoch != state->last_logical_epoch + 1,
      settings_generation != state->settings_generation,
      pass_parameter_generation != state->pass_parameter_generation,
      topology != state->pass_topology_epoch,
      scale_x != state->motion_scale_x || scale_y != state->motion_scale_y,
  };
  bool reseed = false;
  for (bool c : causes) reseed = reseed || c;
  if (reseed) {
    ++state->reseed_events;
    // Several causes can hold in one frame, so the per-cause totals may add up to more than
    // reseed_events.
    for (uint32_t i = 0; i < kNrReseedCauses; ++i) state->reseed_causes[i] += causes[i] ? 1 : 0;
    if (LogDue(state->reseed_events, &state->last_reseed_log_ms)) {
      const uint64_t* r = state->reseed_causes;
      WriteLogLine("NR interpolation reseed reason: owner=%llu logical=%llu nativeReset=%u discarded=%u noHistory=%u "
                   "evaluationGap=%u settings=%u control=%u cascade=%u scale=%u; totals events=%llu nativeReset=%llu "
                   "discarded=%llu noHistory=%llu evaluationGap=%llu settings=%llu control=%llu cascade=%llu "
                   "scale=%llu",
                   static_cast<unsigned long long>(generation),
                   static_cast<unsigned long long>(record->evaluate_epoch), causes[0] ? 1u : 0u, causes[1] ? 1u : 0u,
                   causes[2] ? 1u : 0u, causes[3] ? 1u : 0u, causes[4] ? 1u : 0u, causes[5] ? 1u : 0u,
                   causes[6] ? 1u : 0u, causes[7] ? 1u : 0u, static_cast<unsigned long long>(state->reseed_events),
                   static_cast<unsigned long long>(r[0]), static_cast<unsigned long long>(r[1]),
                   static_cast<unsigned long long>(r[2]), static_cast<unsigned long long>(r[3]),
                   static_cast<unsigned long long>(r[4]), static_cast<unsigned long long>(r[5]),
                   static_cast<unsigned long long>(r[6]), static_cast<unsigned long long>(r[7]));
    }
  }

  // 10. The frame's mode.
  const bool reuse = !reseed && state->last_frame_reused == 0 && state->captured_passes >= 1;
  const bool accumulated = !reuse && !reseed && state->last_frame_reused != 0 && state->native_evaluate_failed == 0;

  // 11. A lifecycle slot on the owner's timeline.
  const uint32_t slot = ReserveLifecycleSlot(generation, proof.recording_key);
  // No slot means no publication to prove later, so this frame is full and uncaptured. The owner
  // stays usable and the decision is waiting, not failure.
  if (slot == kNoTimelineEntry) {
    ResetHelperHistory(state);
    CountFallback(state, 3, kReasonNoSlot);
    RunNativeEvaluateStep(state, record, command_list, true, &result);
    return result;
  }

  // 12. The slot's recording and publication objects, within the budget.
  HRESULT hr = helper.BeginRecordingSlot(slot);
  if (SUCCEEDED(hr)) hr = helper.Ensure(device, contract, budget);
  if (SUCCEEDED(hr)) {
    D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    // A list whose type cannot be read is treated as a direct one.
    if (!GuardedInvoke([&] { type = command_list->GetType(); })) type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    // The mode decides what is published: a reuse frame hands on its motion, a full frame its
    // residual.
    hr = helper.PreparePublicationCopy(slot, reuse ? kTemporalMotionSnapshot : kTemporalResidualSnapshot, type, budget);
  }
  if (FAILED(hr)) {
    LockSubmissionTracking();
    // The reservation has to be undone, or the new head would stand for a recording that publishes
    // nothing. The helper's slot is retired only when the timeline entry was really released.
    const bool released = ReleaseReservedTimelineEntry(generation, proof.recording_key);
    UnlockSubmissionTracking();
    if (released) helper.RetireRecordingSlot(slot);
    // Only a released entry together with kPending leaves the owner usable and is reported as
    // waiting; every other combination turns temporal work off.
    if (!released || hr != kPending) state->unusable = 1;
    if (state->last_waiting_log_ms == 0 || now - state->last_waiting_log_ms >= kLogIntervalMs) {
      state->last_waiting_log_ms = now;
      WriteLogLine("NR interpolation allocation deferred: owner=%llu result=0x%08lX reason=%s; full NR retained",
                   static_cast<unsigned long long>(generation), static_cast<unsigned long>(hr), helper.last_error());
    }
    if (released && hr == kPending) return fall_back(3, kReasonPreflight);
    return fall_back(5, kReasonHelperFailure);
  }

  // 13. The frame's capture.
  hr = helper.RecordFrameCapture(command_list, contract, reseed);
  // From here on commands may already be on the list, so a failure also fails the timeline instead
  // of just releasing the entry.
  if (FAILED(hr)) {
    MarkNrStateFailed(state, hr);
    return fall_back(5, kReasonHelperFailure);
  }
  // Stored only after the capture succeeded, so a settings change seen by a refused frame still
  // counts as a reseed cause for the next one.
  state->settings_generation = settings_generation;
  state->pass_parameter_generation = pass_parameter_generation;
  state->pass_topology_epoch = topology;
  state->motion_scale_x = scale_x;
  state->motion_scale_y = scale_y;
  state->last_logical_epoch = record->evaluate_epoch;

  // 14. A reuse frame: the reprojected residual on the current colour, no neural evaluation.
  if (reuse) {
    hr = helper.RecordReprojection(command_list, contract);
    if (FAILED(hr)) {
      MarkNrStateFailed(state, hr);
      return fall_back(5, kReasonHelperFailure);
    }
    state->last_frame_reused = 1;
    // The caller reads the pass count through this pointer; since no chain ran, it gets the count
    // of the full frame whose residual is shown.
    if (passes != nullptr) *passes = state->captured_passes;
    const int64_t reused = NrReusedFrameCount.fetch_add(1) + 1;
    NrInterpolationDecision.store(1);
    if (FirstAndEvery(static_cast<uint32_t>(reused), 600)) {
      WriteLogLine("NR interpolation REUSED: owner=%llu logical=%llu full=%lld reused=%lld passes=%ld; current-frame "
                   "colour plus motion-reprojected residual; no extra Present",
                   static_cast<unsigned long long>(generation),
                   static_cast<unsigned long long>(record->evaluate_epoch),
                   static_cast<long long>(NrFullFrameCount.load()), static_cast<long long>(reused),
                   static_cast<long>(state->captured_passes));
    }
    return NVSDK_NGX_Result_Success;
  }

  // 15. A full frame after a reuse frame evaluates on the motion accumulated since the capture.
  if (accumulated) {
    ID3D12Resource* saved_motion[3] = {};
    float saved_scale[4] = {};
    // All seven values are read before any is replaced, so an unreadable key leaves the parameter
    // object untouched.
    bool readable = parameters != nullptr;
    for (uint32_t i = 0; readable && i < 3; ++i) readable = ngxparam::GetResource(parameters, kMotionKeys[i], &saved_motion[i]);
    for (uint32_t i = 0; readable && i < 4; ++i) readable = ngxparam::GetFloat(parameters, kScaleKeys[i], &saved_scale[i]);
    if (!readable) {
      // last_frame_reused is still 1 here, so the plain step inside the fallback requests a reset,
      // as it should after a skipped frame.
      state->unusable = 1;
      ResetHelperHistory(state);
      FailOwnerTimeline(generation, E_INVALIDARG);
      return fall_back(4, kReasonHelperFailure);
    }
    ID3D12Resource* const motion = helper.GetAccumulatedMotion();
    if (motion == nullptr) {
      state->unusable = 1;
      ResetHelperHistory(state);
      FailOwnerTimeline(generation, E_FAIL);
      return fall_back(5, kReasonHelperFailure);
    }
    // All three motion keys get the same accumulated texture, and the scales become 1 so that the
    // game's scale is not applied on top.
    for (const char* key : kMotionKeys) ngxparam::SetResource(parameters, key, motion);
    for (const char* key : kScaleKeys) ngxparam::SetFloat(parameters, key, 1.0f);
    // Cleared before the step, not by it: the accumulated motion bridges the skipped frame, so the
    // chain keeps its history instead of being reset.
    state->last_frame_reused = 0;
    // The seven values go back also when the evaluate fails (it returns; a raise is caught inside).
    RunNativeEvaluateStep(state, record, command_list, true, &result);
    for (uint32_t i = 0; i < 3; ++i) ngxparam::SetResource(parameters, kMotionKeys[i], saved_motion[i]);
    for (uint32_t i = 0; i < 4; ++i) ngxparam::SetFloat(parameters, kScaleKeys[i], saved_scale[i]);
  } else {
    // 16. A full frame.
    RunNativeEvaluateStep(state, record, command_list, true, &result);
  }

  // 17. The residual of a successful full frame.
  const int32_t evaluated = passes != nullptr ? *passes : 0;
  const ThreadState* thread = CurrentThreadState();
  // The second out-slot of the nested evaluate: a non-zero value rejects the capture even when the
  // result is a success and passes were counted.
  const bool second_clear = thread->nested_pair_value_out == nullptr || *thread->nested_pair_value_out == 0;
  if (IsolatedCallLow(result) == NVSDK_NGX_Result_Success && !IsolatedCallCaughtException(result) && evaluated > 0 &&
      second_clear) {
    hr = helper.RecordResidualCapture(command_list, contract);
    if (SUCCEEDED(hr)) {
      // Being at least 1, this is what allows the next frame to be a reuse frame.
      state->captured_passes = evaluated;
      NrInterpolationDecision.store(reseed ? 2 : 1);
    } else {
      MarkNrStateFailed(state, hr);
    }
  } else {
    // The slot was reserved for a residual that will not come, so the timeline is failed and the
    // owner turned off. The result still goes to the caller as the evaluate returned it.
    state->unusable = 1;
    ResetHelperHistory(state);
    FailOwnerTimeline(generation, E_FAIL);
  }
  return result;
}

}  // namespace qvn
