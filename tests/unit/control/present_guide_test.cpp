// The Present guide snapshot on the real Direct3D 12 runtime: the arbitration between the native
// evaluations of one display epoch, the device test, the references held and given back on every
// path, the barrier bookkeeping of the game's own guides, and the readable-texture checks on real
// resources.
#include <gtest/gtest.h>

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/feeder_interop.h"
#include "control/present_guide.h"
#include "control/readable_texture.h"
#include "control/streamline/streamline.h"
#include "host/addon_state.h"
#include "host/locks.h"
#include "intercept/arming.h"
#include "intercept/discovery.h"
#include "ngx/features/evaluate_routing.h"
#include "tests/unit/support/d3d12_helpers.h"
#include "tests/unit/support/log_capture.h"

namespace qvn {
// What the Streamline tag observers use of the rest of the add-on, stood in for this program.
std::atomic<ExportResolverFn> ExportResolver{nullptr};
// Looks the name up with the loader directly. ExportResolver above starts null and is not
// consulted here.
FARPROC ResolveExport(HMODULE module, const char* name) { return ::GetProcAddress(module, name); }
bool PinAddonModule() { return true; }
void WakeDiscoveryWorker() {}
HMODULE AddonModule = nullptr;
std::atomic<uint32_t> AddonInitState{2};
std::atomic<uint32_t> NeuralPipelineArmed{1};
// Starts above zero so that no test runs in epoch 0, the value the arbitration test gives a
// snapshot that is neither valid nor sealed. SetUp adds one first, so the first test runs in epoch
// 6.
std::atomic<int64_t> DisplayEpoch{5};
std::atomic<uint32_t> FrameGenerationOffResumePending{0};
}  // namespace qvn

namespace {

// The reference count of a COM object, read by a balanced AddRef and Release.
ULONG RefCount(IUnknown* object) {
  // AddRef comes first so that the count cannot reach zero in between. Release returns the count
  // that remains, so an object with 3 references goes to 4 and the call answers 3.
  object->AddRef();
  return object->Release();
}

// A device with an open direct command list and the allocator behind it. The tests hand the list
// to the snapshot code but never close or execute it, so nothing is submitted to a queue.
struct Gpu {
  ID3D12Device* device = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  bool Create() {
    // A null adapter means the default one. Failure is an ordinary answer here: it ends in skipped
    // tests, not failed ones.
    if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                 reinterpret_cast<void**>(&device)))) {
      return false;
    }
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                   reinterpret_cast<void**>(&allocator));
    device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_ID3D12GraphicsCommandList,
                              reinterpret_cast<void**>(&list));
    // The list stands for the whole setup, because it cannot be made without the device and the
    // allocator.
    return list != nullptr;
  }
  // The caller owns the returned reference. SetUpTestSuite tests each texture for null before any
  // test may use it.
  ID3D12Resource* Texture(const D3D12_RESOURCE_DESC& desc) {
    return qvntest::CreateCommitted(device, D3D12_HEAP_TYPE_DEFAULT, desc, D3D12_RESOURCE_STATE_COMMON);
  }
  ID3D12Resource* Texture(UINT w, UINT h, DXGI_FORMAT format) { return Texture(qvntest::TextureDesc2D(w, h, format)); }
  void Release() {
    if (list) list->Release();
    if (allocator) allocator->Release();
    if (device) device->Release();
  }
};

// How the tag validation answers: the game's guides (as Streamline would leave them) or owned
// copies standing in for them.
bool g_owned_copies = false;
ID3D12Resource* g_copy_depth = nullptr;
ID3D12Resource* g_copy_motion = nullptr;
// Ignores the capture and the epoch and accepts every evaluation, answering with the copies and
// marking both as owned. The snapshot must then hold the copies and leave the capture's own depth
// and motion unwatched.
bool OwnedCopyValidator(const qvn::NativeEvaluateCapture&, int64_t, qvn::PresentGuideTagAnswer* out) {
  out->guide_depth = g_copy_depth;
  out->guide_motion = g_copy_motion;
  out->depth_owned = 1;
  out->motion_owned = 1;
  return true;
}

