// Stand-ins of the Direct3D 12 facts the control code asks through its seams: a table of fake
// resources (an address and the shape GetDesc would give), fake devices, and a fixture base that
// installs them and puts the process-wide words back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "control/placement.h"
#include "ngx/geometry/dimension_aliases.h"
#include "tests/unit/config/live_settings_guard.h"
#include "tests/unit/support/log_capture.h"

namespace qvntest {

inline std::map<const void*, qvn::ResourceShape>& FakeShapes() {
  static std::map<const void*, qvn::ResourceShape> shapes;
  return shapes;
}
inline std::map<const void*, ID3D12Device*>& FakeDevices() {
  static std::map<const void*, ID3D12Device*> devices;
  return devices;
}

inline bool DescribeFake(ID3D12Resource* resource, qvn::ResourceShape* shape) {
  const auto it = FakeShapes().find(resource);
  if (it == FakeShapes().end()) return false;
  *shape = it->second;
  return true;
}
inline ID3D12Device* DeviceOfFake(ID3D12Resource* resource) {
  const auto it = FakeDevices().find(resource);
  return it == FakeDevices().end() ? nullptr : it->second;
}

// An address that stands for a resource or a device (never dereferenced).
template <typename T>
T* FakeObject(uintptr_t n) {
  return reinterpret_cast<T*>(0x10000 + n * 0x100);
}

inline qvn::ResourceShape Texture(uint64_t width, uint32_t height, bool uav = false) {
  qvn::ResourceShape s{};
  s.texture2d = true;
  s.width = width;
  s.height = height;
  s.array_size = 1;
  s.mip_levels = 1;
  s.sample_count = 1;
  s.format = qvn::kFormatR16G16B16A16Float;
  s.allows_unordered_access = uav;
  return s;
}

class ControlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeShapes().clear();
    FakeDevices().clear();
    qvn::ResourceDescriber.store(&DescribeFake);
    qvn::ResourceDeviceLookup.store(&DeviceOfFake);
    qvn::ResetPlacementStateForTesting();
    ClearCapturedLog();
  }
  void TearDown() override {
    qvn::ResourceDescriber.store(nullptr);
    qvn::ResourceDeviceLookup.store(nullptr);
    qvn::ResetPlacementStateForTesting();
  }
  qvn::LiveSettingsGuard settings_;
};

}  // namespace qvntest
