// The state guard on the real runtime's command lists (vkd3d under Wine): the guard detours the
// twenty base state methods on vkd3d's own code, epochs begin at the Reset proven by the Reset
// proof, signatures made by the real device are described by the observer, and after capture,
// owned work and restore the list's recorded bindings (the calls that reached vkd3d, as the
// detours saw them) are the game's again, and the GPU proves it: the game's next dispatch, made
// without binding anything again, runs the hand-assembled copy program with the game's pipeline,
// root signature, heap, table and constants.
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/locks.h"
#include "intercept/d3d12/command_signature_observer.h"
#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard.h"
#include "intercept/d3d12/submission_proofs.h"
#include "platform/seh/seh_support.h"
#include "tests/integration/state_guard/guarded_bindings.h"
#include "tests/integration/submission/d3d12_world.h"
#include "tests/unit/gpu/d3d12_test_world.h"

namespace qvn {
// This is the one definition of the variable in the test program. A second definition in namespace
// qvn would break the link.
std::atomic<uint32_t> StreamlineLoadOrder{0};
}

namespace {

using namespace qvn;
using qvnsubtest::D3D12World;
using qvnsubtest::RecordingList;
using qvnsgtest::CopyBindings;
using qvnsgtest::RecordedBindings;

// The root parameters every root signature here has.
enum : UINT { kTable = 0, kConstants = 1, kCbv = 2, kSrv = 3, kUav = 4 };

// What the suite's tests share on one device. The three root signatures have the same layout, so
// one set of parameter indices serves the game's side, the graphics side and the module's own
// work. Create fills everything but the two command signatures, which stay null until the suite
// setup makes them.
struct World {
  D3D12World d3d;
  ID3D12RootSignature* game_rs = nullptr;
  ID3D12RootSignature* other_rs = nullptr;
  ID3D12RootSignature* owned_rs = nullptr;
  ID3D12DescriptorHeap* resources = nullptr;
  ID3D12DescriptorHeap* owned_resources = nullptr;
  ID3D12DescriptorHeap* samplers = nullptr;
  ID3D12Resource* buffer = nullptr;
  ID3D12CommandSignature* neutral = nullptr;
  ID3D12CommandSignature* mutating = nullptr;
  D3D12_GPU_DESCRIPTOR_HANDLE resources_start{}, owned_start{}, samplers_start{};
  D3D12_GPU_VIRTUAL_ADDRESS address = 0;

