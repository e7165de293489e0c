#!/usr/bin/env python3
"""Assembles the testbed's compute "copy Source to Destination" program by hand and writes it as a
compiled shader container (DXBC) with its checksum, both as a binary file and as a C++ header.

The program fits the colour codec's bindings: a Texture2D of float4 `Source` at t0, a
RWTexture2D of float4 `Destination` at u0 and the root-constant block at b0 (space 0 for all),
with thread groups of 16 x 16 x 1. Every thread whose id lies inside the block's first uint2
(the codec's DisplaySize) copies one texel:

    cs_5_1
    dcl_globalFlags refactoringAllowed
    dcl_constantbuffer CB0[0:0][1], immediateIndexed, space=0
    dcl_resource_texture2d (float,float,float,float) T0[0:0], space=0
    dcl_uav_typed_texture2d (float,float,float,float) U0[0:0], space=0
    dcl_input vThreadID.xy
    dcl_temps 2
    dcl_thread_group 16, 16, 1
    ult r0.xy, vThreadID.xyxx, CB0[0][0].xyxx
    and r0.x, r0.y, r0.x
    if_nz r0.x
      mov r1.xy, vThreadID.xyxx
      mov r1.zw, l(0, 0, 0, 0)
      ld r0.xyzw, r1.xyzw, T0[0].xyzw
      store_uav_typed U0[0].xyzw, vThreadID.xyyy, r0.xyzw
    endif
    ret

The tokens follow the documented tokenized shader format of shader model 5.1 (declarations carry
a range id, lower and upper bound and a register space; references carry the range id and the
register). The container holds empty input and output signatures and the SHEX chunk; its
checksum is the container hash (an MD5 transform over everything after the checksum field, with
the bit count placed as the container format places it).

Usage: make_copy_program.py <output.dxbc> <output.h>
"""
import struct
import sys


def opcode(code, length, controls=0):
    return code | (controls << 11) | (length << 24)


# Opcodes.
OP_AND, OP_ENDIF, OP_IF, OP_LD, OP_MOV, OP_RET, OP_ULT = 0x01, 0x15, 0x1F, 0x2D, 0x36, 0x3E, 0x4F
OP_DCL_RESOURCE, OP_DCL_CONSTANT_BUFFER, OP_DCL_INPUT = 0x58, 0x59, 0x5F
OP_DCL_TEMPS, OP_DCL_GLOBAL_FLAGS = 0x68, 0x6A
OP_DCL_THREAD_GROUP, OP_DCL_UAV_TYPED, OP_STORE_UAV_TYPED = 0x9B, 0x9C, 0xA4
# Operand types.
T_TEMP, T_IMM32, T_RESOURCE, T_CB, T_UAV, T_THREAD_ID = 0, 4, 7, 8, 30, 32
DIM_TEXTURE2D = 3
RETURN_FLOAT4 = 0x5555
TEST_NONZERO = 1 << 7  # bit 18 of the opcode token, counted from the controls at bit 11


def operand(kind, index_dim, comps=4, mode=None, bits=0):
    # comps 0, 1 or 4; mode 0 mask, 1 swizzle, 2 select one (four-component operands only).
    num = {0: 0, 1: 1, 4: 2}[comps]
    token = num | (kind << 12) | (index_dim << 20)
    if comps == 4:
        token |= (mode << 2) | (bits << 4)
    return token


def mask(s):
    return sum(1 << "xyzw".index(c) for c in s)


def swz(s):
    return sum("xyzw".index(c) << (2 * i) for i, c in enumerate(s))


def dst_temp(reg, m):
    return [operand(T_TEMP, 1, 4, 0, mask(m)), reg]


def src_temp(reg, s):
    if len(s) == 1:
        return [operand(T_TEMP, 1, 4, 2, "xyzw".index(s)), reg]
    return [operand(T_TEMP, 1, 4, 1, swz(s)), reg]


def src_thread_id(s):
    return [operand(T_THREAD_ID, 0, 4, 1, swz(s))]


def instruction(code, *operands, controls=0):
    body = [t for op in operands for t in op]
    return [opcode(code, 1 + len(body), controls)] + body


