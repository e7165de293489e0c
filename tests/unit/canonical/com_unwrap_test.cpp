#include "intercept/canonical/com_unwrap.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testbed/com_wrappers/fake_com.h"

namespace qvn {
namespace {

using qvnfake::FakeComObject;
using qvnfake::kFakeDeviceIid;
using qvnfake::WrapperChain;

// Value-initialized, so it holds no getter, and the walk depends only on the wrapper interfaces
// the objects answer.
constexpr StreamlineNativeInterface kNoStreamline{};

// A native fake: answers the device interface with itself and nothing else.
std::unique_ptr<FakeComObject> NativeDevice() {
  // The new fake starts with one reference, its creator's. The counts expected below build on that
  // one.
  auto device = std::make_unique<FakeComObject>();
  device->Answer(kFakeDeviceIid);
  return device;
}

// The getter stand-in reads its behaviour from these.
int32_t g_getter_code = 0;
// Null makes the getter answer with the proxy it was given, which the walk takes as no step.
void* g_getter_result = nullptr;
bool g_getter_raises = false;
bool g_getter_raises_after_result = false;
int32_t FakeGetter(void* proxy, void** base) {
  // Raises before anything is stored or counted, so the caller has no reference to give back in
  // this case.
  if (g_getter_raises) qvnfake::RaiseForeignFault();
  void* result = g_getter_result != nullptr ? g_getter_result : proxy;
  static_cast<ComUnknown*>(result)->AddRef();  // as the real getter does, also on failure paths
  *base = result;
  // By now the reference is counted and stored, so the caller has to release it although the call
  // did not return.
  if (g_getter_raises_after_result) qvnfake::RaiseForeignFault();
  return g_getter_code;
}

class ComUnwrapTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A non-fatal check, so the cleanup below still runs when it fails. Borrows belong to the
    // thread, and one left behind would shift the counts of the next test.
    EXPECT_EQ(BorrowedReferenceCount(), 0u) << "a test left borrows on the thread";
    while (BorrowedReferenceCount() > 0) static_cast<ComUnknown*>(TakeBorrowAt(0))->Release();
    g_getter_code = 0;
    g_getter_result = nullptr;
    g_getter_raises = false;
    g_getter_raises_after_result = false;
  }
};

TEST_F(ComUnwrapTest, NativeObjectIsItsOwnFinalObjectAndKeepsNoReference) {
  auto device = NativeDevice();
  // This variant returns final_interface with a reference the caller owns, hence the explicit
  // Release below. The weak variant used in most other tests leaves the caller nothing to release.
  UnwrapResult r = ResolveNativeObject(kNoStreamline, device.get(), kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapNoStep);
  EXPECT_EQ(r.final_interface, device.get());
  EXPECT_EQ(r.final_identity, r.input_identity);
  EXPECT_EQ(r.input_identity, device.get());
  // No getter was called, and -1 stands for that. A getter that raises gives the same value.
  EXPECT_EQ(r.getter_code, -1);
  EXPECT_EQ(device->refs, 2u);  // the result's one reference
  static_cast<ComUnknown*>(r.final_interface)->Release();
  EXPECT_EQ(device->refs, 1u);
}

TEST_F(ComUnwrapTest, NullInputAndMissingInterface) {
  EXPECT_EQ(ResolveNativeObject(kNoStreamline, nullptr, kFakeDeviceIid).kind, kUnwrapNullInput);

  FakeComObject plain;  // answers IUnknown only
  WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, &plain, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapNoInterface);
  EXPECT_EQ(r.final_interface, nullptr);
  EXPECT_EQ(r.final_identity, nullptr);
  // The identity of the input is reported even though the requested interface is missing. Only the
  // final pointers stay null.
  EXPECT_EQ(r.input_identity, &plain);
  EXPECT_EQ(plain.refs, 1u);
}

