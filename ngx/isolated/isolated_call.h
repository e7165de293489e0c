// Isolated and guarded calls into foreign NGX code (a feature-18 runtime, the bridge module, a
// game's provider). No exception raised there may reach the program, and none of the program's
// may reach the game:
//
//  - an isolated call runs the foreign function under a guard that catches every structured
//    exception and every C++ exception, raises the calling thread's isolated-call depth for the
//    duration (lowered again on every way out, also when an unwind passes through), and returns
//    an `IsolatedCallResult`: the function's 32-bit result in the low half, the code of the
//    exception that was caught in the high half (0 when none). A caught exception keeps the
//    thread's last-error value as it was when the call began; a normal return leaves it as the
//    foreign function left it;
//  - the guarded call (`CallGuardedGetCapabilityParameters`) is the same guard without the depth;
//  - callers record every caught exception in `IsolatedCallFaults` and log it, throttled
//    (`RecordIsolatedCallException`); nothing foreign is ever rethrown.
//
// The runtime forwarders (`CallRuntimeCreateFeature`, ...) have the shapes of the NGX entries they
// stand for, so they can be handed to the isolated calls as the function; they call the
// feature-18 runtime's current entries through its call stub.
//
// Platform-neutral. In native builds only C++ exceptions exist, and the guard reports them with
// kCppExceptionCode.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

// Bits 0-31: an NVSDK_NGX_Result (for the bridge's export configuration, the bridge's own
// result, 1 meaning configured). Bits 32-63: the code of the exception that was caught, 0 when
// none. A result above 0xFFFFFFFF means an exception was caught.
using IsolatedCallResult = uint64_t;

constexpr uint32_t IsolatedCallLow(IsolatedCallResult result) { return static_cast<uint32_t>(result); }
constexpr uint32_t IsolatedCallExceptionCode(IsolatedCallResult result) { return static_cast<uint32_t>(result >> 32); }
constexpr bool IsolatedCallCaughtException(IsolatedCallResult result) { return result > 0xFFFFFFFFull; }

// Stages under which a caught exception is recorded.
enum IsolatedCallStage : int32_t {
  kIsolatedStageInitialization = 1,
  kIsolatedStageBridgeConfiguration = 2,
  kIsolatedStageCreate = 3,
  kIsolatedStageEvaluate = 4,  // also the layered evaluation
  kIsolatedStageRelease = 5,
  kIsolatedStageParameterPopulation = 6,
};

// Process-wide record of caught exceptions; only logging reads it. Concurrent faults may
// interleave the stored code and stage; the count stays exact.
struct IsolatedCallFaultRecord {
  std::atomic<int32_t> count{0};
  std::atomic<uint32_t> last_exception_code{0};
  std::atomic<int32_t> stage{0};
};
extern IsolatedCallFaultRecord IsolatedCallFaults;

// The bridge module's exports that the isolated calls take as their function.
using PFN_QvnCallNgxD3D12InitExt = NVSDK_NGX_Result (*)(PFN_NVSDK_NGX_D3D12_Init_Ext init_ext,
                                                        unsigned long long app_id, const wchar_t* data_path,
                                                        ID3D12Device* device, NVSDK_NGX_Version sdk_version,
                                                        const NVSDK_NGX_Parameter* feature_info);
// Returns 1 when the bridge bound the three entries.
using PFN_QvnConfigureNgxD3D12FeatureExports = uint32_t (*)(PFN_NVSDK_NGX_D3D12_CreateFeature create,
                                                            PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate,
                                                            PFN_NVSDK_NGX_D3D12_ReleaseFeature release);
using PFN_QvnCallNgxD3D12PopulateParameters = NVSDK_NGX_Result (*)(PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl populate,
                                                                   NVSDK_NGX_Parameter* parameters);

// The isolated calls. A precondition failure returns at once, without touching the depth, with
// 0 in the high half. After a caught exception the low half is 0xBAD00002 (0 for the export
// configuration).
//
// Precondition: `function` and `init_ext` non-null, else 0xBAD00005.
IsolatedCallResult CallIsolatedInitExt(PFN_QvnCallNgxD3D12InitExt function, PFN_NVSDK_NGX_D3D12_Init_Ext init_ext,
                                       unsigned long long app_id, const wchar_t* data_path, ID3D12Device* device,
                                       uint32_t sdk_version, const NVSDK_NGX_Parameter* feature_info);
