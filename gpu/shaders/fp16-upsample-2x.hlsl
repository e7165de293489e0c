// Exact 2x upsampler of the Texture Boost pass: separable Catmull-Rom at pixel-centre mapping,
// clamped per channel into the range of the four central source texels (no overshoot, the
// subpixel edge position kept). One thread per destination texel in groups of 8 x 8; Source t0,
// Destination u0 (both R16G16B16A16_FLOAT), 4 root constants at b0.
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as 8-aligned pairs, finiteness by exponent bits (a texel with a NaN or an infinity in any
// channel counts as 0 before it is filtered, so min, max and clamp only ever see finite values),
// unrolled loops. QVN_SPIRV (glslang builds only) maps the constant block to push constants and
// types the UAV.

#define UPSAMPLE_ROOT_SIGNATURE "DescriptorTable(SRV(t0), UAV(u0)), RootConstants(num32BitConstants=4, b0)"

struct UpsampleConstantsBlock
{
    uint2 SourceSize;
    uint2 DestinationSize;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer UpsampleConstants
{
    UpsampleConstantsBlock Resample;
};
[[spv::format_rgba16f]] RWTexture2D<float4> Destination : register(u0);
#else
cbuffer UpsampleConstants : register(b0)
{
    UpsampleConstantsBlock Resample;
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

// Catmull-Rom weight of a distance.
float CatmullRom(float d)
{
    float x = abs(d);
    float w = 0.0;
    if (x < 1.0)
    {
        w = (1.5 * x - 2.5) * x * x + 1.0;
    }
    else if (x < 2.0)
    {
        w = ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
    }
    return w;
}

#ifndef QVN_SPIRV
[RootSignature(UPSAMPLE_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void Upsample2x(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Resample.DestinationSize.x || id.y >= Resample.DestinationSize.y)
    {
        return;
    }
    float2 s = (float2(id.xy) + 0.5) * 0.5 - 0.5;
    float2 fbase = floor(s);
    int2 base = int2(fbase);
    float2 f = s - fbase;
    int2 last = int2(Resample.SourceSize) - int2(1, 1);

    float4 cubic = float4(0.0, 0.0, 0.0, 0.0);
    float4 lowest = float4(65504.0, 65504.0, 65504.0, 65504.0);
    float4 highest = float4(-65504.0, -65504.0, -65504.0, -65504.0);
    // The separable weights, once per axis: weight((i - 1) - f) for i = 0..3.
    float4 wx = float4(CatmullRom(-1.0 - f.x), CatmullRom(-f.x), CatmullRom(1.0 - f.x), CatmullRom(2.0 - f.x));
    float4 wy = float4(CatmullRom(-1.0 - f.y), CatmullRom(-f.y), CatmullRom(1.0 - f.y), CatmullRom(2.0 - f.y));
    [unroll]
    for (uint y = 0u; y < 4u; ++y)
    {
        [unroll]
        for (uint x = 0u; x < 4u; ++x)
        {
            int2 p = min(max(base + int2(int(x) - 1, int(y) - 1), int2(0, 0)), last);
            float4 texel = LoadFinite(p);
            cubic += texel * (wx[x] * wy[y]);
            if (x >= 1u && x <= 2u && y >= 1u && y <= 2u)
            {
                lowest = min(lowest, texel);
                highest = max(highest, texel);
            }
        }
    }
    Destination[id.xy] = min(max(cubic, lowest), highest);
}
