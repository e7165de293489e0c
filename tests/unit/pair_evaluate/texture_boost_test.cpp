// The Texture Boost pass after the owner, on the real Direct3D 12 device with the fake feature-18
// runtime (D is Handle(40)), a recording resampler and 8K textures made at twice the world's size
// through the allocation seam. The world's Color and Output are described to the pass as the
// native 3840x2160 contract.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/config/configuration.h"
#include "host/locks.h"
#include "ngx/pairs/pair_evaluate.h"
#include "ngx/pairs/pair_resources.h"
#include "ngx/pairs/texture_boost.h"
#include "tests/unit/pair_evaluate/pair_world.h"
#include "tests/unit/support/log_capture.h"

namespace {

using pairtest::Handle;
using pairtest::Rgba;
using pairtest::Runtime;

constexpr NVSDK_NGX_Result kSuccess = NVSDK_NGX_Result_Success;
constexpr NVSDK_NGX_Result kInvalid = NVSDK_NGX_Result_FAIL_InvalidParameter;

// Does nothing; it only gives the owner's evaluate a non-null callback, so that a test can see
// that D is evaluated without one.
void ProgressCallback(float, bool&) {}

// ---- The recording resampler ----

struct FakeResampler {
  bool up = false;
  // Set only by a successful Initialize; it is what the `initialized` operation reports.
  bool ready = false;
  // Both textures are borrowed: no reference is taken and destroy releases none, so they have to
  // outlive any recording that uses them.
  ID3D12Resource* source = nullptr;
  ID3D12Resource* destination = nullptr;
  // The text the engine reads through `status_text`; a failed Initialize replaces it, and the
  // setup failure line in the log is expected to carry it.
  char status[96] = "not initialized";
};

// The operations are plain function pointers with no context argument, so their results and their
// call log live in this one shared object. Assigning a fresh ResamplerScript also zeroes `live`,
// so do that only while no resampler exists.
struct ResamplerScript {
  std::vector<std::string> calls;
  // What each step returns. A call is logged before its result is looked at, so a failing step
  // still appears in `calls`, but it records no copy.
  HRESULT initialize_up = S_OK, initialize_down = S_OK, record_up = S_OK, record_down = S_OK;
  bool gpu = false;  // record copies that stand in for the filters
  // Constructed minus destroyed; it shows both a leak and a needless second pair.
  int live = 0;
};
ResamplerScript& Script() {
  static ResamplerScript script;
  return script;
}

// The engine sees only an opaque helper pointer; the object behind it is a FakeResampler, so this
// cast holds only for pointers that came from `construct` below.
FakeResampler* Of(const qvn::Resample2xHelper* helper) {
  return reinterpret_cast<FakeResampler*>(const_cast<qvn::Resample2xHelper*>(helper));
}

// Goes straight to the list rather than through the pair engine, so these copy barriers do not
// show up in PairBarrierCalls.
void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* r, D3D12_RESOURCE_STATES a, D3D12_RESOURCE_STATES b) {
  D3D12_RESOURCE_BARRIER barrier{};
  barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  barrier.Transition.pResource = r;
  barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  barrier.Transition.StateBefore = a;
  barrier.Transition.StateAfter = b;
  list->ResourceBarrier(1, &barrier);
}

