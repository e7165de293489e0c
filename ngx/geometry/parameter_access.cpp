/*
 * Reads and writes one typed value under a string key on an NGX parameter object, turning an
 * exception raised by a guarded object into a false return. The public functions pair a member
 * pointer with its virtual-table slot and pass both to the templates Get or Set. These call the
 * object directly when it is the one the current thread has named in DirectSlot, and otherwise go
 * through CallGuarded, which uses the slot number on Windows and the member pointer elsewhere. The
 * two must therefore name the same method.
 */
#include "ngx/geometry/parameter_access.h"

#include <cstring>
#include <type_traits>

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
// The declared variable serves only to identify the TLS slot; the reference returned here is the
// calling thread's instance, so other code should go through DirectSlot.
const NVSDK_NGX_Parameter*& DirectSlot() { return *ImageTlsInstance(&g_direct_template); }
#else
thread_local const NVSDK_NGX_Parameter* g_direct = nullptr;
const NVSDK_NGX_Parameter*& DirectSlot() { return g_direct; }
#endif

// The interface's virtual-table slots (platform/ngx_abi.h), for the guarded slot call.
enum ParameterSlot : uint32_t {
  // These are positions in the virtual table, not arbitrary ids. The gaps (2, 5 and 7) are slots
  // this code does not call, so the values must not be renumbered to close them.
  kSlotSetVoidPointer = 0,
  kSlotSetD3d12Resource = 1,
  kSlotSetI = 3,
  kSlotSetUI = 4,
  kSlotSetF = 6,
  kSlotGetVoidPointer = 8,
  kSlotGetD3d12Resource = 9,
  kSlotGetD3d11Resource = 10,
  kSlotGetI = 11,
  kSlotGetUI = 12,
  kSlotGetD = 13,
  kSlotGetF = 14,
  kSlotGetULL = 15,
};

template <typename T>
uintptr_t ArgumentBits(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    // An 8-byte value passed directly stops the build here. The double and 64-bit getters still
    // compile because their argument is a pointer to the value.
    static_assert(sizeof(T) == 4, "32-bit values only");
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  }
}

// One call of a foreign object's method under the guard; false when it raised. On Windows the
// lean guarded call of one virtual-table slot (the interface's slots are fixed by its ABI);
// elsewhere the ordinary guarded call.
template <typename Method, typename... Args>
bool CallGuarded(const NVSDK_NGX_Parameter* parameters, [[maybe_unused]] ParameterSlot slot, Method method,
                 NVSDK_NGX_Result* result, const char* key, Args... args) {
  // Getters and setters share this path, so constness is dropped once here. In the Windows branch
  // target appears only inside decltype, which evaluates nothing.
  auto* target = const_cast<NVSDK_NGX_Parameter*>(parameters);
#if defined(_WIN32)
  uint32_t returned = 0;
  if (!GuardedSlotCall(parameters, slot, reinterpret_cast<uintptr_t>(key), ArgumentBits(args)..., &returned,
                       nullptr)) {
    return false;
  }
  // A void method leaves nothing meaningful in returned, so *result keeps the value the caller
  // gave it.
  if constexpr (!std::is_void_v<decltype((target->*method)(key, args...))>) {
    *result = static_cast<NVSDK_NGX_Result>(returned);
  }
  return true;
#else
  return GuardedInvoke([&] {
    if constexpr (std::is_void_v<decltype((target->*method)(key, args...))>) {
      (target->*method)(key, args...);
    } else {
      *result = (target->*method)(key, args...);
    }
  });
#endif
}

// Shared body of the typed getters. The value lands in a local first, so a getter that writes
// something and then fails or raises leaves *out as it was. The key is passed on unchecked.
template <typename T, typename Getter>
bool Get(const NVSDK_NGX_Parameter* parameters, const char* key, T* out, Getter getter, ParameterSlot slot) {
  if (parameters == nullptr || out == nullptr) return false;
  T value{};
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  // Compared by address only. Null was rejected above, so an empty direct slot never matches and
  // such objects take the guarded path.
  if (parameters == DirectSlot()) {
    result = (parameters->*getter)(key, &value);
  } else if (!CallGuarded(parameters, slot, getter, &result, key, &value)) {
    return false;
  }
  if (result != NVSDK_NGX_Result_Success) return false;
  *out = value;
  return true;
}

