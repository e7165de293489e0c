// The pass balance of the final decode over the live balance settings: manual mode keeps the
// caller's Clean Velm values (clamped), Auto Balance derives them from the passes that ran (capped
// by the pass amount), the work percent and each balance profile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/config/settings_records.h"
#include "ngx/pairs/pass_balance.h"
#include "tests/unit/config/live_settings_guard.h"

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct BalanceCase {
  const char* name;
  int32_t mode;     // multipass_balance_mode
  int32_t profile;  // auto_balance_profile
  int32_t tenths;   // the pass amount
  int32_t evaluated;
  uint32_t work;
  uint8_t caller_enabled;
  float caller_strength, caller_retention;
  // Expected record.
  uint8_t enabled;
  float strength, retention, effective, halo, sharpening;
};

// Custom profile weights for the cases with profile 3 (live thousandths).
void SetCustomWeights(int32_t cleanup, int32_t halo, int32_t sharpen, int32_t scale_halo, int32_t retention) {
  qvn::LiveSettings.balance_pass_cleanup = cleanup;
  qvn::LiveSettings.balance_pass_halo = halo;
  qvn::LiveSettings.balance_scale_sharpen = sharpen;
  qvn::LiveSettings.balance_scale_halo = scale_halo;
  qvn::LiveSettings.balance_detail_retention = retention;
}

