// Whether a module is the genuine Streamline interposer, by the two exports only it carries.
#pragma once

#include <windows.h>

namespace qvn {

// True when `module` exports "slGetNewFrameToken" and "slGetFeatureFunction" and each lies in a
// committed executable region (no guard, no no-access) whose allocation base is `module`. False
// for a null module or any failed test. Keeps the thread's last-error value.
bool ProveStreamlineInterposer(HMODULE module);

}  // namespace qvn
