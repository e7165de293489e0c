// Prints what the evaluate interceptor adds to an evaluate that stays native: the genuine entry
// called directly, against the same entry reached through InterceptD3D12EvaluateFeature, for the
// shapes of evaluate a game makes that the interceptor leaves native, all interleaved. The thunk
// around the interceptor is measured by qvn_ngx_entry_thunk_benchmark. Not a test: run it (under
// Wine here) and read the figures.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
// This file defines the Direct3D 12 interface ids it uses (mingw's dxguid predates them).
#include <initguid.h>
#include <d3d12.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "intercept/ngx_provider/provider_slots.h"
#include "ngx/features/feature_interceptors.h"
#include "ngx/features/native_feature_table.h"
#include "ngx/parameter_map.h"
#include "ngx/thunks/ngx_entry_thunks.h"
#include "tests/unit/hook/call_timing.h"

namespace {

using namespace qvn;

// Without noinline and the empty asm statement the compiler could inline this body or drop calls
// to it as having no effect, and the loops would then time nothing.
__attribute__((noinline)) NVSDK_NGX_Result GenuineEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle*,
                                                           const NVSDK_NGX_Parameter*,
                                                           PFN_NVSDK_NGX_ProgressCallback) {
  asm volatile("");
  return NVSDK_NGX_Result_Success;
}
// The handle GenuineCreate hands out next. It must be set before each create, because the fake
// create has no other way to tell features apart.
NVSDK_NGX_Handle* g_create_handle = nullptr;
NVSDK_NGX_Result GenuineCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                               NVSDK_NGX_Handle** out) {
  *out = g_create_handle;
  return NVSDK_NGX_Result_Success;
}

// The arguments of one evaluate, passed to the run functions as their untyped context. The
// pointers are borrowed, and list and parameters may be null.
struct Shape {
  ID3D12GraphicsCommandList* list;
  const NVSDK_NGX_Handle* handle;
  const NVSDK_NGX_Parameter* parameters;
};

void RunDirect(void* context, int calls) {
  const Shape& s = *static_cast<Shape*>(context);
  // The pointer is volatile, so it is loaded again for each call and the compiler cannot turn the
  // indirect call into a direct one.
  PFN_NVSDK_NGX_D3D12_EvaluateFeature volatile genuine = &GenuineEvaluate;
  for (int i = 0; i < calls; ++i) genuine(s.list, s.handle, s.parameters, nullptr);
}

// What the interceptor did before its checks: the counted genuine call.
void RunCounted(void* context, int calls) {
  const Shape& s = *static_cast<Shape*>(context);
  // The same volatile pointer as in RunDirect, so the two variants differ only by what
  // CallNativeEvaluateCounted adds.
  PFN_NVSDK_NGX_D3D12_EvaluateFeature volatile genuine = &GenuineEvaluate;
  for (int i = 0; i < calls; ++i) CallNativeEvaluateCounted(genuine, s.list, s.handle, s.parameters, nullptr);
}

// No genuine pointer is passed here: slot 0 names the provider, so main must have filled that slot
// and committed the hook generation before this runs.
void RunIntercepted(void* context, int calls) {
  const Shape& s = *static_cast<Shape*>(context);
  for (int i = 0; i < calls; ++i) {
    InterceptD3D12EvaluateFeature(0, kNgxEntryCodeEvaluate, s.list, s.handle, s.parameters, nullptr, nullptr, nullptr);
  }
}

// Makes a single-sample 2D texture with one mip level in default-heap memory. The result is null
// if the creation fails, because r starts null and the HRESULT is not looked at.
ID3D12Resource* Texture(ID3D12Device* device, UINT w, UINT h, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC desc{};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  desc.Width = w;
  desc.Height = h;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Flags = flags;
  ID3D12Resource* r = nullptr;
  device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                  IID_ID3D12Resource, reinterpret_cast<void**>(&r));
  return r;
}

}  // namespace

