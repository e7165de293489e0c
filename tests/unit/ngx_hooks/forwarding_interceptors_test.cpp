// The genuine entry an Evaluate or Evaluate_C call of a slot reaches, the interceptor bodies'
// first checks (no entry; outside the hook generation: forwarded), and the counted native
// evaluate, whose in-flight count must also drop when an exception leaves the genuine call.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/ngx_entry_thunks.h"

namespace {

using namespace qvn;

// Counts entries into GenuineEvaluate, including calls that end in its exception, because the
// increment comes before the throw.
int g_evaluate_calls = 0;
// Starts at -1 so that a test can tell "the entry never ran" from a count of 0. It is not reset
// between tests, so read it only after a call known to have reached GenuineEvaluate.
int32_t g_in_flight_seen = -1;  // NativeEvaluateInFlight as the genuine entry saw it
// Stands in for the provider's evaluate. The result carries the handle's Id, so handle 0x12 gives
// 0xBAD00012, which shows that both the handle and the result passed through unchanged. A null
// handle makes it throw, after both globals are updated.
NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle* handle,
                                 const NVSDK_NGX_Parameter*, PFN_NVSDK_NGX_ProgressCallback) {
  ++g_evaluate_calls;
  g_in_flight_seen = NativeEvaluateInFlight.load();
  if (handle == nullptr) throw std::runtime_error("provider failure");
  return static_cast<NVSDK_NGX_Result>(0xBAD00000u + handle->Id);
}

// Turns a made-up number into a distinct pointer. No function lies behind it, so a test may store
// or compare such a value but must not let a call reach it.
void* Addr(uintptr_t value) { return reinterpret_cast<void*>(value); }

class ForwardingInterceptors : public ::testing::Test {
 protected:
  // The slot table and the generation table are globals, so anything left in them would change
  // what the next test sees.
  void TearDown() override {
    for (D3D12ProviderSlot& slot : D3D12ProviderSlots) slot.Store(D3D12ProviderSlotValues{});
    InitHookGenerationTable(&D3D12HookGenerations);
  }
  // Makes slots 0 to count-1 the current generation, as a committed installation does.
  static void PublishSlots(size_t count) {
    // The array has room for the whole table, so count must not exceed kD3D12ProviderSlotCount or
    // the loop writes past its end.
    HookedExportSet sets[kD3D12ProviderSlotCount];
    for (size_t i = 0; i < count; ++i) {
      // Spreads the addresses so that none repeat: slot 0 uses 0x100000 to 0x100030 and slot 1
      // uses 0x200000 to 0x200030.
      const uintptr_t base = 0x100000 * (i + 1);
      sets[i] = HookedExportSet{Addr(base), Addr(base + 0x10), Addr(base + 0x30), Addr(base + 0x20), nullptr, 1, 0, 0};
    }
    HookGenerationTicket ticket;
    // A failure here leaves only this helper, not the calling test: the commit is skipped and the
    // test goes on without the new generation.
    ASSERT_TRUE(BeginHookGeneration(&D3D12HookGenerations, sets, count, &ticket));
    CommitHookGeneration(&D3D12HookGenerations, &ticket);
  }
};

// The interceptor bodies are Windows code (ngx/features/).
#ifdef _WIN32
int g_create_calls = 0;
// Leaves the handle output untouched. Its success result differs from the evaluate and release
// results, so a mixed-up forward shows.
NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle**) {
  ++g_create_calls;
  return NVSDK_NGX_Result_Success;
}
int g_release_calls = 0;
// Returns 0xBAD00011, one off from the 0xBAD00012 that GenuineEvaluate gives for handle 0x12, so
// the two entries cannot be confused.
NVSDK_NGX_Result GenuineRelease(NVSDK_NGX_Handle*) {
  ++g_release_calls;
  return static_cast<NVSDK_NGX_Result>(0xBAD00011u);
}

