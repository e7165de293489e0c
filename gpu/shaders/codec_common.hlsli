// Shared by every codec program: finiteness checks, transfer functions, gamut compression and
// the colour encodings. Uses only the constant block (Codec).

static const float kHalfMax = 65504.0;

// Finite by the exponent bits (min, max and saturate do not remove NaN the same way everywhere).
bool IsFiniteValue(float x)
{
    return (asuint(x) & 0x7F800000u) != 0x7F800000u;
}

// Finite and at most 65504 in magnitude, by the bits: below the sign bit a float's bits order as
// its magnitude does, and infinities and NaNs lie above those of every finite value.
static const uint kHalfMaxBits = 0x477FE000u;

bool IsUsable(float x)
{
    return (asuint(x) & 0x7FFFFFFFu) <= kHalfMaxBits;
}

bool IsUsable3(float3 c)
{
    uint3 m = asuint(c) & uint3(0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu);
    return max(m.x, max(m.y, m.z)) <= kHalfMaxBits;
}

// A colour with a NaN or a magnitude above 65504 in any channel becomes 0.
float3 Sanitize(float3 c)
{
    float3 result = float3(0.0, 0.0, 0.0);
    if (IsUsable3(c))
    {
        result = c;
    }
    return result;
}

// pow of a base made non-negative (also what fxc needs to see to accept the call).
float SafePow(float x, float e)
{
    return pow(abs(max(x, 0.0)), e);
}

float SrgbEncode(float x)
{
    float result = 12.92 * x;
    if (x > 0.0031308)
    {
        result = mad(1.055, SafePow(x, 1.0 / 2.4), -0.055);
    }
    return result;
}

float SrgbDecode(float x)
{
    float result = x / 12.92;
    if (x > 0.04045)
    {
        result = SafePow(mad(x, 1.0 / 1.055, 0.055 / 1.055), 2.4);
    }
    return result;
}

float SignOf(float x)
{
    float s = 0.0;
    if (x > 0.0)
    {
        s = 1.0;
    }
    if (x < 0.0)
    {
        s = -1.0;
    }
    return s;
}

// sign(x) * sRGB-encode(min(|x|, 1)) per channel, of the sanitised colour.
float3 SignedSrgbEncode(float3 c)
{
    float3 s = Sanitize(c);
    return float3(SignOf(s.x) * SrgbEncode(min(abs(s.x), 1.0)),
                  SignOf(s.y) * SrgbEncode(min(abs(s.y), 1.0)),
                  SignOf(s.z) * SrgbEncode(min(abs(s.z), 1.0)));
}

// sign(x) * sRGB-decode(min(|x|, 1)) per channel, of a colour already sanitised.
float3 SignedSrgbDecodeOfUsable(float3 s)
{
    return float3(SignOf(s.x) * SrgbDecode(min(abs(s.x), 1.0)),
                  SignOf(s.y) * SrgbDecode(min(abs(s.y), 1.0)),
                  SignOf(s.z) * SrgbDecode(min(abs(s.z), 1.0)));
}

// The same of the sanitised colour.
float3 SignedSrgbDecode(float3 c)
{
    return SignedSrgbDecodeOfUsable(Sanitize(c));
}

static const float kPqM1 = 0.1593017578125;
static const float kPqM2 = 78.84375;
static const float kPqC1 = 0.8359375;
static const float kPqC2 = 18.8515625;
static const float kPqC3 = 18.6875;

// (c1 + c2 p) / (1 + c3 p) of the ST 2084 encode as c2 / c3 - (c2 / c3 - c1) / (1 + c3 p): one
// reciprocal and no multiply of the numerator. For p >= 0 the value lies in c1..c2 / c3 (0.84 to
// 1.01) and the subtraction never cancels; being positive, its pow needs no guard.
// The span is the float limit minus c1, exact (Sterbenz), so that p = 0 gives c1 exactly.
static const float kPqRatioLimit = 1.00877929;   // c2 / c3
static const float kPqRatioSpan = 0.172841787;   // kPqRatioLimit - c1

float PqEncodeOfPower(float p)
{
    return pow(abs(kPqRatioLimit - kPqRatioSpan / mad(kPqC3, p, 1.0)), kPqM2);
}

// SMPTE ST 2084: linear 0..1 (1 = 10000 nits) to the signal 0..1, and back.
float PqEncode(float y)
{
    return PqEncodeOfPower(SafePow(y, kPqM1));
}

