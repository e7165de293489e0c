// Prologue relocation for hook trampolines; the rules are described in the header.
#include "platform/x64/prologue_relocator.h"

#include <cstring>

namespace qvn::x64 {
namespace {

constexpr size_t kMaxMoved = 16;

enum class Form : uint8_t { kCopy, kNear, kAbsolute };

struct Moved {
  Instruction insn;
  size_t source_offset = 0;
  uint64_t target = 0;        // absolute branch or RIP-relative target
  int internal_index = -1;    // branch into the moved bytes: index of the target instruction
  Form form = Form::kCopy;
};

bool FitsRel32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

int64_t Distance(uint64_t to, uint64_t from) { return static_cast<int64_t>(to - from); }

void Put32(uint8_t* p, int32_t value) {
  uint32_t raw;
  std::memcpy(&raw, &value, sizeof(raw));
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(raw >> (8 * i));
}

void Put64(uint8_t* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool IsJcc(BranchKind kind) { return kind == BranchKind::kJccRel8 || kind == BranchKind::kJccRel32; }
bool IsJmp(BranchKind kind) { return kind == BranchKind::kJmpRel8 || kind == BranchKind::kJmpRel32; }

// Bytes the relocated copy of `m` occupies in the given form.
size_t FormSize(const Moved& m) {
  if (m.form == Form::kCopy) return m.insn.length;
  const BranchKind kind = m.insn.branch;
  if (IsJmp(kind)) return m.form == Form::kNear ? 5 : 14;
  if (IsJcc(kind)) return m.form == Form::kNear ? 6 : 16;
  return m.form == Form::kNear ? 5 : 16;  // call
}

// Offset, inside a near form, of the end of its rel32 field (where the displacement counts from).
size_t NearFieldEnd(const Moved& m) { return IsJcc(m.insn.branch) ? 6 : 5; }

uint8_t ConditionCode(const uint8_t* code, const Instruction& insn) {
  if (insn.branch == BranchKind::kJccRel8) return code[insn.opcode_offset] & 0x0F;
  return code[insn.opcode_offset + 1] & 0x0F;
}

}  // namespace

const char* RelocateStatusName(RelocateStatus status) {
  switch (status) {
    case RelocateStatus::kOk: return "ok";
    case RelocateStatus::kTooShort: return "function shorter than the patch";
    case RelocateStatus::kUndecodable: return "undecodable instruction";
    case RelocateStatus::kUnmovable: return "instruction cannot be moved";
    case RelocateStatus::kOutOfRange: return "RIP-relative operand out of range";
    case RelocateStatus::kOutputTooSmall: return "trampoline too small";
    case RelocateStatus::kInvalidArgument: return "invalid argument";
  }
  return "unknown";
}

RelocateStatus RelocatePrologue(const uint8_t* source, size_t source_available, uint64_t source_address,
                                size_t min_bytes, uint8_t* out, size_t out_capacity, uint64_t out_address,
                                RelocatedPrologue* result) {
  if (result == nullptr) return RelocateStatus::kInvalidArgument;
  *result = RelocatedPrologue{};
  std::memset(result->source_offsets, 0, sizeof(result->source_offsets));
  std::memset(result->code_offsets, 0, sizeof(result->code_offsets));
  if (source == nullptr || min_bytes == 0 || min_bytes > kMaxPrologueBytes) {
    return RelocateStatus::kInvalidArgument;
  }

  auto refuse = [&](RelocateStatus status, size_t offset) {
    result->failed_offset = offset;
    return status;
  };

  // 1. Decode whole instructions until min_bytes are covered.
  Moved moved[kMaxMoved];
  size_t count = 0;
  size_t covered = 0;
  while (covered < min_bytes) {
    if (count == kMaxMoved) return refuse(RelocateStatus::kUnmovable, covered);
    Moved& m = moved[count];
    m = Moved{};
    m.source_offset = covered;
    if (covered >= source_available ||
        !DecodeInstruction(source + covered, source_available - covered, &m.insn)) {
      return refuse(RelocateStatus::kUndecodable, covered);
    }
    const Instruction& insn = m.insn;
    if (insn.branch == BranchKind::kLoopOrJrcxz || insn.other_relative) {
      return refuse(RelocateStatus::kUnmovable, covered);
    }
    if (insn.branch != BranchKind::kNone && insn.operand_size_prefix) {
      return refuse(RelocateStatus::kUnmovable, covered);
    }
    if (insn.rip_relative && insn.address_size_prefix) return refuse(RelocateStatus::kUnmovable, covered);
    const uint64_t next = source_address + covered + insn.length;
    if (insn.branch != BranchKind::kNone) {
      m.target = next + static_cast<uint64_t>(static_cast<int64_t>(insn.branch_displacement));
      m.form = Form::kNear;
    } else if (insn.rip_relative) {
      int32_t disp;
      uint32_t raw = 0;
      for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(source[covered + insn.disp_offset + i]) << (8 * i);
      std::memcpy(&disp, &raw, sizeof(disp));
      m.target = next + static_cast<uint64_t>(static_cast<int64_t>(disp));
    }
    covered += insn.length;
    ++count;
    if (insn.ends_flow && covered < min_bytes) return refuse(RelocateStatus::kTooShort, m.source_offset);
  }

  // 2. Branches into the moved bytes must land on an instruction start.
  for (size_t i = 0; i < count; ++i) {
    Moved& m = moved[i];
    if (m.insn.branch == BranchKind::kNone) continue;
    const uint64_t offset = m.target - source_address;
    if (offset >= covered) continue;  // outside the moved bytes (wraps for targets before them)
    for (size_t j = 0; j < count; ++j) {
      if (moved[j].source_offset == offset) m.internal_index = static_cast<int>(j);
    }
    if (m.internal_index < 0) return refuse(RelocateStatus::kUnmovable, m.source_offset);
  }

  // 3. Layout: near forms first; a branch whose rel32 cannot reach from its place in the copy
  // takes the absolute form, which moves later instructions, so repeat until nothing changes.
  // Forms only ever grow, so this ends after at most `count` extra rounds.
  size_t code_offsets[kMaxMoved + 1];
  size_t jump_back_offset = 0;
  bool jump_back_absolute = false;
  for (;;) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
      code_offsets[i] = pos;
      pos += FormSize(moved[i]);
    }
    jump_back_offset = pos;
    bool changed = false;
    for (size_t i = 0; i < count; ++i) {
      Moved& m = moved[i];
      if (m.form != Form::kNear || m.internal_index >= 0) continue;
      const uint64_t field_end = out_address + code_offsets[i] + NearFieldEnd(m);
      if (!FitsRel32(Distance(m.target, field_end))) {
        m.form = Form::kAbsolute;
        changed = true;
      }
    }
    const uint64_t back_target = source_address + covered;
    jump_back_absolute = !FitsRel32(Distance(back_target, out_address + jump_back_offset + 5));
    if (!changed) break;
  }
  const size_t code_length = jump_back_offset + (jump_back_absolute ? 14 : 5);
  if (code_length > kMaxRelocatedCodeBytes) return refuse(RelocateStatus::kOutputTooSmall, 0);

