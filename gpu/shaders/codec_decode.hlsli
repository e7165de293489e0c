// Shared by proxy-decode and the Clean Velm decode: needs Source, Original, Proxy and
// Destination bound as in both.

// Display pixel `pixel` seen in a texture of valid area `size` other than the display extent:
// its first tap along each axis (not clamped) and the weights of the second ones.
void FirstTap(uint2 size, int2 pixel, out int2 b, out float2 w)
{
    float2 p = (float2(pixel) + float2(0.5, 0.5)) * float2(size) / float2(Codec.DisplaySize) - float2(0.5, 0.5);
    float2 f = floor(p);
    b = int2(f);
    w = float2(saturate(p.x - f.x), saturate(p.y - f.y));
}

int2 ClampToArea(int2 q, uint2 size)
{
    int2 limit = int2(size) - int2(1, 1);
    return int2(clamp(q.x, 0, limit.x), clamp(q.y, 0, limit.y));
}

// The same with the two taps along each axis clamped to the area.
void SampleTaps(uint2 size, int2 pixel, out int2 b0, out int2 b1, out float2 w)
{
    int2 b = int2(0, 0);
    FirstTap(size, pixel, b, w);
    b0 = ClampToArea(b, size);
    b1 = ClampToArea(b + int2(1, 1), size);
}

// The bilinear blend of the four taps of `t`, sanitised.
float3 BlendTaps(Texture2D<float4> t, int2 b0, int2 b1, float2 w)
{
    float3 c00 = t.Load(int3(b0.x, b0.y, 0)).xyz;
    float3 c10 = t.Load(int3(b1.x, b0.y, 0)).xyz;
    float3 c01 = t.Load(int3(b0.x, b1.y, 0)).xyz;
    float3 c11 = t.Load(int3(b1.x, b1.y, 0)).xyz;
    float3 top = mad(c10 - c00, w.xxx, c00);
    float3 bottom = mad(c11 - c01, w.xxx, c01);
    return Sanitize(mad(bottom - top, w.yyy, top));
}

bool SameAsDisplay(uint2 size)
{
    return size.x == Codec.DisplaySize.x && size.y == Codec.DisplaySize.y;
}

// A carrier texel of `t` (valid area `size`) seen from display pixel `pixel`: the texel itself
// when the area equals the display extent, else the bilinear blend of the four nearest texels.
float3 SampleCarrier(Texture2D<float4> t, uint2 size, int2 pixel)
{
    float3 result = float3(0.0, 0.0, 0.0);
    if (SameAsDisplay(size))
    {
        int2 limit = int2(size) - int2(1, 1);
        int2 q = int2(clamp(pixel.x, 0, limit.x), clamp(pixel.y, 0, limit.y));
        result = Sanitize(t.Load(int3(q, 0)).xyz);
    }
    else
    {
        int2 b0 = int2(0, 0);
        int2 b1 = int2(0, 0);
        float2 w = float2(0.0, 0.0);
        SampleTaps(size, pixel, b0, b1, w);
        result = BlendTaps(t, b0, b1, w);
    }
    return result;
}

// The neural result and the encoded input seen from display pixel `pixel`: with one set of taps
// for both when their areas are equal (the neural pass filled the work extent).
void SampleResultAndProxy(int2 pixel, out float3 result, out float3 proxy)
{
    uint2 size = Codec.WorkSize;
    if (Codec.NeuralSize.x == size.x && Codec.NeuralSize.y == size.y && !SameAsDisplay(size))
    {
        int2 b0 = int2(0, 0);
        int2 b1 = int2(0, 0);
        float2 w = float2(0.0, 0.0);
        SampleTaps(size, pixel, b0, b1, w);
        result = BlendTaps(Source, b0, b1, w);
        proxy = BlendTaps(Proxy, b0, b1, w);
    }
    else
    {
        result = SampleCarrier(Source, Codec.NeuralSize, pixel);
        proxy = SampleCarrier(Proxy, size, pixel);
    }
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

// The inverse of LegacyHdrCarrier (codec_paper_white.hlsli) up to the shoulder's limit.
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
    return b * rsqrt(mad(-m, m, 1.0));
}