// The stand-in filters: the source (readable by compute) is copied into the destination (in
// UNORDERED_ACCESS); the upsample to the origin, the downsample from columns 16 to 47.
void RecordCopy(ID3D12GraphicsCommandList* list, const FakeResampler& h, bool down) {
  // The before states are the contract with the pass: it must already have made the source
  // readable and left the destination in UNORDERED_ACCESS. The last two barriers put both back,
  // because the pass continues from those states.
  Transition(list, h.source, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE, D3D12_RESOURCE_STATE_COPY_SOURCE);
  Transition(list, h.destination, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_DEST);
  D3D12_TEXTURE_COPY_LOCATION dst{};
  dst.pResource = h.destination;
  dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  D3D12_TEXTURE_COPY_LOCATION src{};
  src.pResource = h.source;
  src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  // Columns 16 up to but not including 48 of the 64-wide texture, 4 rows, which exactly fills the
  // 32x4 Output. The shift lets a test tell a downsampled pixel from one that merely stayed in
  // place: what D writes at column 40 arrives at 40 - 16 = 24. Without a box the upsample copies
  // the whole 32x4 source into the top left corner.
  const D3D12_BOX box{16, 0, 0, 16 + pairtest::kWidth, pairtest::kHeight, 1};
  list->CopyTextureRegion(&dst, 0, 0, 0, &src, down ? &box : nullptr);
  Transition(list, h.source, D3D12_RESOURCE_STATE_COPY_SOURCE, D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
  Transition(list, h.destination, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
}

// Shared by both directions. On failure only the status text changes: `ready` stays false and the
// texture pointers stay null.
HRESULT Initialize(qvn::Resample2xHelper* helper, bool up, ID3D12Resource* source, ID3D12Resource* destination) {
  FakeResampler* h = Of(helper);
  Script().calls.push_back(up ? "initialize-upsample" : "initialize-downsample");
  const HRESULT hr = up ? Script().initialize_up : Script().initialize_down;
  if (FAILED(hr)) {
    std::snprintf(h->status, sizeof h->status, "%s", up ? "exact 4K-to-8K FP16 resource contract" : "resource arguments");
    return hr;
  }
  h->up = up;
  h->ready = true;
  h->source = source;
  h->destination = destination;
  return S_OK;
}

// The unary plus turns each captureless lambda into a function pointer. Ownership of a helper
// passes to the caller of `construct` and ends with `destroy`.
qvn::Resample2xOperations RecordingResampler() {
  qvn::Resample2xOperations ops{};
  ops.construct = +[]() {
    ++Script().live;
    return reinterpret_cast<qvn::Resample2xHelper*>(new FakeResampler());
  };
  ops.destroy = +[](qvn::Resample2xHelper* helper) {
    --Script().live;
    delete Of(helper);
  };
  ops.initialize_upsample = +[](qvn::Resample2xHelper* h, ID3D12Device*, ID3D12Resource* s, ID3D12Resource* d) {
    return Initialize(h, true, s, d);
  };
  ops.initialize_downsample = +[](qvn::Resample2xHelper* h, ID3D12Device*, ID3D12Resource* s, ID3D12Resource* d) {
    return Initialize(h, false, s, d);
  };
  ops.record_upsample = +[](qvn::Resample2xHelper* helper, ID3D12GraphicsCommandList* list) {
    Script().calls.push_back("record-upsample");
    if (FAILED(Script().record_up)) return Script().record_up;
    if (Script().gpu) RecordCopy(list, *Of(helper), false);
    return S_OK;
  };
  // The strength is logged with two decimals, which is how the tests see the blend value the pass
  // handed over.
  ops.record_downsample = +[](qvn::Resample2xHelper* helper, ID3D12GraphicsCommandList* list, float strength) {
    char line[48];
    std::snprintf(line, sizeof line, "record-downsample %.2f", strength);
    Script().calls.push_back(line);
    if (FAILED(Script().record_down)) return Script().record_down;
    if (Script().gpu) RecordCopy(list, *Of(helper), true);
    return S_OK;
  };
  ops.initialized = +[](const qvn::Resample2xHelper* helper) { return Of(helper)->ready; };
  ops.status_text = +[](const qvn::Resample2xHelper* helper) -> const char* { return Of(helper)->status; };
  return ops;
}

// ---- The 8K allocations at twice the world's size ----

uint64_t g_allocation_size = 65536;

// The engine must ask for full 7680x4320 textures, which the size query checks, but the device
// gets 64x8 ones. Everything else in the description is kept, so views and barriers on them are
// real.
qvn::TextureBoostAllocation SmallAllocation() {
  qvn::TextureBoostAllocation a{};
  a.allocation_size = +[](ID3D12Device*, const D3D12_RESOURCE_DESC& desc) -> uint64_t {
    EXPECT_EQ(desc.Width, 7680u);
    EXPECT_EQ(desc.Height, 4320u);
    return g_allocation_size;
  };
  a.create_texture = +[](ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, ID3D12Resource** out) {
    D3D12_RESOURCE_DESC small = desc;
    small.Width = 2 * pairtest::kWidth;
    small.Height = 2 * pairtest::kHeight;
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    // The initial state has to agree with the engine's first barrier on the 8K input, which leaves
    // UNORDERED_ACCESS.
    return device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &small, D3D12_RESOURCE_STATE_UNORDERED_ACCESS,
                                           nullptr, __uuidof(ID3D12Resource), reinterpret_cast<void**>(out));
  };
  return a;
}

// ---- The world's Color and Output as the native 4K contract ----

qvn::DescribeResourceFn g_real_describer = nullptr;
// The format reported for Output whatever the texture really is; a test changes it to make the
// pass refuse the contract.
uint32_t g_output_format = qvn::kFormatR16G16B16A16Float;

// Wraps the real describer: a failure is passed on, and only the world's two textures are reported
// larger than they are. The 8K textures keep their true small size.
bool DescribeAsNative4K(ID3D12Resource* resource, qvn::ResourceShape* shape) {
  if (!g_real_describer(resource, shape)) return false;
  if (resource == pairtest::TheWorld().color || resource == pairtest::TheWorld().output) {
    shape->width = 3840;
    shape->height = 2160;
    if (resource == pairtest::TheWorld().output) shape->format = g_output_format;
  }
  return true;
}

// Sets the size keys to the same 3840x2160 that DescribeAsNative4K reports and the scaling to
// none, so that keys and resource shapes agree; a mismatch would make the pass give up before
// reaching the steps under test.
void BindNative4K(qvn::NgxParameterMap& p) {
  for (const char* key : {"Width", "OutWidth", "DLSSNR.Width", "DLSSNR.InputWidth", "DLSSNR.OutputWidth",
                          "DLSSNR.Output.Width", "DLSSNR.ColorSubrectWidth", "DLSSNR.OutputSubrectWidth"}) {
    p.SetUI(key, 3840);
  }
  for (const char* key : {"Height", "OutHeight", "DLSSNR.Height", "DLSSNR.InputHeight", "DLSSNR.OutputHeight",
                          "DLSSNR.Output.Height", "DLSSNR.ColorSubrectHeight", "DLSSNR.OutputSubrectHeight"}) {
    p.SetUI(key, 2160);
  }
  p.SetF("DLSSNR.ScalingRatio", 1.0f);
  p.SetF("DLSSNR.Scale", 1.0f);
  p.SetI("DLSSNR.Upscaling", 0);
}

// Every entry of the map: name, type and value bytes.
std::vector<std::string> MapImage(const qvn::NgxParameterMap& map) {
  // Comparing two images is sensitive to order as well as content, so an entry that was added,
  // removed, retyped or moved is noticed. Values are printed as raw bits, which avoids any
  // rounding of floats.
  std::vector<std::string> image;
  for (size_t i = 0; i < map.Count(); ++i) {
    const qvn::NgxParameterEntry& e = map.EntryAt(i);
    char line[200];
    std::snprintf(line, sizeof line, "%s type=%u value=0x%llx", e.name, static_cast<unsigned>(e.type),
                  static_cast<unsigned long long>(e.value));
    image.push_back(line);
  }
  return image;
}

// What the pass made for slot 0's pair (the pair release is not part of these tests).
void ReleaseBoostObjects() {
  // Call it only after the list that uses these objects was submitted and waited for, as Read
  // does; the GPU could otherwise still need the textures.
  qvn::FeaturePair& p = qvn::FeaturePairTable[0];
  if (p.boost_input != nullptr) p.boost_input->Release();
  if (p.boost_output != nullptr) p.boost_output->Release();
  if (p.boost_upsample != nullptr) RecordingResampler().destroy(p.boost_upsample);
  if (p.boost_downsample != nullptr) RecordingResampler().destroy(p.boost_downsample);
  // Cleared so that a second call does nothing: the failure test releases after each case and
  // TearDown releases again.
  p.boost_input = p.boost_output = nullptr;
  p.boost_upsample = p.boost_downsample = nullptr;
}

class TextureBoostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvntest::ClearCapturedLog();
    // A skip leaves SetUp here, yet TearDown still runs, so TearDown has to cope with a describer
    // that was not yet saved and a null pair.
    if (!w.SetUp()) GTEST_SKIP() << "no Direct3D 12 device";
    ASSERT_TRUE(w.BeginFrame());
    // The stages without a Texture Boost entry of their own: the pass itself runs.
    qvn::ChainStageServices services = qvn::CurrentChainStageServices();
    services.evaluate_texture_boost = nullptr;
    qvn::SetChainStageServices(services);
    Script() = ResamplerScript{};
    qvn::SetTextureBoostResampler(RecordingResampler());
    qvn::SetTextureBoostAllocation(SmallAllocation());
    g_allocation_size = 65536;
    // Saved once per process. Were the wrapper itself ever saved as the real describer, it would
    // call itself without end.
    if (g_real_describer == nullptr) g_real_describer = qvn::ResourceDescriber.load();
    g_output_format = qvn::kFormatR16G16B16A16Float;
    qvn::ResourceDescriber.store(&DescribeAsNative4K);
    BindNative4K(*w.parameters);
    qvn::LiveSettings.texture_boost = 1;
    qvn::LiveSettings.texture_boost_strength = 1.0f;
    // These counters and the settings are process-wide, so they are put back to a known start for
    // each test.
    qvn::TextureBoostSuccessCount.store(0);
    qvn::TextureBoostDegraded.store(0);
    w.SetPassAmount(10);
    // No private passes: with the boost on, a frame is exactly two evaluates, the owner's and then
    // D's.
    pair = w.MakePair(0);
    pair->texture_boost_handle = Handle(40);
    pair->boost_width = 3840;
    pair->boost_height = 2160;
    // Entry 30 is D's history flag: while it is 1 the next run of D gets Reset 1, and a successful
    // run lowers it to 0.
    pair->history_reset[30] = 1;
  }
  void TearDown() override {
    // Printed before anything is undone, and only for a failed test, so the engine's own reasons
    // appear next to the failed expectation.
    if (HasFailure()) {
      for (const std::string& line : qvntest::CapturedLogLines()) std::printf("  log: %s\n", line.c_str());
    }
    if (g_real_describer != nullptr) qvn::ResourceDescriber.store(g_real_describer);
    // The textures have to go before the world is torn down.
    ReleaseBoostObjects();
    qvn::SetTextureBoostResampler(qvn::Resample2xOperations{});
    qvn::SetTextureBoostAllocation(qvn::DefaultTextureBoostAllocation());
    qvn::LiveSettings.texture_boost = 0;
    w.TearDown();
  }
  // The pass on its own, after an owner that returned `owner_result`.
  NVSDK_NGX_Result Boost(NVSDK_NGX_Result owner_result = kSuccess, long e = 1) {
    return qvn::EvaluateTextureBoost(w.list, pair, w.parameters, owner_result, e);
  }
  NVSDK_NGX_Result Evaluate() {
    return qvn::EvaluateFeaturePair(w.list, Handle(0), w.parameters, &ProgressCallback, nullptr, nullptr);
  }
  // The pointers reach into Runtime().evaluates, so they are good only until that vector is
  // cleared or grows.
  std::vector<const pairtest::FakeEvaluate*> EvaluatesOfD() {
    std::vector<const pairtest::FakeEvaluate*> out;
    for (const pairtest::FakeEvaluate& e : Runtime().evaluates)
      if (e.handle == Handle(40)) out.push_back(&e);
    return out;
  }
  // Closes and submits the list, so nothing more can be recorded until the next BeginFrame.
  std::vector<Rgba> Read() {
    std::vector<Rgba> pixels;
    EXPECT_TRUE(w.SubmitAndRead(&pixels));
    return pixels;
  }

  pairtest::World& w = pairtest::TheWorld();
  // Slot 0's pair; MakePair fills the slot anew, after which the handle and boost size must be set
  // again.
  qvn::FeaturePair* pair = nullptr;
};

