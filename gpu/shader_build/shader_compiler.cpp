/*
 * Loads the D3D compiler at run time, compiles up to two compute entry points and a root signature
 * from the same HLSL text, and creates the Direct3D 12 objects from the results.
 * BuildComputeHelperPipeline drives ShaderCompiler through Open, Compile and Close, and
 * CompiledBytes carries the bytecode on after the compiler is gone. A failed build releases what
 * it made and leaves one line in the caller's status text, worded largely by the stage table of
 * the build. The process-wide g_seam can replace the compiler or the module it is loaded from.
 */
#include "gpu/shader_build/shader_compiler.h"

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);

// Not owned: the object must stay alive while it is set. Open reads it without a lock.
const ShaderCompilerSeam* g_seam = nullptr;

void ReleaseBlob(ID3D10Blob* blob) {
  if (blob != nullptr) GuardedInvoke([&] { blob->Release(); });
}

template <typename T>
void ReleaseObject(T** object) {
  if (*object != nullptr) {
    T* held = *object;
    GuardedInvoke([&] { held->Release(); });
    *object = nullptr;
  }
}

// Copies a blob's bytes; false when the blob cannot be read or the copy cannot be allocated.
bool ReadBlob(ID3D10Blob* blob, const uint8_t** data, size_t* size) {
  const void* pointer = nullptr;
  SIZE_T bytes = 0;
  if (!GuardedInvoke([&] {
        pointer = blob->GetBufferPointer();
        bytes = blob->GetBufferSize();
      })) {
    return false;
  }
  *data = static_cast<const uint8_t*>(pointer);
  *size = pointer != nullptr ? bytes : 0;
  return true;
}

}  // namespace

// Keeps the low 16 bits and adds the Win32 facility: 126 becomes 0x8007007E. Zero stays S_OK, and
// negative codes, taken as HRESULTs already, pass unchanged.
HRESULT HresultFromWin32(int32_t code) {
  if (code <= 0) return static_cast<HRESULT>(code);
  return static_cast<HRESULT>((static_cast<uint32_t>(code) & 0xFFFFu) | 0x80070000u);
}

void SetShaderCompilerSeamForTesting(const ShaderCompilerSeam* seam) { g_seam = seam; }

// The self-assignment test is needed because Reset would otherwise delete the bytes about to be
// taken. Emptying other leaves a single owner for the array.
CompiledBytes& CompiledBytes::operator=(CompiledBytes&& other) noexcept {
  if (this != &other) {
    Reset();
    data = other.data;
    size = other.size;
    other.data = nullptr;
    other.size = 0;
  }
  return *this;
}

void CompiledBytes::Reset() {
  delete[] data;
  data = nullptr;
  size = 0;
}

