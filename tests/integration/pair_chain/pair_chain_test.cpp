// The pair engine end to end on a real Direct3D 12 device under Wine, through the fake feature-18
// runtime (nvngx_dlssnr.dll) and the fake bridge (quorvane-nvngx.dll) beside this program: the
// isolated runtime is brought up, CreateFeaturePair builds the owner and its private passes, and
// EvaluateFeaturePair runs the chain on the game's list. The fake records every evaluate (handle
// id, intensity, its mark) and on the GPU writes its input into its output with row 0 shifted by
// one pixel and its own mark at (0, 0); so row 0 of the game's Output lists, newest first, the
// mark of every pass that built it, and holds all of them in order only when each pass ran on the
// previous pass's result and A last; the rest of Output keeps the game's Color.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "host/config/configuration.h"
#include "host/config/settings_records.h"
#include "ngx/isolated/isolated_call.h"
#include "host/locks.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/runtime/feature18_runtime.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "testbed/fake_dlssnr/fake_dlssnr_control.h"
#include "tests/unit/support/log_capture.h"

namespace {

constexpr UINT kSize = 32;  // row 0 has room for the marks of 30 passes and the Color behind them

using qvntest::HalfToFloat;

// vkd3d in Wine 8 answers the format-support query with an empty second word; real drivers report
// typed-UAV stores for FP16.
HRESULT ProbeWithTypedStore(ID3D12Device* device, D3D12_FEATURE_DATA_FORMAT_SUPPORT* support) {
  const HRESULT hr = device->CheckFeatureSupport(D3D12_FEATURE_FORMAT_SUPPORT, support, sizeof *support);
  if (SUCCEEDED(hr)) support->Support2 = static_cast<D3D12_FORMAT_SUPPORT2>(support->Support2 | 0x80);
  return hr;
}

std::string RecordPath() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(GetModuleHandleW(L"nvngx_dlssnr.dll"), path, MAX_PATH);
  char narrow[MAX_PATH * 2];
  WideCharToMultiByte(CP_UTF8, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
  return std::string(narrow) + ".record.txt";
}

std::vector<std::string> RecordLines(const char* prefix) {
  std::vector<std::string> lines;
  std::ifstream in(RecordPath());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

struct Gpu {
  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  uint64_t fence_value = 0;
  ID3D12Resource* color = nullptr;
  ID3D12Resource* output = nullptr;
  ID3D12Resource* upload = nullptr;
  ID3D12Resource* readback = nullptr;
  D3D12_PLACED_SUBRESOURCE_FOOTPRINT layout{};
  UINT64 total = 0;

  ID3D12Resource* Committed(D3D12_HEAP_TYPE type, const D3D12_RESOURCE_DESC& desc, D3D12_RESOURCE_STATES state) {
    return qvntest::CreateCommitted(device, type, desc, state);
  }
  void Transition(ID3D12Resource* r, D3D12_RESOURCE_STATES before, D3D12_RESOURCE_STATES after) {
    qvntest::RecordTransition(list, r, before, after);
  }
  void Copy(ID3D12Resource* texture, ID3D12Resource* buffer, bool to_texture) {
    qvntest::RecordFootprintCopy(list, texture, buffer, layout, to_texture);
  }
  bool Create() {
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, __uuidof(ID3D12Device),
                                 reinterpret_cast<void**>(&device)))) {
      return false;
    }
    D3D12_COMMAND_QUEUE_DESC q{};
    device->CreateCommandQueue(&q, __uuidof(ID3D12CommandQueue), reinterpret_cast<void**>(&queue));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, __uuidof(ID3D12CommandAllocator),
                                   reinterpret_cast<void**>(&allocator));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                              __uuidof(ID3D12GraphicsCommandList), reinterpret_cast<void**>(&list));
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, __uuidof(ID3D12Fence), reinterpret_cast<void**>(&fence));
    const D3D12_RESOURCE_DESC texture = qvntest::TextureDesc2D(kSize, kSize, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                               D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS);
    device->GetCopyableFootprints(&texture, 0, 1, 0, &layout, nullptr, nullptr, &total);
    const D3D12_RESOURCE_DESC buffer = qvntest::BufferDesc(total);
    color = Committed(D3D12_HEAP_TYPE_DEFAULT, texture, D3D12_RESOURCE_STATE_COPY_DEST);
    output = Committed(D3D12_HEAP_TYPE_DEFAULT, texture, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    upload = Committed(D3D12_HEAP_TYPE_UPLOAD, buffer, D3D12_RESOURCE_STATE_GENERIC_READ);
    readback = Committed(D3D12_HEAP_TYPE_READBACK, buffer, D3D12_RESOURCE_STATE_COPY_DEST);
    if (list == nullptr || color == nullptr || output == nullptr || upload == nullptr || readback == nullptr) {
      return false;
    }
    uint8_t* bytes = nullptr;
    upload->Map(0, nullptr, reinterpret_cast<void**>(&bytes));
    const uint16_t pixel[4] = {0x3400, 0x3800, 0x3A00, 0x3C00};  // 0.25, 0.5, 0.75, 1.0
    for (UINT y = 0; y < kSize; ++y)
      for (UINT x = 0; x < kSize; ++x) std::memcpy(bytes + y * layout.Footprint.RowPitch + x * 8, pixel, 8);
    upload->Unmap(0, nullptr);
    Copy(color, upload, true);
    Transition(color, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    return Submit();
  }
  bool Submit() { return qvntest::SubmitAndWait(queue, list, allocator, fence, &fence_value, 20000); }
  // Output's row 0 and its centre pixel after the list ran; Output is cleared first by the caller's
  // frame.
  bool ReadOutput(std::vector<std::array<float, 4>>* row0, std::array<float, 4>* centre) {
    Transition(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    Copy(output, readback, false);
    Transition(output, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    if (!Submit()) return false;
    uint8_t* bytes = nullptr;
    readback->Map(0, nullptr, reinterpret_cast<void**>(&bytes));
    auto pixel = [&](UINT x, UINT y) {
      uint16_t px[4];
      std::memcpy(px, bytes + y * layout.Footprint.RowPitch + x * 8, 8);
      return std::array<float, 4>{HalfToFloat(px[0]), HalfToFloat(px[1]), HalfToFloat(px[2]), HalfToFloat(px[3])};
    };
    row0->clear();
    for (UINT x = 0; x < kSize; ++x) row0->push_back(pixel(x, 0));
    *centre = pixel(kSize / 2, kSize / 2);
    readback->Unmap(0, nullptr);
    return true;
  }
  // Output overwritten with zeros from the upload buffer (which is then refilled with Color).
  bool ZeroOutput() {
    uint8_t* bytes = nullptr;
    upload->Map(0, nullptr, reinterpret_cast<void**>(&bytes));
    std::memset(bytes, 0, static_cast<size_t>(total));
    upload->Unmap(0, nullptr);
    Transition(output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
    Copy(output, upload, true);
    Transition(output, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    return Submit();
  }
};

Gpu& TheGpu() {
  static Gpu gpu;
  return gpu;
}

void SetContract(NVSDK_NGX_Parameter* p) {
  for (const char* key : {"Width", "Height", "OutWidth", "OutHeight", "DLSSNR.Width", "DLSSNR.Height",
                          "DLSSNR.InputWidth", "DLSSNR.InputHeight", "DLSSNR.OutputWidth", "DLSSNR.OutputHeight",
                          "DLSSNR.Output.Width", "DLSSNR.Output.Height"}) {
    p->SetUI(key, kSize);
  }
  for (const char* prefix : {"DLSSNR.ColorSubrect", "DLSSNR.OutputSubrect"}) {
    const std::string base = prefix;
    p->SetUI((base + "BaseX").c_str(), 0);
    p->SetUI((base + "BaseY").c_str(), 0);
    p->SetUI((base + "Width").c_str(), kSize);
    p->SetUI((base + "Height").c_str(), kSize);
  }
  p->SetF("DLSSNR.ScalingRatio", 1.0f);
  p->SetF("DLSSNR.Scale", 1.0f);
  p->SetI("DLSSNR.Upscaling", 0);
  p->SetUI("DLSSNR.Hint.Render.Preset", 0);
  p->SetUI("DLSSNR.Style", 0);
  p->SetF("DLSSNR.Intensity", 1.0f);
  p->SetF("DLSSNR.LocalToneStrength", 0.5f);
  p->SetF("DLSSNR.LocalStructureStrength", 0.5f);
  p->SetF("DLSSNR.SkinStructureStrength", 0.5f);
  p->SetUI("DLSSNR.UseAutoMask", 0);
  p->SetUI("DLSSNR.UICorrection", 0);
  p->SetI("DLSSNR.Reset", 0);
}

class PairChainTest : public ::testing::TestWithParam<int32_t> {
 protected:
  void SetUp() override {
    Gpu& gpu = TheGpu();
    if (gpu.device == nullptr && !gpu.Create()) GTEST_SKIP() << "no Direct3D 12 device";
    qvn::PairFormatSupportProbe.store(&ProbeWithTypedStore);
    ASSERT_TRUE(qvn::EnsureFeature18Runtime(-1, true, gpu.list)) << "the fake runtime and bridge lie beside the program";
    params = qvn::Feature18Runtime.parameters.load();
    ASSERT_NE(params, nullptr);
    SetContract(params);
    qvn::InitDefaultPassSettings(qvn::LiveSettings.pass_settings);
    for (int i = 0; i < qvn::kPassSettingsCount; ++i) {
      qvn::PassSettings& pass = qvn::LiveSettings.pass_settings[i];
      pass.override_intensity = 1;
      pass.influence = 1.0f;
      pass.intensity = 0.25f * static_cast<float>(i + 1);
    }
    qvn::NeuralPipelineArmed.store(1);
  }

  NVSDK_NGX_Parameter* params = nullptr;
};

// A mark the fake wrote: its handle id and evaluate number.
struct Mark {
  int id;
  int n;
};

std::string RowText(const std::vector<std::array<float, 4>>& row, size_t marks) {
  std::string text;
  char cell[64];
  for (size_t x = 0; x <= marks && x < row.size(); ++x) {
    std::snprintf(cell, sizeof cell, "%s%s%g,%g,%g,%g", x == 0 ? "" : " | ", x == marks ? "then " : "", row[x][0],
                  row[x][1], row[x][2], row[x][3]);
    text += cell;
  }
  return text;
}

// The chain at a pass amount: the passes in order with the owner last and its strength scaled by
// the fractional pass, each pass on the previous pass's output (the marks in row 0), the rest of
// the game's Output carrying the game's Color, the caller's bindings back, and the pair released
// D-less, private passes last first, then A. The game's object also carries the generic "Color"
// and "Output" as a game's does; the chain binds the feature's own keys per pass, and the runtime
// reads those first.
TEST_P(PairChainTest, EvaluatesTheChainOnTheDevice) {
  const int32_t tenths = GetParam();
  const int32_t count = qvn::PassAmountToPassCount(tenths);
  Gpu& gpu = TheGpu();
  qvn::StoreLiveInt(qvn::LiveSettings.layers, count);
  qvn::StoreLiveInt(qvn::LiveSettings.passes, count * 10);
  NVSDK_NGX_Handle* owner = nullptr;
  ASSERT_EQ(qvn::CreateFeaturePair(gpu.list, 18, params, &owner), NVSDK_NGX_Result_Success);
  qvn::StoreLiveInt(qvn::LiveSettings.passes, tenths);
  const size_t evaluates_before = RecordLines("evaluate ").size();

  ASSERT_TRUE(gpu.ZeroOutput());
  params->SetD3d12Resource("DLSSNR.Color", gpu.color);
  params->SetD3d12Resource("DLSSNR.Output", gpu.output);
  params->SetD3d12Resource("Color", gpu.color);
  params->SetD3d12Resource("Output", gpu.output);
  int32_t passes = -1;
  qvntest::ClearCapturedLog();
  ASSERT_EQ(qvn::EvaluateFeaturePair(gpu.list, owner, params, nullptr, &passes, nullptr), NVSDK_NGX_Result_Success);
  for (const std::string& line : qvntest::CapturedLogLines()) {
    if (line.rfind("evaluate #", 0) == 0) std::printf("  add-on log: %s\n", line.c_str());
  }
  EXPECT_EQ(passes, count);
  std::vector<std::array<float, 4>> row0;
  std::array<float, 4> centre{};
  ASSERT_TRUE(gpu.ReadOutput(&row0, &centre));
  std::printf("pass amount %.1f: %d evaluations, Output read back = %.3f,%.3f,%.3f,%.3f\n", tenths / 10.0, passes,
              centre[0], centre[1], centre[2], centre[3]);
  EXPECT_EQ(centre, (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f}));

  // The fake's log: ids 2.. are the private passes in creation order, the owner last.
  const std::vector<std::string> all = RecordLines("evaluate ");
  ASSERT_EQ(all.size(), evaluates_before + static_cast<size_t>(count));
  const float fraction = tenths % 10 == 0 ? 1.0f : (tenths % 10) / 10.0f;
  std::vector<Mark> marks;
  for (int32_t i = 0; i < count; ++i) {
    const std::string& line = all[evaluates_before + i];
    std::printf("  fake runtime: %s\n", line.c_str());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("intensity=([0-9.]+)"))) << line;
    const float owner_intensity = count == 1 ? 0.25f : 0.25f * count * fraction;
    const float expected = i + 1 == count ? owner_intensity : 0.25f * (i + 1);
    EXPECT_NEAR(std::stof(m[1].str()), expected, 1e-3) << line;
    EXPECT_NE(line.find("copy=DLSSNR.Color->DLSSNR.Output"), std::string::npos) << line;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(" mark=([0-9]+),([0-9]+) "))) << line;
    marks.push_back({std::stoi(m[1].str()), std::stoi(m[2].str())});
  }
  EXPECT_EQ(static_cast<unsigned>(marks.back().id), owner->Id) << "A evaluates last";

  // Row 0: the marks newest first (A's, then the private passes last to first), then the game's
  // Color that the first pass read.
  std::printf("Output row 0, newest first: %s\n", RowText(row0, marks.size()).c_str());
  for (size_t x = 0; x < marks.size(); ++x) {
    const Mark& mark = marks[marks.size() - 1 - x];
    EXPECT_EQ(row0[x], (std::array<float, 4>{static_cast<float>(mark.id), static_cast<float>(mark.n), 0.0f, 1.0f}))
        << "pixel " << x << " should hold the mark of handle " << mark.id << " (evaluate " << mark.n
        << "): " << RowText(row0, marks.size());
  }
  EXPECT_EQ(row0[marks.size()], (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f})) << RowText(row0, marks.size());
  ID3D12Resource* color = nullptr;
  params->GetD3d12Resource("DLSSNR.Color", &color);
  EXPECT_EQ(color, gpu.color) << "the caller's Color is bound again";

  qvn::FencedReclaimActive.store(1);
  EXPECT_EQ(qvn::ReleaseFeaturePair(owner), NVSDK_NGX_Result_Success);
  qvn::FencedReclaimActive.store(0);
  const std::vector<std::string> releases = RecordLines("release ");
  ASSERT_GE(releases.size(), static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    const std::string& line = releases[releases.size() - count + i];
    std::printf("  fake runtime: %s\n", line.c_str());
    EXPECT_NE(line.find("result=0x00000001"), std::string::npos) << line;
  }
  EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Amounts, PairChainTest, ::testing::Values(34, 10, 25, 300),
                         [](const auto& info) { return "tenths_" + std::to_string(info.param); });

