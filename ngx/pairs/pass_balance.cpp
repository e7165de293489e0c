// The pass balance of the final decode: the caller's Clean Velm values in manual balance mode;
// in Auto Balance a cleanup that grows with the passes that actually ran (capped by the configured
// pass amount), and a sharpening and halo guard that grow as the neural work shrinks below the
// display size, weighted by the balance profile. Platform-neutral.
#include "ngx/pairs/pass_balance.h"

#include <algorithm>
#include <cmath>

#include "host/config/settings_clamps.h"
#include "host/config/settings_records.h"

namespace qvn {

namespace {

// Weights of one balance profile, in the order of BalanceOptions.
BalanceOptions BalanceProfileWeights(int32_t profile) {
  switch (profile) {
    case 0: return BalanceOptions{0.70f, 1.15f, 0.70f, 1.10f, 0.85f};  // Natural
    case 2: return BalanceOptions{0.45f, 0.85f, 1.25f, 0.90f, 1.0f};   // Detail
    case 3: {                                                          // Custom: the live options
      BalanceOptions options{};
      return ReadBalanceOptions(options);
    }
    default: return BalanceOptions{0.60f, 1.0f, 1.0f, 1.0f, 1.0f};     // Balanced
  }
}

}  // namespace

PassBalance* ComputePassBalance(PassBalance* out, int32_t evaluated_passes, uint32_t work_percent,
                                uint8_t cleanup_enabled, float cleanup_strength, float detail_retention) {
  PassBalance b{};
  b.cleanup_enabled = cleanup_enabled;
  b.cleanup_strength = ClampToRange(cleanup_strength, 0.0f, 1.0f, 0.65f);
  b.detail_retention = ClampToRange(detail_retention, 0.0f, 1.0f, 0.85f);
  b.effective_passes = 1.0f;
  b.halo_guard = 0.0f;
  b.sharpening = 0.0f;
  if (LoadLiveInt(LiveSettings.multipass_balance_mode) == 0) {
    *out = b;
    return out;
  }

  const BalanceOptions weights = BalanceProfileWeights(LoadLiveInt(LiveSettings.auto_balance_profile));
  b.cleanup_enabled = 0;
  b.cleanup_strength = 0.0f;
  b.detail_retention = weights.detail_retention;

  const int32_t tenths = ReadPassAmountTenths();
  const float m = std::min(static_cast<float>(std::max(evaluated_passes, int32_t{1})),
                           static_cast<float>(tenths) / 10.0f);
  b.effective_passes = m;

  float r = 0.0f;
  if (m > 1.0f) {
    b.cleanup_enabled = 1;
    r = 1.0f - 1.0f / std::sqrt(m);
    b.cleanup_strength = ClampToRange(r * weights.pass_cleanup, 0.0f, 1.0f, 0.65f);
  }

  const uint32_t w = std::clamp(work_percent, uint32_t{25}, uint32_t{100});
  const float v = ClampToRange((100.0f - static_cast<float>(w)) / 75.0f, 0.0f, 1.0f, 1.0f);
  b.sharpening = ClampToRange(v * 0.15f * weights.scale_sharpen, 0.0f, 1.0f, 1.0f);
  b.halo_guard = ClampToRange(std::max(v * 0.25f * weights.scale_halo, r * 0.75f * weights.pass_halo), 0.0f, 1.0f,
                              1.0f);
  *out = b;
  return out;
}

}  // namespace qvn
