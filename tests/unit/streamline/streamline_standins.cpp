// What the Streamline code uses of the rest of the add-on, stood in for the test programs: the
// export resolver, the pin, the worker's wake (counted), and the process words it reads.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "control/placement.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/discovery.h"
#include "ngx/features/evaluate_routing.h"
#include "tests/unit/streamline/streamline_standins.h"

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }
bool PinAddonModule() { return true; }
void WakeDiscoveryWorker() {
  qvnsl::Wakes.fetch_add(1);
  SetLastError(0x5157);  // a wake that changed the value would show
}
HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};
std::atomic<uint32_t> NeuralPipelineArmed{1};
std::atomic<int64_t> DisplayEpoch{5};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
int32_t ReadPlacementMode() { return qvnsl::PlacementMode.load(); }
}  // namespace qvn

namespace qvnsl {
std::atomic<uint32_t> Wakes{0};
std::atomic<int32_t> PlacementMode{qvn::kPlacementModeAuto};

namespace {
struct ProcessSetUp {
  ProcessSetUp() {
    qvn::CreateProcessLocks();
    qvn::ExportResolver.store(&qvn::ResolveExport);
  }
} g_set_up;
}  // namespace

std::wstring BinPath(const std::wstring& relative) {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L'\\') + 1) + relative;
}

HMODULE LoadFake(const std::wstring& relative) { return LoadLibraryW(BinPath(relative).c_str()); }
}  // namespace qvnsl
