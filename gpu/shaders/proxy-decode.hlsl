// proxy-decode: working FP16 result (Output) -> game colour (Decoded).
// One thread per display-extent pixel; Source t0, Original t1, Proxy t2, ExposureCache t3,
// Destination u0 in the game's view format. The design of the decode is in DECODE.md.
// The shared parts (codec_*.hlsli) are inlined into the embedded text of the program; the rules
// of the source (the common subset of fxc and glslang) are in codec_prelude.hlsli.

#include "codec_prelude.hlsli"


// ---- decode: shared by proxy-decode and the Clean Velm decode ----

Texture2D<float4> Source : register(t0);
Texture2D<float4> Original : register(t1);
Texture2D<float4> Proxy : register(t2);
ByteAddressBuffer ExposureCache : register(t3);
QVN_DESTINATION_FORMAT RWTexture2D<float4> Destination : register(u0);

#include "codec_common.hlsli"

#include "codec_paper_white.hlsli"


#include "codec_decode.hlsli"

[numthreads(16, 16, 1)]
void ProxyDecode(uint3 id : SV_DispatchThreadID, uint3 group : SV_GroupID, uint flat : SV_GroupIndex)
{
    uint domain = DecodeDomain();
    float d = DiffuseWhite();
    // The group's display pixels, whose taps the residual's tile holds.
    int2 first = int2(group.xy * 16u);
    int2 last = int2(min(group.xy * 16u + uint2(15u, 15u), Codec.DisplaySize - uint2(1u, 1u)));
    ResidualSampling sampling = FillResidualSampleTile(first, last, 15u, flat, domain, d);
    GroupMemoryBarrierWithGroupSync();
    // Threads outside the display extent helped to fill the tile and stop here.
    if (id.x >= Codec.DisplaySize.x || id.y >= Codec.DisplaySize.y)
    {
        return;
    }
    int2 pixel = int2(id.xy);
    float4 original = Original.Load(int3(pixel, 0));
    float3 o = Sanitize(original.xyz);
    float w = EffectivePaperWhite();
    float3 game = o;
    float3 light = float3(0.0, 0.0, 0.0);
    float3 base = ResidualBase(o, domain, d, w, game, light);
    float proxyLuminance = 0.0;
    float3 change = TransferResidual(ResidualAt(pixel, sampling, domain, d, proxyLuminance), base);
    Destination[id.xy] = DecodeOutput(ApplyChange(o, change, base, game, light, domain, d, w), original.w);
}