// The encode of a value known not to be negative (its pow needs no guard but the absolute value
// fxc asks for).
float PqEncodeOfNonNegative(float y)
{
    return PqEncodeOfPower(pow(abs(y), kPqM1));
}

// The decode's argument is the signal saturated (0..1), so its pow and the last one, of a
// quotient that is at least 0 (c2 - c3 p >= 0.16), need no guard but the absolute value fxc
// asks for.
float PqDecode(float e)
{
    float p = pow(abs(e), 1.0 / kPqM2);
    float num = max(p - kPqC1, 0.0);
    float den = mad(-kPqC3, p, kPqC2);
    return pow(abs(num / den), 1.0 / kPqM1);
}

float3 Saturate3(float3 c)
{
    return float3(saturate(c.x), saturate(c.y), saturate(c.z));
}

float Luminance709(float3 c)
{
    return dot(float3(0.212639004, 0.715169013, 0.0721919984), c);
}

float MaxChannel(float3 c)
{
    return max(c.x, max(c.y, c.z));
}

float MaxMagnitude(float3 c)
{
    return max(abs(c.x), max(abs(c.y), abs(c.z)));
}

// Diffuse white of the game colour: the CPU rule applied again.
float DiffuseWhite()
{
    float d = 100.0;
    float v = Codec.DiffuseWhiteNits;
    if (IsFiniteValue(v) && v > 1.0 && v <= kHalfMax)
    {
        d = clamp(v, 40.0, 1000.0);
    }
    return d;
}

float3 Bt2020To709(float3 c)
{
    return float3(dot(float3(1.66049099, -0.58764112, -0.0728498623), c),
                  dot(float3(-0.124550477, 1.13289988, -0.0083494233), c),
                  dot(float3(-0.0181507636, -0.100578897, 1.11872971), c));
}

// An ST 2084 colour (saturated first) to its linear BT.2020 light relative to diffuse white d.
float3 PqToLight(float3 c, float d)
{
    float3 s = Saturate3(c);
    return float3(PqDecode(s.x), PqDecode(s.y), PqDecode(s.z)) * (10000.0 / d);
}

// ---- Gamut compression into BT.709 ----

static const float2 kGamutCentre = float2(0.698328137, 0.0204761326);

// The chain BT.709 -> XYZ -> N -> the scale factors (3.60487914, 2.12712455, 0.356590122) and
// back as one matrix each way: the products of the program's matrices, rounded once to 32-bit
// floats, instead of two matrices and three scalings (or divisions) per colour.
float3 ConeResponses(float3 rgb)
{
    float3 lms = float3(dot(float3(1.04399383, 2.51348972, 0.275309265), rgb),
                        dot(float3(0.19183208, 1.50461948, 0.238670066), rgb),
                        dot(float3(0.00553739537, 0.0191165507, 0.181788877), rgb));
    return float3(max(lms.x, 0.0), max(lms.y, 0.0), max(lms.z, 0.0));
}

float3 ConeResponsesToRgb(float3 lms)
{
    return float3(dot(float3(1.3780266, -2.3141005, 0.951229453), lms),
                  dot(float3(-0.171901152, 0.964565396, -1.0060401), lms),
                  dot(float3(-0.0238987207, -0.0309428964, 5.57770538), lms));
}

float2 Chromaticity(float3 lms)
{
    float y = lms.x + lms.y;
    float2 ch = float2(0.0, 0.0);
    if (y != 0.0)
    {
        float r = 1.0 / y;
        ch = float2(lms.x * r, lms.z * r);
    }
    return ch;
}

// The polygon and the triangle are convex and hold the centre, so the ray parameter at which
// centre + t * delta leaves either is 1 / max(n . delta / z) over its lines (an edge that the ray
// leaves by first is crossed inside the edge; the others are crossed later or never). The lines'
// n / z are constants: one reciprocal in place of one division per line, and none for the factor.
// The seven lines of the polygon (n.x, n.y, z; a point centre + delta lies inside when
// n . delta <= z) as n / z, every z being positive.
static const float2 kGamutLinesOverZ[7] =
{
    float2(-6.74849463, -1.04666317),   // -0.043889001, -0.00680699991, 0.00650352472
    float2(-7.45563698, -8.16392708),   // -0.00782100018, -0.00856400002, 0.00104900496
    float2(-2.90808177, -38.2383881),   // -0.000604000001, -0.0079420004, 0.000207697041
    float2(0.0, -48.8261871),           // 0, -0.0808349997, 0.00165556651
    float2(3.77703547, 1.21605408),     // 0.953597009, 0.307020009, 0.252472341
    float2(-2.51972008, 0.816308498),   // -0.0609689988, 0.0197519995, 0.0241967347
    float2(-5.3548913, 0.202132821)     // -0.106895, 0.00403500022, 0.0199621227
};

