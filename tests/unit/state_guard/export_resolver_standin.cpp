// The process's export resolver, for test programs that link the hook transactions (through the
// state guard) without the arming code that defines it.
#include "intercept/arming.h"

namespace qvn {
std::atomic<ExportResolverFn> ExportResolver{nullptr};
}  // namespace qvn
