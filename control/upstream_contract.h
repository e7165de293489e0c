// The Upstream contract of a native evaluate and the two-observation prover a native feature
// record carries: a contract is proven on its second consecutive equal observation (the caller
// decides what an observation is), and a contract on which Upstream work failed is parked and
// refused until a different contract is observed.
//
// Platform-neutral; the functions take no lock (the Direct3D 12 provers are touched only under
// GpuLock by the thread evaluating the native feature).
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

struct UpstreamContract {
  ID3D12Device* device;    // no reference held
  ID3D12Resource* color;   // no reference held; not compared
  uint64_t color_width;
  uint32_t color_height;
  uint32_t color_format;   // a DXGI_FORMAT value
  uint32_t render_width, render_height;
  uint32_t output_width, output_height;
  uint32_t color_origin_x, color_origin_y;
  uint32_t quality;
  uint32_t create_flags;
  uint32_t work_percent;   // 10 to 150
};

struct UpstreamContractProver {
  UpstreamContract candidate;
  UpstreamContract parked;
  uint32_t match_count;    // saturates at the largest u32 value
  uint8_t candidate_valid;
  uint8_t proof_reported;  // state 2 was returned once for this candidate
  uint8_t parked_valid;
};

enum UpstreamProofState : uint32_t {
  kUpstreamProofIncomplete = 0,
  kUpstreamProofCandidate = 1,
  kUpstreamProofProvenNow = 2,
  kUpstreamProofProvenBefore = 3,
  kUpstreamProofParked = 4,
};

// Device, colour, colour size, render and output sizes and work percent all non-zero.
bool IsUpstreamContractComplete(const UpstreamContract& contract);
// Every field but the colour resource pointer is equal.
bool UpstreamContractEquals(const UpstreamContract& a, const UpstreamContract& b);
// One observation; returns an UpstreamProofState.
uint32_t ProveUpstreamContract(UpstreamContractProver* prover, const UpstreamContract& contract);
// Parked contract zeroed and parked valid cleared; candidate and count untouched.
void ClearParkedUpstreamContract(UpstreamContractProver* prover);
void ResetUpstreamContractProver(UpstreamContractProver* prover);

}  // namespace qvn
