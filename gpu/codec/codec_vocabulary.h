// The small vocabulary the routes use to describe colour contracts: the names of the colour
// spaces, transfer settings and codec roles, the output colour contract of a feed source, and the
// HDR float format test that gives the HDR flag of an encode and decode. Platform-neutral (DXGI
// formats are plain numbers here).
#pragma once

#include <cstdint>

namespace qvn {

// The colour space of the game's colour (the codec's SourceEncoding).
enum ColorSpaceKind : uint32_t {
  kColorSpaceLegacy = 0,
  kColorSpaceLinearBt709 = 1,
  kColorSpaceSrgbNonlinear = 2,
  kColorSpaceLinearScrgb = 3,
  kColorSpaceBt2100Pq = 4,
  kColorSpaceScrgbNonlinear = 5,
};

// The domain in which the correction works (the codec's CorrectionDomain and the
// neural_correction_domain setting).
enum TransferKind : uint32_t {
  kTransferAuto = 0,
  kTransferLinear = 1,
  kTransferSrgb = 2,
  kTransferPq = 3,
};

enum CodecRole : uint32_t {
  kCodecRoleInput = 0,
  kCodecRolePerformanceActiveInput = 1,
  kCodecRoleOutput = 2,
};

// "legacy" for 0 and every value not listed.
const char* ColorSpaceName(uint32_t value);
// "auto" for 0 and every value not listed.
const char* TransferSettingName(uint32_t value);
// "unknown" for every value not listed.
const char* CodecRoleName(uint32_t value);

struct OutputColorContract {
  int32_t native;
  float diffuse_white;
  uint8_t native_flag;
  const char* label;
};

// Feed sources 1 (native super resolution) and 2 (native ray reconstruction) are native; 3 is
// the external feeder, 4 the universal feed.
void DescribeOutputColorContract(OutputColorContract* out, uint32_t feed_source);

// True only when HDR is requested and the format is R32G32B32A32_TYPELESS or _FLOAT,
// R32G32B32_FLOAT, R16G16B16A16_TYPELESS or _FLOAT, or R11G11B10_FLOAT.
bool IsHdrFloatFormat(bool hdr_requested, uint32_t format);

}  // namespace qvn
