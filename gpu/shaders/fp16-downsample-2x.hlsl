// Exact 2x downsampler of the Texture Boost pass: a Lanczos2 filter at half phase, clamped into
// the range of the four central source texels, blended with their box average by a strength and
// the local luminance contrast. One thread per destination texel in groups of 8 x 8; Source t0,
// Destination u0 (both R16G16B16A16_FLOAT), 8 root constants at b0.
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits (a texel with a NaN or an
// infinity in any channel counts as 0 before it is filtered, so min, max and clamp only ever see
// finite values), unrolled loops. QVN_SPIRV (glslang builds only) maps the constant block to push
// constants and types the UAV.

#define DOWNSAMPLE_ROOT_SIGNATURE "DescriptorTable(SRV(t0), UAV(u0)), RootConstants(num32BitConstants=8, b0)"

struct DownsampleConstantsBlock
{
    uint2 SourceSize;
    uint2 DestinationSize;
    float Strength;
    float Padding0;
    float Padding1;
    float Padding2;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer DownsampleConstants
{
    DownsampleConstantsBlock Resample;
};
[[spv::format_rgba16f]] RWTexture2D<float4> Destination : register(u0);
#else
cbuffer DownsampleConstants : register(b0)
{
    DownsampleConstantsBlock Resample;
};
RWTexture2D<float4> Destination : register(u0);
#endif

Texture2D<float4> Source : register(t0);

// A texel with a NaN or an infinity in any channel reads as 0.
float4 LoadFinite(int2 p)
{
    float4 v = Source.Load(int3(p, 0));
    uint4 e = asuint(v) & uint4(0x7F800000u, 0x7F800000u, 0x7F800000u, 0x7F800000u);
    bool finite = e.x != 0x7F800000u && e.y != 0x7F800000u && e.z != 0x7F800000u && e.w != 0x7F800000u;
    float4 result = float4(0.0, 0.0, 0.0, 0.0);
    if (finite)
    {
        result = v;
    }
    return result;
}

float Weight(uint i)
{
    // Lanczos2 at half phase, normalised: (-1, 9, 9, -1) / 16.
    return (i == 1u || i == 2u) ? 0.5625 : -0.0625;
}

#ifndef QVN_SPIRV
[RootSignature(DOWNSAMPLE_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void Downsample2x(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Resample.DestinationSize.x || id.y >= Resample.DestinationSize.y)
    {
        return;
    }
    int2 first = int2(id.xy) * 2 - int2(1, 1);
    int2 last = int2(Resample.SourceSize) - int2(1, 1);

    float4 lanczos = float4(0.0, 0.0, 0.0, 0.0);
    float4 box = float4(0.0, 0.0, 0.0, 0.0);
    float4 lowest = float4(65504.0, 65504.0, 65504.0, 65504.0);
    float4 highest = float4(-65504.0, -65504.0, -65504.0, -65504.0);
    float lumaLowest = 65504.0;
    float lumaHighest = -65504.0;
    [unroll]
    for (uint y = 0u; y < 4u; ++y)
    {
        [unroll]
        for (uint x = 0u; x < 4u; ++x)
        {
            int2 p = min(max(first + int2(int(x), int(y)), int2(0, 0)), last);
            float4 texel = LoadFinite(p);
            lanczos += texel * (Weight(x) * Weight(y));
            if (x >= 1u && x <= 2u && y >= 1u && y <= 2u)
            {
                box += texel * 0.25;
                lowest = min(lowest, texel);
                highest = max(highest, texel);
                float luma = dot(texel.rgb, float3(0.2126, 0.7152, 0.0722));
                lumaLowest = min(lumaLowest, luma);
                lumaHighest = max(lumaHighest, luma);
            }
        }
    }
    float4 sharpened = min(max(lanczos, lowest), highest);
    float scale = max(max(abs(lumaLowest), abs(lumaHighest)), 0.001);
    float contrast = (lumaHighest - lumaLowest) / scale;
    float edge = smoothstep(0.01, 0.20, contrast);
    float strength = saturate(Resample.Strength) * lerp(0.35, 1.0, edge);
    // lerp(box, sharpened, strength) in the form that is exact where the two agree (a flat
    // region stays flat whatever the strength).
    Destination[id.xy] = box + (sharpened - box) * strength;
}
