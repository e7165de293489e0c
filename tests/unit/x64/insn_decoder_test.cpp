// Decoder fields the relocator depends on (lengths at large are checked against the disassembler
// by the corpus test): where the RIP displacement and branch fields are, branch kinds, flow end,
// truncation and refusal of encodings that are invalid or ambiguous in 64-bit mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x64/insn_decoder.h"

namespace {

using qvn::x64::BranchKind;
using qvn::x64::DecodeInstruction;
using qvn::x64::Instruction;

// Each row holds exactly one complete instruction, and two tests rely on that: all its bytes must
// decode, and every shorter prefix must be refused. A spare byte at the end of a row would break
// the second test, because the prefix without it would still decode.
struct FieldCase {
  const char* name;
  std::vector<uint8_t> bytes;
  uint8_t length;
  // Counts the bytes before the opcode, including REX, VEX and EVEX bytes but not the 0F escape:
  // F0 48 0F C1 gives 2, the index of 0F, and C5 F8 28 gives 2, the index of 28.
  uint8_t opcode_offset;
  int disp_offset;        // -1: not RIP-relative
  BranchKind branch;
  // This and the displacement are compared only when branch is not kNone; in the other rows the
  // zeros are filler.
  uint8_t branch_disp_offset;
  // Sign-extended and measured from the end of the instruction: EB FE holds -2 and is 2 bytes
  // long, so it jumps to itself.
  int32_t branch_displacement;
  // True when execution cannot run on into the next instruction. Calls and conditional branches
  // stay false because they can.
  bool ends_flow;
};

// RIP-relative addresses count from the end of the instruction, so rows with an immediate after
// the displacement matter: C7 05 has its displacement at 2 to 5 and its immediate at 6 to 9,
// giving length 10. Indirect jumps such as FF 25 end flow yet keep kNone, since branch covers only
// targets encoded as a displacement in the instruction itself.
const FieldCase kFieldCases[] = {
    {"mov rax,[rip+0x10]", {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, 7, 1, 3, BranchKind::kNone, 0, 0, false},
    {"mov dword [rip+d],1 (imm after disp)", {0xC7, 0x05, 1, 2, 3, 4, 1, 0, 0, 0}, 10, 0, 2,
     BranchKind::kNone, 0, 0, false},
    {"cmp word [rip+d],0x1234", {0x66, 0x81, 0x3D, 1, 2, 3, 4, 0x34, 0x12}, 9, 1, 3, BranchKind::kNone, 0, 0,
     false},
    {"lock xadd [rip+d],rax", {0xF0, 0x48, 0x0F, 0xC1, 0x05, 1, 2, 3, 4}, 9, 2, 5, BranchKind::kNone, 0, 0,
     false},
    {"vmovaps xmm0,[rip+d] (VEX2)", {0xC5, 0xF8, 0x28, 0x05, 1, 2, 3, 4}, 8, 2, 4, BranchKind::kNone, 0, 0,
     false},
    {"vpermq ymm0,[rip+d],1 (VEX3 map 3)", {0xC4, 0xE3, 0xFD, 0x00, 0x05, 1, 2, 3, 4, 0x1B}, 10, 3, 5,
     BranchKind::kNone, 0, 0, false},
    {"vaddps zmm30,zmm31,[rip+d] (EVEX)", {0x62, 0x61, 0x04, 0x40, 0x58, 0x35, 1, 2, 3, 4}, 10, 4, 6,
     BranchKind::kNone, 0, 0, false},
    {"mov eax,[disp32] via SIB: absolute", {0x8B, 0x04, 0x25, 1, 2, 3, 4}, 7, 0, -1, BranchKind::kNone, 0, 0,
     false},
    {"mov cr3,rax ignores mod", {0x0F, 0x22, 0x05}, 3, 0, -1, BranchKind::kNone, 0, 0, false},
    {"movabs rax,imm64", {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 1, -1, BranchKind::kNone, 0, 0, false},
    {"REX.W wins over 66 for imm size", {0x66, 0x48, 0x05, 1, 2, 3, 4}, 7, 2, -1, BranchKind::kNone, 0, 0,
     false},
    {"jmp rel8 back", {0xEB, 0xFE}, 2, 0, -1, BranchKind::kJmpRel8, 1, -2, true},
    {"je rel8", {0x74, 0x7F}, 2, 0, -1, BranchKind::kJccRel8, 1, 127, false},
    {"jne rel8 after a bnd prefix", {0xF2, 0x75, 0x80}, 3, 1, -1, BranchKind::kJccRel8, 2, -128, false},
    {"call rel32", {0xE8, 0x78, 0x56, 0x34, 0x12}, 5, 0, -1, BranchKind::kCallRel32, 1, 0x12345678, false},
    {"jmp rel32 negative", {0xE9, 0xFB, 0xFF, 0xFF, 0xFF}, 5, 0, -1, BranchKind::kJmpRel32, 1, -5, true},
    {"jne rel32", {0x0F, 0x85, 0x00, 0x00, 0x00, 0x80}, 6, 0, -1, BranchKind::kJccRel32, 2, INT32_MIN, false},
    {"loop", {0xE2, 0xFE}, 2, 0, -1, BranchKind::kLoopOrJrcxz, 1, -2, false},
    {"jecxz", {0x67, 0xE3, 0x05}, 3, 1, -1, BranchKind::kLoopOrJrcxz, 2, 5, false},
    {"ret", {0xC3}, 1, 0, -1, BranchKind::kNone, 0, 0, true},
    {"rep ret", {0xF3, 0xC3}, 2, 1, -1, BranchKind::kNone, 0, 0, true},
    {"ret imm16", {0xC2, 0x10, 0x00}, 3, 0, -1, BranchKind::kNone, 0, 0, true},
    {"int3", {0xCC}, 1, 0, -1, BranchKind::kNone, 0, 0, true},
    {"hlt", {0xF4}, 1, 0, -1, BranchKind::kNone, 0, 0, true},
    {"ud2", {0x0F, 0x0B}, 2, 0, -1, BranchKind::kNone, 0, 0, true},
    {"jmp [rip+d]", {0xFF, 0x25, 0, 0, 0, 0}, 6, 0, 2, BranchKind::kNone, 0, 0, true},
    {"jmp rax", {0xFF, 0xE0}, 2, 0, -1, BranchKind::kNone, 0, 0, true},
    {"call [rip+d] falls through", {0xFF, 0x15, 1, 2, 3, 4}, 6, 0, 2, BranchKind::kNone, 0, 0, false},
    {"call rax falls through", {0xFF, 0xD0}, 2, 0, -1, BranchKind::kNone, 0, 0, false},
    {"int 0x29", {0xCD, 0x29}, 2, 0, -1, BranchKind::kNone, 0, 0, false},
};

TEST(InsnDecoder, ReportsFieldsOfEachForm) {
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.name);
    Instruction insn;
    // A refused row ends the test here, as the checks below need a decoded instruction; a mismatch
    // in one field still lets the remaining fields and rows run.
    ASSERT_TRUE(DecodeInstruction(c.bytes.data(), c.bytes.size(), &insn));
    EXPECT_EQ(insn.length, c.length);
    EXPECT_EQ(insn.opcode_offset, c.opcode_offset);
    EXPECT_EQ(insn.rip_relative, c.disp_offset >= 0);
    if (c.disp_offset >= 0) {
      EXPECT_EQ(insn.disp_offset, c.disp_offset);
    }
    EXPECT_EQ(insn.branch, c.branch);
    if (c.branch != BranchKind::kNone) {
      EXPECT_EQ(insn.branch_disp_offset, c.branch_disp_offset);
      EXPECT_EQ(insn.branch_displacement, c.branch_displacement);
    }
    EXPECT_EQ(insn.ends_flow, c.ends_flow);
  }
}

// An instruction cut short anywhere is refused rather than read past the end: every case above,
// offered one byte less than it needs, fails. The copy on the heap lets the sanitizer see any
// read past the end.
TEST(InsnDecoder, RefusesEveryTruncation) {
  for (const FieldCase& c : kFieldCases) {
    // Starts at zero so that an empty buffer is tried too; a 10-byte row is tested with 0 to 9
    // bytes.
    for (size_t available = 0; available < c.bytes.size(); ++available) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(available) + " bytes");
      std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + available);
      Instruction insn;
      EXPECT_FALSE(DecodeInstruction(cut.data(), available, &insn));
    }
  }
}

