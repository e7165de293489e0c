// Names of the host's graphics API values (hostabi::device_api) for the log. Platform-neutral.
#pragma once

#include <cstdint>

namespace qvn {

// "D3D9", "D3D10", "D3D11", "D3D12", "OpenGL", "Vulkan", or "Unknown" for any other value.
const char* GetDeviceApiName(uint32_t api);

}  // namespace qvn
