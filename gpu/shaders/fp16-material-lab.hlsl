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

// Every non-finite channel becomes 0, then the colour is clamped to the FP16 range.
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
    return clamp(result, float3(-65504.0, -65504.0, -65504.0), float3(65504.0, 65504.0, 65504.0));
}

float Luminance(float3 c)
{
    return dot(c, float3(0.2126, 0.7152, 0.0722));
}

// Edge texels repeat.
int2 ClampPixel(int2 q)
{
    return min(max(q, int2(0, 0)), int2(Lab.TextureSize) - int2(1, 1));
}

float3 ColourAt(int2 q)
{
    return FiniteColour(Source.Load(int3(ClampPixel(q), 0)).xyz);
}

// Increases away from the camera for both depth conventions; no linear depth is implied.
float OrderedDepthAt(int2 q)
{
    float d = Depth.Load(int3(ClampPixel(q), 0));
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

float RelativeDepthDifference(float a, float b)
{
    return min(abs(a - b) / max(max(abs(a), abs(b)), 0.001), 64.0);
}

float DepthSampleWeight(float centre, float s)
{
    float weight = 1.0;
    if (Lab.HasDepth == 1u)
    {
        float sharpness = lerp(8.0, 112.0, saturate(Lab.EdgeProtection));
        weight = exp2(-min(RelativeDepthDifference(centre, s) * sharpness, 64.0));
    }
    return weight;
}

static const int2 kRingOffsets[8] = {
    int2(-1, 0), int2(1, 0), int2(0, -1), int2(0, 1), int2(-1, -1), int2(1, -1), int2(-1, 1), int2(1, 1)};

float3 RingBlur(int2 p, float3 centreColour, float centreDepth, int r)
{
    float3 sum = centreColour * 2.0;
    float total = 2.0;
    [unroll]
    for (uint i = 0u; i < 8u; ++i)
    {
        int2 q = p + kRingOffsets[i] * r;
        float sampleDepth = centreDepth;
        if (Lab.HasDepth == 1u)
        {
            sampleDepth = OrderedDepthAt(q);
        }
        float w = (i < 4u ? 1.0 : 0.70710678) * DepthSampleWeight(centreDepth, sampleDepth);
        sum += ColourAt(q) * w;
        total += w;
    }
    return sum / max(total, 0.0001);
}

// The ring blur at an integer radius 1, 2 or 3 from the three rings computed once.
float3 RingAt(float radius, float3 ring1, float3 ring2, float3 ring3)
{
    return radius < 1.5 ? ring1 : (radius < 2.5 ? ring2 : ring3);
}

float3 ContinuousBlur(float3 centreColour, float3 ring1, float3 ring2, float3 ring3, float radius)
{
    float r = clamp(radius, 0.5, 3.0);
    float3 result = centreColour;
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
    float c = 0.0;
    float l = 0.0;
    float r = 0.0;
    float u = 0.0;
    float d = 0.0;
    float edge = 0.0;
    if (hasDepth)
    {
        c = OrderedDepthAt(p);
        l = OrderedDepthAt(p + int2(-1, 0));
        r = OrderedDepthAt(p + int2(1, 0));
        u = OrderedDepthAt(p + int2(0, -1));
        d = OrderedDepthAt(p + int2(0, 1));
        float largest = max(max(RelativeDepthDifference(c, l), RelativeDepthDifference(c, r)),
                            max(RelativeDepthDifference(c, u), RelativeDepthDifference(c, d)));
        edge = saturate(12.0 * largest);
    }
    float protectedInterior = 1.0 - saturate(Lab.EdgeProtection) * smoothstep(0.05, 0.85, edge);

    if (Lab.SurfaceDiffusion > 0.0)
    {
        // Each channel blends two of the three rings; every ring is computed once.
        float3 ring1 = RingBlur(p, centreColour, c, 1);
        float3 ring2 = RingBlur(p, centreColour, c, 2);
        float3 ring3 = RingBlur(p, centreColour, c, 3);
        float red = ContinuousBlur(centreColour, ring1, ring2, ring3, min(1.5 * Lab.DiffusionRadius, 3.0)).x;
        float green = ContinuousBlur(centreColour, ring1, ring2, ring3, Lab.DiffusionRadius).y;
        float blue = ContinuousBlur(centreColour, ring1, ring2, ring3, max(0.72 * Lab.DiffusionRadius, 0.5)).z;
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
        static const int2 kOcclusionOffsets[8] = {
            int2(-1, 0), int2(1, 0), int2(0, -1), int2(0, 1), int2(-2, -2), int2(2, -2), int2(-2, 2), int2(2, 2)};
        float sum = 0.0;
        [unroll]
        for (uint i = 0u; i < 8u; ++i)
        {
            float s = OrderedDepthAt(p + kOcclusionOffsets[i]);
            float nearer = max((c - s) / max(max(abs(c), abs(s)), 0.001), 0.0);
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