float3 Bt709To2020(float3 c)
{
    return float3(dot(float3(0.627403896, 0.329283039, 0.0433130657), c),
                  dot(float3(0.0690972894, 0.919540395, 0.0113623156), c),
                  dot(float3(0.0163914389, 0.0880133079, 0.895595253), c));
}

// Linear BT.2020 light relative to diffuse white d to the ST 2084 signal (0..1).
float3 LightToPq(float3 wide, float d)
{
    float k = d / 10000.0;
    float3 s = float3(min(max(wide.x, 0.0) * k, 1.0), min(max(wide.y, 0.0) * k, 1.0),
                      min(max(wide.z, 0.0) * k, 1.0));
    return float3(PqEncodeOfNonNegative(s.x), PqEncodeOfNonNegative(s.y), PqEncodeOfNonNegative(s.z));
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
        result = c * (d / 80.0);
    }
    else if (encoding == 4u)
    {
        result = LightToPq(Bt709To2020(c), d);
    }
    return result;
}

// The correction domain back to (bounded) linear, of a usable value (the decodes' base plus a
// change: both usable and small, so their sum is finite).
float3 FromCorrectionDomain(float3 c, uint domain, float d)
{
    float3 result = c;
    if (domain == 2u)
    {
        result = SignedSrgbDecodeOfUsable(c);
    }
    else if (domain == 3u)
    {
        float3 q = Saturate3(c);
        result = float3(PqDecode(q.x), PqDecode(q.y), PqDecode(q.z)) * (10000.0 / d);
    }
    return result;
}

// The game colour of a correction-domain value: the encode's steps undone (the gamut
// compression excepted, which the residual already carries).
// srgb-nonlinear is the sRGB carrier itself: the way back is that of the carrier (domain 2, the
// signed sRGB encode of the signed sRGB decode: the value clamped to -1..1).
float3 DomainToGame(float3 v, uint domain, float d)
{
    uint encoding = Codec.SourceEncoding;
    float3 result = float3(0.0, 0.0, 0.0);
    if (encoding == 2u)
    {
        if (domain == 2u)
        {
            float3 s = Sanitize(v);
            result = float3(clamp(s.x, -1.0, 1.0), clamp(s.y, -1.0, 1.0), clamp(s.z, -1.0, 1.0));
        }
        else
        {
            result = CorrectionDomainToCarrier(v, domain, d);
        }
    }
    else
    {
        result = LinearToGame(UnboundRange(Saturate3(FromCorrectionDomain(v, domain, d))), encoding, d);
    }
    return result;
}

// A bounded value (0..1) into the correction domain: in domain 3 its light is at most
// d / 10000 <= 0.1, so the clamps of ToCorrectionDomain act on nothing there.
float3 BoundedToCorrectionDomain(float3 c, uint domain, float d)
{
    float3 result = float3(0.0, 0.0, 0.0);
    if (domain == 3u)
    {
        float3 s = c * (d / 10000.0);
        result = float3(PqEncodeOfNonNegative(s.x), PqEncodeOfNonNegative(s.y), PqEncodeOfNonNegative(s.z));
    }
    else
    {
        result = ToCorrectionDomain(c, domain, d);
    }
    return result;
}

