/*
 * Adapts the codec's root-signature blobs and shader sources to plain pointers and sizes, mapping
 * program numbers to the CodecProgram enumeration.
 */
#include "gpu/codec_object/codec_inputs.h"

#include "gpu/codec/codec_root_signatures.h"
#include "gpu/shaders/codec_shader_sources.h"

namespace qvn::codec_inputs {

const uint8_t* CodecRootSignature(size_t* size) {
  // The qvn:: qualifier is needed: unqualified, the name would find this function itself.
  const CodecRootSignatureBlob& blob = qvn::CodecRootSignature();
  *size = blob.size();
  return blob.data();
}

const uint8_t* CleanVelmRootSignature(size_t* size) {
  const CodecRootSignatureBlob& blob = qvn::CleanVelmRootSignature();
  *size = blob.size();
  return blob.data();
}

// Clears source before the number is checked, so an unknown program leaves no stale pointers
// behind.
bool CodecProgramSourceFor(int program, CodecProgramSource* source) {
  *source = {};
  CodecProgram which;
  switch (program) {
    case kProxyEncodeProgram: which = CodecProgram::kProxyEncode; break;
    case kProxyDecodeProgram: which = CodecProgram::kProxyDecode; break;
    case kCleanVelmDecodeProgram: which = CodecProgram::kCleanVelmDecode; break;
    case kStableBridgeProgram: which = CodecProgram::kStableBridge; break;
    default: return false;  // a program the codec object does not carry
  }
  const CodecShaderSource& s = GetCodecShaderSource(which);
  *source = {s.text, s.length, s.name, s.entry_point, s.container, s.container_size};
  // A pointer with a zero length counts as absent.
  return (s.text != nullptr && s.length > 0) || (s.container != nullptr && s.container_size > 0);
}

}  // namespace qvn::codec_inputs
