/*
 * Stateless lookups that turn numeric codes into fixed labels or flags. Each switch has a default,
 * so an unlisted number gives a fallback label or false instead of an error. The labels are string
 * literals, so a caller may keep the pointer and must not free it.
 */
#include "gpu/codec/codec_vocabulary.h"

namespace qvn {

const char* ColorSpaceName(uint32_t value) {
  switch (value) {
    case kColorSpaceLinearBt709: return "linear-bt709";
    case kColorSpaceSrgbNonlinear: return "srgb-nonlinear";
    case kColorSpaceLinearScrgb: return "linear-scrgb";
    case kColorSpaceBt2100Pq: return "bt2100-pq";
    case kColorSpaceScrgbNonlinear: return "scrgb-nl";
    default: return "legacy";
  }
}

const char* TransferSettingName(uint32_t value) {
  switch (value) {
    case kTransferLinear: return "linear";
    case kTransferSrgb: return "srgb";
    case kTransferPq: return "pq";
    default: return "auto";
  }
}

const char* CodecRoleName(uint32_t value) {
  switch (value) {
    case kCodecRoleInput: return "input";
    case kCodecRolePerformanceActiveInput: return "performance-active-input";
    case kCodecRoleOutput: return "output";
    default: return "unknown";
  }
}

// A null out is ignored. Otherwise each field is written for whatever feed source comes in, so the
// struct needs no initialisation: source 2 gives native 1 and native_flag 1, source 4 gives 0 and
// 0.
void DescribeOutputColorContract(OutputColorContract* out, uint32_t feed_source) {
  if (out == nullptr) return;
  const bool native = feed_source == 1 || feed_source == 2;
  out->native = native ? 1 : 0;
  out->diffuse_white = 100.0f;
  out->native_flag = native ? 1 : 0;
  switch (feed_source) {
    case 1:
    case 2: out->label = "native-dlss-linear-bt709-output"; break;
    case 3: out->label = "external-feeder-preserve-abi"; break;
    case 4: out->label = "qvrl-preserve-abi"; break;
    default: out->label = "legacy"; break;
  }
}

// Format 10 gives true with HDR requested and false without it.
bool IsHdrFloatFormat(bool hdr_requested, uint32_t format) {
  if (!hdr_requested) return false;
  switch (format) {
    case 1:   // R32G32B32A32_TYPELESS
    case 2:   // R32G32B32A32_FLOAT
    case 6:   // R32G32B32_FLOAT
    case 9:   // R16G16B16A16_TYPELESS
    case 10:  // R16G16B16A16_FLOAT
    case 26:  // R11G11B10_FLOAT
      return true;
    default:
      return false;
  }
}

}  // namespace qvn
