// Pass controls on shared parameter objects: applied, read back, restored and verified, and an
// object that silently ignores one write caught by the read-back.
#include <gtest/gtest.h>

#include <cmath>

#include "ngx/pass_controls/pass_controls.h"
#include "tests/unit/pairs/parameter_fixtures.h"

namespace {

using qvntest::DeafParameters;

// Checks that a pass can change the caller's parameter object and then give it back as it was. The
// tests take a snapshot, apply or suppress, restore and verify; the snapshot holds the caller's
// values and marks what was changed, so it must be taken before the pass touches the object.
// OverridingPass supplies settings with an influence of 0.5, and a test adjusts fields on its own
// copy. Deaf objects show that a lost write is found by reading back. The last two tests cover the
// UI-bundle decision, the scaling ratio and the pass names.
qvn::PassSettings OverridingPass() {
  qvn::PassSettings pass{};
  pass.model_preset = 2;
  pass.model_style = 1;
  pass.override_intensity = pass.override_local_tone = pass.override_local_structure = 1;
  pass.override_skin_structure = pass.override_auto_mask = 1;
  pass.auto_mask = 1;
  pass.influence = 0.5f;
  pass.intensity = 3.0f;
  pass.local_tone = 1.0f;
  pass.local_structure = 0.0f;
  pass.skin_structure = 0.25f;
  pass.use_depth = pass.use_motion_vectors = 1;
  return pass;
}

// Ignores the result code: a failed read leaves the -1, which none of the expectations below uses,
// so a missing key shows as a mismatch.
float F(const NVSDK_NGX_Parameter& p, const char* key) {
  float v = -1;
  p.GetF(key, &v);
  return v;
}
// 99 does the same job here as -1 does for floats.
unsigned U(const NVSDK_NGX_Parameter& p, const char* key) {
  unsigned v = 99;
  p.GetUI(key, &v);
  return v;
}

TEST(PassControls, AppliedValuesReadBackAndTheCallersValuesComeBack) {
  qvn::NgxParameterMap map;
  qvntest::SetTuningKeys(&map);
  // Together with depth_convention 2 this adds one counted write: the influence test further down
  // has neither and counts 7 where this one counts 8.
  map.SetI("DLSSNR.DepthInverted", 0);
  qvn::TuningSnapshot snapshot;
  qvn::SnapshotTuningKeys(&map, &snapshot);
  qvn::PassSettings pass = OverridingPass();
  pass.depth_convention = 2;
  const qvn::PassControlsResult r = qvn::ApplyPassControls(&map, &snapshot, pass, false);
  EXPECT_TRUE(r.ok);
  // preset, style, four strengths, UI correction, depth inverted (auto mask is not counted).
  EXPECT_EQ(r.applied_count, 8u);
  EXPECT_EQ(U(map, "DLSSNR.Hint.Render.Preset"), 2u);
  EXPECT_EQ(U(map, "DLSSNR.Style"), 1u);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.Intensity"), 2.0f);           // 1 + (3 - 1) x 0.5
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.LocalToneStrength"), 0.75f);  // 0.5 + (1 - 0.5) x 0.5
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.LocalStructureStrength"), 0.25f);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.SkinStructureStrength"), 0.25f);  // not blended
  EXPECT_EQ(U(map, "DLSSNR.UseAutoMask"), 1u);
  EXPECT_EQ(r.auto_mask_changed, 1);
  EXPECT_EQ(U(map, "DLSSNR.UICorrection"), 0u);  // a private pass
  int inverted = -1;
  map.GetI("DLSSNR.DepthInverted", &inverted);
  EXPECT_EQ(inverted, 1);

  // Must fail while the pass's values are in place, or the success after the restore would prove
  // nothing.
  EXPECT_FALSE(qvn::VerifyTuningKeys(&map, snapshot));
  qvn::RestoreTuningKeys(&map, &snapshot);
  EXPECT_TRUE(qvn::VerifyTuningKeys(&map, snapshot));
  EXPECT_EQ(U(map, "DLSSNR.Hint.Render.Preset"), 0u);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.Intensity"), 1.0f);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.SkinStructureStrength"), 0.5f);
  // Restoring also clears the written marks, so the snapshot no longer lists changes that have
  // been undone.
  for (const qvn::TuningEntry& e : snapshot.entries) EXPECT_FALSE(e.written) << e.key;
}