TEST_F(ComUnwrapTest, KindFollowsTheWrapperInterfacesOfTheSteps) {
  // One chain, listed from the outermost wrapper inwards, and the kind expected for the whole
  // walk.
  struct Case {
    const char* name;
    std::vector<const ComGuid*> outer_to_inner;  // the interface each wrapper answers
    int32_t kind;
  };
  // One primary step anywhere makes the whole walk kUnwrapStreamlinePath, whatever its position.
  // Only a walk made of secondary steps alone gives kUnwrapSecondaryPath.
  const std::vector<Case> cases = {
      {"primary", {&kPrimaryWrapperIid}, kUnwrapStreamlinePath},
      {"secondary", {&kSecondaryWrapperIid}, kUnwrapSecondaryPath},
      {"secondary twice", {&kSecondaryWrapperIid, &kSecondaryWrapperIid}, kUnwrapSecondaryPath},
      {"secondary then primary", {&kSecondaryWrapperIid, &kPrimaryWrapperIid}, kUnwrapStreamlinePath},
      {"primary then secondary", {&kPrimaryWrapperIid, &kSecondaryWrapperIid}, kUnwrapStreamlinePath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NativeDevice();
    std::vector<std::unique_ptr<FakeComObject>> wrappers;
    ComUnknown* inner = device.get();
    // Builds from the inside out, since a wrapper needs its target first. For secondary then
    // primary, i = 1 wraps the device with the primary, then i = 0 wraps that with the secondary.
    // Inserting at the front keeps the outermost wrapper first.
    for (size_t i = c.outer_to_inner.size(); i-- > 0;) {
      wrappers.insert(wrappers.begin(), std::make_unique<FakeComObject>());
      wrappers.front()->Wrap(*c.outer_to_inner[i], inner);
      inner = wrappers.front().get();
    }
    WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, wrappers.front().get(), kFakeDeviceIid);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.final_interface, device.get());
    EXPECT_EQ(r.final_identity, device.get());
    EXPECT_EQ(r.input_identity, wrappers.front().get());
    // Two references: the creator's and the innermost wrapper's. The walk has returned its own.
    EXPECT_EQ(device->refs, 2u);  // only the innermost wrapper's
    // The outermost wrapper has only its creator's reference, while each inner one is also held by
    // the wrapper around it.
    for (auto& w : wrappers) EXPECT_EQ(w->refs, w == wrappers.front() ? 1u : 2u);
  }
}

TEST_F(ComUnwrapTest, ChainLengthLimit) {
  // Eight objects (seven wrappers and the native one) unwrap; nine give the input back.
  for (uint32_t wrappers : {7u, 8u}) {
    SCOPED_TRACE(wrappers);
    auto device = NativeDevice();
    WrapperChain chain(device.get(), wrappers, kSecondaryWrapperIid);
    // When the walk is given up, the result is the input's own device interface, so the outer
    // object must answer for it. Otherwise the case with eight wrappers would end as
    // kUnwrapNoInterface.
    chain.Outer()->Answer(kFakeDeviceIid);  // a proxy implements the interface it wraps
    WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, chain.Outer(), kFakeDeviceIid);
    if (wrappers == 7) {
      EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
      EXPECT_EQ(r.final_identity, device.get());
    } else {
      // The steps already made do not count: the kind is kUnwrapNoStep, and no object from the
      // middle of the chain is returned.
      EXPECT_EQ(r.kind, kUnwrapNoStep);
      EXPECT_EQ(r.final_identity, chain.Outer());
      EXPECT_EQ(r.final_interface, chain.Outer());
    }
    EXPECT_TRUE(chain.NoExtraReferences());
    EXPECT_EQ(device->refs, 2u);
  }
}

