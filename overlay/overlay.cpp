/*
 * Gathers state scattered across the process into one status block per drawn frame and connects
 * the control surface to the functions that change that state. DrawControlSurface builds a context
 * on the stack, fills its status through ReadSurfaceStatus once the add-on's init state is 2, and
 * hands it over with a service table built once and g_overlay_state, which lasts between frames.
 * The host's open event records a Frame Generation mode per runtime, the status read fetches it
 * back, and the destroy event drops it. Helpers that call Win32 mostly save and restore the
 * thread's last error, because they run inside the host's callbacks.
 */
#include "overlay/overlay.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/placement.h"
#include "control/present_owner.h"
#include "control/settings_apply/live_setters.h"
#include "control/settings_apply/settings_apply.h"
#include "control/streamline/streamline.h"
#include "control/streamline/streamline_records.h"
#include "control/work_size.h"
#include "gpu/nr_interpolation/nr_interpolation.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/callback_timing.h"
#include "host/early_load/early_load_ini.h"
#include "host/early_load/early_load_policy.h"
#include "host/early_load/early_load_text.h"
#include "host/locks.h"
#include "host/log.h"
#include "host/presets/presets.h"
#include "intercept/arming_installers.h"
#include "intercept/canonical/canonical_registry.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/present_evidence.h"
#include "intercept/competing_provider.h"
#include "intercept/d3d11/d3d11_installers.h"
#include "intercept/d3d12/state_guard_types.h"
#include "intercept/discovery.h"
#include "intercept/hook_mode.h"
#include "intercept/ngx_provider/provider_slots.h"
#include "intercept/submission/queue_quiescence.h"
#include "intercept/vulkan/vulkan_ngx_installer.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/evaluate_routing.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/features/resolved_output_frame.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pass_balance.h"
#include "ngx/pass_controls/pass_controls.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "overlay/control_surface.h"
#include "overlay/runtime_registry.h"
#include "platform/seh/seh_support.h"

namespace qvn {
namespace {

// One instance for the process, passed by reference to each draw. Unsent edits and the selected
// pass live here, so they outlast the per-frame context, and all runtimes share them.
overlay::OverlayState g_overlay_state;

uint64_t TickMs() { return GetTickCount64(); }

// Returns 0 when the query fails or reports a non-positive frequency, so a caller must test the
// result before dividing by it.
uint64_t CounterFrequency() {
  const DWORD saved_error = GetLastError();
  LARGE_INTEGER frequency{};
  const bool ok = QueryPerformanceFrequency(&frequency) != 0 && frequency.QuadPart > 0;
  SetLastError(saved_error);
  return ok ? static_cast<uint64_t>(frequency.QuadPart) : 0;
}

// The host's device API of the runtime, through the guarded call.
overlay::SurfaceDeviceApi RuntimeDeviceApi(hostabi::effect_runtime* runtime) {
  if (runtime == nullptr) return overlay::SurfaceDeviceApi::kOther;
  hostabi::device_api api{};
  // Tells a real answer from the zero-initialised api. If the device is null or the guarded call
  // ends early, api still holds its zero value, which must not reach the switch as if the host had
  // reported it.
  bool have = false;
  GuardedInvoke([&] {
    hostabi::device* device = runtime->get_device();
    if (device != nullptr) {
      api = device->get_api();
      have = true;
    }
  });
  if (!have) return overlay::SurfaceDeviceApi::kOther;
  switch (api) {
    case hostabi::device_api::d3d12: return overlay::SurfaceDeviceApi::kD3D12;
    case hostabi::device_api::d3d11: return overlay::SurfaceDeviceApi::kD3D11;
    case hostabi::device_api::vulkan: return overlay::SurfaceDeviceApi::kVulkan;
    case hostabi::device_api::opengl: return overlay::SurfaceDeviceApi::kOpenGL;
    default: return overlay::SurfaceDeviceApi::kOther;
  }
}

// Writes width and height only on success, so on false the caller's values stay as they were. A
// true result can still carry 0 by 0, as for a minimised window.
bool GameClientSize(const void* runtime, int32_t* width, int32_t* height) {
  void* hwnd = nullptr;
  auto* rt = const_cast<hostabi::effect_runtime*>(static_cast<const hostabi::effect_runtime*>(runtime));
  // Two separate failures end here: the guarded call did not complete, or it completed and the
  // runtime has no window. GetClientRect must not see the null handle.
  if (!GuardedInvoke([&] { hwnd = rt->get_hwnd(); }) || hwnd == nullptr) return false;
  const DWORD saved_error = GetLastError();
  RECT rect{};
  const bool ok = GetClientRect(static_cast<HWND>(hwnd), &rect) != 0;
  SetLastError(saved_error);
  if (!ok) return false;
  *width = rect.right - rect.left;
  *height = rect.bottom - rect.top;
  return true;
}

// The universal-feed add-on's state word for the runtime; 0 without the module or its export.
uint32_t ReadUniversalFeedState(hostabi::effect_runtime* runtime) {
  // Taken before the module lookup, since a lookup that finds nothing sets the last error, and put
  // back on the single way out.
  const DWORD saved_error = GetLastError();
  HMODULE module = nullptr;
  uint32_t word = 0;
  // With flags 0 the lookup adds a reference to the module, which keeps it loaded between finding
  // the export and calling it. Both branches below must therefore release exactly one reference.
  if (GetModuleHandleExW(0, L"qvn-universal-feed.addon64", &module) && module != nullptr) {
    using Fn = uint32_t (*)(void*, uint32_t);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "QVN_UniversalFeedGetUiState")));
    if (fn != nullptr) {
      // The release is passed as cleanup, so the module stays referenced while its function runs
      // and is let go afterwards. Until the function has returned, word keeps its initial 0.
      InvokeWithCleanup([&] { word = fn(runtime, 1); }, [&] { FreeLibrary(module); });
    } else {
      FreeLibrary(module);
    }
  }
  SetLastError(saved_error);
  return word;
}