// Leaves the object either ready, with compile_ set, or closed, with stage naming the step that
// failed.
HRESULT ShaderCompiler::Open(bool fixed_proc_not_found, const char** stage) {
  Close();
  *stage = nullptr;
  // A replaced compile function leaves module_ null, so Close has no library to free.
  if (g_seam != nullptr && g_seam->compile != nullptr) {
    compile_ = g_seam->compile;
    return S_OK;
  }
  HMODULE module = nullptr;
  DWORD error = 0;
  GuardedInvoke([&] {
    if (g_seam != nullptr && g_seam->module_path != nullptr) {
      // The altered search path looks for dependencies beside the named module, which needs an
      // absolute path. The other branch limits the search to System32, so a DLL of the same name
      // in the application folder is not picked up.
      module = LoadLibraryExW(g_seam->module_path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    } else {
      module = LoadLibraryExW(kShaderCompilerModule, nullptr, kLoadLibrarySearchSystem32);
    }
    // Read straight after the failed load, before another call can overwrite the thread's last
    // error.
    if (module == nullptr) error = GetLastError();
  });
  if (module == nullptr) {
    *stage = kLoadCompilerStage;
    const HRESULT hr = HresultFromWin32(static_cast<int32_t>(error));
    return hr != S_OK ? hr : kEFail;
  }
  FARPROC proc = nullptr;
  error = 0;
  GuardedInvoke([&] {
    proc = GetProcAddress(module, "D3DCompile");
    if (proc == nullptr) error = GetLastError();
  });
  if (proc == nullptr) {
    GuardedInvoke([&] { FreeLibrary(module); });
    *stage = kResolveCompileStage;
    // With the flag set, a missing export yields one code whatever error the system reported.
    if (fixed_proc_not_found) return kProcNotFound;
    const HRESULT hr = HresultFromWin32(static_cast<int32_t>(error));
    return hr != S_OK ? hr : kProcNotFound;
  }
  module_ = module;
  compile_ = reinterpret_cast<D3DCompileFunction>(reinterpret_cast<void*>(proc));
  return S_OK;
}

// messages, when given, needs room for message_limit characters plus the terminator. Compiler text
// is passed on only when the compile fails; warnings of a successful one are dropped.
HRESULT ShaderCompiler::Compile(const char* source, size_t length, const char* source_name, const char* entry_point,
                                const char* target, CompiledBytes* out, char* messages, size_t message_limit,
                                size_t* message_length) {
  out->Reset();
  *message_length = 0;
  if (messages != nullptr) messages[0] = '\0';
  if (compile_ == nullptr) return kNotReady;
  ID3D10Blob* code = nullptr;
  ID3D10Blob* errors = nullptr;
  HRESULT hr = kEFail;
  const D3DCompileFunction compile = compile_;
  if (!GuardedInvoke([&] {
        hr = compile(source, length, source_name, nullptr, nullptr, entry_point, target, kShaderCompileFlags1,
                     kShaderCompileFlags2, &code, &errors);
      })) {
    hr = kEFail;
  }
  if (SUCCEEDED(hr) && code == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    const uint8_t* text = nullptr;
    size_t size = 0;
    if (errors != nullptr && messages != nullptr && ReadBlob(errors, &text, &size) && size > 0) {
      size_t n = 0;
      // Stops at a terminator, at the blob's end or at the limit. With a limit of 400 and 1000
      // bytes of text, n ends at 400 and the terminator goes to messages[400].
      GuardedInvoke([&] {
        while (n < size && n < message_limit && text[n] != '\0') ++n;
        std::memcpy(messages, text, n);
      });
      messages[n] = '\0';
      *message_length = n;
    }
    ReleaseBlob(code);
    ReleaseBlob(errors);
    return hr;
  }
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  bool copied = false;
  if (ReadBlob(code, &bytes, &size) && size > 0) {
    // The bytes are copied out because the blob belongs to the compiler, whose module is freed
    // before the bytecode is used.
    uint8_t* copy = new (std::nothrow) uint8_t[size];
    if (copy != nullptr && GuardedInvoke([&] { std::memcpy(copy, bytes, size); })) {
      out->data = copy;
      out->size = size;
      copied = true;
    } else {
      delete[] copy;
    }
  }
  ReleaseBlob(code);
  ReleaseBlob(errors);
  // 0x8007000E covers an unreadable or empty blob as well as a failed allocation.
  return copied ? hr : static_cast<HRESULT>(0x8007000E);
}

void ShaderCompiler::Close() {
  if (module_ != nullptr) {
    HMODULE module = module_;
    GuardedInvoke([&] { FreeLibrary(module); });
  }
  module_ = nullptr;
  compile_ = nullptr;
}

void WriteStageFailure(char* status, size_t size, const char* stage, HRESULT code) {
  if (status == nullptr || size == 0) return;
  std::snprintf(status, size, "%s failed (0x%08lX)", stage, static_cast<unsigned long>(static_cast<uint32_t>(code)));
}

void WriteCompileFailure(char* status, size_t size, const char* stage, HRESULT code, const char* messages,
                         size_t length) {
  if (status == nullptr || size == 0) return;
  if (messages == nullptr || length == 0) {
    WriteStageFailure(status, size, stage, code);
    return;
  }
  std::snprintf(status, size, "%s failed (0x%08lX): %.*s", stage,
                static_cast<unsigned long>(static_cast<uint32_t>(code)), static_cast<int>(length), messages);
}

// The two braced pairs are indexed by entry point, so a helper with one program leaves the second
// text null.
const HelperStageTexts kResampleStageTexts = {
    {"compile compute shader", nullptr}, "compile root signature", {"CreateComputePipelineState", nullptr}, 400, false};
const HelperStageTexts kMaterialLabStageTexts = kResampleStageTexts;
const HelperStageTexts kDepthGuideStageTexts = kResampleStageTexts;
const HelperStageTexts kEnvironmentDetailStageTexts = {{"compile condition shader", "compile composite shader"},
                                                       "compile root signature",
                                                       {"create condition PSO", "create composite PSO"},
                                                       400,
                                                       true};
const HelperStageTexts kCascadeStageTexts = {{"compile PrepareExpert", "compile ResolveExpert"},
                                             "compile cascade root signature",
                                             {"create PrepareExpert PSO", "create ResolveExpert PSO"},
                                             380,
                                             true};

// Also serves partly filled sets, as null entries are skipped. The pipelines go before the root
// signature they were created with.
void ReleaseComputeHelperPipelines(ComputeHelperPipelines* pipelines) {
  ReleaseObject(&pipelines->pipelines[1]);
  ReleaseObject(&pipelines->pipelines[0]);
  ReleaseObject(&pipelines->root_signature);
}

// out is written only on success, and the caller then owns the references. build.device and
// build.texts must not be null.
HRESULT BuildComputeHelperPipeline(const ComputeHelperBuild& build, char* status, size_t status_size,
                                   ComputeHelperPipelines* out) {
  const HelperStageTexts& texts = *build.texts;
  constexpr size_t kMaxMessages = 400;
  char messages[kMaxMessages + 1];
  // A table may ask for less than the buffer holds, as the cascade one does with 380, but gets no
  // more than 400.
  const size_t limit = texts.message_limit < kMaxMessages ? texts.message_limit : kMaxMessages;

  ShaderCompiler compiler;
  const char* stage = nullptr;
  HRESULT hr = compiler.Open(texts.fixed_proc_not_found, &stage);
  if (FAILED(hr)) {
    WriteStageFailure(status, status_size, stage, hr);
    return hr;
  }

  // Compile everything first; the module is freed before any device call.
  CompiledBytes programs[2];
  CompiledBytes root_signature;
  // The bound of 2 matches the two program slots, whatever entry_count says.
  for (size_t i = 0; i < build.entry_count && i < 2; ++i) {
    size_t length = 0;
    hr = compiler.Compile(build.source, build.source_length, build.source_name, build.entry_points[i],
                          kComputeShaderTarget, &programs[i], messages, limit, &length);
    if (FAILED(hr)) {
      compiler.Close();
      WriteCompileFailure(status, status_size, texts.compile_entry[i], hr, messages, length);
      return hr;
    }
  }
  size_t length = 0;
  // For a root signature target the entry point argument is the name of the macro that holds its
  // text.
  hr = compiler.Compile(build.source, build.source_length, build.source_name, build.root_signature_macro,
                        kRootSignatureTarget, &root_signature, messages, limit, &length);
  compiler.Close();
  if (FAILED(hr)) {
    WriteCompileFailure(status, status_size, texts.compile_root_signature, hr, messages, length);
    return hr;
  }

  ID3D12Device* device = build.device;
  ComputeHelperPipelines made;
  void* created = nullptr;
  if (!GuardedInvoke([&] {
        hr = device->CreateRootSignature(0, root_signature.data, root_signature.size, IID_ID3D12RootSignature,
                                         &created);
      })) {
    hr = kEFail;
  }
  made.root_signature = static_cast<ID3D12RootSignature*>(created);
  if (FAILED(hr) || made.root_signature == nullptr) {
    ReleaseComputeHelperPipelines(&made);
    if (SUCCEEDED(hr)) hr = kEFail;
    WriteStageFailure(status, status_size, "CreateRootSignature", hr);
    return hr;
  }
  for (size_t i = 0; i < build.entry_count && i < 2; ++i) {
    D3D12_COMPUTE_PIPELINE_STATE_DESC desc{};
    desc.pRootSignature = made.root_signature;
    desc.CS.pShaderBytecode = programs[i].data;
    desc.CS.BytecodeLength = programs[i].size;
    created = nullptr;
    if (!GuardedInvoke([&] { hr = device->CreateComputePipelineState(&desc, IID_ID3D12PipelineState, &created); })) {
      hr = kEFail;
    }
    made.pipelines[i] = static_cast<ID3D12PipelineState*>(created);
    if (FAILED(hr) || made.pipelines[i] == nullptr) {
      // If the second pipeline fails, the first and the root signature go with it, so no
      // half-built set is handed out.
      ReleaseComputeHelperPipelines(&made);
      if (SUCCEEDED(hr)) hr = kEFail;
      WriteStageFailure(status, status_size, texts.create_pipeline[i], hr);
      return hr;
    }
  }
  *out = made;
  return S_OK;
}

}  // namespace qvn
