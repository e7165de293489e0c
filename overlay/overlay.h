// The control surface inside the host's menu and the host events it follows.
#pragma once

#include "platform/host_addon_abi.h"

namespace qvn {

// The registered overlay callback: draws the control surface (DrawControlSurface), on the host's
// present thread while its menu is open.
void OnDrawOverlay(hostabi::effect_runtime* runtime);
void DrawControlSurface(hostabi::effect_runtime* runtime);
// Never blocks the host from opening or closing its menu.
bool OnReShadeOpenOverlay(hostabi::effect_runtime* runtime, bool open, hostabi::input_source source);
void OnDestroyEffectRuntime(hostabi::effect_runtime* runtime);

}  // namespace qvn