// The game colour o (sanitised) in the correction domain, and in `game` DomainToGame of that value, taken
// from the way in: the domain's curve and its inverse cancel (within their float rounding), so
// `game` is the game encoding of the bounded linear value with the bounded range undone; for
// srgb-nonlinear, which has no bounded range, that is o itself, clamped to -1..1 (to 0..1 in
// domain 3, which has no negative values).
// srgb-nonlinear goes into the domain as the sRGB carrier does.
// bt2100-pq takes its change in linear light (ApplyChange): `game` is then the bounded value with
// the bounded range undone (linear BT.709) and `light` o's BT.2020 light; elsewhere `light` is 0.
float3 GameToDomain(float3 o, uint domain, float d, out float3 game, out float3 light)
{
    light = float3(0.0, 0.0, 0.0);
    uint encoding = Codec.SourceEncoding;
    float3 s = o;
    float3 result = float3(0.0, 0.0, 0.0);
    if (encoding == 2u)
    {
        float lo = domain == 3u ? 0.0 : -1.0;
        game = float3(clamp(s.x, lo, 1.0), clamp(s.y, lo, 1.0), clamp(s.z, lo, 1.0));
        result = UsableCarrierToCorrectionDomain(s, domain, d);
    }
    else if (encoding == 4u)
    {
        // The light of a saturated ST 2084 colour is finite and at most 10000 / 40.
        light = PqToLight(s, d);
        float3 c = BoundUsableRange(Bt2020To709(light));
        game = UnboundRange(c);
        result = BoundedToCorrectionDomain(c, domain, d);
    }
    else
    {
        float3 c = BoundRange(GameToLinear(s, encoding, d));
        game = LinearToGame(UnboundRange(c), encoding, d);
        result = BoundedToCorrectionDomain(c, domain, d);
    }
    return result;
}

// ---- The residual of the encoding path, resampled in the correction domain ----
// Each texel of the neural result and of the encoded input is taken into the domain by itself
// and the residuals of the taps are blended there (the domain the encode blends in, too). When the
// neural result fills the work extent and that is not the display extent, the group converts
// each texel of its footprint once into a group-shared tile (the residual and the luminance of
// the encoded input's carrier) and blends the taps from there; the tile is used when the largest
// footprint the scale allows fits (decided for the whole dispatch, so that every group takes the
// same side). A stronger downscale, or a neural area smaller than the work extent, converts per
// tap; an area equal to the display extent is read at the pixel.
static const uint kResidualTileTexels = 400u;
groupshared float4 ResidualSampleTile[400];

struct ResidualSampling
{
    float2 scale;   // the sample position's scale and offset (tiled: one multiply-add per axis)
    float2 offset;
    int2 origin;
    int row;
    bool tiled;
};

// The first tap and the weights of display pixel `pixel` in the work extent, from the sampling's
// scale: the same positions as FirstTap within the float rounding of the scale (the blend is
// continuous across a tap, so that rounding moves no value), the same for the footprint and the
// pixels of a group.
void FirstTapScaled(ResidualSampling sampling, int2 pixel, out int2 b, out float2 w)
{
    float2 p = mad(float2(pixel), sampling.scale, sampling.offset);
    float2 f = floor(p);
    b = int2(f);
    w = float2(saturate(p.x - f.x), saturate(p.y - f.y));
}

// The largest footprint along one axis of `steps` + 1 consecutive display pixels: the taps of
// the last lie at most ceil(steps * size / display) beyond those of the first, one more covers
// the float rounding of the sample positions.
uint FootprintSpan(uint display, uint size, uint steps)
{
    return (steps * size + display - 1u) / display + 3u;
}

// `pqLogScale`: PqLogScale(d) in domain 3 (taken once per loop).
float3 NeuralInDomain(int2 q, uint domain, float d, float pqLogScale)
{
    float3 r = Sanitize(Source.Load(int3(ClampToArea(q, Codec.NeuralSize), 0)).xyz);
    return UsableCarrierToCorrectionDomainAt(r, domain, d, pqLogScale);
}

// The encoded input's texel in the domain, and the luminance of its (sanitised) carrier.
float4 ProxyInDomain(int2 q, uint domain, float d, float pqLogScale)
{
    float3 p = Sanitize(Proxy.Load(int3(ClampToArea(q, Codec.WorkSize), 0)).xyz);
    return float4(UsableCarrierToCorrectionDomainAt(p, domain, d, pqLogScale), Luminance709(p));
}

float4 ResidualTexel(int2 q, uint domain, float d, float pqLogScale)
{
    float4 p = ProxyInDomain(q, domain, d, pqLogScale);
    return float4(NeuralInDomain(q, domain, d, pqLogScale) - p.xyz, p.w);
}

