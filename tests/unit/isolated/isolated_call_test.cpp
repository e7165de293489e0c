// The isolated and guarded calls with portable faults (C++ throws): preconditions, argument
// order, the depth, the result halves, the fault record and its log throttle, and the runtime
// forwarders. Runs natively and under Wine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "intercept/thread/thread_state.h"
#include "ngx/isolated/isolated_call.h"
#include "platform/seh/seh_support.h"
#include "tests/unit/support/log_capture.h"

namespace {

using namespace qvn;

// What a fake foreign function saw.
struct Seen {
  int calls = 0;
  uintptr_t args[6] = {};
  // Starts at -1, which no real call produces, so a fake that was not reached is not mistaken for
  // one running at depth 0.
  int32_t depth_inside = -1;
  bool inside = false;
};
// The fakes are passed as plain function pointers without captures, so what they see has to go
// through a global.
Seen g_seen;

// Called from inside a fake, so the depth and the inside flag are sampled while the call is still
// active. The call count adds up, but the arguments, depth and flag hold only the latest call.
void Note(uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0, uintptr_t a4 = 0, uintptr_t a5 = 0) {
  ++g_seen.calls;
  const uintptr_t args[6] = {a0, a1, a2, a3, a4, a5};
  std::memcpy(g_seen.args, args, sizeof(args));
  g_seen.depth_inside = CurrentThreadState()->isolated_call_depth;
  g_seen.inside = IsInsideIsolatedCall();
}

template <typename T>
uintptr_t U(T value) {
  // The choice must be made at compile time: a static_cast from a pointer to an integer does not
  // compile, and neither does a reinterpret_cast from an enum.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uintptr_t>(value);
}

// Each fake address is different, so two swapped arguments show up in a comparison. None of them
// may be dereferenced.
auto* const kList = reinterpret_cast<ID3D12GraphicsCommandList*>(0x1100);
auto* const kDevice = reinterpret_cast<ID3D12Device*>(0x2200);
auto* const kParams = reinterpret_cast<NVSDK_NGX_Parameter*>(0x3300);
auto* const kHandle = reinterpret_cast<NVSDK_NGX_Handle*>(0x4400);
// The stale handle is what the caller's variable holds before a create, and the written one is
// what a fake create stores. Keeping them apart tells a cleared variable from one left alone.
auto* const kStaleHandle = reinterpret_cast<NVSDK_NGX_Handle*>(0x5500);
auto* const kWrittenHandle = reinterpret_cast<NVSDK_NGX_Handle*>(0x6600);
// These entry addresses are handed to the fakes as data and only recorded. Calling one would jump
// to an unmapped address.
const auto kInitExt = reinterpret_cast<PFN_NVSDK_NGX_D3D12_Init_Ext>(0x7700);
const auto kPopulate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl>(0x8800);
const auto kCreate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_CreateFeature>(0x9100);
const auto kEvaluate = reinterpret_cast<PFN_NVSDK_NGX_D3D12_EvaluateFeature>(0x9200);
const auto kRelease = reinterpret_cast<PFN_NVSDK_NGX_D3D12_ReleaseFeature>(0x9300);
const auto kCallback = reinterpret_cast<PFN_NVSDK_NGX_ProgressCallback>(0x9400);
const wchar_t kPath[] = L"C:\\game\\";

class IsolatedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the record and the thread's depth outlive a test, so each test starts from a known
    // state whatever the previous one left.
    g_seen = Seen{};
    CurrentThreadState()->isolated_call_depth = 0;
  }
  static int32_t Depth() { return CurrentThreadState()->isolated_call_depth; }
};

