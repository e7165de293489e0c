/*
 * Builds the codec's compute programs on first request, from a precompiled container or with the
 * compiler, and keeps bytes, result and status text in process-wide globals. Encode and decode
 * share one outcome, while the other two programs each have a LazyProgram record of their own.
 * Each public function takes the same exclusive lock for its whole work, so concurrent first
 * requests compile once and the others wait. Returned pointers refer to the globals and stay
 * usable after the unlock because only a reset changes a recorded outcome.
 */
#include "gpu/codec_object/codec_programs.h"

#include <cstring>
#include <new>

#include "gpu/codec_object/codec_inputs.h"
#include "gpu/shader_build/shader_compiler.h"

namespace qvn {

namespace {

// Guards the globals below and both lazy records. The internal helpers that touch them do not
// lock, so their caller must hold it.
SRWLOCK g_programs_lock = SRWLOCK_INIT;
bool g_attempted = false;
HRESULT g_result = S_OK;
CompiledBytes g_programs[2];
char g_failure[512];
// The encode and decode pair adds one and each lazy program adds one, failed attempts included: 3
// once all have been requested.
uint32_t g_attempts = 0;
// A program compiled on its first request only (the Clean Velm decode, the stable bridge).
struct LazyProgram {
  int program;
  const char* compile_stage;
  bool attempted;
  HRESULT result;
  CompiledBytes bytes;
  char failure[512];
};
LazyProgram g_clean_velm = {codec_inputs::kCleanVelmDecodeProgram, kCompileCleanVelmStage, false, S_OK, {}, {}};
LazyProgram g_stable_bridge = {codec_inputs::kStableBridgeProgram, kCompileStableBridgeStage, false, S_OK, {}, {}};

// One program from its container or the compiler; the failure's status text into `failure`.
HRESULT CompileProgram(const codec_inputs::CodecProgramSource& source, const char* compile_stage,
                       CompiledBytes* out, char* failure, size_t failure_size) {
  // A container wins over the source text. Its bytes are copied into a new array, so out has
  // storage of its own that Reset can drop.
  if (source.container != nullptr) {
    out->data = new (std::nothrow) uint8_t[source.container_size];
    if (out->data == nullptr) {
      WriteStageFailure(failure, failure_size, kCodecSourcesStage, E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
    std::memcpy(out->data, source.container, source.container_size);
    out->size = source.container_size;
    return S_OK;
  }
  ShaderCompiler compiler;
  const char* stage = nullptr;
  HRESULT hr = compiler.Open(false, &stage);
  if (FAILED(hr)) {
    WriteStageFailure(failure, failure_size, stage, hr);
    return hr;
  }
  char messages[401];
  size_t length = 0;
  hr = compiler.Compile(source.text, source.length, source.name, source.entry, kComputeShaderTarget, out, messages,
                        400, &length);
  compiler.Close();
  if (FAILED(hr)) {
    // Drops anything the failed compilation left, so a failure goes with empty bytes.
    out->Reset();
    WriteCompileFailure(failure, failure_size, compile_stage, hr, messages, length);
  }
  return hr;
}

// Runs under the lock taken by AcquireLazyProgram. The attempted flag is set first, so an early
// return for a missing source is remembered too and later calls do not try again.
void CompileLazyOnce(LazyProgram* p) {
  p->attempted = true;
  ++g_attempts;
  p->failure[0] = '\0';
  codec_inputs::CodecProgramSource source;
  if (!codec_inputs::CodecProgramSourceFor(p->program, &source)) {
    p->result = static_cast<HRESULT>(0x80070002);  // no source in this tree
    WriteStageFailure(p->failure, sizeof(p->failure), kCodecSourcesStage, p->result);
    return;
  }
  p->result = CompileProgram(source, p->compile_stage, &p->bytes, p->failure, sizeof(p->failure));
}

// On success the status pointer refers to an empty string, since the text is cleared before the
// attempt and written only on failure.
HRESULT AcquireLazyProgram(LazyProgram* p, CodecProgramBytes* out, const char** failure_status) {
  AcquireSRWLockExclusive(&g_programs_lock);
  if (!p->attempted) CompileLazyOnce(p);
  const HRESULT hr = p->result;
  *out = {p->bytes.data, p->bytes.size};
  *failure_status = p->failure;
  ReleaseSRWLockExclusive(&g_programs_lock);
  return hr;
}

// The caller holds the lock. Pointers handed out by an earlier acquire must no longer be in use,
// because the bytes behind them go away here.
void ForgetLazyProgram(LazyProgram* p) {
  p->attempted = false;
  p->result = S_OK;
  p->bytes.Reset();
  p->failure[0] = '\0';
}

void CompileOnce() {
  g_attempted = true;
  ++g_attempts;
  g_failure[0] = '\0';
  codec_inputs::CodecProgramSource sources[2];
  // Both sources are fetched before any compilation, so a missing decode source costs no compiler
  // start. Index 0 is encode and 1 is decode, which the order of g_programs and of out in
  // AcquireCodecPrograms relies on.
  for (int i = 0; i < 2; ++i) {
    if (!codec_inputs::CodecProgramSourceFor(i, &sources[i])) {
      g_result = static_cast<HRESULT>(0x80070002);  // no source in this tree
      WriteStageFailure(g_failure, sizeof(g_failure), kCodecSourcesStage, g_result);
      return;
    }
  }
  // A module with precompiled containers needs no compiler.
  if (sources[0].container != nullptr && sources[1].container != nullptr) {
    g_result = S_OK;
    for (int i = 0; i < 2; ++i) {
      g_programs[i].data = new (std::nothrow) uint8_t[sources[i].container_size];
      if (g_programs[i].data == nullptr) {
        g_result = E_OUTOFMEMORY;
        WriteStageFailure(g_failure, sizeof(g_failure), kCodecSourcesStage, g_result);
        break;
      }
      std::memcpy(g_programs[i].data, sources[i].container, sources[i].container_size);
      g_programs[i].size = sources[i].container_size;
    }
    return;
  }
  // One opened compiler serves both programs, so it has to be closed on the failure path inside
  // the loop as well as after it.
  ShaderCompiler compiler;
  const char* stage = nullptr;
  HRESULT hr = compiler.Open(false, &stage);
  if (FAILED(hr)) {
    g_result = hr;
    WriteStageFailure(g_failure, sizeof(g_failure), stage, hr);
    return;
  }
  const char* stages[2] = {kCompileEncodeStage, kCompileDecodeStage};
  char messages[401];
  for (int i = 0; i < 2; ++i) {
    size_t length = 0;
    hr = compiler.Compile(sources[i].text, sources[i].length, sources[i].name, sources[i].entry,
                          kComputeShaderTarget, &g_programs[i], messages, 400, &length);
    if (FAILED(hr)) {
      compiler.Close();
      // If encode compiled and decode then failed, the finished encode is dropped too, so this
      // failure never comes with half a pair.
      g_programs[0].Reset();
      g_programs[1].Reset();
      g_result = hr;
      WriteCompileFailure(g_failure, sizeof(g_failure), stages[i], hr, messages, length);
      return;
    }
  }
  compiler.Close();
  g_result = S_OK;
}

}  // namespace

HRESULT AcquireCodecPrograms(CodecProgramBytes out[2], const char** failure_status) {
  AcquireSRWLockExclusive(&g_programs_lock);
  if (!g_attempted) CompileOnce();
  const HRESULT hr = g_result;
  for (int i = 0; i < 2; ++i) out[i] = {g_programs[i].data, g_programs[i].size};
  *failure_status = g_failure;
  ReleaseSRWLockExclusive(&g_programs_lock);
  return hr;
}

HRESULT AcquireCleanVelmProgram(CodecProgramBytes* out, const char** failure_status) {
  return AcquireLazyProgram(&g_clean_velm, out, failure_status);
}

HRESULT AcquireStableBridgeProgram(CodecProgramBytes* out, const char** failure_status) {
  return AcquireLazyProgram(&g_stable_bridge, out, failure_status);
}

uint32_t CodecProgramCompileAttempts() {
  AcquireSRWLockExclusive(&g_programs_lock);
  const uint32_t attempts = g_attempts;
  ReleaseSRWLockExclusive(&g_programs_lock);
  return attempts;
}

void ResetCodecProgramsForTesting() {
  AcquireSRWLockExclusive(&g_programs_lock);
  g_attempted = false;
  g_result = S_OK;
  g_programs[0].Reset();
  g_programs[1].Reset();
  g_failure[0] = '\0';
  g_attempts = 0;
  ForgetLazyProgram(&g_clean_velm);
  ForgetLazyProgram(&g_stable_bridge);
  ReleaseSRWLockExclusive(&g_programs_lock);
}

}  // namespace qvn
