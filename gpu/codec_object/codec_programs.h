// The codec's proxy-encode and proxy-decode programs (and, on demand, the Clean Velm decode and the
// stable inter-pass bridge), compiled once per process with the system
// compiler ("cs_5_1", the fixed settings of the run-time compilation). The first call compiles;
// every later call returns the first outcome: the two programs, or the failure with its status
// text ("%s failed (0x%08lX)[: messages]" with the load, resolve or compile stage), so a compiler
// that cannot build compute programs (Wine's) costs one attempt per process.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr const char kCompileEncodeStage[] = "compile proxy-encode program";
constexpr const char kCompileDecodeStage[] = "compile proxy-decode program";
constexpr const char kCodecSourcesStage[] = "codec program sources";
constexpr const char kCompileCleanVelmStage[] = "compile Clean Velm decode program";
constexpr const char kCompileStableBridgeStage[] = "compile stable inter-pass bridge program";

struct CodecProgramBytes {
  const uint8_t* data;
  size_t size;
};

// On success out[0] is proxy-encode and out[1] proxy-decode (valid for the process, until a
// reset). On failure *failure_status is the status text of the first attempt.
HRESULT AcquireCodecPrograms(CodecProgramBytes out[2], const char** failure_status);

// The Clean Velm decode program, compiled on the first call only (apart from the two above: it is
// large and only a decode that wants the cleanup asks for it); every later call returns the first
// outcome, with the status text of a failure in *failure_status.
HRESULT AcquireCleanVelmProgram(CodecProgramBytes* out, const char** failure_status);

// The stable inter-pass bridge program, compiled on the first call only (the first bridge a codec
// prepares asks for it), with the same once-per-process outcome.
HRESULT AcquireStableBridgeProgram(CodecProgramBytes* out, const char** failure_status);

// How many times the compiler was opened for the codec programs.
uint32_t CodecProgramCompileAttempts();
// Forgets the outcome (tests only: the next call compiles again).
void ResetCodecProgramsForTesting();

}  // namespace qvn
