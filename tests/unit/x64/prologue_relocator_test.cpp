// Prologue relocation: hand-written prologues moved to a trampoline address, checking the
// rewritten bytes, that every branch and RIP-relative operand still reaches its original target,
// the offset maps, and each refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "platform/x64/prologue_relocator.h"

namespace {

using qvn::x64::BranchKind;
using qvn::x64::DecodeInstruction;
using qvn::x64::Instruction;
using qvn::x64::kMaxRelocatedCodeBytes;
using qvn::x64::RelocatedPrologue;
using qvn::x64::RelocatePrologue;
using qvn::x64::RelocateStatus;

constexpr uint64_t kSource = 0x00007FF610000000ull;
constexpr uint64_t kNear = kSource + 0x10000000ull;   // trampoline 256 MB after the function
constexpr uint64_t kFar = kSource + 0x100000000ull;   // trampoline 4 GB away: no rel32 reaches back
constexpr uint64_t kBelow = kSource - 0x40000000ull;  // trampoline 1 GB before the function
constexpr uint8_t kFill = 0xAA;

struct Relocation {
  RelocateStatus status;
  RelocatedPrologue result;
  std::vector<uint8_t> out;  // the whole output buffer, kFill beyond what was written
};

Relocation Relocate(const std::vector<uint8_t>& source, size_t min_bytes, uint64_t out_address,
                    size_t capacity = kMaxRelocatedCodeBytes) {
  Relocation r;
  r.out.assign(capacity, kFill);
  r.status = RelocatePrologue(source.data(), source.size(), kSource, min_bytes, r.out.data(), capacity,
                              out_address, &r.result);
  return r;
}

int32_t Read32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  int32_t s;
  std::memcpy(&s, &v, sizeof(s));
  return s;
}

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Address a rel32 field at `field` reaches, given where the field's instruction ends.
uint64_t Rel32Target(uint64_t field_end_address, const uint8_t* field) {
  return field_end_address + static_cast<uint64_t>(static_cast<int64_t>(Read32(field)));
}

std::vector<uint8_t> Bytes(const Relocation& r, size_t from, size_t count) {
  return std::vector<uint8_t>(r.out.begin() + from, r.out.begin() + from + count);
}

// The jump back at the end of the copy reaches the first byte not moved.
void ExpectJumpBack(const Relocation& r, uint64_t out_address) {
  const size_t at = r.result.jump_back_offset;
  const uint64_t expected = kSource + r.result.source_length;
  if (r.out[at] == 0xE9) {
    EXPECT_EQ(r.result.code_length, at + 5);
    EXPECT_EQ(Rel32Target(out_address + at + 5, &r.out[at + 1]), expected);
  } else {
    EXPECT_EQ(Bytes(r, at, 6), (std::vector<uint8_t>{0xFF, 0x25, 0, 0, 0, 0}));
    EXPECT_EQ(Read64(&r.out[at + 6]), expected);
    EXPECT_EQ(r.result.code_length, at + 14);
  }
  EXPECT_EQ(r.out[r.result.code_length], kFill) << "wrote past code_length";
}

TEST(PrologueRelocator, CopiesWholeInstructionsAndJumpsBack) {
  // mov [rsp+8],rbx; push rdi; sub rsp,0x20
  const std::vector<uint8_t> src = {0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83, 0xEC, 0x20};
  Relocation r = Relocate(src, 5, kNear);
  ASSERT_EQ(r.status, RelocateStatus::kOk);
  EXPECT_EQ(r.result.source_length, 5u);
  EXPECT_EQ(r.result.count, 1);
  EXPECT_EQ(Bytes(r, 0, 5), std::vector<uint8_t>(src.begin(), src.begin() + 5));
  EXPECT_EQ(r.result.jump_back_offset, 5u);
  ExpectJumpBack(r, kNear);

  // push rdi (1) + sub rsp,0x20 (4) + mov [rsp+8],rbx (5): instructions are never split.
  const std::vector<uint8_t> src2 = {0x57, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0x5C, 0x24, 0x08, 0xC3};
  r = Relocate(src2, 6, kNear);
  ASSERT_EQ(r.status, RelocateStatus::kOk);
  EXPECT_EQ(r.result.source_length, 10u);
  ASSERT_EQ(r.result.count, 3);
  const uint8_t offsets[] = {0, 1, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.result.source_offsets[i], offsets[i]);
    EXPECT_EQ(r.result.code_offsets[i], offsets[i]);
  }
  ExpectJumpBack(r, kNear);
}

