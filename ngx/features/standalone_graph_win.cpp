/*
 * Brings up a standalone feature-18 graph for one captured frame, in two steps that share a
 * StandaloneFrame and a NativeFeatureRecord. PrepareStandaloneGraph settles device, work percent,
 * work size, codec and owned parameters. CreateStandaloneGraph builds on what that left in the
 * frame, makes the graph and writes its contract into the record. The next prepare compares that
 * contract with the new frame and asks for a rebuild on a difference, instead of altering the
 * graph in place. A rejected size, a missing codec or a failed create first tries the last working
 * percent and disables the path only when that is refused.
 */
#include "ngx/features/standalone_graph.h"

#include <windows.h>

#include "control/graph_rebuild.h"
#include "control/history_reset.h"
#include "control/work_size.h"
#include "gpu/codec/codec_contract_cache.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/memory_budgets.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/native_sr_capture.h"
#include "ngx/features/neural_frame_services.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/geometry/parameter_access.h"
#include "ngx/ngx_result_names.h"
#include "ngx/runtime/feature18_runtime.h"

namespace qvn {

namespace {

constexpr uint32_t kNeuralFeatureId = 18;

// A negative epoch becomes 0, since a plain cast would turn -1 into the largest 64-bit value.
uint64_t CurrentEpoch() {
  const int64_t epoch = DisplayEpoch.load(std::memory_order_acquire);
  return epoch < 0 ? 0 : static_cast<uint64_t>(epoch);
}

// No codec this frame, or no work size: the last working percent when the record has one, else
// the record is disabled at codec acquisition (no explicit retry).
void FallBackFromAllocation(StandaloneFrame* f) {
  const NativeEvaluateCapture& c = *f->capture;
  if (!RevertToLastWorkingWorkPercent(f->record, f->work_percent, c.output_width, c.output_height, f->device)) {
    DisableStandalonePathAtStage(f->record, kStandaloneStageCodecAcquisition, false);
  }
}

// Needs f->codec, so it can run only once the codec is acquired. The create step runs it a second
// time after a runtime switch. The node masks and create flags come from the record, not from the
// frame.
bool Populate(const StandaloneFrame* f) {
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const NativeFeatureRecord& r = *f->record;
  return s.populate_parameters(f->codec, f->codec, f->call->parameters, f->capture, r.creation_node_mask,
                               r.visibility_node_mask, r.create_flags, 0, 0);
}

}  // namespace

// Clears the field before the release, so the frame cannot go on pointing at a reference it has
// given up. f->device is left as it was.
void ReleaseHeldDevice(StandaloneFrame* frame) {
  ID3D12Device* device = frame->held_device;
  frame->held_device = nullptr;
  ReleaseListDevice(device);
}

// True means f->codec is set and the owned parameters are filled, which CreateStandaloneGraph
// depends on. On every return, true or false, the frame no longer holds a device reference.
bool PrepareStandaloneGraph(StandaloneFrame* f) {
  NativeFeatureRecord* record = f->record;
  const NativeEvaluateCapture& c = *f->capture;
  const NeuralFrameServices& s = CurrentNeuralFrameServices();

  // 1. The list's device: the reference the frame already holds for this list, else looked up.
  if (f->held_device == nullptr) f->held_device = ResolveListDevice(f->list);
  // This copy outlives held_device: the contract comparison, the percent fallback and
  // record->graph_device use it as a pointer value after the reference is gone.
  f->device = f->held_device;
  if (f->device == nullptr) {
    WriteLogLine("standalone FP16 codec could not resolve the command-list device");
    DisableStandalonePathAtStage(record, kStandaloneStageDeviceLookup, true);
    return false;
  }

  // 2. The work percent.
  const uint32_t display_width = c.output_width, display_height = c.output_height;
  const bool live = record->live_neural_graph != nullptr;
  const uint32_t p = static_cast<uint32_t>(ReadNeuralWorkPercent());
  uint32_t w = p;
  if (f->render_resolution_mode) {
    // In this mode the setting is a percent of the render size, while w is a percent of the
    // output. A live graph with the same setting, display size and device keeps the percent it was
    // created with, so a moving render size does not force rebuilds: under a 3840-wide output, a
    // render width going from 1920 to 1280 leaves w at its recorded value.
    if (live && record->graph_placement == 1 && record->graph_configured_percent == p &&
        record->graph_display_width == display_width && record->graph_display_height == display_height &&
        record->graph_device == f->device) {
      w = record->graph_work_percent;
    } else {
      w = ScaleWorkPercentToRender(static_cast<int32_t>(p), c.render_width, c.render_height, display_width,
                                   display_height);
    }
  }
  f->configured_percent = p;
  f->work_percent = w;

  // 3. The work size.
  uint32_t work_width = 0, work_height = 0;
  if (!ComputeWorkDimension(display_width, static_cast<int32_t>(w), &work_width) ||
      !ComputeWorkDimension(display_height, static_cast<int32_t>(w), &work_height)) {
    WriteLogLine("standalone neural work scale rejected: display=%ux%u percent=%u exceeds the D3D12 Texture2D "
                 "dimension limit; native DLSS frame preserved",
                 display_width, display_height, w);
    ReleaseHeldDevice(f);
    FallBackFromAllocation(f);
    return false;
  }
  f->work_width = work_width;
  f->work_height = work_height;

  // 4. and 5. The contract of a live graph.
  const uint32_t placement = f->render_resolution_mode ? 1u : 0u;
  f->guide_changed = false;
  if (live) {
    // Any one of the eight recorded values differing is enough for a rebuild.
    const bool unchanged = record->graph_device == f->device && record->graph_display_width == display_width &&
                           record->graph_display_height == display_height && record->graph_work_width == work_width &&
                           record->graph_work_height == work_height && record->graph_work_percent == w &&
                           record->graph_configured_percent == p && record->graph_placement == placement;
    // A new render size or game quality is only flagged in the frame. These do not take part in
    // the contract and cause no rebuild by themselves.
    f->guide_changed = record->guide_render_width != c.render_width ||
                       record->guide_render_height != c.render_height ||
                       record->guide_quality != static_cast<int32_t>(c.quality);
    if (!unchanged) {
      WriteLogLine("standalone output contract changed for native=%p: neural allocation display=%ux%u work=%ux%u@%u%% "
                   "device=%p -> display=%ux%u work=%ux%u@%u%% device=%p; native frame preserved while a fenced "
                   "QVN-only rebuild runs",
                   static_cast<void*>(record->native_handle), record->graph_display_width,
                   record->graph_display_height, record->graph_work_width, record->graph_work_height,
                   record->graph_work_percent, record->graph_device, display_width, display_height, work_width,
                   work_height, w, static_cast<void*>(f->device));
      // This is only a request. The live graph stays in the record, and the frame stops before a
      // codec for the new sizes is acquired.
      RequestGraphRebuild(true, kGraphRebuildOutputContractChange, true);
      ReleaseHeldDevice(f);
      return false;
    }
  }

  // 6. The codec.
  f->codec = s.acquire_codec(f->device, c.output, kCodecRoleOutput, 0, 0, false, w, 0, 0);
  // The device reference is needed only up to the acquire. Dropping it before the null test lets
  // one release serve both outcomes.
  ReleaseHeldDevice(f);
  if (f->codec == nullptr) {
    FallBackFromAllocation(f);
    return false;
  }

  // 7. The owned parameters.
  if (!Populate(f)) return false;

  // 8. A live graph's settled quality and the history-reset generation.
  if (live) {
    NVSDK_NGX_Parameter* const owned = OwnedFeature18Parameters();
    // Has to follow Populate, so that the quality settled at creation has the last word. A graph
    // that could only be created after the fallback to 0 goes on being given 0. A recorded -1
    // means the value could not be read, and then Populate's result stands.
    if (record->graph_private_quality >= 0 && owned != nullptr) {
      ngxparam::SetUint(owned, "PerfQualityValue", static_cast<uint32_t>(record->graph_private_quality));
    }
    // One global counter serves every record, because each remembers the generation it last saw.
    // If the counter moves from 4 to 7 between two frames, the record gets one reset, not three.
    const uint32_t generation = HistoryResetGeneration.load();
    if (generation != record->settings_generation_seen) {
      record->settings_generation_seen = generation;
      record->history_reset_pending = 1;
    }
  }
  return true;
}

// Makes up to three create attempts: as populated, after a runtime switch, and with quality 0. A
// later attempt runs only while the handle is still null. Nothing is returned; success shows as
// record->live_neural_graph being set.
void CreateStandaloneGraph(StandaloneFrame* f) {
  NativeFeatureRecord* record = f->record;
  const NativeEvaluateCapture& c = *f->capture;
  const NeuralFrameServices& s = CurrentNeuralFrameServices();
  const intptr_t slot = static_cast<intptr_t>(f->call->slot);

  // 1. The figures before.
  MemoryBudgetSnapshot before;
  SnapshotMemoryBudgets(&before, f->list);
  const long requested_passes = ReadPassCount();
  // Started once, so the logged elapsedMs covers all attempts together, as do the two memory
  // snapshots.
  const uint64_t start = GetTickCount64();

  // 2. to 4. The create, its compatibility retry and the legacy-quality fallback.
  NVSDK_NGX_Handle* handle = nullptr;
  NVSDK_NGX_Result r = s.create_pair(f->list, kNeuralFeatureId, OwnedFeature18Parameters(), &handle);
  // The order of the conditions matters: the switch is tried only without a handle, and the
  // parameters are refilled only after a switch that worked. The parameter object is then fetched
  // again rather than reused. If either step fails, r still holds the first result.
  if (handle == nullptr && s.switch_runtime_to_isolated(slot, f->list, static_cast<uint32_t>(r)) && Populate(f)) {
    handle = nullptr;
    r = s.create_pair(f->list, kNeuralFeatureId, OwnedFeature18Parameters(), &handle);
    WriteLogLine("Quality Feature-18 compatibility retry: result=0x%08X %s handle=%p", static_cast<unsigned>(r),
                 GetNgxResultName(r), static_cast<void*>(handle));
  }
  uint32_t quality = 0;
  NVSDK_NGX_Parameter* owned = OwnedFeature18Parameters();
  // With quality already 0 this attempt would repeat the same request, so it needs a readable,
  // non-zero value. A 6, for example, is overwritten with 0, and 0 is what gets recorded as
  // settled below.
  if (handle == nullptr && owned != nullptr && ngxparam::GetUint(owned, "PerfQualityValue", &quality) &&
      quality != 0) {
    ngxparam::SetUint(owned, "PerfQualityValue", 0);
    handle = nullptr;
    r = s.create_pair(f->list, kNeuralFeatureId, owned, &handle);
    WriteLogLine("Quality Feature-18 legacy-quality fallback: result=0x%08X %s handle=%p", static_cast<unsigned>(r),
                 GetNgxResultName(r), static_cast<void*>(handle));
  }

  // 5. The diagnostics.
  MemoryBudgetSnapshot after;
  SnapshotMemoryBudgets(&after, f->list);
  WriteLogLine("feature-18 create diagnostics: result=0x%08X rawHandle=%p elapsedMs=%llu display=%ux%u work=%ux%u "
               "percent=%u requestedPasses=%ld codecCommitted=%llu; failure does not establish ownership of a raw "
               "handle",
               static_cast<unsigned>(r), static_cast<void*>(handle),
               static_cast<unsigned long long>(GetTickCount64() - start), c.output_width, c.output_height,
               f->work_width, f->work_height, f->work_percent, requested_passes,
               static_cast<unsigned long long>(CommittedHelperBytes));
  LogMemoryBudgets("before", before);
  LogMemoryBudgets("after", after);
  Feature18Runtime.last_result.exchange(static_cast<uint32_t>(r));
  LastRuntimeResult.exchange(static_cast<uint32_t>(r));

  // 6. The graph.
  if (r == NVSDK_NGX_Result_Success && handle != nullptr) {
    owned = OwnedFeature18Parameters();
    uint32_t settled = 0;
    // Read back from the object instead of taken from the local quality, which still holds the
    // value from before the fallback.
    const bool settled_read = owned != nullptr && ngxparam::GetUint(owned, "PerfQualityValue", &settled);
    // The recorded work size is the one the codec reports, while the next prepare compares it with
    // ComputeWorkDimension's result. The two must agree, or unchanged settings would look like a
    // changed contract.
    const NeuralCodecFacts facts = s.describe_codec(f->codec);
    record->live_neural_graph = handle;
    record->graph_device = f->device;
    record->guide_render_width = c.render_width;
    record->guide_render_height = c.render_height;
    record->graph_display_width = c.output_width;
    record->graph_display_height = c.output_height;
    record->graph_work_width = facts.work_width;
    record->graph_work_height = facts.work_height;
    record->graph_work_percent = f->work_percent;
    record->graph_private_quality = settled_read ? static_cast<int32_t>(settled) : -1;
    record->graph_configured_percent = f->configured_percent;
    record->graph_placement = f->render_resolution_mode ? 1u : 0u;
    record->guide_quality = static_cast<int32_t>(c.quality);
    NeuralGraphCreationCount.fetch_add(1);
    LastNeuralDispatchEpoch.exchange(CurrentEpoch());
    if (f->render_resolution_mode) {
      WriteLogLine("RR Performance: native feature 13 completed with original inputs; neural work=%ux%u (%u%% of "
                   "output, requested=%ld%% of render). Final output and FG handoff stay %ux%u",
                   facts.work_width, facts.work_height, f->work_percent, static_cast<long>(f->configured_percent),
                   c.output_width, c.output_height);
    }
    // The log line below shows an unreadable quality (-1) as CompatibilityFallback(0), the same as
    // a real 0.
    const int32_t q = record->graph_private_quality;
    WriteLogLine("standalone feature 18 created: native=%p neural=%p gameMode=%s game=%ux%u->%ux%u "
                 "neural=%ux%u->%ux%u work=%u%% Feature18Quality=%s(%u)",
                 static_cast<void*>(record->native_handle), static_cast<void*>(handle), NativeGameModeName(c.quality),
                 c.render_width, c.render_height, c.output_width, c.output_height, facts.work_width,
                 facts.work_height, c.output_width, c.output_height, f->work_percent,
                 q == 6 ? "RenoMaximum" : "CompatibilityFallback", static_cast<unsigned>(q < 0 ? 0 : q));
    // Set by the creation itself, so the first evaluation is marked for a reset whatever
    // generation the record last saw.
    record->history_reset_pending = 1;
    WriteLogLine("standalone feature 18 first evaluation deferred to the next valid frame: native=%p neural=%p",
                 static_cast<void*>(record->native_handle), static_cast<void*>(handle));
    return;
  }

  // 7. A failed create.
  WriteLogLine("standalone feature 18 create failed: 0x%08X %s", static_cast<unsigned>(r), GetNgxResultName(r));
  // Here the last argument of the disable depends on the kind of failure, unlike the fixed values
  // at the device and codec stages.
  if (!RevertToLastWorkingWorkPercent(record, f->work_percent, c.output_width, c.output_height, f->device)) {
    DisableStandalonePathAtStage(record, kStandaloneStageFeature18Create, IsSoftNgxFailure(static_cast<uint32_t>(r)));
  }
}

}  // namespace qvn