TEST_F(IsolatedCall, PreconditionFailuresReturnAtOnceWithoutDepthOrCall) {
  // The fake records any call, so the zero count after the loop shows that the entry check happens
  // before the function is run.
  const auto init = [](PFN_NVSDK_NGX_D3D12_Init_Ext, unsigned long long, const wchar_t*, ID3D12Device*,
                       NVSDK_NGX_Version, const NVSDK_NGX_Parameter*) {
    Note();
    return NVSDK_NGX_Result_Success;
  };
  const auto populate = [](PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl, NVSDK_NGX_Parameter*) {
    Note();
    return NVSDK_NGX_Result_Success;
  };
  struct Case {
    const char* name;
    IsolatedCallResult (*call)();
    IsolatedCallResult expected;
  };
  // The case table holds plain function pointers, whose lambdas cannot capture locals but can use
  // statics. The unary plus turns each lambda type into its function pointer type.
  static decltype(+init) s_init = init;
  static decltype(+populate) s_populate = populate;
  // Configure reports a missing function as 0, unlike the others, because it returns a plain
  // number in which 1 is success and not an NGX result.
  const Case cases[] = {
      {"init: no function", [] { return CallIsolatedInitExt(nullptr, kInitExt, 1, kPath, kDevice, 0x15, nullptr); },
       0xBAD00005},
      {"init: no Init_Ext entry", [] { return CallIsolatedInitExt(s_init, nullptr, 1, kPath, kDevice, 0x15, nullptr); },
       0xBAD00005},
      {"configure: no function",
       [] { return CallIsolatedConfigureFeatureExports(nullptr, kCreate, kEvaluate, kRelease); }, 0},
      {"populate: no function", [] { return CallIsolatedPopulateParameters(nullptr, kPopulate, kParams); }, 0xBAD00005},
      {"populate: no entry", [] { return CallIsolatedPopulateParameters(s_populate, nullptr, kParams); }, 0xBAD00005},
      {"populate: no parameters", [] { return CallIsolatedPopulateParameters(s_populate, kPopulate, nullptr); },
       0xBAD00005},
      {"evaluate: no function", [] { return CallIsolatedEvaluateFeature(nullptr, kList, kHandle, kParams, nullptr); },
       0xBAD00005},
      {"release: no function", [] { return CallIsolatedReleaseFeature(nullptr, kHandle); }, 0xBAD00005},
  };
  for (const Case& c : cases) {
    CurrentThreadState()->isolated_call_depth = 0;
    // The whole 64-bit value is compared, so this also shows an empty high half: a refused call is
    // not reported as an exception.
    EXPECT_EQ(c.expected, c.call()) << c.name;
    EXPECT_EQ(0, Depth()) << c.name;
  }
  // Covers the entire table. The rows with a valid function but a missing entry or missing
  // parameters would have raised this count.
  EXPECT_EQ(0, g_seen.calls);

  NVSDK_NGX_Handle* out = kStaleHandle;
  EXPECT_EQ(0xBAD00005u, CallIsolatedCreateFeature(nullptr, kList, 18, kParams, &out));
  EXPECT_EQ(nullptr, out) << "the stale handle is cleared before the precondition";
  // The out handle is optional for this path: with null there is nothing to clear, and the same
  // precondition result must come back without a write through the pointer.
  EXPECT_EQ(0xBAD00005u, CallIsolatedCreateFeature(nullptr, kList, 18, kParams, nullptr));
  EXPECT_EQ(0, Depth());
}

