// Adaptive Detail Cascade expert stages. PrepareExpert builds the input of an expert pass from the
// previous reconstruction, anchored toward the renderer's image and excited by a band-pass of the
// stage's frequency band; ResolveExpert accepts the band of the pass's residual only where it is
// novel or confirmed, within a texture-dependent budget, away from halos and skin and temporally
// stable, and adds it to the previous reconstruction under a soft per-channel limit. Residuals are
// processed in YCoCg. One thread per texel in groups of 8 x 8; t0..t7, u0..u3, 32 root constants
// at b0 (AdaptiveCascadeConstants in gpu/cascade/adaptive_cascade_constants.h).
//
// The source is the common subset of fxc (cs_5_1, warnings are errors) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits (every loaded colour is made
// finite before min, max or clamp sees it), unrolled loops. QVN_SPIRV (glslang builds only) maps
// the constant block to push constants, places the bindings and types the UAVs.

#define ADAPTIVE_CASCADE_ROOT_SIGNATURE "DescriptorTable(SRV(t0, numDescriptors=8)), DescriptorTable(UAV(u0, numDescriptors=4)), RootConstants(num32BitConstants=32, b0)"

struct AdaptiveCascadeConstantsBlock
{
    uint2 TextureSize;
    uint StageIndex;
    uint ResetHistory;
    float RendererAnchor;
    float ExcitationStrength;
    float DetailGain;
    float ResponseWeight;
    float ExcitationLimit;
    float NeuralFeedback;
    float ContributionHeadroom;
    float NoveltyStrength;
    float ReinforcementAllowance;
    float DetailBudgetStrength;
    float TemporalDetailStrength;
    float MotionRejection;
    float DepthRejection;
    float DisocclusionRejection;
    float ResidualEnergyThreshold;
    uint DebugView;
    uint CaptureDebug;
    uint HasDepth;
    uint HasMotion;
    uint DepthSizeX;
    uint DepthSizeY;
    uint MotionSizeX;
    uint MotionSizeY;
    uint HistoryValid;
    float MotionScaleX;
    float MotionScaleY;
    uint Padding0;
    uint Padding1;
};

#ifdef QVN_SPIRV
#ifndef QVN_CASCADE_COLOR_FORMAT
#define QVN_CASCADE_COLOR_FORMAT [[spv::format_rgba16f]]
#endif
#ifndef QVN_CASCADE_HISTORY_FORMAT
#define QVN_CASCADE_HISTORY_FORMAT [[spv::format_rg16f]]
#endif
[[vk::push_constant]] cbuffer AdaptiveCascadeConstants
{
    AdaptiveCascadeConstantsBlock Cascade;
};
[[vk::binding(0)]] Texture2D<float4> RendererBase : register(t0);
[[vk::binding(1)]] Texture2D<float4> Foundation : register(t1);
[[vk::binding(2)]] Texture2D<float4> Previous : register(t2);
[[vk::binding(5)]] Texture2D<float4> Candidate : register(t3);
[[vk::binding(6)]] Texture2D<float2> DetailHistory : register(t4);
[[vk::binding(7)]] Texture2D<float> DepthGuide : register(t5);
[[vk::binding(8)]] Texture2D<float4> MotionGuide : register(t6);
[[vk::binding(9)]] Texture2D<float4> PreparedInput : register(t7);
// The SPIR-V build shifts UAV bindings by 4: u0 lies at binding 4, u1..u3 at 10..12.
[[vk::binding(0)]] QVN_CASCADE_COLOR_FORMAT RWTexture2D<float4> Composite : register(u0);
[[vk::binding(6)]] QVN_CASCADE_HISTORY_FORMAT RWTexture2D<float2> NextHistory : register(u1);
[[vk::binding(7)]] QVN_CASCADE_COLOR_FORMAT RWTexture2D<float4> Prepared : register(u2);
[[vk::binding(8)]] QVN_CASCADE_COLOR_FORMAT RWTexture2D<float4> DebugCapture : register(u3);
#else
cbuffer AdaptiveCascadeConstants : register(b0)
{
    AdaptiveCascadeConstantsBlock Cascade;
};
Texture2D<float4> RendererBase : register(t0);
Texture2D<float4> Foundation : register(t1);
Texture2D<float4> Previous : register(t2);
Texture2D<float4> Candidate : register(t3);
Texture2D<float2> DetailHistory : register(t4);
Texture2D<float> DepthGuide : register(t5);
Texture2D<float4> MotionGuide : register(t6);
Texture2D<float4> PreparedInput : register(t7);
RWTexture2D<float4> Composite : register(u0);
RWTexture2D<float2> NextHistory : register(u1);
RWTexture2D<float4> Prepared : register(u2);
RWTexture2D<float4> DebugCapture : register(u3);
#endif

