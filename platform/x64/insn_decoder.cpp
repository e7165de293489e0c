// x86-64 instruction length decoding, 64-bit mode only.
//
// The decoder walks prefixes, then the opcode (one-byte map, 0F map, 0F 38 / 0F 3A maps, 3DNow!,
// or a VEX / EVEX / XOP prefixed opcode), then ModRM/SIB/displacement and the immediates the opcode
// implies. It reports only what relocation needs: the length, where the RIP-relative displacement
// and the relative branch field are, and whether execution can fall through.
#include "platform/x64/insn_decoder.h"

#include <array>
#include <cstring>

namespace qvn::x64 {
namespace {

constexpr size_t kMaxInstructionLength = 15;

// Operand shape of an opcode after its ModRM decision.
enum Shape : uint8_t {
  kInvalid = 0,    // not a valid encoding in 64-bit mode
  kPlain,          // opcode only
  kModrm,          // ModRM (+SIB, displacement)
  kModrmImm8,      // ModRM, imm8
  kModrmImmZ,      // ModRM, imm16/imm32 by operand size
  kModrmRegOnly,   // ModRM whose mod field is ignored (mov to/from control and debug registers)
  kImm8,
  kImm16,
  kImmZ,           // imm16/imm32 by operand size
  kImmV,           // B8+r: imm16/imm32/imm64 by operand size
  kImm16Imm8,      // enter
  kMoffs,          // A0..A3: 64-bit absolute address (32-bit with 67)
  kRel8,
  kRel32,
  kGroup3Byte,     // F6: imm8 only for /0 and /1
  kGroup3Full,     // F7: immZ only for /0 and /1
  kSpecial,        // handled by the decoder itself (prefixes, escapes, VEX/EVEX/XOP, groups)
};

constexpr std::array<uint8_t, 256> BuildOneByteMap() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kPlain;
  // 00..3F: the eight ALU operations, each as Eb,Gb / Ev,Gv / Gb,Eb / Gv,Ev / AL,Ib / rAX,Iz.
  for (int row = 0; row < 0x40; row += 8) {
    t[row + 0] = t[row + 1] = t[row + 2] = t[row + 3] = kModrm;
    t[row + 4] = kImm8;
    t[row + 5] = kImmZ;
    t[row + 6] = t[row + 7] = kInvalid;  // push/pop segment, daa/das/aaa/aas
  }
  t[0x0F] = kSpecial;                                        // two-byte escape
  t[0x26] = t[0x2E] = t[0x36] = t[0x3E] = kSpecial;          // segment prefixes
  for (int i = 0x40; i <= 0x4F; ++i) t[i] = kSpecial;        // REX
  t[0x60] = t[0x61] = kInvalid;                              // pusha/popa
  t[0x62] = kSpecial;                                        // EVEX
  t[0x63] = kModrm;                                          // movsxd
  t[0x64] = t[0x65] = t[0x66] = t[0x67] = kSpecial;          // fs/gs, operand and address size
  t[0x68] = kImmZ;
  t[0x69] = kModrmImmZ;
  t[0x6A] = kImm8;
  t[0x6B] = kModrmImm8;
  for (int i = 0x70; i <= 0x7F; ++i) t[i] = kRel8;           // jcc rel8
  t[0x80] = kModrmImm8;
  t[0x81] = kModrmImmZ;
  t[0x82] = kInvalid;
  t[0x83] = kModrmImm8;
  for (int i = 0x84; i <= 0x8E; ++i) t[i] = kModrm;
  t[0x8F] = kSpecial;                                        // pop Ev or XOP
  t[0x9A] = kInvalid;                                        // far call
  t[0xA0] = t[0xA1] = t[0xA2] = t[0xA3] = kMoffs;
  t[0xA8] = kImm8;
  t[0xA9] = kImmZ;
  for (int i = 0xB0; i <= 0xB7; ++i) t[i] = kImm8;
  for (int i = 0xB8; i <= 0xBF; ++i) t[i] = kImmV;
  t[0xC0] = t[0xC1] = kModrmImm8;
  t[0xC2] = kImm16;
  t[0xC4] = t[0xC5] = kSpecial;                              // VEX
  t[0xC6] = t[0xC7] = kSpecial;                              // mov Ev,I / xabort / xbegin
  t[0xC8] = kImm16Imm8;
  t[0xCA] = kImm16;
  t[0xCD] = kImm8;
  t[0xCE] = kInvalid;                                        // into
  t[0xD0] = t[0xD1] = t[0xD2] = t[0xD3] = kModrm;
  t[0xD4] = t[0xD5] = t[0xD6] = kInvalid;                    // aam, aad, salc
  for (int i = 0xD8; i <= 0xDF; ++i) t[i] = kModrm;          // x87
  for (int i = 0xE0; i <= 0xE3; ++i) t[i] = kRel8;           // loopcc, jrcxz
  for (int i = 0xE4; i <= 0xE7; ++i) t[i] = kImm8;           // in/out imm8
  t[0xE8] = t[0xE9] = kRel32;
  t[0xEA] = kInvalid;                                        // far jmp
  t[0xEB] = kRel8;
  t[0xF0] = t[0xF2] = t[0xF3] = kSpecial;                    // lock, repne, rep
  t[0xF6] = kGroup3Byte;
  t[0xF7] = kGroup3Full;
  t[0xFE] = t[0xFF] = kSpecial;                              // groups 4 and 5
  return t;
}

constexpr std::array<uint8_t, 256> BuildTwoByteMap() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kModrm;
  t[0x04] = t[0x0A] = t[0x0C] = kInvalid;
  for (int i = 0x05; i <= 0x09; ++i) t[i] = kPlain;          // syscall, clts, sysret, invd, wbinvd
  t[0x0B] = kPlain;                                          // ud2
  t[0x0E] = kPlain;                                          // femms
  t[0x0F] = kSpecial;                                        // 3DNow!: ModRM then opcode byte
  for (int i = 0x20; i <= 0x23; ++i) t[i] = kModrmRegOnly;   // mov cr/dr
  for (int i = 0x24; i <= 0x27; ++i) t[i] = kInvalid;
  for (int i = 0x30; i <= 0x37; ++i) t[i] = kPlain;          // wrmsr, rdtsc, rdmsr, rdpmc, ...
  t[0x36] = kInvalid;
  t[0x38] = t[0x3A] = kSpecial;                              // three-byte escapes
  t[0x39] = kInvalid;
  for (int i = 0x3B; i <= 0x3F; ++i) t[i] = kInvalid;
  for (int i = 0x70; i <= 0x73; ++i) t[i] = kModrmImm8;      // pshuf*, shift groups 12..14
  t[0x77] = kPlain;                                          // emms
  t[0x78] = t[0x79] = kSpecial;                              // vmread/vmwrite or SSE4a extrq/insertq
  t[0x7A] = t[0x7B] = kInvalid;
  for (int i = 0x80; i <= 0x8F; ++i) t[i] = kRel32;          // jcc rel32
  t[0xA0] = t[0xA1] = t[0xA2] = kPlain;                      // push/pop fs, cpuid
  t[0xA4] = t[0xAC] = kModrmImm8;                            // shld/shrd imm8
  t[0xA6] = t[0xA7] = kModrm;                         // PadLock (xsha*, xcrypt*, montmul)
  t[0xA8] = t[0xA9] = t[0xAA] = kPlain;                      // push/pop gs, rsm
  t[0xB8] = kSpecial;                                        // popcnt needs F3
  t[0xBA] = kModrmImm8;                                      // group 8
  t[0xC2] = t[0xC4] = t[0xC5] = t[0xC6] = kModrmImm8;
  for (int i = 0xC8; i <= 0xCF; ++i) t[i] = kPlain;          // bswap
  return t;
}

