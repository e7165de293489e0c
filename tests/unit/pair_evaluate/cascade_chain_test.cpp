// The Adaptive Detail Cascade and Motion Stability inside the pair chain: EvaluateFeaturePair with
// both stages installed, the real cascade and a ready output codec (the pair's format codec, whose
// stable bridge Motion Stability records) on the recording
// fake Direct3D 12, and an in-process fake feature-18 runtime that records what each pass was
// bound to. The command list forwards to the fake's and can raise at the n-th dispatch or at a copy
// into a given texture, so that a fault can be put at any one stage. Every frame is replayed
// against a model of the resource states: each transition starts where the resource is, each pass
// reads its Color as a shader resource and writes its Output as a UAV, and every dispatch reads
// the renderer base and the foundation as shader resources. At the end of a frame every resource is
// where its owner's tracked state says (the codec's Output in UNORDERED_ACCESS).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/fenced_release.h"
#include "gpu/cascade/adaptive_detail_cascade.h"
#include "gpu/codec/codec_contract_cache.h"
#include "gpu/codec_object/codec_programs.h"
#include "gpu/codec_object/fp16_codec.h"
#include "gpu/depth_guide/depth_guide_remap_helper.h"
#include "gpu/environment_detail/environment_detail_branch.h"
#include "gpu/material_lab/material_lab_helper.h"
#include "gpu/shader_build/shader_compiler.h"
#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "host/locks.h"
#include "ngx/chain_stages/cascade_stages.h"
#include "ngx/chain_stages/chain_stages.h"
#include "ngx/chain_stages/motion_stability.h"
#include "ngx/isolated/isolated_call.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/parameter_map.h"
#include "ngx/geometry/dimension_aliases.h"
#include "ngx/pass_controls/pass_controls.h"
#include "ngx/runtime/feature18_runtime.h"
#include "testbed/dxbc_copy/copy_program.h"
#include "testbed/fake_d3d12/fake_d3d12.h"
#include "tests/unit/support/log_capture.h"

namespace {

using qvn::AdaptiveDetailCascade;
using qvnfake::Id;

constexpr uint32_t kW = 64, kH = 48;
constexpr uint32_t kUav = 8, kRead = 64;
constexpr uint32_t kSupport1 = 0x20 | 0x100 | 0x200 | 0x2000000;
constexpr uint32_t kSupport2 = 0x80;
constexpr uint64_t kEstimate = 9 * 65536;  // five FP16 and four R16G16 textures of the fake's size
constexpr uint64_t kBridgeBytes = 65536;   // the bridge texture

qvnfake::D3D12World* g_world = nullptr;
std::vector<std::string> g_compiled;  // the entry point of every program compiled, in order

HRESULT WINAPI CompileToCopy(const void*, SIZE_T, const char*, const void*, void*, const char* entry, const char*,
                             UINT, UINT, ID3D10Blob** code, ID3D10Blob** errors) {
  g_compiled.push_back(entry != nullptr ? entry : "");
  *errors = nullptr;
  *code = new qvnfake::FakeBlob(g_world, std::vector<uint8_t>(qvntestbed::kCopyProgram,
                                                              qvntestbed::kCopyProgram + qvntestbed::kCopyProgramSize));
  return S_OK;
}

// The game's command list: the fake's, with a fault at the n-th dispatch (1 is the first of the
// frame) or at a copy into one texture.
class ScriptedList final : public qvnfake::StubGraphicsCommandList {
 public:
  ScriptedList(qvnfake::D3D12World* world, qvnfake::FakeCommandList* inner) : world_(world), inner_(inner) {}
  ~ScriptedList() { inner_->Release(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ID3D12GraphicsCommandList) ||
        IsEqualGUID(riid, IID_ID3D12CommandList)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return inner_->GetDevice(riid, out); }
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override { return inner_->GetType(); }
  HRESULT STDMETHODCALLTYPE Close() override { return inner_->Close(); }
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* s) override { inner_->SetPipelineState(s); }
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* s) override { inner_->SetComputeRootSignature(s); }
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT n, ID3D12DescriptorHeap* const* h) override {
    inner_->SetDescriptorHeaps(n, h);
  }
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT i, D3D12_GPU_DESCRIPTOR_HANDLE t) override {
    inner_->SetComputeRootDescriptorTable(i, t);
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT i, UINT n, const void* d, UINT o) override {
    inner_->SetComputeRoot32BitConstants(i, n, d, o);
  }
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT i, UINT v, UINT o) override {
    inner_->SetComputeRoot32BitConstant(i, v, o);
  }
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override {
    inner_->Dispatch(x, y, z);
    if (++dispatches == raise_at_dispatch) RaiseException(qvnfake::kFakeD3D12RaiseCode, 0, 0, nullptr);
  }
  void STDMETHODCALLTYPE ResourceBarrier(UINT n, const D3D12_RESOURCE_BARRIER* b) override {
    inner_->ResourceBarrier(n, b);
  }
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource* dest, ID3D12Resource* src) override {
    inner_->CopyResource(dest, src);
    if (dest != nullptr && dest == raise_at_copy_into) RaiseException(qvnfake::kFakeD3D12RaiseCode, 0, 0, nullptr);
  }
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* d, UINT x, UINT y, UINT z,
                                           const D3D12_TEXTURE_COPY_LOCATION* s, const D3D12_BOX* box) override {
    inner_->CopyTextureRegion(d, x, y, z, s, box);
  }

  int dispatches = 0;
  int raise_at_dispatch = 0;
  ID3D12Resource* raise_at_copy_into = nullptr;

 protected:
  void Unexpected(const char* method) override { world_->Log((std::string("unexpected ") + method).c_str()); }

 private:
  qvnfake::D3D12World* world_;
  qvnfake::FakeCommandList* inner_;
  ULONG refs_ = 1;
};

// ---- The fake feature-18 runtime ----

NVSDK_NGX_Handle g_handles[8];
NVSDK_NGX_Handle* Handle(uint32_t i) {
  g_handles[i].Id = i;
  return &g_handles[i];
}

struct PassCall {
  uint32_t id;
  ID3D12Resource* color;
  ID3D12Resource* output;
  ID3D12Resource* depth;
  int32_t cascade_status;  // CascadeStatus while the pass ran
};
std::vector<PassCall> g_passes;
std::vector<const NVSDK_NGX_Handle*> g_releases;

NVSDK_NGX_Result FakeCreate(ID3D12GraphicsCommandList*, NVSDK_NGX_Feature, NVSDK_NGX_Parameter*,
                            NVSDK_NGX_Handle** out) {
  if (out != nullptr) *out = nullptr;
  return NVSDK_NGX_Result_FAIL_FeatureNotSupported;
}

NVSDK_NGX_Result FakeEvaluate(ID3D12GraphicsCommandList*, const NVSDK_NGX_Handle* handle,
                              const NVSDK_NGX_Parameter* parameters, PFN_NVSDK_NGX_ProgressCallback) {
  ID3D12Resource* color = nullptr;
  ID3D12Resource* output = nullptr;
  parameters->GetD3d12Resource("DLSSNR.Color", &color);
  parameters->GetD3d12Resource("DLSSNR.Output", &output);
  ID3D12Resource* depth = nullptr;
  parameters->GetD3d12Resource("DLSSNR.Depth", &depth);
  // In the list's order, for the replay.
  g_world->Log("Evaluate", {handle->Id, Id(color), Id(output)});
  g_passes.push_back({handle->Id, color, output, depth, qvn::CascadeStatus.load()});
  return NVSDK_NGX_Result_Success;
}

NVSDK_NGX_Result FakeRelease(NVSDK_NGX_Handle* handle) {
  g_releases.push_back(handle);
  return NVSDK_NGX_Result_Success;
}

// ---- The fixture ----

