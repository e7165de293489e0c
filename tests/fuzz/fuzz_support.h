// What every fuzzer of this folder shares: the add-on's log sink (fuzz_support.cpp formats each
// message, so bad arguments would show, and drops it) and the check that stops a run.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qvnfuzz {

// Ends the run with `what` when `condition` fails; libFuzzer then keeps the input.
inline void Require(bool condition, const char* fuzzer, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "%s fuzz: %s\n", fuzzer, what);
  std::abort();
}

}  // namespace qvnfuzz