// ---- Live growth of the private passes inside an evaluate ----

template <typename Fn>
Fn FakeExport(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"nvngx_dlssnr.dll"), name)));
}

size_t LogCount(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : qvntest::CapturedLogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int IdOfLine(const std::string& line) {
  std::smatch m;
  return std::regex_search(line, m, std::regex(" id=([0-9]+) ")) ? std::stoi(m[1].str()) : -1;
}

// A pair created at 2 passes, then the pass count raised to 5 as the live setters raise it (the
// topology epoch moves); each test scripts the fake runtime's creates inside the next evaluate.
class LiveGrowthTest : public PairChainTest {
 protected:
  void SetUp() override {
    PairChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    set_script = FakeExport<PFN_FakeDlssnr_SetScript>("FakeDlssnr_SetScript");
    set_callback = FakeExport<PFN_FakeDlssnr_SetCallback>("FakeDlssnr_SetCallback");
    call_count = FakeExport<PFN_FakeDlssnr_CallCount>("FakeDlssnr_CallCount");
    ASSERT_TRUE(set_script != nullptr && set_callback != nullptr && call_count != nullptr);
    ASSERT_EQ(set_script(""), 1);
    qvn::LimitedPassRequest.store(0);
    qvn::PassAllocationLimited.store(0);
    SetCount(2);
    ASSERT_EQ(qvn::CreateFeaturePair(TheGpu().list, 18, params, &owner), NVSDK_NGX_Result_Success);
    ASSERT_NE(Pair(), nullptr);
    ASSERT_EQ(Pair()->created_private_count, 1u);
    ASSERT_EQ(set_script(""), 1);  // the call counts start here
    SetCount(5);
    qvn::PassTopologyEpoch.fetch_add(1);
  }
  void TearDown() override {
    if (set_callback != nullptr) set_callback(nullptr, nullptr);
    if (set_script != nullptr) set_script("");
    if (owner != nullptr && Pair() != nullptr) {
      qvn::FencedReclaimActive.store(1);
      EXPECT_EQ(qvn::ReleaseFeaturePair(owner), NVSDK_NGX_Result_Success);
      qvn::FencedReclaimActive.store(0);
    }
    EXPECT_EQ(qvn::UncertainNgxReleaseFlag.load(), 0u);
  }
  static void SetCount(int32_t count) {
    qvn::StoreLiveInt(qvn::LiveSettings.layers, count);
    qvn::StoreLiveInt(qvn::LiveSettings.passes, count * 10);
  }
  qvn::FeaturePair* Pair() const {
    EnterCriticalSection(&qvn::FeaturePairLock);
    qvn::FeaturePair* pair = qvn::FindPairByOwner(owner);
    LeaveCriticalSection(&qvn::FeaturePairLock);
    return pair;
  }
  // One frame on the device: the result, the evaluated passes, and the handle ids of the marks
  // in row 0 of the game's Output, oldest first (each pass on the previous pass's output: the
  // run of marks breaks otherwise), checked against the fake's evaluate records of this frame.
  NVSDK_NGX_Result Frame(int32_t* passes, std::vector<int>* ids) {
    Gpu& gpu = TheGpu();
    ids->clear();
    if (!gpu.ZeroOutput()) return NVSDK_NGX_Result_Fail;
    params->SetD3d12Resource("DLSSNR.Color", gpu.color);
    params->SetD3d12Resource("DLSSNR.Output", gpu.output);
    const size_t before = RecordLines("evaluate ").size();
    const NVSDK_NGX_Result result = qvn::EvaluateFeaturePair(gpu.list, owner, params, nullptr, passes, nullptr);
    std::vector<std::array<float, 4>> row0;
    std::array<float, 4> centre{};
    if (!gpu.ReadOutput(&row0, &centre)) return NVSDK_NGX_Result_Fail;
    const std::vector<std::string> all = RecordLines("evaluate ");
    std::vector<int> evaluated;
    for (size_t i = before; i < all.size(); ++i) evaluated.push_back(IdOfLine(all[i]));
    // Row 0 holds the marks newest first, then the game's Color.
    size_t x = 0;
    while (x < row0.size() && row0[x][3] == 1.0f && row0[x][2] == 0.0f) ++x;
    for (size_t i = x; i > 0; --i) ids->push_back(static_cast<int>(row0[i - 1][0]));
    EXPECT_EQ(*ids, evaluated) << RowText(row0, x);
    EXPECT_EQ(row0[x], (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1.0f})) << RowText(row0, x);
    return result;
  }
  std::vector<int> PrivateIds() const {
    std::vector<int> ids;
    const qvn::FeaturePair* pair = Pair();
    for (uint32_t i = 0; pair != nullptr && i < pair->created_private_count; ++i) {
      ids.push_back(static_cast<int>(pair->private_handles[i]->Id));
    }
    return ids;
  }

  PFN_FakeDlssnr_SetScript set_script = nullptr;
  PFN_FakeDlssnr_SetCallback set_callback = nullptr;
  PFN_FakeDlssnr_CallCount call_count = nullptr;
  NVSDK_NGX_Handle* owner = nullptr;
};

