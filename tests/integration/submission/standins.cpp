// What the submission proofs and host events use of arming and the add-on's words, for test
// programs that link them without the add-on: the module counts as pinned unless a test says
// otherwise.
#include <atomic>
#include <cstdint>

#include "intercept/arming.h"

namespace qvnsubtest {
extern std::atomic<bool> PinSucceeds;
}

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
bool PinAddonModule() { return qvnsubtest::PinSucceeds.load(); }
}  // namespace qvn

std::atomic<uint32_t> QVN_NativeFeature1Seen{0};

namespace qvnsubtest {
std::atomic<bool> PinSucceeds{true};
}
