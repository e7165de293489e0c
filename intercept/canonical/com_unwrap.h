// Finding the native object behind the wrapper layers that sit between a game and Direct3D
// (Streamline's proxies, the host's own objects, other add-ons), comparing COM identities through
// those layers, and the per-thread list of references that unwrapping borrows while an
// intercepted call runs.
//
// Three mechanisms reveal an inner object, tried in this order at every level: a QueryInterface
// for kPrimaryWrapperIid, Streamline's native-interface getter (when published), and a
// QueryInterface for kSecondaryWrapperIid. The first two are "the Streamline path".
//
// Every foreign call (QueryInterface, Release, the getter) runs inside a guarded call: an object
// that raises is treated as not answering, and a reference it handed back before raising is
// released. Nothing here fails its caller.
//
// Borrowed references: a hook thunk takes a BorrowScopeMark on entry and releases everything
// borrowed since then on every exit, normal or by exception (CallReleasingBorrows does both with
// the cleanup support routine, because C++ destructors do not run while a structured exception
// unwinds). Code inside opens and closes NativeObjectScopes as it needs native objects.
//
// Platform-neutral: COM objects are reached through ComUnknown, which has the IUnknown layout.
#pragma once

#include <atomic>
#include <cstdint>

#include "intercept/thread/thread_state.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// The Windows GUID layout, with the interface ids of platform/d3d12 (d3d12::kIid...).
using ComGuid = d3d12::InterfaceId;