  // Builds the five-parameter layout and returns null when serializing or creating it fails. The
  // registers must not overlap: the table covers t0 to t3, so the root SRV sits at t4, and the
  // constants take b0, so the root CBV sits at b1.
  ID3D12RootSignature* MakeRootSignature() {
    D3D12_DESCRIPTOR_RANGE range{D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 4, 0, 0, 0};
    D3D12_ROOT_PARAMETER parameters[5] = {};
    parameters[kTable].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    parameters[kTable].DescriptorTable = {1, &range};
    parameters[kConstants].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
    // Eight constants at b0, so value indices 0 to 7 are valid. The tests write up to index 7.
    parameters[kConstants].Constants = {0, 0, 8};
    parameters[kCbv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
    parameters[kCbv].Descriptor = {1, 0};
    parameters[kSrv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
    parameters[kSrv].Descriptor = {4, 0};
    parameters[kUav].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
    parameters[kUav].Descriptor = {0, 0};
    D3D12_ROOT_SIGNATURE_DESC desc{5, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
    ID3DBlob* blob = nullptr;
    ID3DBlob* errors = nullptr;
    if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors))) return nullptr;
    ID3D12RootSignature* rs = nullptr;
    // The result code is not looked at: on failure rs stays null, and Create checks for that.
    d3d.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_ID3D12RootSignature,
                                    reinterpret_cast<void**>(&rs));
    blob->Release();
    return rs;
  }
  // Writes the heap's first GPU handle to start only when the heap was made. The heap must be
  // shader-visible, since only such heaps have GPU handles and can be bound with
  // SetDescriptorHeaps.
  ID3D12DescriptorHeap* MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE type, D3D12_GPU_DESCRIPTOR_HANDLE* start) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{type, 16, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    ID3D12DescriptorHeap* heap = nullptr;
    d3d.device->CreateDescriptorHeap(&desc, IID_ID3D12DescriptorHeap, reinterpret_cast<void**>(&heap));
    if (heap != nullptr) heap->GetGPUDescriptorHandleForHeapStart(start);
    return heap;
  }
  // The order of the arguments is their order in the argument buffer, and stride is the distance
  // in bytes between two commands there. The list behind arguments lives until the call ends, long
  // enough for the device to read it. Returns null on failure.
  ID3D12CommandSignature* MakeSignature(std::initializer_list<D3D12_INDIRECT_ARGUMENT_DESC> arguments,
                                        ID3D12RootSignature* rs, UINT stride) {
    D3D12_COMMAND_SIGNATURE_DESC desc{stride, static_cast<UINT>(arguments.size()), arguments.begin(), 0};
    ID3D12CommandSignature* signature = nullptr;
    d3d.device->CreateCommandSignature(&desc, rs, IID_ID3D12CommandSignature, reinterpret_cast<void**>(&signature));
    return signature;
  }

  // Makes the device objects, then checks them all together, since each helper reports failure as
  // null. The command signatures are left out because they have to be made after the guard is
  // installed.
  bool Create() {
    if (!d3d.Create()) return false;
    game_rs = MakeRootSignature();
    other_rs = MakeRootSignature();
    owned_rs = MakeRootSignature();
    resources = MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, &resources_start);
    owned_resources = MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, &owned_start);
    samplers = MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, &samplers_start);
    D3D12_HEAP_PROPERTIES heap{D3D12_HEAP_TYPE_DEFAULT, D3D12_CPU_PAGE_PROPERTY_UNKNOWN, D3D12_MEMORY_POOL_UNKNOWN, 0, 0};
    // One 64 KB buffer backs the root views, the predication value and the indirect arguments. It
    // needs the unordered access flag because its address is also bound as a root UAV. The largest
    // offset used is 4096, well inside it.
    D3D12_RESOURCE_DESC desc{D3D12_RESOURCE_DIMENSION_BUFFER, 0, 65536, 1, 1, 1, DXGI_FORMAT_UNKNOWN, {1, 0},
                             D3D12_TEXTURE_LAYOUT_ROW_MAJOR, D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS};
    d3d.device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_COMMON, nullptr,
                                        IID_ID3D12Resource, reinterpret_cast<void**>(&buffer));
    if (game_rs == nullptr || other_rs == nullptr || owned_rs == nullptr || resources == nullptr ||
        owned_resources == nullptr || samplers == nullptr || buffer == nullptr) {
      return false;
    }
    address = buffer->GetGPUVirtualAddress();
    return true;
  }
};

// Set only after World::Create has succeeded, so null means that there is no usable device and
// SetUp skips the test.
World* g_world = nullptr;

