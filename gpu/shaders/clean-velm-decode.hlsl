// Clean Velm decode: the proxy decode with the residual cleaned, weighted and sharpened.
// Bindings as proxy-decode; 23 constants. The design of the decode is in DECODE.md.
// The shared parts (codec_*.hlsli) are inlined into the embedded text of the program; the rules
// of the source (the common subset of fxc and glslang) are in codec_prelude.hlsli.

// The six Clean Velm fields after the 17 every program has (23 constants).
#define QVN_CODEC_EXTRA_CONSTANTS \
    float CleanVelmStrength; \
    float CleanVelmDetailRetention; \
    float ResidualShadow; \
    float ResidualLight; \
    float GlowSuppression; \
    float AutoSharpenStrength;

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

// ---- Clean Velm: the residual cleaned over its 3 x 3 neighbourhood before the transfer ----

// The group's 18 x 18 tile of residuals (its 16 x 16 pixels and a border of one, at clamped
// display pixels): each is computed once per group and read by the up to nine pixels whose
// neighbourhood holds it, instead of once per pixel and neighbour. Beside each, the luminance of
// its encoded input's carrier, which the pixel at the centre weighs its residual by.
static const uint kTile = 18u;
static const uint kTileTexels = 324u;
groupshared float3 TileResidual[324];
groupshared float TileProxyLuminance[324];

void FillResidualTile(uint2 group, uint flat, uint domain, float d)
{
    int2 origin = int2(group) * 16 - int2(1, 1);
    int2 limit = int2(Codec.DisplaySize) - int2(1, 1);
    // The resampled residual's footprint of the tile's clamped display pixels, converted once.
    int2 first = int2(max(origin.x, 0), max(origin.y, 0));
    int2 last = int2(min(origin.x + 17, limit.x), min(origin.y + 17, limit.y));
    ResidualSampling sampling = FillResidualSampleTile(first, last, 17u, flat, domain, d);
    GroupMemoryBarrierWithGroupSync();
    [loop]
    for (uint slot = flat; slot < kTileTexels; slot += 256u)
    {
        int2 q = origin + int2(int(slot % kTile), int(slot / kTile));
        float proxyLuminance = 0.0;
        TileResidual[slot] = ResidualAt(int2(clamp(q.x, 0, limit.x), clamp(q.y, 0, limit.y)), sampling, domain, d,
                                        proxyLuminance);
        TileProxyLuminance[slot] = proxyLuminance;
    }
}

float3 CleanResidual(uint2 local)
{
    uint centre = (local.y + 1u) * kTile + local.x + 1u;
    float3 c = TileResidual[centre];
    // The 1 2 1 / 2 4 2 / 1 2 1 mean: the corners once, the edges twice, the centre four times.
    float3 corners = TileResidual[centre - kTile - 1u] + TileResidual[centre - kTile + 1u] +
                     TileResidual[centre + kTile - 1u] + TileResidual[centre + kTile + 1u];
    float3 edges = TileResidual[centre - kTile] + TileResidual[centre - 1u] + TileResidual[centre + 1u] +
                   TileResidual[centre + kTile];
    float3 low = mad(c, float3(4.0, 4.0, 4.0), mad(edges, float3(2.0, 2.0, 2.0), corners)) * 0.0625;
    float3 high = c - low;
    float keep = 1.0 + (Codec.CleanVelmDetailRetention - 1.0) * Codec.CleanVelmStrength;
    float3 cleaned = mad(high, (keep + 2.0 * Codec.AutoSharpenStrength).xxx, low);
    float t = smoothstep(0.2, 0.7, saturate(TileProxyLuminance[centre]));
    cleaned *= Codec.ResidualShadow + (Codec.ResidualLight - Codec.ResidualShadow) * t;
    float glow = max(Luminance709(cleaned), 0.0);
    float cut = Codec.GlowSuppression * glow * saturate(glow / (glow + 0.02));
    cleaned -= float3(cut, cut, cut);
    // On the encoding path the residuals lie within -2..2, the cleaned one within -40..40.
    if (Codec.SourceEncoding == 0u)
    {
        cleaned = Sanitize(cleaned);
    }
    return cleaned;
}

[numthreads(16, 16, 1)]
void CleanVelmDecode(uint3 id : SV_DispatchThreadID, uint3 group : SV_GroupID, uint3 local : SV_GroupThreadID,
                     uint flat : SV_GroupIndex)
{
    uint domain = DecodeDomain();
    float d = DiffuseWhite();
    FillResidualTile(group.xy, flat, domain, d);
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
    float3 change = TransferResidual(CleanResidual(local.xy), base);
    Destination[id.xy] = DecodeOutput(ApplyChange(o, change, base, game, light, domain, d, w), original.w);
}
