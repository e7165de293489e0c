// Patch, relay and trampoline layout, and where threads inside moved bytes continue.
#include "platform/hook/hook_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qvn::hook::BuildTrampolineSlot;
using qvn::hook::DecodeJumpStub;
using qvn::hook::EncodePatch;
using qvn::hook::IpPlacement;
using qvn::hook::IsStubToFollow;
using qvn::hook::JumpDestinationFacts;
using qvn::hook::PlaceInstructionPointer;
using qvn::hook::StubKind;
using qvn::x64::RelocatedPrologue;

constexpr uint64_t kSource = 0x140001000;
constexpr uint64_t kSlot = 0x140100000;
constexpr uint64_t kDetour = 0x7FF812345678;

// test ecx, ecx; jz +4; lea eax, [rcx+rcx*4]; ret; mov eax, -7; ret
const std::vector<uint8_t> kJccPrologue = {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x04, 0x89, 0xC3,
                                           0xB8, 0xF9, 0xFF, 0xFF, 0xFF, 0xC3};

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int32_t Read32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  int32_t s;
  std::memcpy(&s, &v, sizeof(s));
  return s;
}

TEST(HookLayout, SlotHoldsRelayToDetourThenRelocatedPrologue) {
  uint8_t slot[qvn::hook::kSlotBytes];
  RelocatedPrologue prologue;
  ASSERT_EQ(BuildTrampolineSlot(kJccPrologue.data(), kJccPrologue.size(), kSource, kDetour, slot, kSlot, &prologue), 0);

  // jmp qword [rip+0] reads the address right after itself.
  EXPECT_EQ(slot[0], 0xFF);
  EXPECT_EQ(slot[1], 0x25);
  EXPECT_EQ(Read32(slot + 2), 0);
  EXPECT_EQ(Read64(slot + 6), kDetour);

  // The trampoline at +16: test copied, jz widened to 0F 84 rel32 aimed at the original target,
  // lea copied, then a jump back to the ret at source + 7.
  const uint8_t* code = slot + qvn::hook::kTrampolineOffset;
  const uint64_t code_address = kSlot + qvn::hook::kTrampolineOffset;
  EXPECT_EQ(prologue.source_length, 7u);
  EXPECT_EQ(code[0], 0x85);
  EXPECT_EQ(code[2], 0x0F);
  EXPECT_EQ(code[3], 0x84);
  EXPECT_EQ(code_address + 8 + Read32(code + 4), kSource + 8);
  EXPECT_EQ(code[8], 0x8D);
  EXPECT_EQ(code[11], 0xE9);
  EXPECT_EQ(code_address + 16 + Read32(code + 12), kSource + 7);
}

TEST(HookLayout, RefusalsLeaveTheSlotUntouchedAndMapToWin32Codes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t slot_address;
    long expected;
  };
  const Case cases[] = {
      {"xor eax,eax; ret: shorter than the patch", {0x31, 0xC0, 0xC3, 0xCC, 0xCC, 0xCC}, kSlot, 9},
      {"loop in the prologue", {0xE2, 0xFE, 0x90, 0x90, 0x90, 0x90}, kSlot, 13},
      {"push es: invalid in 64-bit mode", {0x06, 0x90, 0x90, 0x90, 0x90, 0x90}, kSlot, 13},
      {"RIP-relative load beyond reach of the slot",
       {0x8B, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3},
       kSource + 0x180000000,
       487},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t slot[qvn::hook::kSlotBytes];
    std::memset(slot, 0xAB, sizeof(slot));
    RelocatedPrologue prologue;
    EXPECT_EQ(BuildTrampolineSlot(c.bytes.data(), c.bytes.size(), kSource, kDetour, slot, c.slot_address, &prologue),
              c.expected);
    for (uint8_t b : slot) ASSERT_EQ(b, 0xAB);
  }
}