TEST_F(IsolatedCall, EveryShapePassesItsArgumentsInOrderAndReturnsTheResultInTheLowHalf) {
  IsolatedCallResult r = CallIsolatedInitExt(
      [](PFN_NVSDK_NGX_D3D12_Init_Ext e, unsigned long long id, const wchar_t* p, ID3D12Device* d, NVSDK_NGX_Version v,
         const NVSDK_NGX_Parameter* f) {
        Note(U(e), U(id), U(p), U(d), U(v), U(f));
        // A failure is returned on purpose, to show that a result the function returns itself
        // reaches the low half without an exception code beside it.
        return static_cast<NVSDK_NGX_Result>(0xBAD0000F);
      },
      kInitExt, 0x876232Cull, kPath, kDevice, 0x15, kParams);
  EXPECT_EQ(0xBAD0000Fu, r);
  const uintptr_t init_args[6] = {U(kInitExt), 0x876232C, U(kPath), U(kDevice), 0x15, U(kParams)};
  // All six words are compared at once, so a wrong order, a dropped argument or a shortened value
  // fails here.
  EXPECT_EQ(0, std::memcmp(init_args, g_seen.args, sizeof(init_args)));

  r = CallIsolatedConfigureFeatureExports(
      [](PFN_NVSDK_NGX_D3D12_CreateFeature c, PFN_NVSDK_NGX_D3D12_EvaluateFeature e,
         PFN_NVSDK_NGX_D3D12_ReleaseFeature rel) -> uint32_t {
        Note(U(c), U(e), U(rel));
        // For configure the low half carries this number itself and not an NGX result.
        return 1;
      },
      kCreate, kEvaluate, kRelease);
  EXPECT_EQ(1u, r);
  EXPECT_EQ(U(kCreate), g_seen.args[0]);
  EXPECT_EQ(U(kEvaluate), g_seen.args[1]);
  EXPECT_EQ(U(kRelease), g_seen.args[2]);

  r = CallIsolatedPopulateParameters(
      [](PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl e, NVSDK_NGX_Parameter* p) {
        Note(U(e), U(p));
        return NVSDK_NGX_Result_Success;
      },
      kPopulate, kParams);
  EXPECT_EQ(1u, r);
  EXPECT_EQ(U(kPopulate), g_seen.args[0]);
  EXPECT_EQ(U(kParams), g_seen.args[1]);

  NVSDK_NGX_Handle* out = kStaleHandle;
  r = CallIsolatedCreateFeature(
      [](ID3D12GraphicsCommandList* l, NVSDK_NGX_Feature f, NVSDK_NGX_Parameter* p, NVSDK_NGX_Handle** o) {
        // Recorded before the fake writes its handle, so the fifth word is what the isolated call
        // left in the variable and not what the create put there.
        Note(U(l), U(f), U(p), U(o), U(*o));
        *o = kWrittenHandle;
        return NVSDK_NGX_Result_Success;
      },
      kList, 18, kParams, &out);
  EXPECT_EQ(1u, r);
  EXPECT_EQ(U(kList), g_seen.args[0]);
  EXPECT_EQ(18u, g_seen.args[1]);
  EXPECT_EQ(U(kParams), g_seen.args[2]);
  // The create must receive the address of the caller's own variable, not of a temporary that is
  // copied back later.
  EXPECT_EQ(U(&out), g_seen.args[3]);
  EXPECT_EQ(0u, g_seen.args[4]) << "the create sees a cleared out handle";
  EXPECT_EQ(kWrittenHandle, out);

  r = CallIsolatedEvaluateFeature(
      [](ID3D12GraphicsCommandList* l, const NVSDK_NGX_Handle* h, const NVSDK_NGX_Parameter* p,
         PFN_NVSDK_NGX_ProgressCallback cb) {
        Note(U(l), U(h), U(p), U(cb));
        return NVSDK_NGX_Result_FAIL_OutOfGPUMemory;
      },
      kList, kHandle, kParams, kCallback);
  EXPECT_EQ(0xBAD0000Du, r) << "a failing result is passed on unchanged, with no exception code";
  const uintptr_t eval_args[4] = {U(kList), U(kHandle), U(kParams), U(kCallback)};
  EXPECT_EQ(0, std::memcmp(eval_args, g_seen.args, sizeof(eval_args)));

  r = CallIsolatedReleaseFeature(
      [](NVSDK_NGX_Handle* h) {
        Note(U(h));
        return NVSDK_NGX_Result_Success;
      },
      kHandle);
  EXPECT_EQ(1u, r);
  EXPECT_EQ(U(kHandle), g_seen.args[0]);

  // Six shapes ran and each called its function exactly once. The two checks below see only the
  // release, because every recorded call overwrites the depth and the flag.
  EXPECT_EQ(6, g_seen.calls);
  EXPECT_EQ(1, g_seen.depth_inside);
  EXPECT_TRUE(g_seen.inside);
  EXPECT_EQ(0, Depth());
  EXPECT_FALSE(IsInsideIsolatedCall());
}