size_t LogCount(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string LogLineWith(const std::string& text) {
  for (const std::string& line : qvntest::CapturedLogLines()) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

class CascadeChainTest : public testing::Test {
 protected:
  void SetUp() override {
    static bool locks = false;
    if (!locks) qvn::CreateProcessLocks();
    locks = true;
    g_world = &world;
    qvn::ResetCodecProgramsForTesting();
    seam.compile = CompileToCopy;
    qvn::SetShaderCompilerSeamForTesting(&seam);
    device = new qvnfake::FakeDevice(&world);
    world.format_support[DXGI_FORMAT_R16G16B16A16_FLOAT] = {kSupport1, kSupport2};
    world.format_support[DXGI_FORMAT_R16G16_FLOAT] = {kSupport1, kSupport2};
    list = new ScriptedList(&world, new qvnfake::FakeCommandList(&world, device, D3D12_COMMAND_LIST_TYPE_DIRECT));
    game = Texture(kW, kH);
    ASSERT_EQ(codec.EnsureForOutput(device, game, 100), S_OK) << codec.status();
    ASSERT_TRUE(qvn::RegisterLiveCodec(&codec, {true, kW, kH}));
    output = Texture(kW, kH);
    depth = Texture(kW, kH, DXGI_FORMAT_R32_FLOAT);
    motion = Texture(kW, kH, DXGI_FORMAT_R16G16_FLOAT);
    // The runtime.
    qvn::Feature18Runtime.create.store(&FakeCreate);
    qvn::Feature18Runtime.evaluate.store(&FakeEvaluate);
    qvn::Feature18Runtime.release.store(&FakeRelease);
    qvn::Feature18Runtime.call_stub.store(&qvn::InvokeRuntimeEntry);
    qvn::Feature18Runtime.fault_stage.store(0);
    qvn::Feature18Runtime.state.store(2);
    qvn::Feature18RuntimeReady.store(1);
    g_passes.clear();
    g_releases.clear();
    g_compiled.clear();
    // Settings: the cascade style on at its defaults, Motion Stability off.
    saved_cascade = qvn::CurrentCascadeSettings;
    qvn::CurrentCascadeSettings = qvn::MakeDefaultCascadeSettings();
    qvn::CurrentCascadeSettings.style = 1;
    qvn::InitDefaultPassSettings(qvn::LiveSettings.pass_settings);
    qvn::StoreLiveInt(qvn::LiveSettings.motion_stability_enabled, 0);
    qvn::LiveSettings.motion_stability_strength = 0.5f;
    qvn::LiveSettings.motion_stability_detail_retention = 0.75f;
    qvn::StoreLiveInt(qvn::LiveSettings.motion_stability_edge_guard, 1);
    qvn::MotionStabilityStatus.store(-1);
    qvn::MotionStabilityUnavailableLogged.store(0);
    qvn::NeuralPipelineArmed.store(1);
    std::memset(static_cast<void*>(qvn::FeaturePairTable), 0, sizeof qvn::FeaturePairTable);
    std::memset(static_cast<void*>(&qvn::RetainedGpuHelperPools), 0, sizeof qvn::RetainedGpuHelperPools);
    qvn::FencedReclaimActive.store(0);
    qvn::UncertainNgxReleaseFlag.store(0);
    saved_bytes = qvn::CommittedHelperBytes;
    qvn::CommittedHelperBytes = 0;
    qvn::CascadeStatus.store(-1);
    qvn::CascadeFailureCount.store(0);
    qvn::CascadeResolvedFrameCount.store(0);
    qvn::SetChainStageServices(qvn::ChainStageServices{});
    qvn::InstallCascadeStages();
    qvn::InstallMotionStabilityStages();
    parameters = new qvn::NgxParameterMap();
    BindParameters();
    qvntest::ClearCapturedLog();
  }

  void TearDown() override {
    qvn::FeaturePair& pair = qvn::FeaturePairTable[0];
    qvn::DestroyPairHelper(qvn::PairHelperKind::kAdaptiveDetailCascade, pair.detail_cascade);
    for (ID3D12Resource* r : pair.private_intermediates) {
      if (r != nullptr) r->Release();
    }
    for (uint32_t i = 0; i < qvn::RetainedGpuHelperPools.cascade_count; ++i) {
      qvn::DestroyPairHelper(qvn::PairHelperKind::kAdaptiveDetailCascade, qvn::RetainedGpuHelperPools.cascades[i]);
    }
    for (uint32_t i = 0; i < qvn::RetainedGpuHelperPools.resource_count; ++i) {
      qvn::RetainedGpuHelperPools.resources[i]->Release();
    }
    std::memset(static_cast<void*>(qvn::FeaturePairTable), 0, sizeof qvn::FeaturePairTable);
    std::memset(static_cast<void*>(&qvn::RetainedGpuHelperPools), 0, sizeof qvn::RetainedGpuHelperPools);
    delete parameters;
    for (qvn::Fp16Codec* c : {&codec, &other_codec}) {
      qvn::UnregisterLiveCodec(c);
      c->Release();
    }
    list->Release();
    for (ID3D12Resource* r : textures) r->Release();
    textures.clear();
    device->Release();
    EXPECT_EQ(world.live, 0) << "objects left alive";
    qvn::SetChainStageServices(qvn::ChainStageServices{});
    qvn::CurrentCascadeSettings = saved_cascade;
    qvn::CommittedHelperBytes = saved_bytes;
    qvn::StoreLiveInt(qvn::LiveSettings.motion_stability_enabled, 0);
    qvn::MotionStabilityStatus.store(0);
    qvn::MotionStabilityUnavailableLogged.store(0);
    qvn::SetShaderCompilerSeamForTesting(nullptr);
    qvn::ResetCodecProgramsForTesting();
    g_world = nullptr;
  }

  ID3D12Resource* Texture(UINT64 width, UINT height, DXGI_FORMAT format = DXGI_FORMAT_R16G16B16A16_FLOAT) {
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    desc.Width = width;
    desc.Height = height;
    desc.DepthOrArraySize = 1;
    desc.MipLevels = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    auto* r = new qvnfake::FakeResource(&world, device, desc, 0x40000000 + textures.size() * 0x10000);
    textures.push_back(r);
    return r;
  }

  // The caller's parameter object: Color is the codec's encoded colour, as on the standalone route.
  void BindParameters() {
    qvn::NgxParameterMap& p = *parameters;
    p.SetD3d12Resource("DLSSNR.Color", codec.color());
    p.SetD3d12Resource("DLSSNR.Output", output);
    p.SetD3d12Resource("DLSSNR.Depth", depth);
    p.SetD3d12Resource("DLSSNR.MVec", motion);
    p.SetF("DLSSNR.MVecScaleX", 2.0f);
    p.SetF("DLSSNR.MVecScaleY", -3.0f);
    p.SetI("DLSSNR.Reset", 0);
    p.SetUI("DLSSNR.InputWidth", kW);
    p.SetUI("DLSSNR.InputHeight", kH);
    p.SetUI("DLSSNR.OutputWidth", kW);
    p.SetUI("DLSSNR.OutputHeight", kH);
    for (const char* prefix : {"DLSSNR.ColorSubrect", "DLSSNR.OutputSubrect"}) {
      const std::string base = prefix;
      p.SetUI((base + "BaseX").c_str(), 0);
      p.SetUI((base + "BaseY").c_str(), 0);
      p.SetUI((base + "Width").c_str(), kW);
      p.SetUI((base + "Height").c_str(), kH);
    }
    p.SetUI("DLSSNR.Hint.Render.Preset", 0);
    p.SetUI("DLSSNR.Style", 0);
    p.SetF("DLSSNR.Intensity", 0.5f);
    p.SetF("DLSSNR.LocalToneStrength", 0.5f);
    p.SetF("DLSSNR.LocalStructureStrength", 0.5f);
    p.SetF("DLSSNR.SkinStructureStrength", 0.5f);
    p.SetUI("DLSSNR.UseAutoMask", 0);
    p.SetUI("DLSSNR.UICorrection", 0);
  }

  // Slot 0: a standalone pair A = handle 0 with private passes 1..n and the codec.
  qvn::FeaturePair* MakePair(uint32_t private_passes) {
    qvn::FeaturePair& pair = qvn::FeaturePairTable[0];
    std::memset(static_cast<void*>(&pair), 0, sizeof pair);
    pair.owner = Handle(0);
    for (uint32_t i = 0; i < private_passes; ++i) pair.private_handles[i] = Handle(i + 1);
    pair.created_private_count = pair.usable_private_count = private_passes;
    std::memset(pair.history_reset, 1, 30);
    pair.generation = 7;
    pair.in_use = 1;
    pair.lifecycle = qvn::kPairIdle;
    pair.standalone = 1;
    pair.format_codec = &codec;
    pair.input_width = pair.output_width = kW;
    pair.input_height = pair.output_height = kH;
    return &pair;
  }
  static void SetPasses(int32_t count) {
    qvn::StoreLiveInt(qvn::LiveSettings.passes, count * 10);
    qvn::StoreLiveInt(qvn::LiveSettings.layers, count);
  }
  qvn::FeaturePair& Pair() { return qvn::FeaturePairTable[0]; }
  AdaptiveDetailCascade* Cascade() { return Pair().detail_cascade; }

  // One frame: the states of every known resource taken first, then the evaluate; the frame's
  // calls are replayed into `trace` (see Replay).
  NVSDK_NGX_Result Frame(int32_t* passes = nullptr) {
    SeedModel();
    world.Clear();
    g_passes.clear();
    list->dispatches = 0;
    int32_t count = -1;
    const NVSDK_NGX_Result r = qvn::EvaluateFeaturePair(list, Handle(0), parameters, nullptr, &count, nullptr);
    if (passes != nullptr) *passes = count;
    Replay();
    return r;
  }

  // The states at the start of a frame: the game's textures, the pair's intermediates and the
  // cascade's textures as tracked (those made during the frame start in their creation states).
  void SeedModel() {
    model.clear();
    model[Id(codec.color())] = kRead;
    model[Id(output)] = kUav;
    model[Id(codec.output())] = kUav;
    if (codec.bridge_texture() != nullptr) model[Id(codec.bridge_texture())] = codec.bridge_state();
    for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) {
      if (Pair().private_intermediates[i] != nullptr) model[Id(Pair().private_intermediates[i])] = Pair().intermediate_states[i];
    }
    if (AdaptiveDetailCascade* c = Cascade()) {
      for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
        model[Id(c->owned(AdaptiveDetailCascade::Owned(i)))] = c->owned_state(AdaptiveDetailCascade::Owned(i));
      }
    }
  }
  void SeedCreatedDuringFrame() {
    if (codec.bridge_texture() != nullptr) model.emplace(Id(codec.bridge_texture()), kRead);
    for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) {
      if (Pair().private_intermediates[i] != nullptr) model.emplace(Id(Pair().private_intermediates[i]), kUav);
    }
    if (AdaptiveDetailCascade* c = Cascade()) {
      static const uint32_t created[] = {kRead, kRead, kUav, kUav, kRead, kRead, kRead, kRead, kUav};
      for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
        model.emplace(Id(c->owned(AdaptiveDetailCascade::Owned(i))), created[i]);
      }
    }
  }

  std::string Name(uint64_t id) {
    if (id == Id(codec.color())) return "C";
    if (id == Id(output)) return "O";
    if (id == Id(codec.output())) return "codec output";
    if (codec.bridge_texture() != nullptr && id == Id(codec.bridge_texture())) return "B";
    for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) {
      if (Pair().private_intermediates[i] != nullptr && id == Id(Pair().private_intermediates[i])) {
        return "I" + std::to_string(i + 1);
      }
    }
    static const char* owned[] = {"previous", "candidate", "P", "R", "debug", "meso", "fine", "micro", "scratch"};
    for (uint32_t i = 0; Cascade() != nullptr && i < AdaptiveDetailCascade::kOwnedCount; ++i) {
      if (id == Id(Cascade()->owned(AdaptiveDetailCascade::Owned(i)))) return owned[i];
    }
    return "?";
  }

  // The frame as the chain sees it: "seed X->In" (a pass's intermediate seeded), "pass n color=X
  // output=Y" (n the handle, 0 for A), "prepare s <- X" and "resolve s <- X" (a dispatch of stage
  // s with the texture copied in before it), "bridge <- X" (the stable bridge's dispatch over X),
  // "commit X->O" (a copy into the game's Output). Checked on the way against the state model.
  void Replay() {
    trace.clear();
    constants.clear();
    SeedCreatedDuringFrame();
    uint64_t pipeline = 0;
    std::string copied_in;
    qvn::AdaptiveCascadeConstants k{};
    for (const qvnfake::D3D12Call& c : world.calls) {
      if (c.method.rfind("unexpected", 0) == 0) ADD_FAILURE() << c.method;
      if (c.method == "Barrier" && c.args[0] == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
        auto it = model.find(c.args[1]);
        if (it == model.end()) {
          ADD_FAILURE() << "a transition of an unknown resource";
          continue;
        }
        EXPECT_EQ(c.args[2], it->second) << "the transition of " << Name(c.args[1]) << " starts elsewhere";
        it->second = static_cast<uint32_t>(c.args[3]);
      } else if (c.method == "Evaluate") {
        EXPECT_EQ(model[c.args[1]], kRead) << "pass " << c.args[0] << " reads " << Name(c.args[1]);
        EXPECT_EQ(model[c.args[2]], kUav) << "pass " << c.args[0] << " writes " << Name(c.args[2]);
        trace.push_back("pass " + std::to_string(c.args[0]) + " color=" + Name(c.args[1]) + " output=" +
                        Name(c.args[2]));
      } else if (c.method == "CopyTextureRegion") {
        trace.push_back("seed " + Name(c.args[4]) + "->" + Name(c.args[0]));
      } else if (c.method == "CopyResource") {
        const std::string dest = Name(c.args[0]);
        if (dest == "previous" || dest == "candidate" || dest == "codec output") copied_in = Name(c.args[1]);
        if (dest == "O") trace.push_back("commit " + Name(c.args[1]) + "->O");
      } else if (c.method == "SetPipelineState") {
        pipeline = c.args[0];
      } else if (c.method == "SetComputeRoot32BitConstants" && c.bytes.size() == sizeof k) {
        std::memcpy(&k, c.bytes.data(), sizeof k);
      } else if (c.method == "Dispatch") {
        EXPECT_EQ(model[Id(codec.color())], kRead) << "the renderer base is read as a shader resource";
        EXPECT_EQ(model[Id(Pair().private_intermediates[0])], kRead) << "the foundation is read as a shader resource";
        if (codec.bridge_pipeline() != nullptr && pipeline == Id(codec.bridge_pipeline())) {
          EXPECT_EQ(model[Id(codec.output())], kRead) << "the bridge reads the pass result in the codec's Output";
          EXPECT_EQ(model[Id(codec.bridge_texture())], kUav) << "the bridge writes its texture";
          trace.push_back("bridge <- " + copied_in);
          continue;
        }
        const bool prepare = Cascade() != nullptr && pipeline == Id(Cascade()->prepare_pipeline());
        trace.push_back(std::string(prepare ? "prepare " : "resolve ") + std::to_string(k.StageIndex) + " <- " +
                        copied_in);
        constants.push_back(k);
      }
    }
    // The frame leaves every resource where its owner tracks it.
    EXPECT_EQ(model[Id(codec.output())], kUav) << "the codec's Output";
    if (codec.bridge_texture() != nullptr) {
      EXPECT_EQ(model[Id(codec.bridge_texture())], codec.bridge_state()) << "the bridge texture";
    }
    for (uint32_t i = 0; i < qvn::kMaxPrivatePasses; ++i) {
      if (Pair().private_intermediates[i] != nullptr) {
        EXPECT_EQ(model[Id(Pair().private_intermediates[i])], Pair().intermediate_states[i]) << "I" << i + 1;
      }
    }
    if (AdaptiveDetailCascade* c = Cascade()) {
      for (uint32_t i = 0; i < AdaptiveDetailCascade::kOwnedCount; ++i) {
        EXPECT_EQ(model[Id(c->owned(AdaptiveDetailCascade::Owned(i)))], c->owned_state(AdaptiveDetailCascade::Owned(i)))
            << "cascade texture " << i;
      }
    }
  }
  static void EnableMotionStability() { qvn::StoreLiveInt(qvn::LiveSettings.motion_stability_enabled, 1); }
  std::vector<std::string> Colors() {
    std::vector<std::string> colors;
    for (const PassCall& p : g_passes) colors.push_back(Name(Id(p.color)));
    return colors;
  }

  qvnfake::D3D12World world;
  qvn::ShaderCompilerSeam seam;
  qvnfake::FakeDevice* device = nullptr;
  ScriptedList* list = nullptr;
  ID3D12Resource* game = nullptr;
  ID3D12Resource* output = nullptr;
  ID3D12Resource* depth = nullptr;
  ID3D12Resource* motion = nullptr;
  std::vector<ID3D12Resource*> textures;
  qvn::Fp16Codec codec;
  qvn::Fp16Codec other_codec;
  qvn::NgxParameterMap* parameters = nullptr;
  qvn::AdaptiveCascadeSettings saved_cascade{};
  uint64_t saved_bytes = 0;
  std::map<uint64_t, uint32_t> model;
  std::vector<std::string> trace;
  std::vector<qvn::AdaptiveCascadeConstants> constants;
};