// Shared body of the typed setters. True means only that the setter came back without raising; a
// void setter cannot tell whether the value was stored.
template <typename T, typename Setter>
bool Set(NVSDK_NGX_Parameter* parameters, const char* key, T value, Setter setter, ParameterSlot slot) {
  if (parameters == nullptr) return false;
  if (parameters == DirectSlot()) {
    (parameters->*setter)(key, value);
    return true;
  }
  NVSDK_NGX_Result unused = NVSDK_NGX_Result_Success;
  return CallGuarded(parameters, slot, setter, &unused, key, value);
}

}  // namespace

const NVSDK_NGX_Parameter* SetDirectParameterObject(const NVSDK_NGX_Parameter* parameters) {
  // DirectSlot returns a reference, so the old value must be copied before the store. Scopes can
  // then nest: with A named, naming B returns A, and passing A back restores it.
  const NVSDK_NGX_Parameter* const previous = DirectSlot();
  DirectSlot() = parameters;
  return previous;
}

const NVSDK_NGX_Parameter* DirectParameterObject() { return DirectSlot(); }

// The local gives the getter the exact unsigned int it expects. Here out must be non-null, because
// the null test in Get sees the address of the local instead.
bool GetUint(const NVSDK_NGX_Parameter* parameters, const char* key, uint32_t* out) {
  unsigned int value = 0;
  if (!Get(parameters, key, &value, &NVSDK_NGX_Parameter::GetUI, kSlotGetUI)) return false;
  *out = value;
  return true;
}

bool GetInt(const NVSDK_NGX_Parameter* parameters, const char* key, int32_t* out) {
  int value = 0;
  if (!Get(parameters, key, &value, &NVSDK_NGX_Parameter::GetI, kSlotGetI)) return false;
  *out = value;
  return true;
}

bool GetFloat(const NVSDK_NGX_Parameter* parameters, const char* key, float* out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetF, kSlotGetF);
}

bool GetUint64(const NVSDK_NGX_Parameter* parameters, const char* key, unsigned long long* out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetULL, kSlotGetULL);
}

bool GetDouble(const NVSDK_NGX_Parameter* parameters, const char* key, double* out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetD, kSlotGetD);
}

bool GetPointer(const NVSDK_NGX_Parameter* parameters, const char* key, void** out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetVoidPointer, kSlotGetVoidPointer);
}

bool GetResource(const NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource** out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetD3d12Resource, kSlotGetD3d12Resource);
}

bool GetD3d11Resource(const NVSDK_NGX_Parameter* parameters, const char* key, ID3D11Resource** out) {
  return Get(parameters, key, out, &NVSDK_NGX_Parameter::GetD3d11Resource, kSlotGetD3d11Resource);
}

// A getter that succeeds with a null value counts as no answer, so the second getter is still
// tried. The void pointer is cast without any check of what it points to, and this function takes
// no COM reference of its own.
ID3D12Resource* GetPointerOrResource(const NVSDK_NGX_Parameter* parameters, const char* key) {
  void* pointer = nullptr;
  if (GetPointer(parameters, key, &pointer) && pointer != nullptr) return static_cast<ID3D12Resource*>(pointer);
  ID3D12Resource* resource = nullptr;
  if (GetResource(parameters, key, &resource) && resource != nullptr) return resource;
  return nullptr;
}

bool SetUint(NVSDK_NGX_Parameter* parameters, const char* key, uint32_t value) {
  return Set(parameters, key, static_cast<unsigned int>(value), &NVSDK_NGX_Parameter::SetUI, kSlotSetUI);
}

bool SetInt(NVSDK_NGX_Parameter* parameters, const char* key, int32_t value) {
  return Set(parameters, key, static_cast<int>(value), &NVSDK_NGX_Parameter::SetI, kSlotSetI);
}

bool SetFloat(NVSDK_NGX_Parameter* parameters, const char* key, float value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetF, kSlotSetF);
}

bool SetPointer(NVSDK_NGX_Parameter* parameters, const char* key, void* value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetVoidPointer, kSlotSetVoidPointer);
}

bool SetResource(NVSDK_NGX_Parameter* parameters, const char* key, ID3D12Resource* value) {
  return Set(parameters, key, value, &NVSDK_NGX_Parameter::SetD3d12Resource, kSlotSetD3d12Resource);
}

bool IsFiniteFloat(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  // The mask keeps the eight exponent bits, which are all set only for infinity and NaN. The
  // largest finite float, 0x7F7FFFFF, masks to 0x7F000000 and passes; infinity, 0x7F800000, does
  // not.
  return (bits & 0x7F800000u) != 0x7F800000u;
}

}  // namespace qvn::ngxparam
