/*
 * Builds two root-signature containers as constant expressions, so the finished bytes are part of
 * the program and no serialiser runs. BuildBlob writes the header, the single chunk and its
 * parameters front to back through BlobWriter, then computes the checksum over the result and
 * writes it into the gap left near the start. The same checksum code also serves run-time callers
 * through ComputeContainerChecksum. The layout offsets are derived from one another and checked
 * against the fixed blob size at compile time.
 */
#include "gpu/codec/codec_root_signatures.h"

#include "gpu/codec/codec_constants.h"

namespace qvn {
namespace {

// ---- MD5 as the container checksum uses it ----

constexpr uint32_t Rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

constexpr uint32_t kMd5Shift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kMd5Sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Mixes one 64-byte block, given as 16 words, into state. Each group of 16 rounds visits the words
// in its own order: round 17 reads word (5 * 17 + 1) % 16 = 6, round 33 reads word 8.
constexpr void Md5Block(uint32_t state[4], const uint32_t m[16]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f = 0, g = 0;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The rotation order matters: d is saved before it is overwritten, and the new b still needs
    // the old a and b, so a is assigned last.
    const uint32_t next = d;
    d = c;
    c = b;
    b = b + Rotl(a + f + kMd5Sine[i] + m[g], kMd5Shift[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Assembles the word byte by byte, which works in constant evaluation and for unaligned data. The
// bytes of "DXBC" give 0x43425844.
constexpr uint32_t LoadLe(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// For the 172-byte blobs 152 bytes are hashed: two full blocks, then 24 leftover bytes at
// block[4..27] with the marker at 28. Here bits is 1216 and the last word is 305. A container of
// 20 bytes or fewer is not read and yields the initial state.
constexpr std::array<uint32_t, 4> ChecksumOf(const uint8_t* container, size_t size) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  if (size <= 20) return {state[0], state[1], state[2], state[3]};
  const uint8_t* data = container + 20;
  const size_t length = size - 20;
  // Only the low 32 bits of the bit count enter the checksum.
  const uint32_t bits = static_cast<uint32_t>(length * 8);
  size_t offset = 0;
  uint32_t m[16] = {};
  for (; offset + 64 <= length; offset += 64) {
    for (int i = 0; i < 16; ++i) m[i] = LoadLe(data + offset + 4 * i);
    Md5Block(state, m);
  }
  const size_t left = length - offset;
  uint8_t block[64] = {};
  // The limit keeps the final word free: 55 leftover bytes put the marker at index 59, just before
  // m[15] at bytes 60 to 63. With 56 or more, the leftovers take a block of their own.
  if (left < 56) {
    // The bit count leads the last block, the leftover bytes and the 0x80 marker follow it.
    for (size_t i = 0; i < left; ++i) block[4 + i] = data[offset + i];
    block[4 + left] = 0x80;
  } else {
    for (size_t i = 0; i < left; ++i) block[i] = data[offset + i];
    block[left] = 0x80;
    for (int i = 0; i < 16; ++i) m[i] = LoadLe(block + 4 * i);
    Md5Block(state, m);
    // Cleared so that the closing block holds nothing but the two length words set below.
    for (auto& byte : block) byte = 0;
  }
  for (int i = 0; i < 16; ++i) m[i] = LoadLe(block + 4 * i);
  m[0] = bits;
  m[15] = (bits >> 2) | 1;
  Md5Block(state, m);
  return {state[0], state[1], state[2], state[3]};
}

// ---- The serialised layout ----

struct BlobWriter {
  // Both writers store at the cursor and advance it by four. Neither checks the end of the array,
  // but an overrun during constant evaluation fails the build.
  CodecRootSignatureBlob bytes{};
  size_t at = 0;
  constexpr void U32(uint32_t v) {
    bytes[at++] = static_cast<uint8_t>(v);
    bytes[at++] = static_cast<uint8_t>(v >> 8);
    bytes[at++] = static_cast<uint8_t>(v >> 16);
    bytes[at++] = static_cast<uint8_t>(v >> 24);
  }
  // Takes a four-letter literal; the terminating zero is part of the array type but is not
  // written.
  constexpr void Tag(const char (&t)[5]) {
    for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(t[i]);
  }
};

constexpr uint32_t kParamTable = 0;      // D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE
constexpr uint32_t kParamConstants = 1;  // D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS
constexpr uint32_t kVisibilityAll = 0;   // D3D12_SHADER_VISIBILITY_ALL
constexpr uint32_t kRangeSrv = 0;        // D3D12_DESCRIPTOR_RANGE_TYPE_SRV
constexpr uint32_t kRangeUav = 1;        // D3D12_DESCRIPTOR_RANGE_TYPE_UAV
constexpr uint32_t kAppend = 0xFFFFFFFFu;  // D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND

constexpr CodecRootSignatureBlob BuildBlob(uint32_t constant_count) {
  BlobWriter w;
  constexpr uint32_t kHeader = 32 + 4;    // container header and one chunk offset
  constexpr uint32_t kChunkData = kHeader + 8;
  // 172 - 44 = 128 bytes of chunk data. The parts inside start at 24 (parameters), 60 and 88
  // (tables) and 116 (constants), and end at 128.
  constexpr uint32_t kChunkSize = kCodecRootSignatureSize - kChunkData;
  w.Tag("DXBC");
  for (int i = 0; i < 4; ++i) w.U32(0);  // checksum, filled below
  w.U32(1);                               // container version
  w.U32(kCodecRootSignatureSize);
  w.U32(1);  // chunk count
  w.U32(kHeader);
  w.Tag("RTS0");
  w.U32(kChunkSize);
  // Offsets below are relative to the chunk data.
  constexpr uint32_t kParams = 24;
  // Each of the three parameters takes 12 bytes: type, visibility and the offset of its payload.
  constexpr uint32_t kTable0 = kParams + 3 * 12;
  // A table is 8 bytes of range count and range offset, followed by one 20-byte range.
  constexpr uint32_t kTable1 = kTable0 + 8 + 20;
  constexpr uint32_t kConstants = kTable1 + 8 + 20;
  constexpr uint32_t kEnd = kConstants + 12;
  static_assert(kEnd == kChunkSize);
  w.U32(1);        // D3D_ROOT_SIGNATURE_VERSION_1_0
  w.U32(3);        // parameters
  w.U32(kParams);
  w.U32(0);        // static samplers
  w.U32(kEnd);     // static samplers offset (none follow)
  w.U32(0);        // flags
  w.U32(kParamTable);
  w.U32(kVisibilityAll);
  w.U32(kTable0);
  w.U32(kParamTable);
  w.U32(kVisibilityAll);
  w.U32(kTable1);
  w.U32(kParamConstants);
  w.U32(kVisibilityAll);
  w.U32(kConstants);
  // Table 0: 4 SRVs t0..t3, space 0.
  w.U32(1);
  // The range follows directly after the table's two header words, at offset 68.
  w.U32(kTable0 + 8);
  w.U32(kRangeSrv);
  w.U32(4);
  w.U32(0);
  w.U32(0);
  w.U32(kAppend);
  // Table 1: 1 UAV u0, space 0.
  w.U32(1);
  w.U32(kTable1 + 8);
  w.U32(kRangeUav);
  w.U32(1);
  w.U32(0);
  w.U32(0);
  w.U32(kAppend);
  // Root constants at b0, space 0.
  w.U32(0);
  w.U32(0);
  w.U32(constant_count);
  // Must come after the last field is written, since it covers everything from byte 20 on. The
  // cursor then goes back to 4, just past the tag, and the four words fill bytes 4 to 19.
  const std::array<uint32_t, 4> sum = ChecksumOf(w.bytes.data(), w.bytes.size());
  w.at = 4;
  for (uint32_t v : sum) w.U32(v);
  return w.bytes;
}

constexpr CodecRootSignatureBlob kCodecBlob = BuildBlob(kCodecConstantCount);
// Differs from the first blob only in the constant count and, through it, the checksum.
constexpr CodecRootSignatureBlob kCleanVelmBlob = BuildBlob(kCleanVelmConstantCount);
// Byte 36 is the start of the chunk, after the 32-byte header and one chunk offset.
static_assert(kCodecBlob[0] == 'D' && kCodecBlob[36] == 'R');

}  // namespace

// The reference is to static storage and stays valid for the life of the program.
const CodecRootSignatureBlob& CodecRootSignature() { return kCodecBlob; }
const CodecRootSignatureBlob& CleanVelmRootSignature() { return kCleanVelmBlob; }

std::array<uint32_t, 4> ComputeContainerChecksum(const uint8_t* container, size_t size) {
  return ChecksumOf(container, size);
}

}  // namespace qvn