// The status word per pass count with the style on (and off): armed while the passes run, then
// resolved into the owner; one pass is the lean path's 4, five passes are not a cascade (2).
TEST_F(CascadeChainTest, TheStatusWordFollowsThePassCount) {
  struct Case {
    int32_t count;
    int32_t style;
    int32_t while_running;  // seen by every pass; -1: not checked
    int32_t after;
    size_t dispatches;
  };
  const Case cases[] = {
      {1, 1, -1, 4, 0}, {2, 1, 0, 1, 2}, {3, 1, 0, 1, 4}, {4, 1, 0, 1, 6}, {5, 1, 2, 2, 0}, {3, 0, 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("passes " + std::to_string(c.count) + " style " + std::to_string(c.style));
    TearDown();
    SetUp();
    qvn::CurrentCascadeSettings.style = c.style;
    MakePair(4);
    SetPasses(c.count);
    int32_t passes = -1;
    ASSERT_EQ(Frame(&passes), NVSDK_NGX_Result_Success);
    EXPECT_EQ(passes, c.count);
    EXPECT_EQ(qvn::CascadeStatus.load(), c.after);
    ASSERT_EQ(g_passes.size(), static_cast<size_t>(c.count));
    if (c.while_running >= 0) {
      for (const PassCall& p : g_passes) EXPECT_EQ(p.cascade_status, c.while_running) << "pass " << p.id;
    }
    EXPECT_EQ(constants.size(), c.dispatches);
    EXPECT_EQ(qvn::CascadeFailureCount.load(), 0u);
    EXPECT_EQ(LogCount("Adaptive Detail Cascade armed: quality=Insane passes=" + std::to_string(c.count)),
              c.after == 1 ? 1u : 0u);
    EXPECT_EQ(qvn::CommittedHelperBytes, c.after == 1 ? kEstimate : 0u);
  }
}

// With four passes the second and third private passes are stages 1 and 2 and A is stage 3, each
// stage prepared from the chain's colour before its pass and resolved from the pass's output
// after it, A's result resolved into the game's Output; the first pass runs on the game's Color.
// With two passes only A takes part. A second frame runs the same with the cascade kept.
TEST_F(CascadeChainTest, StagesAreNumberedByPassIndex) {
  MakePair(3);
  SetPasses(4);
  const std::vector<std::string> four = {
      "seed C->I1",        "pass 1 color=C output=I1", "prepare 1 <- I1", "seed P->I2", "pass 2 color=P output=I2",
      "resolve 1 <- I2",   "prepare 2 <- R",           "seed P->I3",      "pass 3 color=P output=I3",
      "resolve 2 <- I3",   "prepare 3 <- R",           "pass 0 color=P output=O",     "resolve 3 <- O",
      "commit R->O",
  };
  for (int frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    int32_t passes = -1;
    ASSERT_EQ(Frame(&passes), NVSDK_NGX_Result_Success);
    EXPECT_EQ(passes, 4);
    EXPECT_EQ(trace, four);
    EXPECT_EQ(Cascade()->last_stage(), 3u);
    EXPECT_EQ(Cascade()->resolve_count(), 3);
    EXPECT_EQ(qvn::CascadeStatus.load(), 1);
  }
  EXPECT_EQ(LogCount("Adaptive Detail Cascade initialized: ready: 64x48"), 1u);
  EXPECT_EQ(LogCount("Adaptive Detail Cascade armed: quality=Insane passes=4"), 1u) << "once per pair";
  EXPECT_EQ(qvn::CommittedHelperBytes, kEstimate) << "charged once";

  TearDown();
  SetUp();
  MakePair(1);
  SetPasses(2);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(trace, (std::vector<std::string>{"seed C->I1", "pass 1 color=C output=I1", "prepare 1 <- I1",
                                             "pass 0 color=P output=O", "resolve 1 <- O", "commit R->O"}));
}

// A fault at any stage: the line of that stage, the cascade's history reset and the cascade
// latched off for the pair; the chain goes on with the texture it had and its result is A's; the
// next frame runs classic chaining without arming the cascade again or another line.
TEST_F(CascadeChainTest, AFailureAtAnyStageForwardsTheRawTextureAndLatchesTheCascadeOff) {
  struct Case {
    const char* name;
    int dispatch;  // the dispatch that faults; 0: the commit copy into Output faults
    const char* line;
    std::vector<std::string> colors;  // what passes 1, 2, 3 and A read
    bool committed;
    const char* codes;  // the final line's results
  };
  const Case cases[] = {
      {"prepare 1", 1, "Adaptive Detail stage 1 preparation failed: ", {"C", "I1", "I2", "I3"}, false, nullptr},
      {"resolve 1", 2, "Adaptive Detail stage 1 resolution failed: ", {"C", "P", "I2", "I3"}, false, nullptr},
      {"prepare 2", 3, "Adaptive Detail stage 2 preparation failed: ", {"C", "P", "R", "I3"}, false, nullptr},
      {"resolve 2", 4, "Adaptive Detail stage 2 resolution failed: ", {"C", "P", "P", "I3"}, false, nullptr},
      {"prepare 3", 5, "Adaptive Detail final stage 3 preparation failed: ", {"C", "P", "P", "R"}, false, nullptr},
      {"resolve 3", 6, "Adaptive Detail final stage 3 failed: ", {"C", "P", "P", "P"}, false, "(resolve=0x8"},
      {"commit", 0, "Adaptive Detail final stage 3 failed: ", {"C", "P", "P", "P"}, true,
       "(resolve=0x00000000 commit=0x8"},
  };
  const char* endings[] = {"; remaining stages use classic chaining", "; raw neural candidate retained",
                           "; remaining stages use classic chaining", "; raw neural candidate retained",
                           "; owner uses current reconstruction",     "; raw owner output retained",
                           "; raw owner output retained"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    MakePair(3);
    SetPasses(4);
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);  // the cascade made, its histories valid
    ASSERT_TRUE(Cascade()->history_valid(1));
    qvntest::ClearCapturedLog();
    list->raise_at_dispatch = c.dispatch;
    list->raise_at_copy_into = c.dispatch == 0 ? output : nullptr;
    int32_t passes = -1;
    ASSERT_EQ(Frame(&passes), NVSDK_NGX_Result_Success);
    EXPECT_EQ(passes, 4);
    std::vector<std::string> colors;
    for (const PassCall& p : g_passes) colors.push_back(Name(Id(p.color)));
    EXPECT_EQ(colors, c.colors);
    const std::string line = LogLineWith(c.line);
    EXPECT_NE(line.find(endings[i]), std::string::npos) << line;
    if (c.codes != nullptr) {
      EXPECT_NE(line.find(c.codes), std::string::npos) << line;
    }
    size_t commits = 0;
    for (const std::string& t : trace) commits += t.rfind("commit", 0) == 0 ? 1 : 0;
    EXPECT_EQ(commits, c.committed ? 1u : 0u);
    EXPECT_EQ(qvn::CascadeStatus.load(), 3);
    EXPECT_EQ(qvn::CascadeFailureCount.load(), 1u);
    EXPECT_EQ(Pair().cascade_notice, 1);
    for (uint32_t stage = 1; stage <= 3; ++stage) EXPECT_FALSE(Cascade()->history_valid(stage)) << stage;

    // Latched: the next frame chains the raw outputs and records nothing of the cascade.
    list->raise_at_dispatch = 0;
    list->raise_at_copy_into = nullptr;
    qvntest::ClearCapturedLog();
    ASSERT_EQ(Frame(&passes), NVSDK_NGX_Result_Success);
    EXPECT_EQ(passes, 4);
    colors.clear();
    for (const PassCall& p : g_passes) colors.push_back(Name(Id(p.color)));
    EXPECT_EQ(colors, (std::vector<std::string>{"C", "I1", "I2", "I3"}));
    EXPECT_TRUE(constants.empty());
    EXPECT_EQ(qvn::CascadeStatus.load(), 3);
    EXPECT_EQ(qvn::CascadeFailureCount.load(), 1u);
    EXPECT_EQ(LogCount("Adaptive Detail"), 0u) << "the unavailable line is once per pair";
  }
}

