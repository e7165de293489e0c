// Patch, relay and trampoline layout, and where threads inside moved bytes continue.
#include "platform/hook/hook_layout.h"

#include <gtest/gtest.h>

#include <cstring>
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
    JumpDestinationFacts facts;  // same image, starts a listed function, is a long jump
    bool follow;
  };
  constexpr uint64_t kAhead = kSource + 0x40;
  constexpr uint64_t kBehind = kSource - 5;
  const Case cases[] = {
      {"jmp [rip+x], anywhere", StubKind::kIndirect, kAhead, {true, false, false}, true},
      {"jmp rel32 into another image", StubKind::kNear, kAhead, {false, false, false}, true},
      {"jmp rel32 to a listed function", StubKind::kNear, kAhead, {true, true, false}, true},
      {"jmp rel32 onto another long jump", StubKind::kNear, kAhead, {true, false, true}, true},
      {"jmp rel32 into the same image's unlisted code (its own loop)", StubKind::kNear, kAhead,
       {true, false, false}, false},
      {"jmp rel8 back onto a long jump (hot patch)", StubKind::kShort, kBehind, {true, false, true}, true},
      {"jmp rel8 forward onto a long jump", StubKind::kShort, kAhead, {true, false, true}, false},
      {"jmp rel8 forward to a listed function", StubKind::kShort, kAhead, {true, true, false}, false},
      {"jmp rel8 back onto ordinary code", StubKind::kShort, kBehind, {true, false, false}, false},
      {"jmp rel8 forward into another image", StubKind::kShort, kAhead, {false, false, false}, false},
      {"no jump", StubKind::kNone, kAhead, {false, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStubToFollow(c.kind, kSource, c.destination, c.facts), c.follow);
  }
}

}  // namespace