// The guard and the Reset proof are installed once for the suite, on a throwaway list. Their
// results are kept in static members and asserted in SetUp, so a failed install fails each test
// with its status instead of showing up later as odd bindings.
class StateGuardD3D12 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Google Test can run the suite setup again when tests are repeated. The flag keeps one world
    // and one installation for the process, and a failed creation is not tried again.
    static bool created = false;
    if (created) return;
    created = true;
    CreateProcessLocks();
    auto* world = new World();
    if (!world->Create()) return;
    g_world = world;
    // The guard and the Reset proof of vkd3d's list implementation, as the evaluate interceptor
    // installs them on its first not-tracked capture.
    RecordingList first = world->d3d.MakeList();
    // The call returns a 64-bit value, from which StateGuardInstallStatus reads the status that
    // the tests compare.
    const uint64_t installed = InstallCommandListStateGuard(first.list);
    install_status = StateGuardInstallStatus(installed);
    // The callback ties the two hooks together: a Reset proven to have succeeded reaches the guard
    // through it and begins a new epoch.
    reset_proof = InstallResetProofHook(first.list, &OnCommandListResetSucceeded);
    // Signatures made by the real device after the guard put the observer on it.
    D3D12_INDIRECT_ARGUMENT_DESC dispatch{};
    dispatch.Type = D3D12_INDIRECT_ARGUMENT_TYPE_DISPATCH;
    D3D12_INDIRECT_ARGUMENT_DESC constant{};
    constant.Type = D3D12_INDIRECT_ARGUMENT_TYPE_CONSTANT;
    // Root parameter 1, first value 2, three values: each command overwrites constants 2, 3 and 4
    // and leaves 0, 1 and 5 to 7 alone.
    constant.Constant = {kConstants, 2, 3};
    // A dispatch command is three 32-bit group counts, so 12 bytes. It changes no root argument,
    // so it takes no root signature.
    world->neutral = world->MakeSignature({dispatch}, nullptr, 12);
    // Three constants (12 bytes) and a dispatch (12 bytes) make 24. A signature that changes root
    // arguments must name the root signature they belong to, and the dispatch has to come last.
    world->mutating = world->MakeSignature({constant, dispatch}, world->game_rs, 24);
    // This list served only to reach vkd3d's code. The detours sit on that code and not on the
    // list, so they outlive it.
    first.list->Release();
    first.allocator->Release();
  }
  // A missing device skips the test, but a failed installation on a present device fails it.
  void SetUp() override {
    if (g_world == nullptr) GTEST_SKIP() << "no Direct3D 12 device (is a display running?)";
    ASSERT_EQ(install_status, kStateGuardSuccess) << StateGuardStatusName(install_status);
    ASSERT_TRUE(reset_proof == kResetProofInstalled || reset_proof == kResetProofAlreadyInstalled);
  }
  // A new list, guarded, in an epoch begun by a proven Reset.
  RecordingList GuardedList(D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_DIRECT) {
    RecordingList made = g_world->d3d.MakeList(type);
    EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(made.list)), kStateGuardSuccess);
    // A new list is already recording, and the guard did not see it from its start. It must be
    // closed before it can be reset, and the Reset gives the guard a known starting point.
    made.list->Close();
    EXPECT_EQ(D3D12World::ResetList(made), S_OK);
    return made;
  }
  static void Drop(RecordingList& made) {
    made.list->Release();
    made.allocator->Release();
  }
  // What the module records: its own heap, root signature and arguments, predication off.
  static void OwnedWork(ID3D12GraphicsCommandList* list, bool graphics) {
    // Binding one heap replaces the whole set, so the game's sampler heap is unbound too and the
    // restore has to bring back both.
    ID3D12DescriptorHeap* heaps[] = {g_world->owned_resources};
    list->SetDescriptorHeaps(1, heaps);
    // The root signature comes before its arguments, because setting a different one makes the
    // earlier arguments invalid. The CBV and SRV are then left unset, so the restore must also
    // bring back slots that the module never wrote.
    list->SetComputeRootSignature(g_world->owned_rs);
    const UINT values[4] = {90, 91, 92, 93};
    list->SetComputeRoot32BitConstants(kConstants, 4, values, 0);
    list->SetComputeRootDescriptorTable(kTable, g_world->owned_start);
    list->SetComputeRootUnorderedAccessView(kUav, g_world->address + 4096);
    // Graphics root calls are valid on direct lists but not on compute lists, so the caller says
    // which kind it has.
    if (graphics) {
      list->SetGraphicsRootSignature(g_world->owned_rs);
      list->SetGraphicsRoot32BitConstant(kConstants, 77, 7);
    }
    list->Dispatch(1, 1, 1);
  }

  static StateGuardStatus install_status;
  static ResetProofResult reset_proof;
};
// Starts as a failure, so that only a real installation result can satisfy the assertion in SetUp.
StateGuardStatus StateGuardD3D12::install_status = kStateGuardHookInstallFailed;
ResetProofResult StateGuardD3D12::reset_proof = kResetProofInvalidArgument;

