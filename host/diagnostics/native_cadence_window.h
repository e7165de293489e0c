// The rolling native cadence window: how often the game evaluates its native DLSS against how
// often frames are presented, and how its jitter behaves. The recorders fill it while holding its
// spin flag (only ever tried, never waited on); every five seconds a finish_present closes it into
// a summary copy and starts the next window. Platform-neutral.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr size_t kNativeCadenceHandleCount = 16;
constexpr uint64_t kNativeCadenceWindowMs = 5000;

struct NativeCadenceHandleEntry {
  uint8_t in_use;
  uint64_t provider_slot;
  const void* handle;
  uint32_t feature;
  uint64_t captured;
  uint64_t same_primary_interval;
  uint64_t jitter_changed, jitter_unchanged, jitter_missing, jitter_zero;
  uint8_t seen;
  uint8_t previous_jitter_valid;
  float previous_jitter_x, previous_jitter_y;
  uint64_t primary_counter_at_sample;
};

// The counters of one window (also the layout of its summary copy).
struct NativeCadenceCounters {
  uint64_t sr_captured, sr_neural_attempts, sr_neural_successes;
  uint64_t rr_captured, rr_neural_attempts, rr_neural_successes;
  uint64_t finish_callbacks, primary_callbacks;
  uint64_t same_handle_primary_interval;
  uint64_t jitter_first, jitter_changed, jitter_unchanged, jitter_missing, jitter_zero;
  uint64_t overflow;
  NativeCadenceHandleEntry handles[kNativeCadenceHandleCount];
};

struct NativeCadenceWindow {
  std::atomic<uint32_t> busy;
  std::atomic<uint64_t> dropped;
  uint64_t primary_callback_counter;  // runs across windows
  uint64_t window_start_ms;           // 0: no window open yet
  NativeCadenceCounters counters;
};

struct NativeCadenceSummary {
  uint64_t window_ms;
  uint64_t dropped;
  size_t handle_count;
  NativeCadenceCounters counters;
};

extern NativeCadenceWindow NativeCadence;

bool TryEnterNativeCadenceWindow(NativeCadenceWindow* window);
void LeaveNativeCadenceWindow(NativeCadenceWindow* window);

// Opens the first window at `now_ms`; when five seconds have passed since the window opened,
// copies it into *summary, starts the next one and returns true. A busy window is left alone.
bool CloseNativeCadenceWindow(NativeCadenceWindow* window, uint64_t now_ms, NativeCadenceSummary* summary);

}  // namespace qvn
