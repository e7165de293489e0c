#include "ngx/geometry/parameter_access.h"

#include <cstring>

#include "platform/seh/seh_support.h"
#if defined(_WIN32)
#include "platform/seh/image_tls.h"
#endif

namespace qvn::ngxparam {

namespace {

// g++ thread_local is emulated on Windows (a call and a heap block per thread); the image's own
// TLS is a load from the thread's block.
#if defined(_WIN32)
QVN_IMAGE_TLS const NVSDK_NGX_Parameter* g_direct_template;
const NVSDK_NGX_Parameter*& DirectSlot() { return *ImageTlsInstance(&g_direct_template); }
#else
thread_local const NVSDK_NGX_Parameter* g_direct = nullptr;
const NVSDK_NGX_Parameter*& DirectSlot() { return g_direct; }
#endif

template <typename T, typename Getter>
bool Get(const NVSDK_NGX_Parameter* parameters, const char* key, T* out, Getter getter) {
  if (parameters == nullptr || out == nullptr) return false;
  T value{};
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  if (parameters == DirectSlot()) {
    result = (parameters->*getter)(key, &value);
  } else if (!GuardedInvoke([&] { result = (parameters->*getter)(key, &value); })) {
    return false;
  }
  if (result != NVSDK_NGX_Result_Success) return false;
  *out = value;
  return true;
}

template <typename T, typename Setter>
bool Set(NVSDK_NGX_Parameter* parameters, const char* key, T value, Setter setter) {
  if (parameters == nullptr) return false;
  if (parameters == DirectSlot()) {
    (parameters->*setter)(key, value);
    return true;
  }
  return GuardedInvoke([&] { (parameters->*setter)(key, value); });
}

}  // namespace

const NVSDK_NGX_Parameter* SetDirectParameterObject(const NVSDK_NGX_Parameter* parameters) {
  const NVSDK_NGX_Parameter* const previous = DirectSlot();
  DirectSlot() = parameters;
  return previous;
}

const NVSDK_NGX_Parameter* DirectParameterObject() { return DirectSlot(); }

bool GetUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out) {
  unsigned int value = 0;
  if (!Get(parameters, key, &value, &NVSDK_NGX_Parameter::GetUI)) return false;
  *out = value;
  return true;
}

bool GetInt(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t* out) {
  int value = 0;
  if (!Get(parameters, key, &value, &NVSDK_NGX_Parameter::GetI)) return false;
  *out = value;
  return true;
}

bool GetFloat(const NVSDK_NGX_Parameter* parameters, const char* key, float* out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetF);
}

bool GetPointer(const NVSDK_NGX_Parameter* parameters, const char* key, void** out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetVoidPointer);
}

bool GetResource(const NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource** out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetD3d12Resource);
}

ID3D12Resource* GetPointerOrResource(const NVSDK_NGX_Parameter* parameters, const char* key) {
  void* pointer = nullptr;
  if (GetPointer(parameters, key, &pointer) && pointer != nullptr) return static_cast<ID3D12Resource*>(pointer);
  ID3D12Resource* resource = nullptr;
  if (GetResource(parameters, key, &resource) && resource != nullptr) return resource;
  return nullptr;
}

bool SetUint(NVSDK_NGX_Parameter* parameters, const char* key, uint32_t value) {
  return Set(parameters, key, static_cast<unsigned int>(value), &NVSDK_NGX_Parameter::SetUI);
}

bool SetInt(NVSDK_NGX_Parameter* parameters, const char* key, int32_t value) {
  return Set(parameters, key, static_cast<int>(value), &NVSDK_NGX_Parameter::SetI);
}

bool SetFloat(NVSDK_NGX_Parameter* parameters, const char* key, float value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetF);
}

bool SetPointer(NVSDK_NGX_Parameter* parameters, const char* key, void* value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetVoidPointer);
}

bool SetResource(NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource* value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetD3d12Resource);
}

bool IsFiniteFloat(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x7F800000u) != 0x7F800000u;
}

}  // namespace qvn::ngxparam