TEST_F(ComUnwrapTest, CycleGivesTheInputAndReleasesEverything) {
  FakeComObject a, b;
  // The two objects lead to each other, so the walk has no native end. Answer, unlike Wrap, keeps
  // no reference to its target, which is why both counts must return to 1.
  a.Answer(kFakeDeviceIid).Answer(kPrimaryWrapperIid, &b);
  b.Answer(kSecondaryWrapperIid, &a);
  UnwrapResult r = ResolveNativeObject(kNoStreamline, &a, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapNoStep);
  EXPECT_EQ(r.final_interface, &a);
  static_cast<ComUnknown*>(r.final_interface)->Release();
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

TEST_F(ComUnwrapTest, SelfAnswersAndFaultsEndTheStepWithoutLeaks) {
  auto device = NativeDevice();
  FakeComObject proxy;
  // An answer equal to the object asked does not end the walk by itself: the secondary interface
  // is still tried and leads to the device.
  proxy.Answer(kPrimaryWrapperIid)  // answers with itself: no step
      .Answer(kSecondaryWrapperIid, device.get());
  WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, &proxy, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, device.get());

  FakeComObject raising;
  // A raise during the primary query counts as no answer, so the walk goes on to the secondary
  // interface just as above.
  raising.RaiseOn(kPrimaryWrapperIid).Answer(kSecondaryWrapperIid, device.get());
  r = ResolveNativeObjectWeak(kNoStreamline, &raising, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, device.get());

  EXPECT_EQ(proxy.refs, 1u);
  EXPECT_EQ(raising.refs, 1u);
  EXPECT_EQ(device->refs, 1u);
}

TEST_F(ComUnwrapTest, GetterIsTheStreamlinePathAndItsFailuresFallBackToTheSecondaryId) {
  auto native = NativeDevice();
  auto other = NativeDevice();
  FakeComObject proxy;
  proxy.Answer(kSecondaryWrapperIid, other.get());
  // The getter alone is enough for HasStreamlineNativeInterface to be true. The other two members
  // stay null here.
  const StreamlineNativeInterface streamline{&FakeGetter, nullptr, nullptr};
  EXPECT_TRUE(HasStreamlineNativeInterface(streamline));
  EXPECT_FALSE(HasStreamlineNativeInterface(kNoStreamline));

  // The walk steps from the proxy to native, then asks the getter about native as well. That call
  // gives native back, which ends the walk with code 0.
  g_getter_result = native.get();
  WeakUnwrapResult r = ResolveNativeObjectWeak(streamline, &proxy, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapStreamlinePath);
  EXPECT_EQ(r.final_identity, native.get());
  EXPECT_EQ(r.getter_code, 0);

  g_getter_code = 25;  // a failure code with an object: not an answer, and the object is released
  r = ResolveNativeObjectWeak(streamline, &proxy, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, other.get());
  EXPECT_EQ(r.getter_code, 25);  // the code of the last getter call (on the inner object)

  g_getter_code = 0;
  // The getter now raises before returning a code, so getter_code falls back to -1 and does not
  // keep the 25 of the earlier call.
  g_getter_raises = true;
  r = ResolveNativeObjectWeak(streamline, &proxy, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, other.get());
  EXPECT_EQ(r.getter_code, -1);

  g_getter_raises = false;
  g_getter_result = nullptr;  // a getter that gives the object itself back: released, no step
  r = ResolveNativeObjectWeak(streamline, native.get(), kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapNoStep);

  EXPECT_EQ(native->refs, 1u);
  EXPECT_EQ(other->refs, 1u);
  EXPECT_EQ(proxy.refs, 1u);
}

TEST_F(ComUnwrapTest, QueryHelpers) {
  FakeComObject partial;  // fails but hands a pointer back: the pointer is released
  partial.Answer(kFakeDeviceIid, nullptr, FakeComObject::Mode::kFailWithResult);
  // Starts as a non-null value, so the null check below proves that the helper clears the output
  // itself when it fails.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(QueryInterfaceOrNull(&partial, kFakeDeviceIid, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(partial.refs, 1u);
  // A null object and a null output pointer are both accepted and simply give false.
  EXPECT_FALSE(QueryInterfaceOrNull(nullptr, kFakeDeviceIid, &out));
  EXPECT_FALSE(QueryInterfaceOrNull(&partial, kFakeDeviceIid, nullptr));

  // Starts at 5 so that the -1 below can only come from the helper, which overwrites the code when
  // the getter raises.
  int32_t code = 5;
  g_getter_raises = true;
  EXPECT_FALSE(CallNativeInterfaceGetter(&FakeGetter, &partial, &out, &code));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(code, -1);
}