TEST(PrologueRelocator, RebasesRipRelativeOperandsToTheSameTarget) {
  const struct {
    const char* name;
    std::vector<uint8_t> insn;
    size_t disp_offset;
  } kCases[] = {
      {"mov rax,[rip+d]", {0x48, 0x8B, 0x05, 0x34, 0x12, 0x00, 0x00}, 3},
      {"lea rcx,[rip-d]", {0x48, 0x8D, 0x0D, 0x00, 0xF0, 0xFF, 0xFF}, 3},
      {"cmp dword [rip+d],0 (imm8 after disp)", {0x83, 0x3D, 0x10, 0x00, 0x00, 0x00, 0x00}, 2},
      {"mov dword [rip+d],imm32", {0xC7, 0x05, 0x10, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}, 2},
      {"vmovaps xmm0,[rip+d]", {0xC5, 0xF8, 0x28, 0x05, 0x00, 0x01, 0x00, 0x00}, 4},
      {"jmp [rip+d]", {0xFF, 0x25, 0x00, 0x00, 0x00, 0x00}, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // sub rsp,0x28 first, so the operand is not at offset 0 in either copy.
    std::vector<uint8_t> src = {0x48, 0x83, 0xEC, 0x28};
    src.insert(src.end(), c.insn.begin(), c.insn.end());
    for (uint64_t out_address : {kNear, kBelow}) {
      Relocation r = Relocate(src, 5, out_address);
      ASSERT_EQ(r.status, RelocateStatus::kOk);
      ASSERT_EQ(r.result.count, 2);
      const size_t at = r.result.code_offsets[1];
      const size_t len = c.insn.size();
      const uint64_t original = Rel32Target(kSource + 4 + len, &src[4 + c.disp_offset]);
      EXPECT_EQ(Rel32Target(out_address + at + len, &r.out[at + c.disp_offset]), original);
      for (size_t i = 0; i < len; ++i) {
        if (i < c.disp_offset || i >= c.disp_offset + 4) {
          EXPECT_EQ(r.out[at + i], c.insn[i]) << "byte " << i;
        }
      }
      ExpectJumpBack(r, out_address);
    }
  }
}

TEST(PrologueRelocator, RefusesRipRelativeOperandOutOfReach) {
  const std::vector<uint8_t> src = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, 0x34, 0x12, 0x00, 0x00};
  Relocation r = Relocate(src, 5, kFar);
  EXPECT_EQ(r.status, RelocateStatus::kOutOfRange);
  EXPECT_EQ(r.result.failed_offset, 4u);
  EXPECT_EQ(r.out[0], kFill) << "a refused relocation writes nothing";
}

struct BranchCase {
  const char* name;
  std::vector<uint8_t> src;   // one 4-byte filler then the branch, or the branch first
  size_t branch_offset;
  std::vector<uint8_t> near;  // expected opcode bytes of the rel32 form (before the field)
  int absolute_kind;          // 0 jmp, 1 jcc, 2 call
  uint8_t condition;          // for jcc
};

