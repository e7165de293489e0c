// The shared D3D12 resource checks against the recording fake: device identity directly, through
// a wrapper of the device and against another device, the query's failures and a query that
// raises, every reference given back; the two format-support checks; description equality field
// by field.
#include "testbed/fake_d3d12/fake_d3d12.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/resource_checks/resource_checks.h"
#include "intercept/canonical/device_answers.h"
#include "intercept/thread/thread_state.h"
#include "testbed/com_wrappers/fake_com.h"

namespace qvn {
namespace {

using qvnfake::D3D12World;
using qvnfake::FakeDevice;
using qvnfake::FakeResource;

// Copies the bytes of a Windows GUID into the ComGuid that the fakes take. The length is ComGuid's
// size, so the two types must have the same size and layout.
ComGuid Iid(const GUID& g) {
  ComGuid out;
  std::memcpy(&out, &g, sizeof(out));
  return out;
}

// Builds a one-mip, single-sample 2D texture description. The fields not set here stay zero from
// the braces, among them Alignment, Layout, Flags and SampleDesc.Quality; EveryFieldCounts relies
// on that, since each value it writes must differ from this base.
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

// Reads a COM reference count: Release returns the count that is left, so a paired AddRef and
// Release report the current number and leave it unchanged. The caller must hold a reference, or
// the pair would destroy the object.
ULONG Refs(IUnknown* o) {
  o->AddRef();
  return o->Release();
}

// Gives each test two devices in one recording world, so that a resource can belong to the device
// under test or to a foreign one. Tests release what they create themselves; TearDown drops the
// devices and then expects nothing alive, which turns a reference leaked by a check into a
// failure.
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
  // Taken after the three resources exist, so whatever they hold on the device is already in the
  // number and a difference can only come from the checks.
  const ULONG before = Refs(device_);
  EXPECT_EQ(CheckDeviceIdentity(mine, device_), S_OK);
  EXPECT_EQ(CheckResourceDeviceIdentity(mine, device_), S_OK);
  EXPECT_EQ(CheckDeviceIdentity(theirs, device_), E_INVALIDARG);
  EXPECT_EQ(CheckDeviceIdentity(orphan, device_), E_POINTER);
  EXPECT_EQ(Refs(device_), before);  // the queried device reference was given back

  // Forgets the queries made above, so the empty call list below speaks only for the two null
  // arguments, which must be rejected before the object is asked.
  world_.Clear();
  EXPECT_EQ(CheckDeviceIdentity(nullptr, device_), E_INVALIDARG);
  EXPECT_EQ(CheckDeviceIdentity(mine, nullptr), E_INVALIDARG);
  EXPECT_TRUE(world_.calls.empty());  // nothing called

