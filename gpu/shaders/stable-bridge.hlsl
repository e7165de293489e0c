// stable inter-pass bridge: motion-stability blend between neural passes.
// One thread per work-extent pixel; Source t0, Proxy t2, Destination u0 (FP16).
// The shared parts (codec_*.hlsli) are inlined into the embedded text of the program; the rules
// of the source (the common subset of fxc and glslang) are in codec_prelude.hlsli.

#include "codec_prelude.hlsli"


// ---- bindings ----

Texture2D<float4> Source : register(t0);
Texture2D<float4> Proxy : register(t2);
QVN_FORMAT_RGBA16F RWTexture2D<float4> Destination : register(u0);

#include "codec_common.hlsli"


// ---- stable inter-pass bridge ----

float3 ToBridgeDomain(float3 c)
{
    float3 result = c;
    if (Codec.SourceEncoding == 0u)
    {
        if (Codec.HdrMode != 0u)
        {
            float3 s = Saturate3(Sanitize(c));
            result = float3(SrgbDecode(s.x), SrgbDecode(s.y), SrgbDecode(s.z));
        }
    }
    else
    {
        uint domain = Codec.CorrectionDomain;
        if (domain < 1u || domain > 3u)
        {
            domain = 1u;
        }
        if (domain != 2u)
        {
            result = CarrierToCorrectionDomain(c, domain, DiffuseWhite());
        }
    }
    return result;
}

float3 FromBridgeDomain(float3 o)
{
    float3 result = o;
    if (Codec.SourceEncoding == 0u)
    {
        if (Codec.HdrMode != 0u)
        {
            float3 s = float3(IsFiniteValue(o.x) ? min(max(o.x, 0.0), 1.0) : 0.0,
                              IsFiniteValue(o.y) ? min(max(o.y, 0.0), 1.0) : 0.0,
                              IsFiniteValue(o.z) ? min(max(o.z, 0.0), 1.0) : 0.0);
            result = float3(SrgbEncode(s.x), SrgbEncode(s.y), SrgbEncode(s.z));
        }
    }
    else
    {
        uint domain = Codec.CorrectionDomain;
        if (domain < 1u || domain > 3u)
        {
            domain = 1u;
        }
        result = CorrectionDomainToCarrier(o, domain, DiffuseWhite());
    }
    return result;
}

float3 ToYCoCg(float3 r)
{
    return float3(0.25 * r.x + 0.5 * r.y + 0.25 * r.z, 0.5 * r.x - 0.5 * r.z, -0.25 * r.x + 0.5 * r.y - 0.25 * r.z);
}

float Activity(float3 v)
{
    return abs(v.x) + 0.5 * (abs(v.y) + abs(v.z));
}

float3 FetchBridge(Texture2D<float4> t, int2 p)
{
    int2 limit = int2(Codec.WorkSize) - int2(1, 1);
    int2 q = int2(clamp(p.x, 0, limit.x), clamp(p.y, 0, limit.y));
    return t.Load(int3(q, 0)).xyz;
}

// The group's 18 x 18 tile (its 16 x 16 pixels and a border of one): every texel is fetched and
// converted once per group, and what its neighbours read of it (the residual in YCoCg, the
// luminance of the converted proxy or the unusable mark) is computed there too; a pixel reads
// its own converted pair besides.
static const uint kTile = 18u;
static const uint kTileTexels = 324u;
groupshared float3 TileProxy[324];
groupshared float3 TileSource[324];
groupshared float3 TileResidual[324];
// Luminance709 of the converted proxy; infinity marks a proxy that was unusable (the luminance of
// a usable one is finite: its channels are at most 65504).
groupshared float TileLuma[324];

