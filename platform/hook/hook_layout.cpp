#include "platform/hook/hook_layout.h"

#include <cstring>

namespace qvn::hook {
namespace {

bool FitsRel32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void Put64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

int32_t Get32(const uint8_t* p) {
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(p[i]) << (8 * i);
  int32_t value;
  std::memcpy(&value, &raw, sizeof(value));
  return value;
}

}  // namespace

const char* ResultName(long code) {
  switch (code) {
    case 0: return "ok";
    case kErrorInvalidHandle: return "invalid handle";
    case kErrorNotEnoughMemory: return "no trampoline memory within reach, or too many attaches or threads";
    case kErrorInvalidBlock: return "function too short for the patch";
    case kErrorInvalidData: return "prologue cannot be moved, or a thread stopped inside one of its instructions";
    case kErrorGenFailure: return "system failure without a code";
    case kErrorNotSupported: return "the function's code branches back into the bytes the patch overwrites";
    case kErrorInvalidParameter: return "invalid parameter";
    case kErrorInsufficientBuffer: return "buffer too small";
    case kErrorInvalidAddress: return "target not committed executable code, or a prologue operand out of reach";
    case kErrorRetry:
      return "a suspended thread would return into the bytes the patch overwrites; retry later";
    case kErrorInvalidOperation: return "no transaction of this thread, another one pending, or target already attached";
    default: return "system error";
  }
}

long RelocateStatusToResult(x64::RelocateStatus status) {
  switch (status) {
    case x64::RelocateStatus::kOk: return 0;
    case x64::RelocateStatus::kTooShort: return kErrorInvalidBlock;
    case x64::RelocateStatus::kUndecodable:
    case x64::RelocateStatus::kUnmovable: return kErrorInvalidData;
    case x64::RelocateStatus::kOutOfRange: return kErrorInvalidAddress;
    default: return kErrorGenFailure;
  }
}

long BuildTrampolineSlot(const uint8_t* source, size_t available, uint64_t source_address, uint64_t detour,
                         uint8_t* slot, uint64_t slot_address, x64::RelocatedPrologue* prologue) {
  if (source == nullptr || slot == nullptr || prologue == nullptr || detour == 0) return kErrorInvalidParameter;
  uint8_t staged[kSlotBytes];
  std::memset(staged, 0xCC, sizeof(staged));
  const x64::RelocateStatus status =
      x64::RelocatePrologue(source, available, source_address, kPatchBytes, staged + kTrampolineOffset,
                            kTrampolineCapacity, slot_address + kTrampolineOffset, prologue);
  if (status != x64::RelocateStatus::kOk) return RelocateStatusToResult(status);
  // jmp qword [rip+0] followed by the detour's address.
  staged[0] = 0xFF;
  staged[1] = 0x25;
  Put32(staged + 2, 0);
  Put64(staged + 6, detour);
  std::memcpy(slot, staged, sizeof(staged));
  return 0;
}

bool EncodePatch(uint64_t target, uint64_t relay, uint8_t out[kPatchBytes]) {
  const int64_t distance = static_cast<int64_t>(relay - (target + kPatchBytes));
  if (!FitsRel32(distance)) return false;
  out[0] = 0xE9;
  Put32(out + 1, static_cast<uint32_t>(static_cast<int32_t>(distance)));
  return true;
}

IpPlacement PlaceInstructionPointer(const x64::RelocatedPrologue& prologue, uint64_t source_address,
                                    uint64_t code_address, uint64_t ip, uint64_t* moved_ip) {
  const uint64_t offset = ip - source_address;  // wraps for addresses below the function
  if (ip < source_address || offset >= prologue.source_length) return IpPlacement::kOutside;
  for (uint8_t i = 0; i < prologue.count && i < 16; ++i) {
    if (prologue.source_offsets[i] == offset) {
      if (moved_ip) *moved_ip = code_address + prologue.code_offsets[i];
      return IpPlacement::kMoved;
    }
  }
  return IpPlacement::kUnmappable;
}

StubKind DecodeJumpStub(const uint8_t* code, size_t available, uint64_t address, uint64_t* destination) {
  if (code == nullptr || destination == nullptr) return StubKind::kNone;
  if (available >= 5 && code[0] == 0xE9) {
    *destination = address + 5 + static_cast<uint64_t>(static_cast<int64_t>(Get32(code + 1)));
    return StubKind::kNear;
  }
  if (available >= 2 && code[0] == 0xEB) {
    *destination = address + 2 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(code[1])));
    return StubKind::kShort;
  }
  size_t at = 0;
  if (available >= 1 && code[0] == 0x48) at = 1;  // REX.W changes nothing for this form
  if (available >= at + 6 && code[at] == 0xFF && code[at + 1] == 0x25) {
    *destination = address + at + 6 + static_cast<uint64_t>(static_cast<int64_t>(Get32(code + at + 2)));
    return StubKind::kIndirect;
  }
  return StubKind::kNone;
}

