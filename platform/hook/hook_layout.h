// Byte-level layout of the hook engine's patches and trampolines. Platform-neutral: these
// functions only read and write the buffers they are given, so the engine's Windows side does
// nothing but find memory, change page protection and move threads.
//
// A hooked function starts with a 5-byte `jmp rel32` to a relay. Relay and trampoline share one
// slot of trampoline memory placed within +-2 GB of the function:
//
//   slot + 0:   jmp qword [rip+0] ; <detour, 8 bytes>    the relay (reaches the detour anywhere)
//   slot + 16:  the function's first whole instructions, relocated, then a jump back to the rest
//               of the function: the trampoline, through which the genuine function is called.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x64/prologue_relocator.h"

namespace qvn::hook {

// Win32 result codes the engine returns (0 is success).
inline constexpr long kErrorInvalidHandle = 6;         // ERROR_INVALID_HANDLE
inline constexpr long kErrorNotEnoughMemory = 8;       // ERROR_NOT_ENOUGH_MEMORY
inline constexpr long kErrorInvalidBlock = 9;          // ERROR_INVALID_BLOCK: function too short to patch
inline constexpr long kErrorInvalidData = 13;          // ERROR_INVALID_DATA: prologue cannot be moved
inline constexpr long kErrorGenFailure = 31;           // ERROR_GEN_FAILURE
inline constexpr long kErrorInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
inline constexpr long kErrorInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr long kErrorInvalidAddress = 487;      // ERROR_INVALID_ADDRESS
inline constexpr long kErrorInvalidOperation = 4317;   // ERROR_INVALID_OPERATION

inline constexpr size_t kPatchBytes = 5;
inline constexpr size_t kSlotBytes = 256;
inline constexpr size_t kRelayBytes = 16;
inline constexpr size_t kTrampolineOffset = kRelayBytes;
inline constexpr size_t kTrampolineCapacity = kSlotBytes - kRelayBytes;
// Bytes read from a target to relocate its prologue (more than any prologue of kPatchBytes needs).
inline constexpr size_t kPrologueReadBytes = 32;

// Win32 code for a relocation refusal: too short 9, undecodable or unmovable 13, a RIP-relative
// operand out of reach 487, anything else 31.
long RelocateStatusToResult(x64::RelocateStatus status);

// Fills the slot (kSlotBytes at `slot`, which runs at `slot_address`) with the relay to `detour`
// and the relocated prologue of the function at `source_address` (`available` readable bytes at
// `source`). Returns 0 or the refusal's code; on a refusal `slot` is left as it was.
long BuildTrampolineSlot(const uint8_t* source, size_t available, uint64_t source_address, uint64_t detour,
                         uint8_t* slot, uint64_t slot_address, x64::RelocatedPrologue* prologue);

// The `jmp rel32` from `target` to `relay`; false when the relay is beyond reach.
bool EncodePatch(uint64_t target, uint64_t relay, uint8_t out[kPatchBytes]);

enum class IpPlacement : uint8_t {
  kOutside,     // not in the moved bytes: the thread stays where it is
  kMoved,       // at the start of a moved instruction: *moved_ip is its copy in the trampoline
  kUnmappable,  // inside the moved bytes but not at an instruction start
};
// Where a thread whose instruction pointer is `ip` must continue once the function at
// `source_address` is patched and its prologue runs from `code_address`.
IpPlacement PlaceInstructionPointer(const x64::RelocatedPrologue& prologue, uint64_t source_address,
                                    uint64_t code_address, uint64_t ip, uint64_t* moved_ip);

// A jump stub: a function whose first instruction only jumps elsewhere. The engine hooks the
// code a stub leads to, so that callers reaching that code directly are hooked as well.
enum class StubKind : uint8_t {
  kNone,
  kShort,     // jmp rel8: *destination is the target address
  kNear,      // jmp rel32: *destination is the target address
  kIndirect,  // jmp qword [rip+disp32] (with or without REX.W): *destination is the pointer's address
};
StubKind DecodeJumpStub(const uint8_t* code, size_t available, uint64_t address, uint64_t* destination);

// What the engine finds out about where a leading jump goes.
struct JumpDestinationFacts {
  bool same_image = false;       // the destination lies in the loaded image that holds the jump
  bool starts_function = false;  // that image's unwind table lists a function beginning there
  bool is_long_jump = false;     // the destination itself begins with jmp rel32 or jmp [rip+x]
};

// Whether a function's leading jump is a stub to follow. A stub leaves the function; a jump that
// may land inside it (a loop entered at its check, a jump over the loop body) is the function's
// own first instruction and must be hooked where it stands: followed, the hook would sit on code
// that runs once per iteration, or on a loop head that later bytes jump back to.
//  - jmp [rip+x] (an import or dispatch stub): followed.
//  - jmp rel32: followed when it leaves the image, or lands on the start of a function the
//    image's unwind table lists, or on another long jump (a chain of stubs). Otherwise it is
//    relocated like any other branch (it fills the patch's 5 bytes by itself).
//  - jmp rel8: followed only backwards onto a long jump (the hot-patch form: a two-byte jump at
//    the entry back to a long jump in the padding before the function). Otherwise it stays,
//    and a function that begins with it is too short to patch (9): the bytes after the two-byte
//    jump are reached by other branches of the function.
bool IsStubToFollow(StubKind kind, uint64_t address, uint64_t destination, const JumpDestinationFacts& facts);

}  // namespace qvn::hook