// Whether Texture Boost has a live contract: among the in-use pairs holding a Texture Boost pass,
// the last in table order decides by its disabled mark (clear: live); none, no live contract.
bool ReadTextureBoostLiveContract() {
  bool live = false;
  // Held for the whole walk, so in_use, the handle and the mark of a pair are read together under
  // the lock.
  EnterCriticalSection(&FeaturePairLock);
  for (const FeaturePair& pair : FeaturePairTable) {
    // Plain assignment, not an OR, is what lets the last match decide. With two matching pairs
    // whose boost_failed is 0 and then 1, live goes true and ends false; in the opposite order it
    // ends true.
    if (pair.in_use != 0 && pair.texture_boost_handle != nullptr) live = pair.boost_failed == 0;
  }
  LeaveCriticalSection(&FeaturePairLock);
  return live;
}

// The Frame Generation words of the Streamline observers, the frame capture and the NGX counters.
void ReadFrameGenerationStatus(overlay::SurfaceStatus& s) {
  overlay::DiagnosticsStatus& d = s.diagnostics;
  // These words are atomics loaded one at a time without a lock. Each value is whole, but the
  // group can mix two moments if SetOptions runs meanwhile, so treat it as display data and not as
  // a consistent snapshot.
  const DlssgOptionsStateRecord& o = DlssgOptionsState;
  d.fg_mode = o.frame_generation_mode.load();
  d.fg_options_accepted = o.options_accepted.load();
  d.fg_options_observed = o.options_observed.load();
  d.fg_last_viewport = o.last_viewport.load();
  d.fg_set_options_calls = static_cast<int32_t>(o.set_calls.load());
  d.fg_set_options_successes = static_cast<int32_t>(o.set_successes.load());
  d.fg_last_set_options_result = static_cast<uint32_t>(o.last_result.load());
  d.fg_frames_requested = static_cast<int32_t>(o.last_generated_frames.load());
  d.fg_topology_generation = o.topology_generation.load();

  // All query fields below come from this one copy, so the counts, the last result and the series
  // belong together, unlike the separately loaded words above.
  const DlssgStateStatisticsSnapshot q = ReadDlssgStateStatistics();  // under its lock, shared
  d.get_state_calls = static_cast<int32_t>(q.get_calls);
  d.get_state_successes = static_cast<int32_t>(q.get_successes);
  d.query_valid = q.last.valid != 0;
  d.query_viewport = q.last.viewport_id;
  d.query_status = q.last.status;
  d.query_presented = q.last.frames_presented;
  d.query_last_result = static_cast<uint32_t>(q.last_result);
  d.query_time_ms = q.time_ms;
  d.query_topology_generation = q.topology_generation;
  d.query_series_count = q.series.queries;
  d.query_presented_total = q.series.presented_total;
  // The slot order is part of the contract with whoever draws the array: zero, one, then two or
  // more.
  d.query_intervals[0] = q.series.zero_count;
  d.query_intervals[1] = q.series.one_count;
  d.query_intervals[2] = q.series.two_plus_count;
  d.query_min_presented = q.series.minimum;
  d.query_max_presented = q.series.maximum;

  const DlssgCaptureStatisticsRecord& c = DlssgCaptureStatistics;
  d.capture_backbuffer_frame_id = static_cast<int64_t>(c.last_frame_id.load());
  d.capture_multi_frame_index = static_cast<int32_t>(c.last_index.load());
  d.capture_multi_frame_count = static_cast<int32_t>(c.last_count.load());
  d.capture_readings = static_cast<int32_t>(c.readings.load());
  d.capture_backbuffer = c.last_backbuffer.load();
  d.capture_app_frames = static_cast<int64_t>(c.application.load());
  d.capture_generated = static_cast<int64_t>(c.generated_continuation.load());
  d.capture_retries = static_cast<int64_t>(c.repeated_application.load());
  d.capture_invalid = static_cast<int64_t>(c.invalid_or_orphan.load());

  d.native_dlssg_evaluates = FrameGenerationHotPassCount.load();
  d.fg_create_count = FrameGenerationCreateAttempts.load();

  // Asked once, with presence, reason and evidence taken from the same answer. The reason's name
  // is looked up from that answer too, so number and text cannot disagree.
  const NativeFrameGenerationPresence presence = ReportNativeFrameGenerationPresence(true);
  s.fg_presence = presence.presence;
  s.fg_reason = presence.reason;
  s.fg_reason_name = NativeFrameGenerationReasonName(presence.reason);
  s.fg_evidence = presence.evidence;
  s.fg_off_resume_pending = FrameGenerationOffResumePending.load();
}