// The whole sequence on the device, reached from the owner's evaluate: the seed of the owner's
// output into the 8K input, D on the 8K pair with the recipe and Reset 1, the 8K result back into
// the owner's output, every state handed back; the caller's object reads as before.
TEST_F(TextureBoostTest, RunsTheWholeSequenceAfterTheOwnerOnTheDevice) {
  // Real copies are needed here because this test reads pixels; the other tests leave the filters
  // out and look only at calls and flags.
  Script().gpu = true;
  pairtest::RecordPairBarriers();
  const std::vector<std::string> before = MapImage(*w.parameters);
  ASSERT_EQ(Evaluate(), kSuccess);
  EXPECT_EQ(MapImage(*w.parameters), before);
  ASSERT_EQ(Runtime().evaluates.size(), 2u);
  EXPECT_EQ(Runtime().evaluates[0].handle, Handle(0));
  const pairtest::FakeEvaluate& d = Runtime().evaluates[1];
  EXPECT_EQ(d.handle, Handle(40));
  EXPECT_EQ(d.color, pair->boost_input);
  EXPECT_EQ(d.output, pair->boost_output);
  EXPECT_EQ(d.reset, 1) << "D's history starts afresh";
  EXPECT_FLOAT_EQ(d.intensity, 1.0f) << "the recipe at strength 1 reaches the target";
  EXPECT_FALSE(d.callback);
  EXPECT_EQ(Script().calls, (std::vector<std::string>{"initialize-upsample", "initialize-downsample",
                                                      "record-upsample", "record-downsample 1.00"}));
  // In order: wait for the owner's writes to Output, make Output readable for the upsample, make
  // the seeded 8K input readable for D, hand Output back, wait for D's writes, make the 8K result
  // readable for the downsample, and return both 8K textures in one call.
  EXPECT_EQ(pairtest::PairBarrierCalls(),
            (std::vector<std::string>{"O:UAV", "O:UAV>NPS", "BI:UAV>NPS", "O:NPS>UAV", "BO:UAV", "BO:UAV>NPS",
                                      "BI:NPS>UAV BO:NPS>UAV"}));
  EXPECT_EQ(pair->boost_output_identity, w.output);
  EXPECT_EQ(pair->history_reset[30], 0);
  EXPECT_EQ(pair->boost_failed, 0);
  EXPECT_TRUE(qvntest::LogContains("Texture Boost ready: spatial 4K -> native neural 8K -> 4K; visible "
                                   "allocations=131072 bytes (8K input=65536 8K output=65536)"));
  EXPECT_TRUE(qvntest::LogContains("Texture Boost #1 D="));
  const std::vector<Rgba> out = Read();
  ASSERT_EQ(out.size(), pairtest::kWidth);
  // Output column c is 8K column c + 16: D's mark (column 40) lands at 24, the seeded Color at 0.
  EXPECT_EQ(out[24].g, 40.0f);
  // Blue carries the Reset value, so this confirms on the GPU side what the recorded evaluate
  // said.
  EXPECT_EQ(out[24].b, 1.0f);
  EXPECT_NEAR(out[24].r, 1.0f, 1e-3);
  // The owner's mark was seeded into 8K column 0, outside the columns the downsample reads. Output
  // column 0 now holds 8K column 16, which was seeded from plain Color, 0.25.
  EXPECT_EQ(out[0].r, 0.25f) << "A's own mark in column 0 was replaced by the downsampled result";

  // The next frame reuses the resources and D runs without a reset.
  ASSERT_TRUE(w.BeginFrame());
  Runtime().evaluates.clear();
  ASSERT_EQ(Evaluate(), kSuccess);
  ASSERT_EQ(EvaluatesOfD().size(), 1u);
  EXPECT_EQ(EvaluatesOfD()[0]->reset, 0);
  EXPECT_EQ(Script().live, 2) << "no second pair of resamplers";
  Read();
}