// Each shape's function throws a C++ exception; the create also wrote a handle first.
TEST_F(IsolatedCall, CaughtThrowGivesTheFailureLowHalfAndTheCodeAndRestoresTheDepth) {
  struct Case {
    const char* name;
    IsolatedCallResult (*call)();
    uint32_t low;
  };
  // Static so that the create case, a lambda without captures, can pass its address and the check
  // after the loop can still read it.
  static NVSDK_NGX_Handle* s_out = nullptr;
  const Case cases[] = {
      {"init",
       [] {
         return CallIsolatedInitExt(
             [](PFN_NVSDK_NGX_D3D12_Init_Ext, unsigned long long, const wchar_t*, ID3D12Device*, NVSDK_NGX_Version,
                const NVSDK_NGX_Parameter*) -> NVSDK_NGX_Result {
               Note();
               throw 1;
             },
             kInitExt, 1, kPath, kDevice, 0x15, nullptr);
       },
       0xBAD00002},
      {"configure",
       [] {
         return CallIsolatedConfigureFeatureExports(
             [](PFN_NVSDK_NGX_D3D12_CreateFeature, PFN_NVSDK_NGX_D3D12_EvaluateFeature,
                PFN_NVSDK_NGX_D3D12_ReleaseFeature) -> uint32_t {
               Note();
               // Throws a class type where the other cases throw an int. The reported code must be
               // the same, as it marks a C++ exception and not the type thrown.
               throw std::string("bridge");
             },
             kCreate, kEvaluate, kRelease);
       },
       0},
      {"populate",
       [] {
         return CallIsolatedPopulateParameters(
             [](PFN_NVSDK_NGX_D3D12_PopulateParameters_Impl, NVSDK_NGX_Parameter*) -> NVSDK_NGX_Result {
               Note();
               throw 1;
             },
             kPopulate, kParams);
       },
       0xBAD00002},
      {"create",
       [] {
         // Set to a value other than null just before the call. Without this the final null check
         // would pass even if the variable was never touched.
         s_out = kStaleHandle;
         return CallIsolatedCreateFeature(
             [](ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                NVSDK_NGX_Handle** o) -> NVSDK_NGX_Result {
               Note();
               *o = kWrittenHandle;
               throw 1;
             },
             kList, 18, kParams, &s_out);
       },
       0xBAD00002},
      {"evaluate",
       [] {
         return CallIsolatedEvaluateFeature(
             [](ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                PFN_NVSDK_NGX_ProgressCallback) -> NVSDK_NGX_Result {
               Note();
               throw 1;
             },
             kList, kHandle, kParams, nullptr);
       },
       0xBAD00002},
      {"release",
       [] {
         return CallIsolatedReleaseFeature(
             [](NVSDK_NGX_Handle*) -> NVSDK_NGX_Result {
               Note();
               throw 1;
             },
             kHandle);
       },
       0xBAD00002},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the count of 1 below proves that this case's own function was
    // reached before it threw.
    g_seen = Seen{};
    const IsolatedCallResult r = c.call();
    EXPECT_EQ(1, g_seen.calls) << c.name;
    EXPECT_TRUE(g_seen.inside) << c.name;
    EXPECT_TRUE(IsolatedCallCaughtException(r)) << c.name;
    EXPECT_EQ(kCppExceptionCode, IsolatedCallExceptionCode(r)) << c.name;
    // The low half depends on the shape: 0 for configure and 0xBAD00002 for the rest. A caller
    // that looks only at the low half therefore still sees a failure.
    EXPECT_EQ(c.low, IsolatedCallLow(r)) << c.name;
    EXPECT_EQ(0, Depth()) << c.name;
    EXPECT_FALSE(IsInsideIsolatedCall()) << c.name;
  }
  EXPECT_EQ(nullptr, s_out) << "a create that faulted after writing its handle leaves none";
}