// Walks one list through the guard's states: not tracked, tracked in an incomplete epoch,
// capturable after a Reset, restored once, and stale after the next Reset.
TEST_F(StateGuardD3D12, TheEpochBeginsAtTheProvenReset) {
  RecordingList made = g_world->d3d.MakeList();
  StateGuardSnapshot snapshot;
  PrepareEmptySnapshot(&snapshot);
  // The detours are already in place from the suite setup, yet this list is not tracked: tracking
  // is per list and needs its own install call.
  EXPECT_EQ(CaptureCommandListState(made.list, &snapshot), kStateGuardNotTracked);
  ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(made.list)), kStateGuardSuccess);
  EXPECT_EQ(CaptureCommandListState(made.list, &snapshot), kStateGuardIncompleteEpoch);
  made.list->Close();
  ASSERT_EQ(D3D12World::ResetList(made), S_OK);
  ASSERT_EQ(CaptureCommandListState(made.list, &snapshot), kStateGuardSuccess);
  EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardSuccess);
  // A snapshot can be restored once. A new capture, as below, makes the same object usable again.
  EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardAlreadyRestored);
  // A snapshot taken before the next proven Reset is stale after it.
  ASSERT_EQ(CaptureCommandListState(made.list, &snapshot), kStateGuardSuccess);
  made.list->Close();
  ASSERT_EQ(D3D12World::ResetList(made), S_OK);
  EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardStaleSnapshot);
  Drop(made);
}

