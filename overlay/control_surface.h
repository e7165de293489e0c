// The control surface drawn inside the host's menu, through the host's ImGui entries. Every
// call into the host's ImGui goes through the guarded call; a call that faults ends the frame's
// drawing (the children already begun are still ended). Platform-neutral: what the surface reads
// of the process comes in a SurfaceContext, so that tests draw it over entries of their own.
//
// Drawn so far: the main panel, the title, the page picker and the page body; on the Diagnostics
// page, the "Present callback CPU timing" block.
#pragma once

#include <cstdint>

#include "host/diagnostics/callback_timing.h"
#include "overlay/timing_panel.h"
#include "platform/imgui_table_19250.h"

namespace qvn::overlay {

enum class OverlayPage : int32_t { kRender = 0, kPasses = 1, kImage = 2, kSetup = 3, kDiagnostics = 4 };

// The surface's own state, used only by the overlay callback on the host's present thread.
struct OverlayState {
  OverlayPage page = OverlayPage::kRender;
  bool compact = false;  // recomputed at every draw
  TimingPanelState timing;
};

struct SurfaceContext {
  const hostabi::imgui::ImGuiEntryPoints* entries = nullptr;
  uint32_t addon_init_state = 0;  // the surface draws only at 2 (ready)
  uint32_t accent_rgb = 0x4296FA;
  CallbackTimingStats* timing = nullptr;
  uint64_t (*now_ms)() = nullptr;
  uint64_t (*counter_frequency)() = nullptr;  // 0 when it cannot be read
};

// True when every entry the surface cannot draw without is present.
bool HasRequiredSurfaceEntries(const hostabi::imgui::ImGuiEntryPoints& entries);

// One frame of the surface; nothing is drawn when a required entry is missing or the add-on is
// not ready.
void DrawControlSurfaceWith(const SurfaceContext& context, OverlayState& state);

}  // namespace qvn::overlay
