// Moves the first instructions of a function to another address (a hook trampoline) so that they
// run there with the same effect, followed by a jump back to the rest of the function.
// Platform-neutral: it reads `source` and writes `out`, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/x64/insn_decoder.h"

namespace qvn::x64 {

enum class RelocateStatus : uint8_t {
  kOk,
  kTooShort,        // ret/jmp/int3/... ends the function before min_bytes are covered
  kUndecodable,     // an instruction could not be decoded (or ran past source_available)
  kUnmovable,       // loop/jrcxz, or a branch into the middle of the moved bytes
  kOutOfRange,      // a RIP-relative operand cannot be reached from out_address
  kOutputTooSmall,  // out_capacity is not enough
  kInvalidArgument, // null pointer, zero min_bytes or min_bytes too large for the offset maps
};

// Largest accepted min_bytes: with it at most 16 instructions are moved, which the offset maps hold.
inline constexpr size_t kMaxPrologueBytes = 16;
// An out_capacity of this many bytes is always enough: 16 moved instructions each widened to its
// largest form (16 bytes) plus the absolute jump back (14 bytes).
inline constexpr size_t kMaxRelocatedCodeBytes = 16 * 16 + 14;

struct RelocatedPrologue {
  size_t source_length = 0;   // bytes of whole source instructions moved (>= min_bytes)
  size_t code_length = 0;     // bytes written to `out`, including the jump back
  uint8_t count = 0;          // instructions moved
  uint8_t source_offsets[16]; // instruction i starts at source + source_offsets[i] ...
  uint8_t code_offsets[16];   // ... and its relocated copy at out + code_offsets[i]
  size_t jump_back_offset = 0;  // the jump back starts at out + jump_back_offset
  size_t failed_offset = 0;     // on a refusal: offset in source of the instruction refused
};

// Copies whole instructions from `source` (which runs at address `source_address`) until at least
// `min_bytes` are covered, rewriting them to run at `out_address`, then appends a jump back to
// source_address + source_length. `out` is written only on kOk; on a refusal `result` holds only
// failed_offset.
//
// Rules (in the order they are checked, instruction by instruction):
//  - Whole instructions are taken from the start of `source` until at least `min_bytes` are
//    covered. An undecodable instruction, or one that runs past `source_available`, is
//    kUndecodable.
//  - loop/loope/loopne/jrcxz/jecxz (rel8 only, no rel32 form to widen to) and xbegin are
//    kUnmovable; so is a RIP-relative operand under a 67 prefix (EIP-relative, truncated to 32
//    bits) and any rel8/rel32 branch carrying a 66 prefix.
//  - An instruction that ends the flow (ret, jmp, int3, ud2, hlt, ...) while fewer than
//    `min_bytes` are covered makes the function too short for the patch: kTooShort. When that
//    instruction itself completes the covered bytes, it is moved and the copy is valid.
//  - A relative branch whose target lies inside the moved bytes must land on the start of a moved
//    instruction; it is then re-targeted to that instruction's copy. Any other target inside the
//    moved bytes is kUnmovable. Targets outside the moved bytes keep their absolute address.
//  - RIP-relative operands keep their absolute target; the displacement is recomputed for the
//    copy. A target beyond +-2 GB of the copy is kOutOfRange.
//  - Null source or result, min_bytes 0 or above kMaxPrologueBytes: kInvalidArgument. A null
//    `out` or an out_capacity below the copy's length: kOutputTooSmall.
// Branch forms written to the copy:
//    jmp rel8/rel32  -> E9 rel32                          or FF 25 00000000 <abs64>
//    jcc rel8/rel32  -> 0F 8x rel32                       or 7(x^1) 0E FF 25 00000000 <abs64>
//    call rel32      -> E8 rel32                          or FF 15 02000000 EB 08 <abs64>
//    jump back       -> E9 rel32                          or FF 25 00000000 <abs64>
// The absolute forms are chosen only when the rel32 form cannot reach from its place in the copy.
// Prefixes on branches (segment hints, bnd) are dropped: they do not change where the branch goes.
// Branches that enter the moved bytes from elsewhere in the function cannot be seen from the
// prologue alone; the hook engine searches the code after them (FindBranchIntoPatch in
// platform/hook/hook_layout.h).
RelocateStatus RelocatePrologue(const uint8_t* source, size_t source_available, uint64_t source_address,
                                size_t min_bytes, uint8_t* out, size_t out_capacity, uint64_t out_address,
                                RelocatedPrologue* result);

// Readable name of a status for log lines ("ok", "too short", ...).
const char* RelocateStatusName(RelocateStatus status);

}  // namespace qvn::x64