// The helper budget: a cascade that does not fit is refused with 0x8007000E and its figures, the
// pair is latched, nothing is charged; one that fits exactly is made and charged.
TEST_F(CascadeChainTest, ACascadeBeyondTheHelperBudgetIsRefusedOnce) {
  const uint64_t budget = qvn::kHelperBudgetBytes;
  struct Case {
    uint64_t committed;
    bool made;
  };
  for (const Case& c : {Case{budget - kEstimate + 1, false}, Case{budget + 1, false}, Case{budget - kEstimate, true}}) {
    SCOPED_TRACE(c.committed);
    TearDown();
    SetUp();
    qvn::CommittedHelperBytes = c.committed;
    MakePair(1);
    SetPasses(2);
    for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    EXPECT_EQ(Cascade() != nullptr, c.made);
    if (c.made) {
      EXPECT_EQ(qvn::CommittedHelperBytes, budget);
      EXPECT_EQ(qvn::CascadeStatus.load(), 1);
      continue;
    }
    EXPECT_EQ(qvn::CommittedHelperBytes, c.committed);
    EXPECT_EQ(qvn::CascadeStatus.load(), 3);
    EXPECT_EQ(qvn::CascadeFailureCount.load(), 1u);
    EXPECT_EQ(LogCount("Adaptive Detail Cascade preflight failed (0x8007000E estimated=589824 current=" +
                       std::to_string(c.committed) + " budget=1073741824); classic multipass retained"),
              1u);
    EXPECT_EQ(LogCount("Adaptive Detail Cascade unavailable for this feature (standalone=yes codec=yes); classic "
                       "multipass retained"),
              1u);
    EXPECT_EQ(g_passes.size(), 2u);
    EXPECT_EQ(Name(Id(g_passes[1].color)), "I1");
  }
}

