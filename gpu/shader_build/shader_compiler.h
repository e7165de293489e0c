// Run-time compilation of compute programs with the system's HLSL compiler.
//
// ShaderCompiler is one loaded compiler: "d3dcompiler_47.dll" from the system directory only
// (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32), its "D3DCompile", and calls with the fixed
// settings (no macros, no include handler, Flags1 0x48800, Flags2 0). It is opened for one build
// and closed (the module freed) before the caller goes on.
//
// BuildComputeHelperPipeline is the build procedure of the run-time compiled helpers: compile the
// entry points ("cs_5_1") and the root signature from its macro ("rootsig_1_0"), create the root
// signature and one pipeline per entry point, and write the helper's status text on failure.
//
// The compiler seam (tests only): an injected D3DCompile-shaped function used in place of the
// module, or a full path from which a stand-in module is loaded in place of the system one.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

struct ID3D10Blob;
struct ID3D12Device;
struct ID3D12RootSignature;
struct ID3D12PipelineState;

namespace qvn {

constexpr UINT kShaderCompileFlags1 = 0x48800;  // strictness | optimisation level 3 | warnings are errors
constexpr UINT kShaderCompileFlags2 = 0;
constexpr const char kComputeShaderTarget[] = "cs_5_1";
constexpr const char kRootSignatureTarget[] = "rootsig_1_0";
constexpr const wchar_t kShaderCompilerModule[] = L"d3dcompiler_47.dll";
constexpr DWORD kLoadLibrarySearchSystem32 = 0x800;

constexpr HRESULT kAlreadyInitialized = static_cast<HRESULT>(0x800704DF);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
constexpr HRESULT kProcNotFound = static_cast<HRESULT>(0x8007007F);

constexpr const char kLoadCompilerStage[] = "load System32 d3dcompiler_47.dll";
constexpr const char kResolveCompileStage[] = "resolve D3DCompile";

// The standard HRESULT_FROM_WIN32 rule: c > 0 gives (c & 0xFFFF) | 0x80070000; 0 and negative
// values stay.
HRESULT HresultFromWin32(int32_t code);

using D3DCompileFunction = HRESULT(WINAPI*)(const void* source, SIZE_T length, const char* source_name,
                                            const void* defines, void* include, const char* entry_point,
                                            const char* target, UINT flags1, UINT flags2, ID3D10Blob** code,
                                            ID3D10Blob** errors);

struct ShaderCompilerSeam {
  D3DCompileFunction compile = nullptr;     // used directly when set; nothing is loaded
  const wchar_t* module_path = nullptr;     // else, when set, loaded from this full path
};
// Replaces the system compiler for the tests of this process; null restores it. Not thread-safe:
// set it before any compilation starts.
void SetShaderCompilerSeamForTesting(const ShaderCompilerSeam* seam);

// A compiled program or root signature: its own copy of the blob's bytes.
struct CompiledBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  CompiledBytes() = default;
  CompiledBytes(const CompiledBytes&) = delete;
  CompiledBytes& operator=(const CompiledBytes&) = delete;
  CompiledBytes(CompiledBytes&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
  }
  CompiledBytes& operator=(CompiledBytes&& other) noexcept;
  ~CompiledBytes() { Reset(); }
  void Reset();
};

class ShaderCompiler {
 public:
  ShaderCompiler() = default;
  ShaderCompiler(const ShaderCompiler&) = delete;
  ShaderCompiler& operator=(const ShaderCompiler&) = delete;
  ~ShaderCompiler() { Close(); }

  // Loads and resolves the compiler. On failure returns the code and sets *stage to the load or
  // resolve stage text; a missing "D3DCompile" answers the HRESULT of GetLastError, or
  // kProcNotFound when fixed_proc_not_found is set.
  HRESULT Open(bool fixed_proc_not_found, const char** stage);
  // Compiles one entry point for one target. On failure the compiler's messages (up to
  // message_limit characters; none without an error blob) are copied into messages, which holds
  // message_limit + 1 characters, and *message_length is set.
  HRESULT Compile(const char* source, size_t length, const char* source_name, const char* entry_point,
                  const char* target, CompiledBytes* out, char* messages, size_t message_limit,
                  size_t* message_length);
  // Frees the module (nothing for an injected function).
  void Close();

 private:
  HMODULE module_ = nullptr;
  D3DCompileFunction compile_ = nullptr;
};

// "%s failed (0x%08lX)" into a 512-character status text.
void WriteStageFailure(char* status, size_t size, const char* stage, HRESULT code);
// "%s failed (0x%08lX): %.*s" when messages are given (length > 0), else the form above.
void WriteCompileFailure(char* status, size_t size, const char* stage, HRESULT code, const char* messages,
                         size_t length);

// Stage texts and message limits of one helper kind.
struct HelperStageTexts {
  const char* compile_entry[2];       // per entry point
  const char* compile_root_signature;
  const char* create_pipeline[2];     // per entry point
  size_t message_limit;
  bool fixed_proc_not_found;          // "resolve D3DCompile" answers 0x8007007F
};
extern const HelperStageTexts kResampleStageTexts;
extern const HelperStageTexts kMaterialLabStageTexts;
extern const HelperStageTexts kDepthGuideStageTexts;
extern const HelperStageTexts kEnvironmentDetailStageTexts;
extern const HelperStageTexts kCascadeStageTexts;

struct ComputeHelperBuild {
  ID3D12Device* device = nullptr;
  const char* source = nullptr;
  size_t source_length = 0;  // without a terminating zero
  const char* source_name = nullptr;
  const char* entry_points[2] = {nullptr, nullptr};
  size_t entry_count = 0;    // 1 or 2
  const char* root_signature_macro = nullptr;
  const HelperStageTexts* texts = nullptr;
};

struct ComputeHelperPipelines {
  ID3D12RootSignature* root_signature = nullptr;
  ID3D12PipelineState* pipelines[2] = {nullptr, nullptr};
};

// Builds the root signature and one pipeline per entry point into *out (whose members must be
// null). On failure returns the code, writes the status text and leaves *out empty (whatever was
// created is released). The compiler module is loaded for this call only.
HRESULT BuildComputeHelperPipeline(const ComputeHelperBuild& build, char* status, size_t status_size,
                                   ComputeHelperPipelines* out);

// Releases what a build returned and nulls the members.
void ReleaseComputeHelperPipelines(ComputeHelperPipelines* pipelines);

}  // namespace qvn
