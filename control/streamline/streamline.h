// Streamline coexistence: finding the genuine Streamline functions and detouring the five the
// program observes (slGetFeatureFunction, the DLSS-G setter and getter, slSetTag and
// slSetTagForFrame), recovering the read-only native-interface functions, the DLSS-G options and
// state observers with the native Frame Generation presence report, the tag observers with the
// colour-tag handoff and the Present guide tag table, and the DLSS-G frame capture of the
// Frame Generation pass-through. Every observer makes exactly one genuine call with the game's
// arguments, publishes what it learned only after that call succeeded, and returns the genuine
// result with the genuine call's last-error value.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "control/streamline/streamline_records.h"
#include "platform/ngx_abi.h"
#include "platform/streamline_abi.h"

namespace qvn {

// The result of an observer without a genuine function.
constexpr sl::Result kObserverWithoutGenuine = static_cast<sl::Result>(0x80000003u);

// ---- interposer discovery and detours ----

enum StreamlineTarget : uint32_t {
  kSlResolver = 0,  // slGetFeatureFunction
  kSlSetter = 1,    // slDLSSGSetOptions
  kSlGetter = 2,    // slDLSSGGetState
  kSlLegacyTag = 3, // slSetTag
  kSlFrameTag = 4,  // slSetTagForFrame
  kSlTargetCount = 5,
};

struct StreamlineObservedFunction {
  std::atomic<void*> target{nullptr};   // the validated genuine address
  std::atomic<void*> genuine{nullptr};  // what the observer calls (the trampoline once attached)
  std::atomic<uint32_t> install_state{0};  // 0 none, 1 installing, 2 installed
  std::atomic<uint32_t> failed_attempts{0};
};

struct StreamlineObserverTargetsRecord {
  std::atomic<HMODULE> interposer{nullptr};
  StreamlineObservedFunction functions[kSlTargetCount];
  std::atomic<uint32_t> second_implementation{0};  // 0 none, 1 seen, 2 logged
  std::atomic<uint32_t> resolver_wraps{0};
  std::atomic<uint32_t> control_surface{0};
  std::atomic<uint32_t> control_surface_logged{0};
};
extern StreamlineObserverTargetsRecord StreamlineObserverTargets;

struct StreamlineNativeInterfaceState {
  std::atomic<void*> upgrade_target{nullptr};
  std::atomic<void*> set_device_target{nullptr};
  std::atomic<uint32_t> recovery_status{0};  // 0 not tried, 1 the interposer failed its proof, 2 tried
  std::atomic<uint32_t> interposer_seen{0};
  std::atomic<uint32_t> recovery_logged{0};
};
// The recovery's own words; the three function pointers are the record of
// intercept/canonical/com_unwrap.h (ReadStreamlineNativeInterface).
extern StreamlineNativeInterfaceState StreamlineNativeInterfaceRecovery;

bool InstallDlssgObservers();
bool InstallResourceTagHandoff();
bool RecoverStreamlineNativeInterface();
bool ReportStreamlineControlSurface();
bool ResolveStreamlineResolverTarget();
bool ResolveStreamlineTagTargets();
bool AcceptDlssgSetterTarget(void* function);
bool AcceptDlssgGetterTarget(void* function);
void* ResolveValidatedModuleExport(HMODULE module, const char* name);
bool CheckStreamlineCommonSibling(HMODULE module);

sl::Result ObserveStreamlineFeatureFunction(uint32_t feature, const char* function_name, void** function);

// ---- DLSS-G options and state ----

struct DlssgOptionsStateRecord {
  std::atomic<uint32_t> set_calls{0};
  std::atomic<uint32_t> set_successes{0};
  std::atomic<int32_t> last_result{0};
  std::atomic<uint32_t> call_sequence{0};
  std::atomic<uint32_t> options_observed{0};
  std::atomic<uint32_t> options_accepted{0};
  std::atomic<uint32_t> last_viewport{0};
  std::atomic<uint32_t> last_generated_frames{0};
  std::atomic<uint32_t> frame_generation_mode{0};
  std::atomic<uint32_t> topology_generation{0};
  std::atomic<uint32_t> log_once_latch{0};  // shared with the option-boundary line of the resolver
};
extern DlssgOptionsStateRecord DlssgOptionsState;
// Off-resume pending is FrameGenerationOffResumePending (ngx/features/evaluate_routing.h).

struct DlssgStateSeries {
  uint64_t queries, presented_total, zero_count, one_count, two_plus_count;
  uint32_t minimum, maximum;
};
struct DlssgStateStatisticsSnapshot {
  DlssgStateReading last;
  int32_t last_result;
  uint64_t time_ms;
  uint32_t topology_generation;
  DlssgStateSeries series;
  uint32_t get_calls, get_successes;
};
DlssgStateStatisticsSnapshot ReadDlssgStateStatistics();

sl::Result ObserveDlssgSetOptions(const void* viewport, const void* options);
sl::Result ObserveDlssgGetState(const void* viewport, void* state, const void* config);

// Under FrameGenerationOptionsLock; advances the topology generation when the table changed.
bool RecordDlssgOptions(const DlssgOptionsRecord& record, DlssgTopologyChange* change);
bool AnyDlssgViewportEnabled();
void LogDlssgOptionFailure(int32_t result, bool restored, const DlssgOptionsRecord& record);

NativeFrameGenerationPresence ReportNativeFrameGenerationPresence(bool probe_control_surface);

// ---- resource tags ----

struct ColorTagReading {
  uint8_t valid;
  void* resource;
  uint64_t generation;
  int64_t display_epoch;
  uint32_t viewport_id;
  uint32_t resource_state;
};
// True when a colour tag is published; the caller holds the busy flag (TryTakeColorTagBusy).
bool ReadColorTagHandoff(ColorTagReading* out);
bool TryTakeColorTagBusy();
void FreeColorTagBusy();
// Clears the handoff when its busy flag is free (does nothing otherwise).
void ClearColorTagHandoff();
void PublishColorTagHandoff(const ColorTagClassification& classification);
// Snapshot of the handoff's words for diagnostics: state and generation.
int32_t ColorTagHandoffState();
uint64_t ColorTagHandoffGeneration();

GuideTagSnapshot CaptureGuideTags(const void* viewport, const void* tags, uint32_t count, uint32_t api);
void PublishGuideTagSnapshot(const GuideTagSnapshot& snapshot);
bool ValidatePresentGuideTags(void* guide_depth, void* guide_motion, int64_t display_epoch, PresentGuideTagCheck* out);
// Empties the tag table (every finish_present and every swapchain destruction).
void ClearPresentGuideTagTable();

sl::Result ObserveSlSetTag(const void* viewport, const void* tags, uint32_t count, void* command_buffer);
sl::Result ObserveSlSetTagForFrame(const void* frame, const void* viewport, const void* tags, uint32_t count,
                                   void* command_buffer);

// ---- DLSS-G frame capture ----

struct DlssgCaptureStatisticsRecord {
  std::atomic<uint64_t> last_frame_id{0};
  std::atomic<uint32_t> last_index{0};
  std::atomic<uint32_t> last_count{0};
  std::atomic<uint64_t> readings{0};
  std::atomic<const void*> last_backbuffer{nullptr};
  std::atomic<uint64_t> application{0};
  std::atomic<uint64_t> generated_continuation{0};
  std::atomic<uint64_t> repeated_application{0};
  std::atomic<uint64_t> invalid_or_orphan{0};
};
extern DlssgCaptureStatisticsRecord DlssgCaptureStatistics;

DlssgFrameClassification CaptureDlssgFrameParameters(DlssgFrameClassification* out, size_t provider_slot,
                                                     const NVSDK_NGX_Handle* handle,
                                                     const NVSDK_NGX_Parameter* parameters,
                                                     DlssgFrameParameters* reading);

}  // namespace qvn