// A QueryInterface (or getter) that AddRefs and stores its answer and only then raises: the
// reference it handed back is released, on every path that queries.
TEST_F(ComUnwrapTest, ReferenceHandedBackBeforeARaiseIsNotLeaked) {
  auto device = NativeDevice();
  auto inner = NativeDevice();
  FakeComObject proxy;
  // The primary answer is stored and then lost to the raise, so each walk must drop inner and
  // reach the device through the secondary interface. A count of 2 on inner would mean a leak, and
  // the message names the call that caused it.
  proxy.Answer(kPrimaryWrapperIid, inner.get(), FakeComObject::Mode::kRaiseAfterResult)
      .Answer(kSecondaryWrapperIid, device.get());

  void* out = reinterpret_cast<void*>(1);
  EXPECT_FALSE(QueryInterfaceOrNull(&proxy, kPrimaryWrapperIid, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(inner->refs, 1u) << "QueryInterfaceOrNull";

  WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, &proxy, kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapSecondaryPath);
  EXPECT_EQ(r.final_identity, device.get());
  EXPECT_EQ(inner->refs, 1u) << "ResolveNativeObject";

  // Through its secondary interface the proxy stands for the device, so it does not match inner.
  EXPECT_FALSE(IsSameUnderlyingObject(&proxy, inner.get()));
  EXPECT_EQ(inner->refs, 1u) << "IsSameUnderlyingObject";

  NativeObjectScope scope = OpenNativeObjectScope(&proxy);
  EXPECT_EQ(GetScopedNativeObject(scope), device.get());
  // Only the device is borrowed. The reference to inner from the raising query is not left in the
  // list.
  EXPECT_EQ(BorrowedReferenceCount(), 1u);
  EXPECT_EQ(inner->refs, 1u) << "OpenNativeObjectScope";
  CloseNativeObjectScope(&scope);

  g_getter_raises_after_result = true;
  g_getter_result = inner.get();
  int32_t code = 5;
  EXPECT_FALSE(CallNativeInterfaceGetter(&FakeGetter, &proxy, &out, &code));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(inner->refs, 1u) << "CallNativeInterfaceGetter";
  EXPECT_EQ(device->refs, 1u);
  EXPECT_EQ(proxy.refs, 1u);
}

// A Release that raises is contained wherever a reference is given back: in the walk, in the
// identity checks and in the release of a thread's borrows, which still empties the list.
TEST_F(ComUnwrapTest, ReleaseThatRaisesIsContained) {
  auto device = NativeDevice();
  // The fake still lowers its count when Release raises, so the counts at the end of the test stay
  // exact.
  device->raise_on_release = true;
  WrapperChain chain(device.get(), 2, kPrimaryWrapperIid);
  auto other = NativeDevice();
  WrapperChain other_chain(other.get(), 1, kSecondaryWrapperIid);

  WeakUnwrapResult r = ResolveNativeObjectWeak(kNoStreamline, chain.Outer(), kFakeDeviceIid);
  EXPECT_EQ(r.kind, kUnwrapStreamlinePath);
  EXPECT_EQ(r.final_identity, device.get());
  // Comparing an object with itself also takes and returns identity references, so the raising
  // Release is met here too.
  EXPECT_TRUE(IsSameComIdentity(device.get(), device.get()));
  EXPECT_FALSE(IsSameUnderlyingObject(device.get(), other.get()));

  // Taken before both scopes are opened, so both borrows belong to it. The raise from releasing
  // one must not leave the other in the list.
  const BorrowScopeMark mark = TakeBorrowScopeMark();
  NativeObjectScope raising = OpenNativeObjectScope(chain.Outer());
  NativeObjectScope plain = OpenNativeObjectScope(other_chain.Outer());
  EXPECT_EQ(BorrowedReferenceCount(), 2u);
  ReleaseBorrowsSinceMark(mark);
  EXPECT_EQ(BorrowedReferenceCount(), 0u);
  // The scopes were not closed, but liveness depends on the thread's list and not on the scope, so
  // both report that their borrow is gone.
  EXPECT_FALSE(HasLiveNativeBorrow(raising));
  EXPECT_FALSE(HasLiveNativeBorrow(plain));
  EXPECT_EQ(other->refs, 2u);  // its creator's and its wrapper's
  EXPECT_EQ(device->refs, 2u);
  EXPECT_TRUE(chain.NoExtraReferences());
}

TEST_F(ComUnwrapTest, Identities) {
  auto device = NativeDevice();
  FakeComObject tear_off;  // another interface of the same object
  tear_off.SetIdentity(device.get());
  FakeComObject secondary;
  secondary.Wrap(kSecondaryWrapperIid, device.get());
  FakeComObject primary;
  primary.Wrap(kPrimaryWrapperIid, device.get());
  // Wraps the tear-off and not the device pointer, so a match needs a comparison of identities
  // after unwrapping. Comparing raw pointers would miss it.
  FakeComObject secondary2;
  secondary2.Wrap(kSecondaryWrapperIid, &tear_off);

  EXPECT_TRUE(IsSameComIdentity(device.get(), &tear_off));
  EXPECT_FALSE(IsSameComIdentity(device.get(), &secondary));
  EXPECT_FALSE(IsSameComIdentity(device.get(), nullptr));

  EXPECT_TRUE(IsSameUnderlyingObject(&secondary, device.get()));
  EXPECT_TRUE(IsSameUnderlyingObject(device.get(), &secondary));
  EXPECT_TRUE(IsSameUnderlyingObject(&secondary, &secondary2));  // both unwrapped once
  // Only the secondary interface is looked through in this comparison, so a primary wrapper counts
  // as a different object from the device it wraps.
  EXPECT_FALSE(IsSameUnderlyingObject(&primary, device.get()));
  // Null matches nothing, not even another null.
  EXPECT_FALSE(IsSameUnderlyingObject(nullptr, nullptr));

  // Creator, secondary and primary make 3. The wrapper secondary2 holds the tear-off instead, and
  // SetIdentity adds no reference.
  EXPECT_EQ(device->refs, 3u);  // held by the two wrappers that wrap it directly
  EXPECT_EQ(tear_off.refs, 2u);
  EXPECT_EQ(secondary.refs, 1u);
  EXPECT_EQ(primary.refs, 1u);
}

// ---- Borrowed references and scopes ----

TEST_F(ComUnwrapTest, ScopeBorrowsTheNativeObjectUntilClosed) {
  auto device = NativeDevice();
  WrapperChain chain(device.get(), 3, kPrimaryWrapperIid);
  NativeObjectScope scope = OpenNativeObjectScope(chain.Outer());
  EXPECT_EQ(scope.outer_object, chain.Outer());
  EXPECT_EQ(GetScopedNativeObject(scope), device.get());
  EXPECT_TRUE(HasLiveNativeBorrow(scope));
  EXPECT_NE(scope.ticket, 0u);
  EXPECT_EQ(BorrowedReferenceCount(), 1u);  // the earlier steps' borrows are already gone
  // Creator, innermost wrapper and the scope's borrow make 3. Closing the scope brings it back to
  // 2.
  EXPECT_EQ(device->refs, 3u);
  EXPECT_TRUE(chain.NoExtraReferences());

  CloseNativeObjectScope(&scope);
  CloseNativeObjectScope(&scope);  // twice does nothing more
  // A zero ticket means the scope has no borrow, which is what makes the second close harmless.
  // The scope then falls back to its outer object.
  EXPECT_EQ(scope.ticket, 0u);
  EXPECT_EQ(GetScopedNativeObject(scope), chain.Outer());
  EXPECT_FALSE(HasLiveNativeBorrow(scope));
  EXPECT_EQ(device->refs, 2u);

  NativeObjectScope native_scope = OpenNativeObjectScope(device.get());
  // With no step to make there is nothing to borrow, so the ticket stays 0, yet the scope still
  // gives the object it was opened on.
  EXPECT_EQ(native_scope.ticket, 0u);
  EXPECT_EQ(GetScopedNativeObject(native_scope), device.get());
  EXPECT_FALSE(HasLiveNativeBorrow(native_scope));
  EXPECT_EQ(OpenNativeObjectScope(nullptr).native_object, nullptr);

  // A query that fails but hands a pointer back: borrowed and released at once, no step.
  FakeComObject failing;
  failing.Answer(kPrimaryWrapperIid, device.get(), FakeComObject::Mode::kFailWithResult);
  NativeObjectScope failed_scope = OpenNativeObjectScope(&failing);
  EXPECT_EQ(failed_scope.ticket, 0u);
  EXPECT_EQ(GetScopedNativeObject(failed_scope), &failing);
  EXPECT_EQ(device->refs, 2u);
}

TEST_F(ComUnwrapTest, AbandonedScopesStayOnTheOuterObjectAndBorrowNothing) {
  auto device = NativeDevice();
  // Scopes allow eight steps, one more than ResolveNativeObject, which stops at eight objects.
  // Eight wrappers therefore reach the device here but give the input back there.
  WrapperChain deep(device.get(), 9, kSecondaryWrapperIid);  // a ninth step is one too many
  WrapperChain limit(device.get(), 8, kSecondaryWrapperIid);
  FakeComObject a, b;  // a cycle
  a.Answer(kPrimaryWrapperIid, &b);
  b.Answer(kSecondaryWrapperIid, &a);

  NativeObjectScope s = OpenNativeObjectScope(limit.Outer());
  EXPECT_EQ(GetScopedNativeObject(s), device.get());
  CloseNativeObjectScope(&s);

  for (ComUnknown* outer : {static_cast<ComUnknown*>(deep.Outer()), static_cast<ComUnknown*>(&a)}) {
    s = OpenNativeObjectScope(outer);
    EXPECT_EQ(s.ticket, 0u);
    EXPECT_EQ(GetScopedNativeObject(s), outer);
    // Borrows taken on the way are dropped when the walk is abandoned, both for the overlong chain
    // and for the cycle.
    EXPECT_EQ(BorrowedReferenceCount(), 0u);
  }
  EXPECT_TRUE(deep.NoExtraReferences());
  EXPECT_TRUE(limit.NoExtraReferences());
  EXPECT_EQ(a.refs, 1u);
  EXPECT_EQ(b.refs, 1u);
}

TEST_F(ComUnwrapTest, FullListLeavesTheScopeOnTheOuterObject) {
  auto device = NativeDevice();
  WrapperChain chain(device.get(), 1, kPrimaryWrapperIid);
  std::vector<NativeObjectScope> scopes;
  // Each scope takes its own entry and reference, even though all lead to the same device, so this
  // loop fills the list exactly.
  for (uint32_t i = 0; i < kBorrowedReferenceEntries; ++i) scopes.push_back(OpenNativeObjectScope(chain.Outer()));
  EXPECT_EQ(BorrowedReferenceCount(), kBorrowedReferenceEntries);
  NativeObjectScope extra = OpenNativeObjectScope(chain.Outer());
  // A full list evicts nothing: the new scope goes without a borrow and keeps to the outer object,
  // while earlier scopes stay valid.
  EXPECT_EQ(extra.ticket, 0u);
  EXPECT_EQ(GetScopedNativeObject(extra), chain.Outer());
  EXPECT_EQ(device->refs, 2u + kBorrowedReferenceEntries);
  // Closing out of order removes exactly the scope's own borrow.
  CloseNativeObjectScope(&scopes[5]);
  EXPECT_FALSE(HasLiveNativeBorrow(scopes[5]));
  EXPECT_TRUE(HasLiveNativeBorrow(scopes[6]));
  // This closes scopes[5] a second time, which must not release another scope's reference. The
  // final count of 2 confirms it.
  for (NativeObjectScope& s : scopes) CloseNativeObjectScope(&s);
  EXPECT_EQ(device->refs, 2u);
}

TEST_F(ComUnwrapTest, MarksReleaseOnlyTheirOwnBorrowsAlsoWhenAnExceptionPasses) {
  auto device = NativeDevice();
  WrapperChain chain(device.get(), 2, kSecondaryWrapperIid);
  NativeObjectScope before = OpenNativeObjectScope(chain.Outer());  // taken outside any mark

  // The callbacks capture nothing and receive their state through a void pointer, so inputs and
  // observations travel in this struct.
  struct Body {
    WrapperChain* chain;
    NativeObjectScope inner_scope;
    uint32_t count_inside;
  } body{&chain, {}, 0};
  CallReleasingBorrows(
      [](void* c) {
        Body& b = *static_cast<Body*>(c);
        // A nested intercepted call releases its own borrow only.
        CallReleasingBorrows([](void* c2) { OpenNativeObjectScope(static_cast<Body*>(c2)->chain->Outer()); }, c);
        b.inner_scope = OpenNativeObjectScope(b.chain->Outer());
        b.count_inside = BorrowedReferenceCount();
      },
      &body);
  // The borrow from before the call and the one of inner_scope. The nested call has already
  // released its own.
  EXPECT_EQ(body.count_inside, 2u);
  EXPECT_EQ(BorrowedReferenceCount(), 1u);
  // The scope was copied out of the call but its borrow ended with the call, so it falls back to
  // the outer object and does not give a released pointer.
  EXPECT_FALSE(HasLiveNativeBorrow(body.inner_scope));
  EXPECT_EQ(GetScopedNativeObject(body.inner_scope), chain.Outer());
  EXPECT_TRUE(HasLiveNativeBorrow(before));

  // An exception through the call: the borrow it took is released on the way out.
  bool completed = GuardedInvoke([&] {
    CallReleasingBorrows(
        [](void* c) {
          OpenNativeObjectScope(static_cast<WrapperChain*>(c)->Outer());
          qvnfake::RaiseForeignFault();
        },
        &chain);
  });
  // False shows that the raise passed through CallReleasingBorrows and was not swallowed there.
  // The remaining borrow is the one taken before.
  EXPECT_FALSE(completed);
  EXPECT_EQ(BorrowedReferenceCount(), 1u);
  CloseNativeObjectScope(&before);
  EXPECT_EQ(device->refs, 2u);
  EXPECT_TRUE(chain.NoExtraReferences());
}

TEST_F(ComUnwrapTest, TicketsStartAtOneWrapPastTheLargestAndAreTakenByIndex) {
  ThreadState& state = *CurrentThreadState();
  auto device = NativeDevice();
  FakeComObject a;
  a.Answer(kPrimaryWrapperIid, device.get());
  // Puts the counter at its largest value, so the next borrow gets UINT64_MAX and the counter
  // moves on to 1. It skips 0, which marks a scope without a borrow.
  state.next_borrow_ticket = UINT64_MAX;
  BorrowScopeMark mark = TakeBorrowScopeMark();
  EXPECT_EQ(mark.ticket, UINT64_MAX);
  NativeObjectScope s = OpenNativeObjectScope(&a);
  EXPECT_EQ(s.ticket, UINT64_MAX);
  EXPECT_EQ(state.next_borrow_ticket, 1u);
  // Taking an entry removes it from the list and passes its reference to the caller, who has to
  // release it. The scope no longer finds its ticket and falls back to the outer object.
  void* taken = TakeBorrowAt(0);
  EXPECT_EQ(taken, s.native_object);
  EXPECT_EQ(TakeBorrowAt(0), nullptr);
  EXPECT_EQ(GetScopedNativeObject(s), &a);
  static_cast<ComUnknown*>(taken)->Release();

  state.next_borrow_ticket = 0;
  // A stored counter of 0 is read as 1, so a mark taken before the first borrow is not mistaken
  // for the zero mark.
  EXPECT_EQ(TakeBorrowScopeMark().ticket, 1u);
  ReleaseBorrowsSinceMark(BorrowScopeMark{0, 0});  // a zero mark does nothing
  ReleaseBorrow(0);
}

}  // namespace
}  // namespace qvn
