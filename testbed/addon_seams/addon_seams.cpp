// The testing seams of the add-on, reachable from a game process: linked only into
// quorvane_seams.addon64, the add-on built with two more exports, never into quorvane.addon64.
//
//   QvnSeams_UseCopyProgram      every compute program the add-on compiles becomes the
//                                hand-assembled copy program (Wine's system compiler builds no
//                                compute program); returns 1
//   QvnSeams_UseCopyProgramButSystemTemporalProgram  the same, except that the NR interpolation
//                                program ("neural-frame-interpolation") goes to the system
//                                compiler (Wine's fails it, as it fails every compute program the
//                                add-on compiles); returns 1
//   QvnSeams_SetNeuralFrameFault the neural frame on the resolved output meets the fault
//                                (0 none, 1 no device, 2 encode, 3 decode); returns 1, or 0 when
//                                this build has no neural frame to fault
//   QvnSeams_ExportPreset        the live settings saved as a profile file at the path, and a
//   QvnSeams_LoadPreset          profile file loaded and applied live with the per-game copy, as
//                                the overlay's profile buttons do; the export returns 1 when the
//                                file was written, the load its LiveSettingResult
//   QvnSeams_ReportFrameGenerationPresence  the native Frame Generation presence report with the
//                                control-surface probe, as its callers make it: presence, reason
//                                and evidence bits as bytes 0, 1 and 2 and up
#include <windows.h>
// The RPC headers first: d3d12.h asks for a newer rpcndr.h than mingw's only when it includes it.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/streamline/streamline.h"
#include "gpu/shader_build/shader_compiler.h"
#include "host/presets/presets.h"
#include "testbed/dxbc_copy/copy_program.h"
#if QVN_SEAMS_NEURAL_FRAME_FAULT
#include "ngx/features/resolved_output_frame.h"
#endif

namespace {

// The blob the compile function hands out: its own copy of the program.
class ProgramBlob final : public ID3D10Blob {
 public:
  ProgramBlob(const void* data, size_t size)
      : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  LONG refs_ = 1;
  std::vector<uint8_t> bytes_;
};

std::atomic<bool> g_system_temporal_program{false};

// The system compiler's D3DCompile, loaded once from the system directory and kept loaded (the
// blobs it hands out are its own); null when there is none.
qvn::D3DCompileFunction SystemCompile() {
  static const qvn::D3DCompileFunction compile = [] {
    HMODULE module = LoadLibraryExW(qvn::kShaderCompilerModule, nullptr, qvn::kLoadLibrarySearchSystem32);
    return module != nullptr ? reinterpret_cast<qvn::D3DCompileFunction>(
                                   reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")))
                             : nullptr;
  }();
  return compile;
}

HRESULT WINAPI CompileToCopyProgram(const void* source, SIZE_T length, const char* source_name, const void* defines,
                                    void* include, const char* entry, const char* target, UINT flags1, UINT flags2,
                                    ID3D10Blob** code, ID3D10Blob** errors) {
  if (g_system_temporal_program.load() && source_name != nullptr &&
      std::strcmp(source_name, "neural-frame-interpolation") == 0) {
    const qvn::D3DCompileFunction compile = SystemCompile();
    if (compile == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return compile(source, length, source_name, defines, include, entry, target, flags1, flags2, code, errors);
  }
  if (errors != nullptr) *errors = nullptr;
  if (code == nullptr) return E_POINTER;
  *code = new ProgramBlob(qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize);
  return S_OK;
}

qvn::ShaderCompilerSeam g_seam;

}  // namespace

extern "C" {

int QvnSeams_UseCopyProgram() {
  g_seam.compile = CompileToCopyProgram;
  qvn::SetShaderCompilerSeamForTesting(&g_seam);
  return 1;
}

int QvnSeams_UseCopyProgramButSystemTemporalProgram() {
  g_system_temporal_program.store(true);
  return QvnSeams_UseCopyProgram();
}

int QvnSeams_SetNeuralFrameFault(uint32_t fault) {
#if QVN_SEAMS_NEURAL_FRAME_FAULT
  qvn::SetNeuralFrameFaultForTesting(static_cast<qvn::NeuralFrameFault>(fault));
  return 1;
#else
  (void)fault;
  return 0;
#endif
}

int QvnSeams_ExportPreset(const char* path) { return qvn::ExportPreset(path, nullptr, 0) ? 1 : 0; }

int QvnSeams_LoadPreset(const char* path) { return static_cast<int>(qvn::LoadPreset(path, true)); }

uint32_t QvnSeams_ReportFrameGenerationPresence() {
  const qvn::NativeFrameGenerationPresence p = qvn::ReportNativeFrameGenerationPresence(true);
  return p.presence | (static_cast<uint32_t>(p.reason) << 8) | (p.evidence << 16);
}

}  // extern "C"
