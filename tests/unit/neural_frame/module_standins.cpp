// What the neural frame reaches of the module beyond the parts this program links: the words of
// the add-on's entry, the module pin of the Reset proof, and, until the pass balance is part of
// the module, a balance in manual mode and the usable-pass count (drop these two when it is).
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "intercept/arming.h"
#include "ngx/pairs/pass_balance.h"

namespace qvn {

std::atomic<int32_t> NeuralSuccessCount{0};
HMODULE AddonModule = nullptr;
bool PinAddonModule() { return true; }

PassBalance* ComputePassBalance(PassBalance* out, int32_t, uint32_t, uint8_t cleanup_enabled, float cleanup_strength,
                                float detail_retention) {
  *out = PassBalance{};
  out->cleanup_enabled = cleanup_enabled;
  out->cleanup_strength = cleanup_strength;
  out->detail_retention = detail_retention;
  return out;
}
uint32_t CountUsablePrivatePasses(const FeaturePair&) { return 0; }

}  // namespace qvn
