/*
 * Builds the ground the pair tests stand on: a real Direct3D 12 device with two small FP16
 * textures, a fake NGX runtime and doubles for the chain's stages. World::SetUp creates the device
 * objects once and resets the fakes, hooks, settings and tables each time, so it must run before
 * MakePair or an evaluate. A frame then goes from BeginFrame through the evaluate, where the fake
 * runtime copies color to output and stamps a column for each pass, to SubmitAndRead, which
 * returns the first row of pixels. The fakes record their calls in shared static objects that the
 * tests read and steer.
 */
#include "tests/unit/pair_evaluate/pair_world.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/runtime/feature18_runtime.h"
#include "tests/unit/support/d3d12_helpers.h"

namespace pairtest {

namespace {

// The address is the identity of a handle: the result maps and the expected orders compare
// pointers into this array. Entries are never freed, so a handle stays readable after the fake
// released it.
NVSDK_NGX_Handle g_handles[64];
// This counter runs on across passes and frames. A recorded clear reads its descriptor when the
// list executes, so clears in one list need different slots.
uint32_t g_descriptor_slot = 0;

using qvntest::HalfToFloat;

void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES before,
                D3D12_RESOURCE_STATES after) {
  qvntest::RecordTransition(list, resource, before, after);
}

// The fake runtime's entries.
NVSDK_NGX_Result FakeCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                            NVSDK_NGX_Handle** out) {
  // Creation is refused and the handle nulled, so these tests get their pairs from MakePair and
  // not from the runtime.
  if (out != nullptr) *out = nullptr;
  return NVSDK_NGX_Result_FAIL_FeatureNotSupported;
}

