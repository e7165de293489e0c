// What the control surface reads of the process and what it calls to change it, handed in per
// draw so that the surface itself is platform-neutral. The Windows side (overlay.cpp) reads every
// published word with one atomic load into SurfaceStatus and points SurfaceServices at the live
// setters, the settings request, the pending requests and the configuration files; tests fill both
// with their own. A status value whose source is not built keeps its default, which every page
// shows as "not available" (nothing seen yet); a null service is not available either: the control
// is still drawn, and using it does nothing (a request answers kNotReady).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "control/settings_apply/settings_apply.h"
#include "host/config/settings_records.h"
#include "ngx/pairs/pass_balance.h"

namespace qvn::overlay {

// The graphics API of the drawing runtime's device as the host reports it.
enum class SurfaceDeviceApi : uint32_t { kOther = 0, kD3D12 = 1, kD3D11 = 2, kVulkan = 3, kOpenGL = 4 };

// The published words of the Diagnostics page (besides those of the banner).
struct DiagnosticsStatus {
  // DlssgOptionsState.
  uint32_t fg_mode = 0;
  uint32_t fg_options_accepted = 0;
  uint32_t fg_options_observed = 0;
  uint32_t fg_last_viewport = 0;
  int32_t fg_set_options_calls = 0;
  int32_t fg_set_options_successes = 0;
  uint32_t fg_last_set_options_result = 0;
  int32_t fg_frames_requested = 0;
  uint64_t fg_topology_generation = 0;
  // DlssgStateStatistics.
  int32_t get_state_calls = 0;
  int32_t get_state_successes = 0;
  bool query_valid = false;
  uint32_t query_viewport = 0;
  uint32_t query_status = 0;
  uint32_t query_presented = 0;
  uint32_t query_last_result = 0;
  uint64_t query_time_ms = 0;
  uint64_t query_topology_generation = 0;
  uint64_t query_series_count = 0;
  uint64_t query_presented_total = 0;
  uint64_t query_intervals[3] = {0, 0, 0};  // 0, 1, 2 or more presented
  uint32_t query_min_presented = 0;
  uint32_t query_max_presented = 0;
  // DlssgCaptureStatistics and FrameGenerationPresentCount.
  int64_t capture_backbuffer_frame_id = 0;
  int32_t capture_multi_frame_index = 0;
  int32_t capture_multi_frame_count = 0;
  int32_t capture_readings = 0;
  const void* capture_backbuffer = nullptr;
  int64_t capture_app_frames = 0;
  int64_t capture_generated = 0;
  int64_t capture_retries = 0;
  int64_t capture_invalid = 0;
  int32_t fg_present_count = 0;
  // NGX counters.
  int32_t native_dlssg_evaluates = 0;
  int32_t fg_create_count = 0;
  // Vulkan path.
  int32_t vulkan_providers = 0;
  int32_t vulkan_native_evaluates = 0;
  int32_t vulkan_neural = 0;
  int32_t vulkan_fail_open = 0;
  // Streamline.
  uint32_t streamline_version = 0;  // 2, 1 or 0 (waiting)
  bool streamline_native_interface = false;
  uint32_t upgrade_observer_state = 0;
  int32_t upgrade_objects = 0;
  uint32_t set_device_observer_state = 0;
  int32_t streamline_retry_failures[2] = {0, 0};
  // Interception infrastructure.
  uint32_t creation_observer_bits = 0;
  int32_t creation_retry_failures = 0;
  uint32_t dxgi_factory = 0, dxgi_present = 0, dxgi_present1 = 0, dxgi_rollbacks = 0;
  uint32_t live_factories = 0, live_devices = 0, live_queues = 0, live_swapchains = 0;
  uint32_t bindings_with_device = 0;
  uint64_t last_device_id = 0, last_queue_id = 0, last_swapchain_id = 0, last_binding_id = 0;
  uint32_t ownership_conflicts = 0;
  std::size_t provider_count = 0;   // hooked export sets of the current hook generation
  uint32_t active_providers = 0;    // distinct provider numbers among live bindings
  int32_t latched_hook_mode = -1;   // -1 while not latched
  bool neural_graph_live = false;
  // The Frame Generation mode recorded at menu open for the drawing runtime (permitted entries).
  uint32_t menu_open_fg_mode = 0;
};

// Everything the pages and the banner read, one atomic load each per draw.
struct SurfaceStatus {
  uint32_t addon_init_state = 0;
  // Banner.
  uint32_t interception_state = 2;  // 0 disarmed, 1 claiming, 2 armed, 3 yielded, 4 failed
  uint32_t competing_provider = 0;
  const char* competing_provider_name = "";
  uint32_t feeder_transport = 0;
  uint32_t teardown_state = 0;
  uint32_t rebuild_reason = 0;
  int32_t retryable_features = 0;
  int32_t disabled_features = 0;
  int32_t feature18_runtime_state = 0;
  int32_t standalone_arm_state = 0;
  uint32_t effective_placement = 0;
  uint32_t fg_presence = 0;  // 0 none, 1 pipeline-capable, 2 active
  uint32_t fg_reason = 0;
  const char* fg_reason_name = "unknown";
  uint32_t fg_evidence = 0;  // bit 1: the Streamline control surface
  int32_t neural_success_count = 0;
  uint32_t direct_upstream_proven = 0;
  uint32_t fg_off_resume_pending = 0;
  uint32_t native_feature1_seen = 0;
  uint32_t state_guard_status = 0;
  const char* state_mutation_name = "unknown";
  int32_t rr_create_count = 0;
  SurfaceDeviceApi device_api = SurfaceDeviceApi::kOther;
  uint32_t universal_feed = 0;
  int32_t pass_allocation_fallback = 0;
  int32_t work_scale_fallback = 0;
  // LastNativeDlssContract.
  int32_t last_render_width = 0, last_render_height = 0, last_output_width = 0, last_output_height = 0;
  int32_t last_quality = 6;
  // Render page.
  int32_t upstream_compatible_source = 0;
  int32_t nr_decision = 0;
  int64_t nr_full = 0, nr_reused = 0, nr_fallback = 0;
  // Image page.
  uint32_t ui_bundle_status = 0;
  uint32_t ui_model_enabled = 0;
  uint32_t ui_input_source = 0;
  uint32_t clean_velm_status = 0;
  uint32_t motion_stability_status = 0;
  bool texture_boost_live_contract = false;
  uint32_t texture_boost_session_fallback = 0;
  // Setup page.
  int32_t native_vulkan_effective = 0;
  uint32_t last_save_failed = 0;
  int32_t early_load_change_saved = 0;
  int32_t last_early_load_edit_result = 0;
  uint32_t common_present_state = 0;
  uint64_t common_present_observations = 0, common_present_outside = 0, common_present_inside = 0,
           common_present_ambiguous = 0;
  uint32_t bias_mask_status = 0;  // BiasMaskFlag bits
  DiagnosticsStatus diagnostics;
};

// Bits of the bias-mask status the Setup page explains.
constexpr uint32_t kBiasMaskForwarded = 1u << 0;
constexpr uint32_t kBiasMaskOmittedDomain = 1u << 1;
constexpr uint32_t kBiasMaskInvalid = 1u << 2;
constexpr uint32_t kBiasMaskContractSeen = 1u << 3;

// The roads by which an edit reaches the engine, and the files the footer and Setup use.
struct SurfaceServices {
  // Settings request.
  void (*snapshot_settings)(SettingsProfile& profile) = nullptr;
  LiveSettingResult (*apply_settings)(const SettingsProfile& profile, bool* saved, bool* texture_boost_waiting) = nullptr;
  bool (*save_configuration)() = nullptr;
  void (*lock_settings)() = nullptr;  // SettingsLock around multi-value reads
  void (*unlock_settings)() = nullptr;
  // Live setters.
  LiveSettingResult (*set_master_enable)(bool enable) = nullptr;
  LiveSettingResult (*set_pass_controls)(uint32_t pass_index, const PassSettings& pass) = nullptr;
  LiveSettingResult (*set_color_controls)(bool adaptive_scene_white, float paper_white, float detail, float color,
                                          float coupling) = nullptr;
  LiveSettingResult (*set_clean_velm)(bool enable, float cleanup, float detail_retention) = nullptr;
  LiveSettingResult (*set_texture_boost)(bool enable, float strength) = nullptr;
  // Pending requests (-1 none) and the placement's immediate application.
  std::atomic<int32_t>* pending_placement = nullptr;
  std::atomic<int32_t>* pending_pass_amount = nullptr;
  void (*apply_pending_placement)() = nullptr;
  // Engine reads and requests.
  PassBalance* (*compute_pass_balance)(PassBalance* out, int32_t passes, uint32_t work_percent, uint8_t enabled,
                                       float cleanup, float retention) = nullptr;
  void (*request_pass_history_reset)(uint32_t pass_index) = nullptr;
  int32_t (*active_wrapped_calls)() = nullptr;  // ActiveWrappedCallCount; read under SettingsLock
  // Setup.
  int32_t (*read_early_load_status)() = nullptr;
  int32_t (*edit_early_load_entry)(bool add) = nullptr;
  void (*apply_early_load_policy)() = nullptr;
  void (*reset_early_load_once)() = nullptr;         // the policy's once-state to 0
  void (*store_early_load_edit_result)(int32_t result) = nullptr;
  // Diagnostics.
  void (*wake_discovery)(bool only_when_clear) = nullptr;  // flag exchanged with 1, event signalled
  void (*request_manual_refresh)() = nullptr;              // RequestGraphRebuild(1, manual refresh, 0)
  // Retry: takes the copy-back mark (exchange 0), reads the retryable counter and raises the epoch.
  bool (*take_fg_copyback_mark)() = nullptr;
  int32_t (*retryable_count)() = nullptr;
  int32_t (*raise_retry_epoch)() = nullptr;  // increments and returns the new epoch
  int32_t (*current_retry_epoch)() = nullptr;
  // Footer: the profile library.
  bool (*build_profile_path)(int32_t scope, int32_t slot, char* path, std::size_t size, bool create) = nullptr;
  bool (*read_profile_display_name)(const char* path, char* out, std::size_t size) = nullptr;  // raw value
  bool (*file_exists)(const char* path) = nullptr;
  bool (*delete_file)(const char* path, uint32_t* error) = nullptr;
  bool (*export_preset)(const char* path, const char* name, int32_t slot) = nullptr;  // null path: game preset
  LiveSettingResult (*load_preset)(const char* path, bool reexport) = nullptr;
  // Log line (already formatted).
  void (*log)(const char* line) = nullptr;
};

}  // namespace qvn::overlay
