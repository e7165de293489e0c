// COM unwrapping against real Direct3D 12 objects (Wine's vkd3d): wrapper chains over a device,
// a queue and a command list, identities through the wrappers, and borrowed references that a
// structured exception passes through.
#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <cstring>

#include "intercept/canonical/com_unwrap.h"
#include "testbed/com_wrappers/fake_com.h"

namespace qvn {
namespace {

using qvnfake::FakeComObject;
using qvnfake::WrapperChain;

// Puts fake wrappers around live Direct3D 12 objects and checks that unwrapping finds the native
// object and leaves the reference counts as they were. The fixture creates the objects anew for
// each test; Iid and Com pass them to the unwrapping code in its own types, while RefCount and
// Identity observe them from outside. The tests that check counts take a baseline before wrapping
// anything and compare with it once the wrappers are released. TearDown then requires that no
// borrowed reference is left.
ComGuid Iid(const GUID& guid) {
  ComGuid out;
  std::memcpy(&out, &guid, sizeof(out));
  return out;
}

// The cast converts nothing, so it holds only while ComUnknown has the same binary layout as
// IUnknown.
ComUnknown* Com(IUnknown* object) { return reinterpret_cast<ComUnknown*>(object); }

// The reference count an object has now (AddRef then Release report it).
ULONG RefCount(IUnknown* object) {
  // AddRef has to come first: a Release on its own could destroy the object.
  object->AddRef();
  return object->Release();
}

// COM requires a query for IUnknown to give the same pointer whichever interface it is made
// through, so these pointers can be compared. The reference is dropped before returning, so the
// result is valid only while the caller keeps the object alive.
IUnknown* Identity(IUnknown* object) {
  IUnknown* identity = nullptr;
  object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  identity->Release();
  return identity;
}

class D3D12UnwrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                            reinterpret_cast<void**>(&device_))));
    D3D12_COMMAND_QUEUE_DESC desc{};
    desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    ASSERT_TRUE(SUCCEEDED(device_->CreateCommandQueue(&desc, IID_ID3D12CommandQueue, reinterpret_cast<void**>(&queue_))));
    ASSERT_TRUE(SUCCEEDED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                                          reinterpret_cast<void**>(&allocator_))));
    ASSERT_TRUE(SUCCEEDED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator_, nullptr,
                                                     IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&list_))));
  }
  void TearDown() override {
    // Checked before the releases below, while the native objects still exist.
    EXPECT_EQ(BorrowedReferenceCount(), 0u);
    if (list_) list_->Release();
    if (allocator_) allocator_->Release();
    if (queue_) queue_->Release();
    if (device_) device_->Release();
  }

  // Each pointer owns the reference from its creation. TearDown runs even when an assertion in
  // SetUp fails, so the pointers start null and are tested before release.
  ID3D12Device* device_ = nullptr;
  ID3D12CommandQueue* queue_ = nullptr;
  ID3D12CommandAllocator* allocator_ = nullptr;
  ID3D12GraphicsCommandList* list_ = nullptr;
};