TEST_F(IsolatedCall, NestedCallsStackTheDepthAndAnInnerFaultStaysInside) {
  static int32_t s_depth_in_inner = -1, s_depth_after_inner = -1;
  static IsolatedCallResult s_inner = 0;
  // Starting above zero shows that the depth returns to its earlier value rather than to 0. The
  // expected path is 2, 3 in the outer call, 4 in the inner one, then back to 3 and 2.
  CurrentThreadState()->isolated_call_depth = 2;  // the caller is itself inside two calls
  const IsolatedCallResult outer = CallIsolatedEvaluateFeature(
      [](ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
         PFN_NVSDK_NGX_ProgressCallback) {
        s_inner = CallIsolatedReleaseFeature(
            [](NVSDK_NGX_Handle*) -> NVSDK_NGX_Result {
              s_depth_in_inner = CurrentThreadState()->isolated_call_depth;
              throw 2;
            },
            kHandle);
        // Sampled after the inner throw was caught but before the outer function returns, the only
        // point where a depth left too high or too low by the inner call can be seen.
        s_depth_after_inner = CurrentThreadState()->isolated_call_depth;
        return NVSDK_NGX_Result_Success;
      },
      kList, kHandle, kParams, nullptr);
  // The outer function ends normally, so its result must carry no trace of the exception caught
  // further in.
  EXPECT_EQ(1u, outer);
  EXPECT_EQ((static_cast<uint64_t>(kCppExceptionCode) << 32) | 0xBAD00002u, s_inner);
  EXPECT_EQ(4, s_depth_in_inner);
  EXPECT_EQ(3, s_depth_after_inner);
  EXPECT_EQ(2, Depth());
}

TEST_F(IsolatedCall, GuardedCapabilityCallClearsTheOutObjectAndReportsAnyFaultAsAccessViolation) {
  NVSDK_NGX_Parameter* out = kParams;
  // Preset to a value that is neither zero nor a real code, so the zero below proves that the call
  // writes the code even when it has nothing to run.
  uint32_t code = 0xFFFF;
  // A missing function gives 0xBAD00002 here, the same result as a fault, whereas the isolated
  // calls answer 0xBAD00005. The code tells the two apart: it stays 0 when nothing was raised.
  EXPECT_EQ(0xBAD00002u, CallGuardedGetCapabilityParameters(nullptr, &out, &code));
  EXPECT_EQ(0u, code);
  EXPECT_EQ(kParams, out) << "untouched when there is nothing to call";
  code = 0xFFFF;
  // The function is valid this time but there is no out pointer. It must not be called, because it
  // would write through null.
  EXPECT_EQ(0xBAD00002u, CallGuardedGetCapabilityParameters([](NVSDK_NGX_Parameter**) {
              Note();
              return NVSDK_NGX_Result_Success;
            }, nullptr, &code));
  EXPECT_EQ(0u, code);
  EXPECT_EQ(0, g_seen.calls);

  // The out pointer still holds kParams from before, so the recorded zero can only come from the
  // call clearing it first.
  EXPECT_EQ(NVSDK_NGX_Result_Success, CallGuardedGetCapabilityParameters(
                                          [](NVSDK_NGX_Parameter** o) {
                                            Note(U(*o));
                                            *o = kParams;
                                            return NVSDK_NGX_Result_Success;
                                          },
                                          &out, &code));
  EXPECT_EQ(0u, g_seen.args[0]) << "the function sees a cleared out pointer";
  EXPECT_FALSE(g_seen.inside) << "the guarded call does not raise the depth";
  EXPECT_EQ(kParams, out);
  EXPECT_EQ(0u, code);

  code = 0xFFFF;
  // The fake stores its pointer before it throws, so a null afterwards shows that a half-finished
  // result is withdrawn.
  EXPECT_EQ(0xBAD00002u, CallGuardedGetCapabilityParameters(
                             [](NVSDK_NGX_Parameter** o) -> NVSDK_NGX_Result {
                               *o = kParams;
                               throw 3;
                             },
                             &out, &code));
  EXPECT_EQ(nullptr, out);
  // The thrown exception is a C++ one, yet the guarded call reports the access violation code.
  // Callers cannot use this code to learn what kind of fault occurred.
  EXPECT_EQ(kAccessViolationCode, code);
  EXPECT_EQ(0, Depth());
}