NVSDK_NGX_Result FakeEvaluateEntry(ID3D12GraphicsCommandList* list, const NVSDK_NGX_Handle* handle,
                                   const NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback callback) {
  FakeRuntime& rt = Runtime();
  // Null pointers and -1 mean that a value was not read, which tells a missing parameter from a
  // real 0.
  FakeEvaluate record{handle, nullptr, nullptr, -1, -1.0f, callback != nullptr};
  ID3D12Resource* color = nullptr;
  ID3D12Resource* output = nullptr;
  if (parameters != nullptr) {
    parameters->GetD3d12Resource("DLSSNR.Color", &color);
    parameters->GetD3d12Resource("DLSSNR.Output", &output);
    int reset = -1;
    parameters->GetI("DLSSNR.Reset", &reset);
    float intensity = -1.0f;
    parameters->GetF("DLSSNR.Intensity", &intensity);
    record.reset = reset;
    record.intensity = intensity;
  }
  record.color = color;
  record.output = output;
  // The record is stored before the hook and the raise below, so a call that ends in an exception
  // is still counted.
  rt.evaluates.push_back(record);
  if (rt.during_evaluate) rt.during_evaluate(handle);
  // The null check keeps a null handle from matching an unset raise_on.
  if (handle != nullptr && handle == rt.raise_on) RaiseException(0xE0001234u, 0, 0, nullptr);
  const auto found = rt.evaluate_results.find(handle);
  const NVSDK_NGX_Result r = found == rt.evaluate_results.end() ? NVSDK_NGX_Result_Success : found->second;
  // A pass with a forced failure records no GPU work, so the output keeps its earlier content and
  // no mark appears.
  if (r == NVSDK_NGX_Result_Success && rt.gpu_marks && list != nullptr && color != nullptr && output != nullptr) {
    // The GPU action: Output := Color, then this pass's mark in its own column.
    Transition(list, color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
    // The runtime's contract here is color readable by shaders and output in unordered access. The
    // copy needs other states, so both are switched and then restored; a caller with wrong tracked
    // states would meet the debug layer or a broken copy.
    Transition(list, output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    list->CopyResource(output, color);
    Transition(list, color, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    Transition(list, output, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    // The handle's number is both the mark and the column: the owner stamps column 0 and private
    // pass 3 stamps column 3. Since each pass copies its input first, the marks of earlier passes
    // travel along the chain.
    const uint32_t mark = handle != nullptr ? handle->Id : 63;
    // Red holds the intensity, green the mark and blue the reset flag. Pass 2 run with intensity
    // 0.5 and Reset 0 leaves 0.5, 2, 0, 1 in column 2.
    const float value[4] = {record.intensity, static_cast<float>(mark), static_cast<float>(record.reset), 1.0f};
    // The remainder keeps the slot inside the 256 descriptors of the heaps.
    ClearTexture(list, output, g_descriptor_slot++ % 256, value, static_cast<int32_t>(mark));
  }
  return r;
}

NVSDK_NGX_Result FakeRelease(NVSDK_NGX_Handle* handle) {
  FakeRuntime& rt = Runtime();
  // The call is recorded even when its result is a failure, so the order lists show attempts, not
  // successes.
  rt.releases.push_back(handle);
  const auto found = rt.release_results.find(handle);
  return found == rt.release_results.end() ? NVSDK_NGX_Result_Success : found->second;
}

// The stage double's entries.
void DoublePrepareMotionStability(qvn::ChainStageFrame*) { Stages().calls.push_back("motion-stability-params"); }
// Both the current flag and its copy from setup take the test's choice, as if the cascade had been
// armed when the frame began.
void DoubleArmCascade(qvn::ChainStageFrame* frame) {
  Stages().calls.push_back("arm-cascade");
  frame->cascade_armed = frame->cascade_armed_at_setup = Stages().cascade_arms;
}
// The cascade and bridge doubles leave the texture argument untouched and log a name with an
// index, so tests can check the order of the stages without any shader work.
void DoublePrepare(qvn::ChainStageFrame*, uint32_t stage, qvn::ChainTexture*) {
  Stages().calls.push_back("cascade-prepare " + std::to_string(stage));
}
void DoubleResolve(qvn::ChainStageFrame*, uint32_t stage, int32_t, qvn::ChainTexture*) {
  Stages().calls.push_back("cascade-resolve " + std::to_string(stage));
}
void DoubleBridge(qvn::ChainStageFrame*, uint32_t pass_index, qvn::ChainTexture*) {
  Stages().calls.push_back("motion-bridge " + std::to_string(pass_index));
}
void DoubleResolveOwner(qvn::ChainStageFrame*, ID3D12Resource*, int32_t) {
  Stages().calls.push_back("cascade-resolve-owner");
}
// The owner's result passes through unless an override is set. Zero means no override, so zero
// cannot itself be forced as a result.
NVSDK_NGX_Result DoubleBoost(ID3D12GraphicsCommandList*, qvn::FeaturePair*, NVSDK_NGX_Parameter*,
                             NVSDK_NGX_Result owner_result, long) {
  char line[64];
  std::snprintf(line, sizeof line, "texture-boost owner=0x%08X", static_cast<unsigned>(owner_result));
  Stages().calls.push_back(line);
  // The call is logged before the raise, so a test can tell a fault inside boost from boost never
  // having been reached.
  if (Stages().raise_in_boost) RaiseException(0xE0005678u, 0, 0, nullptr);
  return Stages().boost_result_override != 0 ? static_cast<NVSDK_NGX_Result>(Stages().boost_result_override) : owner_result;
}
ID3D12Resource* DoubleCarrierTexture(qvn::Fp16Codec*) { return Stages().carrier; }
// Success is reported without recording anything on the list; the size in the log is what a test
// can check.
HRESULT DoubleRecordCarrier(qvn::Fp16Codec*, ID3D12GraphicsCommandList*, ID3D12Resource*, uint32_t width,
                            uint32_t height) {
  Stages().calls.push_back("owner-carrier " + std::to_string(width) + "x" + std::to_string(height));
  return S_OK;
}
// The helper pointer is ignored, so tests may put any value there to see which kinds are
// destroyed.
void DoubleDestroy(qvn::PairHelperKind kind, void*) {
  Stages().calls.push_back("destroy " + std::to_string(static_cast<uint32_t>(kind)));
}

// One entry stands for one ResourceBarrier call, not one barrier, so tests can tell a batch from
// separate calls.
std::vector<std::string> g_barrier_calls;

// Names are looked up when the barrier is recorded, against the current pointers of the world and
// of table slot 0. A texture of a pair in another slot therefore comes out as "?".
std::string ResourceName(ID3D12Resource* resource) {
  if (resource == TheWorld().color) return "C";
  if (resource == TheWorld().output) return "O";
  for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) {
    if (resource == qvn::FeaturePairTable[0].private_intermediates[i]) return "I" + std::to_string(i + 1);
  }
  if (resource == qvn::FeaturePairTable[0].boost_input) return "BI";
  if (resource == qvn::FeaturePairTable[0].boost_output) return "BO";
  return "?";
}

// States are matched by exact value, so a combination of several state bits comes out as "other".
const char* StateName(D3D12_RESOURCE_STATES state) {
  switch (state) {
    case D3D12_RESOURCE_STATE_UNORDERED_ACCESS: return "UAV";
    case D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE: return "NPS";
    case D3D12_RESOURCE_STATE_COPY_SOURCE: return "CS";
    case D3D12_RESOURCE_STATE_COPY_DEST: return "CD";
    default: return "other";
  }
}

void RecordingBarrier(ID3D12GraphicsCommandList* list, UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  std::string line;
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER& b = barriers[i];
    if (!line.empty()) line += ' ';
    // The type must be tested first because the barrier's payload is a union and tells nothing
    // about which member is filled.
    if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV) {
      line += ResourceName(b.UAV.pResource) + ":UAV";
    } else {
      line += ResourceName(b.Transition.pResource) + ":" + StateName(b.Transition.StateBefore) + ">" +
              StateName(b.Transition.StateAfter);
      // A transition is expected to cover the whole texture; the suffix makes one that does not
      // stand out in a comparison.
      if (b.Transition.Subresource != D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES) line += "(one subresource)";
    }
  }
  g_barrier_calls.push_back(line);
  // The barriers are still passed to the real list, so the recorded frame can be executed.
  list->ResourceBarrier(count, barriers);
}

}  // namespace