// 2 -> 5 passes with one private pass: three creates inside the evaluate, and that evaluate runs
// all five passes, the grown ones in creation order between the first private pass and A.
TEST_F(LiveGrowthTest, RaisingTheCountCreatesTheMissingPassesAndRunsThemInTheSameEvaluate) {
  const int first = PrivateIds().at(0);
  qvntest::ClearCapturedLog();
  int32_t passes = -1;
  std::vector<int> ids;
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 3);
  EXPECT_EQ(passes, 5);
  const std::vector<int> privates = PrivateIds();
  ASSERT_EQ(privates.size(), 4u);
  EXPECT_EQ(privates[0], first);
  std::vector<int> expected = privates;
  expected.push_back(static_cast<int>(owner->Id));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(Pair()->usable_private_count, 4u);
  EXPECT_EQ(LogCount("live pass growth: requested_private=4 start=1 created=3 effective=4 result=0x00000001"), 1u);
  EXPECT_EQ(LogCount("commit=yes"), 1u);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 5);
  // Grown once: the next frame creates nothing and runs the five passes again.
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 3);
  EXPECT_EQ(passes, 5);
}

// The runtime refusing the third new create: the two before it stay, the pass count is lowered
// to the four passes that exist, once, with its line; this frame runs those four.
TEST_F(LiveGrowthTest, ARefusedCreateKeepsThePrefixAndLowersTheCountOnce) {
  ASSERT_EQ(set_script("create#3:result=0xBAD00001"), 1);
  qvntest::ClearCapturedLog();
  int32_t passes = -1;
  std::vector<int> ids;
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 3);
  EXPECT_EQ(call_count("release"), 0);
  ASSERT_EQ(PrivateIds().size(), 3u);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 4);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.passes), 40);
  EXPECT_EQ(qvn::LimitedPassRequest.load(), 5);
  EXPECT_EQ(qvn::PassAllocationLimited.load(), 1u);
  EXPECT_EQ(LogCount("live pass growth: requested_private=4 start=1 created=2 effective=3 result=0xBAD00001"), 1u);
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 3);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(LogCount("neural pass allocation limited: requested=5 active=4; retained the working prefix"), 1u);
}