class IsolatedCallFaultLog : public IsolatedCall {
 protected:
  void SetUp() override {
    IsolatedCall::SetUp();
    // The fault record is shared by the whole process. Its count drives the log throttle, so one
    // left over would change which lines the next test sees.
    IsolatedCallFaults.count = 0;
    IsolatedCallFaults.last_exception_code = 0;
    IsolatedCallFaults.stage = 0;
    // Cleared last, so the captured lines contain only what the test itself causes.
    qvntest::ClearCapturedLog();
  }
};

TEST_F(IsolatedCallFaultLog, LogsTheFirstThreeAndEvery64thAndCountsAll) {
  // Code 0 means that no exception was caught. A caller can thus hand over the code of every
  // result without checking it first.
  RecordIsolatedCallException(kIsolatedStageEvaluate, "layered evaluation", 0);
  EXPECT_EQ(0, IsolatedCallFaults.count.load()) << "code 0 records nothing";
  EXPECT_EQ(0, IsolatedCallFaults.stage.load());
  // The code carries the running number, so each log line can be traced to its fault: number 64 is
  // 0xE0000040 and number 128 is 0xE0000080.
  for (uint32_t i = 1; i <= 130; ++i) RecordIsolatedCallException(kIsolatedStageCreate, "create", 0xE0000000u + i);
  // Fault 131 is neither among the first three nor a multiple of 64, so it adds no line. The
  // count, the last code and the stage must still follow it.
  RecordIsolatedCallException(kIsolatedStageEvaluate, "layered evaluation", 0xC0000005);
  EXPECT_EQ(131, IsolatedCallFaults.count.load());
  EXPECT_EQ(0xC0000005u, IsolatedCallFaults.last_exception_code.load());
  EXPECT_EQ(kIsolatedStageEvaluate, IsolatedCallFaults.stage.load());
  const std::vector<std::string> expected = {
      "private DLSSNR create raised exception 0xE0000001; isolated call failed closed (count=1)",
      "private DLSSNR create raised exception 0xE0000002; isolated call failed closed (count=2)",
      "private DLSSNR create raised exception 0xE0000003; isolated call failed closed (count=3)",
      "private DLSSNR create raised exception 0xE0000040; isolated call failed closed (count=64)",
      "private DLSSNR create raised exception 0xE0000080; isolated call failed closed (count=128)",
  };
  EXPECT_EQ(expected, qvntest::CapturedLogLines());
}

// The forwarders through the feature-18 runtime's entries, and the recording forms.
class RuntimeForwarders : public IsolatedCallFaultLog {
 protected:
  void TearDown() override {
    // The runtime table is shared by the whole process, and later tests expect it empty. An entry
    // left here would make an empty-entry test call a fake instead of faulting.
    Feature18Runtime.create = nullptr;
    Feature18Runtime.evaluate = nullptr;
    Feature18Runtime.release = nullptr;
    Feature18Runtime.call_stub = nullptr;
    Feature18Runtime.state = 0;
    Feature18Runtime.fault_stage = 0;
  }
  static NVSDK_NGX_Result FirstCreate(ID3D12GraphicsCommandList* l, NVSDK_NGX_Feature f, NVSDK_NGX_Parameter* p,
                                      NVSDK_NGX_Handle** o) {
    // The leading 1 marks this create and SecondCreate records a 2, so the first word tells which
    // of the two entries was called.
    Note(1, U(l), U(f), U(p), U(o));
    *o = kWrittenHandle;
    return NVSDK_NGX_Result_Success;
  }
  static NVSDK_NGX_Result SecondCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                                       NVSDK_NGX_Handle**) {
    // Writes no handle, so whatever the caller's variable holds afterwards comes from the isolated
    // call.
    Note(2);
    return NVSDK_NGX_Result_FAIL_UnableToInitializeFeature;
  }
};

// On Windows an empty entry raises an access violation; natively only C++ exceptions exist.
#if defined(_WIN32)
constexpr uint32_t kEmptyEntryCode = kAccessViolationCode;
// The code as text, in the form it takes in the log lines. It has to match the constant above.
constexpr char kEmptyEntryCodeText[] = "0xC0000005";
#else
constexpr uint32_t kEmptyEntryCode = kCppExceptionCode;
constexpr char kEmptyEntryCodeText[] = "0x20474343";
#endif

