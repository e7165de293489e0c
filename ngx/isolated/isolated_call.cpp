/*
 * Runs calls into foreign NGX code so that an exception raised there comes back as a value. The
 * CallIsolated functions check their preconditions and hand a lambda to RunIsolated, which packs
 * result and exception code into 64 bits. The three PrivateFeature functions build on them: they
 * pass a runtime forwarder as the function, the forwarder loads the current entry and call stub
 * from Feature18Runtime, and the stub makes the call. A code they catch is recorded in
 * IsolatedCallFaults, and on create or evaluate it also latches the shared runtime record off.
 */
#include "ngx/isolated/isolated_call.h"

#include "host/log.h"
#include "intercept/thread/thread_state.h"
#include "ngx/isolated/isolated_call_platform.h"
#include "platform/seh/seh_support.h"

namespace qvn {

IsolatedCallFaultRecord IsolatedCallFaults;
Feature18RuntimeRecord Feature18Runtime;

namespace {

// Held as unsigned 32-bit values so that widening to IsolatedCallResult leaves the high half zero.
// A negative signed value would sign-extend, and the result would read as a caught exception.
constexpr uint32_t kInvalidParameter = NVSDK_NGX_Result_FAIL_InvalidParameter;
constexpr uint32_t kPlatformError = NVSDK_NGX_Result_FAIL_PlatformError;

// The common frame of every isolated call: depth raised around the guarded call, lowered on
// every way out (the cleanup also runs when an unwind passes through, where no destructor of
// ours would), and the caller's last-error value put back after a caught exception (the
// exception dispatch and the guard's own recovery overwrite it).
template <typename Call>
IsolatedCallResult RunIsolated(uint32_t failure_low, Call&& call) {
  // Fetched once, so the raise and the cleanup work on the same thread state.
  ThreadState* const state = CurrentThreadState();
  // Must be read before the foreign code runs, since that code may change it.
  const uint32_t caller_last_error = isolated_detail::ReadThreadLastError();
  uint32_t result = 0;
  bool returned = false;
  SehFault fault{};
  // Raised before the cleanup scope is entered, so the cleanup has exactly one step to undo. It is
  // a counter rather than a flag: a nested call goes from 1 to 2 and back to 1, and the thread
  // still counts as inside the outer call.
  ++state->isolated_call_depth;
  InvokeWithCleanup([&] { returned = GuardedInvoke([&] { result = static_cast<uint32_t>(call()); }, &fault); },
                    [state] {
                      // The test keeps the depth from stepping below zero should it already be
                      // there.
                      if (state->isolated_call_depth > 0) --state->isolated_call_depth;
                    });
  if (returned) return result;
  isolated_detail::WriteThreadLastError(caller_last_error);
  // The cast must precede the shift, because shifting a 32-bit value by 32 is undefined. Code
  // 0xC0000005 with failure_low 0xBAD00002 gives 0xC0000005BAD00002.
  return (static_cast<IsolatedCallResult>(fault.code) << 32) | failure_low;
}

// Log throttle of the fault record: the first three, then every 64th.
bool ShouldLogFault(int32_t count) { return count <= 3 || count % 64 == 0; }

// The exception code is lost once the result is cut to its low half, so it is recorded first. A
// result without an exception passes code 0, which records nothing.
uint32_t LowHalfRecording(IsolatedCallResult result, int32_t stage, const char* word) {
  RecordIsolatedCallException(stage, word, IsolatedCallExceptionCode(result));
  return IsolatedCallLow(result);
}

}  // namespace

IsolatedCallResult CallIsolatedInitExt(PFN_QvnCallNgxD3D12InitExt function, PFN_NVSDK_NGX_D3D12_Init_Ext init_ext,
                                       unsigned long long app_id, const wchar_t* data_path, ID3D12Device* device,
                                       uint32_t sdk_version, const NVSDK_NGX_Parameter* feature_info) {
  // Only the two function pointers are tested; device, data_path and feature_info go through as
  // given, and a fault they cause is caught by the guard.
  if (function == nullptr || init_ext == nullptr) return kInvalidParameter;
  return RunIsolated(kPlatformError, [&] {
    return function(init_ext, app_id, data_path, device, static_cast<NVSDK_NGX_Version>(sdk_version), feature_info);
  });
}

IsolatedCallResult CallIsolatedConfigureFeatureExports(PFN_QvnConfigureNgxD3D12FeatureExports function,
                                                       PFN_NVSDK_NGX_D3D12_CreateFeature create,
                                                       PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate,
                                                       PFN_NVSDK_NGX_D3D12_ReleaseFeature release) {
  // Zero is the failure value here because 1 means configured. A missing function and a caught
  // exception thus share the low half 0, and only the high half tells them apart.
  if (function == nullptr) return 0;
  return RunIsolated(0, [&] { return function(create, evaluate, release); });
}

IsolatedCallResult CallIsolatedPopulateParameters(PFN_QvnCallNgxD3D12PopulateParameters function,
                                                  PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl populate,
                                                  NVSDK_NGX_Parameter* parameters) {
  if (function == nullptr || populate == nullptr || parameters == nullptr) return kInvalidParameter;
  return RunIsolated(kPlatformError, [&] { return function(populate, parameters); });
}

IsolatedCallResult CallIsolatedCreateFeature(PFN_NVSDK_NGX_D3D12_CreateFeature function,
                                             ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                             NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  // Comes before the null test on function, so a refused call also leaves a null handle.
  if (out_handle != nullptr) *out_handle = nullptr;
  if (function == nullptr) return kInvalidParameter;
  const IsolatedCallResult result = RunIsolated(kPlatformError, [&] {
    return function(command_list, static_cast<NVSDK_NGX_Feature>(feature_id), parameters, out_handle);
  });
  // The foreign create may have written a handle before it faulted.
  if (IsolatedCallCaughtException(result) && out_handle != nullptr) *out_handle = nullptr;
  // A failure code that was returned normally leaves *out_handle as the function wrote it; only a
  // caught exception clears it again.
  return result;
}

IsolatedCallResult CallIsolatedEvaluateFeature(PFN_NVSDK_NGX_D3D12_EvaluateFeature function,
                                               ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                               const NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback) {
  // The command list, handle and parameters are not tested here, so a null among them reaches the
  // function.
  if (function == nullptr) return kInvalidParameter;
  return RunIsolated(kPlatformError, [&] { return function(command_list, handle, parameters, callback); });
}

IsolatedCallResult CallIsolatedReleaseFeature(PFN_NVSDK_NGX_D3D12_ReleaseFeature function, NVSDK_NGX_Handle* handle) {
  if (function == nullptr) return kInvalidParameter;
  return RunIsolated(kPlatformError, [&] { return function(handle); });
}

bool IsInsideIsolatedCall() { return CurrentThreadState()->isolated_call_depth != 0; }

NVSDK_NGX_Result CallGuardedGetCapabilityParameters(PFN_NVSDK_NGX_D3D12_GetCapabilityParameters function,
                                                    NVSDK_NGX_Parameter** out_parameters, uint32_t* exception_code) {
  // Cleared before the precondition test, so a refused call reports code 0 and can be told from a
  // caught exception, although both return the same result.
  if (exception_code != nullptr) *exception_code = 0;
  if (function == nullptr || out_parameters == nullptr) return NVSDK_NGX_Result_FAIL_PlatformError;
  *out_parameters = nullptr;
  const uint32_t caller_last_error = isolated_detail::ReadThreadLastError();
  NVSDK_NGX_Result result = NVSDK_NGX_Result_FAIL_PlatformError;
  if (GuardedInvoke([&] { result = function(out_parameters); })) return result;
  isolated_detail::WriteThreadLastError(caller_last_error);
  *out_parameters = nullptr;
  // The guard was called without a fault record, so the real code is not known here and a fixed
  // one is reported.
  if (exception_code != nullptr) *exception_code = kAccessViolationCode;
  return NVSDK_NGX_Result_FAIL_PlatformError;
}

// The code, stage and count are separate atomics, stored one after the other. The log line uses
// the arguments of this call, so it stays consistent even when another thread overwrites the
// record.
void RecordIsolatedCallException(int32_t stage, const char* word, uint32_t exception_code) {
  if (exception_code == 0) return;
  IsolatedCallFaults.last_exception_code.exchange(exception_code);
  IsolatedCallFaults.stage.exchange(stage);
  // fetch_add returns the value before the addition, so adding 1 gives this fault's own number.
  // Two threads cannot get the same number, and each logged count appears once until the counter
  // wraps.
  const int32_t count = IsolatedCallFaults.count.fetch_add(1) + 1;
  if (ShouldLogFault(count)) {
    WriteLogLine("private DLSSNR %s raised exception 0x%08X; isolated call failed closed (count=%ld)",
                 word != nullptr ? word : "", exception_code, static_cast<long>(count));
  }
}

NVSDK_NGX_Result CreatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                              NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  const IsolatedCallResult result =
      CallIsolatedCreateFeature(&CallRuntimeCreateFeature, command_list, feature_id, parameters, out_handle);
  // Acts only on an exception code; an ordinary failure result leaves the runtime usable. An empty
  // entry or stub also counts, since the forwarder raises in that case and the guard catches it.
  LatchFeature18RuntimeFault(kIsolatedStageCreate, "create", IsolatedCallExceptionCode(result));
  return static_cast<NVSDK_NGX_Result>(LowHalfRecording(result, kIsolatedStageCreate, "create"));
}