const BranchCase kBranchCases[] = {
    {"jmp rel8 widened", {0x48, 0x83, 0xEC, 0x28, 0xEB, 0x10}, 4, {0xE9}, 0, 0},
    {"je rel8 widened", {0x48, 0x85, 0xC9, 0x74, 0x10}, 3, {0x0F, 0x84}, 1, 4},
    {"jg rel8 backwards", {0x48, 0x85, 0xC9, 0x7F, 0xF0}, 3, {0x0F, 0x8F}, 1, 0xF},
    {"ds-hinted jne rel8", {0x48, 0x85, 0xC9, 0x3E, 0x75, 0x10}, 3, {0x0F, 0x85}, 1, 5},
    {"jne rel32", {0x0F, 0x85, 0x00, 0x10, 0x00, 0x00}, 0, {0x0F, 0x85}, 1, 5},
    {"call rel32", {0xE8, 0x00, 0x00, 0x00, 0xF0}, 0, {0xE8}, 2, 0},
    {"jmp rel32", {0xE9, 0xFF, 0xFF, 0xFF, 0x7F}, 0, {0xE9}, 0, 0},
};

uint64_t OriginalTarget(const BranchCase& c) {
  const std::vector<uint8_t>& s = c.src;
  const size_t end = s.size();
  if (end - c.branch_offset <= 3) {  // rel8 (possibly after one prefix)
    return kSource + end + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(s[end - 1])));
  }
  return Rel32Target(kSource + end, &s[end - 4]);
}

TEST(PrologueRelocator, RetargetsBranchesWithRel32WhenInReach) {
  for (const BranchCase& c : kBranchCases) {
    SCOPED_TRACE(c.name);
    Relocation r = Relocate(c.src, 5, kNear);
    ASSERT_EQ(r.status, RelocateStatus::kOk);
    const size_t at = r.result.code_offsets[r.result.count - 1];
    EXPECT_EQ(at, c.branch_offset);
    EXPECT_EQ(Bytes(r, at, c.near.size()), c.near);
    const size_t form = c.near.size() + 4;
    EXPECT_EQ(Rel32Target(kNear + at + form, &r.out[at + c.near.size()]), OriginalTarget(c));
    EXPECT_EQ(r.result.jump_back_offset, at + form);
    ExpectJumpBack(r, kNear);
  }
}

TEST(PrologueRelocator, UsesAbsoluteFormsBeyondRel32Reach) {
  for (const BranchCase& c : kBranchCases) {
    SCOPED_TRACE(c.name);
    Relocation r = Relocate(c.src, 5, kFar);
    ASSERT_EQ(r.status, RelocateStatus::kOk);
    const size_t at = r.result.code_offsets[r.result.count - 1];
    const uint64_t target = OriginalTarget(c);
    size_t form = 0;
    if (c.absolute_kind == 0) {  // jmp [rip+0]; abs64
      EXPECT_EQ(Bytes(r, at, 6), (std::vector<uint8_t>{0xFF, 0x25, 0, 0, 0, 0}));
      EXPECT_EQ(Read64(&r.out[at + 6]), target);
      form = 14;
    } else if (c.absolute_kind == 1) {  // inverted jcc over jmp [rip+0]; abs64
      EXPECT_EQ(Bytes(r, at, 8), (std::vector<uint8_t>{static_cast<uint8_t>(0x70 | (c.condition ^ 1)), 0x0E,
                                                       0xFF, 0x25, 0, 0, 0, 0}));
      EXPECT_EQ(Read64(&r.out[at + 8]), target);
      form = 16;
    } else {  // call [rip+2]; jmp +8 (the return lands here and skips the address); abs64
      EXPECT_EQ(Bytes(r, at, 8), (std::vector<uint8_t>{0xFF, 0x15, 2, 0, 0, 0, 0xEB, 0x08}));
      EXPECT_EQ(Read64(&r.out[at + 8]), target);
      form = 16;
    }
    EXPECT_EQ(r.result.jump_back_offset, at + form);
    EXPECT_EQ(r.out[r.result.jump_back_offset], 0xFF) << "the jump back cannot reach either";
    ExpectJumpBack(r, kFar);
  }
}