// The attachment words: the creation observers, the canonical registry, the hook generation.
void ReadAttachmentStatus(overlay::DiagnosticsStatus& d) {
  d.streamline_native_interface = HasStreamlineNativeInterface(ReadStreamlineNativeInterface());
  d.creation_observer_bits = D3D11CreationObserverMask.load();
  CanonicalRegistryStats stats{};
  // The registry lock covers only the copy into the local stats. The fields are published from the
  // copy after the lock is released, which keeps the hold short on the drawing thread.
  EnterCriticalSection(&CanonicalRegistryLock);
  GetCanonicalRegistryStats(ProcessCanonicalRegistry, &stats);
  LeaveCriticalSection(&CanonicalRegistryLock);
  d.live_factories = stats.live_factories;
  d.live_devices = stats.live_devices;
  d.live_queues = stats.live_queues;
  d.live_swapchains = stats.live_swapchains;
  d.bindings_with_device = stats.bindings_with_device;
  d.active_providers = stats.distinct_provider_numbers;
  d.ownership_conflicts = stats.conflict_count;
  d.last_device_id = stats.last_device_id;
  d.last_queue_id = stats.last_queue_id;
  d.last_swapchain_id = stats.last_swapchain_id;
  d.last_binding_id = stats.last_binding_id;
  HookGeneration generation{};
  // Works on a local copy of the current generation, so the count is read from the copy and not
  // from a table that may be replaced meanwhile.
  CopyCurrentHookGeneration(&D3D12HookGenerations, &generation, nullptr);
  d.provider_count = static_cast<std::size_t>(generation.count);
  d.vulkan_providers = VulkanProvidersArmed.load();
}

