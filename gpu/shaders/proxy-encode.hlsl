// proxy-encode: game colour (Original) -> working FP16 colour (Color).
// One thread per work-extent pixel; Source t0, ExposureCache t3, Destination u0 (FP16).
// The shared parts (codec_*.hlsli) are inlined into the embedded text of the program; the rules
// of the source (the common subset of fxc and glslang) are in codec_prelude.hlsli.

#include "codec_prelude.hlsli"


// ---- proxy-encode ----

Texture2D<float4> Source : register(t0);
ByteAddressBuffer ExposureCache : register(t3);
QVN_FORMAT_RGBA16F RWTexture2D<float4> Destination : register(u0);

#include "codec_common.hlsli"

#include "codec_paper_white.hlsli"


float3 FetchSource(int2 p)
{
    int2 limit = int2(Codec.DisplaySize) - int2(1, 1);
    int2 q = int2(clamp(p.x, 0, limit.x), clamp(p.y, 0, limit.y));
    return Source.Load(int3(q, 0)).xyz;
}

// Steps 10 to 15 of the encoding path for one fetched texel: into the correction domain.
float3 EncodeToDomain(float3 colour, float d)
{
    float3 c = GameToLinear(Sanitize(colour), Codec.SourceEncoding, d);
    uint encoding = Codec.SourceEncoding;
    if (encoding != 2u)
    {
        if (encoding != 1u)
        {
            c = GamutCompress(c);
        }
        c = BoundRange(c);
    }
    return ToCorrectionDomain(c, Codec.CorrectionDomain, d);
}

// The rescaled encoding path converts each texel of the taps' footprint of its group once, into
// group-shared memory, and blends the converted taps from there (the same values as converting
// each tap by itself). The footprint spans the first tap of the group's first pixel to the second
// tap of its last pixel, per axis. Whether the tile is used is decided for the whole dispatch from
// the largest footprint the scale allows (15 steps of the sample position, rounded up, plus the
// two taps), so that every group takes the same side: 34 x 34 texels hold it up to a scale of
// about 2; a stronger downscale, whose taps no longer overlap, converts per tap.
static const uint kTileTexels = 1156u;
groupshared float3 TileDomain[1156];

// The first tap (floor of the sample position) of work pixel x along one axis.
int FirstTap(uint x, uint display, uint work)
{
    return int(floor((float(x) + 0.5) * float(display) / float(work) - 0.5));
}

// The largest footprint of a group along one axis.
uint MaxSpan(uint display, uint work)
{
    return uint(ceil(15.0 * float(display) / float(work) + 0.001)) + 2u;
}

[numthreads(16, 16, 1)]
void ProxyEncode(uint3 id : SV_DispatchThreadID, uint3 group : SV_GroupID, uint flat : SV_GroupIndex)
{
    bool same = Codec.WorkSize.x == Codec.DisplaySize.x && Codec.WorkSize.y == Codec.DisplaySize.y;
    bool encodingPath = Codec.SourceEncoding != 0u;
    float d = DiffuseWhite();
    bool tiled = false;
    if (encodingPath && !same)
    {
        tiled = MaxSpan(Codec.DisplaySize.x, Codec.WorkSize.x) * MaxSpan(Codec.DisplaySize.y, Codec.WorkSize.y) <=
                kTileTexels;
    }
    // The group's footprint: origin and row length in display texels.
    int2 tileOrigin = int2(0, 0);
    int tileWidth = 0;
    if (tiled)
    {
        uint2 first = group.xy * 16u;
        uint2 last = uint2(min(first.x + 15u, Codec.WorkSize.x - 1u), min(first.y + 15u, Codec.WorkSize.y - 1u));
        tileOrigin = int2(FirstTap(first.x, Codec.DisplaySize.x, Codec.WorkSize.x),
                          FirstTap(first.y, Codec.DisplaySize.y, Codec.WorkSize.y));
        int2 span = int2(FirstTap(last.x, Codec.DisplaySize.x, Codec.WorkSize.x),
                         FirstTap(last.y, Codec.DisplaySize.y, Codec.WorkSize.y)) + int2(2, 2) - tileOrigin;
        tileWidth = span.x;
        uint count = uint(span.x * span.y);
        // Threads outside the work extent help to fill the tile.
        [loop]
        for (uint slot = flat; slot < count; slot += 256u)
        {
            int2 q = tileOrigin + int2(int(slot % uint(span.x)), int(slot / uint(span.x)));
            TileDomain[slot] = EncodeToDomain(FetchSource(q), d);
        }
    }
    GroupMemoryBarrierWithGroupSync();
    if (id.x >= Codec.WorkSize.x || id.y >= Codec.WorkSize.y)
    {
        return;
    }
    int2 base = int2(id.xy);
    float2 weight = float2(0.0, 0.0);
    if (!same)
    {
        float2 p = (float2(id.xy) + float2(0.5, 0.5)) * float2(Codec.DisplaySize) / float2(Codec.WorkSize) -
                   float2(0.5, 0.5);
        float2 f = floor(p);
        base = int2(f);
        weight = float2(saturate(p.x - f.x), saturate(p.y - f.y));
    }
    float3 result = float3(0.0, 0.0, 0.0);
    if (!encodingPath)
    {
        float3 colour = FetchSource(base);
        if (!same)
        {
            float3 c10 = FetchSource(base + int2(1, 0));
            float3 c01 = FetchSource(base + int2(0, 1));
            float3 c11 = FetchSource(base + int2(1, 1));
            float3 top = colour + (c10 - colour) * weight.x;
            float3 bottom = c01 + (c11 - c01) * weight.x;
            colour = top + (bottom - top) * weight.y;
        }
        colour = Sanitize(colour);
        if (Codec.HdrMode != 0u)
        {
            result = LegacyHdrCarrier(colour, EffectivePaperWhite());
        }
        else
        {
            result = colour;
        }
    }
    else
    {
        float3 v = float3(0.0, 0.0, 0.0);
        if (same)
        {
            v = EncodeToDomain(FetchSource(base), d);
        }
        else
        {
            float3 v00 = float3(0.0, 0.0, 0.0);
            float3 v10 = float3(0.0, 0.0, 0.0);
            float3 v01 = float3(0.0, 0.0, 0.0);
            float3 v11 = float3(0.0, 0.0, 0.0);
            if (tiled)
            {
                uint slot = uint((base.y - tileOrigin.y) * tileWidth + (base.x - tileOrigin.x));
                uint row = uint(tileWidth);
                v00 = TileDomain[slot];
                v10 = TileDomain[slot + 1u];
                v01 = TileDomain[slot + row];
                v11 = TileDomain[slot + row + 1u];
            }
            else
            {
                v00 = EncodeToDomain(FetchSource(base), d);
                v10 = EncodeToDomain(FetchSource(base + int2(1, 0)), d);
                v01 = EncodeToDomain(FetchSource(base + int2(0, 1)), d);
                v11 = EncodeToDomain(FetchSource(base + int2(1, 1)), d);
            }
            float3 top = v00 + (v10 - v00) * weight.x;
            float3 bottom = v01 + (v11 - v01) * weight.x;
            v = top + (bottom - top) * weight.y;
        }
        result = CorrectionDomainToCarrier(v, Codec.CorrectionDomain, d);
    }
    Destination[id.xy] = float4(Sanitize(result), 1.0);
}