// A call that reaches a slot before its generation is published (the engine resumes threads
// before the installer publishes) still reaches the genuine entry its commit wrote; a slot index
// outside the table or a slot whose genuine words are empty calls nothing.
TEST_F(ForwardingInterceptors, EverySlotStateForwardsOrGivesTheNoEntryResult) {
  D3D12ProviderSlotValues slot{};
  slot.create_feature_target = Addr(0x1000);
  slot.evaluate_feature_target = Addr(0x2000);
  slot.release_feature_target = Addr(0x3000);
  slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
  slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
  slot.genuine_release_feature = reinterpret_cast<void*>(&GenuineRelease);
  // Stored once for all cases. The loop resets only the generation table, so slot 1 keeps its
  // entries while slot 2 stays empty for the fourth case.
  D3D12ProviderSlots[1].Store(slot);
  NVSDK_NGX_Handle handle{0x12};

  // A braced list is evaluated left to right, so the calls run as create, evaluate, release and
  // the results line up with the expected vectors.
  auto call_all = [&](size_t index) {
    NVSDK_NGX_Handle* created = nullptr;
    return std::vector<uint32_t>{
        static_cast<uint32_t>(InterceptD3D12CreateFeature(index, nullptr, NVSDK_NGX_Feature_SuperSampling, nullptr,
                                                          &created)),
        static_cast<uint32_t>(InterceptD3D12EvaluateFeature(index, kNgxEntryCodeEvaluate, nullptr, &handle, nullptr,
                                                            nullptr, nullptr, nullptr)),
        static_cast<uint32_t>(InterceptD3D12ReleaseFeature(index, &handle))};
  };
  const std::vector<uint32_t> forwarded{NVSDK_NGX_Result_Success, 0xBAD00012u, 0xBAD00011u};
  // The parentheses matter: they make three copies of the failure result, where braces would make
  // a list of two elements.
  const std::vector<uint32_t> no_entry(3, NVSDK_NGX_Result_FAIL_PlatformError);
  struct Case {
    const char* name;
    size_t published;  // slots 0..published-1 form the current generation
    size_t index;
    bool reaches_genuine;
  } cases[] = {
      {"no generation yet", 0, 1, true},
      {"generation holds slot 0 only", 1, 1, true},
      {"slot inside the current generation", 2, 1, true},
      {"empty slot inside the current generation", 3, 2, false},
      {"index past the table", 3, kD3D12ProviderSlotCount, false},
  };
  for (const Case& c : cases) {
    // Drops the generation published by the previous case, and gives the first case its state with
    // none published.
    InitHookGenerationTable(&D3D12HookGenerations);
    if (c.published > 0) PublishSlots(c.published);
    g_create_calls = g_evaluate_calls = g_release_calls = 0;
    // The total is a running global that the fixture does not reset, so the test compares against
    // a value taken just before the calls.
    const uint64_t total = NativeEvaluateTotal.load();
    EXPECT_EQ(c.reaches_genuine ? forwarded : no_entry, call_all(c.index)) << c.name;
    const int expected_calls = c.reaches_genuine ? 1 : 0;
    EXPECT_EQ(expected_calls, g_create_calls) << c.name;
    EXPECT_EQ(expected_calls, g_evaluate_calls) << c.name;
    EXPECT_EQ(expected_calls, g_release_calls) << c.name;
    EXPECT_EQ(total, NativeEvaluateTotal.load()) << c.name << ": a forward is no Frame Generation evaluate";
  }
}

#endif  // _WIN32