TEST(PassControls, AKeyTheObjectSilentlyIgnoresFailsTheReadBack) {
  // The pass has to want something other than what the object holds, or an ignored write would
  // read back as correct: style 1 against 0, tone 0.75 against 0.5, auto mask 1 against 0.
  for (const char* key : {"DLSSNR.Style", "DLSSNR.LocalToneStrength", "DLSSNR.UseAutoMask", "DLSSNR.UICorrection"}) {
    SCOPED_TRACE(key);
    DeafParameters params(key);
    // Filled through map(), as the key is deaf from construction and would otherwise have no first
    // value.
    qvntest::SetTuningKeys(&params.map());
    params.map().SetUI("DLSSNR.UICorrection", 1);  // so that writing 0 is a change
    qvn::TuningSnapshot snapshot;
    qvn::SnapshotTuningKeys(&params, &snapshot);
    const qvn::PassControlsResult r = qvn::ApplyPassControls(&params, &snapshot, OverridingPass(), false);
    EXPECT_FALSE(r.ok);
    qvn::RestoreTuningKeys(&params, &snapshot);
    // Holds although the apply failed: the ignored write changed nothing, and the other keys were
    // restored.
    EXPECT_TRUE(qvn::VerifyTuningKeys(&params, snapshot));
  }
}

// Without a finite value from the caller there is nothing to blend from or to put back. Such a key
// counts as not present and is left as it is, and the apply still succeeds.
TEST(PassControls, AbsentAndNonFiniteKeysAreNeitherOverriddenNorRestored) {
  qvn::NgxParameterMap map;
  qvntest::SetTuningKeys(&map);
  map.EraseParameter("DLSSNR.Intensity");
  map.SetF("DLSSNR.LocalToneStrength", std::nanf(""));
  qvn::TuningSnapshot snapshot;
  qvn::SnapshotTuningKeys(&map, &snapshot);
  EXPECT_FALSE(snapshot.entries[qvn::kTuningIntensity].present);
  EXPECT_FALSE(snapshot.entries[qvn::kTuningLocalTone].present);
  const qvn::PassControlsResult r = qvn::ApplyPassControls(&map, &snapshot, OverridingPass(), false);
  EXPECT_TRUE(r.ok);
  float intensity = 0;
  EXPECT_NE(map.GetF("DLSSNR.Intensity", &intensity), NVSDK_NGX_Result_Success);
  // Tested with isnan because NaN is not equal to itself. A key that had gone missing would give
  // -1 and fail here too.
  EXPECT_TRUE(std::isnan(F(map, "DLSSNR.LocalToneStrength")));
  qvn::RestoreTuningKeys(&map, &snapshot);
  EXPECT_TRUE(std::isnan(F(map, "DLSSNR.LocalToneStrength")));
}

TEST(PassControls, InfluenceZeroKeepsTheCallersStrengthsButStillWritesThem) {
  qvn::NgxParameterMap map;
  qvntest::SetTuningKeys(&map);
  qvn::TuningSnapshot snapshot;
  qvn::SnapshotTuningKeys(&map, &snapshot);
  qvn::PassSettings pass = OverridingPass();
  // The blend then gives the caller's value, 1 + (3 - 1) x 0 = 1. Skin structure is not blended
  // and still takes the pass's 0.25.
  pass.influence = 0.0f;
  const qvn::PassControlsResult r = qvn::ApplyPassControls(&map, &snapshot, pass, false);
  EXPECT_TRUE(r.ok);
  // Preset, style, four strengths and UI correction; a strength counts as applied even when its
  // value stays the same.
  EXPECT_EQ(r.applied_count, 7u);
  EXPECT_TRUE(snapshot.entries[qvn::kTuningIntensity].written);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.Intensity"), 1.0f);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.LocalToneStrength"), 0.5f);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.SkinStructureStrength"), 0.25f);
  EXPECT_FLOAT_EQ(qvn::LerpTowardPassValue(1.0f, 3.0f, std::nanf("")), 3.0f);
  // An influence above 1 acts as 1, just as NaN does in the line before; unclamped, 7 would give 1
  // + 2 x 7 = 15.
  EXPECT_FLOAT_EQ(qvn::LerpTowardPassValue(1.0f, 3.0f, 7.0f), 3.0f);
}

