// NR frame interpolation: the four kernels of the temporal work graph. On a full frame CaptureDepth
// snapshots the game's depth at the work size, AccumulateMotion adds this frame's motion to the
// motion accumulated since the last captured residual, and CaptureResidual keeps the difference
// between the neural output and the prepared colour (with that colour and the depth). On a reuse
// frame ReprojectResidual moves the saved residual along the accumulated motion and adds it to
// the current colour where the depth and colour at the reprojected texel still agree.
//
// One thread per texel in groups of 8 x 8; threads outside their extent return. Root constants at
// b0 (eight 32-bit values), t0..t11, u0..u6, static samplers s0 (linear, clamp) and s1 (point,
// clamp). Displacements are in work pixels although the motion textures have the motion extent.
// The saved colour and the saved depth are read with the point sampler: they are compared with
// the current texel at the reprojected position, which the residual's validity test (a linearly
// filtered alpha of 1) already keeps away from invalid neighbours.
//
// The source is the common subset of fxc (cs_5_0, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits (every value is proven finite
// before min, max or abs compares see it). QVN_SPIRV (glslang builds only) maps the constant block
// to push constants, places the bindings and types the UAVs.

struct FrameConstantsBlock
{
    uint2 WorkSize;
    uint2 MotionSize;
    float2 MotionScale;
    uint PreviousMotionValid;
    uint HistoryValid;
};

#ifdef QVN_SPIRV
[[vk::push_constant]] cbuffer FrameConstants
{
    FrameConstantsBlock Frame;
};
[[vk::binding(0)]] Texture2D<float4> CurrentColor : register(t0);
[[vk::binding(1)]] Texture2D<float4> NeuralOutput : register(t1);
[[vk::binding(2)]] Texture2D<float2> NativeMotion : register(t2);
[[vk::binding(5)]] Texture2D<float> NativeDepth : register(t3);
[[vk::binding(6)]] Texture2D<float2> PreviousMotion : register(t4);
[[vk::binding(7)]] Texture2D<float> PreviousValidity : register(t5);
[[vk::binding(8)]] Texture2D<float4> SavedResidual : register(t6);
[[vk::binding(9)]] Texture2D<float4> SavedColor : register(t7);
[[vk::binding(16)]] Texture2D<float> SavedDepth : register(t8);
[[vk::binding(17)]] Texture2D<float> FrameDepth : register(t9);
[[vk::binding(18)]] Texture2D<float2> FrameMotion : register(t10);
[[vk::binding(19)]] Texture2D<float> FrameValidity : register(t11);
[[vk::binding(0)]] [[spv::format_rg32f]] RWTexture2D<float2> NextMotion : register(u0);
[[vk::binding(6)]] [[spv::format_r32f]] RWTexture2D<float> NextValidity : register(u1);
[[vk::binding(7)]] [[spv::format_r32f]] RWTexture2D<float> DepthSnapshot : register(u2);
[[vk::binding(8)]] [[spv::format_rgba16f]] RWTexture2D<float4> ResidualSnapshot : register(u3);
[[vk::binding(9)]] [[spv::format_rgba16f]] RWTexture2D<float4> ColorSnapshot : register(u4);
[[vk::binding(10)]] [[spv::format_r32f]] RWTexture2D<float> HistoryDepthSnapshot : register(u5);
[[vk::binding(11)]] [[spv::format_rgba16f]] RWTexture2D<float4> InterpolatedOutput : register(u6);
[[vk::binding(20)]] SamplerState LinearClamp : register(s0);
[[vk::binding(21)]] SamplerState PointClamp : register(s1);
#else
cbuffer FrameConstants : register(b0)
{
    FrameConstantsBlock Frame;
};
Texture2D<float4> CurrentColor : register(t0);
Texture2D<float4> NeuralOutput : register(t1);
Texture2D<float2> NativeMotion : register(t2);
Texture2D<float> NativeDepth : register(t3);
Texture2D<float2> PreviousMotion : register(t4);
Texture2D<float> PreviousValidity : register(t5);
Texture2D<float4> SavedResidual : register(t6);
Texture2D<float4> SavedColor : register(t7);
Texture2D<float> SavedDepth : register(t8);
Texture2D<float> FrameDepth : register(t9);
Texture2D<float2> FrameMotion : register(t10);
Texture2D<float> FrameValidity : register(t11);
RWTexture2D<float2> NextMotion : register(u0);
RWTexture2D<float> NextValidity : register(u1);
RWTexture2D<float> DepthSnapshot : register(u2);
RWTexture2D<float4> ResidualSnapshot : register(u3);
RWTexture2D<float4> ColorSnapshot : register(u4);
RWTexture2D<float> HistoryDepthSnapshot : register(u5);
RWTexture2D<float4> InterpolatedOutput : register(u6);
SamplerState LinearClamp : register(s0);
SamplerState PointClamp : register(s1);
#endif

bool IsFiniteValue(float v)
{
    return (asuint(v) & 0x7F800000u) != 0x7F800000u;
}

bool IsFinite2(float2 v)
{
    return IsFiniteValue(v.x) && IsFiniteValue(v.y);
}

bool IsFinite3(float3 v)
{
    return IsFiniteValue(v.x) && IsFiniteValue(v.y) && IsFiniteValue(v.z);
}

bool IsFinite4(float4 v)
{
    return IsFinite3(v.xyz) && IsFiniteValue(v.w);
}

