// A C++ reference of the formulas the codec programs implement, written from their definitions
// (transfer functions, gamut compression, the proxy encode and the stable bridge), in 32-bit
// float arithmetic. Shared by the GPU tests and the benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "gpu/codec/codec_constants.h"

namespace qvn::gputest {

struct F3 {
  float x = 0, y = 0, z = 0;
};

float SrgbEncode(float x);
float SrgbDecode(float x);
float PqEncode(float y);  // linear 0..1 (1 = 10000 nits) to the ST 2084 signal
float PqDecode(float e);
F3 Sanitize(F3 c);
// Gamut compression of a linear BT.709 colour into BT.709 (encoding path step 13).
F3 GamutCompress(F3 rgb);
// The chromaticity (l, s) of a linear BT.709 colour and the polygon's ray parameter.
void GamutChromaticity(F3 rgb, float* l, float* s);
bool InsideLocusPolygon(float l, float s);

// The proxy encode over the work extent: `source` is display-extent RGBA (as the program loads
// it), `exposure_word` the first 32-bit word of the exposure cache. Returns RGBA at the work
// extent (before storage quantisation).
std::vector<float> ReferenceEncode(const CodecConstants& k, const std::vector<float>& source, uint32_t exposure_word);

// The stable bridge over the work extent.
std::vector<float> ReferenceBridge(const CodecConstants& k, const std::vector<float>& source,
                                   const std::vector<float>& proxy);

// The proxy decode over the display extent (its design in gpu/shaders/DECODE.md): `neural` at
// NeuralSize, `original` at the display extent, `proxy` at WorkSize, all RGBA as the program
// loads them; the result before the view's storage quantisation.
std::vector<float> ReferenceDecode(const CodecConstants& k, const std::vector<float>& neural,
                                   const std::vector<float>& original, const std::vector<float>& proxy,
                                   uint32_t exposure_word);
// The decode's creative LUT `index` (1 to 4) at full strength.
F3 ReferenceCreativeLut(F3 c, uint32_t index);

}  // namespace qvn::gputest
