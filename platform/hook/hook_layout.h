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
inline constexpr long kErrorNotSupported = 50;         // ERROR_NOT_SUPPORTED: code branches into the patch
inline constexpr long kErrorInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
inline constexpr long kErrorInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr long kErrorInvalidAddress = 487;      // ERROR_INVALID_ADDRESS
inline constexpr long kErrorRetry = 1237;              // ERROR_RETRY: a thread would return into the patch
inline constexpr long kErrorInvalidOperation = 4317;   // ERROR_INVALID_OPERATION

// What an engine result means, for log lines ("ok", "function too short for the patch", ...);
// "system error" for codes the engine only passes on from the system.
const char* ResultName(long code);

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
  bool jump_in_image = false;    // the jump lies in a loaded image
  bool other_image = false;      // the destination lies in a loaded image other than the jump's
  bool is_long_jump = false;     // the destination itself begins with jmp rel32 or jmp [rip+x]
};

// Whether a function's leading jump is a stub to follow. A stub leaves the function; a jump that
// may land inside it (a loop entered at its check, a jump over the loop body, a loop head that is
// itself a long jump) is the function's own first instruction and must be hooked where it
// stands: followed, the hook would sit on code that runs once per iteration.
//  - jmp [rip+x] (an import or dispatch stub): followed.
//  - jmp rel32: followed only when it lies in an image and leads to a stub (jmp rel32 or
//    jmp [rip+x]) in another loaded image. Anything else - a jump within its own image, onto a
//    long jump of the same function or image, or a jump in memory outside any image (where
//    nothing tells where the function ends) - is relocated like any other branch (it fills the
//    patch's 5 bytes by itself).
//  - jmp rel8: followed only backwards onto a long jump (the hot-patch form: a two-byte jump at
//    the entry back to a long jump in the padding before the function). Otherwise it stays,
//    and a function that begins with it is too short to patch (9): the bytes after the two-byte
//    jump are reached by other branches of the function.
bool IsStubToFollow(StubKind kind, uint64_t address, uint64_t destination, const JumpDestinationFacts& facts);

// Bytes after a function's entry searched for branches back into its patch.
inline constexpr size_t kBranchScanBytes = 4096;

// Whether the function at `address` (`available` readable bytes at `code`) branches back into the
// `patched_length` bytes its patch overwrites, from code after them: a jmp, jcc, loop or jrcxz to
// any of those bytes, or a call to any but the first (a call of the entry is a call, and runs
// the detour as it should). Such a target cannot be hooked: a branch to the entry would run the
// detour once per loop iteration, one into the middle would land inside the patch. The moved
// instructions' own branches are the relocator's (they are re-targeted into the trampoline) and
// the instruction at `entered_from` (the stub that led here, 0 for none) is not counted.
// Instructions are decoded forward from the entry. With `extent_known` the function is the
// `available` bytes; otherwise it ends at the first instruction that ends the flow (ret, jmp,
// int3, ...) beyond which no branch seen so far leads, and an undecodable instruction also ends
// the search. *branch_offset is the offending branch's offset when true is returned.
bool FindBranchIntoPatch(const uint8_t* code, size_t available, uint64_t address, size_t patched_length,
                         bool extent_known, uint64_t entered_from, size_t* branch_offset);

// The offsets inside the moved bytes (1 to source_length - 1) at which a moved call ends, as bit
// masks (bit i = offset i): a thread whose stack holds the function's address plus one of them
// is inside a call made from the bytes the patch overwrites and would return into the patch.
// `source` holds the function's first bytes (`available` of them) that `prologue` was built from.
uint32_t InteriorReturnOffsets(const uint8_t* source, size_t available, const x64::RelocatedPrologue& prologue);

}  // namespace qvn::hook