// The runtime handing out A's own handle: growth ends there and releases nothing (the handle is
// the pair's); the pass count stays. No second attempt in the same epoch; one after it moves.
TEST_F(LiveGrowthTest, TheOwnersHandleEndsGrowthWithoutARetryUntilTheEpochMoves) {
  ASSERT_EQ(set_script(("create#1:handle=repeat:" + std::to_string(owner->Id)).c_str()), 1);
  qvntest::ClearCapturedLog();
  int32_t passes = -1;
  std::vector<int> ids;
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 1);
  EXPECT_EQ(call_count("release"), 0);
  EXPECT_EQ(PrivateIds().size(), 1u);
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(qvn::LoadLiveInt(qvn::LiveSettings.layers), 5);
  EXPECT_EQ(qvn::PassAllocationLimited.load(), 0u);
  EXPECT_EQ(LogCount("live pass growth: requested_private=4 start=1 created=0 effective=1 result=0x00000001"), 1u);
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 1) << "no retry in the same epoch";
  EXPECT_EQ(passes, 2);

  ASSERT_EQ(set_script(""), 1);
  qvn::PassTopologyEpoch.fetch_add(1);
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(call_count("create"), 3);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(ids.size(), 5u);
}

struct InsideCreate {
  NVSDK_NGX_Handle* owner;
  NVSDK_NGX_Result release_result;
  bool take_over;
};

