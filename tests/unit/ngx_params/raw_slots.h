// Calls a parameter object the way a foreign caller compiled elsewhere does: through the raw
// virtual table, by slot index, with the object as the first argument. Nothing here goes
// through our C++ declaration of the interface, so a method declared in the wrong slot, or
// with the wrong argument type, shows up as a wrong result.
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace ngxtest {

template <typename R, typename... A>
R CallSlot(void* object, int slot, A... args) {
  using Fn = R (*)(void*, A...);
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<Fn>(table[slot])(object, args...);
}

struct RawParameter {
  void* object;

  void SetVoidPointer(const char* n, void* v) { CallSlot<void>(object, 0, n, v); }
  void SetD3d12Resource(const char* n, ID3D12Resource* v) { CallSlot<void>(object, 1, n, v); }
  void SetD3d11Resource(const char* n, ID3D11Resource* v) { CallSlot<void>(object, 2, n, v); }
  void SetI(const char* n, int v) { CallSlot<void>(object, 3, n, v); }
  void SetUI(const char* n, unsigned int v) { CallSlot<void>(object, 4, n, v); }
  void SetD(const char* n, double v) { CallSlot<void>(object, 5, n, v); }
  void SetF(const char* n, float v) { CallSlot<void>(object, 6, n, v); }
  void SetULL(const char* n, unsigned long long v) { CallSlot<void>(object, 7, n, v); }
  uint32_t GetVoidPointer(const char* n, void** v) { return CallSlot<uint32_t>(object, 8, n, v); }
  uint32_t GetD3d12Resource(const char* n, ID3D12Resource** v) { return CallSlot<uint32_t>(object, 9, n, v); }
  uint32_t GetD3d11Resource(const char* n, ID3D11Resource** v) { return CallSlot<uint32_t>(object, 10, n, v); }
  uint32_t GetI(const char* n, int* v) { return CallSlot<uint32_t>(object, 11, n, v); }
  uint32_t GetUI(const char* n, unsigned int* v) { return CallSlot<uint32_t>(object, 12, n, v); }
  uint32_t GetD(const char* n, double* v) { return CallSlot<uint32_t>(object, 13, n, v); }
  uint32_t GetF(const char* n, float* v) { return CallSlot<uint32_t>(object, 14, n, v); }
  uint32_t GetULL(const char* n, unsigned long long* v) { return CallSlot<uint32_t>(object, 15, n, v); }
  void Reset() { CallSlot<void>(object, 16); }
};

}  // namespace ngxtest