bool IsFinite(float v)
{
    return (asuint(v) & 0x7F800000u) != 0x7F800000u;
}

// Each channel that is infinite or NaN takes the fallback's channel; the result lies in the FP16 range.
float3 FiniteColor(float3 c, float3 fallback)
{
    float3 r = fallback;
    if (IsFinite(c.x))
    {
        r.x = c.x;
    }
    if (IsFinite(c.y))
    {
        r.y = c.y;
    }
    if (IsFinite(c.z))
    {
        r.z = c.z;
    }
    return clamp(r, float3(-65504.0, -65504.0, -65504.0), float3(65504.0, 65504.0, 65504.0));
}

float Luminance(float3 c)
{
    return dot(c, float3(0.2126, 0.7152, 0.0722));
}

float3 ToYCoCg(float3 c)
{
    return float3(dot(c, float3(0.25, 0.5, 0.25)), dot(c, float3(0.5, 0.0, -0.5)), dot(c, float3(-0.25, 0.5, -0.25)));
}

float3 FromYCoCg(float3 v)
{
    return float3(v.x + v.y - v.z, v.x + v.z, v.x - v.y - v.z);
}

int2 ClampedTexel(int2 p)
{
    return min(max(p, int2(0, 0)), int2(Cascade.TextureSize) - int2(1, 1));
}

float3 LoadBase(int2 p)
{
    return FiniteColor(RendererBase.Load(int3(ClampedTexel(p), 0)).rgb, float3(0.0, 0.0, 0.0));
}

float3 LoadPrevious(int2 p, float3 base)
{
    return FiniteColor(Previous.Load(int3(ClampedTexel(p), 0)).rgb, base);
}

// The per-stage constants (stage 1 meso, 2 fine, 3 micro).
float StageValue(float first, float second, float third)
{
    float v = third;
    if (Cascade.StageIndex == 1u)
    {
        v = first;
    }
    else if (Cascade.StageIndex == 2u)
    {
        v = second;
    }
    return v;
}

float ResolutionScale()
{
    float pixels = float(Cascade.TextureSize.x) * float(Cascade.TextureSize.y);
    return clamp(sqrt(max(pixels, 1.0) / (1920.0 * 1080.0)), 0.75, 2.0);
}

int SmallRadius()
{
    return int(clamp(floor(StageValue(2.0, 1.0, 1.0) * ResolutionScale() + 0.5), 1.0, 4.0));
}

int LargeRadius()
{
    return int(clamp(floor(StageValue(6.0, 3.0, 2.0) * ResolutionScale() + 0.5), 2.0, 12.0));
}

float EdgeWeight(float c, float s, float2 o)
{
    float spatial = 1.0 / (1.0 + o.x * o.x + o.y * o.y);
    return spatial * exp2(-min(10.0 * abs(s - c) / max(max(abs(c), abs(s)), 0.04), 32.0));
}

// The fields the cross blur filters: the excitation source, the mixed residual, the accumulated
// residual. Each writes its value at p and the luma that guides it.
#define FIELD_EXCITATION 0
#define FIELD_RESIDUAL 1
#define FIELD_ACCUMULATED 2

float3 ExcitationSource(float3 base, float3 previous)
{
    return lerp(base, previous, saturate(Cascade.NeuralFeedback));
}

