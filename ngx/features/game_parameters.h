// Reads from a game's NGX parameter object. The object is foreign code: every getter runs inside
// the guarded call, and a getter that raises counts as a failed read.
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

bool ReadGameUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out);
bool ReadGameInt(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t* out);
bool ReadGameFloat(const NVSDK_NGX_Parameter* parameters, const char* key, float* out);
// The key reads with one of the other getters, tried in this order: int, unsigned 64-bit, float,
// double, void pointer, ID3D11Resource pointer, ID3D12Resource pointer.
bool GameParameterPresentWithOtherType(const NVSDK_NGX_Parameter* parameters, const char* key);

}  // namespace qvn
