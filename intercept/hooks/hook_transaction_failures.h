// The rule every hook installer's failed-transaction line follows. A failed installation is
// retried on every discovery pass, and a cause that persists (more than 1,024 other threads, a
// target another hook engine keeps rewriting) fails each of them: the line is written for the
// first eight failures of an installer, then for every 600th. Platform-neutral.
#pragma once

#include <cstdint>

#include "host/rate_limit.h"

namespace qvn {

// `failures` is the installer's failure count after the increment (1 for the first failure).
constexpr bool ShouldLogFailedHookTransaction(uint32_t failures) { return FirstThenEvery(failures, 8, 600); }

}  // namespace qvn