// Words nobody publishes yet keep their defaults ("not available"): the direct-upstream proof,
// the Frame Generation Present count, the Vulkan evaluate, neural and fail-open counters, the
// Streamline interposer version and its Upgrade and SetDevice observers, the creation observers'
// retry failures, the bias-mask flags, the NR interpolation decision with its reused and fallback
// counts, and the Frame Generation copy-back retry mark (take_fg_copyback_mark stays null).
void ReadSurfaceStatus(hostabi::effect_runtime* runtime, overlay::SurfaceStatus& s) {
  s.addon_init_state = AddonInitState.load();
  s.interception_state = static_cast<uint32_t>(GetInterceptionState());
  s.competing_provider = LatchedCompetingProvider.load();
  // Looks the name up from the value just stored, not from a second load of the latch, so the
  // number and the name always match within one frame.
  s.competing_provider_name = GetCompetingProviderName(s.competing_provider);
  s.feeder_transport = FeederTransport.load();
  s.teardown_state = GraphTeardownState.load();
  s.rebuild_reason = static_cast<uint32_t>(GraphRebuildRequest.requested_reason.load());
  s.retryable_features = static_cast<int32_t>(NativeFeatures.explicit_retry_count.load());
  s.disabled_features = static_cast<int32_t>(NativeFeatures.disabled_count.load());
  s.feature18_runtime_state = Feature18Runtime.state.load();
  s.standalone_arm_state = StandaloneArmState.load();
  s.effective_placement = EffectivePlacement.load();
  s.neural_success_count = NeuralSuccessCount.load();
  s.native_feature1_seen = QVN_NativeFeature1Seen.load();
  s.state_guard_status = LastStateCaptureStatus.load();
  s.state_mutation_name = StateMutationName(LastStateCaptureMutation.load());
  s.rr_create_count = RayReconstructionCreateCount.load();
  // Calls into the host on every status read. The guarded helper turns a failure into kOther, so
  // the rest of the status is still filled.
  s.device_api = RuntimeDeviceApi(runtime);
  s.universal_feed = ReadUniversalFeedState(runtime);
  s.work_scale_fallback = WorkScaleFallbackNotice.load();
  s.pass_allocation_fallback = static_cast<int32_t>(PassAllocationLimited.load());
  s.texture_boost_live_contract = ReadTextureBoostLiveContract();
  s.texture_boost_session_fallback = TextureBoostDegraded.load();
  s.nr_full = NrFullFrameCount.load();
  ReadFrameGenerationStatus(s);
  ReadAttachmentStatus(s.diagnostics);
  // The helpers above have already left the pair and registry locks when this runs, so GpuLock is
  // not taken inside either of them. Keep it that way when moving reads around, or a lock order
  // appears here that other threads would have to follow.
  s.diagnostics.neural_graph_live = IsNeuralGraphLive();  // takes GpuLock itself
  // The four sizes and the quality are loaded separately. A frame drawn while the game changes
  // resolution can pair an old width with a new height until the next read.
  s.last_render_width = static_cast<int32_t>(LastNativeDlssContract.render_width.load());
  s.last_render_height = static_cast<int32_t>(LastNativeDlssContract.render_height.load());
  s.last_output_width = static_cast<int32_t>(LastNativeDlssContract.output_width.load());
  s.last_output_height = static_cast<int32_t>(LastNativeDlssContract.output_height.load());
  s.last_quality = static_cast<int32_t>(LastNativeDlssContract.quality.load());
  s.upstream_compatible_source = UpstreamCompatibleSource.load();
  s.ui_bundle_status = UiCorrectionStatus.reason.load();
  s.ui_model_enabled = UiCorrectionStatus.value.load();
  s.ui_input_source = UiCorrectionStatus.source.load();
  s.clean_velm_status = CleanVelmStatus.load();
  s.motion_stability_status = static_cast<uint32_t>(MotionStabilityStatus.load());
  s.native_vulkan_effective = NativeVulkanEffective.load();
  s.last_save_failed = LastSaveFailed.load();
  s.early_load_change_saved = EarlyLoadEntryChanged.load();
  s.last_early_load_edit_result = LastEarlyLoadEditResult.load();
  s.common_present_state = ProcessPresentEvidence.state.load();
  s.common_present_observations = ProcessPresentEvidence.observations.load();
  s.common_present_outside = ProcessPresentEvidence.outside.load();
  s.common_present_inside = ProcessPresentEvidence.inside.load();
  s.common_present_ambiguous = ProcessPresentEvidence.ambiguous.load();
  DxgiObserverCounters dxgi{};
  GetDxgiObserverCounters(&dxgi);
  s.diagnostics.dxgi_factory = dxgi.factory_creations;
  s.diagnostics.dxgi_present = dxgi.present;
  s.diagnostics.dxgi_present1 = dxgi.present1;
  s.diagnostics.dxgi_rollbacks = dxgi.rollbacks;
  s.diagnostics.latched_hook_mode = LatchedHookMode.load();
  // The mode stored for this runtime through OnReShadeOpenOverlay, as opposed to fg_mode above,
  // which is the mode at this moment. Comparing the two shows a change made while the menu is
  // open.
  s.diagnostics.menu_open_fg_mode = overlay::ReadOverlayRuntimeMode(runtime);
}

