/*
 * Follows a COM object through its wrapper layers to the innermost object by querying two wrapper
 * IIDs and, when one is published, calling a native-interface getter. Calls into the objects and
 * the getter run inside GuardedInvoke, so one that raises counts as a failed step.
 * ResolveNativeObject hands its caller a counted reference. The scoped functions instead record
 * references in the current thread state's borrow list, each under a ticket, and release them by
 * ticket or by mark. A ticket that has left the list is simply not found, so a scope falls back to
 * its outer object.
 */
#include "intercept/canonical/com_unwrap.h"

#include <cstring>
#include <initializer_list>

namespace qvn {

namespace {

// Three separate atomics, not one snapshot. The getter is stored last and loaded first, so a
// reader that sees a getter sees the other two values from the same publication or a later one.
std::atomic<NativeInterfaceGetter> g_sl_get_native_interface{nullptr};
std::atomic<void*> g_sl_upgrade_interface{nullptr};
std::atomic<void*> g_sl_set_d3d_device{nullptr};

ComUnknown* AsCom(void* object) { return static_cast<ComUnknown*>(object); }

void ReleaseObject(void* object) { ReleaseComReference(object); }

// One foreign QueryInterface inside a guarded call. Returns true when it returned a success code
// without raising; *out is whatever the object stored, also when it raised afterwards (the
// caller releases a pointer handed back with a failure, so its reference is not lost).
bool GuardedQueryInterface(void* object, const ComGuid& iid, void** out) {
  *out = nullptr;
  struct Call {
    void* object;
    const ComGuid* iid;
    void* result;
    int32_t hr;
  } call{object, &iid, nullptr, -1};
  // Arguments and results live in one struct outside the lambda, so a pointer stored before a
  // raise can still be read here and released by the caller.
  const bool returned =
      GuardedInvoke([&call] { call.hr = AsCom(call.object)->QueryInterface(*call.iid, &call.result); });
  *out = call.result;
  return returned && call.hr >= 0;
}

}  // namespace

void ReleaseComReference(void* object) {
  if (object == nullptr) return;
  // Whether the release raised is ignored; the caller must treat its reference as gone either way.
  GuardedInvoke([object] { AsCom(object)->Release(); });
}

void PublishStreamlineNativeInterface(const StreamlineNativeInterface& record) {
  g_sl_upgrade_interface.store(record.upgrade_interface);
  g_sl_set_d3d_device.store(record.set_d3d_device);
  g_sl_get_native_interface.store(record.get_native_interface);
}

StreamlineNativeInterface ReadStreamlineNativeInterface() {
  return StreamlineNativeInterface{g_sl_get_native_interface.load(), g_sl_upgrade_interface.load(),
                                   g_sl_set_d3d_device.load()};
}

bool HasStreamlineNativeInterface(const StreamlineNativeInterface& record) {
  return record.get_native_interface != nullptr;
}

// On true the caller owns one reference in *out. A success code with a null pointer counts as
// failure, so true guarantees a non-null result.
bool QueryInterfaceOrNull(void* object, const ComGuid& iid, void** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (object == nullptr) return false;
  void* result = nullptr;
  if (GuardedQueryInterface(object, iid, &result) && result != nullptr) {
    *out = result;
    return true;
  }
  ReleaseObject(result);
  return false;
}

// True means only that the getter came back: *code may still be a failure and *out null, so
// callers check both. They also own whatever lands in *out, even with a failure code.
bool CallNativeInterfaceGetter(NativeInterfaceGetter getter, void* object, void** out, int32_t* code) {
  if (out != nullptr) *out = nullptr;
  if (code != nullptr) *code = -1;
  if (getter == nullptr || out == nullptr) return false;
  struct Call {
    NativeInterfaceGetter getter;
    void* object;
    void* result;
    int32_t code;
  } call{getter, object, nullptr, -1};
  if (!GuardedInvoke([&call] { call.code = call.getter(call.object, &call.result); })) {
    // The getter AddRefs what it hands back: a pointer stored before it raised is released.
    ReleaseObject(call.result);
    return false;
  }
  *out = call.result;
  if (code != nullptr) *code = call.code;
  return true;
}

UnwrapResult InitUnwrapResult(int32_t kind, void* object) {
  UnwrapResult result{kind, nullptr, nullptr, nullptr, -1};
  void* identity = nullptr;
  if (QueryInterfaceOrNull(object, d3d12::kIidUnknown, &identity)) {
    // The identity is kept as a bare address for comparison; its reference is dropped at once and
    // the pointer must not be called through.
    result.input_identity = identity;
    ReleaseObject(identity);
  }
  return result;
}

// final_interface carries a reference the caller must release; the two identities carry none. When
// the final object lacks the requested interface, the kind passed in is replaced by
// kUnwrapNoInterface and both final pointers stay null.
UnwrapResult CompleteUnwrapResult(int32_t kind, void* input, void* final_object, const ComGuid& iid,
                                  int32_t getter_code) {
  UnwrapResult result = InitUnwrapResult(kind, input);
  result.getter_code = getter_code;
  void* final_interface = nullptr;
  if (!QueryInterfaceOrNull(final_object, iid, &final_interface)) {
    result.kind = kUnwrapNoInterface;
    return result;
  }
  result.final_interface = final_interface;
  void* identity = nullptr;
  if (QueryInterfaceOrNull(final_interface, d3d12::kIidUnknown, &identity)) {
    result.final_identity = identity;
    ReleaseObject(identity);
  }
  return result;
}

// Each round tries the primary IID, then the getter, then the secondary IID, and takes the first
// that yields a different object. If A answers only the secondary IID with B and B answers
// nothing, the second round ends the walk at B with kUnwrapSecondaryPath.
UnwrapResult ResolveNativeObject(const StreamlineNativeInterface& record, void* object, const ComGuid& iid) {
  if (object == nullptr) return InitUnwrapResult(kUnwrapNullInput, nullptr);

  void* current = object;
  bool holding = false;  // a reference is held on `current` (never on the input)
  int32_t kind = kUnwrapNoStep;
  int32_t getter_code = -1;
  void* seen[kUnwrapMaxObjects];
  uint32_t seen_count = 0;

  for (;;) {
    bool repeated = false;
    for (uint32_t i = 0; i < seen_count; ++i) repeated |= seen[i] == current;
    // A cycle or too long a chain discards the whole walk and reports the input itself as
    // unwrapped by no step. Testing before the store below also keeps seen within its bounds.
    if (repeated || seen_count == kUnwrapMaxObjects) {
      if (holding) ReleaseObject(current);
      return CompleteUnwrapResult(kUnwrapNoStep, object, object, iid, getter_code);
    }
    seen[seen_count++] = current;

    void* next = nullptr;
    int32_t next_kind = 0;
    void* candidate = nullptr;
    if (QueryInterfaceOrNull(current, kPrimaryWrapperIid, &candidate)) {
      // An object that answers with itself is no step, but the query still added a reference,
      // which has to be given back.
      if (candidate != current) {
        next = candidate;
        next_kind = kUnwrapStreamlinePath;
      } else {
        ReleaseObject(candidate);
      }
    }
    if (next == nullptr && record.get_native_interface != nullptr) {
      int32_t code = -1;
      candidate = nullptr;
      CallNativeInterfaceGetter(record.get_native_interface, current, &candidate, &code);
      // Holds the code of the latest getter call, even when that call gave no step and the
      // secondary IID supplied the next object.
      getter_code = code;
      if (code == 0 && candidate != nullptr && candidate != current) {
        next = candidate;
        next_kind = kUnwrapStreamlinePath;
      } else {
        ReleaseObject(candidate);  // the getter AddRefs whatever it returns
      }
    }
    if (next == nullptr && QueryInterfaceOrNull(current, kSecondaryWrapperIid, &candidate)) {
      if (candidate != current) {
        next = candidate;
        // Once a step went through the Streamline path, later secondary steps keep that kind, so
        // the result tells whether that path was used anywhere in the chain.
        next_kind = kind == kUnwrapStreamlinePath ? kUnwrapStreamlinePath : kUnwrapSecondaryPath;
      } else {
        ReleaseObject(candidate);
      }
    }
    if (next == nullptr) break;
    // Dropped only now that next holds its own reference. On the first step nothing is held,
    // because the input's reference belongs to the caller.
    if (holding) ReleaseObject(current);
    current = next;
    holding = true;
    kind = next_kind;
  }

  // Must run before the release below: it takes its own reference on the interface while current
  // is still held.
  UnwrapResult result = CompleteUnwrapResult(kind, object, current, iid, getter_code);
  if (holding) ReleaseObject(current);
  return result;
}

// Same walk, but the interface reference is given back, so the returned pointers are fit for
// comparing and may dangle unless something else keeps the object alive.
WeakUnwrapResult ResolveNativeObjectWeak(const StreamlineNativeInterface& record, void* object, const ComGuid& iid) {
  UnwrapResult strong = ResolveNativeObject(record, object, iid);
  ReleaseObject(strong.final_interface);
  return WeakUnwrapResult{strong.kind, strong.input_identity, strong.final_identity, strong.final_interface,
                          strong.getter_code};
}

bool IsSameComIdentity(void* a, void* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  void* ua = nullptr;
  void* ub = nullptr;
  QueryInterfaceOrNull(a, d3d12::kIidUnknown, &ua);
  QueryInterfaceOrNull(b, d3d12::kIidUnknown, &ub);
  // COM gives one IUnknown pointer per object, so equal pointers mean the same object. Both
  // references are held across the comparison so neither address can be reused; two failed queries
  // do not count as a match.
  const bool same = ua != nullptr && ub != nullptr && ua == ub;
  ReleaseObject(ua);
  ReleaseObject(ub);
  return same;
}

// Looks through one layer of the secondary IID only. For a wrapper W of N, W against N matches
// through inner_a, and two wrappers of N match through the last comparison. A failed query leaves
// null, which never matches.
bool IsSameUnderlyingObject(void* a, void* b) {
  if (IsSameComIdentity(a, b)) return true;
  if (a == nullptr || b == nullptr) return false;
  void* inner_a = nullptr;
  void* inner_b = nullptr;
  QueryInterfaceOrNull(a, kSecondaryWrapperIid, &inner_a);
  QueryInterfaceOrNull(b, kSecondaryWrapperIid, &inner_b);
  const bool same = IsSameComIdentity(inner_a, b) || IsSameComIdentity(a, inner_b) ||
                    IsSameComIdentity(inner_a, inner_b);
  ReleaseObject(inner_a);
  ReleaseObject(inner_b);
  return same;
}

// ---- Borrowed references ----

namespace {

ThreadState& List() { return *CurrentThreadState(); }

uint64_t NextTicket(ThreadState& state) {
  // Ticket 0 means no borrow, so a zero-filled state starts at 1 and the counter wraps from
  // UINT64_MAX to 1. Tickets are counted per thread state and mean nothing in another one.
  if (state.next_borrow_ticket == 0) state.next_borrow_ticket = 1;
  const uint64_t ticket = state.next_borrow_ticket;
  state.next_borrow_ticket = ticket == UINT64_MAX ? 1 : ticket + 1;
  return ticket;
}

// Appends {ticket, object}; the caller made sure there is room.
uint64_t RegisterBorrow(void* object) {
  ThreadState& state = List();
  const uint64_t ticket = NextTicket(state);
  // The entry takes over the caller's reference; no AddRef is made.
  state.borrowed_references[state.borrowed_reference_count] =
      BorrowedReferenceEntry{ticket, reinterpret_cast<IUnknown*>(object)};
  ++state.borrowed_reference_count;
  return ticket;
}

int32_t FindNewest(const ThreadState& state, uint64_t ticket) {
  for (uint32_t i = state.borrowed_reference_count; i-- > 0;)
    if (state.borrowed_references[i].ticket == ticket) return static_cast<int32_t>(i);
  return -1;
}

// Closes the gap by shifting, so entries stay in the order they were borrowed: removing index 1
// from A, B, C leaves A, C and a cleared slot. The reference passes to the caller.
void* RemoveAt(ThreadState& state, uint32_t index) {
  void* object = state.borrowed_references[index].object;
  for (uint32_t i = index + 1; i < state.borrowed_reference_count; ++i)
    state.borrowed_references[i - 1] = state.borrowed_references[i];
  --state.borrowed_reference_count;
  state.borrowed_references[state.borrowed_reference_count] = BorrowedReferenceEntry{0, nullptr};
  return object;
}

bool IsBorrowLive(uint64_t ticket) { return ticket != 0 && FindNewest(List(), ticket) >= 0; }

}  // namespace

uint32_t BorrowedReferenceCount() { return List().borrowed_reference_count; }

BorrowScopeMark TakeBorrowScopeMark() { return TakeBorrowScopeMark(CurrentThreadState()); }

// Releases borrows newest first while their ticket is at or above the mark: with mark 5 and
// tickets 3, 5, 6 it releases 6, then 5, and keeps 3.
void ReleaseBorrowsSinceMark(const BorrowScopeMark& mark) {
  if (mark.ticket == 0) return;
  ThreadState& state = List();
  for (;;) {
    // The search restarts from the end after each release, since a release that re-enters may have
    // changed the list and made an old index wrong.
    int32_t found = -1;
    for (uint32_t i = state.borrowed_reference_count; i-- > 0;) {
      if (state.borrowed_references[i].ticket >= mark.ticket) {
        found = static_cast<int32_t>(i);
        break;
      }
    }
    if (found < 0) return;
    // Out of the list before the release, so a release that re-enters sees a consistent list.
    ReleaseObject(RemoveAt(state, static_cast<uint32_t>(found)));
  }
}

// A ticket no longer in the list is ignored, so releasing the same borrow twice does nothing the
// second time.
void ReleaseBorrow(uint64_t ticket) {
  if (ticket == 0) return;
  ThreadState& state = List();
  const int32_t index = FindNewest(state, ticket);
  if (index >= 0) ReleaseObject(RemoveAt(state, static_cast<uint32_t>(index)));
}

// The caller takes over the reference and must release it. Later entries move down one index.
void* TakeBorrowAt(uint32_t index) {
  ThreadState& state = List();
  if (index >= state.borrowed_reference_count) return nullptr;
  return RemoveAt(state, index);
}

void ReleaseBorrowRange(BorrowStep* steps, uint32_t n) {
  if (steps == nullptr) return;
  for (uint32_t i = n; i-- > 0;) {
    ReleaseBorrow(steps[i].ticket);
    steps[i] = BorrowStep{nullptr, 0};
  }
}

// Returns 1 with a borrowed step in *out, 0 when neither IID gave a usable object, and 2 for a
// null argument, a full list or only repeated objects. The caller puts object itself in seen, or a
// self-answer would count as a step.
int32_t UnwrapOneLevelScoped(void* object, void* const* seen, uint32_t seen_count, BorrowStep* out) {
  if (object == nullptr || out == nullptr) return 2;
  bool cycle = false;
  for (const ComGuid* iid : {&kPrimaryWrapperIid, &kSecondaryWrapperIid}) {
    void* result = nullptr;
    const bool ok = GuardedQueryInterface(object, *iid, &result);
    if (result == nullptr) continue;
    // RegisterBorrow does not check for room, so this must come first. No entry owns the reference
    // yet, so it is released directly.
    if (List().borrowed_reference_count >= kBorrowedReferenceEntries) {
      ReleaseObject(result);
      return 2;
    }
    const uint64_t ticket = RegisterBorrow(result);
    if (!ok) {
      ReleaseBorrow(ticket);
      continue;
    }
    bool repeated = false;
    for (uint32_t i = 0; i < seen_count; ++i) repeated |= seen[i] == result;
    if (!repeated) {
      *out = BorrowStep{result, ticket};
      return 1;
    }
    ReleaseBorrow(ticket);
    cycle = true;
  }
  return cycle ? 2 : 0;
}

// Keeps only the innermost borrow. For A wrapping B wrapping C, B is released and the scope holds
// A, C and C's ticket. Any failure releases every step and returns the outer object with ticket 0.
NativeObjectScope OpenNativeObjectScope(void* object) {
  NativeObjectScope scope{object, object, 0};
  if (object == nullptr) return scope;
  void* seen[kScopeMaxSteps + 1] = {object};
  uint32_t seen_count = 1;
  BorrowStep steps[kScopeMaxSteps] = {};
  uint32_t step_count = 0;
  void* current = object;
  for (;;) {
    BorrowStep step{nullptr, 0};
    const int32_t r = UnwrapOneLevelScoped(current, seen, seen_count, &step);
    if (r == 0) {
      if (step_count == 0) return scope;
      const BorrowStep native = steps[step_count - 1];
      ReleaseBorrowRange(steps, step_count - 1);
      return NativeObjectScope{object, native.object, native.ticket};
    }
    if (r != 1 || step_count == kScopeMaxSteps) {
      // This step was borrowed but never stored in steps, so the range release below would miss
      // it.
      if (r == 1) ReleaseBorrow(step.ticket);
      ReleaseBorrowRange(steps, step_count);
      return scope;
    }
    steps[step_count++] = step;
    seen[seen_count++] = step.object;
    current = step.object;
  }
}

// The ticket is checked on each call because a mark release may have ended the borrow already. The
// returned pointer carries no added reference.
void* GetScopedNativeObject(const NativeObjectScope& scope) {
  return IsBorrowLive(scope.ticket) ? scope.native_object : scope.outer_object;
}

bool HasLiveNativeBorrow(const NativeObjectScope& scope) {
  return IsBorrowLive(scope.ticket) && scope.native_object != scope.outer_object;
}

void CloseNativeObjectScope(NativeObjectScope* scope) {
  if (scope == nullptr) return;
  ReleaseBorrow(scope->ticket);
  scope->ticket = 0;
}

void CallReleasingBorrows(SehBody body, void* context) {
  // The mark is taken before the body runs, so cleanup releases what the body left borrowed and
  // keeps earlier borrows. The callbacks capture nothing and get everything through this frame.
  struct Frame {
    SehBody body;
    void* context;
    BorrowScopeMark mark;
  } frame{body, context, TakeBorrowScopeMark()};
  CallWithCleanup([](void* f) { static_cast<Frame*>(f)->body(static_cast<Frame*>(f)->context); },
                  [](void* f) { ReleaseBorrowsSinceMark(static_cast<Frame*>(f)->mark); }, &frame);
}

}  // namespace qvn
