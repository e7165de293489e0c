// The Diagnostics page: what the add-on observed and proved in this process, the extended-help
// switch, the Present callback CPU timing block and the three recovery buttons.
#include <cstdio>

#include "overlay/pages.h"

namespace qvn::overlay {
namespace {

// The greatest age at which a game query still counts as recent; exactly 2000 ms passes.
constexpr uint64_t kQueryRecentMs = 2000;

void Section(Frame& f, const char* heading) {
  f.ui.Dummy(0.0f, 9.0f * f.s);
  f.ui.Heading(heading);
}

// True if the last query can be set beside the present state: it is valid, belongs to the current
// topology generation, is recent enough and, once game options were observed, concerns the
// viewport they named last.
bool QueryRecent(const Frame& f) {
  const DiagnosticsStatus& d = f.st.diagnostics;
  if (!d.query_valid || d.query_topology_generation != d.fg_topology_generation) return false;
  const uint64_t now = f.Now();
  // A query time ahead of `now` is refused first, so the unsigned subtraction cannot wrap.
  if (now < d.query_time_ms || now - d.query_time_ms > kQueryRecentMs) return false;
  // Before options were observed there is no viewport to compare with, so the query's own one is
  // accepted as it is.
  return !d.fg_options_observed || d.query_viewport == d.fg_last_viewport;
}

// Reports three separate things: what the game asked for, what its latest query returned, and the
// GetState counters. They are kept apart because a request for FG does not show that generated
// frames were presented.
void DrawGameRequestLines(Frame& f) {
  Ui& ui = f.ui;
  const DiagnosticsStatus& d = f.st.diagnostics;
  char line[256];
  // Acceptance is tested before the mode, since an fg_mode of 0 would otherwise read as a request
  // for Off when no options have been accepted yet.
  if (!d.fg_options_accepted) {
    ui.StatusChip(StatusLevel::kWaiting, "FG detected; waiting for game options.");
  } else if (d.fg_mode == 1) {
    ui.StatusChip(StatusLevel::kReady, "Game request: FG On.");
  } else if (d.fg_mode == 2) {
    ui.StatusChip(StatusLevel::kReady, "Game request: FG Auto.");
  } else if (d.fg_mode == 3) {
    ui.StatusChip(StatusLevel::kReady, "Game request: FG Dynamic.");
  } else if (d.fg_mode != 0) {
    // Reached for a mode outside 0 to 3, so that an unknown value is reported as a request and not
    // taken for Off.
    ui.StatusChip(StatusLevel::kReady, "Game requested an unrecognized FG mode.");
  } else {
    ui.StatusChip(StatusLevel::kWaiting, "Game currently requests FG Off; this can be temporary while paused or unfocused.");
  }
  // Applies only while a runtime is drawing and the game now asks for Off; the mode noted when the
  // menu opened then tells a pause from FG that was off before. A noted mode outside 1 to 3 gives
  // null and no text.
  if (f.ctx.runtime != nullptr && d.fg_options_accepted && d.fg_mode == 0) {
    const uint32_t at_open = d.menu_open_fg_mode;
    const char* text = at_open == 1   ? "At menu-open request: FG On."
                       : at_open == 2 ? "At menu-open request: FG Auto."
                       : at_open == 3 ? "At menu-open request: FG Dynamic."
                                      : nullptr;
    if (text != nullptr) {
      ui.Wrapped(text);
      ui.Wrapped("Some games pause FG while menus are open. Close this menu for FPS testing.");
    }
  }
  if (QueryRecent(f)) {
    std::snprintf(line, sizeof line, "NVIDIA latest query: %u presented | viewport %u | status 0x%08X.", d.query_presented,
                  d.query_viewport, d.query_status);
    ui.Wrapped(line);
    std::snprintf(line, sizeof line,
                  "Current topology: %llu queries | raw total %llu | 0/1/2+ intervals %llu/%llu/%llu | min/max %u/%u.",
                  static_cast<unsigned long long>(d.query_series_count),
                  static_cast<unsigned long long>(d.query_presented_total),
                  static_cast<unsigned long long>(d.query_intervals[0]),
                  static_cast<unsigned long long>(d.query_intervals[1]),
                  static_cast<unsigned long long>(d.query_intervals[2]), d.query_min_presented, d.query_max_presented);
    ui.Wrapped(line);
    ui.Wrapped(
        "Counts are reset by each game query; 2+ proves an interval contained generated presentation. FPS multiplier "
        "remains unknown without query cadence.");
    ui.Wrapped("A successful query does not prove generated frames.");
  } else {
    ui.StatusChip(StatusLevel::kWaiting, "Presented-frame count unknown; no recent valid game query.");
  }
  // The plus 1 is the rendered frame that goes with the generated ones: a request for 3 prints an
  // expected 4.00x. The ".00" is fixed text, because the factor follows from the request and is
  // not measured.
  if (d.fg_options_accepted && d.fg_mode != 0) {
    std::snprintf(line, sizeof line, "Requested generated frames: %ld (expected %ld.00x)",
                  static_cast<long>(d.fg_frames_requested), static_cast<long>(d.fg_frames_requested + 1));
    ui.Wrapped(line);
  }
  // Stands outside the branches above, so the counters, successes before calls, stay visible even
  // if no query is recent.
  std::snprintf(line, sizeof line, "Game GetState: %ld/%ld last=0x%08lX", static_cast<long>(d.get_state_successes),
                static_cast<long>(d.get_state_calls), static_cast<unsigned long>(d.query_last_result));
  ui.Wrapped(line);
}

// Reports native DLSS first, then Vulkan if it is in use, then Frame Generation if there is a sign
// of it. With the header closed none of this is formatted or drawn.
void DrawNativeRuntime(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  const DiagnosticsStatus& d = st.diagnostics;
  // ImGui builds the id only from the part starting at ###, so the visible title can be reworded
  // without the header losing its open state.
  if (!ui.Header("Native DLSS & frame generation###qvn_native_runtime_details", 0)) return;
  Section(f, "Native DLSS");
  // An RR creation takes precedence: once one was counted, the SR/DLAA finding is no longer shown,
  // even if both were seen.
  if (st.rr_create_count < 1) {
    if (st.native_feature1_seen != 0) {
      ui.StatusChip(StatusLevel::kReady, "Native DLSS SR/DLAA detected this session.");
    } else {
      ui.StatusChip(StatusLevel::kWaiting, "No native DLSS detected yet.");
    }
  } else {
    ui.StatusChip(StatusLevel::kReady, f.UpstreamInEffect() ? "RR detected; Upstream override uses reduced post-RR work."
                                                            : "RR detected; processing uses the resolved RR output.");
  }
  // One counted Vulkan provider is enough, even if the device API is reported as something else.
  if (st.device_api == SurfaceDeviceApi::kVulkan || d.vulkan_providers >= 1) {
    char line[256];
    std::snprintf(line, sizeof line, "Vulkan NGX: providers=%ld native-evaluates=%ld neural=%ld fail-open=%ld.",
                  static_cast<long>(d.vulkan_providers), static_cast<long>(d.vulkan_native_evaluates),
                  static_cast<long>(d.vulkan_neural), static_cast<long>(d.vulkan_fail_open));
    // Providers and native evaluates alone leave the chip waiting; it takes at least one neural
    // evaluate to turn it ready.
    ui.StatusChip(d.vulkan_neural < 1 ? StatusLevel::kWaiting : StatusLevel::kReady, line);
    if (f.ExtendedHelp()) {
      ui.Wrapped(
          "Vulkan Feature 18 records on the game's exact NGX VkCommandBuffer. Unproven colour, guide, subrect or "
          "lifetime contracts pass through to native DLSS unchanged.");
    }
  }
  // One sign is enough, be it a feature creation, a SetOptions call or a presence other than 0, so
  // this section can appear before FG is active.
  if (d.fg_create_count >= 1 || d.fg_set_options_calls >= 1 || st.fg_presence != 0) {
    Section(f, "Frame Generation");
    ui.Wrapped("DLSS-G detected this session.");
    // The order of the tests matters. Active FG under upstream placement is judged by its route
    // proof alone; after that, evidence bit 0 selects the pass-through texts; only without either
    // do the game's own requests and queries appear.
    if (st.fg_presence == 2 && f.UpstreamInEffect()) {
      if (st.direct_upstream_proven == 1) {
        ui.StatusChip(StatusLevel::kReady, "Direct-upstream SR route proven; native FG remains downstream.");
      } else {
        ui.StatusChip(StatusLevel::kWaiting, "Waiting for direct-upstream SR proof; unsupported contracts keep the native frame.");
      }
    } else if (st.fg_evidence & 1u) {
      if (st.fg_presence == 2) {
        ui.StatusChip(StatusLevel::kReady,
                      "Native FG is active under strict pass-through. Verify cadence with the game or NVIDIA overlay.");
      } else {
        ui.StatusChip(StatusLevel::kWaiting,
                      "Native FG pipeline detected; QVN preserves its Color identity while waiting for active native "
                      "evidence.");
      }
    } else {
      DrawGameRequestLines(f);
    }
  }
}

// Draws the measuring switch and, while it is on, one row per timing slot. The order is switch,
// sync, refresh, rows, so a change of the box is taken into account before the summary is read.
void DrawTimingBlock(Frame& f) {
  Ui& ui = f.ui;
  TimingPanelState& timing = f.state.timing;
  Section(f, "Present callback CPU timing");
  // The flag records that the read took place, because 0 is itself a possible answer (no frequency
  // available). Testing the value instead would repeat the read at every draw.
  if (!timing.frequency_read) {
    timing.frequency = f.ctx.counter_frequency != nullptr ? f.ctx.counter_frequency() : 0;
    timing.frequency_read = true;
  }
  // The returned label may point into this buffer, so it has to live until the checkbox has been
  // drawn.
  char id[192];
  const char* control = ui.ControlLabel("Measure QVN Present CPU cost (this session)", id, f.s);
  bool value = timing.enabled;
  const bool changed = ui.Checkbox(control, &value);
  // After a failed ImGui call neither `changed` nor `value` is acted on, so a fault cannot flip
  // the measurement.
  if (ui.failed()) return;
  const uint64_t now = f.Now();
  if (changed && value != timing.enabled) SetTimingSwitch(timing, value, now);
  // Comes before the early return below, so that the sync also runs in the draw that turns
  // measuring off.
  if (f.ctx.timing != nullptr) SyncCallbackTimingBlock(f.ctx.timing, timing);
  if (!timing.enabled) return;
  if (f.ctx.timing != nullptr) RefreshTimingSummary(f.ctx.timing, timing, now);
  for (uint32_t slot = 0; slot < kCallbackTimingSlots; ++slot) {
    char row[kTimingRowBytes];
    FormatTimingRow(row, kTimingRowNames[slot], timing.summary.slots[slot]);
    ui.Wrapped(row);
  }
  ui.Wrapped(
      "QVN callback CPU time only; excludes genuine Present and GPU execution. Percentiles are approximate upper "
      "bounds. No per-frame logging or GPU readback.");
}

// A value outside 0 to 2, including a negative one, reads as AUTO.
const char* HookWord(int32_t mode) {
  return mode == 0 ? "OFF" : mode == 1 ? "FULL" : mode == 2 ? "NATIVE_NGX_ONLY" : "AUTO";
}

// Lists the counters of the hooks, observers and tracked objects, then condenses them into one
// attachment chip and offers a rescan. The single line buffer is reused, so each text must be
// drawn before the next one is formatted.
void DrawAttachment(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  const DiagnosticsStatus& d = st.diagnostics;
  Section(f, "QVN Attachment");
  char line[256];
  // A negative latched mode means that none was latched yet, and the live setting is shown
  // instead. Once a mode is latched, a later change of the setting does not show here.
  const int32_t hook = d.latched_hook_mode >= 0 ? d.latched_hook_mode : LoadLiveInt(LiveSettings.hook_mode);
  const char* api = st.device_api == SurfaceDeviceApi::kD3D12   ? "D3D12"
                    : st.device_api == SurfaceDeviceApi::kD3D11 ? "D3D11"
                    : st.device_api == SurfaceDeviceApi::kOpenGL ? "Universal/legacy"
                                                                 : "waiting";
  std::snprintf(line, sizeof line, "Hook Mode: %s | Graphics API: %s | NGX Providers: %zu | Active: %u", HookWord(hook), api,
                d.provider_count, d.active_providers);
  ui.Wrapped(line);
  std::snprintf(line, sizeof line, "Streamline: %s | Native API: %s | Factories: %u | Devices: %u | Queues: %u | Swapchains: %u",
                d.streamline_version == 2 ? "v2 detected" : d.streamline_version == 1 ? "v1 detected" : "waiting",
                d.streamline_native_interface ? "available" : "unavailable", d.live_factories, d.live_devices,
                d.live_queues, d.live_swapchains);
  ui.Wrapped(line);
  // An observer reads as attached only at state 2; other states are shown as waiting.
  std::snprintf(line, sizeof line, "Streamline observers: Upgrade %s (%ld objects) | SetDevice %s | Retry failures %ld/%ld",
                d.upgrade_observer_state == 2 ? "attached" : "waiting", static_cast<long>(d.upgrade_objects),
                d.set_device_observer_state == 2 ? "attached" : "waiting", static_cast<long>(d.streamline_retry_failures[0]),
                static_cast<long>(d.streamline_retry_failures[1]));
  ui.Wrapped(line);
  std::snprintf(line, sizeof line, "Creation observers: 0x%02lX / 0x%02lX | Retry failures: %ld",
                static_cast<unsigned long>(d.creation_observer_bits), 0x3Ful, static_cast<long>(d.creation_retry_failures));
  ui.Wrapped(line);
  std::snprintf(line, sizeof line, "DXGI methods: Factory %u | Present %u | Present1 %u | Rollbacks %u", d.dxgi_factory,
                d.dxgi_present, d.dxgi_present1, d.dxgi_rollbacks);
  ui.Wrapped(line);
  const uint32_t cp = st.common_present_state;
  std::snprintf(line, sizeof line, "Common Present: %s | observations=%llu outside=%llu inside=%llu ambiguous=%llu",
                cp == 1   ? "ReShade-outside-Streamline"
                : cp == 2 ? "ReShade-inside-Streamline"
                : cp == 3 ? "mixed/ambiguous"
                          : "unknown",
                static_cast<unsigned long long>(st.common_present_observations),
                static_cast<unsigned long long>(st.common_present_outside),
                static_cast<unsigned long long>(st.common_present_inside),
                static_cast<unsigned long long>(st.common_present_ambiguous));
  ui.Wrapped(line);
  std::snprintf(line, sizeof line,
                "Canonical Device: #%llu | Queue: #%llu | Swapchain: #%llu | NGX Feature: #%llu | Ownership conflicts: %u",
                static_cast<unsigned long long>(d.last_device_id), static_cast<unsigned long long>(d.last_queue_id),
                static_cast<unsigned long long>(d.last_swapchain_id), static_cast<unsigned long long>(d.last_binding_id),
                d.ownership_conflicts);
  ui.Wrapped(line);
  // Full attachment needs a provider, a live device and a sign that the two were brought together:
  // a binding with a device or one neural success. With 1 provider, 1 device and neither sign, the
  // last branch applies.
  if (d.provider_count != 0 && d.live_devices != 0 && (d.bindings_with_device != 0 || st.neural_success_count >= 1)) {
    ui.StatusChip(StatusLevel::kReady, "Attachment: FULLY ATTACHED");
  } else if (d.provider_count == 0) {
    ui.StatusChip(StatusLevel::kPaused, "Attachment: discovery active; waiting for a provider");
  } else {
    ui.StatusChip(StatusLevel::kWaiting, "Attachment: hooks ready; reconciling ownership");
  }
  // The log line records the request and not its outcome, so it is written even if there is no
  // discovery service to wake.
  if (ui.Button("Rescan hooks##qvn_attachment_rescan", ImVec2{0.0f, 0.0f})) {
    if (f.sv.wake_discovery != nullptr) f.sv.wake_discovery(false);
    f.Log("QVN_ATTACH: manual re-scan/recovery requested");
  }
}

// Writes one line about the route, then the raw counters behind it. The wording keeps requests,
// query results and presentation callbacks apart, so that none of them reads as proof of generated
// frames.
void DrawFrameGenerationRoute(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  const DiagnosticsStatus& d = st.diagnostics;
  char line[256];
  // Evidence bit 0 decides ahead of the requested mode. Without it, a mode other than 0 selects
  // the upstream or downstream text, and a mere feature creation only the waiting text.
  if (st.fg_evidence & 1u) {
    // The reason name may be null and is replaced by a word, since %s needs a valid string.
    std::snprintf(line, sizeof line,
                  "Frame Generation route: %s (%s, evidence 0x%02X). Native control/loader ownership and Feature 11 "
                  "pass-through retained.",
                  st.fg_presence == 0   ? "none"
                  : st.fg_presence == 1 ? "pipeline-capable"
                  : st.fg_presence == 2 ? "active"
                                        : "unknown",
                  st.fg_reason_name != nullptr ? st.fg_reason_name : "unknown", st.fg_evidence);
    ui.Wrapped(line);
  } else if (d.fg_mode != 0) {
    ui.Wrapped(st.direct_upstream_proven == 1
                   ? "Frame Generation route: direct upstream SR. Genuine DLSS consumed the neural Color; QVN performs no "
                     "downstream colour handoff. Generated frames remain native."
                   : "Frame Generation route: native downstream. Upscaled processing writes the resolved base frame on its "
                     "producer list; QVN does not rewrite ResourceTag data or copy at the FG boundary.");
  } else if (d.fg_create_count >= 1) {
    ui.Wrapped("Frame Generation: feature 11 detected and forwarded untouched; waiting for an enabled SetOptions/Evaluate contract.");
  }
  // The counters below are worth showing only after a SetOptions call or a native evaluate; the
  // route line above may already have been drawn.
  if (d.fg_set_options_calls < 1 && d.native_dlssg_evaluates < 1) return;
  // Successes stand before calls, so SetOptions=3/5 means that two of five calls were not counted
  // as successful.
  std::snprintf(line, sizeof line,
                "FG proof: requested=%s generatedFrames=%ld | SetOptions=%ld/%ld last=0x%08lX | native evaluates=%ld | "
                "FG boundary owned by NVIDIA",
                d.fg_mode != 0 ? "YES" : "NO", static_cast<long>(d.fg_frames_requested),
                static_cast<long>(d.fg_set_options_successes), static_cast<long>(d.fg_set_options_calls),
                static_cast<unsigned long>(d.fg_last_set_options_result), static_cast<long>(d.native_dlssg_evaluates));
  ui.Wrapped(line);
  // Evaluated once, so that "current=yes" and the interval line below agree even if the 2000 ms
  // run out between them.
  const bool recent = QueryRecent(f);
  std::snprintf(line, sizeof line,
                "FG game-query observation: successful calls=%ld/%ld last=0x%08lX current=%s; measured multiplier=unknown",
                static_cast<long>(d.get_state_successes), static_cast<long>(d.get_state_calls),
                static_cast<unsigned long>(d.query_last_result), recent ? "yes" : "no");
  ui.Wrapped(line);
  if (recent) {
    std::snprintf(line, sizeof line,
                  "Last game-query interval: viewport=%u status=0x%08X numFramesActuallyPresented=%u (raw interval count); "
                  "series queries=%llu total=%llu 0/1/2+=%llu/%llu/%llu min/max=%u/%u",
                  d.query_viewport, d.query_status, d.query_presented, static_cast<unsigned long long>(d.query_series_count),
                  static_cast<unsigned long long>(d.query_presented_total),
                  static_cast<unsigned long long>(d.query_intervals[0]),
                  static_cast<unsigned long long>(d.query_intervals[1]),
                  static_cast<unsigned long long>(d.query_intervals[2]), d.query_min_presented, d.query_max_presented);
    ui.Wrapped(line);
  }
  // Drawn even before a reading was taken; the observations count tells whether the identity
  // values come from one.
  std::snprintf(line, sizeof line,
                "FG identity: BackbufferFrameID=%lld MultiFrameIndex=%ld MultiFrameCount=%ld observations=%ld backbuffer=%p",
                static_cast<long long>(d.capture_backbuffer_frame_id), static_cast<long>(d.capture_multi_frame_index),
                static_cast<long>(d.capture_multi_frame_count), static_cast<long>(d.capture_readings), d.capture_backbuffer);
  ui.Wrapped(line);
  std::snprintf(line, sizeof line,
                "FG logical lifecycle: app=%lld generated-continuations=%lld retries=%lld invalid/orphan=%lld; Present is "
                "diagnostic only",
                static_cast<long long>(d.capture_app_frames), static_cast<long long>(d.capture_generated),
                static_cast<long long>(d.capture_retries), static_cast<long long>(d.capture_invalid));
  ui.Wrapped(line);
  std::snprintf(line, sizeof line,
                "FG presentation callbacks after Evaluate=%ld; generated-frame presentation is not claimed without "
                "distinct vendor evidence.",
                static_cast<long>(d.fg_present_count));
  ui.Wrapped(line);
}

// The two buttons have separate conditions: a refresh needs the master switch on, a live neural
// graph and no teardown, while a retry needs only a retryable feature. Both hand their request to
// the services.
void DrawRecovery(Frame& f) {
  Ui& ui = f.ui;
  const SurfaceStatus& st = f.st;
  // Only these three rebuild reasons announce the cleaning; a teardown for another reason passes
  // without this text.
  if (st.teardown_state != 0 && (st.rebuild_reason == 3 || st.rebuild_reason == 4 || st.rebuild_reason == 7)) {
    ui.Wrapped("Cleaning old neural settings graph before rebuild...");
  }
  if (LoadLiveInt(LiveSettings.enabled) != 0) {
    // Without a live graph of the add-on's own there is nothing here to refresh, so an explanation
    // takes the place of the button.
    if (!st.diagnostics.neural_graph_live) {
      ui.Wrapped(
          "No Quorvane-owned neural contract is active. An externally owned contract requires its host to recreate the "
          "feature or a game restart before create-time controls can change.");
    } else if (st.teardown_state == 0) {
      // While a teardown is under way neither the explanation nor this button appears, so a
      // further refresh cannot be requested from here until it has ended.
      if (ui.Button("Refresh neural pipeline##qvn_refresh_contract", ImVec2{0.0f, 0.0f})) {
        if (f.sv.wake_discovery != nullptr) f.sv.wake_discovery(true);
        if (f.sv.request_manual_refresh != nullptr) f.sv.request_manual_refresh();
        f.Log("manual neural contract refresh requested from UI");
      }
    }
  }
  if (st.retryable_features >= 1) {
    if (ui.Button("Retry neural path##qvn_retry_standalone", ImVec2{0.0f, 0.0f})) {
      // Called once and kept, because the answer decides both whether there was anything to do and
      // which word goes into the log line.
      const bool mark = f.sv.take_fg_copyback_mark != nullptr && f.sv.take_fg_copyback_mark();
      // Asked again at the click: the count that made the button appear comes from the status
      // handed in for this draw and may differ by now.
      const int32_t n = f.sv.retryable_count != nullptr ? f.sv.retryable_count() : 0;
      if (n < 1 && !mark) {
        f.Log("standalone explicit retry requested: no retryable feature is currently latched");
      } else {
        // The epoch is raised only if a feature is waiting. With n = 0 and the mark set, the
        // current epoch is logged as it stands together with "rearmed"; a missing service logs 0.
        const int32_t epoch = n >= 1 ? (f.sv.raise_retry_epoch != nullptr ? f.sv.raise_retry_epoch() : 0)
                                     : (f.sv.current_retry_epoch != nullptr ? f.sv.current_retry_epoch() : 0);
        f.Log("standalone explicit retry requested for %ld feature(s): epoch=%ld fgCopyback=%s", static_cast<long>(n),
              static_cast<long>(epoch), mark ? "rearmed" : "unchanged");
      }
    }
  }
}

}  // namespace

// Draws the sections from top to bottom. The box writes extended_help directly, and since the
// native runtime section has already been drawn by then, a change reaches it at the next draw.
void DrawDiagnosticsPage(Frame& f) {
  DrawNativeRuntime(f);
  char id[192];
  const char* control = f.ui.ControlLabel("Extended help##qvn_show_detailed_help", id, f.s);
  f.ui.Checkbox(control, &f.state.extended_help);
  DrawTimingBlock(f);
  // Once an ImGui call has failed, the long lines of the remaining sections need not be formatted,
  // and their buttons cannot trigger an action.
  if (f.ui.failed()) return;
  DrawAttachment(f);
  DrawFrameGenerationRoute(f);
  DrawRecovery(f);
}

}  // namespace qvn::overlay
