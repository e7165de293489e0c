// Material Lab: one optional image stage after a private pass. Copies the FP16 pass result
// through depth-aware surface diffusion (a channel-dependent blur that does not cross depth
// edges), a grazing-angle micro sheen, a micro contact darkening, a highlight roll-off, a
// luminance-preserving saturation change and a soft range guard. A neutral profile is an exact
// copy. Without depth (HasDepth 0) the sheen and contact terms are off and the blur is purely
// spatial. One thread per texel in groups of 8 x 8; Source t0 (R16G16B16A16_FLOAT), Depth t1
// (one channel, optional), Destination u0 (R16G16B16A16_FLOAT), 16 root constants at b0.
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits (min, max, clamp and saturate
// only ever see finite values), unrolled loops. QVN_SPIRV (glslang builds only) maps the constant
// block to push constants and types the UAV.

#define MATERIAL_LAB_ROOT_SIGNATURE "DescriptorTable(SRV(t0, numDescriptors=2), UAV(u0)), RootConstants(num32BitConstants=16, b0)"

struct MaterialLabConstantsBlock
{
    uint2 TextureSize;
    uint HasDepth;
    uint DepthInverted;
    float SurfaceDiffusion;
    float DiffusionRadius;
    float MicroSheen;
    float MicroContact;
    float HighlightRolloff;
    float HighlightPivot;
    float LumaSaturation;
    float SoftRangeGuard;
    float RangeHigh;
    float EdgeProtection;
    float Padding0;
    float Padding1;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer MaterialLabConstants
{
    MaterialLabConstantsBlock Lab;
};
[[spv::format_rgba16f]] RWTexture2D<float4> Destination : register(u0);
#else
cbuffer MaterialLabConstants : register(b0)
{
    MaterialLabConstantsBlock Lab;
};
RWTexture2D<float4> Destination : register(u0);
#endif

Texture2D<float4> Source : register(t0);
Texture2D<float> Depth : register(t1);

bool IsFiniteValue(float v)
{
    return (asuint(v) & 0x7F800000u) != 0x7F800000u;
}

// Every non-finite channel of a source texel becomes 0 (a finite FP16 channel is within the FP16
// range already).
float3 FiniteColour(float3 c)
{
    float3 result = float3(0.0, 0.0, 0.0);
    if (IsFiniteValue(c.x))
    {
        result.x = c.x;
    }
    if (IsFiniteValue(c.y))
    {
        result.y = c.y;
    }
    if (IsFiniteValue(c.z))
    {
        result.z = c.z;
    }
    return result;
}

float Luminance(float3 c)
{
    return dot(c, float3(0.2126, 0.7152, 0.0722));
}

// At a texel inside the texture.
float3 ColourAtTexel(int2 q)
{
    return FiniteColour(Source.Load(int3(q, 0)).xyz);
}

// Increases away from the camera for both depth conventions; no linear depth is implied. At a
// texel inside the texture.
float OrderedDepthAtTexel(int2 q)
{
    float d = Depth.Load(int3(q, 0));
    float value = 0.0;
    if (IsFiniteValue(d))
    {
        value = clamp(d, -1e20, 1e20);
    }
    if (Lab.DepthInverted == 1u)
    {
        value = -value;
    }
    return value;
}

// The relative depth difference |centre - s| / max(|centre|, |s|, 0.001), with the centre's
// max(|centre|, 0.001) taken once, not capped: the depth weights cap its product with the
// sharpness (at least 8) at 64 and the edge saturates 12 times it, so a cap at 64 before either
// would change nothing.
float DepthRatio(float centre, float centreScale, float s)
{
    return abs(centre - s) / max(centreScale, abs(s));
}

// The depth samples of one texel's neighbourhood that more than one term reads, each taken once
// with its relative difference to the centre: the four direct neighbours (left, right, up, down)
// and the four diagonal neighbours two texels away (up-left, up-right, down-left, down-right).
struct DepthNeighbourhood
{
    float centre;
    float centreScale;
    float4 direct;
    float4 directRatio;
    float4 diagonal;
    float4 diagonalRatio;
};

// Ring r's eight texels, edge texels repeating: left, right, up, down, then the diagonals in the
// order of DepthNeighbourhood.diagonal. Each axis of the ring is clamped once, which is the clamp
// of each texel.
void RingTexels(int2 p, int r, out int2 texels[8])
{
    int2 low = max(p - int2(r, r), int2(0, 0));
    int2 high = min(p + int2(r, r), int2(Lab.TextureSize) - int2(1, 1));
    texels[0] = int2(low.x, p.y);
    texels[1] = int2(high.x, p.y);
    texels[2] = int2(p.x, low.y);
    texels[3] = int2(p.x, high.y);
    texels[4] = int2(low.x, low.y);
    texels[5] = int2(high.x, low.y);
    texels[6] = int2(low.x, high.y);
    texels[7] = int2(high.x, high.y);
}

// The weighted mean of the centre (weight 2) and ring r: direct neighbours weigh 1, diagonals
// 1/sqrt(2), each times exp2(-min(relative depth difference x sharpness, 64)) with depth. The
// depths ring 1 and ring 2 share with the rest of the program come from `depths`.
float3 RingBlur(int2 p, float3 centreColour, DepthNeighbourhood depths, float sharpness, int r)
{
    int2 texels[8];
    RingTexels(p, r, texels);
    float3 sum = centreColour * 2.0;
    float total = 2.0;
    [unroll]
    for (uint i = 0u; i < 8u; ++i)
    {
        float w = i < 4u ? 1.0 : 0.70710678;
        if (Lab.HasDepth == 1u)
        {
            float ratio = 0.0;
            if (r == 1 && i < 4u)
            {
                ratio = depths.directRatio[i];
            }
            else if (r == 2 && i >= 4u)
            {
                ratio = depths.diagonalRatio[i - 4u];
            }
            else
            {
                ratio = DepthRatio(depths.centre, depths.centreScale, OrderedDepthAtTexel(texels[i]));
            }
            w *= exp2(-min(ratio * sharpness, 64.0));
        }
        sum = mad(ColourAtTexel(texels[i]), float3(w, w, w), sum);
        total += w;
    }
    return sum * (1.0 / max(total, 0.0001));
}

// One channel of the ring blur at an integer radius 1, 2 or 3 from the three rings computed once.
float RingAt(float radius, float ring1, float ring2, float ring3)
{
    return radius < 1.5 ? ring1 : (radius < 2.5 ? ring2 : ring3);
}

// One channel of the blur at a continuous radius.
float ContinuousBlur(float centreColour, float ring1, float ring2, float ring3, float radius)
{
    float r = clamp(radius, 0.5, 3.0);
    float result = centreColour;
    if (r <= 1.0)
    {
        result = lerp(centreColour, ring1, r);
    }
    else
    {
        float lower = min(floor(r), 3.0);
        float upper = min(lower + 1.0, 3.0);
        result = lerp(RingAt(lower, ring1, ring2, ring3), RingAt(upper, ring1, ring2, ring3), saturate(r - lower));
    }
    return result;
}

float SoftGuard(float m)
{
    float knee = 0.82 * Lab.RangeHigh;
    float width = max(Lab.RangeHigh - knee, 0.0001);
    float result = m;
    if (m > knee)
    {
        result = knee + width * (1.0 - exp(-min((m - knee) / width, 64.0)));
    }
    return result;
}

#ifndef QVN_SPIRV
[RootSignature(MATERIAL_LAB_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void MaterialLab(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Lab.TextureSize.x || id.y >= Lab.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    float4 texel = Source.Load(int3(p, 0));
    bool hasDepth = Lab.HasDepth == 1u;
    float sheen = hasDepth ? Lab.MicroSheen : 0.0;
    float contact = hasDepth ? Lab.MicroContact : 0.0;
    bool saturationChange = abs(Lab.LumaSaturation - 1.0) > 0.000001;
    if (Lab.SurfaceDiffusion <= 0.0 && sheen <= 0.0 && contact <= 0.0 && Lab.HighlightRolloff <= 0.0 &&
        !saturationChange && Lab.SoftRangeGuard <= 0.0)
    {
        Destination[id.xy] = texel;
        return;
    }

    float3 centreColour = FiniteColour(texel.xyz);
    float3 result = centreColour;
    DepthNeighbourhood depths;
    depths.centre = 0.0;
    depths.centreScale = 0.001;
    depths.direct = float4(0.0, 0.0, 0.0, 0.0);
    depths.directRatio = float4(0.0, 0.0, 0.0, 0.0);
    depths.diagonal = float4(0.0, 0.0, 0.0, 0.0);
    depths.diagonalRatio = float4(0.0, 0.0, 0.0, 0.0);
    float edge = 0.0;
    if (hasDepth)
    {
        int2 ring1Texels[8];
        RingTexels(p, 1, ring1Texels);
        depths.centre = OrderedDepthAtTexel(p);
        depths.centreScale = max(abs(depths.centre), 0.001);
        [unroll]
        for (uint i = 0u; i < 4u; ++i)
        {
            depths.direct[i] = OrderedDepthAtTexel(ring1Texels[i]);
            depths.directRatio[i] = DepthRatio(depths.centre, depths.centreScale, depths.direct[i]);
        }
        if (Lab.SurfaceDiffusion > 0.0 || contact > 0.0)
        {
            int2 ring2Texels[8];
            RingTexels(p, 2, ring2Texels);
            [unroll]
            for (uint j = 0u; j < 4u; ++j)
            {
                depths.diagonal[j] = OrderedDepthAtTexel(ring2Texels[4u + j]);
                depths.diagonalRatio[j] = DepthRatio(depths.centre, depths.centreScale, depths.diagonal[j]);
            }
        }
        float4 n = depths.directRatio;
        edge = saturate(12.0 * max(max(n.x, n.y), max(n.z, n.w)));
    }
    float c = depths.centre;
    float l = depths.direct.x;
    float r = depths.direct.y;
    float u = depths.direct.z;
    float d = depths.direct.w;
    float protectedInterior = 1.0 - saturate(Lab.EdgeProtection) * smoothstep(0.05, 0.85, edge);

    if (Lab.SurfaceDiffusion > 0.0)
    {
        // Each channel blends two of the three rings; every ring is computed once, and the depth
        // weights' sharpness once for all of them.
        float sharpness = lerp(8.0, 112.0, saturate(Lab.EdgeProtection));
        float3 ring1 = RingBlur(p, centreColour, depths, sharpness, 1);
        float3 ring2 = RingBlur(p, centreColour, depths, sharpness, 2);
        float3 ring3 = RingBlur(p, centreColour, depths, sharpness, 3);
        float red = ContinuousBlur(centreColour.x, ring1.x, ring2.x, ring3.x, min(1.5 * Lab.DiffusionRadius, 3.0));
        float green = ContinuousBlur(centreColour.y, ring1.y, ring2.y, ring3.y, Lab.DiffusionRadius);
        float blue = ContinuousBlur(centreColour.z, ring1.z, ring2.z, ring3.z, max(0.72 * Lab.DiffusionRadius, 0.5));
        result = lerp(result, float3(red, green, blue), Lab.SurfaceDiffusion * protectedInterior);
    }

    if (sheen > 0.0)
    {
        float scale = max(max(max(abs(c), abs(l)), max(abs(r), abs(u))), max(abs(d), 0.001));
        float aspect = float(Lab.TextureSize.y) / float(max(Lab.TextureSize.x, 1u));
        float h = (r - l) / scale;
        float v = (d - u) / scale;
        float3 n = normalize(float3(-h * aspect * 4.0, -v * 4.0, 1.0));
        float facing = saturate(n.z);
        float grazing = (1.0 - facing) * (1.0 - facing) * (1.0 - facing);
        float slope = saturate(length(n.xy));
        float detail = saturate(3.0 * edge);
        float mask = (0.65 * grazing + 0.35 * slope * detail) * protectedInterior;
        float lumaPlus = max(Luminance(result), 0.0);
        float3 sourceTint = saturate(max(result, float3(0.0, 0.0, 0.0)) / max(lumaPlus, 0.0001));
        float3 tint = lerp(float3(1.0, 1.0, 1.0), sourceTint, 0.2);
        float amplitude = 0.015 + 0.035 * min(lumaPlus, 8.0);
        result += tint * (amplitude * mask * sheen);
    }

    if (contact > 0.0)
    {
        // The direct neighbours, then the diagonals two texels away.
        float sum = 0.0;
        [unroll]
        for (uint i = 0u; i < 8u; ++i)
        {
            // max((c - s) / max(|c|, |s|, 0.001), 0): the ratio where the sample is nearer, else 0.
            float s = i < 4u ? depths.direct[i] : depths.diagonal[i - 4u];
            float ratio = i < 4u ? depths.directRatio[i] : depths.diagonalRatio[i - 4u];
            float nearer = c > s ? ratio : 0.0;
            sum += smoothstep(0.0005, 0.025, nearer) * (1.0 - smoothstep(0.075, 0.25, nearer));
        }
        float occlusion = saturate(sum * 0.125);
        result *= 1.0 - contact * (occlusion * protectedInterior) * 0.35;
    }

    if (Lab.HighlightRolloff > 0.0)
    {
        float luma = Luminance(result);
        if (luma > Lab.HighlightPivot)
        {
            float excess = luma - Lab.HighlightPivot;
            float rolled = Lab.HighlightPivot + excess / (1.0 + Lab.HighlightRolloff * excess / max(Lab.HighlightPivot, 0.01));
            result *= rolled / max(luma, 0.0001);
        }
    }

    if (saturationChange)
    {
        float luma = Luminance(result);
        result = luma + (result - luma) * Lab.LumaSaturation;
    }

    if (Lab.SoftRangeGuard > 0.0)
    {
        float3 guarded = float3(SoftGuard(abs(result.x)), SoftGuard(abs(result.y)), SoftGuard(abs(result.z)));
        guarded = float3(result.x < 0.0 ? -guarded.x : guarded.x, result.y < 0.0 ? -guarded.y : guarded.y,
                         result.z < 0.0 ? -guarded.z : guarded.z);
        result = lerp(result, guarded, Lab.SoftRangeGuard);
    }

    result = clamp(result, float3(-65504.0, -65504.0, -65504.0), float3(65504.0, 65504.0, 65504.0));
    Destination[id.xy] = float4(result, texel.w);
}