TEST(HookLayout, PatchIsJmpRel32ToTheRelayWithinReach) {
  uint8_t patch[5];
  ASSERT_TRUE(EncodePatch(kSource, kSlot, patch));
  EXPECT_EQ(patch[0], 0xE9);
  EXPECT_EQ(kSource + 5 + Read32(patch + 1), kSlot);
  ASSERT_TRUE(EncodePatch(kSlot, kSource, patch));
  EXPECT_EQ(kSlot + 5 + Read32(patch + 1), kSource);
  EXPECT_FALSE(EncodePatch(kSource, kSource + 0x80000005ull, patch));
  EXPECT_FALSE(EncodePatch(kSource + 0x90000000ull, kSource, patch));
}

TEST(HookLayout, ThreadsInMovedBytesContinueAtTheMatchingCopy) {
  uint8_t slot[qvn::hook::kSlotBytes];
  RelocatedPrologue prologue;
  ASSERT_EQ(BuildTrampolineSlot(kJccPrologue.data(), kJccPrologue.size(), kSource, kDetour, slot, kSlot, &prologue), 0);
  const uint64_t code = kSlot + qvn::hook::kTrampolineOffset;
  struct Case {
    uint64_t ip;
    IpPlacement placement;
    uint64_t moved_to;
  };
  const Case cases[] = {
      {kSource, IpPlacement::kMoved, code},
      {kSource + 2, IpPlacement::kMoved, code + 2},
      {kSource + 4, IpPlacement::kMoved, code + 8},  // after the widened jz
      {kSource + 1, IpPlacement::kUnmappable, 0},
      {kSource + 6, IpPlacement::kUnmappable, 0},
      {kSource + 7, IpPlacement::kOutside, 0},
      {kSource - 1, IpPlacement::kOutside, 0},
      {0, IpPlacement::kOutside, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip - kSource);
    uint64_t moved = 0;
    EXPECT_EQ(PlaceInstructionPointer(prologue, kSource, code, c.ip, &moved), c.placement);
    if (c.placement == IpPlacement::kMoved) {
      EXPECT_EQ(moved, c.moved_to);
    }
  }
}

TEST(HookLayout, JumpStubsAreRecognisedByForm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    StubKind kind;
    uint64_t destination;
  };
  const Case cases[] = {
      {"jmp rel32 forward", {0xE9, 0x10, 0x00, 0x00, 0x00}, StubKind::kNear, kSource + 5 + 0x10},
      {"jmp rel32 backward", {0xE9, 0xF0, 0xFF, 0xFF, 0xFF}, StubKind::kNear, kSource + 5 - 0x10},
      {"jmp rel8 backward", {0xEB, 0xFE}, StubKind::kShort, kSource},
      {"jmp rel8 forward", {0xEB, 0x7F}, StubKind::kShort, kSource + 2 + 0x7F},
      {"jmp [rip+0x20]", {0xFF, 0x25, 0x20, 0x00, 0x00, 0x00}, StubKind::kIndirect, kSource + 6 + 0x20},
      {"rex.w jmp [rip+0x20]", {0x48, 0xFF, 0x25, 0x20, 0x00, 0x00, 0x00}, StubKind::kIndirect, kSource + 7 + 0x20},
      {"call [rip+0x20] is no stub", {0xFF, 0x15, 0x20, 0x00, 0x00, 0x00}, StubKind::kNone, 0},
      {"jmp rax is no stub", {0xFF, 0xE0, 0x90, 0x90, 0x90, 0x90}, StubKind::kNone, 0},
      {"truncated jmp rel32", {0xE9, 0x10, 0x00, 0x00}, StubKind::kNone, 0},
      {"ordinary prologue", {0x48, 0x83, 0xEC, 0x28, 0xC3}, StubKind::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t destination = 0;
    EXPECT_EQ(DecodeJumpStub(c.bytes.data(), c.bytes.size(), kSource, &destination), c.kind);
    if (c.kind != StubKind::kNone) {
      EXPECT_EQ(destination, c.destination);
    }
  }
}