void FieldAt(int field, int2 p, out float3 value, out float guide)
{
    float3 base = LoadBase(p);
    float3 previous = LoadPrevious(p, base);
    if (field == FIELD_EXCITATION)
    {
        value = ExcitationSource(base, previous);
        guide = Luminance(value);
    }
    else if (field == FIELD_RESIDUAL)
    {
        int3 q = int3(ClampedTexel(p), 0);
        float3 candidate = FiniteColor(Candidate.Load(q).rgb, previous);
        float3 prepared = FiniteColor(PreparedInput.Load(q).rgb, previous);
        float3 novel = ToYCoCg(candidate - previous);
        float3 response = ToYCoCg(candidate - prepared);
        value = lerp(novel, response, saturate(Cascade.ResponseWeight));
        guide = Luminance(previous);
    }
    else
    {
        float3 foundation = FiniteColor(Foundation.Load(int3(ClampedTexel(p), 0)).rgb, base);
        value = ToYCoCg(previous - foundation);
        guide = Luminance(previous);
    }
}

float3 CrossBlur(int field, int2 p, int radius, float3 centre, float centreGuide)
{
    float3 sum = 2.0 * centre;
    float weight = 2.0;
    [unroll]
    for (int k = -12; k <= 12; ++k)
    {
        if (k != 0 && abs(k) <= radius)
        {
            float3 v;
            float g;
            FieldAt(field, p + int2(k, 0), v, g);
            float w = EdgeWeight(centreGuide, g, float2(float(k), 0.0));
            sum += v * w;
            weight += w;
            FieldAt(field, p + int2(0, k), v, g);
            w = EdgeWeight(centreGuide, g, float2(0.0, float(k)));
            sum += v * w;
            weight += w;
        }
    }
    return sum / max(weight, 0.0001);
}

float3 StageBand(int field, int2 p, float3 centre, float centreGuide)
{
    float3 small = CrossBlur(field, p, SmallRadius(), centre, centreGuide);
    float3 large = CrossBlur(field, p, LargeRadius(), centre, centreGuide);
    float3 band = centre - small;
    if (Cascade.StageIndex == 1u)
    {
        band = small - large;
    }
    else if (Cascade.StageIndex == 2u)
    {
        band = lerp(small - large, centre - large, 0.45);
    }
    return band;
}

float ResidualEnergy(float3 v)
{
    return abs(v.x) + 0.35 * (abs(v.y) + abs(v.z));
}

float3 SoftLimit(float3 v, float limit)
{
    float l = max(limit, 0.000001);
    return 2.0 * v * l / (l + sqrt(l * l + 4.0 * v * v));
}

float3 SignedView(float3 v)
{
    return saturate(0.5 + FromYCoCg(v) * StageValue(5.0, 8.0, 12.0));
}

float SkinLikelihood(float3 colour)
{
    float3 c = max(colour, float3(0.0, 0.0, 0.0));
    float high = max(max(c.r, c.g), c.b);
    float low = min(min(c.r, c.g), c.b);
    float saturation = (high - low) / max(high, 0.001);
    float l = max(Luminance(c), 0.001);
    float warm = smoothstep(0.015, 0.22, (c.r - c.g) / l) * smoothstep(0.005, 0.20, (c.g - c.b) / l);
    return saturate(warm * smoothstep(0.04, 0.18, saturation) * (1.0 - smoothstep(0.72, 0.98, saturation)));
}

int2 GuideTexel(int2 p, uint sizeX, uint sizeY)
{
    float2 size = float2(float(sizeX), float(sizeY));
    int2 t = int2((float2(p) + 0.5) / float2(Cascade.TextureSize) * size);
    return min(max(t, int2(0, 0)), int2(int(sizeX), int(sizeY)) - int2(1, 1));
}

