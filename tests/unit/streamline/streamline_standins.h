// The stand-ins of streamline_standins.cpp that tests read or steer, and loading the fake
// Streamline modules from bin/.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace qvnsl {
extern std::atomic<uint32_t> Wakes;
extern std::atomic<int32_t> PlacementMode;
std::wstring BinPath(const std::wstring& relative);
HMODULE LoadFake(const std::wstring& relative);

template <typename T>
T* FakeRecord(HMODULE module) {
  using Get = T* (*)();
  auto get = reinterpret_cast<Get>(reinterpret_cast<void*>(GetProcAddress(module, "FakeStreamlineRecord")));
  return get != nullptr ? get() : nullptr;
}
}  // namespace qvnsl
