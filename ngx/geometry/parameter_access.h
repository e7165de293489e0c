// Typed reads and writes of one key on any NGX parameter object (the game's, a runtime's or the
// add-on's own map). The object may be foreign code: every Get and Set runs inside the guarded
// call, and a call that raises counts as a failed read (or an unconfirmed write, which the
// caller's read-back then catches). Platform-neutral.
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn::ngxparam {

// True when the getter returned NVSDK_NGX_Result_Success; *out is written only then.
bool GetUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out);
bool GetInt(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t* out);
bool GetFloat(const NVSDK_NGX_Parameter* parameters, const char* key, float* out);
bool GetUint64(const NVSDK_NGX_Parameter* parameters, const char* key, unsigned long long* out);
bool GetDouble(const NVSDK_NGX_Parameter* parameters, const char* key, double* out);
bool GetPointer(const NVSDK_NGX_Parameter* parameters, const char* key, void** out);
bool GetResource(const NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource** out);
bool GetD3d11Resource(const NVSDK_NGX_Parameter* parameters, const char* key, ID3D11Resource** out);
// A resource as a game publishes it: the void-pointer getter first, the ID3D12Resource getter
// second; the first non-null value, else null.
ID3D12Resource* GetPointerOrResource(const NVSDK_NGX_Parameter* parameters, const char* key);

// False when the parameter object is null or the setter raised.
bool SetUint(NVSDK_NGX_Parameter* parameters, const char* key, uint32_t value);
bool SetInt(NVSDK_NGX_Parameter* parameters, const char* key, int32_t value);
bool SetFloat(NVSDK_NGX_Parameter* parameters, const char* key, float value);
bool SetPointer(NVSDK_NGX_Parameter* parameters, const char* key, void* value);
bool SetResource(NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource* value);

// Per thread, at most one parameter object whose Get and Set above are called without the
// guarded call: the program's own parameter map, named by a caller that has made sure of that
// (the map's code is the program's and raises nothing, so the guard would only cost time).
// Returns the object named before, which the caller puts back when its scope ends (also from a
// cleanup that runs while an exception unwinds through it). Null names none.
const NVSDK_NGX_Parameter* SetDirectParameterObject(const NVSDK_NGX_Parameter* parameters);
const NVSDK_NGX_Parameter* DirectParameterObject();

// A float that is neither infinite nor NaN (by its exponent bits, so no compiler mode changes it).
bool IsFiniteFloat(float value);

}  // namespace qvn::ngxparam
