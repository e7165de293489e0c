// The route-contract state a native feature record carries (the Direct3D 11 route keeps the same
// prover per feature cookie): the Upstream contract, its two-observation prover with the parked
// contract of a failed attempt, and the memory of the game's last valid motion-vector scale. The
// operations on them are in control/route_contracts.h.
//
// Plain data, zeroed when the record is claimed; the Direct3D 12 copies are touched only under
// GpuLock by the thread that evaluates the native feature.
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12Resource;

namespace qvn {

// What an Upstream insertion relies on staying still between two observations. Pointers are
// identities only: no reference is held.
struct UpstreamContract {
  ID3D12Device* device;
  ID3D12Resource* color;  // the render-resolution colour input; not part of the equality
  uint64_t color_width;
  uint32_t color_height;
  uint32_t color_format;  // a DXGI format value
  uint32_t render_width, render_height;
  uint32_t output_width, output_height;
  uint32_t color_origin_x, color_origin_y;  // "DLSS.Input.Color.Subrect.Base.X"/"Y"
  uint32_t quality;                         // PerfQualityValue
  uint32_t native_create_flags;
  uint32_t work_percent;  // 10..150
};

struct UpstreamContractProver {
  UpstreamContract candidate;
  UpstreamContract parked;  // the last contract on which Upstream work failed
  uint32_t match_count;     // observations of the candidate; saturates
  uint8_t candidate_valid;
  uint8_t proof_reported;  // "proven now" was answered once for this candidate
  uint8_t parked_valid;
};

// The game's last valid motion-vector scale with the evaluate sizes it was read for; the evaluate
// capture takes it as the default when an evaluate omits "MV.Scale.X" or "MV.Scale.Y".
struct GameMotionScaleMemory {
  float scale_x, scale_y;
  uint32_t render_width, render_height;
  uint32_t output_width, output_height;
  uint32_t quality;
  uint8_t valid;
};

// The game's colour subrect origin ("DLSS.Input.Color.Subrect.Base.X"/"Y") with the render and
// output size and quality it was given for (CaptureColorSubrectOrigin).
struct ColorSubrectOriginMemory {
  float origin_x, origin_y;
  uint32_t render_width, render_height;
  uint32_t output_width, output_height;
  uint32_t quality;
  uint8_t valid;
};

}  // namespace qvn
