// The discovery worker's signals.
#pragma once

#include <windows.h>

namespace qvn {

// Wakes the discovery worker; keeps the thread's last-error value.
void WakeDiscoveryWorker();

// Notes that the game resolved an NGX export of `module` (called from the bootstrap resolver).
void NoteNgxExportResolution(HMODULE module, const char* export_name);

}  // namespace qvn