constexpr std::array<uint8_t, 256> kOneByteMap = BuildOneByteMap();
constexpr std::array<uint8_t, 256> kTwoByteMap = BuildTwoByteMap();

// VEX/EVEX map 1 opcodes that carry an imm8.
bool VexMap1HasImm8(uint8_t opcode) {
  return (opcode >= 0x70 && opcode <= 0x73) || opcode == 0xC2 || opcode == 0xC4 || opcode == 0xC5 ||
         opcode == 0xC6;
}

struct Cursor {
  const uint8_t* code;
  size_t limit;  // min(available, 15)
  size_t pos = 0;

  bool Has(size_t n) const { return pos + n <= limit; }
  bool Skip(size_t n) {
    if (!Has(n)) return false;
    pos += n;
    return true;
  }
};

// ModRM, SIB and displacement. `register_only` ignores the mod field (no memory operand).
bool ParseModrm(Cursor& c, Instruction& insn, bool register_only, uint8_t* modrm_out) {
  if (!c.Has(1)) return false;
  const uint8_t modrm = c.code[c.pos];
  insn.has_modrm = true;
  insn.modrm_offset = static_cast<uint8_t>(c.pos);
  ++c.pos;
  if (modrm_out) *modrm_out = modrm;
  const uint8_t mod = modrm >> 6;
  const uint8_t rm = modrm & 7;
  if (register_only || mod == 3) return true;
  if (rm == 4) {
    if (!c.Has(1)) return false;
    const uint8_t sib = c.code[c.pos++];
    if (mod == 0 && (sib & 7) == 5) return c.Skip(4);  // no base: disp32
  } else if (mod == 0 && rm == 5) {
    insn.rip_relative = true;
    insn.disp_offset = static_cast<uint8_t>(c.pos);
    return c.Skip(4);
  }
  if (mod == 1) return c.Skip(1);
  if (mod == 2) return c.Skip(4);
  return true;
}