// The IUnknown interface: three virtual slots, no virtual destructor, so the vtable matches a
// real COM object's.
struct ComUnknown {
  virtual int32_t QueryInterface(const ComGuid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

// {ADEC44E2-61F0-45C3-AD9F-1B37379284FF}: answered by a wrapper with the object it wraps.
constexpr ComGuid kPrimaryWrapperIid = {0xADEC44E2, 0x61F0, 0x45C3, {0xAD, 0x9F, 0x1B, 0x37, 0x37, 0x92, 0x84, 0xFF}};
// {7F2C9A11-3B4E-4D6A-812F-5E9CD37A1B42}: the second wrapper interface, also the only one used to
// compare identities.
constexpr ComGuid kSecondaryWrapperIid = {0x7F2C9A11, 0x3B4E, 0x4D6A, {0x81, 0x2F, 0x5E, 0x9C, 0xD3, 0x7A, 0x1B, 0x42}};

// slGetNativeInterface(proxy, &base): returns the base object AddRef'd (the input itself, also
// AddRef'd, when it is no proxy); 0 on success.
using NativeInterfaceGetter = int32_t (*)(void* proxy, void** base);

// A local copy of the published Streamline native-interface record.
struct StreamlineNativeInterface {
  NativeInterfaceGetter get_native_interface;  // the record counts as present when non-null
  void* upgrade_interface;                     // slUpgradeInterface
  void* set_d3d_device;                        // slSetD3DDevice
};

// The process-wide record, published once Streamline's interposer has been proven.
void PublishStreamlineNativeInterface(const StreamlineNativeInterface& record);
// Reads the three pointers atomically into a copy.
StreamlineNativeInterface ReadStreamlineNativeInterface();

bool HasStreamlineNativeInterface(const StreamlineNativeInterface& record);

// UnwrapKind.
constexpr int32_t kUnwrapNullInput = 1;
constexpr int32_t kUnwrapNoInterface = 3;      // the final object does not answer the requested interface
constexpr int32_t kUnwrapStreamlinePath = 4;   // a step went through the primary IID or the getter
constexpr int32_t kUnwrapSecondaryPath = 6;    // every step went through the secondary IID
constexpr int32_t kUnwrapNoStep = 7;           // native input, or a cycle / too deep: the input

// At most this many objects (the input included) are examined by ResolveNativeObject.
constexpr uint32_t kUnwrapMaxObjects = 8;
// At most this many unwrap steps are taken by a native-object scope.
constexpr uint32_t kScopeMaxSteps = 8;

struct UnwrapResult {
  int32_t kind;
  void* final_interface;        // one reference owned by the result; null for kinds 1 and 3
  const void* input_identity;   // IUnknown identity of the input (no reference)
  const void* final_identity;   // IUnknown identity of the final object (no reference)
  int32_t getter_code;          // last native-interface getter code; -1 when not called
};

struct WeakUnwrapResult {
  int32_t kind;
  const void* input_identity;
  const void* final_identity;
  void* final_interface;        // no reference held
  int32_t getter_code;
};

// The caller releases result.final_interface.
UnwrapResult ResolveNativeObject(const StreamlineNativeInterface& record, void* object, const ComGuid& iid);
// The same with the final reference released: the pointers stay valid while the caller holds
// the input.
WeakUnwrapResult ResolveNativeObjectWeak(const StreamlineNativeInterface& record, void* object, const ComGuid& iid);

UnwrapResult InitUnwrapResult(int32_t kind, void* object);
UnwrapResult CompleteUnwrapResult(int32_t kind, void* input, void* final_object, const ComGuid& iid,
                                  int32_t getter_code);

// Releases one reference inside the guarded call (a Release that raises counts as done); null
// does nothing.
void ReleaseComReference(void* object);

// False for a null object or out pointer; *out is null on every failure (a partial result is
// released, also one stored before QueryInterface raised); an exception inside QueryInterface
// counts as failure.
bool QueryInterfaceOrNull(void* object, const ComGuid& iid, void** out);
// Clears *out, sets *code to -1, calls the getter and stores its code; false (*out null) when
// the call raised (an object it stored before raising is released).
bool CallNativeInterfaceGetter(NativeInterfaceGetter getter, void* object, void** out, int32_t* code);

bool IsSameComIdentity(void* a, void* b);
// Same identity directly, or after unwrapping either or both once through kSecondaryWrapperIid.
bool IsSameUnderlyingObject(void* a, void* b);

// ---- Borrowed references (the calling thread's list in ThreadState) ----

struct BorrowScopeMark {
  uint64_t ticket;  // the next ticket when the mark was taken
  uint32_t count;   // the list's count then
};

struct BorrowStep {
  void* object;
  uint64_t ticket;
};

struct NativeObjectScope {
  void* outer_object;
  void* native_object;  // the outer object when nothing was unwrapped
  uint64_t ticket;      // 0 when the scope borrows nothing
};

NativeObjectScope OpenNativeObjectScope(void* object);
void* GetScopedNativeObject(const NativeObjectScope& scope);
bool HasLiveNativeBorrow(const NativeObjectScope& scope);
void CloseNativeObjectScope(NativeObjectScope* scope);

// One scoped step: 1 with *out filled (a new object, borrowed), 0 (native), 2 (cycle, bad
// argument or a full list).
int32_t UnwrapOneLevelScoped(void* object, void* const* seen, uint32_t seen_count, BorrowStep* out);

BorrowScopeMark TakeBorrowScopeMark();
// The same on `state`, the calling thread's block, for a caller that holds it already.
inline BorrowScopeMark TakeBorrowScopeMark(ThreadState* state) {
  if (state->next_borrow_ticket == 0) state->next_borrow_ticket = 1;
  return BorrowScopeMark{state->next_borrow_ticket, state->borrowed_reference_count};
}
void ReleaseBorrowsSinceMark(const BorrowScopeMark& mark);
void ReleaseBorrow(uint64_t ticket);
void ReleaseBorrowRange(BorrowStep* steps, uint32_t n);
// Removes entry `index` and hands its reference to the caller; null beyond the count.
void* TakeBorrowAt(uint32_t index);

// Live borrows of the calling thread.
uint32_t BorrowedReferenceCount();

// Runs body(context) between a mark and the release of every borrow taken since it; the release
// also runs while an exception (structured or C++) unwinds through the call.
void CallReleasingBorrows(SehBody body, void* context);

}  // namespace qvn
