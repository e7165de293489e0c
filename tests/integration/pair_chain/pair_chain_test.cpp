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
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_release.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/runtime/feature18_runtime.h"
#include "tests/unit/support/d3d12_helpers.h"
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

}  // namespace