// Which leading jumps leave their function and are followed.
TEST(HookLayout, OnlyJumpsThatLeaveTheFunctionAreFollowed) {
  struct Case {
    const char* name;
    StubKind kind;
    uint64_t destination;
    JumpDestinationFacts facts;  // jump in an image, destination in another image, is a long jump
    bool follow;
  };
  constexpr uint64_t kAhead = kSource + 0x40;
  constexpr uint64_t kBehind = kSource - 5;
  const Case cases[] = {
      {"jmp [rip+x], anywhere", StubKind::kIndirect, kAhead, {false, false, false}, true},
      {"jmp rel32 to a stub in another image", StubKind::kNear, kAhead, {true, true, true}, true},
      {"jmp rel32 to ordinary code of another image", StubKind::kNear, kAhead, {true, true, false}, false},
      {"jmp rel32 onto a long jump of its own image (a loop head)", StubKind::kNear, kAhead, {true, false, true},
       false},
      {"jmp rel32 into its own image's code (its own loop)", StubKind::kNear, kAhead, {true, false, false}, false},
      {"jmp rel32 outside any image to a stub in an image", StubKind::kNear, kAhead, {false, true, true}, false},
      {"jmp rel32 outside any image", StubKind::kNear, kAhead, {false, false, true}, false},
      {"jmp rel8 back onto a long jump (hot patch)", StubKind::kShort, kBehind, {true, false, true}, true},
      {"jmp rel8 forward onto a long jump", StubKind::kShort, kAhead, {true, false, true}, false},
      {"jmp rel8 back onto ordinary code", StubKind::kShort, kBehind, {true, false, false}, false},
      {"jmp rel8 forward into another image", StubKind::kShort, kAhead, {true, true, true}, false},
      {"no jump", StubKind::kNone, kAhead, {true, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStubToFollow(c.kind, kSource, c.destination, c.facts), c.follow);
  }
}

// Branches of a function's later code back into the bytes its patch overwrites.
TEST(HookLayout, BranchesBackIntoThePatchedBytesAreFound) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t patched;          // bytes the patch overwrites (whole moved instructions)
    bool extent_known;       // the bytes are the whole function
    uint64_t entered_from;   // the stub that led to the function
    bool found;
    size_t branch_offset;
  };
  const Case cases[] = {
      // add edx, 3; sub ecx, 1; jg 0; mov eax, edx; ret
      {"loop whose head is the entry",
       {0x83, 0xC2, 0x03, 0x83, 0xE9, 0x01, 0x7F, 0xF8, 0x89, 0xD0, 0xC3}, 6, false, 0, true, 6},
      // mov eax, edx; add eax, 3; sub ecx, 1; jle +2; jmp 2; ret
      {"jump into the middle of the patch",
       {0x89, 0xD0, 0x83, 0xC0, 0x03, 0x83, 0xE9, 0x01, 0x7E, 0x02, 0xEB, 0xF6, 0xC3}, 5, false, 0, true, 10},
      // push rbx; xor eax, eax; nop; nop; call 1; pop rbx; ret
      {"call into the middle of the patch",
       {0x53, 0x31, 0xC0, 0x90, 0x90, 0xE8, 0xF7, 0xFF, 0xFF, 0xFF, 0x5B, 0xC3}, 5, false, 0, true, 5},
      {"recursive call of the entry",
       {0x53, 0x31, 0xC0, 0x90, 0x90, 0xE8, 0xF6, 0xFF, 0xFF, 0xFF, 0x5B, 0xC3}, 5, false, 0, false, 0},
      // mov eax, [rcx]; test eax, eax; jz 0; ret: the loop lies in the moved bytes
      {"loop inside the moved bytes", {0x8B, 0x01, 0x85, 0xC0, 0x74, 0xFA, 0xC3}, 6, false, 0, false, 0},
      // jmp 8; add edx, 3; sub ecx, 1; jns 5; mov eax, edx; ret
      {"loop head right after the patch",
       {0xE9, 0x03, 0x00, 0x00, 0x00, 0x83, 0xC2, 0x03, 0x83, 0xE9, 0x01, 0x79, 0xF8, 0x89, 0xD0, 0xC3}, 5, false, 0,
       false, 0},
      // test ecx, ecx; jz 8; lea eax, [rcx+1]; ret; sub ecx, 1; jmp 0: the block after the ret is
      // reached by the jz, so it is still the function's
      {"block after a ret that jumps back to the entry",
       {0x85, 0xC9, 0x74, 0x04, 0x8D, 0x41, 0x01, 0xC3, 0x83, 0xE9, 0x01, 0xEB, 0xF3}, 7, false, 0, true, 11},
      // push rbx; xor eax, eax; nop; nop; pop rbx; ret; then the next function: jmp 0
      {"a later function's jump to the entry",
       {0x53, 0x31, 0xC0, 0x90, 0x90, 0x5B, 0xC3, 0xEB, 0xF7}, 5, false, 0, false, 0},
      {"the same bytes as one listed function",
       {0x53, 0x31, 0xC0, 0x90, 0x90, 0x5B, 0xC3, 0xEB, 0xF7}, 5, true, 0, true, 7},
      // jmp 7; jmp 0 (the hot-patched entry); ret
      {"the hot-patch jump that led to the padding",
       {0xE9, 0x02, 0x00, 0x00, 0x00, 0xEB, 0xF9, 0xC3}, 5, false, kSource + 5, false, 0},
      {"the same jump when it did not lead here",
       {0xE9, 0x02, 0x00, 0x00, 0x00, 0xEB, 0xF9, 0xC3}, 5, false, 0, true, 5},
      // push rbx; xor eax, eax; nop; nop; push es (invalid); jmp 0
      {"undecodable bytes end the search",
       {0x53, 0x31, 0xC0, 0x90, 0x90, 0x06, 0xEB, 0xF8}, 5, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t offset = 99;
    EXPECT_EQ(qvn::hook::FindBranchIntoPatch(c.bytes.data(), c.bytes.size(), kSource, c.patched, c.extent_known,
                                             c.entered_from, &offset),
              c.found);
    if (c.found) {
      EXPECT_EQ(offset, c.branch_offset);
    }
  }
}

