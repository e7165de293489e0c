/*
 * Computes the codec's encode, bridge and decode images on the CPU, pixel by pixel over RGBA float
 * vectors and driven by CodecConstants. Encode turns the source into a carrier image at work size,
 * the bridge blends a source and a proxy carrier at that size, and decode adds the difference
 * between neural and proxy carriers to the original at display size. Source encoding 0 takes a
 * legacy path; the others go through light relative to diffuse white and a correction domain. The
 * functions share no mutable state.
 */
#include "tests/gpu/codec_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/gpu/fp16.h"

namespace qvn::gputest {
namespace {

F3 Mk(float x, float y, float z) { return F3{x, y, z}; }
F3 operator+(F3 a, F3 b) { return Mk(a.x + b.x, a.y + b.y, a.z + b.z); }
F3 operator-(F3 a, F3 b) { return Mk(a.x - b.x, a.y - b.y, a.z - b.z); }
F3 operator*(F3 a, float s) { return Mk(a.x * s, a.y * s, a.z * s); }
float Dot(F3 a, F3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Tests the exponent bits: all ones means infinity or NaN.
bool Finite(float x) { return (FloatBits(x) & 0x7F800000u) != 0x7F800000u; }
bool Usable(float x) { return Finite(x) && std::fabs(x) <= 65504.0f; }
bool Usable3(F3 c) { return Usable(c.x) && Usable(c.y) && Usable(c.z); }
// NaN fails both comparisons and comes back unchanged, so callers that may hold NaN need Sanitize
// first.
float Sat(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
F3 Sat3(F3 c) { return Mk(Sat(c.x), Sat(c.y), Sat(c.z)); }
float SignOf(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
float Luma(F3 c) { return 0.212639004f * c.x + 0.715169013f * c.y + 0.0721919984f * c.z; }

F3 SignedEncode(F3 c) {
  F3 s = Sanitize(c);
  return Mk(SignOf(s.x) * SrgbEncode(std::fmin(std::fabs(s.x), 1.0f)),
            SignOf(s.y) * SrgbEncode(std::fmin(std::fabs(s.y), 1.0f)),
            SignOf(s.z) * SrgbEncode(std::fmin(std::fabs(s.z), 1.0f)));
}
F3 SignedDecode(F3 c) {
  F3 s = Sanitize(c);
  return Mk(SignOf(s.x) * SrgbDecode(std::fmin(std::fabs(s.x), 1.0f)),
            SignOf(s.y) * SrgbDecode(std::fmin(std::fabs(s.y), 1.0f)),
            SignOf(s.z) * SrgbDecode(std::fmin(std::fabs(s.z), 1.0f)));
}

// Nits that count as 1.0 in linear light. Values of 1 or less, above 65504 or not finite give 100;
// the rest are clamped, so 20 becomes 40 and 10000 becomes 1000.
float DiffuseWhite(const CodecConstants& k) {
  const float v = k.DiffuseWhiteNits;
  if (Finite(v) && v > 1.0f && v <= 65504.0f) return std::clamp(v, 40.0f, 1000.0f);
  return 100.0f;
}

// Scales paper white by pre-exposure over measured exposure: 2.5 * 0.5 / 0.25 gives 5.0. In SDR,
// without an exposure format, or when either factor is not a positive usable number,
// PaperWhiteScale is returned as it is, unclamped.
float EffectivePaperWhite(const CodecConstants& k, uint32_t word) {
  float w = k.PaperWhiteScale;
  if (k.HdrMode == 0 || k.ExposureFormat == 0) return w;
  float e = 0.0f;
  switch (k.ExposureFormat) {
    case 1: e = BitsFloat(word); break;
    case 2: e = HalfToFloat(static_cast<uint16_t>(word & 0xFFFF)); break;
    case 3: e = (word & 0xFFFF) / 65535.0f; break;
    case 4: e = std::fmax(static_cast<int16_t>(word & 0xFFFF) / 32767.0f, -1.0f); break;
    case 5: e = (word & 0xFF) / 255.0f; break;
    case 6: e = std::fmax(static_cast<int8_t>(word & 0xFF) / 127.0f, -1.0f); break;
    default: e = 0.0f;
  }
  const float pre = k.PreExposure;
  if (Finite(e) && e > 0.0f && e <= 65504.0f && Finite(pre) && pre > 0.0f && pre <= 65504.0f)
    w = std::clamp(k.PaperWhiteScale * pre / e, 0.01f, 4096.0f);
  return w;
}

// ---- gamut ----

const float kCentreL = 0.698328137f, kCentreS = 0.0204761326f;
// Edges of a convex polygon as {nx, ny, limit}: an offset d from the centre is inside while n.d <=
// limit. The limits are positive, so the centre itself is inside.
const float kLines[7][3] = {
    {-0.043889001f, -0.00680699991f, 0.00650352472f}, {-0.00782100018f, -0.00856400002f, 0.00104900496f},
    {-0.000604000001f, -0.0079420004f, 0.000207697041f}, {0.0f, -0.0808349997f, 0.00165556651f},
    {0.953597009f, 0.307020009f, 0.252472341f},        {-0.0609689988f, 0.0197519995f, 0.0241967347f},
    {-0.106895f, 0.00403500022f, 0.0199621227f}};
const F3 kScale = {3.60487914f, 2.12712455f, 0.356590122f};

// Linear BT.709 to XYZ to scaled cone responses. Negative responses are clipped to 0, and for
// those colours ConesToRgb no longer returns the input.
F3 Cones(F3 rgb) {
  const F3 xyz = Mk(Dot(Mk(0.412390798f, 0.357584327f, 0.180480793f), rgb),
                    Dot(Mk(0.212639004f, 0.715168655f, 0.0721923187f), rgb),
                    Dot(Mk(0.0193308182f, 0.119194783f, 0.950532138f), rgb));
  const F3 n = Mk(Dot(Mk(0.267050296f, 0.847199023f, -0.0347041674f), xyz),
                  Dot(Mk(-0.387068838f, 1.16542995f, 0.103022866f), xyz),
                  Dot(Mk(0.0267277937f, -0.0272913165f, 0.533326745f), xyz));
  return Mk(std::fmax(n.x * kScale.x, 0.0f), std::fmax(n.y * kScale.y, 0.0f), std::fmax(n.z * kScale.z, 0.0f));
}

F3 ConesToRgb(F3 lms) {
  const F3 n = Mk(lms.x / kScale.x, lms.y / kScale.y, lms.z / kScale.z);
  const F3 xyz = Mk(Dot(Mk(1.81146288f, -1.30814934f, 0.370569438f), n),
                    Dot(Mk(0.606912374f, 0.41590628f, -0.0408482589f), n),
                    Dot(Mk(-0.0597250536f, 0.0868408978f, 1.85436189f), n));
  return Mk(Dot(Mk(3.2409699f, -1.5373832f, -0.498610765f), xyz),
            Dot(Mk(-0.969243646f, 1.8759675f, 0.0415550582f), xyz),
            Dot(Mk(0.0556300804f, -0.203976959f, 1.05697155f), xyz));
}

void Chroma(F3 lms, float* l, float* s) {
  const float y = lms.x + lms.y;
  *l = y != 0.0f ? lms.x / y : 0.0f;
  *s = y != 0.0f ? lms.z / y : 0.0f;
}

// Finds the factor by which an offset from the centre may grow before it meets the nearest edge;
// below 1 the point lies outside. For (0, -0.04) the fourth edge gives 0.0016556 / 0.0032334,
// about 0.51. A result of 1e20 means no edge lies ahead.
float PolygonT(float dx, float dy) {
  float t = 1e20f;
  for (const auto& line : kLines) {
    const float nd = line[0] * dx + line[1] * dy;
    if (nd > 1e-8f) t = std::fmin(t, line[2] / nd);
  }
  return t;
}

// The same factor for the triangle of the RGB primaries, by intersecting the ray with each side: t
// runs along the ray, u along the side. When *found stays false the returned 1e20 is no distance,
// so the caller has to test it.
float TriangleT(float dx, float dy, bool* found) {
  float px[3], py[3];
  const F3 prim[3] = {Mk(1, 0, 0), Mk(0, 1, 0), Mk(0, 0, 1)};
  for (int i = 0; i < 3; ++i) Chroma(Cones(prim[i]), &px[i], &py[i]);
  float best = 1e20f;
  *found = false;
  for (int i = 0; i < 3; ++i) {
    const float ex = px[(i + 1) % 3] - px[i], ey = py[(i + 1) % 3] - py[i];
    const float den = dx * ey - dy * ex;
    if (den == 0.0f) continue;
    const float wx = px[i] - kCentreL, wy = py[i] - kCentreS;
    const float t = (wx * ey - wy * ex) / den;
    const float u = (wx * dy - wy * dx) / den;
    if (t >= 0.0f && u >= 0.0f && u <= 1.0f) {
      best = std::fmin(best, t);
      *found = true;
    }
  }
  return best;
}

// Converts a game colour to linear BT.709 light where 1.0 is d nits. Encoding 3 counts 80 nits per
// unit, so with d = 200 an input of 2.5 becomes 1.0.
F3 ToLinear(F3 c, uint32_t encoding, float d) {
  switch (encoding) {
    case 1: return c * (1.0f / (d / 100.0f));
    case 2:
    case 5: return SignedDecode(c);
    case 3: return c * (80.0f / d);
    case 4: {
      // Saturate first: above 1 the denominator in PqDecode soon falls to zero. BT.2020 colours
      // outside BT.709 leave the matrix with negative channels.
      const F3 s = Sat3(c);
      const F3 lin = Mk(PqDecode(s.x), PqDecode(s.y), PqDecode(s.z)) * (10000.0f / d);
      return Mk(Dot(Mk(1.66049099f, -0.58764112f, -0.0728498623f), lin),
                Dot(Mk(-0.124550477f, 1.13289988f, -0.0083494233f), lin),
                Dot(Mk(-0.0181507636f, -0.100578897f, 1.11872971f), lin));
    }
    default: return c;
  }
}

// Maps an unlimited range below 1 with one factor for the three channels: a peak of 3 becomes 3 /
// sqrt(10), about 0.949. Sat3 drops negative channels. UnboundRange is the inverse.
F3 Bound(F3 c) {
  const F3 s = Sanitize(c);
  const float m = std::fmax(std::fabs(s.x), std::fmax(std::fabs(s.y), std::fabs(s.z)));
  return Sat3(s * (1.0f / std::sqrt(1.0f + m * m)));
}

// Domain 2 is signed sRGB, 3 is ST 2084 at d nits per unit, and other numbers stay linear. With d
// = 100, 1.0 enters the curve as 0.01 of 10000 nits.
F3 ToDomain(F3 c, uint32_t domain, float d) {
  if (domain == 2) return SignedEncode(c);
  if (domain == 3) {
    auto ch = [&](float x) { return std::fmin(PqEncode(std::fmin(std::fmax(x, 0.0f) * d / 10000.0f, 1.0f)), 1.0f); };
    return Mk(ch(c.x), ch(c.y), ch(c.z));
  }
  return c;
}

F3 DomainToCarrier(F3 c, uint32_t domain, float d) {
  const F3 s = Sanitize(c);
  if (domain == 3) {
    const F3 q = Sat3(s);
    return SignedEncode(Mk(PqDecode(q.x), PqDecode(q.y), PqDecode(q.z)) * (10000.0f / d));
  }
  if (domain == 2) return s;
  return SignedEncode(s);
}

F3 Texel(const std::vector<float>& t, uint32_t w, int x, int y) {
  const size_t i = (size_t(y) * w + size_t(x)) * 4;
  return Mk(t[i], t[i + 1], t[i + 2]);
}

// Divides by paper white, then rolls luma above 0.75 off towards 1: a luma of 1.0 becomes 0.75 +
// 0.25 * (1 - e^-1), about 0.908. The slope at the knee is 1, so the two parts join smoothly.
F3 LegacyHdr(F3 colour, float w) {
  F3 c = Sanitize(Mk(std::fmax(colour.x, 0.0f), std::fmax(colour.y, 0.0f), std::fmax(colour.z, 0.0f)) *
                  (1.0f / std::fmax(w, 0.000001f)));
  const float y = Luma(c);
  float k = 1.0f;
  if (y > 0.75f) k = (0.75f + 0.25f * (1.0f - std::exp(-4.0f * (y - 0.75f)))) / std::fmax(y, 0.000001f);
  const F3 kc = c * k;
  const float m = std::fmax(kc.x, std::fmax(kc.y, kc.z));
  // A saturated colour can still exceed 1 in one channel; scaling the whole colour keeps its
  // ratios where clipping would shift the hue.
  if (m > 1.0f) k = k / m;
  const F3 s = Sat3(Sanitize(c * k));
  return Mk(SrgbEncode(s.x), SrgbEncode(s.y), SrgbEncode(s.z));
}

// ---- decode ----

F3 Clamp3(F3 c, float lo, float hi) {
  return Mk(std::fmin(std::fmax(c.x, lo), hi), std::fmin(std::fmax(c.y, lo), hi), std::fmin(std::fmax(c.z, lo), hi));
}

// Inverts the luma knee of LegacyHdr, so 0.908 returns to 1.0, but not its extra scaling by the
// peak channel, which the carrier does not record.
F3 LegacyHdrFromCarrier(F3 carrier, float w) {
  const F3 s = Sat3(Sanitize(carrier));
  const F3 b = Mk(SrgbDecode(s.x), SrgbDecode(s.y), SrgbDecode(s.z));
  const float y = Luma(b);
  float k = 1.0f;
  if (y > 0.75f) {
    // The cap of 1 - 1/1024 keeps the logarithm finite and limits the restored luma to about 2.48
    // times paper white.
    const float u = std::fmin((y - 0.75f) / 0.25f, 0.9990234375f);
    k = (0.75f - std::log(1.0f - u) / 4.0f) / y;
  }
  return b * (k * std::fmax(w, 0.000001f));
}

F3 UnboundRange(F3 b) {
  // The cap keeps the root above zero at a peak of 1 and limits the gain to about 45.
  const float m = std::fmin(std::fmax(std::fabs(b.x), std::fmax(std::fabs(b.y), std::fabs(b.z))), 0.99975586f);
  return b * (1.0f / std::sqrt(1.0f - m * m));
}

F3 Bt709To2020(F3 c) {
  return Mk(Dot(Mk(0.627403896f, 0.329283039f, 0.0433130657f), c),
            Dot(Mk(0.0690972894f, 0.919540395f, 0.0113623156f), c),
            Dot(Mk(0.0163914389f, 0.0880133079f, 0.895595253f), c));
}

// Linear BT.2020 light relative to diffuse white to ST 2084, and back (saturated first).
F3 LightToPq(F3 wide, float d) {
  auto ch = [&](float x) { return PqEncode(std::fmin(std::fmax(x, 0.0f) * d / 10000.0f, 1.0f)); };
  return Mk(ch(wide.x), ch(wide.y), ch(wide.z));
}

F3 PqToLight(F3 c, float d) {
  const F3 s = Sat3(c);
  return Mk(PqDecode(s.x), PqDecode(s.y), PqDecode(s.z)) * (10000.0f / d);
}

F3 LinearToGame(F3 c, uint32_t encoding, float d) {
  switch (encoding) {
    case 1: return c * (d / 100.0f);
    case 2:
    case 5: return SignedEncode(c);
    case 3: return c * (d / 80.0f);
    case 4: return LightToPq(Bt709To2020(c), d);
    default: return c;
  }
}

F3 FromDomain(F3 c, uint32_t domain, float d) {
  if (domain == 2) return SignedDecode(c);
  if (domain == 3) {
    const F3 q = Sat3(Sanitize(c));
    return Mk(PqDecode(q.x), PqDecode(q.y), PqDecode(q.z)) * (10000.0f / d);
  }
  return c;
}

// Index 4 cools shadows and warms highlights, and is neutral at luma 0.5. An index outside 1 to 4
// returns the colour unchanged.
F3 CreativeLut(F3 c, uint32_t index) {
  switch (index) {
    case 1: return Mk(c.x * 1.06f, c.y, c.z * 0.9f);
    case 2: return Mk(c.x * 0.92f, c.y, c.z * 1.08f);
    case 3: {
      const float y = Luma(c);
      return c + (Mk(y, y, y) - c) * 0.35f;
    }
    case 4: {
      const float t = Sat(Luma(c));
      return Mk(c.x * (0.94f + 0.12f * t), c.y, c.z * (1.06f - 0.12f * t));
    }
    default: return c;
  }
}

}  // namespace

float SrgbEncode(float x) { return x > 0.0031308f ? 1.055f * std::pow(std::fmax(x, 0.0f), 1.0f / 2.4f) - 0.055f : 12.92f * x; }
float SrgbDecode(float x) { return x > 0.04045f ? std::pow(std::fmax((x + 0.055f) / 1.055f, 0.0f), 2.4f) : x / 12.92f; }

// ST 2084 with 1.0 as 10000 nits. Zero encodes to a tiny positive number, not exactly 0, which
// PqDecode's clamped numerator brings back to about 0.
float PqEncode(float y) {
  const float p = std::pow(std::fmax(y, 0.0f), 0.1593017578125f);
  return std::pow(std::fmax((0.8359375f + 18.8515625f * p) / (1.0f + 18.6875f * p), 0.0f), 78.84375f);
}

float PqDecode(float e) {
  const float p = std::pow(std::fmax(e, 0.0f), 1.0f / 78.84375f);
  const float num = std::fmax(p - 0.8359375f, 0.0f);
  const float den = 18.8515625f - 18.6875f * p;
  return std::pow(std::fmax(num / den, 0.0f), 1.0f / 0.1593017578125f);
}

// One unusable channel blackens the whole colour, so no partly valid hue survives.
F3 Sanitize(F3 c) { return Usable3(c) ? c : F3{}; }

void GamutChromaticity(F3 rgb, float* l, float* s) { Chroma(Cones(rgb), l, s); }

bool InsideLocusPolygon(float l, float s) {
  const float dx = l - kCentreL, dy = s - kCentreS;
  for (const auto& line : kLines)
    if (line[0] * dx + line[1] * dy > line[2]) return false;
  return true;
}

// Keeps the sum of the first two cones and pulls the chromaticity towards the centre in two steps:
// a hard cut to the polygon, then a smooth squeeze into the primaries' triangle.
F3 GamutCompress(F3 rgb) {
  F3 lms = Cones(rgb);
  const float y = lms.x + lms.y;
  float l, s;
  Chroma(lms, &l, &s);
  float dx = l - kCentreL, dy = s - kCentreS;
  // Black has no chromaticity and a colour at the centre has no direction, so both skip the
  // compression.
  if (y > 1e-20f && dx * dx + dy * dy > 1e-14f) {
    const float t = Sat(PolygonT(dx, dy));
    dx *= t;
    dy *= t;
    float mx = dx, my = dy;
    if (dx * dx + dy * dy > 1e-14f) {
      bool found = false;
      float a = TriangleT(dx, dy, &found);
      const float b = std::fmax(PolygonT(dx, dy), 0.0f);
      if (!found) a = b;
      const float ap = std::fmin(a, b);
      // On the polygon (b = 1) with ap = 0.5, f is 0.5 / sqrt(0.25 + 1 - 0.25) = 0.5, which lands
      // exactly on the triangle's side. Further in, f approaches 1: ap = 2 and b = 4 give about
      // 0.92.
      const float f = std::fmin(1.0f, ap * b / std::sqrt(std::fmax(ap * ap * b * b + b * b - ap * ap, 1e-20f)));
      mx = dx * f;
      my = dy * f;
    }
    const float cl = kCentreL + mx, cs = kCentreS + my;
    lms = Mk(y * cl, y * (1.0f - cl), y * cs);
  }
  if (y <= 1e-20f) lms.z = 0.0f;
  return ConesToRgb(lms);
}

std::vector<float> ReferenceEncode(const CodecConstants& k, const std::vector<float>& source, uint32_t exposure_word) {
  const uint32_t dw = k.DisplaySize[0], dh = k.DisplaySize[1], ww = k.WorkSize[0], wh = k.WorkSize[1];
  std::vector<float> out(size_t(ww) * wh * 4, 0.0f);
  const bool same = ww == dw && wh == dh;
  const float d = DiffuseWhite(k);
  auto fetch = [&](int x, int y) {
    return Texel(source, dw, std::clamp(x, 0, int(dw) - 1), std::clamp(y, 0, int(dh) - 1));
  };
  auto to_domain = [&](F3 colour) {
    F3 c = ToLinear(Sanitize(colour), k.SourceEncoding, d);
    // Encoding 2, already limited to magnitude 1 by SignedDecode, skips the gamut and range steps;
    // encoding 1 skips only the gamut step.
    if (k.SourceEncoding != 2) {
      if (k.SourceEncoding != 1) c = GamutCompress(c);
      c = Bound(c);
    }
    return ToDomain(c, k.CorrectionDomain, d);
  };
  for (uint32_t y = 0; y < wh; ++y) {
    for (uint32_t x = 0; x < ww; ++x) {
      int bx = int(x), by = int(y);
      float wx = 0, wy = 0;
      if (!same) {
        // Maps pixel centres: for 1280 out of 1920, x = 0 gives 0.5 * 1.5 - 0.5 = 0.25, a quarter
        // of the way from texel 0 to 1. When enlarging, floor can give -1, which fetch clamps.
        const float px = (float(x) + 0.5f) * float(dw) / float(ww) - 0.5f;
        const float py = (float(y) + 0.5f) * float(dh) / float(wh) - 0.5f;
        const float fx = std::floor(px), fy = std::floor(py);
        bx = int(fx);
        by = int(fy);
        wx = Sat(px - fx);
        wy = Sat(py - fy);
      }
      F3 result;
      if (k.SourceEncoding == 0) {
        // The legacy path blends raw texels and converts once, so one NaN tap blackens the pixel.
        // The other path converts each tap first, and a bad tap merely counts as black.
        F3 c = fetch(bx, by);
        if (!same) {
          const F3 top = c + (fetch(bx + 1, by) - c) * wx;
          const F3 c01 = fetch(bx, by + 1);
          const F3 bottom = c01 + (fetch(bx + 1, by + 1) - c01) * wx;
          c = top + (bottom - top) * wy;
        }
        c = Sanitize(c);
        result = k.HdrMode ? LegacyHdr(c, EffectivePaperWhite(k, exposure_word)) : c;
      } else {
        F3 v = to_domain(fetch(bx, by));
        if (!same) {
          const F3 v10 = to_domain(fetch(bx + 1, by));
          const F3 v01 = to_domain(fetch(bx, by + 1));
          const F3 v11 = to_domain(fetch(bx + 1, by + 1));
          const F3 top = v + (v10 - v) * wx;
          const F3 bottom = v01 + (v11 - v01) * wx;
          v = top + (bottom - top) * wy;
        }
        result = DomainToCarrier(v, k.CorrectionDomain, d);
      }
      result = Sanitize(result);
      float* o = &out[(size_t(y) * ww + x) * 4];
      o[0] = result.x;
      o[1] = result.y;
      o[2] = result.z;
      o[3] = 1.0f;
    }
  }
  return out;
}

// Returns the proxy plus a per-pixel weight times (source - proxy). The weight falls as strength
// rises, less so where the difference is fine detail within its 3x3 neighbourhood.
std::vector<float> ReferenceBridge(const CodecConstants& k, const std::vector<float>& source,
                                   const std::vector<float>& proxy) {
  const uint32_t ww = k.WorkSize[0], wh = k.WorkSize[1];
  std::vector<float> out(size_t(ww) * wh * 4, 0.0f);
  const float d = DiffuseWhite(k);
  const uint32_t domain = (k.CorrectionDomain >= 1 && k.CorrectionDomain <= 3) ? k.CorrectionDomain : 1;
  auto convert = [&](F3 c) {
    if (k.SourceEncoding == 0) {
      if (!k.HdrMode) return c;
      const F3 s = Sat3(Sanitize(c));
      return Mk(SrgbDecode(s.x), SrgbDecode(s.y), SrgbDecode(s.z));
    }
    if (domain == 2) return c;
    F3 lin = SignedDecode(c);
    return domain == 3 ? ToDomain(lin, 3, d) : lin;
  };
  auto back = [&](F3 o) {
    if (k.SourceEncoding == 0) {
      if (!k.HdrMode) return o;
      auto ch = [](float v) { return SrgbEncode(Finite(v) ? std::fmin(std::fmax(v, 0.0f), 1.0f) : 0.0f); };
      return Mk(ch(o.x), ch(o.y), ch(o.z));
    }
    return DomainToCarrier(o, domain, d);
  };
  auto finite3 = [](F3 c) { return Finite(c.x) && Finite(c.y) && Finite(c.z); };
  auto ycocg = [](F3 r) {
    return Mk(0.25f * r.x + 0.5f * r.y + 0.25f * r.z, 0.5f * r.x - 0.5f * r.z, -0.25f * r.x + 0.5f * r.y - 0.25f * r.z);
  };
  auto activity = [](F3 v) { return std::fabs(v.x) + 0.5f * (std::fabs(v.y) + std::fabs(v.z)); };
  for (uint32_t y = 0; y < wh; ++y) {
    for (uint32_t x = 0; x < ww; ++x) {
      auto at = [&](const std::vector<float>& t, int dx, int dy) {
        return Texel(t, ww, std::clamp(int(x) + dx, 0, int(ww) - 1), std::clamp(int(y) + dy, 0, int(wh) - 1));
      };
      F3 low, centre_r, pc, sc, conv_p[9];
      bool bad_p[9];
      for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
          const F3 praw = at(proxy, i - 1, j - 1);
          F3 p = convert(Sanitize(praw));
          bad_p[j * 3 + i] = !finite3(p);
          if (bad_p[j * 3 + i]) p = F3{};
          F3 sraw = at(source, i - 1, j - 1);
          // A non-finite source tap borrows the proxy, making its difference zero instead of a
          // large false one in the low-pass.
          if (!finite3(sraw)) sraw = praw;
          F3 s = convert(Sanitize(sraw));
          if (!finite3(s)) s = p;
          // 1-2-1 weights in both directions sum to 16, hence the 0.0625 below.
          const float w = float((i == 1 ? 2 : 1) * (j == 1 ? 2 : 1));
          const F3 r = ycocg(s - p);
          low = low + r * w;
          conv_p[j * 3 + i] = p;
          if (i == 1 && j == 1) {
            centre_r = r;
            pc = p;
            sc = s;
          }
        }
      }
      low = low * 0.0625f;
      const F3 high = centre_r - low;
      // Share of the difference that is local detail. The 1/65536 avoids 0/0 where source and
      // proxy agree, giving 0.
      const float ratio = std::fmin(activity(high) / (activity(high) + activity(low) + 1.0f / 65536.0f), 1.0f);
      const float s = Sat(k.TransferStrength), kk = Sat(k.ColorStrength), g = Sat(k.PaperWhiteScale);
      // Strength 0 keeps the source, and strength 1 without detail gives the proxy. With s = 0.8,
      // kk = 0.3 and ratio 0.5 the weight is 0.2 + 0.12 = 0.32.
      float w = Sat((1.0f - s) + ratio * s * kk);
      if (g > 0.0f) {
        float m = 0.0f;
        for (int n = 0; n < 9; ++n) {
          const float wt = float(((n % 3) == 1 ? 2 : 1) * ((n / 3) == 1 ? 2 : 1));
          m += Luma(bad_p[n] ? pc : conv_p[n]) * wt;
        }
        m *= 0.0625f;
        const float h = Luma(pc) - m;
        const float delta = Luma(sc) - Luma(pc);
        const float t = k.HdrMode ? 0.00035f : 0.008f;
        // Positive only where the source's luma change runs against the proxy's local contrast h:
        // delta = -h gives nearly 1 once h is well above t, and a change along h gives 0.
        const float opposition = std::fmin(std::fmax(-delta * h, 0.0f) / (h * h + t * t), 1.0f);
        const float edge = std::fmin(std::fabs(h) / (std::fabs(h) + t), 1.0f);
        w = w * (1.0f - s * g * opposition * edge * (1.0f - 0.55f * ratio));
      }
      F3 o = pc + (sc - pc) * w;
      if (!Usable3(o)) o = pc;
      F3 result = back(o);
      if (!Usable3(result)) result = at(proxy, 0, 0);
      float* dst = &out[(size_t(y) * ww + x) * 4];
      dst[0] = result.x;
      dst[1] = result.y;
      dst[2] = result.z;
      dst[3] = 1.0f;
    }
  }
  return out;
}

F3 ReferenceCreativeLut(F3 c, uint32_t index) { return CreativeLut(c, index); }

// Adds the neural-minus-proxy residual to the original at display size. Only the change takes the
// way back to game encoding, so parts of the original that the domain cannot hold survive.
std::vector<float> ReferenceDecode(const CodecConstants& k, const std::vector<float>& neural,
                                   const std::vector<float>& original, const std::vector<float>& proxy,
                                   uint32_t exposure_word) {
  const uint32_t dw = k.DisplaySize[0], dh = k.DisplaySize[1];
  std::vector<float> out(size_t(dw) * dh * 4, 0.0f);
  const float d = DiffuseWhite(k);
  const float w = EffectivePaperWhite(k, exposure_word);
  const uint32_t domain = (k.CorrectionDomain >= 1 && k.CorrectionDomain <= 3) ? k.CorrectionDomain : 1;
  // Flag layout: bit 0 preserve, bits 1 and 2 output range, bits 3 to 7 coupling, bits 8 to 10 LUT
  // index, top 16 bits LUT strength.
  const uint32_t encoding = k.SourceEncoding, flags = k.PreserveNativeToneColor;
  // The bilinear sample of `t` (area `size`) at display pixel (x, y), each tap through `texel`
  // first: the carrier (sanitised after the blend) on the legacy path, the domain value of the
  // sanitised texel on the encoding path.
  auto sample = [&](const std::vector<float>& t, const uint32_t* size, int x, int y, auto texel) {
    const int lx = int(size[0]) - 1, ly = int(size[1]) - 1;
    if (size[0] == dw && size[1] == dh) return texel(Texel(t, size[0], std::clamp(x, 0, lx), std::clamp(y, 0, ly)));
    const float px = (float(x) + 0.5f) * float(size[0]) / float(dw) - 0.5f;
    const float py = (float(y) + 0.5f) * float(size[1]) / float(dh) - 0.5f;
    const float fx = std::floor(px), fy = std::floor(py);
    const float wx = Sat(px - fx), wy = Sat(py - fy);
    // Both taps clamp separately: for 1200 over 1920, x = 0 maps to -0.1875, so taps -1 and 0 both
    // read texel 0.
    const int x0 = std::clamp(int(fx), 0, lx), y0 = std::clamp(int(fy), 0, ly);
    const int x1 = std::clamp(int(fx) + 1, 0, lx), y1 = std::clamp(int(fy) + 1, 0, ly);
    const F3 c00 = texel(Texel(t, size[0], x0, y0)), c10 = texel(Texel(t, size[0], x1, y0));
    const F3 c01 = texel(Texel(t, size[0], x0, y1)), c11 = texel(Texel(t, size[0], x1, y1));
    const F3 top = c00 + (c10 - c00) * wx, bottom = c01 + (c11 - c01) * wx;
    return top + (bottom - top) * wy;
  };
  auto carrier = [](F3 c) { return c; };
  auto carrier_to_domain = [&](F3 c) { return ToDomain(SignedDecode(Sanitize(c)), domain, d); };
  auto domain_to_game = [&](F3 v) {
    F3 b = FromDomain(v, domain, d);
    // Encoding 2 never passed through Bound, so unbounding it would brighten it.
    if (encoding != 2) b = UnboundRange(Sat3(b));
    return LinearToGame(b, encoding, d);
  };
  for (uint32_t y = 0; y < dh; ++y) {
    for (uint32_t x = 0; x < dw; ++x) {
      const size_t i = (size_t(y) * dw + x) * 4;
      const F3 o = Sanitize(Mk(original[i], original[i + 1], original[i + 2]));
      // The game colour in the residual's domain.
      F3 base = o;
      if (encoding == 0) {
        if (k.HdrMode) base = LegacyHdr(o, w);
      } else {
        F3 c = ToLinear(o, encoding, d);
        if (encoding != 2) c = Bound(c);
        base = ToDomain(c, domain, d);
      }
      // The residual.
      // The residual: of the carriers on the legacy path, resampled in the domain on the encoding
      // path.
      const F3 delta =
          encoding == 0 ? Sanitize(Sanitize(sample(neural, k.NeuralSize, int(x), int(y), carrier)) -
                                   Sanitize(sample(proxy, k.WorkSize, int(x), int(y), carrier)))
                        : Sanitize(sample(neural, k.NeuralSize, int(x), int(y), carrier_to_domain) -
                                   sample(proxy, k.WorkSize, int(x), int(y), carrier_to_domain));
      // The transfer.
      const float dy = Luma(delta);
      const F3 luma = Mk(dy, dy, dy), chroma = delta - luma;
      const uint32_t coupling = (flags >> 3) & 31u;
      F3 detail = luma;
      if (coupling >= 10) {
        // Below 10 the luma change stays grey; 10 gives a couple of 1/3, so a tint of 2 scales
        // that channel's change by 1.33.
        const float couple = Sat(float(coupling) / 30.0f);
        const float by = Luma(base);
        F3 tint = Mk(1, 1, 1);
        if (by > 0.0001f) tint = Clamp3(Mk(base.x / by, base.y / by, base.z / by), 0.0f, 4.0f);
        detail = Mk(luma.x * (1.0f + (tint.x - 1.0f) * couple), luma.y * (1.0f + (tint.y - 1.0f) * couple),
                    luma.z * (1.0f + (tint.z - 1.0f) * couple));
      }
      F3 change = detail * k.TransferStrength + chroma * k.ColorStrength;
      if (flags & 1u) change = detail * (k.TransferStrength * k.PreserveNativeToneColorStrength);
      change = Sanitize(change);
      // The application.
      F3 c = o;
      // A zero change skips the round trip, so o reaches the output stage without rounding error.
      if (change.x != 0.0f || change.y != 0.0f || change.z != 0.0f) {
        if (encoding == 0) {
          // Taking the difference of two inversions cancels what LegacyHdr lost, such as
          // highlights above its cap.
          c = k.HdrMode ? o + (LegacyHdrFromCarrier(base + change, w) - LegacyHdrFromCarrier(base, w)) : o + change;
        } else if (encoding == 4) {
          // ST 2084 takes the change in linear light: o's light plus the light of the change of
          // the bounded value's way back, against o as the curve sees it.
          const F3 unbounded = UnboundRange(Bound(ToLinear(o, encoding, d)));
          const F3 changed = UnboundRange(Sat3(FromDomain(base + change, domain, d)));
          // PqToLight saturates o, so Sat3(o) is what must be subtracted; the part of o outside 0
          // to 1 then carries through.
          c = o + (LightToPq(PqToLight(o, d) + Bt709To2020(changed - unbounded), d) - Sat3(o));
        } else {
          c = o + (domain_to_game(base + change) - domain_to_game(base));
        }
      }
      // The output stage.
      const uint32_t lut = (flags >> 8) & 7u, lut_strength = flags >> 16;
      if (lut >= 1 && lut <= 4 && lut_strength != 0) c = c + (CreativeLut(c, lut) - c) * (float(lut_strength) / 65535.0f);
      c = Sanitize(c);
      if (flags & 2u) {
        c = Mk(std::fmax(c.x, 0.0f), std::fmax(c.y, 0.0f), std::fmax(c.z, 0.0f));
        const float m = std::fmax(c.x, std::fmax(c.y, c.z)), ly = Luma(c);
        // Out-of-range colours move towards their luma until the peak is 1: luma 0.5 and peak 1.5
        // give a factor of 0.5. The 1/65536 margin avoids dividing by almost nothing.
        if (m > 1.0f && ly >= 0.0f && ly < 1.0f && ly < m - 1.0f / 65536.0f)
          c = Mk(ly, ly, ly) + (c - Mk(ly, ly, ly)) * Sat((1.0f - ly) / (m - ly));
        c = Sat3(c);
      } else if (flags & 4u) {
        c = Clamp3(c, -1.0f, 1.0f);
      } else {
        c = Clamp3(c, -65504.0f, 65504.0f);
      }
      out[i] = c.x;
      out[i + 1] = c.y;
      out[i + 2] = c.z;
      // Alpha bypasses the processing and comes straight from the original.
      out[i + 3] = original[i + 3];
    }
  }
  return out;
}

}  // namespace qvn::gputest