void Snapshot(SettingsProfile& profile) { SnapshotSettingsProfile(profile); }
// Locking and unlocking are separate services, so the caller must pair them on the same thread and
// must not return in between. The passes page holds the lock just long enough to copy the
// settings.
void LockSettings() { EnterCriticalSection(&SettingsLock); }
void UnlockSettings() { LeaveCriticalSection(&SettingsLock); }
// The line goes in as an argument and never as the format, so a percent sign in it, as in "50%",
// is logged as it stands.
void LogLine(const char* line) { WriteLogLine("%s", line); }
int32_t WrappedCalls() { return ActiveWrappedCallCount.load(); }
int32_t ReadEarlyStatus() { return ReadEarlyLoadStatus(); }
int32_t EditEarlyEntry(bool add) { return EditEarlyLoadEntry(add); }
void ResetEarlyOnce() { EarlyLoadPolicyState.exchange(0); }
void StoreEarlyResult(int32_t result) { LastEarlyLoadEditResult.exchange(result); }

// Raises the pending flag and signals the discovery event. With only_when_clear set, a request
// that finds the flag already raised (before is 1) does not signal again; without it the event is
// signalled each time. If the event does not exist yet, the flag still stays raised.
void WakeDiscovery(bool only_when_clear) {
  const DWORD saved_error = GetLastError();
  // The exchange comes before SetEvent so that a thread woken by the event finds the flag already
  // set. Because it also returns the old value atomically, just one of two simultaneous callers
  // sees 0.
  const uint32_t before = SmartDiscoveryState.wake_pending.exchange(1);
  void* event = SmartDiscoveryState.event.load();
  if (event != nullptr && (!only_when_clear || before == 0)) SetEvent(static_cast<HANDLE>(event));
  SetLastError(saved_error);
}
void ManualRefresh() { RequestGraphRebuild(true, kGraphRebuildManualRefresh, false); }
int32_t RetryableCount() { return static_cast<int32_t>(NativeFeatures.explicit_retry_count.load()); }
// fetch_add returns the value before the increment, so adding 1 gives the epoch this call created:
// 4 becomes 5 and 5 is returned. A fresh load could instead return an epoch raised by another
// thread.
int32_t RaiseRetryEpoch() { return static_cast<int32_t>(StandaloneRetryEpoch.fetch_add(1) + 1); }
int32_t CurrentRetryEpoch() { return static_cast<int32_t>(StandaloneRetryEpoch.load()); }

