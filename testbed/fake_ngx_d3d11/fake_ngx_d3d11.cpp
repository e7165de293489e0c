// A stand-in for a Direct3D 11 NGX provider module: CreateFeature, EvaluateFeature,
// EvaluateFeature_C and ReleaseFeature that count their calls, note which module called them, set
// a fixed last-error value and return a fixed result per entry, so that a caller can tell the
// genuine outcome from anything a hook in between might change. Each variant's .def file decides
// which of them are exported, and under which names.
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/ngx_abi.h"

namespace {

std::atomic<int> g_calls[4];
std::atomic<HMODULE> g_last_caller[4];

void Note(int entry, void* return_address) {
  g_calls[entry].fetch_add(1);
  HMODULE caller = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(return_address), &caller);
  g_last_caller[entry].store(caller);
}

}  // namespace

extern "C" {

__attribute__((noinline)) NVSDK_NGX_Result FakeD3D11CreateFeature(ID3D11DeviceContext*, NVSDK_NGX_Feature feature,
                                                                  NVSDK_NGX_Parameter*, NVSDK_NGX_Handle** out) {
  Note(0, __builtin_return_address(0));
  static NVSDK_NGX_Handle handle{7};
  if (out != nullptr) *out = &handle;
  SetLastError(11);
  return feature == 1 ? NVSDK_NGX_Result_Success : NVSDK_NGX_Result_FAIL_FeatureNotSupported;
}

__attribute__((noinline)) NVSDK_NGX_Result FakeD3D11EvaluateFeature(ID3D11DeviceContext*, const NVSDK_NGX_Handle*,
                                                                    const NVSDK_NGX_Parameter*,
                                                                    PFN_NVSDK_NGX_ProgressCallback) {
  Note(1, __builtin_return_address(0));
  SetLastError(12);
  return static_cast<NVSDK_NGX_Result>(0xBAD00004);
}

__attribute__((noinline)) NVSDK_NGX_Result FakeD3D11EvaluateFeatureC(ID3D11DeviceContext*, const NVSDK_NGX_Handle*,
                                                                     const NVSDK_NGX_Parameter*,
                                                                     PFN_NVSDK_NGX_ProgressCallback_C) {
  Note(2, __builtin_return_address(0));
  SetLastError(13);
  return static_cast<NVSDK_NGX_Result>(0xBAD00010);
}

__attribute__((noinline)) NVSDK_NGX_Result FakeD3D11ReleaseFeature(NVSDK_NGX_Handle*) {
  Note(3, __builtin_return_address(0));
  SetLastError(14);
  return NVSDK_NGX_Result_Success;
}

// Calls of one entry (0 Create, 1 Evaluate, 2 Evaluate_C, 3 Release) and the module its last call
// came from.
int FakeD3D11Ngx_CallCount(int entry) { return entry >= 0 && entry < 4 ? g_calls[entry].load() : -1; }
HMODULE FakeD3D11Ngx_LastCaller(int entry) { return entry >= 0 && entry < 4 ? g_last_caller[entry].load() : nullptr; }

}  // extern "C"