// A branch that only just reaches with every earlier instruction in its rel32 form stops reaching
// once an earlier branch takes the longer absolute form: the layout must be redone.
TEST(PrologueRelocator, RedoesLayoutWhenAWidenedBranchPushesAnotherOutOfReach) {
  // call rel32 far below, then je +0x10.
  const std::vector<uint8_t> src = {0xE8, 0x00, 0x00, 0x00, 0xF0, 0x74, 0x10};
  const uint64_t je_target = kSource + 7 + 0x10;
  // With the call as E8 rel32 the je field ends at out+11 and reaches exactly -2^31.
  const uint64_t out_address = je_target + 0x80000000ull - 11;
  Relocation r = Relocate(src, 6, out_address);
  ASSERT_EQ(r.status, RelocateStatus::kOk);
  ASSERT_EQ(r.result.count, 2);
  EXPECT_EQ(r.result.code_offsets[1], 16);  // the call took the absolute form
  EXPECT_EQ(Bytes(r, 16, 4), (std::vector<uint8_t>{0x75, 0x0E, 0xFF, 0x25}));
  EXPECT_EQ(Read64(&r.out[16 + 8]), je_target);
  ExpectJumpBack(r, out_address);
}

TEST(PrologueRelocator, BranchesWithinTheMovedBytes) {
  // je +1 to the third instruction, nop, nop, nop: the branch goes to that instruction's copy.
  {
    const std::vector<uint8_t> src = {0x74, 0x01, 0x90, 0x90, 0x90, 0xC3};
    Relocation r = Relocate(src, 5, kNear);
    ASSERT_EQ(r.status, RelocateStatus::kOk);
    ASSERT_EQ(r.result.count, 4);
    EXPECT_EQ(r.result.source_offsets[2], 3);
    EXPECT_EQ(Bytes(r, 0, 2), (std::vector<uint8_t>{0x0F, 0x84}));
    EXPECT_EQ(Rel32Target(kNear + 6, &r.out[2]), kNear + r.result.code_offsets[2]);
    EXPECT_EQ(r.result.code_offsets[2], 7);
    ExpectJumpBack(r, kNear);
  }
  // jmp back to the first instruction: into the copy, also from a far trampoline.
  for (uint64_t out_address : {kNear, kFar}) {
    const std::vector<uint8_t> src = {0x90, 0x90, 0x90, 0xEB, 0xFB};
    Relocation r = Relocate(src, 5, out_address);
    ASSERT_EQ(r.status, RelocateStatus::kOk);
    EXPECT_EQ(r.out[3], 0xE9);
    EXPECT_EQ(Rel32Target(out_address + 8, &r.out[4]), out_address);
  }
  // A branch to the first byte after the moved ones goes to the original code.
  {
    const std::vector<uint8_t> src = {0x74, 0x03, 0x48, 0x89, 0xC8, 0xC3};
    Relocation r = Relocate(src, 5, kNear);
    ASSERT_EQ(r.status, RelocateStatus::kOk);
    EXPECT_EQ(Rel32Target(kNear + 6, &r.out[2]), kSource + 5);
  }
  // A branch into the middle of a moved instruction cannot be re-targeted.
  {
    const std::vector<uint8_t> src = {0x74, 0x02, 0x48, 0x89, 0xC8, 0xC3};
    Relocation r = Relocate(src, 5, kNear);
    EXPECT_EQ(r.status, RelocateStatus::kUnmovable);
    EXPECT_EQ(r.result.failed_offset, 0u);
  }
}

