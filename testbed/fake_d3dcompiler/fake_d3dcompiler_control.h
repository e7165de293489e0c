// The control interface of the fake d3dcompiler_47.dll (testbed). A test loads the fake itself
// (holding a reference, so the script and records outlive the loads of the code under test),
// resolves these exports and scripts what D3DCompile answers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvnfake {

struct FakeCompileScript {
  // Calls with an index (from 0, counted since the last SetScript) below fail_from_call succeed;
  // later ones fail with fail_result. -1: every call succeeds.
  int32_t fail_from_call = -1;
  int32_t fail_result = static_cast<int32_t>(0x80004005);
  const char* error_text = nullptr;  // the error blob's text on failure; null: no error blob
  // What a success returns for each target ("cs_5_1" and "rootsig_1_0"); copied by SetScript.
  const void* program = nullptr;
  size_t program_size = 0;
  const void* root_signature = nullptr;
  size_t root_signature_size = 0;
};

// One recorded D3DCompile call.
struct FakeCompileCall {
  char source_name[64];
  char entry_point[64];
  char target[16];
  size_t source_length;
  uint32_t flags1;
  uint32_t flags2;
  bool defines_null;
  bool include_null;
  int32_t result;
};

using SetScriptFn = void (*)(const FakeCompileScript* script);
using CallCountFn = int32_t (*)();
using GetCallFn = bool (*)(int32_t index, FakeCompileCall* call);
using LiveBlobsFn = int32_t (*)();

constexpr const char kSetScriptExport[] = "FakeD3DCompiler_SetScript";
constexpr const char kCallCountExport[] = "FakeD3DCompiler_CallCount";
constexpr const char kGetCallExport[] = "FakeD3DCompiler_GetCall";
constexpr const char kLiveBlobsExport[] = "FakeD3DCompiler_LiveBlobs";

}  // namespace qvnfake