bool IsStubToFollow(StubKind kind, uint64_t address, uint64_t destination, const JumpDestinationFacts& facts) {
  switch (kind) {
    case StubKind::kIndirect: return true;
    case StubKind::kNear: return facts.jump_in_image && facts.other_image && facts.is_long_jump;
    case StubKind::kShort: return destination < address && facts.is_long_jump;
    case StubKind::kNone: return false;
  }
  return false;
}

namespace {

bool IsCall(const uint8_t* code, const x64::Instruction& insn) {
  if (insn.branch == x64::BranchKind::kCallRel32) return true;
  // FF /2 (call near indirect) and FF /3 (call far indirect).
  if (!insn.has_modrm || code[insn.opcode_offset] != 0xFF) return false;
  const uint8_t reg = (code[insn.modrm_offset] >> 3) & 7;
  return reg == 2 || reg == 3;
}

}  // namespace

bool FindBranchIntoPatch(const uint8_t* code, size_t available, uint64_t address, size_t patched_length,
                         bool extent_known, uint64_t entered_from, size_t* branch_offset) {
  if (code == nullptr || patched_length == 0) return false;
  const int64_t patch_end = static_cast<int64_t>(patched_length);
  const int64_t window = static_cast<int64_t>(available);
  // Without a known end: the function has code at least up to here (the furthest forward branch
  // target seen, within the window).
  int64_t reach = 0;
  size_t offset = 0;
  while (offset < available) {
    x64::Instruction insn;
    if (!x64::DecodeInstruction(code + offset, available - offset, &insn)) break;
    const int64_t next = static_cast<int64_t>(offset + insn.length);
    if (insn.branch != x64::BranchKind::kNone && address + offset != entered_from) {
      const int64_t target = next + insn.branch_displacement;
      const bool is_call = insn.branch == x64::BranchKind::kCallRel32;
      const bool into_patch = is_call ? target > 0 && target < patch_end : target >= 0 && target < patch_end;
      if (into_patch && static_cast<int64_t>(offset) >= patch_end) {
        if (branch_offset != nullptr) *branch_offset = offset;
        return true;
      }
      if (!is_call && target > reach && target <= window) reach = target;
    }
    offset = static_cast<size_t>(next);
    if (!extent_known && insn.ends_flow && next > reach) break;
  }
  return false;
}

uint32_t InteriorReturnOffsets(const uint8_t* source, size_t available, const x64::RelocatedPrologue& prologue) {
  if (source == nullptr) return 0;
  uint32_t offsets = 0;
  for (uint8_t i = 0; i < prologue.count && i < 16; ++i) {
    const size_t at = prologue.source_offsets[i];
    x64::Instruction insn;
    if (at >= available || !x64::DecodeInstruction(source + at, available - at, &insn)) continue;
    const size_t end = at + insn.length;
    if (IsCall(source + at, insn) && end < prologue.source_length && end < 32) offsets |= uint32_t{1} << end;
  }
  return offsets;
}

}  // namespace qvn::hook
