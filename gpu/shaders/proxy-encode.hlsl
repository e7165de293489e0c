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

// Legacy HDR: the shoulder of step 7 up to the sRGB encode (which the caller shares with the
// encoding path: on 0..1 values the signed sRGB encode is the sRGB encode).
float3 LegacyHdrShoulder(float3 colour, float w)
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
    return Saturate3(Sanitize(k * c));
}

// The texels are fetched and converted in one loop of one pass (work extent equal to the display
// extent) or four (the bilinear taps), so that a program on a driver that runs both sides of a
// branch pays for the conversion once per tap it uses, never for the four taps it does not.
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
    // Legacy path: the raw taps are blended (steps 3 and 4); encoding path: each tap goes into the
    // correction domain first (steps 9 to 15) and the blend happens there.
    bool legacy = Codec.SourceEncoding == 0u;
    float d = DiffuseWhite();
    float3 v00 = float3(0.0, 0.0, 0.0);
    float3 v10 = v00;
    float3 v01 = v00;
    float3 v11 = v00;
    uint taps = same ? 1u : 4u;
    [loop]
    for (uint tap = 0u; tap < taps; ++tap)
    {
        float3 texel = FetchSource(base + int2(int(tap & 1u), int(tap >> 1)));
        float3 v = EncodeToDomain(texel, d);
        if (legacy)
        {
            v = texel;
        }
        if (tap == 0u)
        {
            v00 = v;
        }
        if (tap == 1u)
        {
            v10 = v;
        }
        if (tap == 2u)
        {
            v01 = v;
        }
        if (tap == 3u)
        {
            v11 = v;
        }
    }
    float3 blend = v00;
    if (!same)
    {
        float3 top = v00 + (v10 - v00) * weight.x;
        float3 bottom = v01 + (v11 - v01) * weight.x;
        blend = top + (bottom - top) * weight.y;
    }
    // Back to the sRGB carrier (step 16) or the legacy HDR shoulder (steps 5 to 7): both end in
    // the one signed sRGB encode below; legacy SDR and correction domain 2 keep their value.
    uint domain = Codec.CorrectionDomain;
    float3 colour = Sanitize(blend);
    float3 s = Sanitize(blend);
    float3 lin = s;
    if (domain == 3u)
    {
        lin = CurveDecode3(Saturate3(s), true) * (10000.0 / d);
    }
    bool keep = domain == 2u;
    if (legacy)
    {
        lin = LegacyHdrShoulder(colour, EffectivePaperWhite());
        keep = Codec.HdrMode == 0u;
    }
    float3 result = SignedSrgbEncode(lin);
    if (keep)
    {
        result = colour;
    }
    Destination[id.xy] = float4(Sanitize(result), 1.0);
}