TEST(PrologueRelocator, Refusals) {
  const struct {
    const char* name;
    std::vector<uint8_t> src;
    size_t min_bytes;
    RelocateStatus status;
    size_t failed_offset;
  } kCases[] = {
      {"ret first", {0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, 5, RelocateStatus::kTooShort, 0},
      {"xor eax,eax; ret", {0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC}, 5, RelocateStatus::kTooShort, 2},
      {"jmp rel8 first", {0xEB, 0x10, 0x90, 0x90, 0x90}, 5, RelocateStatus::kTooShort, 0},
      {"int3 padding", {0x90, 0x90, 0xCC, 0xCC, 0xCC}, 5, RelocateStatus::kTooShort, 2},
      {"jmp rax", {0x50, 0xFF, 0xE0, 0xCC, 0xCC}, 5, RelocateStatus::kTooShort, 1},
      {"loop", {0x48, 0xFF, 0xC9, 0xE2, 0xFB, 0xC3}, 5, RelocateStatus::kUnmovable, 3},
      {"jrcxz first", {0xE3, 0x10, 0x90, 0x90, 0x90}, 5, RelocateStatus::kUnmovable, 0},
      {"loopne", {0x90, 0xE0, 0x10, 0x90, 0x90}, 5, RelocateStatus::kUnmovable, 1},
      {"xbegin", {0xC7, 0xF8, 0x10, 0, 0, 0}, 5, RelocateStatus::kUnmovable, 0},
      {"eip-relative operand", {0x67, 0x8B, 0x05, 1, 2, 3, 4}, 5, RelocateStatus::kUnmovable, 0},
      {"undecodable first byte", {0x06, 0x90, 0x90, 0x90, 0x90}, 5, RelocateStatus::kUndecodable, 0},
      {"instruction past the bytes given", {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x05, 0x00, 0x00}, 5,
       RelocateStatus::kUndecodable, 4},
      {"fewer bytes than min_bytes", {0x90, 0x90, 0x90}, 5, RelocateStatus::kUndecodable, 3},
      {"min_bytes 0", {0x90, 0x90, 0x90, 0x90, 0x90}, 0, RelocateStatus::kInvalidArgument, 0},
      {"min_bytes 17", std::vector<uint8_t>(32, 0x90), 17, RelocateStatus::kInvalidArgument, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Relocation r = Relocate(c.src, c.min_bytes, kNear);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.result.failed_offset, c.failed_offset);
    EXPECT_EQ(r.result.count, 0);
    EXPECT_EQ(r.out[0], kFill);
  }
  // A flow end that itself completes the patch is moved: a 5-byte jmp rel32 stub.
  const std::vector<uint8_t> stub = {0xE9, 0x00, 0x01, 0x00, 0x00, 0xCC};
  EXPECT_EQ(Relocate(stub, 5, kNear).status, RelocateStatus::kOk);
  RelocatedPrologue result;
  uint8_t out[64];
  EXPECT_EQ(RelocatePrologue(nullptr, 5, kSource, 5, out, sizeof(out), kNear, &result),
            RelocateStatus::kInvalidArgument);
  EXPECT_EQ(RelocatePrologue(stub.data(), stub.size(), kSource, 5, out, sizeof(out), kNear, nullptr),
            RelocateStatus::kInvalidArgument);
}

TEST(PrologueRelocator, OutputCapacity) {
  const std::vector<uint8_t> src = {0x48, 0x85, 0xC9, 0x74, 0x10};  // test; je -> 3 + 16 + 14 when far
  Relocation exact = Relocate(src, 5, kFar);
  ASSERT_EQ(exact.status, RelocateStatus::kOk);
  EXPECT_EQ(exact.result.code_length, 33u);
  Relocation fits = Relocate(src, 5, kFar, 33);
  EXPECT_EQ(fits.status, RelocateStatus::kOk);
  Relocation small = Relocate(src, 5, kFar, 32);
  EXPECT_EQ(small.status, RelocateStatus::kOutputTooSmall);
  EXPECT_EQ(small.out, std::vector<uint8_t>(32, kFill)) << "nothing written on refusal";
  RelocatedPrologue result;
  EXPECT_EQ(RelocatePrologue(src.data(), src.size(), kSource, 5, nullptr, 0, kFar, &result),
            RelocateStatus::kOutputTooSmall);
}

// The largest patch with the most instructions fills both offset maps.
TEST(PrologueRelocator, SixteenOneByteInstructions) {
  std::vector<uint8_t> src(16, 0x90);
  src.push_back(0xC3);
  Relocation r = Relocate(src, 16, kNear);
  ASSERT_EQ(r.status, RelocateStatus::kOk);
  ASSERT_EQ(r.result.count, 16);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(r.result.source_offsets[i], i);
    EXPECT_EQ(r.result.code_offsets[i], i);
  }
  ExpectJumpBack(r, kNear);
}