  // Failures are keyed by method name. The identity check must hand the query's own HRESULT back
  // unchanged, not turn it into E_INVALIDARG.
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
  // The static_cast first selects the device's IUnknown base; only that pointer may be
  // reinterpreted as the project's own ComUnknown.
  wrapper.Wrap(kSecondaryWrapperIid, reinterpret_cast<ComUnknown*>(static_cast<IUnknown*>(device_)));
  // The wrapper is no real ID3D12Device, only passed off as one, so the code under test may call
  // nothing on it beyond what the fake COM object implements.
  FakeResource* wrapped = new FakeResource(&world_, reinterpret_cast<ID3D12Device*>(&wrapper), Texture(8, 8), 0x4000);
  EXPECT_EQ(CheckDeviceIdentity(wrapped, device_), S_OK);
  EXPECT_EQ(CheckDeviceIdentity(wrapped, other_), E_INVALIDARG);
  EXPECT_EQ(wrapper.refs, 1u);  // every reference the check took was released
  wrapped->Release();
  wrapper.Release();  // the creator's reference: gives back the wrapper's reference on the device
}

// The exception raised inside GetDevice must not leave the check; the caller sees E_FAIL.
TEST_F(ResourceChecksTest, AGetDeviceThatRaisesFails) {
  qvnfake::RaisingComObject raising;
  EXPECT_EQ(CheckDeviceIdentity(reinterpret_cast<ID3D12DeviceChild*>(raising.Pointer()), device_), E_FAIL);
}

// Counts the GetDevice calls recorded since the last Clear, for whatever object they were made on.
size_t DeviceQueries(const D3D12World& world) {
  size_t n = 0;
  for (const auto& call : world.calls) n += call.method == "GetDevice" ? 1 : 0;
  return n;
}

// While answers are kept, each child is asked once and held until the close; outside, every
// question reaches the object; failures, a missing device and a raise are never kept.
TEST_F(ResourceChecksTest, DeviceAnswersAskEachChildOnceWhileOpenAndHoldItUntilTheClose) {
  FakeResource* mine = new FakeResource(&world_, device_, Texture(64, 64), 0x1000);
  FakeResource* theirs = new FakeResource(&world_, other_, Texture(64, 64), 0x2000);
  FakeResource* orphan = new FakeResource(&world_, nullptr, Texture(64, 64), 0x3000);
  const ULONG mine_refs = Refs(mine), device_refs = Refs(device_);

  EXPECT_EQ(ReportedDeviceOrNull(mine), device_);
  EXPECT_EQ(ReportedDeviceOrNull(mine), device_);
  EXPECT_EQ(DeviceQueries(world_), 2u) << "nothing is kept outside a span";
  EXPECT_EQ(Refs(mine), mine_refs);

  world_.Clear();
  OpenDeviceAnswers();
  // Five questions about two children: the first on mine and the first on theirs reach the
  // objects, the other three are answered from what was kept. The identity check uses the same
  // kept answers, hence two queries.
  EXPECT_EQ(ReportedDeviceOrNull(mine), device_);
  EXPECT_EQ(ReportedDeviceOrNull(theirs), other_);
  EXPECT_EQ(CheckDeviceIdentity(mine, device_), S_OK);
  EXPECT_EQ(CheckDeviceIdentity(theirs, device_), E_INVALIDARG);
  EXPECT_EQ(ReportedDeviceOrNull(mine), device_);
  EXPECT_EQ(DeviceQueries(world_), 2u) << "one query per child";
  EXPECT_EQ(Refs(mine), mine_refs + 1) << "a kept answer holds its child";
  EXPECT_EQ(Refs(device_), device_refs) << "and no device reference";

  void* device = nullptr;
  EXPECT_EQ(AskReportedDevice(orphan, &device), E_POINTER);
  EXPECT_EQ(AskReportedDevice(orphan, &device), E_POINTER);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(DeviceQueries(world_), 4u) << "a child without a device is asked again";
  // The count goes from 4 to 6 here: one query for late that fails, none for mine, whose answer is
  // kept, and one more for late after the failure is cleared.
  FakeResource* late = new FakeResource(&world_, device_, Texture(8, 8), 0x4000);
  world_.failures["GetDevice"] = DXGI_ERROR_DEVICE_REMOVED;
  EXPECT_EQ(AskReportedDevice(late, &device), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(ReportedDeviceOrNull(mine), device_) << "a kept answer needs no query";
  world_.failures.clear();
  EXPECT_EQ(ReportedDeviceOrNull(late), device_) << "a failure was not kept";
  EXPECT_EQ(DeviceQueries(world_), 6u);
  qvnfake::RaisingComObject raising;
  EXPECT_EQ(AskReportedDevice(raising.Pointer(), &device), E_FAIL);
  EXPECT_EQ(AskReportedDevice(nullptr, &device), E_FAIL);
  EXPECT_EQ(CurrentThreadState()->device_answer_count, 3u) << "mine, theirs and late";
  EXPECT_TRUE(ReportSameDevice(mine, late));
  EXPECT_FALSE(ReportSameDevice(mine, theirs));
  // A child without a device and a null child match nothing.
  EXPECT_FALSE(ReportSameDevice(mine, orphan));
  EXPECT_FALSE(ReportSameDevice(mine, nullptr));
  // Unlike ReportedDeviceOrNull, this form adds a reference that the caller has to release, even
  // when the answer came from the span.
  EXPECT_EQ(ReportedDeviceWithReference(mine), device_);
  EXPECT_EQ(Refs(device_), device_refs + 1) << "the caller's own reference";
  device_->Release();
  EXPECT_EQ(ReportedDeviceWithReference(orphan), nullptr);
  EXPECT_EQ(Refs(device_), device_refs);

  CloseDeviceAnswers();
  EXPECT_EQ(Refs(mine), mine_refs) << "the close gives every child back";
  EXPECT_EQ(CurrentThreadState()->device_answer_count, 0u);
  world_.Clear();
  EXPECT_EQ(ReportedDeviceOrNull(mine), device_);
  EXPECT_EQ(DeviceQueries(world_), 1u) << "after the close every question is asked";
  for (FakeResource* r : {mine, theirs, orphan, late}) r->Release();
}

// More children than the span keeps are all answered (the rest asked each time), and an open
// that finds an earlier span never closed gives that span's references back first.
TEST_F(ResourceChecksTest, DeviceAnswersBeyondTheirRoomAndAfterASpanCutShort) {
  std::vector<FakeResource*> children;
  // Two children more than there is room for. The devices alternate, so an answer taken from a
  // neighbouring entry would show up as the wrong device.
  for (uint64_t i = 0; i < kDeviceAnswerEntries + 2; ++i) {
    children.push_back(new FakeResource(&world_, i % 2 == 0 ? device_ : other_, Texture(8, 8), 0x1000 * (i + 1)));
  }
  OpenDeviceAnswers();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < children.size(); ++i) {
      EXPECT_EQ(ReportedDeviceOrNull(children[i]), i % 2 == 0 ? device_ : other_) << i;
    }
  }
  // With room for N there are N + 2 children. The first round asks N + 2 times and the second only
  // for the last two, so N + 4 in total, which is children.size() + 2.
  EXPECT_EQ(DeviceQueries(world_), children.size() + 2) << "the two beyond the room are asked again";
  EXPECT_EQ(Refs(children.front()), 2u);
  EXPECT_EQ(Refs(children.back()), 1u) << "a child beyond the room is not held";