TEST_F(RuntimeForwarders, CallTheCurrentEntryThroughTheStub) {
  Feature18Runtime.create = &FirstCreate;
  // The forwarders reach an entry only through this stub, so both have to be set before a call can
  // succeed.
  Feature18Runtime.call_stub = &InvokeRuntimeEntry;
  NVSDK_NGX_Handle* out = kStaleHandle;
  EXPECT_EQ(NVSDK_NGX_Result_Success, CreatePrivateFeatureIsolated(kList, 18, kParams, &out));
  const uintptr_t create_args[5] = {1, U(kList), 18, U(kParams), U(&out)};
  EXPECT_EQ(0, std::memcmp(create_args, g_seen.args, sizeof(create_args)));
  EXPECT_EQ(kWrittenHandle, out);
  EXPECT_TRUE(g_seen.inside);

  Feature18Runtime.create = &SecondCreate;  // a route change takes effect with the next call
  // The out variable still holds the handle of the first create. The null below shows that it is
  // cleared before each create and not only after a fault.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_UnableToInitializeFeature, CreatePrivateFeatureIsolated(kList, 18, kParams, &out));
  EXPECT_EQ(2u, g_seen.args[0]);
  EXPECT_EQ(nullptr, out);

  Feature18Runtime.evaluate = [](ID3D12GraphicsCommandList* l, const NVSDK_NGX_Handle* h, const NVSDK_NGX_Parameter* p,
                                 PFN_NVSDK_NGX_ProgressCallback cb) {
    Note(U(l), U(h), U(p), U(cb));
    return NVSDK_NGX_Result_Success;
  };
  // This uses the plain isolated call with the forwarder as its function, so the four arguments
  // pass through the guard, the forwarder and the stub before the entry sees them.
  EXPECT_EQ(1u, CallIsolatedEvaluateFeature(&CallRuntimeEvaluateFeature, kList, kHandle, kParams, kCallback));
  const uintptr_t eval_args[4] = {U(kList), U(kHandle), U(kParams), U(kCallback)};
  EXPECT_EQ(0, std::memcmp(eval_args, g_seen.args, sizeof(eval_args)));

  Feature18Runtime.release = [](NVSDK_NGX_Handle* h) {
    Note(U(h));
    return NVSDK_NGX_Result_Success;
  };
  EXPECT_EQ(NVSDK_NGX_Result_Success, ReleasePrivateFeatureIsolated(kHandle));
  EXPECT_EQ(U(kHandle), g_seen.args[0]);
  // The second create returned a failure, but nothing was raised. Only exceptions count as faults,
  // so the record and the log stay empty.
  EXPECT_EQ(0, IsolatedCallFaults.count.load());
  EXPECT_TRUE(qvntest::CapturedLogLines().empty());
}

