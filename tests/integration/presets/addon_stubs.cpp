// The few add-on words the preset and profile code reads, for a test program that links that code
// without the rest of the add-on: the module handle (none: the module path comes from the test
// seam), the start-up state and the configuration save, which only counts here.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "tests/integration/presets/addon_stubs.h"

namespace qvn {

HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};

bool SaveConfiguration() {
  qvntest::ConfigurationSaves.fetch_add(1);
  return qvntest::ConfigurationSaveResult.load();
}

}  // namespace qvn

namespace qvntest {

std::atomic<int> ConfigurationSaves{0};
std::atomic<bool> ConfigurationSaveResult{true};

}  // namespace qvntest
