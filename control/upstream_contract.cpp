/*
 * Proves that an Upstream contract holds still before work is built on it. Each observation passes
 * the completeness test, then the parked contract, then the candidate, and the candidate's second
 * observation makes the proof. All state sits in the caller's prover, and nothing here locks it.
 */
#include "control/upstream_contract.h"

#include <limits>

namespace qvn {

bool IsUpstreamContractComplete(const UpstreamContract& c) {
  return c.device != nullptr && c.color != nullptr && c.color_width != 0 && c.color_height != 0 &&
         c.render_width != 0 && c.render_height != 0 && c.output_width != 0 && c.output_height != 0 &&
         c.work_percent != 0;
}

bool UpstreamContractEquals(const UpstreamContract& a, const UpstreamContract& b) {
  return a.device == b.device && a.color_width == b.color_width && a.color_height == b.color_height &&
         a.color_format == b.color_format && a.render_width == b.render_width &&
         a.render_height == b.render_height && a.output_width == b.output_width &&
         a.output_height == b.output_height && a.color_origin_x == b.color_origin_x &&
         a.color_origin_y == b.color_origin_y && a.quality == b.quality && a.create_flags == b.create_flags &&
         a.work_percent == b.work_percent;
}

uint32_t ProveUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& contract) {
  if (!IsUpstreamContractComplete(contract)) return kUpstreamProofIncomplete;
  // Tested before the candidate, so a parked contract gathers no matches; the candidate and its
  // count stay untouched.
  if (prover->parked_valid && UpstreamContractEquals(contract, prover->parked)) return kUpstreamProofParked;
  if (prover->candidate_valid && UpstreamContractEquals(contract, prover->candidate)) {
    // Stops at the maximum, since a wrap to 0 would turn a proven contract back into a candidate.
    if (prover->match_count != std::numeric_limits<uint32_t>::max()) ++prover->match_count;
    if (prover->match_count < 2) return kUpstreamProofCandidate;
    if (prover->proof_reported) return kUpstreamProofProvenBefore;
    prover->proof_reported = 1;
    return kUpstreamProofProvenNow;
  }
  // Any other contract starts over at one: A, B, A answers candidate three times, while A, A, A
  // answers candidate, proven now, proven before.
  prover->candidate = contract;
  prover->candidate_valid = 1;
  prover->proof_reported = 0;
  prover->match_count = 1;
  return kUpstreamProofCandidate;
}

void ClearParkedUpstreamContract(UpstreamContractProver* prover) {
  prover->parked = UpstreamContract{};
  prover->parked_valid = 0;
}

void ResetUpstreamContractProver(UpstreamContractProver* prover) { *prover = UpstreamContractProver{}; }

}  // namespace qvn