// Sets every kind of root argument, lets the module overwrite them and compares the record before
// and after. The compute list runs the same steps without the graphics side and predication.
TEST_F(StateGuardD3D12, GraphicsAndComputeBindingsComeBack) {
  for (D3D12_COMMAND_LIST_TYPE type : {D3D12_COMMAND_LIST_TYPE_DIRECT, D3D12_COMMAND_LIST_TYPE_COMPUTE}) {
    const bool direct = type == D3D12_COMMAND_LIST_TYPE_DIRECT;
    SCOPED_TRACE(direct ? "direct list" : "compute list");
    RecordingList made = GuardedList(type);
    ID3D12GraphicsCommandList* list = made.list;
    ID3D12DescriptorHeap* heaps[] = {g_world->resources, g_world->samplers};
    list->SetDescriptorHeaps(2, heaps);
    list->SetComputeRootSignature(g_world->game_rs);
    const UINT values[4] = {1, 2, 3, 4};
    list->SetComputeRoot32BitConstants(kConstants, 4, values, 0);
    // Leaves values 4 and 5 unset, so the set mask has a gap that must survive the restore.
    list->SetComputeRoot32BitConstant(kConstants, 6, 6);
    list->SetComputeRootDescriptorTable(kTable, g_world->resources_start);
    list->SetComputeRootConstantBufferView(kCbv, g_world->address);
    list->SetComputeRootShaderResourceView(kSrv, g_world->address + 256);
    list->SetComputeRootUnorderedAccessView(kUav, g_world->address + 512);
    if (direct) {
      list->SetGraphicsRootSignature(g_world->other_rs);
      list->SetGraphicsRoot32BitConstant(kConstants, 42, 0);
      list->SetGraphicsRootDescriptorTable(kTable, g_world->resources_start);
      list->SetGraphicsRootShaderResourceView(kSrv, g_world->address + 1024);
      list->SetGraphicsRootConstantBufferView(kCbv, g_world->address + 2048);
      list->SetGraphicsRootUnorderedAccessView(kUav, g_world->address + 3072);
      const UINT more[2] = {43, 44};
      // Starts at value 1, next to the 42 already at value 0, so the graphics constants are 42,
      // 43, 44 in slots 0 to 2.
      list->SetGraphicsRoot32BitConstants(kConstants, 2, more, 1);
      // The offset into the buffer must be a multiple of 8, since the predicate is a 64-bit value.
      list->SetPredication(g_world->buffer, 8, D3D12_PREDICATION_OP_EQUAL_ZERO);
    }
    const RecordedBindings before = RecordedBindings::Of(list);
    // These checks show that the guard really recorded the calls. Without them, two empty records
    // would compare equal and the test would prove nothing.
    EXPECT_EQ(before.resource_heap, g_world->resources);
    EXPECT_EQ(before.sampler_heap, g_world->samplers);
    // Values 0 to 3 give 0x0F and value 6 gives 0x40, together 0x4F.
    EXPECT_EQ(before.slots[0][kConstants].constants_set_mask, 0x4Fu);
    EXPECT_EQ(before.slots[0][kUav].gpu_virtual_address, g_world->address + 512);
    StateGuardSnapshot snapshot;
    PrepareEmptySnapshot(&snapshot);
    ASSERT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardSuccess);
    // The capture itself switches predication off on the list; OwnedWork never touches it.
    EXPECT_EQ(RecordedBindings::Of(list).predication, nullptr) << "owned work runs unpredicated";
    OwnedWork(list, direct);
    // The owned work must have changed something, or the equality after the restore would say
    // nothing about the restore.
    ASSERT_FALSE(RecordedBindings::Of(list) == before);
    EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardSuccess);
    const RecordedBindings after = RecordedBindings::Of(list);
    EXPECT_TRUE(after == before) << "before: " << before.Text() << "\nafter:  " << after.Text();
    std::printf("vkd3d %s list bindings before capture: %s\n", direct ? "direct" : "compute", before.Text().c_str());
    std::printf("vkd3d %s list bindings after restore:  %s\n", direct ? "direct" : "compute", after.Text().c_str());
    std::printf("vkd3d %s list after capture, owned work and restore: %s\n", direct ? "direct" : "compute",
                after == before ? "every binding is the game's again" : "BINDINGS DIFFER");
    // Direct3D 12 reports errors made while recording only when the list is closed.
    EXPECT_EQ(list->Close(), S_OK) << "vkd3d accepted every call";
    Drop(made);
  }
}