// Several rows carry extra 0x90 bytes after the bad encoding, so that the refusal comes from the
// encoding and not from running out of input.
TEST(InsnDecoder, RefusesInvalidAndAmbiguousEncodings) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"push es", {0x06, 0x90, 0x90, 0x90}},
      {"daa", {0x27, 0x90}},
      {"pusha", {0x60, 0x90}},
      {"far call", {0x9A, 1, 2, 3, 4, 5, 6}},
      {"aam", {0xD4, 0x0A}},
      {"far jmp", {0xEA, 1, 2, 3, 4, 5, 6}},
      {"0F 04", {0x0F, 0x04, 0x90}},
      {"FF /7", {0xFF, 0xF8, 0x90}},
      {"VEX3 with map 0", {0xC4, 0xE0, 0x78, 0x58, 0xC0}},
      {"EVEX with map 4", {0x62, 0xF4, 0x7C, 0x48, 0x58, 0xC0}},
      {"VEX after 66", {0x66, 0xC5, 0xF8, 0x77}},
      {"VEX after REX", {0x48, 0xC5, 0xF8, 0x77}},
      {"66 call: rel16 or rel32 by vendor", {0x66, 0xE8, 1, 2, 3, 4}},
      {"66 jcc rel32", {0x66, 0x0F, 0x84, 1, 2, 3, 4}},
      {"lea with a register operand", {0x48, 0x8D, 0xC0}},
      {"16 bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                    0x66, 0x90}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Instruction insn;
    EXPECT_FALSE(DecodeInstruction(c.bytes.data(), c.bytes.size(), &insn));
  }
  // Fifteen bytes is still one instruction.
  const std::vector<uint8_t> fifteen = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90};
  // Together with the last row above this pins the length limit from both sides: fourteen 66
  // prefixes plus a nop make 15 bytes and decode, while fifteen prefixes plus a nop make 16 and do
  // not.
  Instruction insn;
  ASSERT_TRUE(DecodeInstruction(fifteen.data(), fifteen.size(), &insn));
  EXPECT_EQ(insn.length, 15);
  // A null pointer is refused even when the size claims four readable bytes.
  EXPECT_FALSE(DecodeInstruction(nullptr, 4, &insn));
}