// Precondition: `function` non-null, else 0.
IsolatedCallResult CallIsolatedConfigureFeatureExports(PFN_QvnConfigureNgxD3D12FeatureExports function,
                                                       PFN_NVSDK_NGX_D3D12_CreateFeature create,
                                                       PFN_NVSDK_NGX_D3D12_EvaluateFeature evaluate,
                                                       PFN_NVSDK_NGX_D3D12_ReleaseFeature release);
// Precondition: all three non-null, else 0xBAD00005.
IsolatedCallResult CallIsolatedPopulateParameters(PFN_QvnCallNgxD3D12PopulateParameters function,
                                                  PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl populate,
                                                  NVSDK_NGX_Parameter* parameters);
// Clears *out_handle (when out_handle is non-null) before anything else, and again after a caught
// exception, so a failed create never leaves a stale handle. Precondition: `function` non-null,
// else 0xBAD00005.
IsolatedCallResult CallIsolatedCreateFeature(PFN_NVSDK_NGX_D3D12_CreateFeature function,
                                             ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                             NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle);
// The fourth argument is the NGX progress callback, or a caller's context when `function` is one
// of the program's own evaluate-shaped functions. Precondition: `function` non-null, else
// 0xBAD00005.
IsolatedCallResult CallIsolatedEvaluateFeature(PFN_NVSDK_NGX_D3D12_EvaluateFeature function,
                                               ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                               const NVSDK_NGX_Parameter* parameters,
                                               PFN_NVSDK_NGX_ProgressCallback callback);
// Precondition: `function` non-null, else 0xBAD00005.
IsolatedCallResult CallIsolatedReleaseFeature(PFN_NVSDK_NGX_D3D12_ReleaseFeature function, NVSDK_NGX_Handle* handle);

// True while the calling thread is inside an isolated call (its isolated-call depth is non-zero).
bool IsInsideIsolatedCall();

// Calls a provider's capability-parameter export under the guard, without the depth. Writes 0
// to *exception_code (when non-null); a null function or null out pointer gives 0xBAD00002. Else
// *out_parameters = null, then the function's result. After a caught exception *out_parameters is
// null again, *exception_code is 0xC0000005 whatever was raised, and the result is 0xBAD00002.
NVSDK_NGX_Result CallGuardedGetCapabilityParameters(PFN_NVSDK_NGX_D3D12_GetCapabilityParameters function,
                                                    NVSDK_NGX_Parameter** out_parameters, uint32_t* exception_code);

// Records a code caught by an isolated call: publishes code and stage in IsolatedCallFaults,
// counts it and logs "private DLSSNR <word> raised exception ..." for the counts 1, 2, 3 and every
// multiple of 64. A code of 0 records nothing.
void RecordIsolatedCallException(int32_t stage, const char* word, uint32_t exception_code);

// Create and release through the feature-18 runtime, isolated, faults recorded with stage 3
// "create" and 5 "release". Return the low half (0xBAD00002 after an exception).
NVSDK_NGX_Result CreatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list, uint32_t feature_id,
                                              NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle);
NVSDK_NGX_Result ReleasePrivateFeatureIsolated(NVSDK_NGX_Handle* handle);

// ---------------------------------------------------------------------------------------------
// The feature-18 runtime's entries, as the forwarders use them
// ---------------------------------------------------------------------------------------------

enum class RuntimeEntryKind : uint32_t { kCreate = 1, kEvaluate = 2, kRelease = 3 };

// Calls `entry` (of the NGX shape `kind` names) with its arguments, passed as integers in order
// (unused trailing ones are 0); returns the entry's result.
using RuntimeEntryStub = NVSDK_NGX_Result (*)(RuntimeEntryKind kind, void (*entry)(), uintptr_t a0, uintptr_t a1,
                                              uintptr_t a2, uintptr_t a3);