  // Opening again must release what the unclosed span held: the first child drops from 2
  // references, its creator's and the span's, to 1.
  OpenDeviceAnswers();  // the earlier span never closed
  EXPECT_EQ(Refs(children.front()), 1u);
  world_.Clear();
  EXPECT_EQ(ReportedDeviceOrNull(children.front()), device_);
  EXPECT_EQ(DeviceQueries(world_), 1u) << "the new span keeps nothing of the old";
  CloseDeviceAnswers();
  for (FakeResource* r : children) EXPECT_EQ(r->Release(), 0u);
}

// The table pairs two words of support bits per format, and entries leave out different bits to
// show which ones each check needs. R10G10B10A2 passes the load check but fails the typed one for
// want of kStore; R32 has the load and typed bits and fails both because kTex is missing.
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
  // This format has no entry in the table, which reads as unsupported. A failing query, below, is
  // different: its own error comes back. A null device gives E_INVALIDARG even while the query is
  // set to fail.
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_B8G8R8A8_UNORM), kDxgiErrorUnsupported);
  world_.failures["CheckFeatureSupport"] = E_OUTOFMEMORY;
  EXPECT_EQ(CheckTypedUavFormatSupport(device_, DXGI_FORMAT_R16G16B16A16_FLOAT), E_OUTOFMEMORY);
  EXPECT_EQ(CheckShaderLoadFormatSupport(device_, DXGI_FORMAT_R16G16B16A16_FLOAT), E_OUTOFMEMORY);
  EXPECT_EQ(CheckShaderLoadFormatSupport(nullptr, DXGI_FORMAT_R16G16B16A16_FLOAT), E_INVALIDARG);
}

TEST(ResourceDescsEqualTest, EveryFieldCounts) {
  const D3D12_RESOURCE_DESC base = Texture(1920, 1080);
  EXPECT_TRUE(ResourceDescsEqual(base, base));
  // Each entry changes one field, with the two SampleDesc members counted separately. The typeless
  // format belongs to the same family as the base's float format and must still count as
  // different.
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
    // Starts from a fresh copy, so each round differs from the base in exactly one field. Both
    // argument orders are tried, as the comparison has to be symmetric.
    D3D12_RESOURCE_DESC other = base;
    changes[i](other);
    EXPECT_FALSE(ResourceDescsEqual(base, other)) << "field " << i;
    EXPECT_FALSE(ResourceDescsEqual(other, base)) << "field " << i;
  }
}

}  // namespace
}  // namespace qvn