bool ProfilePath(int32_t scope, int32_t slot, char* path, std::size_t size, bool create) {
  return BuildProfilePath(scope, slot, path, size, create);
}
// Scans the file for the first line that starts with the key and copies the rest of that line, cut
// to size. The copy includes the line ending that fgets keeps. On false, out is left untouched, so
// the caller must have its own fallback text.
bool ReadDisplayName(const char* path, char* out, std::size_t size) {
  const DWORD saved_error = GetLastError();
  bool found = false;
  EnterCriticalSection(&ConfigFileLock);
  // The unlock is given as cleanup because the body can leave early when the file does not open.
  // That return ends only the lambda, so the lock is released and the last error restored on this
  // path as well.
  InvokeWithCleanup(
      [&] {
        FILE* file = std::fopen(path, "rb");
        if (file == nullptr) return;
        char line[256];
        static constexpr char kKey[] = "profile_display_name=";
        while (!found && std::fgets(line, sizeof line, file) != nullptr) {
          // sizeof counts the terminating zero, so subtracting 1 compares the 21 characters of the
          // key, and the same offset skips them when copying: "profile_display_name=Night" yields
          // "Night".
          if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
            std::snprintf(out, size, "%s", line + sizeof kKey - 1);
            found = true;
          }
        }
        std::fclose(file);
      },
      [] { LeaveCriticalSection(&ConfigFileLock); });
  SetLastError(saved_error);
  return found;
}
// True for anything that has attributes, a directory included. A query that fails for another
// reason, such as denied access, also reads as absent.
bool FileExists(const char* path) {
  const DWORD saved_error = GetLastError();
  const bool exists = GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
  SetLastError(saved_error);
  return exists;
}
bool DeleteProfileFile(const char* path, uint32_t* error) {
  const bool ok = DeleteFileA(path) != 0;
  // The error code has to be fetched before any other API call can overwrite it. It is written on
  // failure alone, so a caller should initialise its variable, and null is accepted when the code
  // is not wanted.
  if (!ok && error != nullptr) *error = GetLastError();
  return ok;
}
bool Export(const char* path, const char* name, int32_t slot) { return ExportPreset(path, name, slot); }

// The table is built on the first call, with thread-safe static initialisation, and then lives
// until the process ends. That is why the context may hold a plain pointer to it. The pages test
// an entry for null before using it, so a new service needs its line here to have an effect.
const overlay::SurfaceServices& Services() {
  static const overlay::SurfaceServices services = [] {
    overlay::SurfaceServices s;
    s.snapshot_settings = &Snapshot;
    s.apply_settings = &ApplySettingsProfile;
    s.save_configuration = &SaveConfiguration;
    s.lock_settings = &LockSettings;
    s.unlock_settings = &UnlockSettings;
    s.set_master_enable = &SetMasterEnableLive;
    s.set_pass_controls = &SetPassControlsLive;
    s.set_color_controls = &SetColorControlsLive;
    s.set_clean_velm = &SetCleanVelmLive;
    s.set_texture_boost = &SetTextureBoostLive;
    // This entry and the next hand out the addresses of the atomics, not functions. The pages load
    // them at each use and so see a request change within a frame, and a null pointer reads there
    // as -1.
    s.pending_placement = &PendingPlacementRequest;
    s.pending_pass_amount = &PendingPassAmountRequest;
    s.apply_pending_placement = &ApplyPendingPlacementRequest;
    s.compute_pass_balance = &ComputePassBalance;
    s.request_pass_history_reset = &RequestPassHistoryReset;
    s.active_wrapped_calls = &WrappedCalls;
    s.read_early_load_status = &ReadEarlyStatus;
    s.edit_early_load_entry = &EditEarlyEntry;
    s.apply_early_load_policy = &ApplyEarlyLoadPolicy;
    s.reset_early_load_once = &ResetEarlyOnce;
    s.store_early_load_edit_result = &StoreEarlyResult;
    s.wake_discovery = &WakeDiscovery;
    s.request_manual_refresh = &ManualRefresh;
    s.retryable_count = &RetryableCount;
    s.raise_retry_epoch = &RaiseRetryEpoch;
    s.current_retry_epoch = &CurrentRetryEpoch;
    s.build_profile_path = &ProfilePath;
    s.read_profile_display_name = &ReadDisplayName;
    s.file_exists = &FileExists;
    s.delete_file = &DeleteProfileFile;
    s.export_preset = &Export;
    s.load_preset = &LoadPreset;
    s.log = &LogLine;
    return s;
  }();
  return services;
}