float DomainLogScale(uint domain, float d)
{
    float pqLogScale = 0.0;
    if (domain == 3u)
    {
        pqLogScale = PqLogScale(d);
    }
    return pqLogScale;
}

float4 Blend4(float4 c00, float4 c10, float4 c01, float4 c11, float2 w)
{
    float4 top = mad(c10 - c00, w.xxxx, c00);
    float4 bottom = mad(c11 - c01, w.xxxx, c01);
    return mad(bottom - top, w.yyyy, top);
}

// Fills the group's tile for the display pixels `first` to `last` (inclusive, within the display
// extent; `steps` + 1 of them per axis at most) when the dispatch uses it. Every thread of the
// group takes part (`flat` its index); the caller synchronises the group after it.
ResidualSampling FillResidualSampleTile(int2 first, int2 last, uint steps, uint flat, uint domain, float d)
{
    ResidualSampling sampling;
    sampling.scale = float2(0.0, 0.0);
    sampling.offset = float2(0.0, 0.0);
    sampling.origin = int2(0, 0);
    sampling.row = 0;
    sampling.tiled = false;
    uint2 size = Codec.WorkSize;
    if (Codec.SourceEncoding != 0u && Codec.NeuralSize.x == size.x && Codec.NeuralSize.y == size.y &&
        !SameAsDisplay(size))
    {
        sampling.tiled = FootprintSpan(Codec.DisplaySize.x, size.x, steps) *
                             FootprintSpan(Codec.DisplaySize.y, size.y, steps) <= kResidualTileTexels;
    }
    if (sampling.tiled)
    {
        sampling.scale = float2(size) / float2(Codec.DisplaySize);
        sampling.offset = mad(float2(0.5, 0.5), sampling.scale, float2(-0.5, -0.5));
        float2 unused = float2(0.0, 0.0);
        int2 end = int2(0, 0);
        FirstTapScaled(sampling, first, sampling.origin, unused);
        FirstTapScaled(sampling, last, end, unused);
        int2 span = end + int2(2, 2) - sampling.origin;
        sampling.row = span.x;
        float pqLogScale = DomainLogScale(domain, d);
        [loop]
        for (uint slot = flat; slot < uint(span.x * span.y); slot += 256u)
        {
            int2 q = sampling.origin + int2(int(slot % uint(span.x)), int(slot / uint(span.x)));
            ResidualSampleTile[slot] = ResidualTexel(q, domain, d, pqLogScale);
        }
    }
    return sampling;
}

// The residual at display pixel `pixel` and the luminance of the encoded input's carrier there.
float4 ResidualInDomainAt(int2 pixel, ResidualSampling sampling, uint domain, float d)
{
    float4 result = float4(0.0, 0.0, 0.0, 0.0);
    if (SameAsDisplay(Codec.NeuralSize) && SameAsDisplay(Codec.WorkSize))
    {
        result = ResidualTexel(pixel, domain, d, DomainLogScale(domain, d));
    }
    else if (sampling.tiled)
    {
        int2 b = int2(0, 0);
        float2 w = float2(0.0, 0.0);
        FirstTapScaled(sampling, pixel, b, w);
        uint slot = uint((b.y - sampling.origin.y) * sampling.row + (b.x - sampling.origin.x));
        uint row = uint(sampling.row);
        result = Blend4(ResidualSampleTile[slot], ResidualSampleTile[slot + 1u], ResidualSampleTile[slot + row],
                        ResidualSampleTile[slot + row + 1u], w);
    }
    else
    {
        int2 b = int2(0, 0);
        float2 w = float2(0.0, 0.0);
        float s = DomainLogScale(domain, d);
        FirstTap(Codec.NeuralSize, pixel, b, w);
        float4 r = Blend4(float4(NeuralInDomain(b, domain, d, s), 0.0),
                          float4(NeuralInDomain(b + int2(1, 0), domain, d, s), 0.0),
                          float4(NeuralInDomain(b + int2(0, 1), domain, d, s), 0.0),
                          float4(NeuralInDomain(b + int2(1, 1), domain, d, s), 0.0), w);
        FirstTap(Codec.WorkSize, pixel, b, w);
        float4 p = Blend4(ProxyInDomain(b, domain, d, s), ProxyInDomain(b + int2(1, 0), domain, d, s),
                          ProxyInDomain(b + int2(0, 1), domain, d, s), ProxyInDomain(b + int2(1, 1), domain, d, s), w);
        result = float4(r.xyz - p.xyz, p.w);
    }
    return result;
}

