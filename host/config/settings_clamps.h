// NaN-safe clamps used by every reader and writer of settings. Each returns its result and changes
// nothing else; a non-finite input never passes through. Platform-neutral.
#pragma once

#include <cmath>

namespace qvn {

// Non-finite gives `fallback`; otherwise `x` held inside [low, high].
inline float ClampToRange(float x, float low, float high, float fallback) {
  if (!std::isfinite(x)) return fallback;
  if (x < low) return low;
  if (x > high) return high;
  return x;
}

inline float ClampZeroToOne(float x) { return ClampToRange(x, 0.0f, 1.0f, 1.0f); }
inline float ClampZeroToTwo(float x) { return ClampToRange(x, 0.0f, 2.0f, 1.0f); }
inline float ClampZeroToFour(float x) { return ClampToRange(x, 0.0f, 4.0f, 1.0f); }

}  // namespace qvn
