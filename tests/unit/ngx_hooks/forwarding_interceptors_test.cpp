// The genuine entry an Evaluate or Evaluate_C call of a slot reaches, the forwarding interceptor
// bodies, and the counted native evaluate, whose in-flight count must also drop when an exception
// leaves the genuine call.
#include <gtest/gtest.h>

#include <stdexcept>

#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/thunks/frame_generation_handles.h"
#include "ngx/thunks/ngx_entry_thunks.h"

namespace {

using namespace qvn;

int g_evaluate_calls = 0;
NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle* handle,
                                 const NVSDK_NGX_Parameter*, PFN_NVSDK_NGX_ProgressCallback) {
  ++g_evaluate_calls;
  EXPECT_EQ(1, NativeEvaluateInFlight.load());
  if (handle == nullptr) throw std::runtime_error("provider failure");
  return static_cast<NVSDK_NGX_Result>(0xBAD00000u + handle->Id);
}

void* Addr(uintptr_t value) { return reinterpret_cast<void*>(value); }

class ForwardingInterceptors : public ::testing::Test {
 protected:
  void TearDown() override {
    for (D3D12ProviderSlot& slot : D3D12ProviderSlots) slot.Store(D3D12ProviderSlotValues{});
  }
};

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

TEST_F(ForwardingInterceptors, ForwardUnchangedAndFailWithoutAGenuineEntry) {
  D3D12ProviderSlotValues slot{};
  slot.evaluate_feature_target = Addr(0x1000);
  slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
  D3D12ProviderSlots[1].Store(slot);
  const NVSDK_NGX_Handle handle{0x12};
  EXPECT_EQ(0xBAD00012u, InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluate, nullptr, &handle, nullptr, nullptr,
                                                       nullptr, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError,
            InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluateC, nullptr, &handle, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, InterceptD3D12CreateFeature(1, nullptr, NVSDK_NGX_Feature_SuperSampling,
                                                                             nullptr, nullptr));
  EXPECT_EQ(NVSDK_NGX_Result_FAIL_PlatformError, InterceptD3D12ReleaseFeature(9, nullptr));

  const uint64_t total = NativeEvaluateTotal.load();
  EXPECT_THROW(InterceptD3D12EvaluateFeature(1, kNgxEntryCodeEvaluate, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
               std::runtime_error);
  EXPECT_EQ(0, NativeEvaluateInFlight.load()) << "the count drops while the exception passes";
  EXPECT_EQ(total + 1, NativeEvaluateTotal.load());
}

TEST(FrameGenerationHandleLookup, AnEmptyTableRegistersNothing) {
  const NVSDK_NGX_Handle handle{1};
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, &handle));
  EXPECT_EQ(-1, FindFrameGenerationHandle(FrameGenerationHandles, 0, nullptr));
  FrameGenerationHandleTable table{};
  table.handles[2][5].store(&handle);
  EXPECT_EQ(5, FindFrameGenerationHandle(table, 2, &handle));
  EXPECT_EQ(-1, FindFrameGenerationHandle(table, 3, &handle)) << "registered under another slot";
  EXPECT_EQ(-1, FindFrameGenerationHandle(table, 8, &handle));
}

}  // namespace