[numthreads(16, 16, 1)]
void StableBridge(uint3 id : SV_DispatchThreadID, uint3 group : SV_GroupID, uint3 local : SV_GroupThreadID,
                  uint flat : SV_GroupIndex)
{
    int2 origin = int2(group.xy) * 16 - int2(1, 1);
    [loop]
    for (uint slot = flat; slot < kTileTexels; slot += 256u)
    {
        int2 q = origin + int2(int(slot % kTile), int(slot / kTile));
        float3 proxyRaw = FetchBridge(Proxy, q);
        float3 p = ToBridgeDomain(Sanitize(proxyRaw));
        bool unusable = !IsFiniteValue(p.x) || !IsFiniteValue(p.y) || !IsFiniteValue(p.z);
        if (unusable)
        {
            p = float3(0.0, 0.0, 0.0);
        }
        float3 sourceRaw = FetchBridge(Source, q);
        if (!IsFiniteValue(sourceRaw.x) || !IsFiniteValue(sourceRaw.y) || !IsFiniteValue(sourceRaw.z))
        {
            sourceRaw = proxyRaw;
        }
        float3 s = ToBridgeDomain(Sanitize(sourceRaw));
        if (!IsFiniteValue(s.x) || !IsFiniteValue(s.y) || !IsFiniteValue(s.z))
        {
            s = p;
        }
        TileProxy[slot] = p;
        TileSource[slot] = s;
        TileResidual[slot] = ToYCoCg(s - p);
        TileLuma[slot] = unusable ? asfloat(0x7F800000u) : Luminance709(p);
    }
    GroupMemoryBarrierWithGroupSync();
    // Threads outside the work extent helped to fill the tile and stop here.
    if (id.x >= Codec.WorkSize.x || id.y >= Codec.WorkSize.y)
    {
        return;
    }
    int2 centre = int2(id.xy);
    uint centreSlot = (local.y + 1u) * kTile + local.x + 1u;
    float3 pc = TileProxy[centreSlot];
    float3 sc = TileSource[centreSlot];
    float3 centreResidual = TileResidual[centreSlot];
    float3 low = float3(0.0, 0.0, 0.0);
    float3 rawProxy = FetchBridge(Proxy, centre);
    [unroll]
    for (int j = 0; j < 3; ++j)
    {
        [unroll]
        for (int i = 0; i < 3; ++i)
        {
            float weight = float((i == 1 ? 2 : 1) * (j == 1 ? 2 : 1));
            low += TileResidual[(local.y + uint(j)) * kTile + local.x + uint(i)] * weight;
        }
    }
    low *= 0.0625;
    float3 high = centreResidual - low;
    float ratio = min(Activity(high) / (Activity(high) + Activity(low) + 1.0 / 65536.0), 1.0);
    float s = saturate(Codec.TransferStrength);
    float k = saturate(Codec.ColorStrength);
    float g = saturate(Codec.PaperWhiteScale);
    float w = saturate((1.0 - s) + ratio * s * k);
    if (g > 0.0)
    {
        float lc = Luminance709(pc);
        float m = 0.0;
        [unroll]
        for (int j = 0; j < 3; ++j)
        {
            [unroll]
            for (int i = 0; i < 3; ++i)
            {
                float weight = float((i == 1 ? 2 : 1) * (j == 1 ? 2 : 1));
                float l = TileLuma[(local.y + uint(j)) * kTile + local.x + uint(i)];
                if (!IsFiniteValue(l))
                {
                    l = lc;
                }
                m += l * weight;
            }
        }
        m *= 0.0625;
        float h = lc - m;
        float delta = Luminance709(sc) - lc;
        float t = Codec.HdrMode != 0u ? 0.00035 : 0.008;
        float opposition = min(max(-delta * h, 0.0) / (h * h + t * t), 1.0);
        float edge = min(abs(h) / (abs(h) + t), 1.0);
        w = w * (1.0 - s * g * opposition * edge * (1.0 - 0.55 * ratio));
    }
    float3 o = pc + w * (sc - pc);
    if (!IsUsable3(o))
    {
        o = pc;
    }
    float3 result = FromBridgeDomain(o);
    if (!IsUsable3(result))
    {
        result = rawProxy;
    }
    Destination[id.xy] = float4(result, 1.0);
}
