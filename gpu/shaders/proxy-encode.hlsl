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

float3 LegacyHdr(float3 colour, float w)
{
    float3 c = Sanitize(float3(max(colour.x, 0.0), max(colour.y, 0.0), max(colour.z, 0.0)) / max(w, 0.000001));
    float y = 0.212639004 * c.x + 0.715169013 * c.y + 0.0721919984 * c.z;
    float k = 1.0;
    if (y > 0.75)
    {
        k = (0.75 + 0.25 * (1.0 - exp(-4.0 * (y - 0.75)))) / max(y, 0.000001);
    }
    float m = MaxChannel(k * c);
    if (m > 1.0)
    {
        k = k / m;
    }
    float3 s = Saturate3(Sanitize(k * c));
    return float3(SrgbEncode(s.x), SrgbEncode(s.y), SrgbEncode(s.z));
}

[numthreads(16, 16, 1)]
void ProxyEncode(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Codec.WorkSize.x || id.y >= Codec.WorkSize.y)
    {
        return;
    }
    bool same = Codec.WorkSize.x == Codec.DisplaySize.x && Codec.WorkSize.y == Codec.DisplaySize.y;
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
    if (Codec.SourceEncoding == 0u)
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
            result = LegacyHdr(colour, EffectivePaperWhite());
        }
        else
        {
            result = colour;
        }
    }
    else
    {
        float d = DiffuseWhite();
        float3 v = EncodeToDomain(FetchSource(base), d);
        if (!same)
        {
            float3 v10 = EncodeToDomain(FetchSource(base + int2(1, 0)), d);
            float3 v01 = EncodeToDomain(FetchSource(base + int2(0, 1)), d);
            float3 v11 = EncodeToDomain(FetchSource(base + int2(1, 1)), d);
            float3 top = v + (v10 - v) * weight.x;
            float3 bottom = v01 + (v11 - v01) * weight.x;
            v = top + (bottom - top) * weight.y;
        }
        result = CorrectionDomainToCarrier(v, Codec.CorrectionDomain, d);
    }
    Destination[id.xy] = float4(Sanitize(result), 1.0);
}
