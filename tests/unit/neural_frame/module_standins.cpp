// What the neural frame reaches of the module beyond the parts this program links: the words of
// the add-on's entry and the module pin of the Reset proof.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "intercept/arming.h"

namespace qvn {

std::atomic<int32_t> NeuralSuccessCount{0};
HMODULE AddonModule = nullptr;
bool PinAddonModule() { return true; }

}  // namespace qvn