// xbegin's rel32 names the abort handler; it is flagged so relocation refuses it.
TEST(InsnDecoder, FlagsXbeginAsOtherRelative) {
  // C7 is also the opcode of mov with an immediate; the second byte, F8, is what makes this
  // xbegin, with its rel32 in the last four bytes.
  const uint8_t xbegin[] = {0xC7, 0xF8, 0x10, 0, 0, 0};
  Instruction insn;
  ASSERT_TRUE(DecodeInstruction(xbegin, sizeof(xbegin), &insn));
  EXPECT_EQ(insn.length, 6);
  EXPECT_TRUE(insn.other_relative);
  // Code that looks at branch alone would take this for an instruction without a relative target,
  // so it must test other_relative as well.
  EXPECT_EQ(insn.branch, BranchKind::kNone);
  // The 67 prefix turns the RIP-relative form into an EIP-relative one, whose address is cut to 32
  // bits. Both flags must be set, so that a caller can tell it from a plain RIP operand, which can
  // be rebased.
  const uint8_t eip_relative[] = {0x67, 0x8B, 0x05, 1, 2, 3, 4};
  ASSERT_TRUE(DecodeInstruction(eip_relative, sizeof(eip_relative), &insn));
  EXPECT_TRUE(insn.rip_relative);
  EXPECT_TRUE(insn.address_size_prefix);
}

}  // namespace