TEST(PassBalance, ManualKeepsTheCallersValuesAndAutoBalanceFollowsPassesWorkAndProfile) {
  const float r25 = 1.0f - 1.0f / std::sqrt(2.5f);  // 2.5 effective passes
  const BalanceCase cases[] = {
      // Auto Balance, Balanced: 4 passes at full resolution.
      {"balanced 4 passes 100%", 1, 1, 40, 4, 100, 0, 0.9f, 0.2f, 1, 0.30f, 1.0f, 4.0f, 0.375f, 0.0f},
      // One pass: no cleanup; at half resolution sharpening and halo from the scale alone.
      {"balanced 1 pass 50%", 1, 1, 40, 1, 50, 1, 0.9f, 0.2f, 0, 0.0f, 1.0f, 1.0f, 0.25f * 50 / 75, 0.10f},
      // A failed evaluate reports 0 passes: one effective pass.
      {"0 passes reported", 1, 1, 40, 0, 100, 1, 0.9f, 0.2f, 0, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
      {"negative passes reported", 1, 1, 40, -3, 100, 1, 0.9f, 0.2f, 0, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
      // The pass amount caps what the evaluate reported.
      {"6 reported at 2.5", 1, 1, 25, 6, 100, 0, 0.5f, 0.5f, 1, r25 * 0.60f, 1.0f, 2.5f, r25 * 0.75f, 0.0f},
      // A pass amount outside 10 to 300 is clamped first (5 tenths is one pass).
      {"amount below 10 tenths", 1, 1, 5, 4, 100, 0, 0.5f, 0.5f, 0, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
      // The work percent is held in 25 to 100: 10% acts as 25% (v = 1), 150% as 100% (v = 0).
      {"work 10% as 25%", 1, 1, 40, 1, 10, 0, 0.5f, 0.5f, 0, 0.0f, 1.0f, 1.0f, 0.25f, 0.15f},
      {"work 150% as 100%", 1, 1, 40, 1, 150, 0, 0.5f, 0.5f, 0, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f},
      // Natural: 4 passes at a quarter; the pass halo term wins.
      {"natural 4 passes 25%", 1, 0, 40, 4, 25, 0, 0.5f, 0.5f, 1, 0.35f, 0.85f, 4.0f, 0.5f * 0.75f * 1.15f,
       0.15f * 0.70f},
      // Detail: 4 passes at a quarter.
      {"detail 4 passes 25%", 1, 2, 40, 4, 25, 0, 0.5f, 0.5f, 1, 0.225f, 1.0f, 4.0f, 0.5f * 0.75f * 0.85f,
       0.15f * 1.25f},
      // Any other profile value is Balanced.
      {"unknown profile 7", 1, 7, 40, 4, 100, 0, 0.9f, 0.2f, 1, 0.30f, 1.0f, 4.0f, 0.375f, 0.0f},
      {"unknown profile -1", 1, -1, 40, 4, 100, 0, 0.9f, 0.2f, 1, 0.30f, 1.0f, 4.0f, 0.375f, 0.0f},
      // Auto Balance replaces non-finite caller values altogether.
      {"auto with non-finite caller", 1, 1, 40, 4, 100, 1, kNan, kInf, 1, 0.30f, 1.0f, 4.0f, 0.375f, 0.0f},
      // Manual: the caller's values, clamped; nothing else.
      {"manual", 0, 1, 40, 4, 25, 1, 0.4f, 0.7f, 1, 0.4f, 0.7f, 1.0f, 0.0f, 0.0f},
      {"manual clamps", 0, 1, 40, 4, 25, 0, 1.7f, -0.2f, 0, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f},
      {"manual non-finite", 0, 2, 40, 4, 25, 1, kNan, -kInf, 1, 0.65f, 0.85f, 1.0f, 0.0f, 0.0f},
  };
  for (const BalanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvn::LiveSettingsGuard guard;
    qvn::LiveSettings.multipass_balance_mode = c.mode;
    qvn::LiveSettings.auto_balance_profile = c.profile;
    qvn::LiveSettings.passes = c.tenths;
    SetCustomWeights(100, 100, 100, 100, 100);  // must not matter outside profile 3
    qvn::PassBalance out{0x5A, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // every field is written
    EXPECT_EQ(qvn::ComputePassBalance(&out, c.evaluated, c.work, c.caller_enabled, c.caller_strength,
                                      c.caller_retention),
              &out);
    EXPECT_EQ(out.cleanup_enabled, c.enabled);
    EXPECT_NEAR(out.cleanup_strength, c.strength, 1e-5f);
    EXPECT_NEAR(out.detail_retention, c.retention, 1e-5f);
    EXPECT_NEAR(out.effective_passes, c.effective, 1e-6f);
    EXPECT_NEAR(out.halo_guard, c.halo, 1e-5f);
    EXPECT_NEAR(out.sharpening, c.sharpening, 1e-5f);
  }
}

TEST(PassBalance, TheCustomProfileReadsTheLiveOptionsAndEveryTermIsClampedToOne) {
  qvn::LiveSettingsGuard guard;
  qvn::LiveSettings.multipass_balance_mode = 1;
  qvn::LiveSettings.auto_balance_profile = 3;
  qvn::LiveSettings.passes = 90;
  // Every weight at its maximum of 2; retention 0.5.
  SetCustomWeights(2000, 2000, 2000, 2000, 500);
  qvn::PassBalance out{};
  qvn::ComputePassBalance(&out, 9, 40, 0, 0.5f, 0.5f);
  // m = 9: r = 2/3; cleanup 4/3 -> 1; v = 0.8: sharpening 0.24; halo max(0.4, 1.0) = 1.
  EXPECT_EQ(out.cleanup_enabled, 1);
  EXPECT_FLOAT_EQ(out.cleanup_strength, 1.0f);
  EXPECT_FLOAT_EQ(out.detail_retention, 0.5f);
  EXPECT_FLOAT_EQ(out.effective_passes, 9.0f);
  EXPECT_NEAR(out.sharpening, 0.24f, 1e-6f);
  EXPECT_FLOAT_EQ(out.halo_guard, 1.0f);

  // Low weights: the scale halo term can win over the pass term.
  SetCustomWeights(250, 100, 500, 1500, 1000);
  qvn::ComputePassBalance(&out, 4, 25, 0, 0.5f, 0.5f);
  EXPECT_NEAR(out.cleanup_strength, 0.5f * 0.25f, 1e-6f);
  EXPECT_NEAR(out.sharpening, 0.15f * 0.5f, 1e-6f);
  EXPECT_NEAR(out.halo_guard, 0.25f * 1.5f, 1e-6f);
  EXPECT_FLOAT_EQ(out.detail_retention, 1.0f);
}

}  // namespace