std::vector<std::string>& PairBarrierCalls() { return g_barrier_calls; }

// Call it after World::SetUp, which puts the default recorder back and would undo this one.
void RecordPairBarriers() {
  g_barrier_calls.clear();
  qvn::PairBarrierRecorder.store(&RecordingBarrier);
}

// vkd3d in Wine 8 answers the format-support query with an empty second word, so the typed-UAV
// store bit that real drivers report for FP16 is added to its answer.
HRESULT ProbeWithTypedStore(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support) {
  const HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, support, sizeof *support);
  // The bit is added just to a successful answer, so a real failure of the query still reaches the
  // code under test. The value 0x80 is the typed unordered-access store flag.
  if (SUCCEEDED(hr)) support->Support2 = static_cast<D3D12_FORMAT_SUPPORT2>(support->Support2 | 0x80);
  return hr;
}

// SetUp assigns a fresh value to this same object, so references taken earlier stay valid but see
// the cleared state.
FakeRuntime& Runtime() {
  static FakeRuntime runtime;
  return runtime;
}

StageDouble& Stages() {
  static StageDouble stages;
  return stages;
}

// The table starts zeroed, so an entry not assigned here is null. The doubles share the call list
// in Stages(), which gives one order across all of them.
void InstallStageDouble() {
  qvn::ChainStageServices services{};
  services.prepare_motion_stability = &DoublePrepareMotionStability;
  services.arm_cascade = &DoubleArmCascade;
  services.prepare_cascade_input = &DoublePrepare;
  services.resolve_cascade_stage = &DoubleResolve;
  services.bridge_motion_stability = &DoubleBridge;
  services.resolve_cascade_into_owner = &DoubleResolveOwner;
  services.evaluate_texture_boost = &DoubleBoost;
  services.destroy_helper = &DoubleDestroy;
  services.owner_carrier_texture = &DoubleCarrierTexture;
  services.record_owner_carrier = &DoubleRecordCarrier;
  qvn::SetChainStageServices(services);
}