// Random prologues from a pool of forms (plain, RIP-relative, every branch kind with random
// displacements, some landing inside the moved bytes) relocated to addresses near and far. Every
// accepted copy is checked against an independent reading of the output: same instruction
// sequence, plain bytes unchanged, every branch of the same kind and condition going where the
// original went (or to the copy of the instruction it targeted), every RIP operand reaching the
// same address, and the jump back.
struct CopyBranch {
  bool ok = false;
  int kind = -1;  // 0 jmp, 1 jcc, 2 call
  uint8_t condition = 0;
  uint64_t target = 0;
};

CopyBranch ReadCopiedBranch(const uint8_t* p, size_t size, uint64_t address) {
  CopyBranch b;
  const std::vector<uint8_t> abs_jmp = {0xFF, 0x25, 0, 0, 0, 0};
  if (size == 5 && (p[0] == 0xE9 || p[0] == 0xE8)) {
    b = {true, p[0] == 0xE9 ? 0 : 2, 0, Rel32Target(address + 5, p + 1)};
  } else if (size == 6 && p[0] == 0x0F && (p[1] & 0xF0) == 0x80) {
    b = {true, 1, static_cast<uint8_t>(p[1] & 0x0F), Rel32Target(address + 6, p + 2)};
  } else if (size == 14 && std::vector<uint8_t>(p, p + 6) == abs_jmp) {
    b = {true, 0, 0, Read64(p + 6)};
  } else if (size == 16 && (p[0] & 0xF0) == 0x70 && p[1] == 0x0E && std::vector<uint8_t>(p + 2, p + 8) == abs_jmp) {
    b = {true, 1, static_cast<uint8_t>((p[0] & 0x0F) ^ 1), Read64(p + 8)};
  } else if (size == 16 && std::vector<uint8_t>(p, p + 8) == std::vector<uint8_t>{0xFF, 0x15, 2, 0, 0, 0, 0xEB, 0x08}) {
    b = {true, 2, 0, Read64(p + 8)};
  }
  return b;
}

void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

std::vector<uint8_t> RandomInstruction(std::mt19937& rng) {
  const uint32_t r32 = rng();
  const uint8_t r8 = static_cast<uint8_t>(rng() % 24);  // short branches mostly stay close by
  const uint32_t small = (rng() % 0x200000) - 0x100000;   // RIP operands within 1 MB
  std::vector<uint8_t> v;
  switch (rng() % 14) {
    case 0: v = {0x48, 0x89, 0x5C, 0x24, 0x08}; break;
    case 1: v = {0x57}; break;
    case 2: v = {0x48, 0x83, 0xEC, 0x28}; break;
    case 3: v = {0x0F, 0x1F, 0x44, 0x00, 0x00}; break;
    case 4: v = {0x48, 0x8B, 0x05}; Append32(v, small); break;
    case 5: v = {0x83, 0x3D}; Append32(v, small); v.push_back(0x7F); break;
    case 6: v = {0xC5, 0xF8, 0x28, 0x05}; Append32(v, small); break;
    case 7: v = {0xEB, static_cast<uint8_t>(rng() % 2 ? r8 : rng())}; break;
    case 8: v = {static_cast<uint8_t>(0x70 | (rng() & 15)), static_cast<uint8_t>(rng() % 2 ? r8 : rng())}; break;
    case 9: v = {0xE9}; Append32(v, r32); break;
    case 10: v = {0x0F, static_cast<uint8_t>(0x80 | (rng() & 15))}; Append32(v, rng() % 2 ? r8 : r32); break;
    case 11: v = {0xE8}; Append32(v, r32); break;
    case 12: v = {0x3E, static_cast<uint8_t>(0x70 | (rng() & 15)), r8}; break;
    default: v = {0x90}; break;
  }
  return v;
}