// The order matters: the device and list come first, then provider slot 0 and its hook generation,
// then the parameters, then the two creates that go through the interceptor, and only then the
// timing. The exit code is 1 without a device or when the hook generation cannot begin, otherwise
// 0.
int main() {
  ID3D12Device* device = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, reinterpret_cast<void**>(&device)))) {
    std::puts("no Direct3D 12 device");
    return 1;
  }
  device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                 reinterpret_cast<void**>(&allocator));
  // A new command list is already open for recording, so it can be handed to the interceptor at
  // once. It is never closed or submitted here.
  device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_ID3D12GraphicsCommandList,
                            reinterpret_cast<void**>(&list));

  D3D12ProviderSlotValues slot{};
  // The three targets are made-up, distinct addresses with no function behind them. Only the
  // genuine entries below can be called.
  slot.create_feature_target = reinterpret_cast<void*>(uintptr_t{0x1000});
  slot.evaluate_feature_target = reinterpret_cast<void*>(uintptr_t{0x2000});
  slot.release_feature_target = reinterpret_cast<void*>(uintptr_t{0x3000});
  slot.genuine_create_feature = reinterpret_cast<void*>(&GenuineCreate);
  slot.genuine_evaluate_feature = reinterpret_cast<void*>(&GenuineEvaluate);
  D3D12ProviderSlots[0].Store(slot);
  InitHookGenerationTable(&D3D12HookGenerations);
  // The set repeats the three targets stored in the slot, so the hook generation and the slot
  // describe the same exports.
  HookedExportSet sets[1] = {{reinterpret_cast<void*>(uintptr_t{0x100000}), slot.create_feature_target,
                              slot.evaluate_feature_target, slot.release_feature_target, nullptr, 1, 0, 0}};
  // Begin fills the ticket and commit consumes it, so commit may follow only a begin that
  // succeeded.
  HookGenerationTicket ticket;
  if (!BeginHookGeneration(&D3D12HookGenerations, sets, 1, &ticket)) return 1;
  CommitHookGeneration(&D3D12HookGenerations, &ticket);

  // The game's parameters of a well-formed evaluate on real textures.
  auto params = std::make_unique<NgxParameterMap>();
  // The literals fix the type each value is passed as: 1u is unsigned, 2 is int and 0.25f is
  // float. The sizes describe a 64x64 input scaled to 128x128, and the textures below are made to
  // match them.
  params->Set("CreationNodeMask", 1u);
  params->Set("VisibilityNodeMask", 1u);
  params->Set("Width", 64u);
  params->Set("Height", 64u);
  params->Set("OutWidth", 128u);
  params->Set("OutHeight", 128u);
  params->Set("PerfQualityValue", 2);
  params->Set("DLSS.Feature.Create.Flags", 0x3);
  params->Set("Color", Texture(device, 64, 64, DXGI_FORMAT_R16G16B16A16_FLOAT, D3D12_RESOURCE_FLAG_NONE));
  // The output is the one texture that allows unordered access, as it is the one an upscaler would
  // write.
  params->Set("Output", Texture(device, 128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS));
  params->Set("Depth", Texture(device, 64, 64, DXGI_FORMAT_R32_FLOAT, D3D12_RESOURCE_FLAG_NONE));
  params->Set("MotionVectors", Texture(device, 64, 64, DXGI_FORMAT_R16G16_FLOAT, D3D12_RESOURCE_FLAG_NONE));
  // The mask covers the render subrect exactly: base 0 plus 64 equals its width and its height.
  params->Set("DLSS.Input.Bias.Current.Color.Mask", Texture(device, 64, 64, DXGI_FORMAT_R8_UNORM,
                                                            D3D12_RESOURCE_FLAG_NONE));
  params->Set("DLSS.Input.Bias.Current.Color.Subrect.Base.X", 0u);
  params->Set("DLSS.Input.Bias.Current.Color.Subrect.Base.Y", 0u);
  params->Set("DLSS.Render.Subrect.Dimensions.Width", 64u);
  params->Set("DLSS.Render.Subrect.Dimensions.Height", 64u);
  params->Set("Jitter.Offset.X", 0.25f);
  params->Set("Jitter.Offset.Y", -0.25f);
  params->Set("MV.Scale.X", 64.0f);
  params->Set("MV.Scale.Y", 64.0f);

  // Only the addresses of these handles matter. They are static, so they stay valid throughout the
  // run, and handles[0] is never given to a create, which keeps it untracked.
  static NVSDK_NGX_Handle handles[3];
  // A game's own feature 18 and a tracked super-resolution feature, created through the interceptor.
  g_create_handle = &handles[1];
  NVSDK_NGX_Handle* out = nullptr;
  InterceptD3D12CreateFeature(0, list, static_cast<NVSDK_NGX_Feature>(18), params.get(), &out);
  // Switched between the creates so that the two features are known by different handles. The
  // shapes below use these addresses directly, not out.
  g_create_handle = &handles[2];
  InterceptD3D12CreateFeature(0, list, NVSDK_NGX_Feature_SuperSampling, params.get(), &out);

  Shape bare{nullptr, &handles[0], nullptr};          // the thunk benchmark's evaluate
  Shape feature18{list, &handles[1], params.get()};   // a game's own feature 18
  Shape tracked{list, &handles[2], params.get()};     // captured, pipeline not armed
  // The order is significant: the counted call must stay at index 1, where kReference points, with
  // the empty call before it.
  const std::vector<qvnbench::Variant> variants = {
      qvnbench::EmptyCallVariant(),
      {"genuine evaluate, counted (the forwarding interceptor)", &RunCounted, &bare},
      {"genuine evaluate, direct", &RunDirect, &bare},
      {"untracked handle without parameters, through the interceptor", &RunIntercepted, &bare},
      {"a game's own feature 18 with parameters, through the interceptor", &RunIntercepted, &feature18},
      {"tracked super-resolution evaluate, captured, pipeline off, through the interceptor", &RunIntercepted,
       &tracked},
  };
  constexpr size_t kReference = 1;
  const std::vector<qvnbench::Figure> figures =
      qvnbench::MeasureInterleaved(variants, kReference, /*calls_per_batch=*/2000, /*rounds=*/31);
  const std::string reference_name = "counted";
  std::string report;
  for (size_t i = 0; i < variants.size(); ++i) {
    // The empty call and the reference itself, indices 0 and 1, are printed without a comparison.
    // Indices 2 to 5 are printed against the counted call.
    const bool against_reference = i > kReference;
    report += qvnbench::FigureLine(variants[i].name, figures[i], against_reference ? &reference_name : nullptr,
                                   against_reference ? &figures[0] : nullptr);
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}
