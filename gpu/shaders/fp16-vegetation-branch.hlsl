// Environment Detail branch of a two-pass chain at the output resolution. ConditionA reads the
// first pass's result (A) and writes a detail mask (high-frequency detail present on both axes,
// away from skin tones) and a conditioned colour (A with a bounded unsharp mask where the mask is
// high) for the second pass. CompositeB blends the second pass's result (B), sharpened by an
// edge-aware unsharp mask, over A by that mask. One thread per texel in groups of 8 x 8;
// AColor t0, BColor t1, DetailMask t2, OutColor u0, OutMask u1, 12 root constants at b0.
//
// CompositeB reads the mask through t2 and never touches OutMask: the composite descriptor set
// still holds the mask's UAV at u1 while the mask is in a shader-resource state, which is sound
// only because the program declares no use of it.
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits (non-finite channels become 0
// before min, max, clamp or saturate sees them). QVN_SPIRV (glslang builds only) maps the constant
// block to push constants, types the UAVs and places u1 where the test runner binds further
// storage images.

#define ENVIRONMENT_BRANCH_ROOT_SIGNATURE "DescriptorTable(SRV(t0, numDescriptors=3)), DescriptorTable(UAV(u0, numDescriptors=2)), RootConstants(num32BitConstants=12, b0)"

struct EnvironmentBranchBlock
{
    uint2 TextureSize;
    float DetailThreshold;
    float EdgeBoost;
    float ColorSelectivity;
    float SkinProtection;
    float CompositeStrength;
    uint DebugMask;
    uint FullBPreview;
    float Padding0;
    float Padding1;
    float Padding2;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer EnvironmentBranchConstants
{
    EnvironmentBranchBlock Branch;
};
[[vk::binding(0)]] [[spv::format_rgba16f]] RWTexture2D<float4> OutColor : register(u0);
[[vk::binding(6)]] [[spv::format_r16f]] RWTexture2D<float> OutMask : register(u1);
#else
cbuffer EnvironmentBranchConstants : register(b0)
{
    EnvironmentBranchBlock Branch;
};
RWTexture2D<float4> OutColor : register(u0);
RWTexture2D<float> OutMask : register(u1);
#endif

Texture2D<float4> AColor : register(t0);
Texture2D<float4> BColor : register(t1);
Texture2D<float> DetailMask : register(t2);

static const float3 kLuminance = float3(0.2126, 0.7152, 0.0722);

float FiniteChannel(float v)
{
    float result = 0.0;
    if ((asuint(v) & 0x7F800000u) != 0x7F800000u)
    {
        result = v;
    }
    return clamp(result, -65504.0, 65504.0);
}

float3 FiniteColor(float3 c)
{
    return float3(FiniteChannel(c.r), FiniteChannel(c.g), FiniteChannel(c.b));
}

int2 ClampCoordinate(int2 p)
{
    return min(max(p, int2(0, 0)), int2(Branch.TextureSize) - int2(1, 1));
}

float3 LoadFiniteA(int2 p)
{
    return FiniteColor(AColor.Load(int3(ClampCoordinate(p), 0)).rgb);
}

float3 LoadFiniteB(int2 p)
{
    return FiniteColor(BColor.Load(int3(ClampCoordinate(p), 0)).rgb);
}

float Luminance(float3 c)
{
    return dot(c, kLuminance);
}

float RelativeDifference(float a, float b)
{
    return abs(a - b) / max(max(abs(a), abs(b)), 0.08);
}

float Saturation(float3 c)
{
    float3 p = max(c, float3(0.0, 0.0, 0.0));
    float high = max(max(p.r, p.g), p.b);
    float low = min(min(p.r, p.g), p.b);
    return (high - low) / max(high, 0.001);
}

float SkinLikelihood(float3 c)
{
    float3 p = max(c, float3(0.0, 0.0, 0.0));
    float l = max(Luminance(p), 0.001);
    float warm = smoothstep(0.015, 0.22, (p.r - p.g) / l) * smoothstep(0.005, 0.20, (p.g - p.b) / l);
    float saturation = Saturation(p);
    float moderate = smoothstep(0.04, 0.18, saturation) * (1.0 - smoothstep(0.72, 0.98, saturation));
    return saturate(warm * moderate);
}

float3 BoundedUnsharp(float3 c, float3 blur, float strength)
{
    float3 limit = max(0.14 * abs(c), float3(0.01, 0.01, 0.01));
    float3 detail = clamp(c - blur, -limit, limit);
    return FiniteColor(c + detail * strength);
}

#ifndef QVN_SPIRV
[RootSignature(ENVIRONMENT_BRANCH_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void ConditionA(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Branch.TextureSize.x || id.y >= Branch.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    float4 texel = AColor.Load(int3(p, 0));
    float3 centre = FiniteColor(texel.rgb);
    float3 left = LoadFiniteA(p + int2(-1, 0));
    float3 right = LoadFiniteA(p + int2(1, 0));
    float3 up = LoadFiniteA(p + int2(0, -1));
    float3 down = LoadFiniteA(p + int2(0, 1));
    float3 blur = (4.0 * centre + left + right + up + down) * 0.125;

    float cL = Luminance(centre);
    float horizontal = RelativeDifference(Luminance(left), cL) + RelativeDifference(Luminance(right), cL);
    float vertical = RelativeDifference(Luminance(up), cL) + RelativeDifference(Luminance(down), cL);
    float energy = (horizontal + vertical) * 0.25;

    float threshold = lerp(0.008, 0.34, Branch.DetailThreshold * Branch.DetailThreshold);
    float detail = smoothstep(threshold, threshold + 0.10, energy);
    float support = saturate(2.0 * min(horizontal, vertical) / (horizontal + vertical + 0.0001));
    float hint = lerp(1.0, 0.35 + 0.65 * saturate(Saturation(centre)), Branch.ColorSelectivity);
    float guard = 1.0 - SkinLikelihood(centre) * Branch.SkinProtection;
    float mask = saturate(detail * (0.35 + 0.65 * support) * hint * guard);

    OutColor[id.xy] = float4(BoundedUnsharp(centre, blur, Branch.EdgeBoost * mask), texel.a);
    OutMask[id.xy] = mask;
}

#ifndef QVN_SPIRV
[RootSignature(ENVIRONMENT_BRANCH_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void CompositeB(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Branch.TextureSize.x || id.y >= Branch.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    float4 a = AColor.Load(int3(p, 0));
    float4 b = BColor.Load(int3(p, 0));
    float3 aC = FiniteColor(a.rgb);
    float3 bC = FiniteColor(b.rgb);
    float mask = saturate(FiniteChannel(DetailMask.Load(int3(p, 0))));

    float cL = Luminance(bC);
    float3 sum = 4.0 * bC;
    float total = 4.0;
    int2 offsets[4] = {int2(-1, 0), int2(1, 0), int2(0, -1), int2(0, 1)};
    [unroll]
    for (uint i = 0u; i < 4u; ++i)
    {
        float3 n = LoadFiniteB(p + offsets[i]);
        float w = exp2(-min(12.0 * RelativeDifference(cL, Luminance(n)), 64.0));
        sum += n * w;
        total += w;
    }
    float3 blur = sum / max(total, 0.0001);
    float3 sharpB = BoundedUnsharp(bC, blur, Branch.EdgeBoost * mask * 0.5);

    float3 result = lerp(aC, sharpB, saturate(mask * Branch.CompositeStrength));
    if (Branch.FullBPreview == 1u)
    {
        result = sharpB;
    }
    if (Branch.DebugMask == 1u)
    {
        result = float3(mask, mask, mask);
    }
    OutColor[id.xy] = float4(FiniteColor(result), b.a);
}