TEST(PassControls, MotionVectorScaleIsScaledOnlyOverACompletePair) {
  struct Case {
    const char* name;
    // Which keys exist before the snapshot. The MV.Scale halves have separate flags so that a row
    // can offer one without the other.
    bool dlssnr_pair, mv_x, mv_y;
    float mx;
    const char* deaf;
    bool ok;
    const char* outcome;
  };
  const Case cases[] = {
      {"unit multipliers", true, true, true, 1.0f, "", true, "original"},
      {"half a pair", false, true, false, 2.0f, "", false, "rejected-incomplete-pair"},
      {"no pair at all", false, false, false, 2.0f, "", true, "skipped-missing-pair"},
      {"both pairs", true, true, true, 2.0f, "", true, "scaled"},
      {"an ignored write", true, true, true, 2.0f, "MV.Scale.Y", false, "apply-failed-restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeafParameters params(c.deaf);
    if (c.dlssnr_pair) {
      params.map().SetF("DLSSNR.MVecScaleX", 0.5f);
      params.map().SetF("DLSSNR.MVecScaleY", -0.5f);
    }
    // Written past the deaf check, so the row that ignores MV.Scale.Y still starts with 8 there.
    if (c.mv_x) params.map().SetF("MV.Scale.X", 4.0f);
    if (c.mv_y) params.map().SetF("MV.Scale.Y", 8.0f);
    const qvn::MotionVectorScaleSnapshot snapshot = qvn::SnapshotMotionVectorScale(&params);
    qvn::PassSettings pass = OverridingPass();
    pass.override_mvec_scale = 1;
    pass.mvec_scale_x_multiplier = c.mx;
    pass.mvec_scale_y_multiplier = c.mx;
    qvn::MotionVectorScaleOutcome outcome;
    // Finding no pair counts as success, since there is nothing to scale, while half a pair is
    // refused.
    EXPECT_EQ(qvn::ApplyPassMotionVectorScale(&params, snapshot, pass, &outcome), c.ok);
    EXPECT_STREQ(qvn::GetMotionVectorScaleOutcomeName(outcome), c.outcome);
    if (std::string(c.outcome) == "scaled") {
      // Both pairs are multiplied by 2: 0.5 becomes 1 and 4 becomes 8. The outcome reports the
      // DLSSNR value, 1, and not the 8.
      EXPECT_FLOAT_EQ(F(params, "DLSSNR.MVecScaleX"), 1.0f);
      EXPECT_FLOAT_EQ(F(params, "MV.Scale.X"), 8.0f);
      EXPECT_FLOAT_EQ(outcome.scale_x, 1.0f);
      EXPECT_TRUE(qvn::RestoreMotionVectorScale(&params, snapshot));
      EXPECT_FLOAT_EQ(F(params, "MV.Scale.X"), 4.0f);
    }
    if (std::string(c.outcome) == "apply-failed-restored") {
      // X accepts writes in this row and yet holds 4, not 8: the failed apply has put it back
      // itself, with no restore call from the test.
      EXPECT_FLOAT_EQ(F(params, "MV.Scale.X"), 4.0f);
    }
  }
}

TEST(PassControls, SuppressedGuidesAreBoundBackAndVerified) {
  DeafParameters params;
  int depth = 0, mvec = 0;
  params.map().SetD3d12Resource("DLSSNR.Depth", reinterpret_cast<ID3D12Resource*>(&depth));
  params.map().SetD3d12Resource("MVec", reinterpret_cast<ID3D12Resource*>(&mvec));
  qvn::GuideBindingSnapshot snapshot;
  qvn::SnapshotGuideBindings(&params, &snapshot);
  qvn::PassSettings pass = OverridingPass();
  pass.use_depth = 0;
  pass.use_motion_vectors = 0;
  qvn::SuppressPassGuides(&params, &snapshot, pass);
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params, "DLSSNR.Depth", nullptr));
  EXPECT_TRUE(qvn::RestoreGuideBindings(&params, &snapshot));
  EXPECT_TRUE(qvn::ParameterResourceEquals(&params, "MVec", &mvec));
  // A successful restore clears the mark, and the same snapshot then serves the second suppression
  // below.
  EXPECT_FALSE(snapshot.depth_suppressed);

  qvn::SuppressPassGuides(&params, &snapshot, pass);
  params.SetDeafKey("MVec");  // the restoring write is lost
  // Written past the deaf check, so the binding is null when the restore runs and cannot pass by
  // still holding the old pointer.
  params.map().SetD3d12Resource("MVec", nullptr);
  EXPECT_FALSE(qvn::RestoreGuideBindings(&params, &snapshot));
  // The mark stays set after a failed restore, so the snapshot still tells that the motion vectors
  // are not back.
  EXPECT_TRUE(snapshot.motion_suppressed);
}