// The GPU objects are made once and shared by the suite. Each test gets an empty snapshot, a new
// epoch and a fresh reference baseline, and TearDown compares against that baseline, so a leak on
// any path a test takes fails that test.
class PresentGuide : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The locks are made once, before any test reaches the snapshot functions.
    qvn::CreateProcessLocks();
    // A failure here leaves every texture null and ok_ false, so neither the tests nor Counts may
    // touch the objects afterwards.
    ok_ = main_.Create() && other_.Create();
    if (!ok_) return;
    output_ = main_.Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT);
    depth_ = main_.Texture(64, 64, DXGI_FORMAT_R32_FLOAT);
    motion_ = main_.Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT);
    rr_output_ = main_.Texture(128, 128, DXGI_FORMAT_R16G16B16A16_FLOAT);
    other_depth_ = other_.Texture(64, 64, DXGI_FORMAT_R32_FLOAT);
    g_copy_depth = main_.Texture(64, 64, DXGI_FORMAT_R32_FLOAT);
    g_copy_motion = main_.Texture(64, 64, DXGI_FORMAT_R16G16_FLOAT);
    // One missing texture is enough to skip the whole suite, since Counts calls AddRef on most of
    // them without a null test.
    ok_ = output_ && depth_ && motion_ && rr_output_ && other_depth_ && g_copy_depth && g_copy_motion;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the baseline is not taken. GoogleTest still runs
    // TearDown after a skip, which is why TearDown tests ok_ itself.
    if (!ok_) GTEST_SKIP() << "no Direct3D 12 device";
    qvn::ResetPresentGuide();
    qvn::ClearPresentGuideTagTable();
    qvn::SetPresentGuideTagValidatorForTesting(nullptr);
    // A new epoch keeps this test's first evaluation from being arbitrated against one left by the
    // test before.
    qvn::DisplayEpoch.fetch_add(1);
    qvn::ResetPresentGuideCountersForTesting();
    qvntest::ClearCapturedLog();
    // Taken last, after ResetPresentGuide has given back whatever was held, so the baseline
    // describes an empty snapshot.
    baseline_ = Counts();
  }
  void TearDown() override {
    if (!ok_) return;
    // The snapshot must be emptied before the comparison, because a valid one rightly holds extra
    // references.
    qvn::ResetPresentGuide();
    qvn::SetPresentGuideTagValidatorForTesting(nullptr);
    EXPECT_EQ(Counts(), baseline_) << "every reference the snapshot took is given back";
  }
  // Covers the devices, the game's guides and the owned copies, so both kinds of guide are checked
  // for leaks. The two output textures are not counted. A vector lets one comparison report all
  // counts together.
  std::vector<ULONG> Counts() {
    return {RefCount(main_.device), RefCount(other_.device), RefCount(depth_), RefCount(motion_),
            RefCount(g_copy_depth), RefCount(g_copy_motion)};
  }

  // A record whose create contract is known. The refusal test clears create_flags_valid to get the
  // opposite.
  static qvn::NativeFeatureRecord Record(int32_t feature) {
    qvn::NativeFeatureRecord r{};
    r.feature_type = feature;
    r.create_flags_valid = 1;
    r.create_flags = 0x21;
    return r;
  }
  // Sizes agree with the suite's textures: 64x64 guides and a 128x128 output. The frame number is
  // stored even when identity is false; only frame_id_present tells whether it may be used, as the
  // duplicate cases need.
  static qvn::NativeEvaluateCapture Capture(ID3D12Resource* output, ID3D12Resource* depth, uint64_t frame,
                                            bool identity) {
    qvn::NativeEvaluateCapture c{};
    c.output = output;
    c.depth = depth;
    c.motion = motion_;
    c.render_width = 64;
    c.render_height = 64;
    c.output_width = 128;
    c.output_height = 128;
    c.motion_width = 64;
    c.motion_height = 64;
    c.motion_scale_x = 1.0f;
    c.motion_scale_y = 1.0f;
    c.frame.frame_id = frame;
    c.frame.frame_id_present = identity ? 1 : 0;
    return c;
  }
  // Makes distinct non-null values that point to nothing, for example 3 becomes 0x30. They can be
  // compared as identities but must not be dereferenced.
  static const NVSDK_NGX_Handle* Handle(uintptr_t n) { return reinterpret_cast<const NVSDK_NGX_Handle*>(n * 16); }
  // The record is taken by value so that its address can be passed on. A null list means the main
  // device's list, which only the refusal rows override.
  void Snapshot(size_t slot, uintptr_t handle, qvn::NativeFeatureRecord record, const qvn::NativeEvaluateCapture& c,
                ID3D12GraphicsCommandList* list = nullptr) {
    qvn::SnapshotPresentGuide(slot, Handle(handle), &record, &c, list != nullptr ? list : main_.list);
  }
  // Returns a copy, so it has to be read again after each change. Reading leaves no extra
  // reference behind: the reference test finds exactly one more on the device after a Read.
  static qvn::PresentGuideSnapshot Read() {
    qvn::PresentGuideSnapshot s{};
    qvn::ReadPresentGuide(&s);
    return s;
  }

  static inline bool ok_ = false;
  static inline Gpu main_, other_;
  static inline ID3D12Resource *output_ = nullptr, *depth_ = nullptr, *motion_ = nullptr, *rr_output_ = nullptr,
                                *other_depth_ = nullptr;
  std::vector<ULONG> baseline_;
};

