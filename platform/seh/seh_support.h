// The two support routines for code that must survive structured exceptions, which g++ cannot
// catch (no __try, catch (...) ignores them, and destructors of g++ frames do not run when one
// unwinds through them):
//
//  - GuardedCall runs a function and catches every structured exception raised inside it,
//    reporting the exception code. A C++ exception that leaves the function is caught as well,
//    by an ordinary catch (...) just inside the guard: destructors between the throw and the
//    guard run, the exception object is freed, and the call reports kCppExceptionCode (the code
//    a g++ throw raises on this target). Nothing is ever rethrown past the guard, so a C++
//    exception never unwinds into foreign frames that called us. After a caught stack overflow
//    the thread's stack guard page is put back, so a second overflow is caught again. The first
//    guarded call on a thread raises the thread's stack guarantee to 64 KiB, so that an overflow
//    leaves room for the unwind.
//  - CallWithCleanup runs a function, then a cleanup; the cleanup also runs while any
//    structured exception or C++ exception unwinds through the call, and the exception then
//    continues outward. Use it for whatever must be undone when a foreign exception passes
//    (a lock, a per-thread depth, a borrowed reference): RAII does not run then.
//
// Platform-neutral declarations. In native builds (tests of portable logic) only C++ exceptions
// exist, and both routines handle just those.
#pragma once

#include <cstdint>
#include <type_traits>

namespace qvn {

// The exception code of a g++ throw on x86-64 Windows ("GCC" with a space, 0x20474343).
constexpr uint32_t kCppExceptionCode = 0x20474343;
constexpr uint32_t kStackOverflowCode = 0xC00000FD;
constexpr uint32_t kAccessViolationCode = 0xC0000005;

struct SehFault {
  uint32_t code = 0;        // the exception code
  void* address = nullptr;  // where it was raised (null for a C++ exception)
};

using SehBody = void (*)(void* context);

// Runs body(context). Returns true when it returned normally (then *fault is cleared); false
// when an exception was caught (then *fault describes it). `fault` may be null.
bool GuardedCall(SehBody body, void* context, SehFault* fault);

// Runs body(context), then cleanup(context). The cleanup runs exactly once: after a normal
// return, or during the unwind of an exception passing through (then the exception goes on).
// During an unwind the cleanup runs on the unwinder's stack: keep it small, make it not raise.
#if defined(_WIN32)
}  // namespace qvn
extern "C" void qvn_seh_call_with_cleanup(qvn::SehBody body, qvn::SehBody cleanup, void* context);
namespace qvn {
inline void CallWithCleanup(SehBody body, SehBody cleanup, void* context) {
  qvn_seh_call_with_cleanup(body, cleanup, context);
}
#else
void CallWithCleanup(SehBody body, SehBody cleanup, void* context);
#endif

#if defined(_WIN32)
// The guarded call of one virtual method of a foreign object, made without the function and
// context indirections of GuardedCall (a parameter object is called hundreds of times per frame,
// and the guard itself then costs more than the call): calls entry `slot` of the object's virtual
// table with (object, a1, a2), a2 passed both as the third integer argument and as the third
// floating-point one (so a float or a double argument in that place arrives too; give its bits
// zero-extended). The read of the table is inside the guard. Catches what GuardedCall catches,
// with the same codes (a C++ exception is stopped by an ordinary catch just outside the guard
// frame and reported as kCppExceptionCode), and puts the stack's guard page back after an
// overflow. Returns true with the method's 32-bit result in *result (any value for a method that
// returns nothing) when it returned; false with *fault filled (when non-null) when an exception
// was caught.
bool GuardedSlotCall(const void* object, uint32_t slot, uintptr_t a1, uintptr_t a2, uint32_t* result,
                     SehFault* fault);
#endif

// Makes sure the calling thread's stack has a guard page above a guaranteed region of at least
// 64 KiB (putting the guard page back after a stack overflow was handled); true when one is in
// place afterwards. GuardedCall calls it itself.
bool RestoreStackGuardPage();

// Lambda forms of the two routines.
template <typename Fn>
bool GuardedInvoke(Fn&& fn, SehFault* fault = nullptr) {
  using F = std::remove_reference_t<Fn>;
  return GuardedCall([](void* c) { (*static_cast<F*>(c))(); }, const_cast<void*>(static_cast<const void*>(&fn)),
                     fault);
}

template <typename Body, typename Cleanup>
void InvokeWithCleanup(Body&& body, Cleanup&& cleanup) {
  struct Pair {
    std::remove_reference_t<Body>* body;
    std::remove_reference_t<Cleanup>* cleanup;
  } pair{&body, &cleanup};
  CallWithCleanup([](void* c) { (*static_cast<Pair*>(c)->body)(); },
                  [](void* c) { (*static_cast<Pair*>(c)->cleanup)(); }, &pair);
}

}  // namespace qvn
