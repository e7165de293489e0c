// The codec's two serialised root signatures (version 1.0, 172 bytes each): parameter 0 a table
// of 4 SRVs t0..t3, parameter 1 a table of 1 UAV u0, parameter 2 root constants at b0 (17 values
// for proxy-encode, proxy-decode and the bridge; 23 for the Clean Velm decode); no static
// samplers, no flags, every parameter visible to all stages. The blobs are built at compile time,
// container checksum included, and handed to CreateRootSignature as they stand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr size_t kCodecRootSignatureSize = 172;
using CodecRootSignatureBlob = std::array<uint8_t, kCodecRootSignatureSize>;

// Root parameter indices.
constexpr uint32_t kCodecRootSrvTable = 0;
constexpr uint32_t kCodecRootUavTable = 1;
constexpr uint32_t kCodecRootConstants = 2;

// The 17-value signature (proxy-encode, proxy-decode, stable bridge).
const CodecRootSignatureBlob& CodecRootSignature();
// The 23-value signature (Clean Velm decode).
const CodecRootSignatureBlob& CleanVelmRootSignature();

// The checksum of a shader or root-signature container: the container's MD5 variant over every
// byte after the 20-byte magic and checksum field. Written into bytes 4..19 by the builder.
std::array<uint32_t, 4> ComputeContainerChecksum(const uint8_t* container, size_t size);

}  // namespace qvn