// One epoch's evaluations, arbitrated in order: what is held after the last, and the line.
TEST_F(PresentGuide, ArbitrationOfOneEpoch) {
  constexpr int32_t kSr = NVSDK_NGX_Feature_SuperSampling;
  constexpr int32_t kRr = NVSDK_NGX_Feature_RayReconstruction;
  struct Evaluation {
    uintptr_t handle;
    int32_t feature;
    bool identity;
    uint64_t frame;
  };
  // A held_handle of 0 expects a null handle. A null line means that no log line is checked, not
  // that none may be written.
  struct Case {
    const char* name;
    std::vector<Evaluation> evaluations;
    bool valid;
    bool sealed;
    uintptr_t held_handle;
    const char* line;
  };
  // Two evaluations count as one only with the same handle and the same known frame: handle 1 at
  // frame 9 twice stays valid, while frames 9 and 10, or no frame identity, seal the epoch. Ray
  // reconstruction wins over super resolution in either order, but it cannot reopen a sealed
  // epoch.
  const std::vector<Case> cases = {
      {"first source", {{1, kSr, true, 9}}, true, false, 1, "arbitration=first-native-source"},
      {"duplicate with identity", {{1, kSr, true, 9}, {1, kSr, true, 9}}, true, false, 1, nullptr},
      {"duplicate without identity", {{1, kSr, false, 0}, {1, kSr, false, 0}}, false, true, 0,
       "reason=multiple-native-evaluations"},
      {"same evaluation, another frame", {{1, kSr, true, 9}, {1, kSr, true, 10}}, false, true, 0,
       "reason=multiple-native-evaluations"},
      {"two super-resolution features", {{1, kSr, true, 9}, {2, kSr, true, 9}}, false, true, 0,
       "reason=multiple-native-evaluations"},
      {"ray reconstruction supersedes", {{1, kSr, true, 9}, {3, kRr, true, 9}}, true, false, 3,
       "arbitration=rr-supersedes-sr"},
      {"ray reconstruction retained", {{3, kRr, true, 9}, {1, kSr, true, 9}}, true, false, 3, nullptr},
      {"sealed epoch stays sealed", {{1, kSr, true, 9}, {2, kSr, true, 9}, {3, kRr, true, 9}}, false, true, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    // Each case starts empty in its own epoch with a cleared log, so a line found below was
    // written by this case.
    qvn::ResetPresentGuide();
    qvn::DisplayEpoch.fetch_add(1);
    qvn::ResetPresentGuideCountersForTesting();
    qvntest::ClearCapturedLog();
    // The epoch does not move inside this loop, so all evaluations of a case compete for the same
    // Present.
    for (const Evaluation& e : c.evaluations) {
      Snapshot(0, e.handle, Record(e.feature),
               Capture(e.feature == kRr ? rr_output_ : output_, depth_, e.frame, e.identity));
    }
    const qvn::PresentGuideSnapshot s = Read();
    EXPECT_EQ(s.valid != 0, c.valid) << c.name;
    EXPECT_EQ(s.sealed != 0, c.sealed) << c.name;
    // A sealed snapshot keeps its epoch too, which is how later evaluations of that epoch can
    // still be turned away.
    EXPECT_EQ(s.epoch, c.valid || c.sealed ? qvn::DisplayEpoch.load() : 0) << c.name;
    EXPECT_EQ(s.native_handle, c.held_handle != 0 ? Handle(c.held_handle) : nullptr) << c.name;
    if (c.line != nullptr) EXPECT_TRUE(qvntest::LogContains(c.line)) << c.name;
    if (c.valid) {
      EXPECT_EQ(s.device, main_.device) << c.name;
      EXPECT_EQ(s.guide_depth, depth_) << c.name;
      // Handle 3 is used only for ray reconstruction, so it expects source kind 2, and the
      // super-resolution handle expects 1.
      EXPECT_EQ(s.source_kind, c.held_handle == 3 ? 2u : 1u) << c.name;
      EXPECT_EQ(qvn::PresentGuideArmed.load(), 1u) << c.name << ": the game's own guides are watched";
    }
  }
  // A sealed epoch is left behind by the next one.
  qvn::DisplayEpoch.fetch_add(1);
  // ResetPresentGuide is deliberately absent here. The last case left the snapshot sealed, so only
  // the raised epoch can let this evaluation through.
  Snapshot(0, 1, Record(kSr), Capture(output_, depth_, 9, true));
  EXPECT_EQ(Read().valid, 1);
}

// A snapshot holds one reference on the device and each guide; a refused evaluation holds none.
TEST_F(PresentGuide, ReferencesHeldWhileValidAndGivenBackOnEveryPath) {
  // Read while the snapshot is still empty, so the expected difference is exactly the one
  // reference it takes.
  const ULONG device_before = RefCount(main_.device);
  const ULONG depth_before = RefCount(depth_);
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  ASSERT_EQ(Read().valid, 1);
  EXPECT_EQ(RefCount(main_.device), device_before + 1);
  EXPECT_EQ(RefCount(depth_), depth_before + 1);
  // A duplicate keeps the snapshot and takes nothing more.
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  EXPECT_EQ(RefCount(main_.device), device_before + 1);
  EXPECT_EQ(RefCount(depth_), depth_before + 1);
  qvn::ResetPresentGuide();
  EXPECT_EQ(RefCount(main_.device), device_before);
  EXPECT_EQ(RefCount(depth_), depth_before);

  // The refusals: a depth guide of another device, a list of another device, no output, an
  // unknown create contract, a feature that is not a DLSS source, a feeder's frame.
  struct Refusal {
    // Each row spoils one condition of an evaluation that was accepted above, so the refusal can
    // be put down to that condition.
    const char* name;
    ID3D12Resource* depth;
    ID3D12GraphicsCommandList* list;
    ID3D12Resource* output;
    int32_t feature;
    bool contract;
    bool feeder;
  };
  const Refusal refusals[] = {
      {"depth of another device", other_depth_, main_.list, output_, NVSDK_NGX_Feature_SuperSampling, true, false},
      {"list of another device", depth_, other_.list, output_, NVSDK_NGX_Feature_SuperSampling, true, false},
      {"no output", depth_, main_.list, nullptr, NVSDK_NGX_Feature_SuperSampling, true, false},
      {"no create contract", depth_, main_.list, output_, NVSDK_NGX_Feature_SuperSampling, false, false},
      {"feature 18", depth_, main_.list, output_, 18, true, false},
      {"external feeder's frame", depth_, main_.list, output_, NVSDK_NGX_Feature_SuperSampling, true, true},
  };
  for (const Refusal& r : refusals) {
    qvn::NativeFeatureRecord record = Record(r.feature);
    record.create_flags_valid = r.contract ? 1 : 0;
    qvn::NativeEvaluateCapture capture = Capture(r.output, r.depth, 9, true);
    capture.feeder_frame = r.feeder ? 1 : 0;
    // A feeder's frame is marked in two places, on the capture and in the record's interop marker,
    // and this row sets both.
    if (r.feeder) {
      record.interop_marker.status = qvn::kFeederMarkerValid;
      record.interop_marker.provider_tag = qvn::kInteropTagExternalFeeder;
    }
    Snapshot(0, 1, record, capture, r.list);
    EXPECT_EQ(Read().valid, 0) << r.name;
    // Compares with the empty baseline, so a reference taken before the refusing check and not
    // returned would show, on the motion guide as well.
    EXPECT_EQ(Counts(), baseline_) << r.name;
  }
  // The lines are looked for after the loop, so they show that some refusal wrote them, not which
  // row did.
  EXPECT_TRUE(qvntest::LogContains("Present source excluded from generic fallback: count="));
  EXPECT_TRUE(qvntest::LogContains("source=none"));
  EXPECT_TRUE(qvntest::LogContains("source=external-dlss5-feeder"));
}

// A Streamline tag that only lives until evaluate refuses the game's guide for the Present.
TEST_F(PresentGuide, RefusedStreamlineLifetimeTakesNoSnapshot) {
  // Published through the tag observers' own path: a depth tag valid only until evaluate.
  qvn::GuideTagSnapshot tags{};
  tags.valid = 1;
  tags.api = 1;
  tags.viewport_id = 0;
  tags.display_epoch = qvn::DisplayEpoch.load();
  // Only depth is tagged. One guide with an unsuitable lifetime is enough to refuse the whole
  // snapshot, although motion has no tag at all.
  tags.depth.captured = 1;
  tags.depth.resource = depth_;
  tags.depth.lifecycle = 2;
  qvn::PublishGuideTagSnapshot(tags);
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  EXPECT_EQ(Read().valid, 0);
  // The same evaluation in the same epoch passes once the tag is gone. This shows that the tag was
  // the cause and that a refusal does not seal the epoch.
  qvn::ClearPresentGuideTagTable();
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  EXPECT_EQ(Read().valid, 1);
}

// The game's own guides are watched through barriers; owned copies need no watching.
TEST_F(PresentGuide, BarriersTrackTheGamesGuides) {
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  ASSERT_EQ(qvn::PresentGuideArmed.load(), 1u);
  const hostabi::resource resources[] = {{reinterpret_cast<uint64_t>(depth_)}, {reinterpret_cast<uint64_t>(output_)},
                                         {reinterpret_cast<uint64_t>(motion_)}};
  // Parallel to resources: entry i is the new state of resource i. Depth and the output get 0x10
  // and motion gets 0x40, so of three barriers two touch a guide and the count becomes 2.
  const hostabi::resource_usage to_render_target[] = {0x10u, 0x10u, 0x40u};
  qvn::ObservePresentGuideBarriers(3, resources, to_render_target);
  qvn::PresentGuideSnapshot s = Read();
  EXPECT_EQ(s.depth_barrier_seen, 1);
  EXPECT_EQ(s.depth_readable, 0) << "render-target state is not readable by the route";
  EXPECT_EQ(s.motion_readable, 1);
  EXPECT_EQ(s.barrier_count, 2) << "the output's barrier touches no guide";
  const hostabi::resource_usage back_to_reads[] = {0x40u};
  // A count of 1 reads only the first entry, the depth guide, which returns to a readable state
  // and takes the count from 2 to 3.
  qvn::ObservePresentGuideBarriers(1, resources, back_to_reads);
  s = Read();
  EXPECT_EQ(s.depth_readable, 1);
  EXPECT_EQ(s.barrier_count, 3);
  qvn::ObservePresentGuideBarriers(1, resources, nullptr);
  EXPECT_EQ(Read().barrier_count, 3) << "a barrier without new states is not counted";

  // Owned copies: nothing armed, barriers of the game's guides change nothing.
  qvn::SetPresentGuideTagValidatorForTesting(&OwnedCopyValidator);
  // Without a new epoch this evaluation would be a duplicate of the one held, with the same handle
  // and frame 9, and the game's guides would stay in place.
  qvn::DisplayEpoch.fetch_add(1);
  Snapshot(0, 1, Record(NVSDK_NGX_Feature_SuperSampling), Capture(output_, depth_, 9, true));
  s = Read();
  ASSERT_EQ(s.valid, 1);
  EXPECT_EQ(s.guide_depth, g_copy_depth);
  EXPECT_EQ(qvn::PresentGuideArmed.load(), 0u);
  // This barrier names the very copy the snapshot holds and carries the state that made the game's
  // depth unreadable above. The copy still stays readable and the count stays 0.
  const hostabi::resource copies[] = {{reinterpret_cast<uint64_t>(g_copy_depth)}};
  qvn::ObservePresentGuideBarriers(1, copies, to_render_target);
  EXPECT_EQ(Read().depth_readable, 1);
  EXPECT_EQ(Read().barrier_count, 0);
  EXPECT_TRUE(qvntest::LogContains("(owned/unknown)"));
}

// The readable-texture checks on resources of the real runtime.
TEST_F(PresentGuide, ReadableTextureOnRealResources) {
  struct Case {
    const char* name;
    D3D12_RESOURCE_DESC desc;
    bool readable;
  };
  // The variants below each start from a single 64x32 texture and change what the check must
  // notice, so a wrong answer points to one property.
  D3D12_RESOURCE_DESC plain = qvntest::TextureDesc2D(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT);
  D3D12_RESOURCE_DESC array = plain;
  array.DepthOrArraySize = 2;
  D3D12_RESOURCE_DESC mips = plain;
  mips.MipLevels = 2;
  // Direct3D 12 accepts a multisampled texture only with the render-target or depth-stencil flag,
  // so the flag is needed to create it at all.
  D3D12_RESOURCE_DESC msaa = qvntest::TextureDesc2D(64, 32, DXGI_FORMAT_R16G16B16A16_FLOAT,
                                                    D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
  msaa.SampleDesc.Count = 4;
  // Denying shader access is only allowed together with the depth-stencil flag, hence the depth
  // format.
  D3D12_RESOURCE_DESC deny = qvntest::TextureDesc2D(64, 32, DXGI_FORMAT_D32_FLOAT,
                                                    D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL |
                                                        D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE);
  const Case cases[] = {
      {"plain", plain, true}, {"array 2", array, false}, {"mips 2", mips, false},
      {"msaa 4", msaa, false}, {"deny shader resource", deny, false},
  };
  for (const Case& c : cases) {
    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = D3D12_HEAP_TYPE_DEFAULT;
    // The initial state has to suit the resource flags: depth write for the depth texture, render
    // target for the multisampled one, and common for the others.
    const D3D12_RESOURCE_STATES state = (c.desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL) != 0
                                            ? D3D12_RESOURCE_STATE_DEPTH_WRITE
                                            : (c.desc.SampleDesc.Count > 1 ? D3D12_RESOURCE_STATE_RENDER_TARGET
                                                                           : D3D12_RESOURCE_STATE_COMMON);
    ID3D12Resource* r = nullptr;
    ASSERT_TRUE(SUCCEEDED(main_.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &c.desc, state, nullptr,
                                                                IID_ID3D12Resource, reinterpret_cast<void**>(&r))))
        << c.name;
    EXPECT_EQ(qvn::IsReadableTexture2D(r, 64, 32, false), c.readable) << c.name;
    EXPECT_EQ(qvn::IsReadableTexture2DExact(r, 64, 32, false), c.readable) << c.name;
    if (c.readable) {
      // Asking for 65 columns of a 64-wide texture must fail, and so must asking for unordered
      // access. The exact check also refuses 32, which is smaller than the texture.
      EXPECT_FALSE(qvn::IsReadableTexture2D(r, 65, 32, false)) << c.name;
      EXPECT_FALSE(qvn::IsReadableTexture2D(r, 64, 32, true)) << c.name << ": no unordered access";
      EXPECT_FALSE(qvn::IsReadableTexture2DExact(r, 32, 32, false)) << c.name;
    }
    // Given back in each round, because a live texture would hold on to the device and upset the
    // count TearDown compares.
    r->Release();
  }
}

}  // namespace