TEST_F(D3D12UnwrapTest, WrapperChainsUnwrapToTheSameNativeObjects) {
  // Left empty, so the wrappers can be recognised only through the interface ids they answer to.
  const StreamlineNativeInterface none{};
  struct Object {
    const char* name;
    IUnknown* native;
    GUID iid;
  } objects[] = {
      {"device", device_, IID_ID3D12Device},
      {"queue", queue_, IID_ID3D12CommandQueue},
      {"command list", list_, IID_ID3D12GraphicsCommandList},
  };
  for (const Object& o : objects) {
    SCOPED_TRACE(o.name);
    const ULONG refs_before = RefCount(o.native);
    {
      // A host-style wrapper outside a Streamline-style one outside the native object.
      FakeComObject inner_proxy, outer_host;
      inner_proxy.Wrap(kPrimaryWrapperIid, Com(o.native));
      outer_host.Wrap(kSecondaryWrapperIid, &inner_proxy);

      WeakUnwrapResult direct = ResolveNativeObjectWeak(none, o.native, Iid(o.iid));
      WeakUnwrapResult wrapped = ResolveNativeObjectWeak(none, &outer_host, Iid(o.iid));
      EXPECT_EQ(direct.kind, kUnwrapNoStep);
      // The chain counts as the Streamline path although its outermost layer is the secondary
      // kind. With only a secondary layer the last test expects kUnwrapSecondaryPath.
      EXPECT_EQ(wrapped.kind, kUnwrapStreamlinePath);
      EXPECT_EQ(wrapped.final_identity, direct.final_identity);
      EXPECT_EQ(wrapped.final_identity, Identity(o.native));
      EXPECT_EQ(wrapped.input_identity, &outer_host);

      UnwrapResult strong = ResolveNativeObject(none, &outer_host, Iid(o.iid));
      // Two more than the baseline also shows that the weak results above hold no reference.
      EXPECT_EQ(RefCount(o.native), refs_before + 2);  // the wrapper's and the result's
      static_cast<ComUnknown*>(strong.final_interface)->Release();

      EXPECT_TRUE(IsSameUnderlyingObject(&inner_proxy, &outer_host));
      FakeComObject secondary_only;
      secondary_only.Wrap(kSecondaryWrapperIid, Com(o.native));
      EXPECT_TRUE(IsSameUnderlyingObject(&secondary_only, o.native));
      EXPECT_FALSE(IsSameUnderlyingObject(&inner_proxy, o.native));  // primary only

      NativeObjectScope scope = OpenNativeObjectScope(&outer_host);
      EXPECT_EQ(GetScopedNativeObject(scope), o.native);
      CloseNativeObjectScope(&scope);
      // The inner proxy has its own reference and the one held by the outer wrapper, the other two
      // just their own, so none of the calls above left one behind.
      EXPECT_TRUE(inner_proxy.refs == 2 && outer_host.refs == 1 && secondary_only.refs == 1);
      secondary_only.Release();
      outer_host.Release();  // takes the chain down
      // Releasing the outer wrapper took the inner count from 2 to 1; this release ends it and
      // gives up its reference to the native object.
      inner_proxy.Release();
    }
    EXPECT_EQ(RefCount(o.native), refs_before);
  }
}

TEST_F(D3D12UnwrapTest, BorrowIsReleasedWhenAStructuredExceptionEndsTheCall) {
  const ULONG refs_before = RefCount(device_);
  // However deep the chain is, only its innermost wrapper refers to the device, so three layers
  // add one reference.
  WrapperChain chain(Com(device_), 3, kPrimaryWrapperIid);
  ASSERT_EQ(RefCount(device_), refs_before + 1);

  struct Call {
    WrapperChain* chain;
    // Starts at 0, so a callback that left before taking the count fails the comparison below.
    ULONG refs_inside;
    ID3D12Device* device;
  } call{&chain, 0, device_};
  SehFault fault{};
  // The nesting matters: the exception passes through CallReleasingBorrows, which gives the borrow
  // back, before GuardedInvoke stops it and fills in the fault.
  const bool returned = GuardedInvoke(
      [&call] {
        CallReleasingBorrows(
            [](void* c) {
              Call& call = *static_cast<Call*>(c);
              NativeObjectScope scope = OpenNativeObjectScope(call.chain->Outer());
              // Returning here raises nothing, so a wrong object shows up as a call that returned
              // normally.
              if (GetScopedNativeObject(scope) != call.device) return;
              call.refs_inside = RefCount(call.device);
              RaiseException(0xE0001234, 0, 0, nullptr);  // the scope is never closed here
            },
            &call);
      },
      &fault);
  EXPECT_FALSE(returned);
  EXPECT_EQ(fault.code, 0xE0001234u);
  EXPECT_EQ(call.refs_inside, refs_before + 2);  // the chain's and the scope's borrow
  EXPECT_EQ(BorrowedReferenceCount(), 0u);
  // Only the chain's reference is left, so the borrow was returned although the scope was never
  // closed.
  EXPECT_EQ(RefCount(device_), refs_before + 1);
  EXPECT_TRUE(chain.NoExtraReferences());
  chain.Outer()->Release();
  EXPECT_EQ(RefCount(device_), refs_before);
}

TEST_F(D3D12UnwrapTest, RaisingWrapperIsTreatedAsNotAnswering) {
  FakeComObject raising;
  // The query for the primary id raises, while the secondary id leads to the queue. Resolution has
  // to get past the exception and still find the second way.
  raising.RaiseOn(kPrimaryWrapperIid).Wrap(kSecondaryWrapperIid, Com(queue_));
  WeakUnwrapResult r = ResolveNativeObjectWeak(StreamlineNativeInterface{}, &raising, Iid(IID_ID3D12CommandQueue));
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, Identity(queue_));
  raising.Release();
}

}  // namespace
}  // namespace qvn
