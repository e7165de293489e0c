/*
 * Turns a display size and a work percentage into the pixel size of the neural work, and puts the
 * percentage back when an allocation fails. The sizing and the render-relative rule pass the
 * percentage through the same clamp first. The return edits the live setting under an installable
 * lock, then asks for a deferred save and a graph rebuild.
 */
#include "control/work_size.h"

#include <algorithm>
#include <mutex>

#include "control/graph_rebuild.h"
#include "host/config/settings_records.h"
#include "host/log.h"
#include "host/rate_limit.h"
#include "ngx/features/native_feature_table.h"

namespace qvn {

std::atomic<int32_t> WorkScaleFallbackNotice{0};

namespace {

std::recursive_mutex g_own_lock;
void OwnLock() { g_own_lock.lock(); }
void OwnUnlock() { g_own_lock.unlock(); }
// Constant-initialised, so the defaults are in place before any static constructor runs and cannot
// overwrite a pair installed by one.
std::atomic<void (*)()> g_lock{&OwnLock};
std::atomic<void (*)()> g_unlock{&OwnUnlock};

LogSiteCounter g_limit_rejections;

constexpr int32_t kMinWorkPercent = 10;
constexpr int32_t kMaxWorkPercent = 150;

}  // namespace

int32_t ClampWorkPercent(int32_t percent) { return std::clamp(percent, kMinWorkPercent, kMaxWorkPercent); }

bool ComputeWorkDimension(uint32_t display, int32_t percent, uint32_t* out) {
  *out = 0;
  if (display == 0) return false;
  const uint64_t p = static_cast<uint64_t>(ClampWorkPercent(percent));
  // Adding 99 rounds up: 1080 at 67% is 723.6 and gives 724. The 64-bit product cannot overflow at
  // up to 150%.
  const uint64_t work = (static_cast<uint64_t>(display) * p + 99) / 100;
  if (work == 0 || work > kMaxWorkDimension) return false;
  *out = static_cast<uint32_t>(work);
  return true;
}

bool ComputeWorkSize(uint32_t display_width, uint32_t display_height, int32_t percent, uint32_t* work_width,
                     uint32_t* work_height) {
  const bool width_ok = ComputeWorkDimension(display_width, percent, work_width);
  const bool height_ok = ComputeWorkDimension(display_height, percent, work_height);
  if (width_ok && height_ok) return true;
  *work_width = 0;
  *work_height = 0;
  // A zero display size fails without a log line and does not use up the rate limit.
  if (display_width != 0 && display_height != 0 && g_limit_rejections.NextFirstThenEvery(8, 1200)) {
    WriteLogLine("standalone neural work scale rejected: display=%ux%u percent=%u exceeds the D3D12 Texture2D "
                 "dimension limit; native DLSS frame preserved",
                 display_width, display_height, static_cast<uint32_t>(ClampWorkPercent(percent)));
  }
  return false;
}

uint32_t ScaleWorkPercentToRender(int32_t percent, uint32_t render_width, uint32_t render_height,
                                  uint32_t output_width, uint32_t output_height) {
  const uint32_t p = static_cast<uint32_t>(ClampWorkPercent(percent));
  if (render_width == 0 || render_height == 0 || output_width == 0 || output_height == 0) return p;
  // Rescales p from the render size to the output size, rounding up. Render 1280x720, output
  // 2560x1440 and 75% give 37.5 on each axis, so 38% of the output stands for 75% of the render
  // size.
  const auto ceil_scaled = [p](uint32_t a, uint32_t b) {
    return (static_cast<uint64_t>(a) * p + b - 1) / b;
  };
  // The larger axis wins, so neither falls below its share.
  const uint64_t m = std::max(ceil_scaled(render_width, output_width), ceil_scaled(render_height, output_height));
  if (m >= p) return p;
  return static_cast<uint32_t>(std::max<uint64_t>(m, kMinWorkPercent));
}

bool RevertToLastWorkingWorkPercent(NativeFeatureRecord* record, uint32_t failed_percent, uint32_t display_width,
                                    uint32_t display_height, const void* device) {
  if (record == nullptr) return false;
  const uint32_t working = record->last_working_percent;
  if (working == 0 || working == failed_percent || record->last_working_display_width != display_width ||
      record->last_working_display_height != display_height || record->last_working_device != device) {
    return false;
  }
  g_lock.load()();
  // The live value may have been changed since the failure; the exchange then fails and the newer
  // choice stays.
  int32_t expected = static_cast<int32_t>(failed_percent);
  const bool swapped = std::atomic_ref<int32_t>(LiveSettings.neural_work_percent)
                           .compare_exchange_strong(expected, static_cast<int32_t>(working));
  g_unlock.load()();
  if (!swapped) return false;
  WorkScaleFallbackNotice.store(static_cast<int32_t>(failed_percent));
  DeferredSaveRequested.store(1);
  RequestGraphRebuild(LoadLiveInt(LiveSettings.enabled) != 0, kGraphRebuildOutputContractChange, false);
  WriteLogLine("neural work allocation failed at %u%%; returning to last working %u%% after safe resource "
               "retirement; no per-frame allocation retry",
               failed_percent, working);
  return true;
}

// Installing must not overlap a return in progress: g_unlock is read anew on leaving, so a swap in
// between would release a lock that was not taken.
void SetWorkPercentSettingsLock(void (*lock)(), void (*unlock)()) {
  if (lock == nullptr || unlock == nullptr) {
    lock = &OwnLock;
    unlock = &OwnUnlock;
  }
  g_lock.store(lock);
  g_unlock.store(unlock);
}

}  // namespace qvn