// Called by the fake from inside its second create: the owner's release is tried there; with
// `take_over` the slot is then cleared as a completed release clears it.
void ReleaseOwnerInsideCreate(const char*, int, void* context) {
  InsideCreate* inside = static_cast<InsideCreate*>(context);
  inside->release_result = qvn::ReleaseFeaturePair(inside->owner);
  if (!inside->take_over) return;
  EnterCriticalSection(&qvn::FeaturePairLock);
  qvn::FeaturePair* pair = qvn::FindPairByOwner(inside->owner);
  if (pair != nullptr) std::memset(pair, 0, sizeof *pair);
  LeaveCriticalSection(&qvn::FeaturePairLock);
}

// A release of A arriving inside a create meets the pair CREATING and is refused; the growth
// commits as usual.
TEST_F(LiveGrowthTest, AReleaseDuringTheCreatesIsRefusedWhileThePairIsCreating) {
  InsideCreate inside{owner, NVSDK_NGX_Result_Success, false};
  set_callback(&ReleaseOwnerInsideCreate, &inside);
  ASSERT_EQ(set_script("create#2:callback"), 1);
  qvntest::ClearCapturedLog();
  int32_t passes = -1;
  std::vector<int> ids;
  ASSERT_EQ(Frame(&passes, &ids), NVSDK_NGX_Result_Success);
  EXPECT_EQ(inside.release_result, NVSDK_NGX_Result_FAIL_InvalidParameter);
  EXPECT_EQ(LogCount("rejected: lifecycle=CREATING evaluating=no"), 1u);
  EXPECT_EQ(call_count("release"), 0);
  EXPECT_EQ(passes, 5);
  EXPECT_EQ(PrivateIds().size(), 4u);
}