// The residual of one display pixel: on the encoding path the difference of the neural result
// and the encoded input in the correction domain (within -2..2: no sanitising needed), on the
// legacy path that of their carriers. `proxyLuminance` gets the luminance of the encoded input's
// carrier.
float3 ResidualAt(int2 pixel, ResidualSampling sampling, uint domain, float d, out float proxyLuminance)
{
    float3 delta = float3(0.0, 0.0, 0.0);
    if (Codec.SourceEncoding != 0u)
    {
        float4 r = ResidualInDomainAt(pixel, sampling, domain, d);
        proxyLuminance = r.w;
        delta = r.xyz;
    }
    else
    {
        float3 r = float3(0.0, 0.0, 0.0);
        float3 p = float3(0.0, 0.0, 0.0);
        SampleResultAndProxy(pixel, r, p);
        proxyLuminance = Luminance709(p);
        delta = Sanitize(r - p);
    }
    return delta;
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
    float3 result = mad(chroma, Codec.ColorStrength.xxx, detail * Codec.TransferStrength);
    if ((flags & 1u) != 0u)
    {
        result = detail * (Codec.TransferStrength * Codec.PreserveNativeToneColorStrength);
    }
    // On the encoding path the residual lies within -2..2 (of the Clean Velm decode within
    // -40..40) and the strengths and tint are bounded: the change is usable.
    if (Codec.SourceEncoding == 0u)
    {
        result = Sanitize(result);
    }
    return result;
}

// The residual's base: the game colour in the residual's domain; in `game` the way back of the
// base (G(base)), computed once for the change to be measured against (bt2100-pq: see
// GameToDomain, with o's light in `light`).
float3 ResidualBase(float3 o, uint domain, float d, float w, out float3 game, out float3 light)
{
    float3 base = o;
    game = o;
    light = float3(0.0, 0.0, 0.0);
    if (Codec.SourceEncoding == 0u)
    {
        if (Codec.HdrMode != 0u)
        {
            base = LegacyHdrCarrier(o, w);
            game = LegacyHdrFromCarrier(base, w);
        }
    }
    else
    {
        base = GameToDomain(o, domain, d, game, light);
    }
    return base;
}

// Applies a transferred change in the residual's domain to the game colour o: o plus the change
// the game encoding sees, so that no change gives o back exactly. `base` and `game` are
// ResidualBase of o (with `light`).
float3 ApplyChange(float3 o, float3 change, float3 base, float3 game, float3 light, uint domain, float d, float w)
{
    float3 result = o;
    if (change.x != 0.0 || change.y != 0.0 || change.z != 0.0)
    {
        if (Codec.SourceEncoding == 0u)
        {
            if (Codec.HdrMode != 0u)
            {
                result = o + (LegacyHdrFromCarrier(base + change, w) - game);
            }
            else
            {
                result = o + change;
            }
        }
        else if (Codec.SourceEncoding == 4u)
        {
            // In linear light: o's light plus the light of the change of the bounded value (its
            // way back, less that of the base), into ST 2084, against o as the curve sees it
            // (saturated). Where no clamp acts this is DomainToGame(base + change) -
            // DomainToGame(base), without the three curves of the latter.
            float3 changed = UnboundRange(Saturate3(FromCorrectionDomain(base + change, domain, d)));
            result = o + (LightToPq(light + Bt709To2020(changed - game), d) - Saturate3(o));
        }
        else
        {
            result = o + (DomainToGame(base + change, domain, d) - game);
        }
    }
    return result;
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
            c = mad(c - float3(y, y, y), saturate((1.0 - y) / (m - y)).xxx, float3(y, y, y));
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