// The game binds its copy program and its heap and table; the guard captures the list; the
// module's own work binds its own heap, root signature, pipeline and constants and dispatches its
// own copy; the restore; then the game dispatches without binding again. Read back, the game's
// destination holds the game's source. Without the restore the same dispatch runs on the module's
// bindings and the game's destination stays empty: the test sees a restore that leaves the GPU
// bound to anything but the game's state.
TEST_F(StateGuardD3D12, TheGamesNextDispatchCopiesItsTextureAfterCaptureOwnedWorkAndRestore) {
  bool known = false;
  // Skips only when the query gave a definite no. When the answer is unknown the test still runs.
  if (!qvngpu::VulkanOffersDescriptorIndexing(&known) && known) {
    GTEST_SKIP() << "vkd3d binds no descriptor table of a shader-visible heap without VK_EXT_descriptor_indexing";
  }
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restored" : "not restored");
    // On the suite's device and in its two heaps: heaps of its own would double the program's
    // memory (about 1.5 GB a shader-visible heap on the CPU driver) and make it the process a
    // loaded machine's out-of-memory killer takes first.
    qvngpu::D3D12World gpu;
    ASSERT_TRUE(gpu.Create(g_world->d3d.device));
    // Neither side is a multiple of 16, so the dispatch has to cover partly filled groups at the
    // right and bottom edges.
    constexpr UINT kWidth = 37, kHeight = 21;
    auto texture = [&](bool unordered) {
      ID3D12Resource* t = gpu.Texture(
          kWidth, kHeight, DXGI_FORMAT_R16G16B16A16_FLOAT,
          unordered ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE,
          D3D12_RESOURCE_STATE_COPY_DEST);
      if (t != nullptr) gpu.keep.push_back(t);
      return t;
    };
    ID3D12Resource* source = texture(false);
    ID3D12Resource* destination = texture(true);
    ID3D12Resource* owned_source = texture(false);
    ID3D12Resource* owned_destination = texture(true);
    ASSERT_TRUE(source && destination && owned_source && owned_destination);
    // Declared after gpu, so both are destroyed before it and release their references first.
    CopyBindings game, owned;
    // Writes the game's two views over the first two descriptors of the suite's heap. The module's
    // views go into the other heap, so the two tables never share descriptors.
    ASSERT_TRUE(game.Create(gpu.device, source, destination, false, g_world->resources));
    ASSERT_TRUE(owned.Create(gpu.device, owned_source, owned_destination, false, g_world->owned_resources));

    // The game's list, guarded, in an epoch begun by a proven Reset.
    ID3D12GraphicsCommandList* list = gpu.list;
    ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(list)), kStateGuardSuccess);
    ASSERT_EQ(list->Close(), S_OK);
    // The allocator may be reset only while no list records into it, hence after the Close and
    // before the list's own Reset.
    gpu.allocator->Reset();
    ASSERT_EQ(list->Reset(gpu.allocator, nullptr), S_OK);

    const std::vector<uint64_t> texels = qvngpu::Pattern(kWidth, kHeight);
    std::vector<uint64_t> other = texels;
    // Flips the lowest bit of each 16-bit channel, so every texel of the module's source differs
    // from the game's texel at the same place and cannot be counted as a match.
    for (uint64_t& t : other) t ^= 0x0001000100010001ull;
    gpu.RecordUpload(source, kWidth, kHeight, texels);
    gpu.RecordUpload(owned_source, kWidth, kHeight, other);
    // The destinations start empty: memory the device gives again may still hold an earlier copy.
    const std::vector<uint64_t> empty(texels.size(), 0);
    for (ID3D12Resource* t : {destination, owned_destination}) {
      gpu.RecordUpload(t, kWidth, kHeight, empty);
      // The upload needs the copy state and the dispatch writes through a UAV, so the transition
      // has to stand between them.
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_COPY_DEST, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    }
    for (ID3D12Resource* t : {source, owned_source}) {
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_COPY_DEST,
                                     D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    }
    game.Bind(list, kWidth, kHeight);

    StateGuardSnapshot snapshot;
    PrepareEmptySnapshot(&snapshot);
    ASSERT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardSuccess);
    // The one-texel extent also matters for the run without a restore: the game's dispatch then
    // still finds these constants and writes nothing to the game's destination.
    owned.Bind(list, 1, 1);  // its own copy of a single texel
    list->Dispatch(1, 1, 1);
    if (restore) {
      ASSERT_EQ(RestoreCommandListState(&snapshot), kStateGuardSuccess);
    }
    // Rounds up to whole groups of 16: (37 + 15) / 16 = 3 and (21 + 15) / 16 = 2, which covers 48
    // x 32 texels.
    list->Dispatch((kWidth + 15) / 16, (kHeight + 15) / 16, 1);  // the game's, nothing bound again

    for (ID3D12Resource* t : {destination, owned_destination}) {
      qvngpu::D3D12World::Transition(list, t, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, D3D12_RESOURCE_STATE_COPY_SOURCE);
    }
    ID3D12Resource* readback = gpu.RecordReadBack(destination, kWidth, kHeight);
    ID3D12Resource* owned_readback = gpu.RecordReadBack(owned_destination, kWidth, kHeight);
    ASSERT_TRUE(gpu.Run()) << "the list did not run";
    const std::vector<uint64_t> result = qvngpu::D3D12World::ReadBack(readback, kWidth, kHeight);
    const std::vector<uint64_t> owned_result = qvngpu::D3D12World::ReadBack(owned_readback, kWidth, kHeight);
    size_t copied = 0;
    // Each match adds 1, so a full copy counts 37 x 21 = 777.
    for (size_t i = 0; i < texels.size(); ++i) copied += result[i] == texels[i];
    // Only the first texel is compared, because the module's copy covers a single one.
    EXPECT_EQ(owned_result[0], other[0]) << "the module's own copy ran on its own bindings";
    std::printf("%s: %zu of %zu texels of the game's source arrived in its destination\n",
                restore ? "capture, owned work, restore" : "capture, owned work, no restore", copied, texels.size());
    if (restore) {
      EXPECT_EQ(copied, texels.size()) << "the game's dispatch did not run on the game's bindings";
    } else {
      EXPECT_EQ(copied, 0u) << "without the restore the game's dispatch still found its bindings";
    }
  }
}