// The list's device cannot be had: refused with its result, nothing made, latched for the pair.
TEST_F(CascadeChainTest, AListWithoutItsDeviceLeavesTheChainClassic) {
  MakePair(1);
  SetPasses(2);
  world.failures["CommandList.GetDevice"] = E_NOINTERFACE;
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  world.failures.clear();
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(LogCount("Adaptive Detail Cascade could not resolve the exact producer command-list device (0x80004002); "
                     "classic multipass retained"),
            1u);
  EXPECT_EQ(Cascade(), nullptr);
  EXPECT_EQ(Name(Id(g_passes.back().color)), "I1");
  EXPECT_EQ(qvn::CascadeStatus.load(), 3);
  EXPECT_EQ(qvn::CascadeFailureCount.load(), 1u);
  EXPECT_EQ(qvn::CommittedHelperBytes, 0u);
}

// A cascade whose contract no longer matches (here the pair's format codec is another one) is
// kept but never used again for the pair.
TEST_F(CascadeChainTest, AChangedContractLatchesTheCascadeOffForThePair) {
  MakePair(1);
  SetPasses(2);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  AdaptiveDetailCascade* made = Cascade();
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(other_codec.EnsureForOutput(device, game, 100), S_OK) << other_codec.status();
  ASSERT_TRUE(qvn::RegisterLiveCodec(&other_codec, {true, kW, kH}));
  Pair().format_codec = &other_codec;
  qvntest::ClearCapturedLog();
  for (int frame = 0; frame < 2; ++frame) ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(LogCount("Adaptive Detail Cascade immutable contract changed; classic multipass retained until feature "
                     "refresh"),
            1u);
  EXPECT_EQ(Cascade(), made);
  EXPECT_TRUE(constants.empty());
  EXPECT_EQ(qvn::CascadeStatus.load(), 3);
  EXPECT_EQ(qvn::CascadeFailureCount.load(), 1u);
  EXPECT_EQ(qvn::CommittedHelperBytes, kEstimate);
}

// The pair release frees the cascade after the fence and retires it otherwise; its bytes stay
// counted until the fenced teardown.
TEST_F(CascadeChainTest, ThePairReleaseDestroysOrRetiresTheCascade) {
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "not fenced");
    TearDown();
    SetUp();
    MakePair(1);
    SetPasses(2);
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    AdaptiveDetailCascade* made = Cascade();
    ASSERT_NE(made, nullptr);
    const int live = world.live;
    qvn::FencedReclaimActive.store(fenced ? 1 : 0);
    EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
    qvn::FencedReclaimActive.store(0);
    EXPECT_EQ(qvn::CommittedHelperBytes, kEstimate);
    if (fenced) {
      // The cascade's nine textures, root signature, two pipelines and the heaps of its two
      // descriptor entries (the prepare's without guides, the resolve's with them), and the pair's
      // intermediate.
      EXPECT_EQ(live - world.live, 9 + 1 + 2 + 2 + 1);
      EXPECT_EQ(qvn::RetainedGpuHelperPools.cascade_count, 0u);
    } else {
      EXPECT_EQ(world.live, live);
      ASSERT_EQ(qvn::RetainedGpuHelperPools.cascade_count, 1u);
      EXPECT_EQ(qvn::RetainedGpuHelperPools.cascades[0], made);
    }
  }
}

// A Material Lab helper a pair holds is freed by the pair release after the fence, or retired
// into its pool otherwise; the destroy entry then frees the retired one and every reference it
// held comes back.
TEST_F(CascadeChainTest, ThePairReleaseDestroysOrRetiresItsMaterialLabHelpers) {
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "not fenced");
    TearDown();
    SetUp();
    MakePair(1);
    SetPasses(2);
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    // The chain itself never creates one: the sanitised pass records keep Material Lab off.
    for (qvn::MaterialLabHelper* made : Pair().material_lab_helpers) EXPECT_EQ(made, nullptr);
    ID3D12Resource* source = Texture(32, 16);
    ID3D12Resource* depth = Texture(32, 16, DXGI_FORMAT_R32_TYPELESS);
    ID3D12Resource* scratch = Texture(32, 16);
    world.format_support[DXGI_FORMAT_R32_FLOAT] = {kSupport1, 0};
    const ULONG device_refs = static_cast<qvnfake::FakeDevice*>(device)->refs();
    const ULONG depth_refs = static_cast<qvnfake::FakeResource*>(depth)->refs();
    auto* helper = new qvn::MaterialLabHelper();
    ASSERT_EQ(helper->Initialize(device, source, depth, scratch), S_OK) << helper->status();
    Pair().material_lab_helpers[4] = helper;
    const int live = world.live;
    qvn::FencedReclaimActive.store(fenced ? 1 : 0);
    EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
    qvn::FencedReclaimActive.store(0);
    if (!fenced) {
      ASSERT_EQ(qvn::RetainedGpuHelperPools.material_lab_count, 1u);
      EXPECT_EQ(qvn::RetainedGpuHelperPools.material_lab_helpers[0], helper);
      EXPECT_EQ(static_cast<qvnfake::FakeResource*>(depth)->refs(), depth_refs + 1);
      EXPECT_TRUE(qvn::StageDestroyHelper(qvn::PairHelperKind::kMaterialLab, helper));
      qvn::RetainedGpuHelperPools.material_lab_helpers[0] = nullptr;
      qvn::RetainedGpuHelperPools.material_lab_count = 0;
    }
    // The helper's root signature, pipeline and heap are gone (fenced, with the pair's other
    // objects); its reference to the depth came back, and to the device (fenced, the pair's
    // cascade gives its own back too).
    EXPECT_GE(live - world.live, 3);
    EXPECT_EQ(static_cast<qvnfake::FakeResource*>(depth)->refs(), depth_refs);
    if (fenced) {
      EXPECT_LT(static_cast<qvnfake::FakeDevice*>(device)->refs(), device_refs);
    } else {
      EXPECT_EQ(live - world.live, 3);
      EXPECT_EQ(static_cast<qvnfake::FakeDevice*>(device)->refs(), device_refs);
    }
  }
}

