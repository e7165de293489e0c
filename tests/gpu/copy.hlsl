// The benchmark's reference: a plain copy of a texture into an FP16 UAV, one thread per texel in
// the codec's 16 x 16 groups.
struct CopyConstantsBlock
{
    uint2 Size;
};
[[vk::push_constant]] cbuffer CopyConstants
{
    CopyConstantsBlock Copy;
};

Texture2D<float4> Source : register(t0);
[[spv::format_rgba16f]] RWTexture2D<float4> Destination : register(u0);

[numthreads(16, 16, 1)]
void CopyTexture(uint3 id : SV_DispatchThreadID)
{
    if (id.x >= Copy.Size.x || id.y >= Copy.Size.y)
    {
        return;
    }
    Destination[id.xy] = Source.Load(int3(id.xy, 0));
}
