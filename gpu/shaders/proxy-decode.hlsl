// proxy-decode: working FP16 result (Output) -> game colour (Decoded).
// One thread per display-extent pixel; Source t0, Original t1, Proxy t2, ExposureCache t3,
// Destination u0 in the game's view format. The design of the decode is in DECODE.md.
//
// Common subset of fxc (cs_5_1) and glslang: constant fields as scalars or 8-aligned pairs,
// finiteness by exponent bits, no reliance on min/max/clamp/saturate to remove NaN, guarded pow.
// QVN_SPIRV (glslang builds only) maps the constant block to push constants and types the UAV;
// the D3D12 build sees the block as the root constants at b0.

// ---- Shared with every codec program: constants, bindings helpers, transfer functions ----

struct CodecConstantsBlock
{
    uint2 DisplaySize;
    uint2 WorkSize;
    uint HdrMode;
    float PaperWhiteScale;
    float TransferStrength;
    float ColorStrength;
    uint2 NeuralSize;
    uint PreserveNativeToneColor;
    uint ExposureFormat;
    float PreExposure;
    float PreserveNativeToneColorStrength;
    uint SourceEncoding;
    float DiffuseWhiteNits;
    uint CorrectionDomain;
};

#ifdef QVN_SPIRV
#define QVN_PUSH_CONSTANTS [[vk::push_constant]]
#define QVN_CONSTANT_REGISTER
#define QVN_FORMAT_RGBA16F [[spv::format_rgba16f]]
#ifndef QVN_DESTINATION_FORMAT
#define QVN_DESTINATION_FORMAT QVN_FORMAT_RGBA16F
#endif
#else
#define QVN_PUSH_CONSTANTS
#define QVN_CONSTANT_REGISTER : register(b0)
#define QVN_FORMAT_RGBA16F
#define QVN_DESTINATION_FORMAT
#endif

QVN_PUSH_CONSTANTS cbuffer CodecConstants QVN_CONSTANT_REGISTER
{
    CodecConstantsBlock Codec;
};


// ---- decode: shared by proxy-decode and the Clean Velm decode ----

Texture2D<float4> Source : register(t0);
Texture2D<float4> Original : register(t1);
Texture2D<float4> Proxy : register(t2);
ByteAddressBuffer ExposureCache : register(t3);
QVN_DESTINATION_FORMAT RWTexture2D<float4> Destination : register(u0);

static const float kHalfMax = 65504.0;

// Finite by the exponent bits (min, max and saturate do not remove NaN the same way everywhere).
bool IsFiniteValue(float x)
{
    return (asuint(x) & 0x7F800000u) != 0x7F800000u;
}

bool IsUsable(float x)
{
    return IsFiniteValue(x) && abs(x) <= kHalfMax;
}