float DepthAt(int2 p)
{
    float depth = 0.0;
    if (Cascade.HasDepth == 1u && Cascade.DepthSizeX != 0u && Cascade.DepthSizeY != 0u)
    {
        float d = DepthGuide.Load(int3(GuideTexel(p, Cascade.DepthSizeX, Cascade.DepthSizeY), 0));
        if (IsFinite(d))
        {
            depth = d;
        }
    }
    return depth;
}

float2 MotionAt(int2 p)
{
    float2 motion = float2(0.0, 0.0);
    if (Cascade.HasMotion == 1u && Cascade.MotionSizeX != 0u && Cascade.MotionSizeY != 0u)
    {
        float2 raw = MotionGuide.Load(int3(GuideTexel(p, Cascade.MotionSizeX, Cascade.MotionSizeY), 0)).xy;
        if (IsFinite(raw.x) && IsFinite(raw.y))
        {
            motion = raw * float2(Cascade.MotionScaleX, Cascade.MotionScaleY) * float2(Cascade.TextureSize) /
                     float2(float(Cascade.MotionSizeX), float(Cascade.MotionSizeY));
        }
    }
    return motion;
}

#ifndef QVN_SPIRV
[RootSignature(ADAPTIVE_CASCADE_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void PrepareExpert(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Cascade.TextureSize.x || id.y >= Cascade.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    float3 base = LoadBase(p);
    float4 previous4 = Previous.Load(int3(p, 0));
    float3 previous = FiniteColor(previous4.rgb, base);
    float3 anchored = lerp(previous, base, saturate(Cascade.RendererAnchor));

    float3 source = ExcitationSource(base, previous);
    float cS = Luminance(source);
    float sS = Luminance(CrossBlur(FIELD_EXCITATION, p, SmallRadius(), source, cS));
    float lS = Luminance(CrossBlur(FIELD_EXCITATION, p, LargeRadius(), source, cS));
    float excitation = cS - sS;
    if (Cascade.StageIndex == 1u)
    {
        excitation = sS - lS;
    }
    else if (Cascade.StageIndex == 2u)
    {
        excitation = lerp(sS - lS, cS - lS, 0.5);
    }
    float relativeLimit = max(Cascade.ExcitationLimit, 0.0);
    float absoluteLimit = max(abs(cS) * relativeLimit, 0.04 * relativeLimit);
    excitation = clamp(excitation * max(Cascade.ExcitationStrength, 0.0), -absoluteLimit, absoluteLimit);

    float aL = Luminance(anchored);
    float lumaScale = (aL + excitation) / max(abs(aL), 0.02);
    float3 excited = anchored * clamp(lumaScale, 1.0 - relativeLimit, 1.0 + relativeLimit);
    Prepared[id.xy] = float4(FiniteColor(excited, anchored), previous4.a);
}

#ifndef QVN_SPIRV
[RootSignature(ADAPTIVE_CASCADE_ROOT_SIGNATURE)]
#endif
[numthreads(8, 8, 1)]
void ResolveExpert(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Cascade.TextureSize.x || id.y >= Cascade.TextureSize.y)
    {
        return;
    }
    int2 p = int2(id.xy);
    int3 q = int3(p, 0);
    float3 base = LoadBase(p);
    float4 previous4 = Previous.Load(q);
    float3 previous = FiniteColor(previous4.rgb, base);
    float3 foundation = FiniteColor(Foundation.Load(q).rgb, base);
    float3 candidate = FiniteColor(Candidate.Load(q).rgb, previous);
    float3 prepared = FiniteColor(PreparedInput.Load(q).rgb, previous);
    float3 novelResidual = ToYCoCg(candidate - previous);
    float3 neuralResponse = ToYCoCg(candidate - prepared);
    float3 mixed = lerp(novelResidual, neuralResponse, saturate(Cascade.ResponseWeight));
    float previousLuma = Luminance(previous);
    float3 band = StageBand(FIELD_RESIDUAL, p, mixed, previousLuma);
    float3 accumulatedResidual = ToYCoCg(previous - foundation);
    float3 accumulated = StageBand(FIELD_ACCUMULATED, p, accumulatedResidual, previousLuma);

    // Texture energy and contrast of the renderer base.
    float c = Luminance(base);
    float l = Luminance(LoadBase(p + int2(-1, 0)));
    float r = Luminance(LoadBase(p + int2(1, 0)));
    float u = Luminance(LoadBase(p + int2(0, -1)));
    float d = Luminance(LoadBase(p + int2(0, 1)));
    float mean = (4.0 * c + l + r + u + d) * 0.125;
    float contrast = c - mean;
    float gradient = abs(r - l) + abs(d - u);
    float variation = abs(l - mean) + abs(r - mean) + abs(u - mean) + abs(d - mean);
    float energy = saturate((0.30 * gradient + 0.20 * variation) / max(abs(c), 0.06));

    float detailBudget = lerp(0.010, 0.12, saturate(energy * (0.55 + Cascade.DetailBudgetStrength))) *
                         StageValue(1.0, 0.72, 0.46);
    float used = ResidualEnergy(accumulated);
    float remainingBudget = saturate((detailBudget - used) / max(detailBudget, 0.0001));

    float bE = ResidualEnergy(band);
    float aE = ResidualEnergy(accumulated);
    float correlation = 0.0;
    if (bE > 0.00001 && aE > 0.00001)
    {
        correlation = clamp(dot(band, accumulated) / sqrt(dot(band, band) * dot(accumulated, accumulated) + 0.0000001),
                            -1.0, 1.0);
    }
    float overlap = saturate(min(bE, aE) / max(max(bE, aE), 0.00001));
    float novelty = saturate(1.0 - abs(correlation) * overlap * saturate(Cascade.NoveltyStrength));
    float repeatConfidence = saturate(correlation) * overlap;

    float opposing = saturate(max(-contrast * mixed.x, 0.0) / (contrast * contrast + 0.000064));
    float edgeEnergy = saturate(abs(contrast) / (abs(contrast) + 0.008));
    float haloGuard = 1.0 - opposing * edgeEnergy * StageValue(0.65, 0.82, 0.94);
    float skinGuard = 1.0 - SkinLikelihood(base) * StageValue(0.15, 0.35, 0.55);
    float threshold = max(Cascade.ResidualEnergyThreshold, 0.0);
    float energyGate = smoothstep(threshold, threshold + 0.0025, bE);

    bool hasMotion = Cascade.HasMotion == 1u;
    bool hasDepth = Cascade.HasDepth == 1u;
    bool historyUsable = Cascade.HistoryValid == 1u && Cascade.ResetHistory == 0u;
    float2 m = MotionAt(p);
    float motionConfidence = 0.0;
    if (hasMotion)
    {
        motionConfidence = exp2(-min(length(m) * max(Cascade.MotionRejection, 0.0), 32.0));
    }

    float2 previousPosition = float2(p) + m;
    bool insideHistory = previousPosition.x >= 0.0 && previousPosition.y >= 0.0 &&
                         previousPosition.x < float(Cascade.TextureSize.x) &&
                         previousPosition.y < float(Cascade.TextureSize.y);
    float2 history = DetailHistory.Load(int3(ClampedTexel(int2(floor(previousPosition + 0.5))), 0));

    float currentDepth = DepthAt(p);
    float depthChange = 0.0;
    if (hasDepth && Cascade.HistoryValid == 1u)
    {
        depthChange = abs(currentDepth - history.y) / max(max(abs(currentDepth), abs(history.y)), 0.0005);
    }
    float depthConfidence = 0.0;
    if (hasDepth)
    {
        depthConfidence = exp2(-min(depthChange * max(Cascade.DepthRejection, 0.0) * 8.0, 32.0));
    }
    float disocclusionConfidence = 0.0;
    if (insideHistory)
    {
        disocclusionConfidence = exp2(-min(depthChange * max(Cascade.DisocclusionRejection, 0.0) * 16.0, 32.0));
    }

    float chromaLimit = max(abs(band.x) * StageValue(0.70, 0.45, 0.25), 1.0 / 1024.0);
    band.yz = clamp(band.yz, float2(-chromaLimit, -chromaLimit), float2(chromaLimit, chromaLimit));

    float temporalEvidence = 0.0;
    if (historyUsable)
    {
        temporalEvidence = exp2(-min(abs(band.x - history.x) * StageValue(24.0, 36.0, 52.0), 32.0));
    }
    float motionTerm = hasMotion ? motionConfidence : 0.35;
    float depthTerm = hasDepth ? depthConfidence * disocclusionConfidence : 1.0;
    float reinforcement = repeatConfidence * energy * temporalEvidence * motionTerm * depthTerm;

    float acceptance = max(novelty, reinforcement * saturate(Cascade.ReinforcementAllowance)) * remainingBudget *
                       haloGuard * skinGuard * energyGate;
    if (hasMotion)
    {
        acceptance *= lerp(1.0, motionConfidence, saturate(Cascade.MotionRejection));
    }
    if (hasDepth)
    {
        acceptance *= lerp(1.0, depthConfidence, saturate(Cascade.DepthRejection));
    }
    float3 accepted = band * saturate(acceptance);

    float temporalConfidence = 0.0;
    if (historyUsable)
    {
        float agreement = exp2(-min(abs(accepted.x - history.x) * StageValue(28.0, 42.0, 64.0), 32.0));
        temporalConfidence = agreement * motionTerm * depthTerm;
    }
    float historyWeight = saturate(Cascade.TemporalDetailStrength * temporalConfidence);
    float stableLuma = lerp(accepted.x, history.x, historyWeight);
    if (abs(accepted.x) > 0.000001)
    {
        accepted *= clamp(stableLuma / accepted.x, 0.0, 2.0);
    }
    else
    {
        accepted = float3(0.0, 0.0, 0.0);
    }

    float channelLimit = max(abs(Luminance(base)) * StageValue(0.10, 0.065, 0.035), StageValue(0.012, 0.008, 0.004)) *
                         max(Cascade.ContributionHeadroom, 0.5);
    float3 contribution = FromYCoCg(accepted) * max(Cascade.DetailGain, 0.0);
    float3 detail = SoftLimit(contribution, channelLimit);
    float peak = max(max(abs(contribution.x), abs(contribution.y)), abs(contribution.z));
    float clampSaturation = saturate((peak - 0.85 * channelLimit) / max(0.15 * channelLimit, 0.000001));

    float3 resolved = FiniteColor(previous + detail, previous);
    Composite[id.xy] = float4(resolved, previous4.a);
    NextHistory[id.xy] = float2(stableLuma, currentDepth);

    if (Cascade.CaptureDebug == 1u)
    {
        uint view = Cascade.DebugView;
        float3 shown = resolved;
        if (view == 1u) shown = base;
        else if (view == 2u) shown = foundation;
        else if (view == 3u) shown = candidate;
        else if (view == 4u) shown = SignedView(novelResidual);
        else if (view == 5u) shown = SignedView(band);
        else if (view == 6u) shown = SignedView(accepted);
        else if (view == 7u) shown = SignedView(accumulated);
        else if (view == 8u) shown = novelty.xxx;
        else if (view == 9u) shown = saturate(8.0 * detailBudget).xxx;
        else if (view == 10u) shown = remainingBudget.xxx;
        else if (view == 11u) shown = motionConfidence.xxx;
        else if (view == 12u) shown = depthConfidence.xxx;
        else if (view == 13u) shown = temporalConfidence.xxx;
        else if (view == 14u) shown = saturate(0.5 + 12.0 * history.x).xxx;
        else if (view == 15u) shown = SignedView(neuralResponse);
        else if (view == 16u) shown = SignedView(mixed);
        else if (view == 17u) shown = saturate(0.5 + 8.0 * contribution);
        else if (view == 18u) shown = clampSaturation.xxx;
        else if (view == 19u) shown = reinforcement.xxx;
        DebugCapture[id.xy] = float4(FiniteColor(shown, float3(0.0, 0.0, 0.0)), previous4.a);
    }
}
