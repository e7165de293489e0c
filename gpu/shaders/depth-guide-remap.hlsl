// Depth-guide remap: reads the game's depth (never written) and writes a reshaped copy into the
// R32_FLOAT proxy that a neural pass reads as its depth guide. Mode 0 pulls the depth between Start
// and FarLimit together with a power curve (in the conventional order, near = 0); mode 1 blends
// toward the opposite convention. Both are attenuated at depth edges. One thread per texel in
// groups of 8 x 8; SourceDepth t0, Proxy u0, 12 root constants at b0.
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits, no reliance on min, max or
// saturate to remove NaN, pow on abs() of a saturated base with an exponent of at least 1.
// QVN_SPIRV (glslang builds only) maps the constant block to push constants and types the UAV.

#define DEPTH_GUIDE_REMAP_ROOT_SIGNATURE "DescriptorTable(SRV(t0), UAV(u0)), RootConstants(num32BitConstants=12, b0)"

struct DepthGuideRemapBlock
{
    uint2 TextureSize;
    uint Mode;
    uint DepthInverted;
    float Strength;
    float Start;
    float FarLimit;
    float Curve;
    float EdgeProtection;
    float Padding0;
    float Padding1;
    float Padding2;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer DepthGuideRemapConstants
{
    DepthGuideRemapBlock Remap;
};
[[spv::format_r32f]] RWTexture2D<float> Proxy : register(u0);
#else
cbuffer DepthGuideRemapConstants : register(b0)
{
    DepthGuideRemapBlock Remap;
};
RWTexture2D<float> Proxy : register(u0);
#endif

Texture2D<float> SourceDepth : register(t0);

bool IsFiniteDepth(float v)
{
    return (asuint(v) & 0x7F800000u) != 0x7F800000u;
}

float LoadDepth(int2 p)
{
    int2 last = int2(Remap.TextureSize) - int2(1, 1);
    int2 q = min(max(p, int2(0, 0)), last);
    return SourceDepth.Load(int3(q, 0));
}

// |neighbour - d|, or 1.0 for a neighbour that is not finite.
float NeighbourDifference(float neighbour, float d)
{
    float difference = 1.0;
    if (IsFiniteDepth(neighbour))
    {
        difference = abs(neighbour - d);
    }
    return difference;
}

#ifndef QVN_SPIRV
[RootSignature(DEPTH_GUIDE_REMAP_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void RemapDepthGuide(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Remap.TextureSize.x || id.y >= Remap.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    float d = LoadDepth(p);
    if (!IsFiniteDepth(d))
    {
        Proxy[id.xy] = Remap.DepthInverted == 1u ? 0.0 : 1.0;
        return;
    }
    if (d < 0.0 || d > 1.0)
    {
        Proxy[id.xy] = d;
        return;
    }

    float attenuation = 1.0;
    if (Remap.EdgeProtection > 0.0)
    {
        float difference = 0.0;
        difference = max(difference, NeighbourDifference(LoadDepth(p + int2(-1, 0)), d));
        difference = max(difference, NeighbourDifference(LoadDepth(p + int2(1, 0)), d));
        difference = max(difference, NeighbourDifference(LoadDepth(p + int2(0, -1)), d));
        difference = max(difference, NeighbourDifference(LoadDepth(p + int2(0, 1)), d));
        attenuation = 1.0 - saturate(Remap.EdgeProtection) * smoothstep(0.001, 0.02, difference);
    }
    float s = saturate(Remap.Strength) * attenuation;

    float result = d;
    if (Remap.Mode == 1u)
    {
        result = lerp(d, 1.0 - d, s);
    }
    else
    {
        float ordered = Remap.DepthInverted == 1u ? 1.0 - d : d;
        if (ordered > Remap.Start && ordered < Remap.FarLimit)
        {
            float span = max(Remap.FarLimit - Remap.Start, 0.0001);
            float t = saturate((ordered - Remap.Start) / span);
            float shaped = pow(abs(t), max(Remap.Curve, 1.0));
            float t2 = lerp(t, shaped, saturate(s));
            float remapped = Remap.Start + span * t2;
            result = Remap.DepthInverted == 1u ? 1.0 - remapped : remapped;
        }
    }
    Proxy[id.xy] = result;
}
