// The transfer curves of the codec programs over a texture of inputs: per texel x (red), the
// ST 2084 encode and decode of x, the sRGB carrier of the signal x and the signal of the carrier
// x (both relative to the constant block's diffuse white), for the exhaustive curve test.

#include "codec_prelude.hlsli"

Texture2D<float4> Source : register(t0);
[[spv::format_rgba32f]] RWTexture2D<float4> Destination : register(u0);

#include "codec_common.hlsli"

[numthreads(16, 16, 1)]
void PqCurves(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Codec.DisplaySize.x || id.y >= Codec.DisplaySize.y)
    {
        return;
    }
    float x = Source.Load(int3(id.xy, 0)).x;
    float d = DiffuseWhite();
    Destination[id.xy] = float4(PqEncode(x), PqDecode(x), CarrierOfPqSignal(x, log2(10000.0 / d)),
                                PqSignalOfCarrier(x, kPqM1 * log2(d / 10000.0)));
}