// Checks first how the observer describes the two signatures, then what their use does to the
// record: before a capture it can be followed, inside the window it makes the restore report a
// failure.
TEST_F(StateGuardD3D12, RealCommandSignaturesAreDescribedAndJudged) {
  ASSERT_NE(g_world->neutral, nullptr);
  ASSERT_NE(g_world->mutating, nullptr);
  CommandSignatureDescription description{};
  ASSERT_TRUE(ReadCommandSignatureDescription(g_world->neutral, &description));
  EXPECT_EQ(description.signature_class, kSignatureStateNeutral);
  EXPECT_EQ(description.pipeline, kSignatureCompute);
  ASSERT_TRUE(ReadCommandSignatureDescription(g_world->mutating, &description));
  EXPECT_EQ(description.signature_class, kSignatureRootMutating);
  ASSERT_EQ(description.mutation_count, 1u);
  EXPECT_EQ(description.mutations[0].root_index, kConstants);
  EXPECT_EQ(description.mutations[0].first_value, 2u);
  EXPECT_EQ(description.mutations[0].value_count, 3u);

  RecordingList made = GuardedList(D3D12_COMMAND_LIST_TYPE_COMPUTE);
  ID3D12GraphicsCommandList* list = made.list;
  list->SetComputeRootSignature(g_world->game_rs);
  const UINT values[8] = {10, 11, 12, 13, 14, 15, 16, 17};
  list->SetComputeRoot32BitConstants(kConstants, 8, values, 0);
  // The list is dropped without being submitted, so the buffer's contents are never read as
  // arguments. Only the recording of the calls matters here.
  list->ExecuteIndirect(g_world->neutral, 1, g_world->buffer, 0, nullptr, 0);
  list->ExecuteIndirect(g_world->mutating, 1, g_world->buffer, 0, nullptr, 0);
  const RecordedBindings before = RecordedBindings::Of(list);
  const RootArgumentSlot& slot = before.slots[0][kConstants];
  // The mutating signature covers values 2 to 4. Values 1 and 5 are the neighbours on either side
  // and must keep what the game set, which would show a range that is off by one.
  EXPECT_EQ(slot.constants[1], 11u);
  EXPECT_EQ(slot.constants[2], 0u) << "values the indirect arguments set are recorded as 0";
  EXPECT_EQ(slot.constants[4], 0u);
  EXPECT_EQ(slot.constants[5], 15u);
  StateGuardSnapshot snapshot;
  PrepareEmptySnapshot(&snapshot);
  ASSERT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardSuccess);
  OwnedWork(list, false);
  // A root-mutating indirect call inside the window cannot be followed.
  list->ExecuteIndirect(g_world->mutating, 1, g_world->buffer, 0, nullptr, 0);
  // The status reports the failure although the recorded bindings are put back, so a caller must
  // look at both.
  EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardUnsupportedMutation);
  EXPECT_TRUE(RecordedBindings::Of(list) == before) << "re-applied all the same";
  // The mutation stays noted on the list after the restore, and so the next capture is refused as
  // well.
  EXPECT_EQ(GetCommandListMutation(list), kMutationExecuteIndirectRootMutation);
  EXPECT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardUnsupportedMutation);
  Drop(made);
}