// The same index gives the same address on every call, so handles can be compared and used as map
// keys. The index must be below 64, the size of the array.
NVSDK_NGX_Handle* Handle(uint32_t index) {
  g_handles[index].Id = index;
  return &g_handles[index];
}

World& TheWorld() {
  static World world;
  return world;
}

// The resource must already be in the unordered-access state and the slot must be below 256. A
// negative column clears the whole texture. The views are written at once while the clear runs at
// execution, so using a slot twice in one list would redirect the earlier clear.
void ClearTexture(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, uint32_t slot, const float (&value)[4],
                  int32_t column) {
  World& w = TheWorld();
  const UINT step = w.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_CPU_DESCRIPTOR_HANDLE shader_cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  w.cpu_heap->GetCPUDescriptorHandleForHeapStart(&cpu);
  w.gpu_heap->GetCPUDescriptorHandleForHeapStart(&shader_cpu);
  w.gpu_heap->GetGPUDescriptorHandleForHeapStart(&gpu);
  // A descriptor's address is the heap start plus the slot times the device's increment: with an
  // increment of 32, slot 250 lies 8000 bytes in.
  cpu.ptr += slot * step;
  shader_cpu.ptr += slot * step;
  gpu.ptr += slot * step;
  D3D12_UNORDERED_ACCESS_VIEW_DESC view{};
  view.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
  view.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  w.device->CreateUnorderedAccessView(resource, nullptr, &view, cpu);
  // Direct3D asks for two descriptors of the same view for this clear: a GPU handle in the bound
  // shader-visible heap and a CPU handle in a heap that is not shader-visible.
  w.device->CreateUnorderedAccessView(resource, nullptr, &view, shader_cpu);
  ID3D12DescriptorHeap* heaps[] = {w.gpu_heap};
  list->SetDescriptorHeaps(1, heaps);
  // The right edge is exclusive, so column 3 gives the rectangle from 3 to 4 over the full height.
  D3D12_RECT rect{column < 0 ? 0 : column, 0, column < 0 ? static_cast<LONG>(kWidth) : column + 1,
                  static_cast<LONG>(kHeight)};
  list->ClearUnorderedAccessViewFloat(gpu, cpu, resource, value, 1, &rect);
}

