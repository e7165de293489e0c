/*
 * Maps a graphics API value to a string literal for the log, so callers have nothing to free.
 */
#include "intercept/device_api_names.h"

namespace qvn {

const char* GetDeviceApiName(uint32_t api) {
  switch (api) {
    case 0x9000: return "D3D9";
    case 0xA000: return "D3D10";
    case 0xB000: return "D3D11";
    case 0xC000: return "D3D12";
    case 0x10000: return "OpenGL";
    case 0x20000: return "Vulkan";
    default: return "Unknown";
  }
}

}  // namespace qvn
