/*
 * Sorts one evaluate into window-wide totals and into an entry for its provider slot, handle and
 * feature. All counter updates lie between TryEnterNativeCadenceWindow and
 * LeaveNativeCadenceWindow, with no return in between. Jitter is judged against the previous
 * sample of the same entry.
 */
#include "ngx/features/native_cadence.h"

#include <cmath>

namespace qvn {

void RecordNativeCadence(NativeCadenceWindow* window, size_t provider_slot, const void* handle, int32_t feature_type,
                         bool jitter_valid, float jitter_x, float jitter_y) {
  if (feature_type != 1 && feature_type != 13) return;
  if (!TryEnterNativeCadenceWindow(window)) {
    window->dropped.fetch_add(1);
    return;
  }
  NativeCadenceCounters& c = window->counters;
  if (feature_type == 1) {
    ++c.sr_captured;
  } else {
    ++c.rr_captured;
  }
  // NaN or infinite jitter counts as missing, even when the caller marks it valid.
  const bool present = jitter_valid && std::isfinite(jitter_x) && std::isfinite(jitter_y);
  const bool zero = present && jitter_x == 0.0f && jitter_y == 0.0f;
  if (present) {
    if (zero) ++c.jitter_zero;
  } else {
    ++c.jitter_missing;
  }
  NativeCadenceHandleEntry* entry = nullptr;
  for (NativeCadenceHandleEntry& e : c.handles) {
    if (e.in_use && e.provider_slot == provider_slot && e.handle == handle &&
        e.feature == static_cast<uint32_t>(feature_type)) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    for (NativeCadenceHandleEntry& e : c.handles) {
      if (e.in_use) continue;
      e = NativeCadenceHandleEntry{};
      e.in_use = 1;
      e.provider_slot = provider_slot;
      e.handle = handle;
      e.feature = static_cast<uint32_t>(feature_type);
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) {
    // With no free entry the sample stays in the captured, zero and missing totals but gets no
    // first, changed or unchanged verdict.
    ++c.overflow;
  } else {
    ++entry->captured;
    // An equal counter means no primary callback was counted between two evaluates of this entry,
    // for example 7 at both. `seen` keeps a new entry's initial 0 from matching.
    if (entry->seen && entry->primary_counter_at_sample == window->primary_callback_counter) {
      ++c.same_handle_primary_interval;
      ++entry->same_primary_interval;
    }
    if (!present) {
      ++entry->jitter_missing;
    } else if (entry->previous_jitter_valid) {
      if (jitter_x != entry->previous_jitter_x || jitter_y != entry->previous_jitter_y) {
        ++c.jitter_changed;
        ++entry->jitter_changed;
      } else {
        ++c.jitter_unchanged;
        ++entry->jitter_unchanged;
      }
    } else {
      // Also reached after a missing sample: (0.25, 0), missing, (0.25, 0) counts as first,
      // missing, first.
      ++c.jitter_first;
    }
    if (zero) ++entry->jitter_zero;
    entry->seen = 1;
    entry->primary_counter_at_sample = window->primary_callback_counter;
    entry->previous_jitter_x = jitter_x;
    entry->previous_jitter_y = jitter_y;
    entry->previous_jitter_valid = present ? 1 : 0;
  }
  LeaveNativeCadenceWindow(window);
}

}  // namespace qvn