NVSDK_NGX_Result EvaluatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list,
                                                const NVSDK_NGX_Handle* handle,
                                                const NVSDK_NGX_Parameter* parameters) {
  // The null argument means that no progress callback is passed to the runtime.
  const IsolatedCallResult result =
      CallIsolatedEvaluateFeature(&CallRuntimeEvaluateFeature, command_list, handle, parameters, nullptr);
  LatchFeature18RuntimeFault(kIsolatedStageEvaluate, "evaluate", IsolatedCallExceptionCode(result));
  return static_cast<NVSDK_NGX_Result>(LowHalfRecording(result, kIsolatedStageEvaluate, "evaluate"));
}

void LatchFeature18RuntimeFault(int32_t stage, const char* word, uint32_t exception_code) {
  if (exception_code == 0) return;
  int32_t expected = 0;
  // Succeeds only while fault_stage is 0, so the first stage is kept. After a create fault (3), a
  // later evaluate fault (4) leaves 3 in place and does not log the latch again.
  const bool first = Feature18Runtime.fault_stage.compare_exchange_strong(expected, stage);
  // Done whether or not this was the first fault, so a state that was set back to ready is latched
  // off again even when fault_stage still holds an older stage.
  Feature18Runtime.state.exchange(-1);
  if (first) {
    WriteLogLine(
        "private DLSSNR runtime latched off after exception 0x%08X in %s (stage %ld); no further feature-18 work "
        "runs on it",
        exception_code, word != nullptr ? word : "", static_cast<long>(stage));
  }
}

