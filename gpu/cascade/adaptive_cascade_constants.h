// The constant block of the Adaptive Detail Cascade programs (adaptive-detail-cascade.hlsl,
// PrepareExpert and ResolveExpert): 32 root constants at b0, laid out exactly as the HLSL
// AdaptiveCascadeConstantsBlock. Platform-neutral.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

// Parameter 0: t0..t7, parameter 1: u0..u3, parameter 2: the 32 constants.
inline constexpr char kAdaptiveCascadeRootSignature[] =
    "DescriptorTable(SRV(t0, numDescriptors=8)), DescriptorTable(UAV(u0, numDescriptors=4)), "
    "RootConstants(num32BitConstants=32, b0)";
inline constexpr char kAdaptiveCascadeSource[] = "adaptive-detail-cascade.hlsl";
inline constexpr char kPrepareExpertEntry[] = "PrepareExpert";
inline constexpr char kResolveExpertEntry[] = "ResolveExpert";
inline constexpr uint32_t kAdaptiveCascadeGroupSize = 8;  // [numthreads(8, 8, 1)]

struct AdaptiveCascadeConstants {
  uint32_t TextureSize[2];      // cascade width, height
  uint32_t StageIndex;          // 1 meso, 2 fine, 3 micro
  uint32_t ResetHistory;        // 1: the resolve starts without history; 0 for prepare
  float RendererAnchor;         // band values of stage StageIndex
  float ExcitationStrength;
  float DetailGain;
  float ResponseWeight;
  float ExcitationLimit;
  float NeuralFeedback;
  float ContributionHeadroom;
  float NoveltyStrength;        // global values
  float ReinforcementAllowance;
  float DetailBudgetStrength;
  float TemporalDetailStrength;
  float MotionRejection;
  float DepthRejection;
  float DisocclusionRejection;
  float ResidualEnergyThreshold;
  uint32_t DebugView;
  uint32_t CaptureDebug;        // 1: this dispatch writes the debug capture
  uint32_t HasDepth;
  uint32_t HasMotion;
  uint32_t DepthSize[2];        // 0, 0 without a depth guide
  uint32_t MotionSize[2];       // 0, 0 without a motion guide
  uint32_t HistoryValid;        // 1: this stage has resolved since the last reset
  float MotionScaleX;           // 0 when not finite
  float MotionScaleY;
  uint32_t Padding0;
  uint32_t Padding1;
};
static_assert(sizeof(AdaptiveCascadeConstants) == 32 * 4, "32 root constants");
static_assert(offsetof(AdaptiveCascadeConstants, TextureSize) == 0);
static_assert(offsetof(AdaptiveCascadeConstants, StageIndex) == 8);
static_assert(offsetof(AdaptiveCascadeConstants, ResetHistory) == 12);
static_assert(offsetof(AdaptiveCascadeConstants, RendererAnchor) == 16);
static_assert(offsetof(AdaptiveCascadeConstants, ExcitationStrength) == 20);
static_assert(offsetof(AdaptiveCascadeConstants, DetailGain) == 24);
static_assert(offsetof(AdaptiveCascadeConstants, ResponseWeight) == 28);
static_assert(offsetof(AdaptiveCascadeConstants, ExcitationLimit) == 32);
static_assert(offsetof(AdaptiveCascadeConstants, NeuralFeedback) == 36);
static_assert(offsetof(AdaptiveCascadeConstants, ContributionHeadroom) == 40);
static_assert(offsetof(AdaptiveCascadeConstants, NoveltyStrength) == 44);
static_assert(offsetof(AdaptiveCascadeConstants, ReinforcementAllowance) == 48);
static_assert(offsetof(AdaptiveCascadeConstants, DetailBudgetStrength) == 52);
static_assert(offsetof(AdaptiveCascadeConstants, TemporalDetailStrength) == 56);
static_assert(offsetof(AdaptiveCascadeConstants, MotionRejection) == 60);
static_assert(offsetof(AdaptiveCascadeConstants, DepthRejection) == 64);
static_assert(offsetof(AdaptiveCascadeConstants, DisocclusionRejection) == 68);
static_assert(offsetof(AdaptiveCascadeConstants, ResidualEnergyThreshold) == 72);
static_assert(offsetof(AdaptiveCascadeConstants, DebugView) == 76);
static_assert(offsetof(AdaptiveCascadeConstants, CaptureDebug) == 80);
static_assert(offsetof(AdaptiveCascadeConstants, HasDepth) == 84);
static_assert(offsetof(AdaptiveCascadeConstants, HasMotion) == 88);
static_assert(offsetof(AdaptiveCascadeConstants, DepthSize) == 92);
static_assert(offsetof(AdaptiveCascadeConstants, MotionSize) == 100);
static_assert(offsetof(AdaptiveCascadeConstants, HistoryValid) == 108);
static_assert(offsetof(AdaptiveCascadeConstants, MotionScaleX) == 112);
static_assert(offsetof(AdaptiveCascadeConstants, MotionScaleY) == 116);
static_assert(offsetof(AdaptiveCascadeConstants, Padding0) == 120);
static_assert(offsetof(AdaptiveCascadeConstants, Padding1) == 124);

}  // namespace qvn
