// The two-observation Upstream contract prover a native feature record carries. The Upstream
// route that fills it is not part of the module yet; the record keeps it so that a claimed record
// can start from a clean prover.
#pragma once

#include <cstdint>

namespace qvn {

struct UpstreamContractProver {
  uint32_t observations;
  uint32_t render_width, render_height, output_width, output_height;
  uint8_t proven;
};

}  // namespace qvn