bool SkipImmediate(Cursor& c, Instruction& insn, size_t size) {
  insn.immediate_size = static_cast<uint8_t>(insn.immediate_size + size);
  return c.Skip(size);
}

bool ReadRelative(Cursor& c, Instruction& insn, size_t size) {
  if (!c.Has(size)) return false;
  insn.branch_disp_offset = static_cast<uint8_t>(c.pos);
  if (size == 1) {
    insn.branch_displacement = static_cast<int8_t>(c.code[c.pos]);
  } else {
    uint32_t raw = 0;
    for (size_t i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(c.code[c.pos + i]) << (8 * i);
    int32_t value;
    std::memcpy(&value, &raw, sizeof(value));
    insn.branch_displacement = value;
  }
  c.pos += size;
  return true;
}

// VEX (C4/C5), EVEX (62) and XOP (8F) prefixed instructions. `c.pos` is at the prefix byte.
bool DecodeExtended(Cursor& c, Instruction& insn) {
  const uint8_t escape = c.code[c.pos];
  unsigned map = 0;
  size_t prefix_bytes = 0;
  if (escape == 0xC5) {
    prefix_bytes = 2;
    map = 1;
  } else if (escape == 0xC4 || escape == 0x8F) {
    if (!c.Has(3)) return false;
    prefix_bytes = 3;
    map = c.code[c.pos + 1] & 0x1F;
    if (escape == 0xC4 && (map < 1 || map > 3)) return false;
    if (escape == 0x8F && (map < 8 || map > 10)) return false;
  } else {  // 0x62, EVEX
    if (!c.Has(4)) return false;
    prefix_bytes = 4;
    const uint8_t p0 = c.code[c.pos + 1];
    const uint8_t p1 = c.code[c.pos + 2];
    if ((p0 & 0x08) != 0 || (p1 & 0x04) == 0) return false;  // reserved bits
    map = p0 & 0x07;
    if (map != 1 && map != 2 && map != 3 && map != 5 && map != 6) return false;
  }
  if (!c.Skip(prefix_bytes)) return false;
  insn.opcode_offset = static_cast<uint8_t>(c.pos);
  if (!c.Has(1)) return false;
  const uint8_t opcode = c.code[c.pos++];

  if (escape == 0xC5 || escape == 0xC4) {
    if (map == 1 && opcode == 0x77) return true;  // vzeroupper / vzeroall
    if (!ParseModrm(c, insn, false, nullptr)) return false;
    if (map == 3 || (map == 1 && VexMap1HasImm8(opcode))) return SkipImmediate(c, insn, 1);
    return true;
  }
  if (escape == 0x62) {
    if (!ParseModrm(c, insn, false, nullptr)) return false;
    if (map == 3 || (map == 1 && VexMap1HasImm8(opcode))) return SkipImmediate(c, insn, 1);
    return true;
  }
  // XOP
  if (!ParseModrm(c, insn, false, nullptr)) return false;
  if (map == 8) return SkipImmediate(c, insn, 1);
  if (map == 10) return SkipImmediate(c, insn, 4);
  return true;
}

}  // namespace