NVSDK_NGX_Result InvokeRuntimeEntry(RuntimeEntryKind kind, void (*entry)(), uintptr_t a0, uintptr_t a1, uintptr_t a2,
                                    uintptr_t a3);

// The part of the feature-18 runtime binding the forwarders read: the current create, evaluate
// and release entries and the call stub (InvokeRuntimeEntry while a binding is complete, null
// otherwise). Whoever binds or clears the runtime stores these.
//
// The rest of the record is the binding itself (ngx/runtime/feature18_runtime.h binds and reads
// it): the pointers are stored first, then route, slot and state with atomic exchanges, state
// last, so a reader that sees state 2 sees a complete binding.
struct Feature18RuntimeRecord {
  std::atomic<PFN_NVSDK_NGX_D3D12_CreateFeature> create{nullptr};
  std::atomic<PFN_NVSDK_NGX_D3D12_EvaluateFeature> evaluate{nullptr};
  std::atomic<PFN_NVSDK_NGX_D3D12_ReleaseFeature> release{nullptr};
  std::atomic<RuntimeEntryStub> call_stub{nullptr};
  // 0 not tried, 2 ready, -1 failed (latched until a route switch resets it).
  std::atomic<int32_t> state{0};
  std::atomic<uint32_t> last_result{0};
  std::atomic<int32_t> route{0};  // 0 none, 1 native game-core, 2 isolated bridge
  std::atomic<int32_t> slot{-1};  // route 1: the provider slot it was bound on
  // The device it was bound for; the binding holds one COM reference on it, so the address can
  // not be reused by another device while it is bound.
  std::atomic<ID3D12Device*> device{nullptr};
  std::atomic<void*> runtime_module{nullptr};
  std::atomic<void*> bridge_module{nullptr};
  std::atomic<NVSDK_NGX_Parameter*> parameters{nullptr};
  std::atomic<NVSDK_NGX_Parameter*> private_map{nullptr};  // route 2: an NgxParameterMap
  // route 1: the provider's DestroyParameters, which frees the capability map the binding owns
  // when the route ends (null when the provider exports none: the map is then kept).
  std::atomic<PFN_NVSDK_NGX_D3D12_DestroyParameters> destroy_parameters{nullptr};
  // The isolated-call stage (3 create, 4 evaluate) at which a caught exception latched the
  // runtime off, 0 while it never did.
  std::atomic<int32_t> fault_stage{0};
};
extern Feature18RuntimeRecord Feature18Runtime;

// A runtime whose create or evaluate raised is not trusted again: the state becomes -1 (no
// feature-18 work until a route switch rebinds it), the stage is kept in fault_stage, and the
// first latch is logged with the stage's word. A code of 0 changes nothing.
void LatchFeature18RuntimeFault(int32_t stage, const char* word, uint32_t exception_code);

// Evaluate through the feature-18 runtime, isolated, faults recorded with stage 4 "evaluate".
NVSDK_NGX_Result EvaluatePrivateFeatureIsolated(ID3D12GraphicsCommandList* command_list,
                                                const NVSDK_NGX_Handle* handle,
                                                const NVSDK_NGX_Parameter* parameters);

// The runtime forwarders. Each reads the runtime's entry at the moment of the call (a change of
// route takes effect with the next call). With the entry or the call stub empty no call is made:
// an access violation (0xC0000005) is raised instead, so the isolated call around the forwarder
// fails closed with that code. Only ever call them inside an isolated call.
NVSDK_NGX_Result CallRuntimeCreateFeature(ID3D12GraphicsCommandList* command_list, NVSDK_NGX_Feature feature,
                                          NVSDK_NGX_Parameter* parameters, NVSDK_NGX_Handle** out_handle);
NVSDK_NGX_Result CallRuntimeEvaluateFeature(ID3D12GraphicsCommandList* command_list, const NVSDK_NGX_Handle* handle,
                                            const NVSDK_NGX_Parameter* parameters,
                                            PFN_NVSDK_NGX_ProgressCallback callback);
NVSDK_NGX_Result CallRuntimeReleaseFeature(NVSDK_NGX_Handle* handle);

}  // namespace qvn