// Settings asking for Material Lab in every pass, every depth-guide bridge and the Environment
// Detail branch change nothing in the chain: the sanitised pass records keep Material Lab off, the
// chain applies no depth-guide bridge and never enables Environment Detail. Each frame is the frame
// of the default settings call for call (the same passes on the same textures, the game's Depth
// bound to every pass, the same stages), none of the three helpers is made (the pair's slots stay
// empty) and none of their programs is compiled, so none can be dispatched.
TEST_F(CascadeChainTest, MaterialLabDepthBridgesAndEnvironmentDetailStayOutOfTheChain) {
  const std::vector<std::string> helper_programs = {qvn::kMaterialLabEntryPoint, qvn::kDepthGuideRemapEntryPoint,
                                                    qvn::kEnvironmentConditionEntry, qvn::kEnvironmentCompositeEntry};
  struct Seen {
    std::vector<std::string> trace, colors, calls, compiled;
    int live;
  };
  const qvn::EnvironmentDetailSettings saved_environment = qvn::LiveSettings.environment_detail;
  qvn::DepthBridgeSettings saved_bridges[qvn::kDepthBridgeCount];
  std::memcpy(saved_bridges, qvn::LiveSettings.depth_bridges, sizeof saved_bridges);
  auto run = [&](int32_t passes, bool cascade, bool helpers_asked) {
    TearDown();
    SetUp();
    qvn::CurrentCascadeSettings.style = cascade ? 1 : 0;
    if (!cascade) EnableMotionStability();
    qvn::SetDefaultDepthBridges(qvn::LiveSettings.depth_bridges);
    qvn::LiveSettings.environment_detail = qvn::DefaultEnvironmentDetailSettings();
    if (helpers_asked) {
      for (qvn::PassSettings& p : qvn::LiveSettings.pass_settings) {
        p.material_lab = 1;
        p.surface_diffusion = 0.8f;
        p.diffusion_radius = 2.5f;
        p.micro_sheen = 0.6f;
        p.micro_contact = 0.7f;
        p.highlight_rolloff = 0.5f;
        p.luma_saturation = 1.5f;
      }
      for (qvn::DepthBridgeSettings& b : qvn::LiveSettings.depth_bridges) {
        b.enabled = 1;
        b.mode = 1;
        b.strength = 1.0f;
      }
      qvn::LiveSettings.environment_detail.enabled = 1;
      qvn::LiveSettings.environment_detail.composite_strength = 1.0f;
      qvn::LiveSettings.environment_detail.full_b_preview = 1;
    }
    MakePair(static_cast<uint32_t>(passes - 1));
    SetPasses(passes);
    g_compiled.clear();
    std::vector<Seen> frames;
    for (int frame = 0; frame < 2; ++frame) {
      int32_t count = 0;
      EXPECT_EQ(Frame(&count), NVSDK_NGX_Result_Success);
      EXPECT_EQ(count, passes);
      Seen seen{trace, Colors(), {}, g_compiled, world.live};
      for (const qvnfake::D3D12Call& c : world.calls) {
        seen.calls.push_back(c.method == "Dispatch" ? "Dispatch " + std::to_string(c.args[0]) + "x" +
                                                          std::to_string(c.args[1])
                                                    : c.method);
      }
      for (const PassCall& p : g_passes) EXPECT_EQ(p.depth, depth) << "pass " << p.id << " got another Depth";
      frames.push_back(seen);
    }
    const qvn::FeaturePair& pair = Pair();
    for (const qvn::MaterialLabHelper* h : pair.material_lab_helpers) EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pair.material_lab_scratch, nullptr);
    EXPECT_EQ(pair.depth_helper_count, 0u);
    for (const qvn::DepthGuideRemapHelper* h : pair.depth_helpers) EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pair.environment_branch, nullptr);
    for (const std::string& entry : g_compiled) {
      EXPECT_EQ(std::find(helper_programs.begin(), helper_programs.end(), entry), helper_programs.end())
          << entry << " was compiled";
    }
    return frames;
  };
  for (const bool cascade : {true, false}) {
    const int32_t passes = cascade ? 3 : 4;
    SCOPED_TRACE(cascade ? "three passes, cascade" : "four passes, Motion Stability");
    const std::vector<Seen> plain = run(passes, cascade, false);
    const std::vector<Seen> asked = run(passes, cascade, true);
    for (size_t f = 0; f < plain.size(); ++f) {
      SCOPED_TRACE("frame " + std::to_string(f + 1));
      EXPECT_EQ(asked[f].trace, plain[f].trace);
      EXPECT_EQ(asked[f].colors, plain[f].colors);
      EXPECT_EQ(asked[f].calls, plain[f].calls);
      EXPECT_EQ(asked[f].compiled, plain[f].compiled);
      EXPECT_EQ(asked[f].live, plain[f].live) << "objects made by the frame";
    }
    EXPECT_FALSE(plain.back().trace.empty());
  }
  qvn::LiveSettings.environment_detail = saved_environment;
  std::memcpy(qvn::LiveSettings.depth_bridges, saved_bridges, sizeof saved_bridges);
}

// Every helper slot of a pair goes with the pair release. After the fence the helpers are freed at
// once; otherwise they are retired into pools that take them up to their capacity (144 Material Lab
// helpers, 12 depth-guide remap helpers, 16 Environment Detail branches), and a helper that finds
// its pool full is neither retired nor destroyed: it stays allocated. The fenced teardown's pool
// destruction then frees every retired helper and empties the pools.
TEST_F(CascadeChainTest, ThePairReleaseTakesEveryHelperSlotAndTheTeardownEmptiesThePools) {
  qvn::RetainedGpuHelperPoolsRecord& pools = qvn::RetainedGpuHelperPools;
  for (const bool fenced : {true, false}) {
    SCOPED_TRACE(fenced ? "fenced" : "not fenced");
    TearDown();
    SetUp();
    world.format_support[DXGI_FORMAT_R32_FLOAT] = {0x320, 0x80};
    world.format_support[DXGI_FORMAT_R16_FLOAT] = {0x2000120, 0x80};
    MakePair(1);
    ID3D12Resource* source = Texture(32, 16);
    ID3D12Resource* game_depth = Texture(32, 16, DXGI_FORMAT_R32_FLOAT);
    auto* depth_object = static_cast<qvnfake::FakeResource*>(game_depth);
    const ULONG depth_refs = depth_object->refs();
    // The pair's objects, each with the count of device objects it holds.
    D3D12_RESOURCE_DESC scratch_desc{};
    scratch_desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    scratch_desc.Width = 32;
    scratch_desc.Height = 16;
    scratch_desc.DepthOrArraySize = 1;
    scratch_desc.MipLevels = 1;
    scratch_desc.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    scratch_desc.SampleDesc.Count = 1;
    scratch_desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
    auto* scratch = new qvnfake::FakeResource(&world, device, scratch_desc, 0x4F000000);  // the pair's own
    Pair().material_lab_scratch = scratch;
    int held[5] = {};
    qvn::MaterialLabHelper* lab[2] = {new qvn::MaterialLabHelper(), new qvn::MaterialLabHelper()};
    qvn::DepthGuideRemapHelper* remap[2] = {new qvn::DepthGuideRemapHelper(), new qvn::DepthGuideRemapHelper()};
    auto* branch = new qvn::EnvironmentDetailBranch();
    for (int i = 0; i < 2; ++i) {
      int before = world.live;
      ASSERT_EQ(lab[i]->Initialize(device, source, game_depth, scratch), S_OK) << lab[i]->status();
      held[i] = world.live - before;
      before = world.live;
      ASSERT_EQ(remap[i]->Initialize(device, game_depth, 32, 16), S_OK) << remap[i]->status();
      held[2 + i] = world.live - before;
    }
    int before = world.live;
    ASSERT_EQ(branch->Initialize(device, source, 32, 16, 32, 16), S_OK) << branch->status();
    held[4] = world.live - before;
    for (int n : held) ASSERT_GT(n, 0);
    Pair().material_lab_helpers[3] = lab[0];
    Pair().material_lab_helpers[28] = lab[1];
    Pair().depth_helpers[0] = remap[0];
    Pair().depth_helpers[1] = remap[1];
    Pair().depth_helper_count = 2;
    Pair().environment_branch = branch;
    // Not fenced: the pools one place short of full (none left for the branch), filled with
    // helpers that hold nothing.
    if (!fenced) {
      for (uint32_t i = 0; i < 143; ++i) pools.material_lab_helpers[i] = new qvn::MaterialLabHelper();
      pools.material_lab_count = 143;
      for (uint32_t i = 0; i < 11; ++i) pools.depth_helpers[i] = new qvn::DepthGuideRemapHelper();
      pools.depth_count = 11;
      for (uint32_t i = 0; i < 16; ++i) pools.environment_branches[i] = new qvn::EnvironmentDetailBranch();
      pools.environment_count = 16;
    }
    const int live = world.live;
    const int all_held = held[0] + held[1] + held[2] + held[3] + held[4];
    qvn::FencedReclaimActive.store(fenced ? 1 : 0);
    EXPECT_EQ(qvn::ReleaseFeaturePair(Handle(0)), NVSDK_NGX_Result_Success);
    qvn::FencedReclaimActive.store(0);
    EXPECT_EQ(Pair().material_lab_scratch, nullptr);
    EXPECT_EQ(Pair().environment_branch, nullptr);
    EXPECT_EQ(Pair().depth_helper_count, 0u);
    if (fenced) {
      // The helpers and the scratch are gone, and the pools took nothing.
      EXPECT_EQ(live - world.live, all_held + 1);
      EXPECT_EQ(pools.material_lab_count + pools.depth_count + pools.environment_count + pools.resource_count, 0u);
      EXPECT_EQ(depth_object->refs(), depth_refs);
      EXPECT_TRUE(qvntest::LogContains("mapping=reclaimed-after-fence"));
      continue;
    }
    EXPECT_EQ(world.live, live) << "nothing is freed outside the fence";
    EXPECT_EQ(Pair().retired_objects_pending, 1);
    ASSERT_EQ(pools.material_lab_count, 144u);
    EXPECT_EQ(pools.material_lab_helpers[143], lab[0]);
    ASSERT_EQ(pools.depth_count, 12u);
    EXPECT_EQ(pools.depth_helpers[11], remap[0]);
    EXPECT_EQ(pools.environment_count, 16u);
    for (qvn::EnvironmentDetailBranch* b : pools.environment_branches) EXPECT_NE(b, branch);
    ASSERT_EQ(pools.resource_count, 1u) << "the scratch (no frame made an intermediate)";
    EXPECT_EQ(pools.resources[0], reinterpret_cast<IUnknown*>(scratch));
    EXPECT_TRUE(qvntest::LogContains("mapping=retired-after-attempts"));
    EXPECT_TRUE(qvntest::LogContains("depth_helpers=2"));
    // The fenced teardown frees every retired helper and resource; the three that found their
    // pool full are still allocated and whole.
    qvn::DestroyGpuHelperPools();
    EXPECT_EQ(pools.material_lab_count + pools.depth_count + pools.environment_count + pools.resource_count, 0u);
    EXPECT_EQ(pools.material_lab_helpers[143], nullptr);
    // The scratch is released too, but the Material Lab helper left out still holds it.
    EXPECT_EQ(live - world.live, held[0] + held[2]);
    EXPECT_TRUE(lab[1]->ready());
    EXPECT_TRUE(remap[1]->ready());
    EXPECT_TRUE(branch->ready());
    delete lab[1];
    delete remap[1];
    delete branch;
    EXPECT_EQ(live - world.live, all_held + 1);
    EXPECT_EQ(depth_object->refs(), depth_refs);
  }
}