bool DecodeInstruction(const uint8_t* code, size_t available, Instruction* out) {
  if (code == nullptr || out == nullptr || available == 0) return false;
  Instruction insn{};
  Cursor c{code, available < kMaxInstructionLength ? available : kMaxInstructionLength};

  // Legacy prefixes and REX. A REX followed by another prefix has no effect; only a REX right
  // before the opcode counts.
  bool rep = false, repne = false, lock = false, any_rex = false;
  uint8_t rex = 0;
  for (;;) {
    if (!c.Has(1)) return false;
    const uint8_t b = code[c.pos];
    if (b == 0x66 || b == 0x67 || b == 0xF2 || b == 0xF3 || b == 0xF0 || b == 0x26 || b == 0x2E ||
        b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65) {
      if (b == 0x66) insn.operand_size_prefix = true;
      if (b == 0x67) insn.address_size_prefix = true;
      if (b == 0xF2) repne = true;
      if (b == 0xF3) rep = true;
      if (b == 0xF0) lock = true;
      rex = 0;
      ++c.pos;
      continue;
    }
    if ((b & 0xF0) == 0x40) {
      rex = b;
      any_rex = true;
      ++c.pos;
      continue;
    }
    break;
  }
  const bool rex_w = (rex & 0x08) != 0;
  const size_t imm_z = (insn.operand_size_prefix && !rex_w) ? 2 : 4;

  insn.opcode_offset = static_cast<uint8_t>(c.pos);
  const uint8_t op = code[c.pos++];
  bool ok = true;

  auto finish = [&]() -> bool {
    if (!ok) return false;
    insn.length = static_cast<uint8_t>(c.pos);
    *out = insn;
    return true;
  };

  // VEX / EVEX / XOP: no 66/F2/F3/F0 or REX may precede them.
  const bool is_xop = op == 0x8F && c.Has(1) && (code[c.pos] & 0x1F) >= 8;
  if (op == 0xC4 || op == 0xC5 || op == 0x62 || is_xop) {
    if (insn.operand_size_prefix || rep || repne || lock || any_rex) return false;
    --c.pos;
    ok = DecodeExtended(c, insn);
    return finish();
  }

  if (op != 0x0F) {
    uint8_t modrm = 0;
    switch (kOneByteMap[op]) {
      case kInvalid:
        return false;
      case kPlain:
        break;
      case kModrm:
        ok = ParseModrm(c, insn, false, &modrm);
        if (ok && op == 0x8D && (modrm >> 6) == 3) return false;  // lea needs a memory operand
        break;
      case kModrmImm8:
        ok = ParseModrm(c, insn, false, nullptr) && SkipImmediate(c, insn, 1);
        break;
      case kModrmImmZ:
        ok = ParseModrm(c, insn, false, nullptr) && SkipImmediate(c, insn, imm_z);
        break;
      case kImm8:
        ok = SkipImmediate(c, insn, 1);
        break;
      case kImm16:
        ok = SkipImmediate(c, insn, 2);
        break;
      case kImmZ:
        ok = SkipImmediate(c, insn, imm_z);
        break;
      case kImmV:
        ok = SkipImmediate(c, insn, rex_w ? 8 : (insn.operand_size_prefix ? 2 : 4));
        break;
      case kImm16Imm8:
        ok = SkipImmediate(c, insn, 3);
        break;
      case kMoffs:
        ok = SkipImmediate(c, insn, insn.address_size_prefix ? 4 : 8);
        break;
      case kRel8:
        ok = ReadRelative(c, insn, 1);
        if (op == 0xEB) insn.branch = BranchKind::kJmpRel8;
        else if (op >= 0xE0) insn.branch = BranchKind::kLoopOrJrcxz;
        else insn.branch = BranchKind::kJccRel8;
        break;
      case kRel32:
        // With 66 the field is 16 or 32 bits depending on the processor vendor: refuse it.
        if (insn.operand_size_prefix) return false;
        ok = ReadRelative(c, insn, 4);
        insn.branch = op == 0xE8 ? BranchKind::kCallRel32 : BranchKind::kJmpRel32;
        break;
      case kGroup3Byte:
      case kGroup3Full:
        ok = ParseModrm(c, insn, false, &modrm);
        if (ok && ((modrm >> 3) & 7) <= 1) {
          ok = SkipImmediate(c, insn, kOneByteMap[op] == kGroup3Byte ? 1 : imm_z);
        }
        break;
      case kSpecial:
        ok = ParseModrm(c, insn, false, &modrm);
        if (!ok) return false;
        {
          const uint8_t reg = (modrm >> 3) & 7;
          if (op == 0x8F) {
            if (reg != 0) return false;  // only pop Ev
          } else if (op == 0xFE) {
            if (reg > 1) return false;   // inc/dec Eb
          } else if (op == 0xFF) {
            if (reg == 7) return false;
          } else if (op == 0xC6) {
            if (modrm == 0xF8) {         // xabort imm8
              ok = SkipImmediate(c, insn, 1);
            } else if (reg != 0) {
              return false;
            } else {
              ok = SkipImmediate(c, insn, 1);
            }
          } else if (op == 0xC7) {
            if (modrm == 0xF8) {         // xbegin rel32
              if (insn.operand_size_prefix) return false;
              ok = ReadRelative(c, insn, 4);
              insn.branch_disp_offset = 0;
              insn.branch_displacement = 0;
              insn.other_relative = true;
            } else if (reg != 0) {
              return false;
            } else {
              ok = SkipImmediate(c, insn, imm_z);
            }
          } else {
            return false;
          }
        }
        break;
      default:
        return false;
    }
    if (!ok) return false;
    // Instructions after which execution does not continue with the next one.
    switch (op) {
      case 0xC2: case 0xC3: case 0xCA: case 0xCB: case 0xCF:  // ret, retf, iret
      case 0xCC: case 0xF4:                                    // int3, hlt
      case 0xE9: case 0xEB:                                    // jmp rel
        insn.ends_flow = true;
        break;
      case 0xFF: {
        const uint8_t reg = (modrm >> 3) & 7;
        if (reg == 4 || reg == 5) insn.ends_flow = true;       // jmp near / far indirect
        break;
      }
      default:
        break;
    }
    return finish();
  }

  // Two-byte map and beyond.
  if (!c.Has(1)) return false;
  const uint8_t op2 = code[c.pos++];
  switch (kTwoByteMap[op2]) {
    case kInvalid:
      return false;
    case kPlain:
      if (op2 == 0x0B) insn.ends_flow = true;  // ud2
      break;
    case kModrm:
      ok = ParseModrm(c, insn, false, nullptr);
      if (op2 == 0xB9 || op2 == 0xFF) insn.ends_flow = true;  // ud1, ud0
      break;
    case kModrmImm8:
      ok = ParseModrm(c, insn, false, nullptr) && SkipImmediate(c, insn, 1);
      break;
    case kModrmRegOnly:
      ok = ParseModrm(c, insn, true, nullptr);
      break;
    case kRel32:
      if (insn.operand_size_prefix) return false;
      ok = ReadRelative(c, insn, 4);
      insn.branch = BranchKind::kJccRel32;
      break;
    case kSpecial:
      if (op2 == 0x38) {
        ok = c.Skip(1) && ParseModrm(c, insn, false, nullptr);
      } else if (op2 == 0x3A) {
        ok = c.Skip(1) && ParseModrm(c, insn, false, nullptr) && SkipImmediate(c, insn, 1);
      } else if (op2 == 0x0F) {
        ok = ParseModrm(c, insn, false, nullptr) && SkipImmediate(c, insn, 1);  // 3DNow! suffix
      } else if (op2 == 0x78 || op2 == 0x79) {
        ok = ParseModrm(c, insn, false, nullptr);
        // SSE4a extrq/insertq with immediates: 66 0F 78 /0 ib ib and F2 0F 78 ib ib.
        if (ok && op2 == 0x78 && (insn.operand_size_prefix || repne)) ok = SkipImmediate(c, insn, 2);
      } else if (op2 == 0xB8) {
        if (!rep) return false;  // jmpe does not exist in 64-bit mode
        ok = ParseModrm(c, insn, false, nullptr);
      } else {
        return false;
      }
      break;
    default:
      return false;
  }
  return finish();
}

}  // namespace qvn::x64