// The three edges of the BT.709 triangle (the chromaticities of its primaries p0, p1, p2 in the
// same transform) as (e.y, -e.x) / cross(p_i - centre, e), e = p_(i+1) - p_i: the dot product with
// delta is 1 / t of the ray's crossing of the edge's line.
static const float2 kGamutEdgesOverCross[3] =
{
    float2(-0.0798786059, -63.2492714),
    float2(-13.0144958, -3.35301876),
    float2(7.5593586, 6.69181013)
};

// 1 / t of the ray's exit from the locus polygon: at least 1e-20 (t = 1e20 when it never leaves).
float PolygonInverseParameter(float2 delta)
{
    float q = 1e-20;
    [unroll]
    for (int i = 0; i < 7; ++i)
    {
        q = max(q, dot(kGamutLinesOverZ[i], delta));
    }
    return q;
}

// 1 / t of the ray's exit from the BT.709 triangle; not above 0 when the ray crosses no edge.
float TriangleInverseParameter(float2 delta)
{
    float q = dot(kGamutEdgesOverCross[0], delta);
    q = max(q, dot(kGamutEdgesOverCross[1], delta));
    return max(q, dot(kGamutEdgesOverCross[2], delta));
}

float3 GamutCompress(float3 rgb)
{
    float3 lms = ConeResponses(rgb);
    float y = lms.x + lms.y;
    float2 delta = Chromaticity(lms) - kGamutCentre;
    if (y > 1e-20 && dot(delta, delta) > 1e-14)
    {
        // Clip to the locus polygon: delta * saturate(t) with t = 1 / q. The polygon's parameter
        // b of the clipped offset is max(t, 1) (the parameter scales inversely with the offset),
        // so 1 / b = min(q, 1) and no second walk over the seven lines is needed.
        float q = PolygonInverseParameter(delta);
        delta = delta * (1.0 / max(q, 1.0));
        float2 moved = delta;
        if (dot(delta, delta) > 1e-14)
        {
            // F = a' b / sqrt(a'^2 b^2 + b^2 - a'^2) with a' = min(a, b) (a = b when no edge is
            // crossed) is 1 / sqrt(1 + 1/a'^2 - 1/b^2): one inverse square root of the inverses.
            float ib = min(q, 1.0);
            float ia = max(TriangleInverseParameter(delta), ib);
            float f = min(1.0, rsqrt(1.0 + ia * ia - ib * ib));
            moved = delta * f;
        }
        float2 ch = kGamutCentre + moved;
        lms = y * float3(ch.x, 1.0 - ch.x, ch.y);
    }
    if (y <= 1e-20)
    {
        lms.z = 0.0;
    }
    return ConeResponsesToRgb(lms);
}

// ---- Colour encodings ----

// Game colour (sanitised) to linear BT.709 relative to diffuse white.
float3 GameToLinear(float3 c, uint encoding, float d)
{
    float3 result = c;
    if (encoding == 1u)
    {
        result = c / (d / 100.0);
    }
    else if (encoding == 2u || encoding == 5u)
    {
        result = SignedSrgbDecode(c);
    }
    else if (encoding == 3u)
    {
        result = c * (80.0 / d);
    }
    else if (encoding == 4u)
    {
        result = Bt2020To709(PqToLight(c, d));
    }
    return result;
}

// The bounded range of a usable colour: c / sqrt(1 + m^2), saturated (one inverse square root
// for the three).
float3 BoundUsableRange(float3 s)
{
    float m = MaxMagnitude(s);
    return Saturate3(s * rsqrt(mad(m, m, 1.0)));
}

// The bounded range of the sanitised colour.
float3 BoundRange(float3 c)
{
    return BoundUsableRange(Sanitize(c));
}

// Linear value into the correction domain D (2 srgb, 3 pq, otherwise linear).
float3 ToCorrectionDomain(float3 c, uint domain, float d)
{
    float3 result = c;
    if (domain == 2u)
    {
        result = SignedSrgbEncode(c);
    }
    else if (domain == 3u)
    {
        float k = d / 10000.0;
        float3 s = float3(min(max(c.x, 0.0) * k, 1.0), min(max(c.y, 0.0) * k, 1.0), min(max(c.z, 0.0) * k, 1.0));
        result = float3(min(PqEncodeOfNonNegative(s.x), 1.0), min(PqEncodeOfNonNegative(s.y), 1.0),
                        min(PqEncodeOfNonNegative(s.z), 1.0));
    }
    return result;
}

