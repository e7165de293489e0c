// Shared by every codec program: the constant block (the 17 fields every program has, then
// QVN_CODEC_EXTRA_CONSTANTS when the program defines it), the binding macros of the two builds
// and the constant block's binding.

// Every codec program is written in the common subset of fxc (cs_5_1) and glslang: constant
// fields as scalars or 8-aligned pairs, finiteness by exponent bits, no reliance on
// min/max/clamp/saturate to remove NaN, guarded pow, unrolled loops (no dynamically indexed local
// arrays) and no signed integer division. QVN_SPIRV (glslang builds only) maps the constant block
// to push constants and types the UAV; the D3D12 build sees the block as the root constants at b0.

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
#ifdef QVN_CODEC_EXTRA_CONSTANTS
    QVN_CODEC_EXTRA_CONSTANTS
#endif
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