TEST_F(StateGuardD3D12, ClearStateAndBundlesOnTheRealList) {
  RecordingList made = GuardedList();
  ID3D12GraphicsCommandList* list = made.list;
  list->SetComputeRootSignature(g_world->game_rs);
  list->SetComputeRoot32BitConstant(kConstants, 5, 1);
  StateGuardSnapshot snapshot;
  PrepareEmptySnapshot(&snapshot);
  ASSERT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardSuccess);
  // Resets the list's state, root signature and constants included, while a snapshot is
  // outstanding.
  list->ClearState(nullptr);
  EXPECT_EQ(RestoreCommandListState(&snapshot), kStateGuardPrivateClearState);
  EXPECT_EQ(RecordedBindings::Of(list).slots[0][kConstants].constants[1], 5u) << "re-applied after the clear";
  EXPECT_EQ(CaptureCommandListState(list, &snapshot), kStateGuardUnsupportedMutation);
  Drop(made);

  // The first list now refuses captures, so the bundle part needs a fresh one to show that its
  // refusal comes from the bundle.
  RecordingList bundle_list = GuardedList();
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* bundle = nullptr;
  g_world->d3d.device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_BUNDLE, IID_ID3D12CommandAllocator,
                                              reinterpret_cast<void**>(&allocator));
  ASSERT_NE(allocator, nullptr);
  g_world->d3d.device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_BUNDLE, allocator, nullptr,
                                         IID_ID3D12GraphicsCommandList, reinterpret_cast<void**>(&bundle));
  ASSERT_NE(bundle, nullptr);
  // A bundle inherits and changes state of the list that runs it, so the guard does not track it
  // as a list of its own.
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(bundle)), kStateGuardUnsupportedListType);
  // A bundle has to be closed before a direct list can execute it.
  bundle->Close();
  bundle_list.list->ExecuteBundle(bundle);
  EXPECT_EQ(CaptureCommandListState(bundle_list.list, &snapshot), kStateGuardUnsupportedMutation);
  EXPECT_EQ(GetCommandListMutation(bundle_list.list), kMutationExecuteBundle);
  bundle->Release();
  allocator->Release();
  Drop(bundle_list);
}

TEST_F(StateGuardD3D12, APipelineStateSetToNullIsRefused) {
  RecordingList made = GuardedList();
  // No pipeline can be compiled here; a null one still goes through vkd3d's SetPipelineState.
  SehFault fault;
  // Runs the call under structured exception handling, so a fault on the null pipeline becomes a
  // failed assertion with its code in hex and does not end the test program.
  ASSERT_TRUE(GuardedInvoke([&] { made.list->SetPipelineState(nullptr); }, &fault)) << std::hex << fault.code;
  StateGuardSnapshot snapshot;
  PrepareEmptySnapshot(&snapshot);
  // Null set explicitly is not the same as never set: lists in the other tests have no pipeline
  // bound and are captured with success.
  EXPECT_EQ(CaptureCommandListState(made.list, &snapshot), kStateGuardMissingPipelineState);
  Drop(made);
}

TEST_F(StateGuardD3D12, AReleasedListTakesItsRecordWithIt) {
  RecordingList made = GuardedList();
  ID3D12GraphicsCommandList* list = made.list;
  ASSERT_NE(FindStateGuardRecord(list), nullptr);
  // The counters cover all lists, so the test compares the change across the release and not
  // absolute values.
  StateGuardStats before{};
  GetStateGuardStats(&before);
  Drop(made);  // the runtime frees the list and its private data
  // The pointer serves only as a lookup key here; the list behind it is gone and must not be
  // called.
  EXPECT_EQ(FindStateGuardRecord(list), nullptr);
  StateGuardStats after{};
  GetStateGuardStats(&after);
  EXPECT_EQ(after.observer_removals, before.observer_removals + 1);
  EXPECT_EQ(after.records_in_use, before.records_in_use - 1);
}

}  // namespace