// The caller's Reset starts every stage of the frame without history (the cascade's history is
// reset at arming and each resolve gets the Reset its pass was bound with); without it the stages
// keep the history of the frame before.
TEST_F(CascadeChainTest, TheCallersResetStartsEveryStageWithoutHistory) {
  MakePair(3);
  SetPasses(4);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);  // the pair's reset flags of a new chain
  struct Case {
    int32_t reset;
    uint32_t history_valid;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{0, 1}}) {
    SCOPED_TRACE("reset " + std::to_string(c.reset));
    parameters->SetI("DLSSNR.Reset", c.reset);
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    ASSERT_EQ(constants.size(), 6u);
    for (size_t i = 0; i < constants.size(); ++i) {
      EXPECT_EQ(constants[i].HistoryValid, c.history_valid) << "dispatch " << i + 1;
      if (i % 2 == 1) {
        EXPECT_EQ(constants[i].ResetHistory, static_cast<uint32_t>(c.reset)) << "resolve " << i / 2 + 1;
      }
    }
  }
}

// Each resolve gets the guides of its own pass record: the caller's depth and motion textures and
// the caller's scale times that pass's clamped multipliers (not the scale the pass was bound with).
TEST_F(CascadeChainTest, EachResolveGetsTheGuidesOfItsPass) {
  qvn::PassSettings* passes = qvn::LiveSettings.pass_settings;
  passes[1].mvec_scale_x_multiplier = 0.5f;  // stage 1
  passes[1].mvec_scale_y_multiplier = 4.0f;
  passes[3].mvec_scale_x_multiplier = 1.5f;  // A, stage 3
  passes[3].mvec_scale_y_multiplier = 0.0f;
  MakePair(3);
  SetPasses(4);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  ASSERT_EQ(constants.size(), 6u);
  const float want[3][2] = {{1.0f, -12.0f}, {2.0f, -3.0f}, {3.0f, 0.0f}};
  for (uint32_t stage = 1; stage <= 3; ++stage) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    const qvn::AdaptiveCascadeConstants& prepare = constants[2 * stage - 2];
    const qvn::AdaptiveCascadeConstants& resolve = constants[2 * stage - 1];
    EXPECT_EQ(prepare.HasDepth + prepare.HasMotion, 0u) << "the prepare has no guides";
    EXPECT_EQ(resolve.HasDepth, 1u);
    EXPECT_EQ(resolve.HasMotion, 1u);
    EXPECT_EQ(resolve.DepthSize[0], kW);
    EXPECT_EQ(resolve.MotionSize[1], kH);
    EXPECT_EQ(resolve.MotionScaleX, want[stage - 1][0]);
    EXPECT_EQ(resolve.MotionScaleY, want[stage - 1][1]);
  }
}

// What a pass's binding leaves out: a guide another alias names differently, a scale pair read on
// one axis only, a pass that does not use the guide.
TEST_F(CascadeChainTest, TheGuideBindingTakesOnlyConsistentGuides) {
  ID3D12Resource* other = Texture(kW, kH, DXGI_FORMAT_R32_FLOAT);
  struct Case {
    const char* name;
    std::function<void(qvn::NgxParameterMap&, qvn::PassSettings&)> change;
    bool depth, motion;
  };
  const Case cases[] = {
      {"both", [](qvn::NgxParameterMap&, qvn::PassSettings&) {}, true, true},
      {"a Depth alias naming another texture",
       [&](qvn::NgxParameterMap& p, qvn::PassSettings&) { p.SetD3d12Resource("Depth", other); }, false, true},
      {"an MVec alias naming another texture",
       [&](qvn::NgxParameterMap& p, qvn::PassSettings&) { p.SetD3d12Resource("MotionVectors", other); }, true, false},
      {"a scale pair read on one axis", [](qvn::NgxParameterMap& p, qvn::PassSettings&) { p.SetF("MV.Scale.X", 1.0f); },
       true, false},
      {"depth not used", [](qvn::NgxParameterMap&, qvn::PassSettings& pass) { pass.use_depth = 0; }, false, true},
      {"motion not used", [](qvn::NgxParameterMap&, qvn::PassSettings& pass) { pass.use_motion_vectors = 0; }, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = std::make_unique<qvn::NgxParameterMap>();
    qvn::NgxParameterMap& p = *map;
    p.SetD3d12Resource("DLSSNR.Depth", depth);
    p.SetD3d12Resource("DLSSNR.MVec", motion);
    p.SetF("DLSSNR.MVecScaleX", 2.0f);
    p.SetF("DLSSNR.MVecScaleY", -3.0f);
    qvn::PassSettings pass[qvn::kPassSettingsCount];
    qvn::InitDefaultPassSettings(pass);
    c.change(p, pass[0]);
    qvn::GuideBindingSnapshot guides;
    qvn::SnapshotGuideBindings(&p, &guides);
    const qvn::MotionVectorScaleSnapshot scale = qvn::SnapshotMotionVectorScale(&p);
    qvn::ChainStageFrame frame{};
    frame.passes = pass;
    frame.guides = &guides;
    frame.scale = &scale;
    qvn::CascadeGuideBinding binding;
    qvn::BuildDepthGuideBinding(frame, 0, &binding);
    EXPECT_EQ(binding.has_depth, c.depth);
    EXPECT_EQ(binding.depth_resource, c.depth ? depth : nullptr);
    EXPECT_EQ(binding.depth_format, c.depth ? DXGI_FORMAT_R32_FLOAT : 0u);
    EXPECT_EQ(binding.has_motion, c.motion);
    EXPECT_EQ(binding.motion_resource, c.motion ? motion : nullptr);
    EXPECT_EQ(binding.motion_width, c.motion ? kW : 0u);
  }
}

// The resolved line: the first three frames and every 600th, with the cascade's figures.
TEST_F(CascadeChainTest, TheResolvedLineIsRateLimited) {
  MakePair(1);
  SetPasses(2);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  const std::string first = LogLineWith("Adaptive Detail frame #1 resolved: ");
  EXPECT_NE(first.find("resolved: quality=Insane stages=1 last=1 history=reset/unavailable depth=yes motion=yes CPU "
                       "prepare=("),
            std::string::npos)
      << first;
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_NE(LogLineWith("Adaptive Detail frame #2 resolved: ").find("history=yes"), std::string::npos);
  qvn::CascadeResolvedFrameCount.store(598);
  qvntest::ClearCapturedLog();
  for (int frame = 0; frame < 3; ++frame) ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(LogCount("resolved: quality="), 1u);
  EXPECT_EQ(LogCount("Adaptive Detail frame #600 resolved: "), 1u);
  EXPECT_EQ(qvn::CascadeResolvedFrameCount.load(), 601u);
}

// Motion Stability in the chain (the cascade style off): after each private pass the stable bridge
// of the pair's format codec filters the pass result, and the next pass (the owner's too) reads the
// bridge texture as its Color. The bridge is reserved once against the helper budget; its lines are
// once per pair; a later frame bridges again without either.
TEST_F(CascadeChainTest, TheBridgeOutputIsTheNextPassesColour) {
  qvn::CurrentCascadeSettings.style = 0;
  EnableMotionStability();
  MakePair(2);
  SetPasses(3);
  for (int frame = 1; frame <= 2; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    qvntest::ClearCapturedLog();
    int32_t passes = -1;
    ASSERT_EQ(Frame(&passes), NVSDK_NGX_Result_Success);
    EXPECT_EQ(passes, 3);
    ASSERT_NE(codec.bridge_texture(), nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"seed C->I1", "pass 1 color=C output=I1", "bridge <- I1",
                                               "seed B->I2", "pass 2 color=B output=I2", "bridge <- I2",
                                               "pass 0 color=B output=O"}));
    EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "B", "B"}));
    EXPECT_EQ(qvn::MotionStabilityStatus.load(), 1);
    EXPECT_EQ(qvn::CommittedHelperBytes, kBridgeBytes) << "charged once";
    EXPECT_EQ(Pair().motion_stability_unavailable, 0);
    const size_t once = frame == 1 ? 1u : 0u;
    EXPECT_EQ(LogCount("Motion Stability reserved lazy FP16 bridge: bytes=65536 total=65536 budget=1073741824"), once);
    EXPECT_EQ(LogCount("Motion Stability active between neural passes: strength=0.50 detail=0.75 edge_guard=on; "
                       "current-frame spatial bridge only"),
              once);
    EXPECT_EQ(LogCount("Motion Stability"), 2 * once);
  }
}

