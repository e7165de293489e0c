// x86-64 instruction length decoder used by the hook engine to find whole instructions in a
// function prologue. Platform-neutral: it only reads the bytes it is given.
//
// Covers 64-bit mode encodings: legacy prefixes (66, 67, F2, F3, 2E/36/3E/26/64/65, F0), REX, the
// one-byte map, the two-byte map (0F), the three-byte maps (0F 38, 0F 3A), 3DNow! (0F 0F), VEX
// (C4, C5), EVEX (62) and XOP (8F with map select 8..10), with ModRM, SIB, displacements and
// immediates. Opcodes that are invalid in 64-bit mode (push es, daa, les/lds, ...) are refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn::x64 {

enum class BranchKind : uint8_t {
  kNone,
  kJmpRel8,       // EB cb
  kJccRel8,       // 70..7F cb
  kJmpRel32,      // E9 cd
  kJccRel32,      // 0F 80..8F cd
  kCallRel32,     // E8 cd
  kLoopOrJrcxz,   // E0..E3 cb (loopne, loope, loop, jrcxz/jecxz)
};

struct Instruction {
  uint8_t length = 0;            // total bytes (1..15)
  uint8_t opcode_offset = 0;     // offset of the first opcode byte (after legacy prefixes and REX/VEX)
  bool rip_relative = false;     // ModRM mod=00 rm=101 in 64-bit mode
  uint8_t disp_offset = 0;       // offset of the 32-bit RIP displacement when rip_relative
  BranchKind branch = BranchKind::kNone;
  uint8_t branch_disp_offset = 0;   // offset of the rel8/rel32 field when branch != kNone
  int32_t branch_displacement = 0;  // sign-extended rel8/rel32
  bool ends_flow = false;        // ret, jmp (any form), int3, ud2, hlt: execution does not fall through
  // Extra detail beyond what relocation strictly needs.
  bool has_modrm = false;        // the instruction carries a ModRM byte
  uint8_t modrm_offset = 0;      // offset of the ModRM byte when has_modrm
  uint8_t immediate_size = 0;    // bytes of immediate data at the end (not counting rel8/rel32)
  bool operand_size_prefix = false;  // a 66 prefix is present
  bool address_size_prefix = false;  // a 67 prefix is present (RIP-relative then means EIP-relative)
  bool other_relative = false;   // xbegin: a relative operand that is not one of the BranchKinds
};

// Decodes one instruction in 64-bit mode. False when the bytes are not a known valid encoding or
// the instruction would extend past `available`. `out` is fully rewritten on success and left in an
// unspecified state on failure.
bool DecodeInstruction(const uint8_t* code, size_t available, Instruction* out);

}  // namespace qvn::x64