bool World::SetUp() {
  static bool process_ready = false;
  // The defaults are captured on the first call and restored in later ones, so no test may replace
  // these hooks before its world has been set up.
  static const qvn::CreateIntermediateFn default_allocator = qvn::PairIntermediateAllocator.load();
  static const qvn::ResourceBarrierFn default_barriers = qvn::PairBarrierRecorder.load();
  if (!process_ready) {
    qvn::CreateProcessLocks();
    process_ready = true;
  }
  // Device objects are made once and kept, which makes later tests cheap; everything below this
  // block is reset for each test.
  if (device == nullptr) {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                 reinterpret_cast<void**>(&device)))) {
      // With the pointer null again, the next test tries once more, and the caller skips when it
      // gets false.
      device = nullptr;
      return false;
    }
    D3D12_COMMAND_QUEUE_DESC queue_desc{};
    queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    device->CreateCommandQueue(&queue_desc, __uuidof(ID3D12CommandQueue), reinterpret_cast<void**>(&queue));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
                                   reinterpret_cast<void**>(&allocator));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                              __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void**>(&list));
    // A new list is open, and closing it gives the first BeginFrame the closed list that Reset
    // needs.
    list->Close();
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void**>(&fence));
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = kWidth;
    desc.Height = kHeight;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    // Color rests in the shader-readable state and output in unordered access. BeginFrame, the
    // fake evaluate and SubmitAndRead all return them to these states, so each frame can rely on
    // them.
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE,
                                    nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&color));
    device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                    nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&output));
    D3D12_HEAP_PROPERTIES read_heap{};
    read_heap.Type = D3D12_HEAP_TYPE_READBACK;
    D3D12_RESOURCE_DESC buffer{};
    buffer.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    // A row takes 32 pixels of 8 bytes, which is exactly the 256-byte pitch that texture copies
    // must be aligned to.
    buffer.Width = 256 * kHeight;
    buffer.Height = 1;
    buffer.DepthOrArraySize = 1;
    buffer.MipLevels = 1;
    buffer.SampleDesc.Count = 1;
    buffer.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    device->CreateCommittedResource(&read_heap, D3D12_HEAP_FLAG_NONE, &buffer, D3D12_RESOURCE_STATE_COPY_DEST,
                                    nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(&readback));
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc{};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    heap_desc.NumDescriptors = 256;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&gpu_heap));
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    device->CreateDescriptorHeap(&heap_desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&cpu_heap));
    // The creation results above are not looked at one by one; the pointers are tested together
    // here.
    if (queue == nullptr || list == nullptr || color == nullptr || output == nullptr || readback == nullptr ||
        gpu_heap == nullptr || cpu_heap == nullptr || fence == nullptr) {
      return false;
    }
  }
  // The runtime: bound, ready, with the fake's entries.
  Runtime() = FakeRuntime{};
  qvn::Feature18Runtime.create.store(&FakeCreate);
  qvn::Feature18Runtime.evaluate.store(&FakeEvaluateEntry);
  qvn::Feature18Runtime.release.store(&FakeRelease);
  // The fakes are reached through the real call stub, so a raised exception takes the path it
  // would take with a real runtime.
  qvn::Feature18Runtime.call_stub.store(&qvn::InvokeRuntimeEntry);
  qvn::Feature18Runtime.fault_stage.store(0);
  qvn::Feature18Runtime.state.store(2);
  qvn::Feature18RuntimeReady.store(1);
  Stages() = StageDouble{};
  InstallStageDouble();
  // Settings: distinct intensities per pass, full influence.
  qvn::InitDefaultPassSettings(qvn::LiveSettings.pass_settings);
  for (int32_t i = 0; i < qvn::kPassSettingsCount; ++i) {
    qvn::PassSettings& pass = qvn::LiveSettings.pass_settings[i];
    // The steps are 0.25, 0.5, 0.75 and so on, so a pass that used another's settings shows in its
    // mark.
    pass.intensity = 0.25f * static_cast<float>(i + 1);
    pass.influence = 1.0f;
    pass.override_intensity = 1;
  }
  qvn::CurrentCascadeSettings.style = 0;
  qvn::LiveSettings.motion_stability_enabled = 0;
  qvn::NeuralPipelineArmed.store(1);
  // Zeroing drops pointers without releasing them, which is why TearDown has to run before the
  // next SetUp.
  std::memset(static_cast<void*>(qvn::FeaturePairTable), 0, sizeof qvn::FeaturePairTable);
  std::memset(static_cast<void*>(&qvn::RetainedGpuHelperPools), 0, sizeof qvn::RetainedGpuHelperPools);
  qvn::TextureBoostClaim.store(0);
  qvn::UncertainNgxReleaseFlag.store(0);
  qvn::FencedReclaimActive.store(0);
  qvn::FencedReclaimReleaseFailed.store(0);
  qvn::PairIntermediateAllocator.store(default_allocator);
  qvn::PairBarrierRecorder.store(default_barriers);
  g_barrier_calls.clear();
  // The usual probe here is the one that adds the store bit; a test for a missing bit replaces it
  // afterwards.
  qvn::PairFormatSupportProbe.store(&ProbeWithTypedStore);
  SetPassAmount(34);
  // A new map per test keeps values set by an earlier one from leaking in. BindParameters follows
  // because it stores the textures created above.
  delete parameters;
  parameters = new qvn::NgxParameterMap();
  BindParameters();
  return true;
}