// With the cascade armed at setup Motion Stability records no bridge in that frame: the passes
// chain through the cascade's prepared inputs only.
TEST_F(CascadeChainTest, WithTheCascadeArmedNoBridgeIsRecorded) {
  EnableMotionStability();
  MakePair(2);
  SetPasses(3);
  ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::CascadeStatus.load(), 1);
  EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "P", "P"}));
  for (const std::string& t : trace) EXPECT_EQ(t.rfind("bridge", 0), std::string::npos) << t;
  EXPECT_EQ(codec.bridge_texture(), nullptr);
  EXPECT_EQ(qvn::MotionStabilityStatus.load(), 0) << "armed, not recorded";
  EXPECT_EQ(qvn::CommittedHelperBytes, kEstimate);
  EXPECT_EQ(LogCount("Motion Stability"), 0u);
}

// A bridge that does not fit the helper budget (the budget one byte short, or already exceeded)
// is unavailable: the raw pass outputs chain on, nothing is charged, the pair is latched and the
// line is written once for the process; one that fits exactly is made and charged.
TEST_F(CascadeChainTest, ABridgeBeyondTheHelperBudgetLeavesTheRawOutputs) {
  const uint64_t budget = qvn::kHelperBudgetBytes;
  for (const uint64_t committed : {budget - kBridgeBytes + 1, budget + 1, budget - kBridgeBytes}) {
    SCOPED_TRACE(committed);
    TearDown();
    SetUp();
    qvn::CurrentCascadeSettings.style = 0;
    EnableMotionStability();
    qvn::CommittedHelperBytes = committed;
    MakePair(2);
    SetPasses(3);
    const bool fits = committed == budget - kBridgeBytes;
    for (int frame = 1; frame <= 2; ++frame) {
      SCOPED_TRACE("frame " + std::to_string(frame));
      ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
      if (fits) {
        EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "B", "B"}));
        EXPECT_EQ(qvn::CommittedHelperBytes, budget);
        EXPECT_EQ(qvn::MotionStabilityStatus.load(), 1);
        continue;
      }
      EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "I1", "I2"}));
      EXPECT_EQ(qvn::CommittedHelperBytes, committed);
      EXPECT_EQ(qvn::MotionStabilityStatus.load(), 3);
      EXPECT_EQ(Pair().motion_stability_unavailable, 1);
      EXPECT_FALSE(codec.bridge_prepared());
    }
    if (fits) continue;
    EXPECT_EQ(LogCount("Motion Stability unavailable (result=0x8007000E, standalone=yes codec=yes): prepare stable "
                       "inter-pass bridge failed (0x8007000E); raw private output retained"),
              1u);
    EXPECT_EQ(LogCount("Motion Stability"), 1u);
  }
}

// A fault while the bridge is recorded (at its copy of the pass result, or at its dispatch): the
// chain goes on with the raw pass output and A's result, Motion Stability is latched off for the
// pair, and every texture is left where its owner tracks it (the codec's Output writable again),
// so the owner's pass and the next frame start from the true states.
TEST_F(CascadeChainTest, AFaultWhileBridgingForwardsTheRawOutputAndKeepsTheStates) {
  for (const bool at_copy : {true, false}) {
    SCOPED_TRACE(at_copy ? "copy" : "dispatch");
    TearDown();
    SetUp();
    qvn::CurrentCascadeSettings.style = 0;
    EnableMotionStability();
    MakePair(2);
    SetPasses(3);
    list->raise_at_copy_into = at_copy ? codec.output() : nullptr;
    list->raise_at_dispatch = at_copy ? 0 : 1;
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "I1", "I2"}));
    EXPECT_EQ(qvn::MotionStabilityStatus.load(), 3);
    EXPECT_EQ(Pair().motion_stability_unavailable, 1);
    EXPECT_EQ(LogCount("Motion Stability unavailable (result=0x8"), 1u);
    // The next frame chains the raw outputs from the states the last one left.
    list->raise_at_copy_into = nullptr;
    list->raise_at_dispatch = 0;
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    EXPECT_EQ(Colors(), (std::vector<std::string>{"C", "I1", "I2"}));
  }
}

// The Motion Stability status word: 2 on the lean one-pass path when enabled, 4 for strength 0
// (nothing bridged), 0 while the cascade armed at setup keeps the bridge off, 1 when bridged;
// untouched when disabled.
TEST_F(CascadeChainTest, TheMotionStabilityStatusWordFollowsTheCall) {
  struct Case {
    int32_t passes, style, enabled;
    float strength;
    int32_t status;
    std::vector<std::string> colors;
  };
  const Case cases[] = {
      {1, 0, 1, 0.5f, 2, {"C"}},           {1, 1, 1, 0.5f, 2, {"C"}},           {1, 0, 0, 0.5f, -1, {"C"}},
      {3, 0, 1, 0.0f, 4, {"C", "I1", "I2"}}, {3, 1, 1, 0.5f, 0, {"C", "P", "P"}}, {3, 0, 1, 0.5f, 1, {"C", "B", "B"}},
      {3, 0, 0, 0.5f, -1, {"C", "I1", "I2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("passes " + std::to_string(c.passes) + " style " + std::to_string(c.style) + " enabled " +
                 std::to_string(c.enabled) + " strength " + std::to_string(c.strength));
    TearDown();
    SetUp();
    qvn::CurrentCascadeSettings.style = c.style;
    qvn::StoreLiveInt(qvn::LiveSettings.motion_stability_enabled, c.enabled);
    qvn::LiveSettings.motion_stability_strength = c.strength;
    MakePair(2);
    SetPasses(c.passes);
    ASSERT_EQ(Frame(), NVSDK_NGX_Result_Success);
    EXPECT_EQ(qvn::MotionStabilityStatus.load(), c.status);
    EXPECT_EQ(Colors(), c.colors);
  }
}

}  // namespace