// Where a call made from the moved bytes returns to, when that lies inside them.
TEST(HookLayout, InteriorReturnOffsetsAreTheEndsOfMovedCallsInsideThePatch) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t offsets;
  };
  const Case cases[] = {
      {"push rbx; call rdx; lea eax, [rax+1]", {0x53, 0xFF, 0xD2, 0x8D, 0x40, 0x01, 0xC3}, 1u << 3},
      {"call [rax]; then three nops", {0xFF, 0x10, 0x90, 0x90, 0x90, 0xC3}, 1u << 2},
      {"sub rsp, 40; call rel32: returns after the moved bytes",
       {0x48, 0x83, 0xEC, 0x28, 0xE8, 0x10, 0x00, 0x00, 0x00, 0xC3}, 0},
      {"push rbx; call rdx; call rdx", {0x53, 0xFF, 0xD2, 0xFF, 0xD2, 0xC3}, 1u << 3},
      {"push [rax] (FF /6) is no call", {0x53, 0xFF, 0x30, 0x8D, 0x40, 0x01, 0xC3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[qvn::x64::kMaxRelocatedCodeBytes];
    RelocatedPrologue prologue;
    ASSERT_EQ(qvn::x64::RelocatePrologue(c.bytes.data(), c.bytes.size(), kSource, qvn::hook::kPatchBytes, out,
                                         sizeof(out), kSlot, &prologue),
              qvn::x64::RelocateStatus::kOk);
    EXPECT_EQ(qvn::hook::InteriorReturnOffsets(c.bytes.data(), c.bytes.size(), prologue), c.offsets);
  }
}

TEST(HookLayout, EveryEngineResultHasItsOwnName) {
  namespace h = qvn::hook;
  const long codes[] = {0,
                        h::kErrorInvalidHandle,
                        h::kErrorNotEnoughMemory,
                        h::kErrorInvalidBlock,
                        h::kErrorInvalidData,
                        h::kErrorGenFailure,
                        h::kErrorNotSupported,
                        h::kErrorInvalidParameter,
                        h::kErrorInsufficientBuffer,
                        h::kErrorInvalidAddress,
                        h::kErrorRetry,
                        h::kErrorInvalidOperation};
  const std::string unknown = h::ResultName(5);  // access denied: passed on from the system
  for (long code : codes) {
    SCOPED_TRACE(code);
    EXPECT_NE(h::ResultName(code), unknown);
    for (long other : codes) {
      if (other != code) {
        EXPECT_STRNE(h::ResultName(code), h::ResultName(other));
      }
    }
  }
}

}  // namespace
