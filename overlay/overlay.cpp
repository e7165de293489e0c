#include "overlay/overlay.h"

#include <windows.h>

#include "host/addon_state.h"
#include "host/config/settings_records.h"
#include "host/diagnostics/callback_timing.h"
#include "overlay/control_surface.h"

namespace qvn {
namespace {

overlay::OverlayState g_overlay_state;

uint64_t TickMs() { return GetTickCount64(); }

uint64_t CounterFrequency() {
  const DWORD saved_error = GetLastError();
  LARGE_INTEGER frequency{};
  const bool ok = QueryPerformanceFrequency(&frequency) != 0 && frequency.QuadPart > 0;
  SetLastError(saved_error);
  return ok ? static_cast<uint64_t>(frequency.QuadPart) : 0;
}

}  // namespace

// One frame of the surface over the host's ImGui entries and the process's own state.
void DrawControlSurface(hostabi::effect_runtime*) {
  overlay::SurfaceContext context;
  context.entries = &ImGuiEntryPoints;
  context.addon_init_state = AddonInitState.load();
  context.accent_rgb = static_cast<uint32_t>(LoadLiveInt(LiveSettings.menu_accent_rgb)) & 0xFFFFFFu;
  context.timing = &CallbackTiming;
  context.now_ms = &TickMs;
  context.counter_frequency = &CounterFrequency;
  overlay::DrawControlSurfaceWith(context, g_overlay_state);
}

void OnDrawOverlay(hostabi::effect_runtime* runtime) { DrawControlSurface(runtime); }

bool OnReShadeOpenOverlay(hostabi::effect_runtime*, bool, hostabi::input_source) { return false; }

void OnDestroyEffectRuntime(hostabi::effect_runtime*) {}

}  // namespace qvn