// Every failure stage: the pass returns 1, the pair's Texture Boost is given up (and not tried
// again), the owner's output is not overwritten and the caller's object reads exactly as before.
TEST_F(TextureBoostTest, EveryFailureStageReturnsOneLatchesAndGivesTheObjectBack) {
  // The `arrange` functions capture nothing; they act through the map they are given and the
  // globals, which is why the loop resets those before each case.
  struct Case {
    const char* name;
    void (*arrange)(qvn::NgxParameterMap& p);
    const char* reason;
    const char* line;
    // Whether the failing step lies at or after D's evaluate; it decides both the expected
    // evaluate count and the expected barriers.
    bool d_called;
  } const cases[] = {
      {"wrong output format", [](qvn::NgxParameterMap&) { g_output_format = 28; },
       "exact native 4K resource/guide contract unavailable", "native FP16 Color/Output shape or subrect mismatch",
       false},
      {"optional UI key set", [](qvn::NgxParameterMap& p) { p.SetVoidPointer("DLSSNR.UI", &p); },
       "exact native 4K resource/guide contract unavailable", "optional resource DLSSNR.UI is non-null", false},
      {"upsampler setup fails", [](qvn::NgxParameterMap&) { Script().initialize_up = E_INVALIDARG; },
       "8K resource or shader setup unavailable",
       "Texture Boost resource/pipeline setup failed: 0x80070057 exact 4K-to-8K FP16 resource contract", false},
      {"upsample fails", [](qvn::NgxParameterMap&) { Script().record_up = E_INVALIDARG; },
       "4K-to-8K spatial seed failed", "Texture Boost upsample failed: 0x80070057", false},
      {"D returns 0xBAD00005", [](qvn::NgxParameterMap&) { Runtime().evaluate_results[Handle(40)] = kInvalid; },
       "private native 8K evaluation failed", "failed -> 0xBAD00005", true},
      {"downsample fails", [](qvn::NgxParameterMap&) { Script().record_down = E_INVALIDARG; },
       "8K-to-4K downsample recording failed", "Texture Boost downsample failed: 0x80070057", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w.BeginFrame());
    // The pair remembers that its boost was given up, so each case needs a fresh one or the pass
    // would not run at all.
    pair = w.MakePair(0);
    pair->texture_boost_handle = Handle(40);
    pair->boost_width = 3840;
    pair->boost_height = 2160;
    Script() = ResamplerScript{};
    Runtime().evaluates.clear();
    Runtime().evaluate_results.clear();
    g_output_format = qvn::kFormatR16G16B16A16Float;
    // The parameter object is shared by all cases, and a UI pointer left by an earlier one would
    // fail the later ones for the wrong reason.
    w.parameters->EraseParameter("DLSSNR.UI");
    qvntest::ClearCapturedLog();
    // This counter is not reset by the fixture, so the test measures the difference.
    const uint32_t disables = qvn::TextureBoostDisableCount.load();
    pairtest::RecordPairBarriers();
    c.arrange(*w.parameters);
    // Taken after `arrange`, since a case may itself add a key that must still be there
    // afterwards.
    const std::vector<std::string> before = MapImage(*w.parameters);
    // Giving up the boost does not fail the frame: the owner's success is still what comes back.
    EXPECT_EQ(Boost(), kSuccess);
    EXPECT_EQ(MapImage(*w.parameters), before);
    EXPECT_EQ(pair->boost_failed, 1);
    EXPECT_EQ(pair->history_reset[30], 1);
    // A flag rather than a count: it stays at 1 through all the cases, while the disable count
    // rises by one in each.
    EXPECT_EQ(qvn::TextureBoostDegraded.load(), 1u);
    EXPECT_EQ(qvn::TextureBoostDisableCount.load(), disables + 1);
    EXPECT_TRUE(qvntest::LogContains(std::string("Texture Boost disabled (") + c.reason + ")"));
    EXPECT_TRUE(qvntest::LogContains(c.line));
    EXPECT_EQ(EvaluatesOfD().size(), c.d_called ? 1u : 0u);
    // Cases refused before the textures are made have none to check. In the others the tracked
    // states must be back at UNORDERED_ACCESS even though the sequence broke off halfway.
    if (pair->boost_input != nullptr) {
      EXPECT_EQ(pair->boost_input_state, static_cast<uint32_t>(D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
      EXPECT_EQ(pair->boost_output_state, static_cast<uint32_t>(D3D12_RESOURCE_STATE_UNORDERED_ACCESS));
    }
    // The first two barriers are the same either way. After a failed upsample Output goes straight
    // back to UNORDERED_ACCESS; after a good one the 8K input is first made readable for D.
    if (c.d_called || std::string(c.name) == "upsample fails") {
      const std::vector<std::string>& b = pairtest::PairBarrierCalls();
      ASSERT_GE(b.size(), 3u);
      EXPECT_EQ(b[1], "O:UAV>NPS");
      EXPECT_EQ(b[2], std::string(c.d_called ? "BI:UAV>NPS" : "O:NPS>UAV"));
    }
    // Given up for the pair: the next owner evaluate does not come back to it.
    Script().calls.clear();
    Runtime().evaluates.clear();
    EXPECT_EQ(Boost(), kSuccess);
    EXPECT_TRUE(Script().calls.empty());
    EXPECT_TRUE(EvaluatesOfD().empty());
    EXPECT_EQ(qvn::TextureBoostDisableCount.load(), disables + 1);
    // Waits for the GPU, which may still be using the textures released on the next line.
    Read();
    ReleaseBoostObjects();
    EXPECT_EQ(Script().live, 0) << "a failed setup destroys what it made";
  }
}

// The resource setup on its own: a non-FP16 4K output and an allocation the device cannot size.
TEST_F(TextureBoostTest, ResourceSetupRefusesWhatItCannotServe) {
  g_output_format = 28;  // R8G8B8A8_UNORM
  EXPECT_EQ(qvn::EnsureTextureBoostResources(pair, w.output), NVSDK_NGX_Result_FAIL_UnsupportedFormat);
  g_output_format = qvn::kFormatR16G16B16A16Float;
  // The value Direct3D 12 reports as the size when it cannot size a resource. The pass has to
  // refuse it before creating anything, hence the null input below.
  g_allocation_size = UINT64_MAX;
  EXPECT_EQ(qvn::EnsureTextureBoostResources(pair, w.output), NVSDK_NGX_Result_FAIL_OutOfGPUMemory);
  EXPECT_EQ(pair->boost_input, nullptr);
  g_allocation_size = 65536;
  // Neither refusal sticks at this level: the same pair can be set up once the conditions are
  // right.
  ASSERT_EQ(qvn::EnsureTextureBoostResources(pair, w.output), kSuccess);
  EXPECT_EQ(qvn::EnsureTextureBoostResources(pair, w.color), NVSDK_NGX_Result_FAIL_UnsupportedFormat)
      << "made for one output, never rebuilt in flight";
  EXPECT_TRUE(qvntest::LogContains("Texture Boost output identity changed"));
  Read();
}

// The strength: 0 leaves the recipe the identity and blends nothing; 3 acts as 2 for the recipe
// and as 1 for the blend.
TEST_F(TextureBoostTest, StrengthShapesTheRecipeAndTheBlend) {
  // Each recipe value moves from the caller's value towards its target by the strength. Intensity
  // goes from 0.5 to 1: at 0.5 it is 0.5 + 0.5 * 0.5 = 0.75. Local structure goes from 0.5 to 3:
  // 0.5 + 0.5 * 2.5 = 1.75. Strength 3 counts as 2 and overshoots the targets: 0.5 + 2 * 0.5 = 1.5
  // and 0.5 + 2 * 2.5 = 5.5.
  struct Case {
    float strength;
    float intensity, local_structure;
    const char* downsample;
  } const cases[] = {
      {0.0f, 0.5f, 0.5f, "record-downsample 0.00"},
      {0.5f, 0.75f, 1.75f, "record-downsample 0.50"},
      {3.0f, 1.5f, 5.5f, "record-downsample 1.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    qvn::LiveSettings.texture_boost_strength = c.strength;
    Script().calls.clear();
    Runtime().evaluates.clear();
    // A value the recipe does not produce here, so a hook that never ran is noticed.
    float structure_seen = -1.0f;
    // The recipe is in the caller's object only during D's evaluate and is undone before Boost
    // returns, so it has to be read from inside.
    Runtime().during_evaluate = [&](const NVSDK_NGX_Handle*) {
      w.parameters->GetF("DLSSNR.LocalStructureStrength", &structure_seen);
    };
    const std::vector<std::string> before = MapImage(*w.parameters);
    ASSERT_EQ(Boost(), kSuccess);
    EXPECT_EQ(MapImage(*w.parameters), before);
    ASSERT_EQ(EvaluatesOfD().size(), 1u);
    EXPECT_FLOAT_EQ(EvaluatesOfD()[0]->intensity, c.intensity);
    EXPECT_FLOAT_EQ(structure_seen, c.local_structure);
    EXPECT_EQ(Script().calls.back(), c.downsample);
  }
  // The hook refers to a variable of the loop body, so it must not outlive the loop.
  Runtime().during_evaluate = nullptr;
  Read();
}

// Off is dormant: the pass is skipped with its history reset raised, and the first evaluate after
// it is turned back on binds Reset 1 for D.
TEST_F(TextureBoostTest, TurningItOffRaisesTheHistoryResetForTheNextRun) {
  // This run uses up the reset raised by the fixture, so the 1 seen later can only come from
  // switching off.
  ASSERT_EQ(Evaluate(), kSuccess);
  ASSERT_EQ(pair->history_reset[30], 0);
  qvn::LiveSettings.texture_boost = 0;
  Runtime().evaluates.clear();
  ASSERT_EQ(Evaluate(), kSuccess);
  EXPECT_TRUE(EvaluatesOfD().empty());
  EXPECT_EQ(pair->history_reset[30], 1);
  qvn::LiveSettings.texture_boost = 1;
  ASSERT_EQ(Evaluate(), kSuccess);
  ASSERT_EQ(EvaluatesOfD().size(), 1u);
  EXPECT_EQ(EvaluatesOfD()[0]->reset, 1);
  EXPECT_EQ(pair->history_reset[30], 0);
  // Switching off is not a failure, so the pair may run its boost again.
  EXPECT_EQ(pair->boost_failed, 0);
  // A failed owner is handed on unchanged, and D's history restarts after it.
  Runtime().evaluates.clear();
  EXPECT_EQ(Boost(NVSDK_NGX_Result_FAIL_PlatformError), NVSDK_NGX_Result_FAIL_PlatformError);
  EXPECT_TRUE(EvaluatesOfD().empty());
  EXPECT_EQ(pair->history_reset[30], 1);
  Read();
}

// The success line: the first three, then every 600th.
TEST_F(TextureBoostTest, SuccessLineAtOneTwoThreeAndEverySixHundredth) {
  ASSERT_EQ(Boost(), kSuccess);  // makes the resources
  for (int32_t n : {1, 2, 3, 4, 599, 600, 601, 1200}) {
    SCOPED_TRACE(n);
    // The pass counts its success before it decides about the line: a stored 599 makes the next
    // run the 600th, which is logged.
    qvn::TextureBoostSuccessCount.store(n - 1);
    qvntest::ClearCapturedLog();
    ASSERT_EQ(Boost(), kSuccess);
    const bool expected = n <= 3 || n % 600 == 0;
    // The trailing " D=" closes the number, so a search for #1 does not match #1200.
    EXPECT_EQ(qvntest::LogContains("Texture Boost #" + std::to_string(n) + " D="), expected);
  }
  // The log is cleared on each round, so this looks at the line of the last one, 1200, which is a
  // multiple of 600 and therefore printed.
  EXPECT_TRUE(qvntest::LogContains("recipe=(1.000,1.100,3.000,4.000) applied=4 auto-mask=forced"));
  Read();
}

}  // namespace
