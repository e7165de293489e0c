// The process-wide words and front-ends of the add-on that the NGX interceptors read, defined
// here for test programs that link the interceptors without the rest of the add-on. The feature
// front-end registers the binding in the process registry without a device, the device front-end
// answers the raw device as its key; the competing
// provider and feeder transport words are plain atomics a test sets. The process locks are
// created when the program starts.
#pragma once

#include <cstdint>

namespace qvntest {

// Bindings registered through the stand-in front-end (any slot, handle).
uint64_t LastStubBindingId();

}  // namespace qvntest
