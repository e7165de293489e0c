#include "intercept/arming.h"

#include <windows.h>

#include <atomic>

#include "host/addon_state.h"

namespace qvn {

namespace {
std::atomic<uint32_t> g_pinned{0};
}

void ArmStandaloneProvider() {}

bool PinAddonModule() {
  if (g_pinned.load() != 0) return true;
  HMODULE pinned = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                          reinterpret_cast<LPCWSTR>(&PinAddonModule), &pinned) ||
      pinned != AddonModule) {
    return false;
  }
  g_pinned.store(1);
  return true;
}

}  // namespace qvn