TEST_F(RuntimeForwarders, EmptyEntryOrStubFailsClosedWithoutACallAndIsRecordedUnderTheCallersStage) {
  // The runtime was cleared by a route switch: entries and stub empty.
  NVSDK_NGX_Handle* out = kStaleHandle;
  // With neither entry nor stub the forwarder raises inside the guard, so the caller gets an
  // ordinary failure result. The private form also records the fault, which is number 1.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, CreatePrivateFeatureIsolated(kList, 18, kParams, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kIsolatedStageCreate, IsolatedCallFaults.stage.load());
  EXPECT_EQ(kEmptyEntryCode, IsolatedCallFaults.last_exception_code.load());

  // An entry without the stub is not called either.
  Feature18Runtime.release = [](NVSDK_NGX_Handle*) {
    Note();
    return NVSDK_NGX_Result_Success;
  };
  // The entry is filled in but the stub is still empty, so this must fail like the create did. It
  // becomes fault number 2, under the release stage.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, ReleasePrivateFeatureIsolated(kHandle));
  EXPECT_EQ(kIsolatedStageRelease, IsolatedCallFaults.stage.load());

  // Now the opposite case: the stub is present and the evaluate entry is empty.
  Feature18Runtime.call_stub = &InvokeRuntimeEntry;
  // The plain isolated call returns the code in the high half but does not record it. That is why
  // the count below is 2 after three faults.
  const IsolatedCallResult r =
      CallIsolatedEvaluateFeature(&CallRuntimeEvaluateFeature, kList, kHandle, kParams, nullptr);
  EXPECT_EQ((static_cast<uint64_t>(kEmptyEntryCode) << 32) | 0xBAD00002u, r);
  // Covers all three calls. The release entry would have raised the count if it had been run
  // without the stub.
  EXPECT_EQ(0, g_seen.calls);
  EXPECT_EQ(0, Depth());
  EXPECT_EQ(2, IsolatedCallFaults.count.load());
  const std::string code = kEmptyEntryCodeText;
  const std::string create_line =
      "private DLSSNR create raised exception " + code + "; isolated call failed closed (count=1)";
  const std::string release_line =
      "private DLSSNR release raised exception " + code + "; isolated call failed closed (count=2)";
  // The create that faulted latched the runtime off, once.
  const std::string latch_line = "private DLSSNR runtime latched off after exception " + code +
                                 " in create (stage 3); no further feature-18 work runs on it";
  // The order matters: the create logs the latch before its own fault line, and the release that
  // follows adds a fault line but no second latch line.
  EXPECT_EQ((std::vector<std::string>{latch_line, create_line, release_line}), qvntest::CapturedLogLines());
  EXPECT_EQ(-1, Feature18Runtime.state.load());
  // The release faulted after the create, yet the stage still names the fault that latched the
  // runtime.
  EXPECT_EQ(kIsolatedStageCreate, Feature18Runtime.fault_stage.load());
}

// A feature-18 evaluate that raises latches the runtime off: the state becomes -1 with the
// evaluate's stage, the latch is logged once, and a later fault keeps the first stage.
TEST_F(RuntimeForwarders, AnEvaluateThatRaisesLatchesTheRuntimeOff) {
  // Starts from a state other than -1, so the change made by the fault is visible.
  Feature18Runtime.state = 2;
  Feature18Runtime.call_stub = &InvokeRuntimeEntry;
  Feature18Runtime.evaluate = [](ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*, const NVSDK_NGX_Parameter*,
                                 PFN_NVSDK_NGX_ProgressCallback) -> NVSDK_NGX_Result { throw 4; };
  // The private form is used here because the latch belongs to it and its recording.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, EvaluatePrivateFeatureIsolated(kList, kHandle, kParams));
  EXPECT_EQ(-1, Feature18Runtime.state.load());
  EXPECT_EQ(kIsolatedStageEvaluate, Feature18Runtime.fault_stage.load());
  EXPECT_EQ(0, Depth());
  // Room for 0x, eight hex digits and the terminator, 11 bytes in all. The text is built from the
  // constant, so the expected line follows its value.
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08X", kCppExceptionCode);
  const std::string latch_line = std::string("private DLSSNR runtime latched off after exception ") + code +
                                 " in evaluate (stage 4); no further feature-18 work runs on it";
  NVSDK_NGX_Handle* out = kStaleHandle;
  // The create entry was not set in this test, so this second call fails as well. Its stage would
  // be create, which makes an overwritten fault stage noticeable.
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, CreatePrivateFeatureIsolated(kList, 18, kParams, &out));
  EXPECT_EQ(kIsolatedStageEvaluate, Feature18Runtime.fault_stage.load()) << "the first latch's stage stays";
  size_t latches = 0;
  // Each comparison adds 0 or 1, so the sum is the number of latch lines. Fault lines do not
  // contain this phrase and are not counted.
  for (const std::string& line : qvntest::CapturedLogLines()) latches += line.find("latched off") != std::string::npos;
  EXPECT_EQ(1u, latches);
  EXPECT_TRUE(qvntest::LogContains(latch_line)) << latch_line;
}

}  // namespace