// A fault here is recorded and logged but does not latch the runtime off, unlike create and
// evaluate.
NVSDK_NGX_Result ReleasePrivateFeatureIsolated(NVSDK_NGX_Handle* handle) {
  const IsolatedCallResult result = CallIsolatedReleaseFeature(&CallRuntimeReleaseFeature, handle);
  return static_cast<NVSDK_NGX_Result>(LowHalfRecording(result, kIsolatedStageRelease, "release"));
}

// Undoes the packing done by the forwarders below. The argument order and types in each case must
// match what the forwarder for that kind passes, and entry must really have that signature,
// because the casts check nothing.
NVSDK_NGX_Result InvokeRuntimeEntry(RuntimeEntryKind kind, void (*entry)(), uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                    uintptr_t a3) {
  switch (kind) {
    // The feature id arrives as a zero-extended 32-bit value; going through int32_t restores its
    // sign, so 0xFFFFFFFF becomes -1 again.
    case RuntimeEntryKind::kCreate:
      return reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(entry)(
          reinterpret_cast<ID3D12GraphicsCommandList*>(a0), static_cast<NVSDK_NGX_Feature>(static_cast<int32_t>(a1)),
          reinterpret_cast<NVSDK_NGX_Parameter*>(a2), reinterpret_cast<NVSDK_NGX_Handle**>(a3));
    case RuntimeEntryKind::kEvaluate:
      return reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(entry)(
          reinterpret_cast<ID3D12GraphicsCommandList*>(a0), reinterpret_cast<const NVSDK_NGX_Handle*>(a1),
          reinterpret_cast<const NVSDK_NGX_Parameter*>(a2), reinterpret_cast<PFN_NVSDK_NGX_ProgressCallback>(a3));
    case RuntimeEntryKind::kRelease:
      return reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(entry)(reinterpret_cast<NVSDK_NGX_Handle*>(a0));
  }
  // Reached only for a kind outside the three named values; no entry has been called by then.
  return NVSDK_NGX_Result_FAIL_InvalidParameter;
}

