#include "gpu/codec/codec_vocabulary.h"

namespace qvn {

const char* CodecRoleName(uint32_t value) {
  switch (value) {
    case kCodecRoleInput: return "input";
    case kCodecRolePerformanceActiveInput: return "performance-active-input";
    case kCodecRoleOutput: return "output";
    default: return "unknown";
  }
}

}  // namespace qvn
