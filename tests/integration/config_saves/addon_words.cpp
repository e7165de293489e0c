// The add-on words the configuration code reads, for a program without the rest of the add-on.
#include <windows.h>

#include <atomic>
#include <cstdint>

namespace qvn {

HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};

}  // namespace qvn

extern "C" {
std::atomic<uint32_t> QVN_ProducerGateState{0};
}