TEST(PrologueRelocator, RandomProloguesKeepEveryTarget) {
  std::mt19937 rng(20261221);
  const uint64_t kOuts[] = {kNear, kFar, kBelow, kSource + 0x7FFFFF00ull, kSource - 0x7FFFFF00ull};
  size_t accepted = 0, absolute_forms = 0, internal = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> src;
    const size_t pieces = 1 + rng() % 8;
    for (size_t i = 0; i < pieces; ++i) {
      const std::vector<uint8_t> insn = RandomInstruction(rng);
      src.insert(src.end(), insn.begin(), insn.end());
    }
    const size_t min_bytes = 1 + rng() % 16;
    const uint64_t out_address = kOuts[rng() % 5];
    Relocation r = Relocate(src, min_bytes, out_address);
    if (r.status == RelocateStatus::kOutOfRange) {
      // RIP operands lie within 1 MB of the function: only a trampoline nearly 2 GB away or more
      // can miss them.
      const uint64_t gap = out_address > kSource ? out_address - kSource : kSource - out_address;
      EXPECT_GT(gap, 0x7FFFFFFFull - 0x100000 - 64) << "iteration " << iteration;
    }
    if (r.status != RelocateStatus::kOk) continue;
    ++accepted;
    SCOPED_TRACE(::testing::Message() << "iteration " << iteration);
    const RelocatedPrologue& res = r.result;
    ASSERT_GE(res.source_length, min_bytes);
    ASSERT_GT(res.count, 0);
    ASSERT_LT(res.source_offsets[res.count - 1], min_bytes);
    for (size_t i = 0; i < res.count; ++i) {
      Instruction orig;
      const size_t so = res.source_offsets[i];
      ASSERT_TRUE(DecodeInstruction(src.data() + so, src.size() - so, &orig));
      const size_t next_so = i + 1 < res.count ? res.source_offsets[i + 1] : res.source_length;
      ASSERT_EQ(next_so, so + orig.length);
      const size_t co = res.code_offsets[i];
      const size_t copy_end = i + 1 < res.count ? res.code_offsets[i + 1] : res.jump_back_offset;
      const uint8_t* copy = &r.out[co];
      const uint64_t copy_address = out_address + co;
      if (orig.branch == BranchKind::kNone) {
        ASSERT_EQ(copy_end - co, orig.length);
        for (size_t b = 0; b < orig.length; ++b) {
          if (orig.rip_relative && b >= orig.disp_offset && b < orig.disp_offset + 4u) continue;
          ASSERT_EQ(copy[b], src[so + b]);
        }
        if (orig.rip_relative) {
          EXPECT_EQ(Rel32Target(copy_address + orig.length, copy + orig.disp_offset),
                    Rel32Target(kSource + so + orig.length, &src[so + orig.disp_offset]));
        }
        continue;
      }
      uint64_t expected = kSource + so + orig.length + static_cast<uint64_t>(int64_t{orig.branch_displacement});
      if (expected - kSource < res.source_length) {
        size_t j = 0;
        while (j < res.count && res.source_offsets[j] != expected - kSource) ++j;
        ASSERT_LT(j, res.count) << "accepted a branch into the middle of an instruction";
        expected = out_address + res.code_offsets[j];
        ++internal;
      }
      const CopyBranch b = ReadCopiedBranch(copy, copy_end - co, copy_address);
      ASSERT_TRUE(b.ok) << "unrecognised branch form of " << copy_end - co << " bytes";
      if (copy_end - co > 6) ++absolute_forms;
      const int kind = (orig.branch == BranchKind::kJmpRel8 || orig.branch == BranchKind::kJmpRel32) ? 0
                       : orig.branch == BranchKind::kCallRel32                                      ? 2
                                                                                                     : 1;
      EXPECT_EQ(b.kind, kind);
      if (kind == 1) {
        EXPECT_EQ(b.condition, src[so + orig.opcode_offset + (orig.branch == BranchKind::kJccRel32 ? 1 : 0)] & 0x0F);
      }
      EXPECT_EQ(b.target, expected);
    }
    ExpectJumpBack(r, out_address);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("random prologues: %zu accepted, %zu absolute branch forms, %zu internal branches\n",
              accepted, absolute_forms, internal);
  EXPECT_GT(accepted, 5000u);
  EXPECT_GT(absolute_forms, 500u);
  EXPECT_GT(internal, 100u);
}

}  // namespace
