#include "intercept/discovery.h"

namespace qvn {

void WakeDiscoveryWorker() {}

void NoteNgxExportResolution(HMODULE, const char*) {}

}  // namespace qvn
