/*
 * Reads typed values from a parameter object through one template, which takes the getter as a
 * member pointer and runs it inside GuardedInvoke. A read writes the caller's output after the
 * getter has returned success, so a null object, a failure result or an exception leaves the
 * caller's default as it was.
 */
#include "ngx/features/game_parameters.h"

#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

template <typename T, typename Getter>
bool GuardedGet(const NVSDK_NGX_Parameter* parameters, const char* key, T* out, Getter getter) {
  if (parameters == nullptr) return false;
  // The getter fills this local and not *out, so a getter that stores something and then fails or
  // raises cannot leave a stray value with the caller.
  T value{};
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  if (!GuardedInvoke([&] { result = (parameters->*getter)(key, &value); })) return false;
  if (result != NVSDK_NGX_Result_Success) return false;
  *out = value;
  return true;
}

}  // namespace

bool ReadGameUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out) {
  unsigned int value = 0;
  if (!GuardedGet(parameters, key, &value, &NVSDK_NGX_Parameter::GetUI)) return false;
  *out = value;
  return true;
}

bool ReadGameInt(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t* out) {
  int value = 0;
  if (!GuardedGet(parameters, key, &value, &NVSDK_NGX_Parameter::GetI)) return false;
  *out = value;
  return true;
}

bool ReadGameFloat(const NVSDK_NGX_Parameter* parameters, const char* key, float* out) {
  return GuardedGet(parameters, key, out, &NVSDK_NGX_Parameter::GetF);
}

// The values read are thrown away and the chain stops at the first success. Unsigned int is not
// among the getters tried here.
bool GameParameterPresentWithOtherType(const NVSDK_NGX_Parameter* parameters, const char* key) {
  int i = 0;
  unsigned long long ull = 0;
  float f = 0;
  double d = 0;
  void* p = nullptr;
  ID3D11Resource* d3d11 = nullptr;
  ID3D12Resource* d3d12 = nullptr;
  return GuardedGet(parameters, key, &i, &NVSDK_NGX_Parameter::GetI) ||
         GuardedGet(parameters, key, &ull, &NVSDK_NGX_Parameter::GetULL) ||
         GuardedGet(parameters, key, &f, &NVSDK_NGX_Parameter::GetF) ||
         GuardedGet(parameters, key, &d, &NVSDK_NGX_Parameter::GetD) ||
         GuardedGet(parameters, key, &p, &NVSDK_NGX_Parameter::GetVoidPointer) ||
         GuardedGet(parameters, key, &d3d11, &NVSDK_NGX_Parameter::GetD3d11Resource) ||
         GuardedGet(parameters, key, &d3d12, &NVSDK_NGX_Parameter::GetD3d12Resource);
}

}  // namespace qvn
