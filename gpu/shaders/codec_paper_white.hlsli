// Shared by the encode and the decodes: needs the ExposureCache binding (t3). The effective paper
// white and the legacy HDR carrier taken at it.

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

// The legacy HDR carrier of a linear colour at paper white w: the shoulder and the sRGB encode.
// The encode writes it; the decodes apply it again to their base.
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