// The pair changed while the creates ran (released and its slot cleared): the commit test fails,
// the pair gets nothing and the three new handles are released, newest first.
TEST_F(LiveGrowthTest, APairChangedDuringTheCreatesGetsNothingAndTheNewHandlesGoNewestFirst) {
  InsideCreate inside{owner, NVSDK_NGX_Result_Success, true};
  NVSDK_NGX_Handle* first = Pair()->private_handles[0];
  set_callback(&ReleaseOwnerInsideCreate, &inside);
  ASSERT_EQ(set_script("create#2:callback"), 1);
  const size_t creates_before = RecordLines("create ").size();
  const size_t releases_before = RecordLines("release ").size();
  qvntest::ClearCapturedLog();
  int32_t passes = -1;
  std::vector<int> ids;
  Frame(&passes, &ids);
  EXPECT_EQ(LogCount("live pass growth: requested_private=4 start=1 created=3 effective=1"), 1u);
  EXPECT_EQ(LogCount("commit=no"), 1u);
  EXPECT_EQ(Pair(), nullptr);
  const std::vector<std::string> creates = RecordLines("create ");
  ASSERT_EQ(creates.size(), creates_before + 3);
  const std::vector<std::string> releases = RecordLines("release ");
  ASSERT_EQ(releases.size(), releases_before + 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(IdOfLine(releases[releases_before + i]), IdOfLine(creates[creates_before + 2 - i]))
        << releases[releases_before + i];
    EXPECT_NE(releases[releases_before + i].find("result=0x00000001"), std::string::npos);
  }
  // What the cleared slot held goes back to the runtime here.
  EXPECT_EQ(qvn::ReleasePrivateFeatureIsolated(first), NVSDK_NGX_Result_Success);
  EXPECT_EQ(qvn::ReleasePrivateFeatureIsolated(owner), NVSDK_NGX_Result_Success);
  owner = nullptr;
}

}  // namespace