// Wording for the log line: 1 and 2 have their own names, and any other value, out-of-range ones
// included, prints as "Upscaled".
const char* PlacementWord(int32_t mode) { return mode == 1 ? "Upstream" : mode == 2 ? "Auto" : "Upscaled"; }

}  // namespace

// One frame of the surface over the host's ImGui entries and the process's own state.
void DrawControlSurface(hostabi::effect_runtime* runtime) {
  overlay::SurfaceContext context;
  context.entries = &ImGuiEntryPoints;
  context.addon_init_state = AddonInitState.load();
  // Before the state reaches 2 the status keeps its defaults and none of the observers, locks or
  // host calls behind it are touched. The surface receives the state itself and can tell this case
  // from real zeros.
  if (context.addon_init_state == 2) ReadSurfaceStatus(runtime, context.status);
  context.services = &Services();
  context.runtime = runtime;
  // Passed as a function, so the window is measured only if the surface asks for its size.
  context.game_client_size = &GameClientSize;
  context.timing = &CallbackTiming;
  context.now_ms = &TickMs;
  context.counter_frequency = &CounterFrequency;
  overlay::DrawControlSurfaceWith(context, g_overlay_state);
}

void OnDrawOverlay(hostabi::effect_runtime* runtime) { DrawControlSurface(runtime); }

// The open is recorded with the game's Frame Generation mode when the options read are coherent:
// accepted, the last SetOptions call succeeded and no topology change happened during the read.
bool OnReShadeOpenOverlay(hostabi::effect_runtime* runtime, bool open, hostabi::input_source source) {
  const DWORD saved_error = GetLastError();
  const DlssgOptionsStateRecord& o = DlssgOptionsState;
  // Read before the mode and result, and again after them. If the generation goes from 7 to 8 in
  // between, the values may belong to different topologies and permitted becomes false. Moving
  // either read breaks that check.
  const uint32_t topology = o.topology_generation.load();
  const uint32_t mode = o.frame_generation_mode.load();
  const bool accepted = o.options_accepted.load() != 0;
  const int32_t last_result = o.last_result.load();
  const bool permitted = accepted && last_result == 0 && o.topology_generation.load() == topology;
  // The mode is handed over even when permitted is false; the flag tells the record whether to
  // rely on it.
  overlay::RecordOverlayRuntimeState(runtime, open, permitted, mode);
  // The log arguments load the mode, acceptance and result again, so under a concurrent change the
  // line can differ from what was just recorded.
  WriteLogLine(
      "ReShade overlay requested=%s runtime=%p source=%u tick_ms=%llu FGmode=%ld FGoptionsObserved=%ld "
      "FGlastSetOptions=0x%08lX QVNenabled=%ld placement=%s; observer permits transition",
      open ? "open" : "closed", static_cast<void*>(runtime), static_cast<unsigned>(source),
      static_cast<unsigned long long>(GetTickCount64()), static_cast<long>(o.frame_generation_mode.load()),
      static_cast<long>(o.options_accepted.load()), static_cast<unsigned long>(static_cast<uint32_t>(o.last_result.load())),
      static_cast<long>(NeuralPipelineArmed.load()), PlacementWord(LoadLiveInt(LiveSettings.neural_placement_mode)));
  SetLastError(saved_error);
  // In ReShade's open-overlay event, returning true would stop the menu from changing state.
  return false;
}

// The record is keyed by the runtime's address. Dropping it here keeps a later runtime created at
// the same address from inheriting the old one's mode.
void OnDestroyEffectRuntime(hostabi::effect_runtime* runtime) {
  if (runtime == nullptr) return;
  const DWORD saved_error = GetLastError();
  overlay::ForgetOverlayRuntime(runtime);
  SetLastError(saved_error);
}

}  // namespace qvn
