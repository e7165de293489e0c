// The shared D3D12 resource checks against the recording fake: device identity directly, through
// a wrapper of the device and against another device, the query's failures and a query that
// raises, every reference given back; the two format-support checks; description equality field
// by field.
#include "testbed/fake_d3d12/fake_d3d12.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/resource_checks/resource_checks.h"
#include "testbed/com_wrappers/fake_com.h"

namespace qvn {
namespace {

using qvnfake::D3D12World;
using qvnfake::FakeDevice;
using qvnfake::FakeResource;

ComGuid Iid(const GUID& g) {
  ComGuid out;
  std::memcpy(&out, &g, sizeof(out));
  return out;
}

D3D12_RESOURCE_DESC Texture(UINT64 w, UINT h) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = w;
  d.Height = h;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  d.SampleDesc = {1, 0};
  return d;
}

ULONG Refs(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

class ResourceChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = new FakeDevice(&world_);
    other_ = new FakeDevice(&world_);
  }
  void TearDown() override {
    other_->Release();
    device_->Release();
    EXPECT_EQ(world_.live, 0);
  }
  D3D12World world_;
  FakeDevice* device_ = nullptr;
  FakeDevice* other_ = nullptr;
};

TEST_F(ResourceChecksTest, DeviceIdentity) {
  FakeResource* mine = new FakeResource(&world_, device_, Texture(64, 64), 0x1000);
  FakeResource* theirs = new FakeResource(&world_, other_, Texture(64, 64), 0x2000);
  FakeResource* orphan = new FakeResource(&world_, nullptr, Texture(64, 64), 0x3000);
  const ULONG before = Refs(device_);
  EXPECT_EQ(CheckDeviceIdentity(mine, device_), S_OK);
  EXPECT_EQ(CheckResourceDeviceIdentity(mine, device_), S_OK);
  EXPECT_EQ(CheckDeviceIdentity(theirs, device_), E_INVALIDARG);
  EXPECT_EQ(CheckDeviceIdentity(orphan, device_), E_POINTER);
  EXPECT_EQ(Refs(device_), before);  // the queried device reference was given back

  world_.Clear();
  EXPECT_EQ(CheckDeviceIdentity(nullptr, device_), E_INVALIDARG);
  EXPECT_EQ(CheckDeviceIdentity(mine, nullptr), E_INVALIDARG);
  EXPECT_TRUE(world_.calls.empty());  // nothing called

  world_.failures["GetDevice"] = DXGI_ERROR_DEVICE_REMOVED;
  EXPECT_EQ(CheckDeviceIdentity(mine, device_), DXGI_ERROR_DEVICE_REMOVED);
  world_.failures.clear();
  for (FakeResource* r : {mine, theirs, orphan}) r->Release();
}

TEST_F(ResourceChecksTest, DeviceIdentitySeesThroughAWrapperOfTheDevice) {
  // The resource reports a wrapper layer over the device; the wrapper answers the secondary
  // wrapper id with the device.
  qvnfake::FakeComObject wrapper;
  wrapper.Answer(Iid(IID_ID3D12Device));
  wrapper.Wrap(kSecondaryWrapperIid, reinterpret_cast<ComUnknown*>(static_cast<IUnknown*>(device_)));
  FakeResource* wrapped = new FakeResource(&world_, reinterpret_cast<ID3D12Device*>(&wrapper), Texture(8, 8), 0x4000);
  EXPECT_EQ(CheckDeviceIdentity(wrapped, device_), S_OK);
  EXPECT_EQ(CheckDeviceIdentity(wrapped, other_), E_INVALIDARG);
  EXPECT_EQ(wrapper.refs, 1u);  // every reference the check took was released
  wrapped->Release();
  wrapper.Release();  // the creator's reference: gives back the wrapper's reference on the device
}

TEST_F(ResourceChecksTest, AGetDeviceThatRaisesFails) {
  qvnfake::RaisingComObject raising;
  EXPECT_EQ(CheckDeviceIdentity(reinterpret_cast<ID3D12DeviceChild*>(raising.Pointer()), device_), E_FAIL);
}

TEST_F(ResourceChecksTest, FormatSupport) {
  constexpr uint32_t kTex = 0x20, kLoad = 0x100, kTypedUav = 0x2000000, kStore = 0x80;
  world_.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kTex | kLoad | kTypedUav, kStore};
  world_.format_support[DXGI_FORMAT_R8G8B8A8_UNORM_SRGB] = {kTex | kLoad, 0};
  world_.format_support[DXGI_FORMAT_R10G10B10A2_UNORM] = {kTex | kLoad | kTypedUav, 0};  // no typed store
  world_.format_support[DXGI_FORMAT_R32_FLOAT] = {kLoad | kTypedUav, kStore};           // no Texture2D
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R16G16B16A16_FLOAT), S_OK);
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB), kDxgiErrorUnsupported);
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R10G10B10A2_UNORM), kDxgiErrorUnsupported);
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R32_FLOAT), kDxgiErrorUnsupported);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_R8G8B8A8_UNORM_SRGB), S_OK);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_R10G10B10A2_UNORM), S_OK);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_R32_FLOAT), kDxgiErrorUnsupported);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_B8G8R8A8_UNORM), kDxgiErrorUnsupported);
  world_.failures["CheckFeatureSupport"] = E_OUTOFMEMORY;
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R16G16B16A16_FLOAT), E_OUTOFMEMORY);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_R16G16B16A16_FLOAT), E_OUTOFMEMORY);
  EXPECT_EQ(CheckShaderLoadFormatSupport(nullptr, DXGI_FORMAT_R16G16B16A16_FLOAT), E_INVALIDARG);
}

TEST(ResourceDescsEqualTest, EveryFieldCounts) {
  const D3D12_RESOURCE_DESC base = Texture(1920, 1080);
  EXPECT_TRUE(ResourceDescsEqual(base, base));
  void (*changes[])(D3D12_RESOURCE_DESC&) = {
      [](D3D12_RESOURCE_DESC& d) { d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE3D; },
      [](D3D12_RESOURCE_DESC& d) { d.Alignment = 65536; },
      [](D3D12_RESOURCE_DESC& d) { d.Width = 1921; },
      [](D3D12_RESOURCE_DESC& d) { d.Height = 1081; },
      [](D3D12_RESOURCE_DESC& d) { d.DepthOrArraySize = 2; },
      [](D3D12_RESOURCE_DESC& d) { d.MipLevels = 2; },
      [](D3D12_RESOURCE_DESC& d) { d.Format = DXGI_FORMAT_R16G16B16A16_TYPELESS; },
      [](D3D12_RESOURCE_DESC& d) { d.SampleDesc.Count = 4; },
      [](D3D12_RESOURCE_DESC& d) { d.SampleDesc.Quality = 1; },
      [](D3D12_RESOURCE_DESC& d) { d.Layout = D3D12_TEXTURE_LAYOUT_64KB_UNDEFINED_SWIZZLE; },
      [](D3D12_RESOURCE_DESC& d) { d.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS; },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    D3D12_RESOURCE_DESC other = base;
    changes[i](other);
    EXPECT_FALSE(ResourceDescsEqual(base, other)) << "field " << i;
    EXPECT_FALSE(ResourceDescsEqual(other, base)) << "field " << i;
  }
}

}  // namespace
}  // namespace qvn