NVSDK_NGX_Result CallRuntimeCreateFeature(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                          NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle) {
  // Entry and stub are copied into locals, so the null test and the call use the same values even
  // if another thread changes the record in between.
  const auto entry = Feature18Runtime.create.load();
  const RuntimeEntryStub stub = Feature18Runtime.call_stub.load();
  // This must not return, since the next statement calls through stub.
  if (entry == nullptr || stub == nullptr) isolated_detail::RaiseEmptyEntryFault();
  return stub(RuntimeEntryKind::kCreate, reinterpret_cast<void (*)()>(entry), reinterpret_cast<uintptr_t>(command_list),
              static_cast<uintptr_t>(static_cast<uint32_t>(feature)), reinterpret_cast<uintptr_t>(parameters),
              reinterpret_cast<uintptr_t>(out_handle));
}

NVSDK_NGX_Result CallRuntimeEvaluateFeature(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                            const NVSDK_NGX_Parameter* parameters,
                                            PFN_NVSDK_NGX_ProgressCallback callback) {
  // Loaded anew on each call rather than cached, so a rebound entry is picked up by the next
  // evaluation.
  const auto entry = Feature18Runtime.evaluate.load();
  const RuntimeEntryStub stub = Feature18Runtime.call_stub.load();
  if (entry == nullptr || stub == nullptr) isolated_detail::RaiseEmptyEntryFault();
  return stub(RuntimeEntryKind::kEvaluate, reinterpret_cast<void (*)()>(entry),
              reinterpret_cast<uintptr_t>(command_list), reinterpret_cast<uintptr_t>(handle),
              reinterpret_cast<uintptr_t>(parameters), reinterpret_cast<uintptr_t>(callback));
}

NVSDK_NGX_Result CallRuntimeReleaseFeature(NVSDK_NGX_Handle* handle) {
  const auto entry = Feature18Runtime.release.load();
  const RuntimeEntryStub stub = Feature18Runtime.call_stub.load();
  if (entry == nullptr || stub == nullptr) isolated_detail::RaiseEmptyEntryFault();
  // A release entry takes only the handle; the zeros fill the stub's fixed four-argument shape and
  // are ignored for this kind.
  return stub(RuntimeEntryKind::kRelease, reinterpret_cast<void (*)()>(entry), reinterpret_cast<uintptr_t>(handle), 0,
              0, 0);
}

#if !defined(_WIN32)
namespace isolated_detail {

// Native builds have no last-error value and no structured exceptions.
uint32_t ReadThreadLastError() { return 0; }
// Does nothing, so RunIsolated and the capability call can use the same save and restore steps on
// this platform.
void WriteThreadLastError(uint32_t) {}

struct EmptyRuntimeEntry {};
// An ordinary C++ exception stands in for the access violation. It is turned into a result only
// when a guarded call surrounds the forwarder; otherwise it propagates to the caller.
void RaiseEmptyEntryFault() { throw EmptyRuntimeEntry{}; }

}  // namespace isolated_detail
#endif

}  // namespace qvn