bool InUnitSquare(float2 uv)
{
    return uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0;
}

bool WithinWork(float2 d, float2 work)
{
    return abs(d.x) <= work.x && abs(d.y) <= work.y;
}

bool WithinHalf(float3 v)
{
    return abs(v.x) <= 65504.0 && abs(v.y) <= 65504.0 && abs(v.z) <= 65504.0;
}

float MaxChannel(float3 v)
{
    return max(max(v.x, v.y), v.z);
}

[numthreads(8, 8, 1)]
void CaptureDepth(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Frame.WorkSize.x || id.y >= Frame.WorkSize.y)
    {
        return;
    }
    float2 uv = (float2(id.xy) + 0.5) / float2(Frame.WorkSize);
    DepthSnapshot[id.xy] = NativeDepth.SampleLevel(PointClamp, uv, 0.0);
}

[numthreads(8, 8, 1)]
void AccumulateMotion(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Frame.MotionSize.x || id.y >= Frame.MotionSize.y)
    {
        return;
    }
    float2 work = float2(Frame.WorkSize);
    float2 delta = NativeMotion.Load(int3(int2(id.xy), 0)) * Frame.MotionScale;
    bool valid = IsFinite2(delta) && WithinWork(delta, work);
    if (!valid)
    {
        delta = float2(0.0, 0.0);
    }
    float2 accumulated = delta;
    if (Frame.PreviousMotionValid != 0u && valid)
    {
        float2 uv = (float2(id.xy) + 0.5) / float2(Frame.MotionSize) + delta / work;
        valid = InUnitSquare(uv);
        if (valid)
        {
            float previousValidity = PreviousValidity.SampleLevel(LinearClamp, uv, 0.0);
            float2 previousMotion = PreviousMotion.SampleLevel(LinearClamp, uv, 0.0);
            valid = IsFiniteValue(previousValidity) && previousValidity >= 0.999 && IsFinite2(previousMotion);
            if (valid)
            {
                accumulated += previousMotion;
            }
        }
    }
    bool bounded = IsFinite2(accumulated) && WithinWork(accumulated, work);
    NextMotion[id.xy] = bounded ? accumulated : delta;
    NextValidity[id.xy] = (valid && bounded) ? 1.0 : 0.0;
}

[numthreads(8, 8, 1)]
void CaptureResidual(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Frame.WorkSize.x || id.y >= Frame.WorkSize.y)
    {
        return;
    }
    int3 p = int3(int2(id.xy), 0);
    float4 colour = CurrentColor.Load(p);
    float3 residual = NeuralOutput.Load(p).rgb - colour.rgb;
    bool valid = IsFinite3(residual) && WithinHalf(residual) && IsFinite3(colour.rgb);
    ResidualSnapshot[id.xy] = valid ? float4(residual, 1.0) : float4(0.0, 0.0, 0.0, 0.0);
    ColorSnapshot[id.xy] = IsFinite4(colour) ? colour : float4(0.0, 0.0, 0.0, 0.0);
    HistoryDepthSnapshot[id.xy] = FrameDepth.Load(p);
}

[numthreads(8, 8, 1)]
void ReprojectResidual(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Frame.WorkSize.x || id.y >= Frame.WorkSize.y)
    {
        return;
    }
    int3 p = int3(int2(id.xy), 0);
    float2 work = float2(Frame.WorkSize);
    float4 colour = CurrentColor.Load(p);
    float4 result = colour;
    float2 uv = (float2(id.xy) + 0.5) / work;
    float2 displacement = FrameMotion.SampleLevel(LinearClamp, uv, 0.0);
    bool valid = Frame.HistoryValid != 0u && IsFinite2(displacement);
    float2 previousUv = uv + (valid ? displacement : float2(0.0, 0.0)) / work;
    if (valid)
    {
        float validity = FrameValidity.SampleLevel(LinearClamp, uv, 0.0);
        valid = InUnitSquare(previousUv) && IsFiniteValue(validity) && validity >= 0.999;
    }
    if (valid)
    {
        float currentDepth = FrameDepth.Load(p);
        float previousDepth = SavedDepth.SampleLevel(PointClamp, previousUv, 0.0);
        float3 previousColor = SavedColor.SampleLevel(PointClamp, previousUv, 0.0).rgb;
        float4 residual = SavedResidual.SampleLevel(LinearClamp, previousUv, 0.0);
        if (IsFiniteValue(currentDepth) && IsFiniteValue(previousDepth) && IsFinite3(previousColor) &&
            IsFinite4(residual) && IsFinite3(colour.rgb) && residual.a >= 0.999)
        {
            float relativeDepth = abs(currentDepth - previousDepth) /
                                  max(max(abs(currentDepth), abs(previousDepth)), 0.001);
            float relativeColor = MaxChannel(abs(colour.rgb - previousColor)) /
                                  max(MaxChannel(max(abs(colour.rgb), abs(previousColor))), 0.05);
            float weight = (1.0 - smoothstep(0.01, 0.04, relativeDepth)) *
                           (1.0 - smoothstep(0.08, 0.25, relativeColor));
            float3 reconstructed = colour.rgb + residual.rgb * weight;
            if (IsFinite3(reconstructed) && WithinHalf(reconstructed))
            {
                result.rgb = reconstructed;
            }
        }
    }
    InterpolatedOutput[id.xy] = result;
}