  // RIP-relative operands must reach their target from the copy.
  for (size_t i = 0; i < count; ++i) {
    const Moved& m = moved[i];
    if (!m.insn.rip_relative) continue;
    const uint64_t next = out_address + code_offsets[i] + m.insn.length;
    if (!FitsRel32(Distance(m.target, next))) return refuse(RelocateStatus::kOutOfRange, m.source_offset);
  }
  if (out == nullptr || code_length > out_capacity) {
    return refuse(RelocateStatus::kOutputTooSmall, 0);
  }

  // 4. Emit into a local buffer; `out` is written only when everything succeeded.
  uint8_t code[kMaxRelocatedCodeBytes];
  for (size_t i = 0; i < count; ++i) {
    const Moved& m = moved[i];
    uint8_t* p = code + code_offsets[i];
    const uint64_t here = out_address + code_offsets[i];
    if (m.form == Form::kCopy) {
      std::memcpy(p, source + m.source_offset, m.insn.length);
      if (m.insn.rip_relative) {
        Put32(p + m.insn.disp_offset, static_cast<int32_t>(Distance(m.target, here + m.insn.length)));
      }
      continue;
    }
    const BranchKind kind = m.insn.branch;
    const uint64_t target =
        m.internal_index >= 0 ? out_address + code_offsets[m.internal_index] : m.target;
    if (m.form == Form::kNear) {
      const size_t field_end = NearFieldEnd(m);
      if (IsJcc(kind)) {
        p[0] = 0x0F;
        p[1] = static_cast<uint8_t>(0x80 | ConditionCode(source + m.source_offset, m.insn));
      } else {
        p[0] = IsJmp(kind) ? 0xE9 : 0xE8;
      }
      Put32(p + field_end - 4, static_cast<int32_t>(Distance(target, here + field_end)));
      continue;
    }
    // Absolute forms through a 64-bit address stored inline.
    if (IsJmp(kind)) {
      const uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
      std::memcpy(p, jmp, 6);
      Put64(p + 6, target);
    } else if (IsJcc(kind)) {
      p[0] = static_cast<uint8_t>(0x70 | (ConditionCode(source + m.source_offset, m.insn) ^ 1));
      p[1] = 14;  // skip the absolute jump when the condition does not hold
      const uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
      std::memcpy(p + 2, jmp, 6);
      Put64(p + 8, target);
    } else {
      // call [rip+2]; jmp +8 (over the address, where the call returns to); <abs64>
      const uint8_t call[8] = {0xFF, 0x15, 2, 0, 0, 0, 0xEB, 0x08};
      std::memcpy(p, call, 8);
      Put64(p + 8, target);
    }
  }
  uint8_t* back = code + jump_back_offset;
  const uint64_t back_target = source_address + covered;
  if (jump_back_absolute) {
    const uint8_t jmp[6] = {0xFF, 0x25, 0, 0, 0, 0};
    std::memcpy(back, jmp, 6);
    Put64(back + 6, back_target);
  } else {
    back[0] = 0xE9;
    Put32(back + 1, static_cast<int32_t>(Distance(back_target, out_address + jump_back_offset + 5)));
  }
  std::memcpy(out, code, code_length);

  result->source_length = covered;
  result->code_length = code_length;
  result->count = static_cast<uint8_t>(count);
  for (size_t i = 0; i < count; ++i) {
    result->source_offsets[i] = static_cast<uint8_t>(moved[i].source_offset);
    result->code_offsets[i] = static_cast<uint8_t>(code_offsets[i]);
  }
  result->jump_back_offset = jump_back_offset;
  return RelocateStatus::kOk;
}

}  // namespace qvn::x64