TEST(PassControls, UiBundleDecisionsNameTheFirstFailure) {
  qvn::OptionalSurfaceCheck good{};
  good.present = good.valid = good.same_device = true;
  good.sample_count = 1;
  good.width = 1920;
  good.height = 1080;
  for (bool& f : good.found) f = true;
  // The first two values stay 0 from the braces, which makes the rectangle (0, 0, 1920, 1080), the
  // same as the output.
  good.values[2] = 1920;
  good.values[3] = 1080;
  const uint32_t output[4] = {0, 0, 1920, 1080};
  auto decide = [&](qvn::OptionalSurfaceCheck ui, qvn::OptionalSurfaceCheck alpha, qvn::OptionalSurfaceCheck back,
                    const uint32_t (&out)[4]) { return qvn::DecideUiBundle(ui, alpha, back, out); };
  EXPECT_EQ(decide(good, good, good, output), 0x01010000u);  // apply, complete, reason 0
  qvn::OptionalSurfaceCheck none{};
  EXPECT_EQ(qvn::UiBundleReason(decide(none, none, none, output)), 3u);
  EXPECT_EQ(qvn::UiBundleReason(decide(good, none, good, output)), 4u);
  qvn::OptionalSurfaceCheck c = good;
  c.found[1] = false;
  // The low byte holds the reason and the next byte the surface at fault: 1 for ui, 2 for alpha, 3
  // for back. Reason 5 on alpha is therefore 0x0205.
  EXPECT_EQ(decide(good, c, good, output), 5u | (2u << 8));
  c = good;
  c.same_device = false;
  EXPECT_EQ(decide(c, good, good, output), 7u | (1u << 8));
  c = good;
  // Added to the width of 1920 this wraps in 32 bits to 1904, which would seem to fit, so a plain
  // sum is not enough to refuse it.
  c.values[0] = 0xFFFFFFF0u;
  EXPECT_EQ(qvn::UiBundleReason(decide(c, good, good, output)), 11u);
  c = good;
  // 1000 still lies inside the surface; the rectangle is refused because it no longer matches the
  // others.
  c.values[2] = 1000;
  EXPECT_EQ(decide(good, c, good, output), 13u | (2u << 8));
  // Here the three surfaces agree with each other and only the output differs, which is a reason
  // of its own.
  const uint32_t other[4] = {0, 0, 1280, 720};
  EXPECT_EQ(decide(good, good, good, other), 14u | (3u << 8));
  EXPECT_STREQ(qvn::GetUiBundleReasonName(15), "unknown UI-bundle status");
  // Both calls pass a null object, so the differing reasons, 1 and 2, come from the two flags.
  EXPECT_EQ(qvn::UiBundleReason(qvn::ReadUiBundle(nullptr, false, true)), 1u);
  EXPECT_EQ(qvn::UiBundleReason(qvn::ReadUiBundle(nullptr, true, false)), 2u);
}

TEST(PassControls, ScalingRatioCallbackAndPassCountNames) {
  qvn::NgxParameterMap map;
  map.SetUI("DLSSNR.InputWidth", 1920);
  map.SetUI("DLSSNR.OutputWidth", 3840);
  EXPECT_EQ(qvn::ComputeScalingRatioCallback(&map), NVSDK_NGX_Result_Success);
  // Input width over output width, 1920 / 3840, stored under both ratio keys.
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.ScalingRatio"), 0.5f);
  EXPECT_FLOAT_EQ(F(map, "DLSSNR.Scale"), 0.5f);
  qvn::NgxParameterMap wrong;
  wrong.SetUI("DLSSNR.InputWidth", 3840);
  wrong.SetUI("DLSSNR.OutputWidth", 1920);
  EXPECT_EQ(qvn::ComputeScalingRatioCallback(&wrong), NVSDK_NGX_Result_FAIL_InvalidParameter);
  // The refused ratio, 3840 / 1920 = 2, writes nothing: the map still holds just the two widths.
  EXPECT_EQ(wrong.Count(), 2u);
  EXPECT_EQ(qvn::ComputeScalingRatioCallback(nullptr), NVSDK_NGX_Result_FAIL_InvalidParameter);

  // The count is held in 1 to 30, so 0 is named as one pass and 45 as 30. Ten is still spelled
  // out, and 11 is given in digits.
  EXPECT_STREQ(qvn::GetPassCountName(0), "ONE_PASS");
  EXPECT_STREQ(qvn::GetPassCountName(4), "FOUR_PASSES");
  EXPECT_STREQ(qvn::GetPassCountName(10), "TEN_PASSES");
  EXPECT_STREQ(qvn::GetPassCountName(11), "11_PASSES");
  EXPECT_STREQ(qvn::GetPassCountName(45), "30_PASSES");
}

}  // namespace