def program_tokens():
    body = []
    body += [opcode(OP_DCL_GLOBAL_FLAGS, 1, 1)]  # refactoringAllowed
    # CB0[0:0][1] space 0: operand (id, lower, upper), size in vectors, space.
    body += instruction(OP_DCL_CONSTANT_BUFFER, [operand(T_CB, 3, 4, 1, swz("xyzw")), 0, 0, 0], [1], [0])
    body += instruction(OP_DCL_RESOURCE, [operand(T_RESOURCE, 3, 4, 1, swz("xyzw")), 0, 0, 0], [RETURN_FLOAT4], [0],
                        controls=DIM_TEXTURE2D)
    body += instruction(OP_DCL_UAV_TYPED, [operand(T_UAV, 3, 4, 1, swz("xyzw")), 0, 0, 0], [RETURN_FLOAT4], [0],
                        controls=DIM_TEXTURE2D)
    body += instruction(OP_DCL_INPUT, [operand(T_THREAD_ID, 0, 4, 0, mask("xy"))])
    body += instruction(OP_DCL_TEMPS, [2])
    body += instruction(OP_DCL_THREAD_GROUP, [16], [16], [1])
    body += instruction(OP_ULT, dst_temp(0, "xy"), src_thread_id("xyxx"),
                        [operand(T_CB, 3, 4, 1, swz("xyxx")), 0, 0, 0])
    body += instruction(OP_AND, dst_temp(0, "x"), src_temp(0, "y"), src_temp(0, "x"))
    body += instruction(OP_IF, src_temp(0, "x"), controls=TEST_NONZERO)
    body += instruction(OP_MOV, dst_temp(1, "xy"), src_thread_id("xyxx"))
    body += instruction(OP_MOV, dst_temp(1, "zw"), [operand(T_IMM32, 0, 4, 0, 0), 0, 0, 0, 0])
    body += instruction(OP_LD, dst_temp(0, "xyzw"), src_temp(1, "xyzw"),
                        [operand(T_RESOURCE, 2, 4, 1, swz("xyzw")), 0, 0])
    body += instruction(OP_STORE_UAV_TYPED, [operand(T_UAV, 2, 4, 0, mask("xyzw")), 0, 0], src_thread_id("xyyy"),
                        src_temp(0, "xyzw"))
    body += [opcode(OP_ENDIF, 1), opcode(OP_RET, 1)]
    version = (5 << 16) | (5 << 4) | 1  # compute shader, model 5.1
    return [version, 2 + len(body)] + body


# ---- container hash ----

def _md5_transform(state, block):
    import math
    s = [7, 12, 17, 22] * 4 + [5, 9, 14, 20] * 4 + [4, 11, 16, 23] * 4 + [6, 10, 15, 21] * 4
    k = [int(abs(math.sin(i + 1)) * 2**32) & 0xFFFFFFFF for i in range(64)]
    m = struct.unpack("<16I", block)
    a, b, c, d = state
    for i in range(64):
        if i < 16:
            f, g = (b & c) | (~b & d), i
        elif i < 32:
            f, g = (d & b) | (~d & c), (5 * i + 1) % 16
        elif i < 48:
            f, g = b ^ c ^ d, (3 * i + 5) % 16
        else:
            f, g = c ^ (b | ~d), (7 * i) % 16
        f = (f + a + k[i] + m[g]) & 0xFFFFFFFF
        a, d, c = d, c, b
        b = (b + ((f << s[i]) | (f >> (32 - s[i])))) & 0xFFFFFFFF
    return [(x + y) & 0xFFFFFFFF for x, y in zip(state, [a, b, c, d])]


def container_checksum(data):
    """The hash of a container: over data[20:], 64-byte blocks as MD5, then a last block (or two)
    that carries the bit count in its first dword and (bits >> 2) | 1 in its last."""
    body = data[20:]
    bits = len(body) * 8
    tail_word = ((bits >> 2) | 1) & 0xFFFFFFFF
    state = [0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476]
    full = len(body) - len(body) % 64
    for off in range(0, full, 64):
        state = _md5_transform(state, body[off:off + 64])
    rest = body[full:]
    if len(rest) >= 56:
        block = rest + b"\x80" + b"\0" * (63 - len(rest))
        state = _md5_transform(state, block)
        block = struct.pack("<I", bits) + b"\0" * 56 + struct.pack("<I", tail_word)
        state = _md5_transform(state, block)
    else:
        block = struct.pack("<I", bits) + rest + b"\x80"
        block += b"\0" * (60 - len(block)) + struct.pack("<I", tail_word)
        state = _md5_transform(state, block)
    return struct.pack("<4I", *state)


def container(chunks):
    header_size = 32 + 4 * len(chunks)
    offsets, payload = [], b""
    for tag, data in chunks:
        offsets.append(header_size + len(payload))
        payload += tag + struct.pack("<I", len(data)) + data
    total = header_size + len(payload)
    blob = b"DXBC" + b"\0" * 16 + struct.pack("<III", 1, total, len(chunks))
    blob += b"".join(struct.pack("<I", o) for o in offsets) + payload
    return blob[:4] + container_checksum(blob) + blob[20:]


def copy_program():
    empty_signature = struct.pack("<II", 0, 8)
    shex = b"".join(struct.pack("<I", t) for t in program_tokens())
    return container([(b"ISGN", empty_signature), (b"OSGN", empty_signature), (b"SHEX", shex)])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--verify":
        data = open(sys.argv[2], "rb").read()
        ok = data[:4] == b"DXBC" and data[4:20] == container_checksum(data)
        print("checksum " + ("matches" if ok else "differs"))
        return 0 if ok else 1
    if len(sys.argv) != 3:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    blob = copy_program()
    open(sys.argv[1], "wb").write(blob)
    lines = ["// Generated by make_copy_program.py: the hand-assembled compute copy program.",
             "#pragma once", "#include <cstddef>", "#include <cstdint>", "namespace qvntestbed {",
             "inline constexpr uint8_t kCopyProgram[] = {"]
    for off in range(0, len(blob), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in blob[off:off + 16]) + ",")
    lines += ["};", "inline constexpr size_t kCopyProgramSize = sizeof(kCopyProgram);", "}  // namespace qvntestbed", ""]
    open(sys.argv[2], "w").write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