bool IsUsable3(float3 c)
{
    return IsUsable(c.x) && IsUsable(c.y) && IsUsable(c.z);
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

float SafePow(float x, float e)
{
    return pow(max(x, 0.0), e);
}

float SrgbEncode(float x)
{
    float result = 12.92 * x;
    if (x > 0.0031308)
    {
        result = 1.055 * SafePow(x, 1.0 / 2.4) - 0.055;
    }
    return result;
}

float SrgbDecode(float x)
{
    float result = x / 12.92;
    if (x > 0.04045)
    {
        result = SafePow((x + 0.055) / 1.055, 2.4);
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

// sign(x) * sRGB-decode(min(|x|, 1)) per channel, of the sanitised colour.
float3 SignedSrgbDecode(float3 c)
{
    float3 s = Sanitize(c);
    return float3(SignOf(s.x) * SrgbDecode(min(abs(s.x), 1.0)),
                  SignOf(s.y) * SrgbDecode(min(abs(s.y), 1.0)),
                  SignOf(s.z) * SrgbDecode(min(abs(s.z), 1.0)));
}

static const float kPqM1 = 0.1593017578125;
static const float kPqM2 = 78.84375;
static const float kPqC1 = 0.8359375;
static const float kPqC2 = 18.8515625;
static const float kPqC3 = 18.6875;

// SMPTE ST 2084: linear 0..1 (1 = 10000 nits) to the signal 0..1, and back.
float PqEncode(float y)
{
    float p = SafePow(y, kPqM1);
    return SafePow((kPqC1 + kPqC2 * p) / (1.0 + kPqC3 * p), kPqM2);
}

float PqDecode(float e)
{
    float p = SafePow(e, 1.0 / kPqM2);
    float num = max(p - kPqC1, 0.0);
    float den = kPqC2 - kPqC3 * p;
    return SafePow(num / den, 1.0 / kPqM1);
}

float3 Saturate3(float3 c)
{
    return float3(saturate(c.x), saturate(c.y), saturate(c.z));
}

float Luminance709(float3 c)
{
    return 0.212639004 * c.x + 0.715169013 * c.y + 0.0721919984 * c.z;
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

// ---- Gamut compression into BT.709 ----

static const float2 kGamutCentre = float2(0.698328137, 0.0204761326);
static const float3 kGamutScale = float3(3.60487914, 2.12712455, 0.356590122);
static const float3 kGamutLines[7] =
{
    float3(-0.043889001, -0.00680699991, 0.00650352472),
    float3(-0.00782100018, -0.00856400002, 0.00104900496),
    float3(-0.000604000001, -0.0079420004, 0.000207697041),
    float3(0.0, -0.0808349997, 0.00165556651),
    float3(0.953597009, 0.307020009, 0.252472341),
    float3(-0.0609689988, 0.0197519995, 0.0241967347),
    float3(-0.106895, 0.00403500022, 0.0199621227)
};

float3 ConeResponses(float3 rgb)
{
    float3 xyz = float3(dot(float3(0.412390798, 0.357584327, 0.180480793), rgb),
                        dot(float3(0.212639004, 0.715168655, 0.0721923187), rgb),
                        dot(float3(0.0193308182, 0.119194783, 0.950532138), rgb));
    float3 n = float3(dot(float3(0.267050296, 0.847199023, -0.0347041674), xyz),
                      dot(float3(-0.387068838, 1.16542995, 0.103022866), xyz),
                      dot(float3(0.0267277937, -0.0272913165, 0.533326745), xyz));
    float3 lms = n * kGamutScale;
    return float3(max(lms.x, 0.0), max(lms.y, 0.0), max(lms.z, 0.0));
}

float3 ConeResponsesToRgb(float3 lms)
{
    float3 n = lms / kGamutScale;
    float3 xyz = float3(dot(float3(1.81146288, -1.30814934, 0.370569438), n),
                        dot(float3(0.606912374, 0.41590628, -0.0408482589), n),
                        dot(float3(-0.0597250536, 0.0868408978, 1.85436189), n));
    return float3(dot(float3(3.2409699, -1.5373832, -0.498610765), xyz),
                  dot(float3(-0.969243646, 1.8759675, 0.0415550582), xyz),
                  dot(float3(0.0556300804, -0.203976959, 1.05697155), xyz));
}

float2 Chromaticity(float3 lms)
{
    float y = lms.x + lms.y;
    float2 ch = float2(0.0, 0.0);
    if (y != 0.0)
    {
        ch = float2(lms.x / y, lms.z / y);
    }
    return ch;
}

// Ray parameter at which centre + t * delta leaves the locus polygon (1e20 when it never does).
float PolygonParameter(float2 delta)
{
    float t = 1e20;
    for (int i = 0; i < 7; ++i)
    {
        float nd = dot(kGamutLines[i].xy, delta);
        if (nd > 1e-8)
        {
            t = min(t, kGamutLines[i].z / nd);
        }
    }
    return t;
}

float Cross2(float2 a, float2 b)
{
    return a.x * b.y - a.y * b.x;
}

// Smallest t >= 0 at which centre + t * delta crosses an edge of the BT.709 triangle inside the
// edge; `found` tells whether any edge was crossed.
float TriangleParameter(float2 delta, out bool found)
{
    float2 p[3];
    p[0] = Chromaticity(ConeResponses(float3(1.0, 0.0, 0.0)));
    p[1] = Chromaticity(ConeResponses(float3(0.0, 1.0, 0.0)));
    p[2] = Chromaticity(ConeResponses(float3(0.0, 0.0, 1.0)));
    float best = 1e20;
    found = false;
    for (int i = 0; i < 3; ++i)
    {
        float2 a = p[i];
        float2 e = p[(i + 1) % 3] - a;
        float den = Cross2(delta, e);
        if (den != 0.0)
        {
            float2 w = a - kGamutCentre;
            float t = Cross2(w, e) / den;
            float u = Cross2(w, delta) / den;
            if (t >= 0.0 && u >= 0.0 && u <= 1.0)
            {
                best = min(best, t);
                found = true;
            }
        }
    }
    return best;
}

float3 GamutCompress(float3 rgb)
{
    float3 lms = ConeResponses(rgb);
    float y = lms.x + lms.y;
    float2 delta = Chromaticity(lms) - kGamutCentre;
    if (y > 1e-20 && dot(delta, delta) > 1e-14)
    {
        // Clip to the locus polygon.
        delta = delta * saturate(PolygonParameter(delta));
        float2 moved = delta;
        if (dot(delta, delta) > 1e-14)
        {
            bool found = false;
            float a = TriangleParameter(delta, found);
            float b = max(PolygonParameter(delta), 0.0);
            if (!found)
            {
                a = b;
            }
            float ap = min(a, b);
            float f = min(1.0, ap * b / sqrt(max(ap * ap * b * b + b * b - ap * ap, 1e-20)));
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
        result = c * 80.0 / d;
    }
    else if (encoding == 4u)
    {
        float3 s = Saturate3(c);
        float3 lin = float3(PqDecode(s.x), PqDecode(s.y), PqDecode(s.z)) * (10000.0 / d);
        result = Bt2020To709(lin);
    }
    return result;
}

// The bounded range: c / sqrt(1 + m^2), saturated.
float3 BoundRange(float3 c)
{
    float3 s = Sanitize(c);
    float m = MaxMagnitude(s);
    return Saturate3(s / sqrt(1.0 + m * m));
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
        float3 s = float3(min(max(c.x, 0.0) * d / 10000.0, 1.0), min(max(c.y, 0.0) * d / 10000.0, 1.0),
                          min(max(c.z, 0.0) * d / 10000.0, 1.0));
        result = float3(min(PqEncode(s.x), 1.0), min(PqEncode(s.y), 1.0), min(PqEncode(s.z), 1.0));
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
        float3 lin = float3(PqDecode(q.x), PqDecode(q.y), PqDecode(q.z)) * (10000.0 / d);
        result = SignedSrgbEncode(lin);
    }
    else if (domain != 2u)
    {
        result = SignedSrgbEncode(s);
    }
    return result;
}

// Effective paper white: follows a captured 1x1 exposure texel in HDR, else the fixed scale.
float EffectivePaperWhite()
{
    float w = Codec.PaperWhiteScale;
    if (Codec.HdrMode != 0u && Codec.ExposureFormat != 0u)
    {
        uint word = ExposureCache.Load(0);
        float e = 0.0;
        uint kind = Codec.ExposureFormat;
        if (kind == 1u)
        {
            e = asfloat(word);
        }
        else if (kind == 2u)
        {
            e = f16tof32(word & 0xFFFFu);
        }
        else if (kind == 3u)
        {
            e = float(word & 0xFFFFu) / 65535.0;
        }
        else if (kind == 4u)
        {
            e = max(float(asint(word << 16) >> 16) / 32767.0, -1.0);
        }
        else if (kind == 5u)
        {
            e = float(word & 0xFFu) / 255.0;
        }
        else if (kind == 6u)
        {
            e = max(float(asint(word << 24) >> 24) / 127.0, -1.0);
        }
        float pre = Codec.PreExposure;
        if (IsFiniteValue(e) && e > 0.0 && e <= kHalfMax && IsFiniteValue(pre) && pre > 0.0 && pre <= kHalfMax)
        {
            w = clamp(Codec.PaperWhiteScale * pre / e, 0.01, 4096.0);
        }
    }
    return w;
}


// A carrier texel of `t` (valid area `size`) seen from display pixel `pixel`: the texel itself
// when the area equals the display extent, else the bilinear blend of the four nearest texels.
float3 SampleCarrier(Texture2D<float4> t, uint2 size, int2 pixel)
{
    int2 limit = int2(size) - int2(1, 1);
    float3 result = float3(0.0, 0.0, 0.0);
    if (size.x == Codec.DisplaySize.x && size.y == Codec.DisplaySize.y)
    {
        int2 q = int2(clamp(pixel.x, 0, limit.x), clamp(pixel.y, 0, limit.y));
        result = t.Load(int3(q, 0)).xyz;
    }
    else
    {
        float2 p = (float2(pixel) + float2(0.5, 0.5)) * float2(size) / float2(Codec.DisplaySize) - float2(0.5, 0.5);
        float2 f = floor(p);
        int2 b = int2(f);
        float2 w = float2(saturate(p.x - f.x), saturate(p.y - f.y));
        int2 b0 = int2(clamp(b.x, 0, limit.x), clamp(b.y, 0, limit.y));
        int2 b1 = int2(clamp(b.x + 1, 0, limit.x), clamp(b.y + 1, 0, limit.y));
        float3 c00 = t.Load(int3(b0.x, b0.y, 0)).xyz;
        float3 c10 = t.Load(int3(b1.x, b0.y, 0)).xyz;
        float3 c01 = t.Load(int3(b0.x, b1.y, 0)).xyz;
        float3 c11 = t.Load(int3(b1.x, b1.y, 0)).xyz;
        float3 top = c00 + (c10 - c00) * w.x;
        float3 bottom = c01 + (c11 - c01) * w.x;
        result = top + (bottom - top) * w.y;
    }
    return Sanitize(result);
}

uint DecodeDomain()
{
    uint domain = Codec.CorrectionDomain;
    if (domain < 1u || domain > 3u)
    {
        domain = 1u;
    }
    return domain;
}

// The legacy HDR carrier of a linear colour (the encode's shoulder and sRGB encode).
float3 LegacyHdrCarrier(float3 colour, float w)
{
    float3 c = Sanitize(float3(max(colour.x, 0.0), max(colour.y, 0.0), max(colour.z, 0.0)) / max(w, 0.000001));
    float y = Luminance709(c);
    float k = 1.0;
    if (y > 0.75)
    {
        k = (0.75 + 0.25 * (1.0 - exp(-4.0 * (y - 0.75)))) / max(y, 0.000001);
    }
    float m = MaxChannel(k * c);
    if (m > 1.0)
    {
        k = k / m;
    }
    float3 s = Saturate3(Sanitize(k * c));
    return float3(SrgbEncode(s.x), SrgbEncode(s.y), SrgbEncode(s.z));
}

// Its inverse up to the shoulder's limit.
float3 LegacyHdrFromCarrier(float3 carrier, float w)
{
    float3 s = Saturate3(Sanitize(carrier));
    float3 b = float3(SrgbDecode(s.x), SrgbDecode(s.y), SrgbDecode(s.z));
    float y = Luminance709(b);
    float k = 1.0;
    if (y > 0.75)
    {
        float u = min((y - 0.75) / 0.25, 0.9990234375);
        float unshouldered = 0.75 - log(1.0 - u) / 4.0;
        k = unshouldered / y;
    }
    return b * k * max(w, 0.000001);
}

// Bounded linear value back to linear: the inverse of c / sqrt(1 + m^2).
float3 UnboundRange(float3 b)
{
    float m = min(MaxMagnitude(b), 0.99975586);
    return b / sqrt(1.0 - m * m);
}

// Linear BT.709 relative to diffuse white back to the game encoding.
float3 LinearToGame(float3 c, uint encoding, float d)
{
    float3 result = c;
    if (encoding == 1u)
    {
        result = c * (d / 100.0);
    }
    else if (encoding == 2u || encoding == 5u)
    {
        result = SignedSrgbEncode(c);
    }
    else if (encoding == 3u)
    {
        result = c * d / 80.0;
    }
    else if (encoding == 4u)
    {
        float3 wide = float3(dot(float3(0.627403896, 0.329283039, 0.0433130657), c),
                             dot(float3(0.0690972894, 0.919540395, 0.0113623156), c),
                             dot(float3(0.0163914389, 0.0880133079, 0.895595253), c));
        float3 s = float3(min(max(wide.x, 0.0) * d / 10000.0, 1.0), min(max(wide.y, 0.0) * d / 10000.0, 1.0),
                          min(max(wide.z, 0.0) * d / 10000.0, 1.0));
        result = float3(PqEncode(s.x), PqEncode(s.y), PqEncode(s.z));
    }
    return result;
}

// The correction domain back to (bounded) linear.
float3 FromCorrectionDomain(float3 c, uint domain, float d)
{
    float3 result = c;
    if (domain == 2u)
    {
        result = SignedSrgbDecode(c);
    }
    else if (domain == 3u)
    {
        float3 q = Saturate3(Sanitize(c));
        result = float3(PqDecode(q.x), PqDecode(q.y), PqDecode(q.z)) * (10000.0 / d);
    }
    return result;
}

// The game colour of a correction-domain value: the encode's steps undone (the gamut
// compression excepted, which the residual already carries).
float3 DomainToGame(float3 v, uint domain, float d)
{
    float3 b = FromCorrectionDomain(v, domain, d);
    uint encoding = Codec.SourceEncoding;
    if (encoding != 2u)
    {
        b = UnboundRange(Saturate3(b));
    }
    return LinearToGame(b, encoding, d);
}

float3 GameToDomain(float3 o, uint domain, float d)
{
    float3 c = GameToLinear(Sanitize(o), Codec.SourceEncoding, d);
    if (Codec.SourceEncoding != 2u)
    {
        c = BoundRange(c);
    }
    return ToCorrectionDomain(c, domain, d);
}

// The neural result and the encoded input of one display pixel, in the domain the residual is
// taken in: the correction domain on the encoding path, the carrier itself on the legacy path.
float3 ResidualAt(int2 pixel, uint domain, float d)
{
    float3 r = SampleCarrier(Source, Codec.NeuralSize, pixel);
    float3 p = SampleCarrier(Proxy, Codec.WorkSize, pixel);
    float3 delta = r - p;
    if (Codec.SourceEncoding != 0u)
    {
        delta = ToCorrectionDomain(SignedSrgbDecode(r), domain, d) - ToCorrectionDomain(SignedSrgbDecode(p), domain, d);
    }
    return Sanitize(delta);
}

// The part of the residual handed to the game colour: luminance as detail (TransferStrength),
// the rest as colour (ColorStrength); detail only with the preserve flag. The coupling lets the
// detail carry the pixel's own tint instead of grey.
float3 TransferResidual(float3 delta, float3 base)
{
    uint flags = Codec.PreserveNativeToneColor;
    float dy = Luminance709(delta);
    float3 luma = float3(dy, dy, dy);
    float3 chroma = delta - luma;
    uint coupling = (flags >> 3) & 31u;
    float3 detail = luma;
    if (coupling >= 10u)
    {
        float couple = saturate(float(coupling) / 30.0);
        float by = Luminance709(base);
        float3 tint = float3(1.0, 1.0, 1.0);
        if (by > 0.0001)
        {
            tint = float3(clamp(base.x / by, 0.0, 4.0), clamp(base.y / by, 0.0, 4.0), clamp(base.z / by, 0.0, 4.0));
        }
        detail = luma * (float3(1.0, 1.0, 1.0) + (tint - float3(1.0, 1.0, 1.0)) * couple);
    }
    float3 result = detail * Codec.TransferStrength + chroma * Codec.ColorStrength;
    if ((flags & 1u) != 0u)
    {
        result = detail * (Codec.TransferStrength * Codec.PreserveNativeToneColorStrength);
    }
    return Sanitize(result);
}

// Applies a transferred change in the residual's domain to the game colour o: o plus the change
// the game encoding sees, so that no change gives o back exactly.
float3 ApplyChange(float3 o, float3 change, uint domain, float d, float w)
{
    float3 result = o;
    if (change.x != 0.0 || change.y != 0.0 || change.z != 0.0)
    {
        if (Codec.SourceEncoding == 0u)
        {
            if (Codec.HdrMode != 0u)
            {
                float3 base = LegacyHdrCarrier(o, w);
                result = o + (LegacyHdrFromCarrier(base + change, w) - LegacyHdrFromCarrier(base, w));
            }
            else
            {
                result = o + change;
            }
        }
        else
        {
            float3 base = GameToDomain(o, domain, d);
            result = o + (DomainToGame(base + change, domain, d) - DomainToGame(base, domain, d));
        }
    }
    return result;
}

// The residual's base: the game colour in the residual's domain.
float3 ResidualBase(float3 o, uint domain, float d, float w)
{
    float3 base = o;
    if (Codec.SourceEncoding == 0u)
    {
        if (Codec.HdrMode != 0u)
        {
            base = LegacyHdrCarrier(o, w);
        }
    }
    else
    {
        base = GameToDomain(o, domain, d);
    }
    return base;
}

float3 CreativeLut(float3 c, uint index)
{
    float3 result = c;
    if (index == 1u)
    {
        result = c * float3(1.06, 1.0, 0.9);
    }
    else if (index == 2u)
    {
        result = c * float3(0.92, 1.0, 1.08);
    }
    else if (index == 3u)
    {
        float y = Luminance709(c);
        result = c + (float3(y, y, y) - c) * 0.35;
    }
    else if (index == 4u)
    {
        float t = saturate(Luminance709(c));
        result = c * (float3(0.94, 1.0, 1.06) + (float3(1.06, 1.0, 0.94) - float3(0.94, 1.0, 1.06)) * t);
    }
    return result;
}

// The output stage: creative LUT, sanitise, range of the view class, alpha of Original.
float4 DecodeOutput(float3 colour, float alpha)
{
    uint flags = Codec.PreserveNativeToneColor;
    uint lut = (flags >> 8) & 7u;
    uint lutStrength = flags >> 16;
    float3 c = colour;
    if (lut >= 1u && lut <= 4u && lutStrength != 0u)
    {
        float s = float(lutStrength) / 65535.0;
        c = c + (CreativeLut(c, lut) - c) * s;
    }
    c = Sanitize(c);
    if ((flags & 2u) != 0u)
    {
        c = float3(max(c.x, 0.0), max(c.y, 0.0), max(c.z, 0.0));
        float m = MaxChannel(c);
        float y = Luminance709(c);
        if (m > 1.0 && y >= 0.0 && y < 1.0 && y < m - 1.0 / 65536.0)
        {
            c = float3(y, y, y) + (c - float3(y, y, y)) * saturate((1.0 - y) / (m - y));
        }
        c = Saturate3(c);
    }
    else if ((flags & 4u) != 0u)
    {
        c = float3(clamp(c.x, -1.0, 1.0), clamp(c.y, -1.0, 1.0), clamp(c.z, -1.0, 1.0));
    }
    else
    {
        c = float3(clamp(c.x, -kHalfMax, kHalfMax), clamp(c.y, -kHalfMax, kHalfMax), clamp(c.z, -kHalfMax, kHalfMax));
    }
    return float4(c, alpha);
}

[numthreads(16, 16, 1)]
void ProxyDecode(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Codec.DisplaySize.x || id.y >= Codec.DisplaySize.y)
    {
        return;
    }
    int2 pixel = int2(id.xy);
    float4 original = Original.Load(int3(pixel, 0));
    float3 o = Sanitize(original.xyz);
    uint domain = DecodeDomain();
    float d = DiffuseWhite();
    float w = EffectivePaperWhite();
    float3 base = ResidualBase(o, domain, d, w);
    float3 change = TransferResidual(ResidualAt(pixel, domain, d), base);
    Destination[id.xy] = DecodeOutput(ApplyChange(o, change, domain, d, w), original.w);
}