// Only compares the picked pointers and never calls them, so it needs no real entries and builds
// outside Windows too.
TEST_F(ForwardingInterceptors, PicksTheKindsOwnGenuineEntryOrTheSharedOne) {
  struct Case {
    const char* name;
    D3D12ProviderSlotValues slot;
    void* evaluate;
    void* evaluate_c;
  };
  D3D12ProviderSlotValues separate{};
  separate.evaluate_feature_target = Addr(0x1000);
  separate.evaluate_feature_c_target = Addr(0x2000);
  separate.genuine_evaluate_feature = Addr(0x91000);
  separate.genuine_evaluate_feature_c = Addr(0x92000);
  D3D12ProviderSlotValues shared{};  // one function under both names, detoured once
  // The equal targets are all that sets this slot apart from evaluate_only below. Both leave the
  // genuine Evaluate_C word null, yet here Evaluate_C must resolve to 0x91000, and there to null.
  shared.evaluate_feature_target = shared.evaluate_feature_c_target = Addr(0x1000);
  shared.genuine_evaluate_feature = Addr(0x91000);
  D3D12ProviderSlotValues evaluate_only{};
  evaluate_only.evaluate_feature_target = Addr(0x1000);
  evaluate_only.genuine_evaluate_feature = Addr(0x91000);
  const Case cases[] = {
      {"separate entries", separate, Addr(0x91000), Addr(0x92000)},
      {"one shared address", shared, Addr(0x91000), Addr(0x91000)},
      {"no EvaluateFeature_C", evaluate_only, Addr(0x91000), nullptr},
      {"empty slot", D3D12ProviderSlotValues{}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    D3D12ProviderSlots[3].Store(c.slot);
    EXPECT_EQ(c.evaluate, PickGenuineEvaluate(3, kNgxEntryCodeEvaluate)) << c.name;
    EXPECT_EQ(c.evaluate_c, PickGenuineEvaluate(3, kNgxEntryCodeEvaluateC)) << c.name;
  }
  EXPECT_EQ(nullptr, PickGenuineEvaluate(8, kNgxEntryCodeEvaluate));
}

#ifdef _WIN32
TEST_F(ForwardingInterceptors, ForwardUnchangedAndFailWithoutAGenuineEntry) {
  PublishSlots(2);
  D3D12ProviderSlotValues slot{};
  // Only the Evaluate words are filled, so in the same slot Evaluate is forwarded while Evaluate_C
  // and create find no entry and fail.
  slot.evaluate_feature_target = Addr(0x1000);
  slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
  D3D12ProviderSlots[1].Store(slot);
  const NVSDK_NGX_Handle handle{0x12};
  EXPECT_EQ(0xBAD00012u, InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluate, nullptr, &handle, nullptr, nullptr,
                                                       nullptr, nullptr));
  EXPECT_EQ(0, g_in_flight_seen) << "a forward raises no Frame Generation count";
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError,
            InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluateC, nullptr, &handle, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, InterceptD3D12CreateFeature(1, nullptr, NVSDK_NGX_Feature_SuperSampling,
                                                                             nullptr, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, InterceptD3D12ReleaseFeature(9, nullptr));

  const uint64_t total = NativeEvaluateTotal.load();
  // The null handle makes GenuineEvaluate throw, and the exception has to travel through the
  // interceptor to the caller.
  EXPECT_THROW(InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluate, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
               std::runtime_error);
  EXPECT_EQ(0, NativeEvaluateInFlight.load()) << "a forward is counted nowhere, also when an exception passes";
  EXPECT_EQ(total, NativeEvaluateTotal.load());
}

#endif  // _WIN32

// Passes the entry in directly, so no slot or generation is needed. The in-flight count is 1
// during the call and back to 0 afterwards, even after the throw, while the total rises by 2
// because the throwing call counts as well.
TEST(CountedNativeEvaluate, ReturnsTheGenuineResultAndDropsTheInFlightCountWhenAnExceptionPasses) {
  const NVSDK_NGX_Handle handle{0x12};
  const uint64_t total = NativeEvaluateTotal.load();
  EXPECT_EQ(0xBAD00012u, CallNativeEvaluateCounted(&GenuineEvaluate, nullptr, &handle, nullptr, nullptr));
  EXPECT_EQ(1, g_in_flight_seen);
  EXPECT_THROW(CallNativeEvaluateCounted(&GenuineEvaluate, nullptr, nullptr, nullptr, nullptr), std::runtime_error);
  EXPECT_EQ(0, NativeEvaluateInFlight.load());
  EXPECT_EQ(total + 2, NativeEvaluateTotal.load());
}

TEST(FrameGenerationHandleLookup, AnEmptyTableRegistersNothing) {
  const NVSDK_NGX_Handle handle{1};
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, &handle));
  // A null handle must not be taken for a match with an unused entry.
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, nullptr));
  // A local table keeps the global one empty for other tests. The first index is the provider slot
  // and the second is the position the lookup returns, so an entry at [2][5] is found as 5 under
  // slot 2 only.
  FrameGenerationHandleTable table{};
  table.handles[2][5].store(&handle);
  EXPECT_EQ(5, FindFrameGenerationHandle(table, 2, &handle));
  EXPECT_EQ(-1, FindFrameGenerationHandle(table, 3, &handle)) << "registered under another slot";
  EXPECT_EQ(-1, FindFrameGenerationHandle(table, 8, &handle));
}

}  // namespace
