// The add-on's start-up state word for test programs that link the evaluate routes (and with them
// the placement decision) without the add-on's entry: never ready.
#include <atomic>
#include <cstdint>

namespace qvn {
std::atomic<uint32_t> AddonInitState{0};
}  // namespace qvn