// The ST 2084 signal of one sRGB carrier channel a (sanitised) relative to diffuse white d: the
// correction domain 3 of its signed sRGB decode, with the decode's pow and the encode's first
// one taken as one exp2 of the summed logarithms. `pqLogScale` is m1 * log2(d / 10000).
float PqSignalOfCarrier(float a, float pqLogScale)
{
    float x = min(a, 1.0);
    float p = 0.0;
    if (x > 0.0)
    {
        // m1 times log2 of the sRGB decode: of x / 12.92 on the linear segment, 2.4 times that
        // of (x + 0.055) / 1.055 above it (one log2 of the selected argument, one multiply-add).
        bool curve = x > 0.04045;
        float l = log2(curve ? mad(x, 1.0 / 1.055, 0.055 / 1.055) : x * (1.0 / 12.92));
        p = exp2(min(mad(l, curve ? 2.4 * kPqM1 : kPqM1, pqLogScale), 0.0));
    }
    return min(PqEncodeOfPower(p), 1.0);
}

// m1 * log2(d / 10000): the scale of the carrier's ST 2084 signal in the log domain.
float PqLogScale(float d)
{
    return kPqM1 * log2(d / 10000.0);
}

// A usable (sanitised) sRGB carrier value into the correction domain D: ToCorrectionDomain of
// its signed sRGB decode. In domain 2 that is the signed sRGB encode of the signed sRGB decode:
// the value clamped to -1..1 (within the float rounding of the two curves). `pqLogScale` is
// PqLogScale(d), for loops that take it once.
float3 UsableCarrierToCorrectionDomainAt(float3 s, uint domain, float d, float pqLogScale)
{
    float3 result = float3(0.0, 0.0, 0.0);
    if (domain == 2u)
    {
        result = float3(clamp(s.x, -1.0, 1.0), clamp(s.y, -1.0, 1.0), clamp(s.z, -1.0, 1.0));
    }
    else if (domain == 3u)
    {
        result = float3(PqSignalOfCarrier(s.x, pqLogScale), PqSignalOfCarrier(s.y, pqLogScale),
                        PqSignalOfCarrier(s.z, pqLogScale));
    }
    else
    {
        result = ToCorrectionDomain(SignedSrgbDecodeOfUsable(s), domain, d);
    }
    return result;
}

float3 UsableCarrierToCorrectionDomain(float3 s, uint domain, float d)
{
    float pqLogScale = 0.0;
    if (domain == 3u)
    {
        pqLogScale = PqLogScale(d);
    }
    return UsableCarrierToCorrectionDomainAt(s, domain, d, pqLogScale);
}

// The same of the sanitised carrier value.
float3 CarrierToCorrectionDomain(float3 c, uint domain, float d)
{
    return UsableCarrierToCorrectionDomain(Sanitize(c), domain, d);
}

// The sRGB carrier of one ST 2084 signal e (0..1) relative to diffuse white d: the signed sRGB
// encode of its decode times 10000 / d, with the decode's last pow and the encode's one taken as
// one exp2 of the summed logarithms (the linear value is never negative, and never infinite).
float CarrierOfPqSignal(float e, float logScale)
{
    float p = pow(abs(e), 1.0 / kPqM2);
    float num = max(p - kPqC1, 0.0);
    float result = 0.0;
    if (num > 0.0)
    {
        // log2 of the linear value; above the knee the encode's pow of min(linear, 1), below it
        // the linear segment.
        float l = mad(log2(num / mad(-kPqC3, p, kPqC2)), 1.0 / kPqM1, logScale);
        bool curve = l > log2(0.0031308);
        float v = exp2(curve ? min(l, 0.0) / 2.4 : l);
        result = curve ? mad(1.055, v, -0.055) : 12.92 * v;
    }
    return result;
}

// Correction-domain value back to the sRGB carrier.
float3 CorrectionDomainToCarrier(float3 c, uint domain, float d)
{
    float3 s = Sanitize(c);
    float3 result = s;
    if (domain == 3u)
    {
        float3 q = Saturate3(s);
        float logScale = log2(10000.0 / d);
        result = float3(CarrierOfPqSignal(q.x, logScale), CarrierOfPqSignal(q.y, logScale),
                        CarrierOfPqSignal(q.z, logScale));
    }
    else if (domain != 2u)
    {
        result = SignedSrgbEncode(s);
    }
    return result;
}
