// The control surface inside the host's menu and the host events it follows.
#pragma once

#include "platform/host_addon_abi.h"

namespace qvn {

void OnDrawOverlay(hostabi::effect_runtime* runtime);
// Never blocks the host from opening or closing its menu.
bool OnReShadeOpenOverlay(hostabi::effect_runtime* runtime, bool open, hostabi::input_source source);
void OnDestroyEffectRuntime(hostabi::effect_runtime* runtime);

}  // namespace qvn