void World::TearDown() {
  // Intermediates the pair made stay owned by the table until a test releases them.
  for (qvn::FeaturePair& pair : qvn::FeaturePairTable) {
    for (ID3D12Resource*& intermediate : pair.private_intermediates) {
      if (intermediate != nullptr) intermediate->Release();
      intermediate = nullptr;
    }
  }
  // Retired intermediates were handed over with their reference, so the pool's one reference is
  // dropped here and not through the pair.
  for (uint32_t i = 0; i < qvn::RetainedGpuHelperPools.resource_count; ++i) {
    qvn::RetainedGpuHelperPools.resources[i]->Release();
  }
  // Once the tables are empty a second TearDown finds nothing to release, so tests may call it
  // themselves as well.
  std::memset(static_cast<void*>(qvn::FeaturePairTable), 0, sizeof qvn::FeaturePairTable);
  std::memset(static_cast<void*>(&qvn::RetainedGpuHelperPools), 0, sizeof qvn::RetainedGpuHelperPools);
  qvn::SetChainStageServices(qvn::ChainStageServices{});
}

bool World::BeginFrame(float color_value) {
  list->Close();  // a test that stopped early left it open
  // The allocator may be reset only when the GPU has finished with its commands, which
  // SubmitAndRead ensures by waiting. The list must be closed before its own Reset.
  if (FAILED(allocator->Reset()) || FAILED(list->Reset(allocator, nullptr))) return false;
  // The clear writes through an unordered-access view, so color leaves its resting state and
  // returns to it two steps later.
  Transition(list, color, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  const float c[4] = {color_value, color_value, color_value, 1.0f};
  // Slots 250 and 251 sit near the end of the heap, away from the low slots where the pass marks
  // start counting.
  ClearTexture(list, color, 250, c);
  Transition(list, color, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  const float zero[4] = {0, 0, 0, 0};
  // The output starts at zero, so a nonzero pixel shows that a pass has written.
  ClearTexture(list, output, 251, zero);
  return true;
}

// The list must still be open from BeginFrame. False means that closing, waiting or mapping
// failed, and then the vector is left as it was.
bool World::SubmitAndRead(std::vector<Rgba>* out) {
  Transition(list, output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = readback;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  dst.PlacedFootprint.Footprint = {DXGI_FORMAT_R16G16B16A16_FLOAT, kWidth, kHeight, 1, 256};
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = output;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  // The output goes back to unordered access in the same list, since the next frame starts from
  // that state.
  Transition(list, output, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  if (FAILED(list->Close())) return false;
  ID3D12CommandList* lists[] = {list};
  queue->ExecuteCommandLists(1, lists);
  // The target rises with each submit, so a value completed by an earlier frame cannot be taken
  // for this one.
  const uint64_t target = ++fence_value;
  queue->Signal(fence, target);
  if (fence->GetCompletedValue() < target) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    fence->SetEventOnCompletion(target, event);
    // The wait is limited to 20 seconds, so a hung GPU fails the test and does not block the run.
    const DWORD waited = WaitForSingleObject(event, 20000);
    CloseHandle(event);
    if (waited != WAIT_OBJECT_0) return false;
  }
  void* mapped = nullptr;
  D3D12_RANGE range{0, 256 * kHeight};
  if (FAILED(readback->Map(0, &range, &mapped))) return false;
  out->clear();
  const uint8_t* bytes = static_cast<const uint8_t*>(mapped);
  // The first row is enough because the clears and marks span the full height. A pixel is four
  // half floats, 8 bytes, so pixel 3 starts at byte 24.
  for (uint32_t x = 0; x < kWidth; ++x) {
    const uint16_t* px = reinterpret_cast<const uint16_t*>(bytes + x * 8);
    out->push_back({HalfToFloat(px[0]), HalfToFloat(px[1]), HalfToFloat(px[2]), HalfToFloat(px[3])});
  }
  // An empty range tells the driver that the CPU wrote nothing to the buffer.
  D3D12_RANGE none{0, 0};
  readback->Unmap(0, &none);
  return true;
}

// The pair always takes slot 0 and overwrites what was there without releasing it, so call it
// before intermediates exist or after TearDown. The pass count must fit the pair's private handle
// array.
qvn::FeaturePair* World::MakePair(uint32_t private_passes) {
  qvn::FeaturePair& pair = qvn::FeaturePairTable[0];
  std::memset(static_cast<void*>(&pair), 0, sizeof pair);
  pair.owner = Handle(0);
  for (uint32_t i = 0; i < private_passes; ++i) pair.private_handles[i] = Handle(i + 1);
  pair.created_private_count = pair.usable_private_count = private_passes;
  // No textures exist yet; the states are set in advance to the one that new intermediates are
  // created in.
  for (uint32_t i = 0; i < private_passes; ++i) pair.intermediate_states[i] = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  // Every history flag starts raised, as for a feature that has not yet run a frame.
  std::memset(pair.history_reset, 1, 30);
  pair.generation = 7;
  pair.in_use = 1;
  pair.lifecycle = qvn::kPairIdle;
  return &pair;
}

void World::BindParameters() {
  qvn::NgxParameterMap& p = *parameters;
  p.SetD3d12Resource("DLSSNR.Color", color);
  p.SetD3d12Resource("DLSSNR.Output", output);
  p.SetI("DLSSNR.Reset", 0);
  p.SetUI("DLSSNR.InputWidth", kWidth);
  p.SetUI("DLSSNR.InputHeight", kHeight);
  p.SetUI("DLSSNR.OutputWidth", kWidth);
  p.SetUI("DLSSNR.OutputHeight", kHeight);
  for (const char* prefix : {"DLSSNR.ColorSubrect", "DLSSNR.OutputSubrect"}) {
    const std::string base = prefix;
    // The names are joined from prefix and suffix, such as "DLSSNR.ColorSubrectWidth". The
    // temporary string lives until the call returns. Both rectangles cover the full texture.
    p.SetUI((base + "BaseX").c_str(), 0);
    p.SetUI((base + "BaseY").c_str(), 0);
    p.SetUI((base + "Width").c_str(), kWidth);
    p.SetUI((base + "Height").c_str(), kHeight);
  }
  p.SetUI("DLSSNR.Hint.Render.Preset", 0);
  p.SetUI("DLSSNR.Style", 0);
  p.SetF("DLSSNR.Intensity", 0.5f);
  p.SetF("DLSSNR.LocalToneStrength", 0.5f);
  p.SetF("DLSSNR.LocalStructureStrength", 0.5f);
  p.SetF("DLSSNR.SkinStructureStrength", 0.5f);
  p.SetUI("DLSSNR.UseAutoMask", 0);
  p.SetUI("DLSSNR.UICorrection", 0);
  p.SetF("DLSSNR.MVecScaleX", 1.0f);
  p.SetF("DLSSNR.MVecScaleY", 1.0f);
}

// The amount is in tenths, so 34 means 3.4 passes. The whole pass count is derived from it and
// stored alongside, so change both through this method to keep them in step.
void World::SetPassAmount(int32_t tenths) {
  qvn::StoreLiveInt(qvn::LiveSettings.passes, tenths);
  qvn::StoreLiveInt(qvn::LiveSettings.layers, qvn::PassAmountToPassCount(tenths));
}

// The first flags are printed in order and flag 29 follows after a bar, so a fresh pair with a
// count of 3 gives "111|1". The count must not exceed the 30 flags.
std::string HistoryFlags(const qvn::FeaturePair& pair, uint32_t count) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) text += pair.history_reset[i] ? '1' : '0';
  text += pair.history_reset[29] ? "|1" : "|0";
  return text;
}

}  // namespace pairtest
