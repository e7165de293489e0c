// The state guard, the capture and restore and the command-signature observer on synthetic command
// lists of several implementations (testbed/synthetic_cmdlist): the hooks go on the
// implementations' code through the hook engine, exactly as on a runtime's lists. What the game
// would see is the list's own account of its bindings; after capture, owned work and restore it
// must be what it was before.
//
// Hooks last for the process: implementation 0 is guarded by whichever test comes first;
// implementations 1 to 5 are used only by the hook-group test.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "intercept/d3d12/command_signature_observer.h"
#include "intercept/d3d12/state_capture.h"
#include "intercept/d3d12/state_guard.h"
#include "ngx/thunks/state_guard_reserve.h"
#include "platform/hook/hook_engine.h"
#include "platform/seh/seh_support.h"
#include "testbed/synthetic_cmdlist/synthetic_cmdlist.h"

namespace {

using namespace qvn;
using namespace qvnsynthlist;
namespace fn = qvn::d3d12::fn;

// ---- The world -----------------------------------------------------------------------------------

SynthDevice g_device{DeviceTable<0>().slots, 1, nullptr, 0};
// There are two visible heaps of each kind, so that a test can replace one with another of the
// same kind or bind too many of one kind. OwnedWork binds g_resources2, so a restore has to bring
// the game's heap back over it.
SynthHeap g_resources1 = MakeHeap(d3d::kHeapCbvSrvUav, true);
SynthHeap g_resources2 = MakeHeap(d3d::kHeapCbvSrvUav, true);
SynthHeap g_samplers1 = MakeHeap(d3d::kHeapSampler, true);
SynthHeap g_samplers2 = MakeHeap(d3d::kHeapSampler, true);
// Not shader visible: binding it makes the next capture refuse with kStateGuardCaptureOverflow.
SynthHeap g_hidden = MakeHeap(d3d::kHeapCbvSrvUav, false);
// The tests use these by address, as distinct identities to compare. Two of them double as filler:
// g_pso2 is passed as the bundle and g_predicate as the indirect argument buffer.
Opaque g_pso1{1}, g_pso2{2}, g_owned_pso{3}, g_so1{4}, g_rs1{5}, g_rs2{6}, g_owned_rs{7}, g_predicate{8}, g_allocator{9};

// A plain reinterpretation without any pointer adjustment, so the list object must begin with its
// table pointer, as a COM object does.
ID3D12GraphicsCommandList* As(SynthList* list) { return reinterpret_cast<ID3D12GraphicsCommandList*>(list); }

// The game's calls on a list, through its table.
struct Game {
  // Borrowed: Game is a thin handle that may be copied or made on the spot, and the list must
  // outlive it.
  SynthList* l;
  // The second call is what opens the recording epoch; resetting the list through its table is not
  // enough. Without it a guarded list answers captures with kStateGuardIncompleteEpoch. The
  // pipeline given to Reset is handed on, so the record starts with it.
  void Reset(void* pso = nullptr) {
    Call<HRESULT(__stdcall*)(SynthList*, void*, void*)>(l, slot::Reset, &g_allocator, pso);
    StartRecordingEpoch(As(l), static_cast<ID3D12PipelineState*>(pso));  // what the Reset proof does
  }
  void Pso(void* p) { Call<fn::SetPipelineState>(l, slot::SetPipelineState, p); }
  void Pso1(void* so) { Call<fn::SetPipelineState1>(l, slot::SetPipelineState1, so); }
  // An empty vector is sent as count 0 with an explicit null pointer, since data() of an empty
  // vector need not be null.
  void Heaps(std::vector<void*> heaps) {
    Call<fn::SetDescriptorHeaps>(l, slot::SetDescriptorHeaps, static_cast<uint32_t>(heaps.size()),
                                 heaps.empty() ? static_cast<void* const*>(nullptr) : heaps.data());
  }
  // In this and the following calls g chooses the side: true for graphics, false for compute.
  void Rs(bool g, void* rs) { Call<fn::SetRootSignature>(l, g ? slot::SetGraphicsRootSignature : slot::SetComputeRootSignature, rs); }
  void Table(bool g, uint32_t i, uint64_t h) {
    Call<fn::SetRootDescriptorTable>(l, g ? slot::SetGraphicsRootDescriptorTable : slot::SetComputeRootDescriptorTable, i, h);
  }
  void Const(bool g, uint32_t i, uint32_t v, uint32_t off) {
    Call<fn::SetRoot32BitConstant>(l, g ? slot::SetGraphicsRoot32BitConstant : slot::SetComputeRoot32BitConstant, i, v, off);
  }
  // off is the first value written, so {1, 2} at offset 5 sets values 5 and 6 of parameter i.
  void Consts(bool g, uint32_t i, std::vector<uint32_t> v, uint32_t off) {
    Call<fn::SetRoot32BitConstants>(l, g ? slot::SetGraphicsRoot32BitConstants : slot::SetComputeRoot32BitConstants, i,
                                    static_cast<uint32_t>(v.size()), static_cast<const void*>(v.data()), off);
  }
  // kind 3 CBV, 4 SRV, 5 UAV
  void View(bool g, uint32_t kind, uint32_t i, uint64_t address) {
    // Indexed by kind - 3, so kind 5 takes entry 2, the unordered access view. There is no range
    // check: kind has to be 3, 4 or 5.
    static constexpr size_t kCompute[] = {slot::SetComputeRootConstantBufferView, slot::SetComputeRootShaderResourceView,
                                          slot::SetComputeRootUnorderedAccessView};
    static constexpr size_t kGraphics[] = {slot::SetGraphicsRootConstantBufferView, slot::SetGraphicsRootShaderResourceView,
                                           slot::SetGraphicsRootUnorderedAccessView};
    Call<fn::SetRootView>(l, g ? kGraphics[kind - 3] : kCompute[kind - 3], i, address);
  }
  void Pred(void* resource, uint64_t offset, uint32_t op) { Call<fn::SetPredication>(l, slot::SetPredication, resource, offset, op); }
  void Clear(void* pso) { Call<fn::ClearState>(l, slot::ClearState, pso); }
  void Bundle() { Call<fn::ExecuteBundle>(l, slot::ExecuteBundle, &g_pso2); }
  // One command at most, and no count buffer. The signature is what these tests vary, since it
  // decides how the guard treats the call.
  void Indirect(SynthSignature* s) {
    Call<fn::ExecuteIndirect>(l, slot::ExecuteIndirect, static_cast<void*>(s), 1u, static_cast<void*>(&g_predicate),
                              uint64_t{0}, static_cast<void*>(nullptr), uint64_t{0});
  }
  void Begin() {
    Call<fn::BeginRenderPass>(l, slot::BeginRenderPass, 0u, static_cast<const d3d::RenderPassRenderTargetDesc*>(nullptr),
                              static_cast<const d3d::RenderPassDepthStencilDesc*>(nullptr), 0u);
  }
  void End() { Call<fn::EndRenderPass>(l, slot::EndRenderPass); }
  void Dispatch() { Call<void(__stdcall*)(SynthList*, UINT, UINT, UINT)>(l, slot::Dispatch, 1u, 1u, 1u); }
};

// What the module records into a game list: its own pipeline, heap, root signatures and arguments,
// predication off. It touches both sides so that both must come back.
void OwnedWork(SynthList* list) {
  // The values are chosen to differ from those the tests set as the game, so a binding left behind
  // after a restore shows. Going through Game sends these calls through the list's table, and so
  // through the detours, like the game's own.
  Game g{list};
  g.Pso(&g_owned_pso);
  g.Heaps({&g_resources2});
  g.Rs(false, &g_owned_rs);
  g.Consts(false, 0, {11, 12, 13, 14}, 0);
  g.Table(false, 1, 0x9990);
  g.View(false, 5, 2, 0x7770);
  // Graphics root state exists on direct lists; on a compute list these calls are left out. Offset
  // 63 is the last of the 64 constant values.
  if (list->type == d3d::kListDirect) {
    g.Rs(true, &g_owned_rs);
    g.Const(true, 3, 99, 63);
  }
  // Last on purpose: the exception test makes this call raise, by which time the bindings above
  // have been replaced.
  g.Dispatch();
}

// What the game can observe: a list whose epoch began without a pipeline has none to get back
// (the game must set one before it draws or dispatches), so whatever the owned work bound stays.
bool SameForTheGame(const Bindings& before, const Bindings& after) {
  Bindings seen = after;
  // Both pointers have to be null before the exception applies. They are blanked in the copy, and
  // the remaining bindings are still compared exactly.
  if (before.pipeline_state == nullptr && before.state_object == nullptr) {
    seen.pipeline_state = nullptr;
    seen.state_object = nullptr;
  }
  return seen == before;
}

struct ListDeleter {
  void operator()(SynthList* list) const {
    // A test may already have released the list, hence the check. Releasing does not free the
    // SynthList itself; its storage belongs to the test, so the delete is needed as well.
    if (list->refs > 0) ListRelease(list);  // the last reference: the runtime destroys the list
    delete list;
  }
};
using ListPtr = std::unique_ptr<SynthList, ListDeleter>;

// The result is live but has no record and no epoch yet. Tests that rely on that state use this
// function; the others use TrackedList. A table passed in has to outlive the list, which is why
// the tests that change one keep it static.
ListPtr NewList(uint32_t type = d3d::kListDirect, const SynthTable& table = SynthCmdTable<0>()) {
  ListPtr list(new SynthList());
  InitList(list.get(), table, type, &g_device);
  return list;
}

// A guarded list of implementation 0 in a complete recording epoch.
ListPtr TrackedList(uint32_t type = d3d::kListDirect, void* initial = nullptr) {
  ListPtr list = NewList(type);
  // Called for each new list, although the hooks go on an implementation's code once; for later
  // lists of implementation 0 the call registers the list with the hooks already in place.
  const uint64_t installed = InstallCommandListStateGuard(As(list.get()));
  EXPECT_EQ(StateGuardInstallStatus(installed), kStateGuardSuccess);
  // Has to follow the installation: a list that is registered but not yet reset has an incomplete
  // epoch and cannot be captured. A null initial starts the epoch without a pipeline.
  Game{list.get()}.Reset(initial);
  return list;
}

struct Snapshot {
  // Gives the snapshot its empty form, with tag 0, before any use. A snapshot that never took a
  // capture can then be passed to a restore, which answers kStateGuardNullArgument and does not
  // read garbage.
  Snapshot() { PrepareEmptySnapshot(&s); }
  StateGuardSnapshot s;
};

SynthSignature* MakeObservedSignature(std::vector<d3d::IndirectArgumentDesc> arguments) {
  SynthSignature* signature = nullptr;
  // Created through the device, so the observer attaches a description; the observer gets there
  // when a list of this device is guarded, so a TrackedList must exist first. NewSignature skips
  // the device and yields a signature without a description.
  EXPECT_EQ(CreateSignature(&g_device, arguments, &signature), S_OK);
  return signature;
}

// The numbers are root index, first value and value count; views use the first alone.
d3d::IndirectArgumentDesc Arg(uint32_t type, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
  d3d::IndirectArgumentDesc arg{};
  arg.type = type;
  arg.constant.root_parameter_index = a;
  arg.constant.dest_offset_in_32bit_values = b;
  arg.constant.num_32bit_values_to_set = c;
  return arg;
}

// ---- State sequences: capture, owned work, restore ---------------------------------------------------

struct Sequence {
  const char* name;
  uint32_t type;
  // Runs on a list that is already in a complete epoch, so a sequence holds the game's calls and
  // no Reset.
  std::function<void(Game&)> game;
  StateGuardStatus capture;  // what the capture answers
  uint32_t mutation;         // GetCommandListMutation after the failed capture
};

TEST(StateGuardSequences, BindingsComeBackOrTheCaptureRefuses) {
  // Names for the side argument of the Game calls, to keep the rows readable.
  const bool kG = true, kC = false;
  const Sequence sequences[] = {
      {"graphics list: pipeline, heaps, both root signatures, every argument kind, predication", d3d::kListDirect,
       [&](Game& g) {
         g.Pso(&g_pso1);
         g.Heaps({&g_resources1, &g_samplers1});
         g.Rs(kG, &g_rs1);
         g.Table(kG, 0, 0x1000);
         g.Consts(kG, 1, {1, 2, 3}, 0);
         g.View(kG, 3, 2, 0xA000);
         g.View(kG, 4, 3, 0xA100);
         g.View(kG, 5, 4, 0xA200);
         g.Rs(kC, &g_rs2);
         g.Table(kC, 0, 0x2000);
         g.Const(kC, 1, 7, 5);
         // 63 is the highest root parameter index the record holds; a row further down shows 64
         // being refused.
         g.View(kC, 5, 63, 0xB000);
         // Leaves predication on, so the capture has to switch it off for the owned work and the
         // restore has to bring back resource, offset and operation.
         g.Pred(&g_predicate, 16, 1);
       },
       kStateGuardSuccess, 0},
      {"compute list: root constants in runs", d3d::kListCompute,
       [&](Game& g) {
         g.Pso(&g_pso1);
         g.Heaps({&g_resources1});
         g.Rs(kC, &g_rs1);
         g.Consts(kC, 0, {1, 2, 3, 4}, 0);
         // Value 8 leaves a gap after values 0 to 3. The record must remember which values were
         // set, not just how far they reach.
         g.Const(kC, 0, 9, 8);
         g.Table(kC, 1, 0x3000);
       },
       kStateGuardSuccess, 0},
      {"heaps changed after a table was set", d3d::kListDirect,
       [&](Game& g) {
         g.Heaps({&g_resources1, &g_samplers1});
         g.Rs(kC, &g_rs1);
         g.Table(kC, 0, 0x4000);
         g.Const(kC, 1, 5, 0);
         g.View(kC, 3, 3, 0x4400);
         // The table at index 0 was set under the earlier heaps and the one at index 2 comes after
         // the change, while the constant and the view do not refer to a heap. The restore has to
         // reproduce what the list itself says is bound after such a change.
         g.Heaps({&g_samplers1, &g_resources2});
         g.Table(kC, 2, 0x4800);
       },
       kStateGuardSuccess, 0},
      {"the same heaps again keep the tables", d3d::kListDirect,
       [&](Game& g) {
         g.Heaps({&g_resources1});
         g.Rs(kG, &g_rs1);
         g.Table(kG, 0, 0x5000);
         // Binding an identical set must not count as a change, or the table at index 0 would be
         // lost from the record.
         g.Heaps({&g_resources1});
       },
       kStateGuardSuccess, 0},
      {"the same root signature again keeps the arguments", d3d::kListCompute,
       [&](Game& g) {
         g.Rs(kC, &g_rs1);
         g.Const(kC, 0, 3, 2);
         g.View(kC, 4, 1, 0x6000);
         g.Rs(kC, &g_rs1);
       },
       kStateGuardSuccess, 0},
      {"a different root signature clears the arguments", d3d::kListCompute,
       [&](Game& g) {
         g.Rs(kC, &g_rs1);
         g.Const(kC, 0, 3, 2);
         // The constant set under g_rs1 is gone from here on, so the view at index 5 is the one
         // argument to bring back. The row above shows the opposite for an identical signature.
         g.Rs(kC, &g_rs2);
         g.View(kC, 4, 5, 0x6100);
       },
       kStateGuardSuccess, 0},
      {"ClearState before the capture", d3d::kListDirect,
       [&](Game& g) {
         g.Pso(&g_pso1);
         g.Heaps({&g_resources1});
         g.Rs(kC, &g_rs1);
         g.Table(kC, 0, 0x7000);
         // Drops the heaps, root signature and table set before it and leaves g_pso2 as the
         // pipeline. The capture must see that and the graphics root signature set afterwards, and
         // nothing older.
         g.Clear(&g_pso2);
         g.Rs(kG, &g_rs2);
       },
       kStateGuardSuccess, 0},
      {"a state object through SetPipelineState1", d3d::kListCompute,
       [&](Game& g) {
         g.Pso(&g_pso1);
         // Replaces the pipeline state set just before. The record has to tell the two kinds
         // apart, because they are re-applied through different methods.
         g.Pso1(&g_so1);
         g.Rs(kC, &g_rs1);
       },
       kStateGuardSuccess, 0},
      {"a state-neutral ExecuteIndirect", d3d::kListDirect,
       [&](Game& g) {
         g.Rs(kG, &g_rs1);
         g.Const(kG, 0, 4, 0);
         g.Indirect(MakeObservedSignature({Arg(d3d::kArgVertexBufferView), Arg(d3d::kArgDraw)}));
       },
       kStateGuardSuccess, 0},
      {"a root-mutating ExecuteIndirect", d3d::kListCompute,
       [&](Game& g) {
         g.Rs(kC, &g_rs1);
         g.Consts(kC, 0, {5, 6, 7, 8}, 0);
         g.View(kC, 3, 1, 0xC000);
         // The constants argument covers values 1 and 2 of parameter 0 (offset 1, count 2), so
         // values 0 and 3 stay as the game set them. The view argument touches parameter 1. The
         // description tells the guard which arguments are affected, which is why this capture can
         // still succeed.
         g.Indirect(MakeObservedSignature(
             {Arg(d3d::kArgConstant, 0, 1, 2), Arg(d3d::kArgConstantBufferView, 1), Arg(d3d::kArgDispatch)}));
       },
       kStateGuardSuccess, 0},
      {"a render pass begun and ended", d3d::kListDirect,
       [&](Game& g) {
         g.Rs(kG, &g_rs1);
         g.Begin();
         g.End();
       },
       kStateGuardSuccess, 0},
      {"no heaps set at all", d3d::kListDirect, [&](Game& g) { g.Heaps({}); }, kStateGuardSuccess, 0},
      {"a heap that is not shader visible", d3d::kListDirect, [&](Game& g) { g.Heaps({&g_hidden}); },
       kStateGuardCaptureOverflow, 0},
      {"three heaps", d3d::kListDirect, [&](Game& g) { g.Heaps({&g_resources1, &g_samplers1, &g_resources2}); },
       kStateGuardCaptureOverflow, 0},
      {"two sampler heaps", d3d::kListDirect, [&](Game& g) { g.Heaps({&g_samplers1, &g_samplers2}); },
       kStateGuardCaptureOverflow, 0},
      {"a null heap", d3d::kListDirect, [&](Game& g) { g.Heaps({nullptr}); }, kStateGuardCaptureOverflow, 0},
      {"a root constant at offset 64", d3d::kListCompute,
       [&](Game& g) {
         g.Rs(kC, &g_rs1);
         // Values run from 0 to 63, so 64 is the first one outside. The next row crosses the same
         // limit by length: 64 values from offset 1 would end at 65.
         g.Const(kC, 0, 1, 64);
       },
       kStateGuardCaptureOverflow, 0},
      {"64 constants from offset 1", d3d::kListCompute,
       [&](Game& g) { g.Consts(kC, 0, std::vector<uint32_t>(64, 1), 1); }, kStateGuardCaptureOverflow, 0},
      {"root parameter index 64", d3d::kListDirect, [&](Game& g) { g.View(kG, 3, 64, 0x100); },
       kStateGuardCaptureOverflow, 0},
      {"SetPipelineState with a null pointer", d3d::kListDirect,
       [&](Game& g) {
         g.Pso(&g_pso1);
         // A null pipeline set explicitly is refused, in contrast to an epoch that began without
         // one, whose capture succeeds.
         g.Pso(nullptr);
       },
       kStateGuardMissingPipelineState, 0},
      {"ExecuteBundle", d3d::kListDirect, [&](Game& g) { g.Bundle(); }, kStateGuardUnsupportedMutation,
       kMutationExecuteBundle},
      {"ExecuteIndirect with an undescribed signature", d3d::kListDirect,
       [&](Game& g) { g.Indirect(NewSignature({Arg(d3d::kArgDraw)})); }, kStateGuardUnsupportedMutation,
       kMutationExecuteIndirectUnknownSignature},
      {"ExecuteIndirect with an unclassified signature", d3d::kListDirect,
       [&](Game& g) { g.Indirect(MakeObservedSignature({Arg(d3d::kArgDraw), Arg(d3d::kArgDraw)})); },
       kStateGuardUnsupportedMutation, kMutationExecuteIndirectUnknownSignature},
      {"a render pass still open", d3d::kListDirect, [&](Game& g) { g.Begin(); }, kStateGuardActiveRenderPass, 0},
      {"a render pass ended twice", d3d::kListDirect,
       [&](Game& g) {
         g.Begin();
         g.End();
         // This End has no open pass to close, so the record can no longer trust its view of the
         // sequence and the epoch is given up.
         g.End();
       },
       kStateGuardUnsupportedMutation, kMutationRenderPassSequence},
  };
  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    // A new list for each row: a refused capture can leave the epoch quarantined, which must not
    // reach the next row.
    ListPtr list = TrackedList(sequence.type);
    Game game{list.get()};
    sequence.game(game);
    // Taken from the list's own account before the capture, since a successful capture itself
    // changes the list by switching predication off.
    const Bindings before = list->bindings;
    Snapshot snapshot;
    const StateGuardStatus captured = CaptureCommandListState(As(list.get()), &snapshot.s);
    ASSERT_EQ(captured, sequence.capture) << StateGuardStatusName(captured);
    if (captured != kStateGuardSuccess) {
      // A refused capture leaves the snapshot empty, so cleanup code that runs afterwards finds
      // nothing to restore.
      EXPECT_EQ(snapshot.s.tag, 0u);
      EXPECT_EQ(GetCommandListMutation(list.get()), sequence.mutation);
      EXPECT_TRUE(list->bindings == before) << "a refused capture touched the list";
      continue;
    }
    EXPECT_EQ(list->bindings.predication_resource, nullptr) << "owned work must not be predicated";
    OwnedWork(list.get());
    // Makes sure the owned work disturbed something; otherwise the comparison after the restore
    // would prove nothing.
    ASSERT_FALSE(list->bindings == before);
    EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);
    EXPECT_TRUE(SameForTheGame(before, list->bindings)) << "before: " << Describe(before) << "\nafter:  " << Describe(list->bindings);
    // The restored record is the game's again: a second window works the same.
    Snapshot again;
    // The restore's calls and the owned work must not remain in the record as if the game had made
    // them, or this second capture would save the wrong state.
    ASSERT_EQ(CaptureCommandListState(As(list.get()), &again.s), kStateGuardSuccess);
    OwnedWork(list.get());
    EXPECT_EQ(RestoreCommandListState(&again.s), kStateGuardSuccess);
    EXPECT_TRUE(SameForTheGame(before, list->bindings));
  }
}

// Log entries of `method` from index `from` on.
std::vector<LogEntry> CallsSince(const SynthList* list, size_t from, uint32_t method) {
  std::vector<LogEntry> calls;
  // The position is an index into the log, not a pointer, so it stays valid while the log grows; a
  // position at the end gives an empty result.
  for (size_t i = from; i < list->log.size(); ++i) {
    if (list->log[i].method == method) calls.push_back(list->log[i]);
  }
  return calls;
}

TEST(StateGuardRestore, RootConstantRunsAreReappliedOneCallPerRun) {
  ListPtr list = TrackedList(d3d::kListCompute);
  Game g{list.get()};
  g.Rs(false, &g_rs1);
  // Sets values 0 to 3, and the next line sets value 8. The restore should therefore issue two
  // calls: count 4 at offset 0 and count 1 at offset 8. One call over the whole range would also
  // write values 4 to 7, which the game did not set.
  g.Consts(false, 2, {1, 2, 3, 4}, 0);
  g.Const(false, 2, 9, 8);
  Snapshot snapshot;
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
  // Taken after the capture, so that the calls counted below are the restore's alone.
  const size_t mark = list->log.size();
  ASSERT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);
  const std::vector<LogEntry> runs = CallsSince(list.get(), mark, slot::SetComputeRoot32BitConstants);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].a, 2u);  // index, count, offset
  EXPECT_EQ(runs[0].b, 4u);
  EXPECT_EQ(runs[0].c, 0u);
  EXPECT_EQ(runs[1].b, 1u);
  EXPECT_EQ(runs[1].c, 8u);
  // A compute list's restore sets no graphics state.
  EXPECT_TRUE(CallsSince(list.get(), mark, slot::SetGraphicsRootSignature).empty());
  EXPECT_TRUE(CallsSince(list.get(), mark, slot::SetGraphicsRoot32BitConstants).empty());
  // Setting the signature a second time could disturb arguments already re-applied, so exactly one
  // call is expected.
  EXPECT_EQ(CallsSince(list.get(), mark, slot::SetComputeRootSignature).size(), 1u);
}

TEST(StateGuardRestore, RunsOnceOnEveryPath) {
  ListPtr list = TrackedList();
  Game g{list.get()};
  g.Rs(false, &g_rs1);
  g.Const(false, 0, 1, 0);
  Snapshot snapshot;
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
  EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);
  // The log length is the proof that a repeated restore makes no call at all; a return value alone
  // would not show that.
  const size_t after_first = list->log.size();
  EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardAlreadyRestored);
  EXPECT_EQ(list->log.size(), after_first) << "a second restore touched the list";

  // Restore after the list's next Reset: stale, nothing touched.
  Snapshot before_reset;
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &before_reset.s), kStateGuardSuccess);
  // Opens a new epoch while the snapshot still belongs to the old one. Re-applying it would put
  // bindings of an earlier recording into the new one.
  g.Reset();
  const size_t after_reset = list->log.size();
  EXPECT_EQ(RestoreCommandListState(&before_reset.s), kStateGuardStaleSnapshot);
  EXPECT_EQ(list->log.size(), after_reset);
  // The refused restore used the snapshot up: a second attempt no longer reports it as stale but
  // as already restored.
  EXPECT_EQ(RestoreCommandListState(&before_reset.s), kStateGuardAlreadyRestored);

  // An empty snapshot, a null one, a null list.
  Snapshot empty;
  EXPECT_EQ(RestoreCommandListState(&empty.s), kStateGuardNullArgument);
  EXPECT_EQ(RestoreCommandListState(nullptr), kStateGuardNullArgument);
  EXPECT_EQ(CaptureCommandListState(nullptr, &empty.s), kStateGuardNullArgument);
  EXPECT_EQ(CaptureCommandListState(As(list.get()), nullptr), kStateGuardNullArgument);
}

TEST(StateGuardRestore, CaptureWhileCapturedIsRefusedAndReportsReentry) {
  ListPtr list = TrackedList();
  Snapshot first, second;
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &first.s), kStateGuardSuccess);
  // The first snapshot holds the game's state. A second capture at this point would save the owned
  // work's state as the game's, so it is refused.
  EXPECT_EQ(CaptureCommandListState(As(list.get()), &second.s), kStateGuardUnsupportedMutation);
  EXPECT_EQ(GetCommandListMutation(list.get()), kMutationGuardReentry);
  EXPECT_EQ(RestoreCommandListState(&first.s), kStateGuardSuccess);
  // Re-entry is a passing condition: the matching restore clears it, unlike the mutations that
  // keep the epoch quarantined until a Reset.
  EXPECT_EQ(GetCommandListMutation(list.get()), kMutationNone);
}

TEST(StateGuardRestore, EpochStartsOnlyAtTheProvenReset) {
  ListPtr list = NewList();
  Snapshot snapshot;
  // Three answers in order: not tracked without a record, incomplete with a record but no Reset,
  // and success once the epoch has been opened.
  EXPECT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardNotTracked);
  ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(list.get()))), kStateGuardSuccess);
  EXPECT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardIncompleteEpoch);
  Game{list.get()}.Reset(&g_pso1);
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
  EXPECT_EQ(snapshot.s.pipeline_kind, kPipelineStateObject);
  // The pipeline reached the record through the Reset argument, with no SetPipelineState call.
  EXPECT_EQ(snapshot.s.pipeline_state, &g_pso1);
  EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);
}

TEST(StateGuardRestore, MutationsInsideTheWindowQuarantineTheEpoch) {
  struct Window {
    const char* name;
    std::function<void(Game&)> inside;
    StateGuardStatus restore;
    uint32_t mutation;
  };
  // Each action runs between capture and restore, after the owned work. The restore status says
  // what happened in the window, and the mutation column is what the list reports afterwards;
  // ClearState has a status of its own and leaves the mutation at none.
  const Window windows[] = {
      {"ClearState", [](Game& g) { g.Clear(&g_pso2); }, kStateGuardPrivateClearState, kMutationNone},
      {"a root-mutating ExecuteIndirect",
       [](Game& g) { g.Indirect(MakeObservedSignature({Arg(d3d::kArgConstant, 0, 0, 1), Arg(d3d::kArgDispatch)})); },
       kStateGuardUnsupportedMutation, kMutationExecuteIndirectRootMutation},
      {"a render pass left open", [](Game& g) { g.Begin(); }, kStateGuardActiveRenderPass, kMutationRenderPassSequence},
  };
  for (const Window& window : windows) {
    SCOPED_TRACE(window.name);
    ListPtr list = TrackedList();
    Game g{list.get()};
    g.Pso(&g_pso1);
    g.Rs(false, &g_rs1);
    g.Const(false, 0, 42, 3);
    const Bindings before = list->bindings;
    Snapshot snapshot;
    ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
    OwnedWork(list.get());
    window.inside(g);
    EXPECT_EQ(RestoreCommandListState(&snapshot.s), window.restore);
    // With a render pass still open the restore refuses, so the bindings are not expected to
    // match. In the other rows it re-applies the state and still reports what went wrong.
    if (window.restore != kStateGuardActiveRenderPass) {
      EXPECT_TRUE(SameForTheGame(before, list->bindings)) << "the state is re-applied all the same";
    }
    EXPECT_EQ(GetCommandListMutation(list.get()), window.mutation);
    g.End();
    Snapshot next;
    EXPECT_EQ(CaptureCommandListState(As(list.get()), &next.s), kStateGuardUnsupportedMutation);
    g.Reset();
    EXPECT_EQ(CaptureCommandListState(As(list.get()), &next.s), kStateGuardSuccess) << "a Reset ends the quarantine";
    EXPECT_EQ(RestoreCommandListState(&next.s), kStateGuardSuccess);
  }
}

TEST(StateGuardRestore, AnExceptionInTheOwnedWorkRestoresOnceAndGoesOn) {
  // The cleanup of the evaluate interceptor's scope and the one of the Evaluate thunks.
  struct Exit {
    const char* name;
    // Both cleanups take a snapshot and a place for the status, so one test body can drive either
    // through the same signature.
    void (*restore)(StateGuardSnapshot* snapshot, StateGuardStatus* status);
  };
  const Exit exits[] = {
      {"restore scope", [](StateGuardSnapshot* s, StateGuardStatus* status) {
         StateRestoreScope scope{s, status};
         RestoreStateOnScopeExit(&scope);
       }},
      {"thunk's pending snapshot", [](StateGuardSnapshot* s, StateGuardStatus* status) { RestorePendingSnapshot(s, status); }},
  };
  for (const Exit& exit : exits) {
    SCOPED_TRACE(exit.name);
    ListPtr list = TrackedList();
    Game g{list.get()};
    g.Pso(&g_pso1);
    g.Heaps({&g_resources1, &g_samplers1});
    g.Rs(true, &g_rs1);
    g.Table(true, 0, 0x1234);
    g.Pred(&g_predicate, 8, 0);
    const Bindings before = list->bindings;
    Snapshot snapshot;
    ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
    // Carries what the two captureless callbacks need. The status starts at 99, outside the known
    // values, so reading kStateGuardSuccess later shows that the cleanup wrote it.
    struct Context {
      SynthList* list;
      StateGuardSnapshot* snapshot;
      StateGuardStatus status;
      const Exit* exit;
    } context{list.get(), &snapshot.s, 99, &exit};
    const size_t mark = list->log.size();
    SehFault fault;
    // Two layers: CallWithCleanup runs the cleanup while the exception passes through, and
    // GuardedInvoke stops it and reports it in fault. A false result means that the exception was
    // not swallowed on the way.
    const bool returned = GuardedInvoke(
        [&] {
          CallWithCleanup(
              [](void* c) {
                SynthList* l = static_cast<Context*>(c)->list;
                l->raise_on = slot::Dispatch;
                OwnedWork(l);  // raises at its Dispatch
              },
              [](void* c) {
                Context* k = static_cast<Context*>(c);
                // Disarms the list before restoring, so that the cleanup works on a list that
                // answers normally again.
                k->list->raise_on = -1;
                k->exit->restore(k->snapshot, &k->status);
              },
              &context);
        },
        &fault);
    EXPECT_FALSE(returned);
    EXPECT_EQ(fault.code, kSynthRaiseCode) << "the exception goes on to the caller";
    EXPECT_EQ(context.status, kStateGuardSuccess);
    EXPECT_TRUE(SameForTheGame(before, list->bindings)) << Describe(list->bindings);
    // OwnedWork makes no predication call and the mark lies after the capture's own, so this
    // single call must come from the restore.
    EXPECT_EQ(CallsSince(list.get(), mark, slot::SetPredication).size(), 1u) << "restored exactly once";
    // The expected value is preset because a snapshot that is not pending leaves the status as it
    // was.
    StateGuardStatus again = kStateGuardAlreadyRestored;
    RestorePendingSnapshot(&snapshot.s, &again);
    EXPECT_EQ(again, kStateGuardAlreadyRestored) << "a restored snapshot is not pending";
    EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardAlreadyRestored);
  }
}

TEST(StateGuardRestore, FaultsInCaptureAndRestoreAreReported) {
  {
    ListPtr list = TrackedList();
    // A capture switches predication off through the list's table, so raising there makes the
    // capture itself fault midway.
    list->raise_on = slot::SetPredication;
    Snapshot snapshot;
    EXPECT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardPrepareFault);
    EXPECT_EQ(snapshot.s.tag, 0u);
    EXPECT_EQ(GetCommandListMutation(list.get()), kMutationPrepareFault);
    list->raise_on = -1;
    // Disarming the list does not help: after a fault part way through, the record no longer
    // vouches for the list, and the epoch stays refused.
    EXPECT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardUnsupportedMutation);
  }
  {
    ListPtr list = TrackedList();
    Game g{list.get()};
    g.Pso(&g_pso1);
    g.Rs(false, &g_rs1);
    Snapshot snapshot;
    ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
    OwnedWork(list.get());
    // The game bound no heaps here, but the owned work did, and the restore makes its heap call
    // all the same. The fault therefore lands after the pipeline step and before the rest.
    list->raise_on = slot::SetDescriptorHeaps;
    EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardRestoreFault);
    list->raise_on = -1;
    EXPECT_EQ(list->bindings.pipeline_state, &g_pso1) << "the pipeline step ran before the fault";
    EXPECT_EQ(GetCommandListMutation(list.get()), kMutationRestoreFault);
    Snapshot next;
    EXPECT_EQ(CaptureCommandListState(As(list.get()), &next.s), kStateGuardUnsupportedMutation);
  }
}

// ---- Records and their lifetime ------------------------------------------------------------------------

TEST(StateGuardRecords, ADestroyedListIsForgottenAndItsStaleObserverRemovesNothing) {
  // A raw pointer and not a ListPtr, because the test destroys the list and then builds new ones
  // at the same address.
  SynthList* storage = new SynthList();
  InitList(storage, SynthCmdTable<0>(), d3d::kListDirect, &g_device);
  ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(storage))), kStateGuardSuccess);
  ASSERT_NE(FindStateGuardRecord(storage), nullptr);
  // The counters belong to the whole process, so the test compares differences and not absolute
  // values.
  StateGuardStats stats_before{};
  GetStateGuardStats(&stats_before);
  ListRelease(storage);  // the runtime destroys the list: its private data goes
  EXPECT_EQ(FindStateGuardRecord(storage), nullptr) << "the list's destruction removes its record";
  StateGuardStats stats{};
  GetStateGuardStats(&stats);
  EXPECT_EQ(stats.observer_removals, stats_before.observer_removals + 1);

  // The host reports the destruction before the runtime lets go of the list's private data.
  InitList(storage, SynthCmdTable<0>(), d3d::kListDirect, &g_device);
  ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(storage))), kStateGuardSuccess);
  // The serial tells two records for the same address apart, which the pointer cannot do.
  const uint64_t first_serial = FindStateGuardRecord(storage)->serial;
  ASSERT_EQ(storage->interfaces.size(), 1u);
  // The single interface in the list's private data is the observer, whose last release reports
  // the list's destruction. The extra reference taken next delays that release beyond the list's
  // own end.
  IUnknown* stale_observer = storage->interfaces.begin()->second;
  stale_observer->AddRef();  // still held when the next list arrives
  UntrackCommandList(As(storage));
  EXPECT_EQ(FindStateGuardRecord(storage), nullptr);
  ListRelease(storage);

  InitList(storage, SynthCmdTable<0>(), d3d::kListDirect, &g_device);  // a new list at the same address
  ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(storage))), kStateGuardSuccess);
  const StateGuardRecord* record = FindStateGuardRecord(storage);
  ASSERT_NE(record, nullptr);
  // A new registration at a reused address gets a higher serial, so whatever refers to the first
  // record can be recognised as old.
  EXPECT_GT(record->serial, first_serial);
  GetStateGuardStats(&stats_before);
  stale_observer->Release();  // the old observer's last release
  // The old observer knows the same list address as the new record. Removal therefore must not go
  // by the address alone, or a live list would lose its guard.
  EXPECT_EQ(FindStateGuardRecord(storage), record) << "the stale observer removed the new record";
  GetStateGuardStats(&stats);
  EXPECT_EQ(stats.observer_removals, stats_before.observer_removals);
  ListRelease(storage);
  EXPECT_EQ(FindStateGuardRecord(storage), nullptr);
  delete storage;
}

TEST(StateGuardRecords, EarlyRecordsStayInertUntilTheirResetAndArePromotedOnCapture) {
  // Early registration needs hooks already in place for the list's implementation; a list whose
  // implementation has no group is turned down.
  ListPtr guard_installed = TrackedList();  // the implementation's group is in place
  ListPtr list = NewList();
  StateGuardStats before{};
  GetStateGuardStats(&before);
  ASSERT_TRUE(TryEarlyRegisterCommandList(As(list.get())));
  StateGuardStats early{};
  GetStateGuardStats(&early);
  // Early records come out of a separate reserve, so lists that may never be captured do not use
  // up regular records.
  EXPECT_EQ(early.reserve_in_use, before.reserve_in_use + 1);
  EXPECT_TRUE(list->interfaces.empty()) << "early records have no observer";
  Snapshot snapshot;
  EXPECT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardIncompleteEpoch);
  Game{list.get()}.Reset();
  Game{list.get()}.Const(false, 0, 5, 0);
  // The capture moves the record from the reserve to the regular pool. The two counts below show
  // both halves: the reserve is back at its old level and the regular pool holds one more.
  ASSERT_EQ(CaptureCommandListState(As(list.get()), &snapshot.s), kStateGuardSuccess);
  StateGuardStats promoted{};
  GetStateGuardStats(&promoted);
  EXPECT_EQ(promoted.reserve_in_use, before.reserve_in_use);
  EXPECT_EQ(promoted.records_in_use, before.records_in_use + 1);
  EXPECT_EQ(list->interfaces.size(), 1u) << "a promoted record gets its observer";
  EXPECT_EQ(snapshot.s.compute.slots[0].kind, kRootArgumentConstants) << "the early record's recording is kept";
  EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);

  // An early record goes at submission unless a capture is active; other lists are not registered.
  ListPtr other = NewList();
  ASSERT_TRUE(TryEarlyRegisterCommandList(As(other.get())));
  // An early record has no observer to remove it when the list dies, so it has to be dropped
  // explicitly.
  DropEarlyStateGuardRecord(As(other.get()));
  EXPECT_EQ(FindStateGuardRecord(other.get()), nullptr);
  ListPtr copy_list = NewList(d3d::kListCopy);
  EXPECT_FALSE(TryEarlyRegisterCommandList(As(copy_list.get())));
  ListPtr aliased = NewList();
  // Makes the query for ID3D12GraphicsCommandList4 answer with a different object, which the
  // registration refuses.
  aliased->list4_answer = copy_list.get();
  EXPECT_FALSE(TryEarlyRegisterCommandList(As(aliased.get())));
}

TEST(StateGuardRecords, PoolsGrowIntoChunksAndTheIndexSurvivesRemovals) {
  ListPtr first = TrackedList();
  std::vector<ListPtr> lists;
  // 300 lists and the first make 301, more than the 256 static records. One chunk of 64 raises the
  // capacity to 320, which is enough.
  for (int i = 0; i < 300; ++i) {
    lists.push_back(NewList());
    ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(lists.back().get()))), kStateGuardSuccess) << i;
  }
  StateGuardStats stats{};
  GetStateGuardStats(&stats);
  EXPECT_GE(stats.records_in_use, 301u);
  EXPECT_GE(stats.capacity, 320u) << "a chunk of 64 was added beyond the 256 static records";
  EXPECT_EQ(stats.reserve_capacity, 64u);
  std::vector<uint64_t> serials;
  for (const ListPtr& list : lists) {
    const StateGuardRecord* record = FindStateGuardRecord(list.get());
    ASSERT_NE(record, nullptr);
    serials.push_back(record->serial);
  }
  // Destroys indices 0, 3 and so on up to 297, which is 100 lists. The gaps are spread out, so
  // lookups of the survivors have to cope with removed neighbours in the index.
  for (size_t i = 0; i < lists.size(); i += 3) lists[i].reset();  // destroyed
  for (size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i]) continue;
    // A registration of a tracked list finds its record through the index.
    ASSERT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(lists[i].get()))), kStateGuardSuccess);
    const StateGuardRecord* record = FindStateGuardRecord(lists[i].get());
    ASSERT_NE(record, nullptr);
    // An unchanged serial shows that the existing record was found. If a removal had broken the
    // lookup, the list would have been registered anew with a higher one.
    EXPECT_EQ(record->serial, serials[i]) << "list " << i << " was registered twice";
  }
  StateGuardStats after{};
  GetStateGuardStats(&after);
  EXPECT_EQ(after.records_in_use, stats.records_in_use - 100);
}

// ---- Hook groups ------------------------------------------------------------------------------------

TEST(StateGuardHookGroups, SharedCodeConflictsAndTheLimitOfFour) {
  ListPtr base = TrackedList();
  const uint32_t base_group = StateGuardInstallGroup(InstallCommandListStateGuard(As(base.get())));
  ASSERT_LT(base_group, kStateGuardHookGroups);

  // Shares SetPipelineState at the same entry: the method stays with the installed group.
  static SynthTable shared_same = MakeCmdTable<1>();
  // Copies one method's address from implementation 0 into the same slot, so two groups meet on
  // identical code used for the same purpose. The table is static because the list refers to it
  // and the hooks last as long as the process.
  shared_same.slots[slot::SetPipelineState] = SynthCmdTable<0>().slots[slot::SetPipelineState];
  ListPtr same = NewList(d3d::kListDirect, shared_same);
  const uint64_t same_result = InstallCommandListStateGuard(As(same.get()));
  ASSERT_EQ(StateGuardInstallStatus(same_result), kStateGuardSuccess);
  EXPECT_NE(StateGuardInstallGroup(same_result), base_group);
  Game{same.get()}.Reset();
  Game{same.get()}.Pso(&g_pso2);
  Game{same.get()}.Const(false, 1, 1, 1);
  Snapshot snapshot;
  ASSERT_EQ(CaptureCommandListState(As(same.get()), &snapshot.s), kStateGuardSuccess);
  EXPECT_EQ(snapshot.s.pipeline_state, &g_pso2) << "recorded through the other group's detour";
  EXPECT_EQ(snapshot.s.compute.slots[1].constants[1], 1u);
  EXPECT_EQ(RestoreCommandListState(&snapshot.s), kStateGuardSuccess);

  // Shares code at a different entry: refused, and the group it claimed is free again.
  static SynthTable shared_other = MakeCmdTable<2>();
  // Here the shared code sits in another method's slot: what is already hooked as the compute call
  // would also have to serve as the graphics call. One detour cannot record both, so the
  // installation is refused.
  shared_other.slots[slot::SetGraphicsRootSignature] = SynthCmdTable<0>().slots[slot::SetComputeRootSignature];
  ListPtr other = NewList(d3d::kListDirect, shared_other);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(other.get()))), kStateGuardHookTargetConflict);

  // A transaction that fails gives its group back and leaves the implementation genuine.
  ListPtr failing = NewList(d3d::kListDirect, SynthCmdTable<6>());
  // Arms a patch write failure inside the hook engine. The setting outlives the call, so it must
  // be switched off again before the installations that follow.
  qvn::hook::testing::FailPatchWriteAt(3, 5);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(failing.get()))), kStateGuardHookInstallFailed);
  qvn::hook::testing::FailPatchWriteAt(-1, 0);
  EXPECT_EQ(FindStateGuardRecord(failing.get()), nullptr);
  EXPECT_TRUE(TryEarlyRegisterCommandList(As(failing.get())) == false) << "no group matches it";

  ListPtr third = NewList(d3d::kListDirect, SynthCmdTable<3>());
  ListPtr fourth = NewList(d3d::kListDirect, SynthCmdTable<4>());
  ListPtr fifth = NewList(d3d::kListDirect, SynthCmdTable<5>());
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(third.get()))), kStateGuardSuccess);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(fourth.get()))), kStateGuardSuccess);
  // The groups are taken by implementation 0, the table that shares a method, and implementations
  // 3 and 4, which makes four. The count works out because the conflicting and the failed
  // installation gave theirs back.
  const uint64_t refused = InstallCommandListStateGuard(As(fifth.get()));
  EXPECT_EQ(StateGuardInstallStatus(refused), kStateGuardHookTargetConflict);
  // The marker for no group; it lies outside the valid range, so it must be ruled out before the
  // value is used as a group index.
  EXPECT_EQ(StateGuardInstallGroup(refused), 0xFFFFFFFFu);
  for (uint32_t g = 0; g < kStateGuardHookGroups; ++g) EXPECT_EQ(GetHookGroupState(g), kHookGroupInstalled);
  EXPECT_EQ(FindStateGuardRecord(fifth.get()), nullptr);
  // The guarded implementations still record after the refusals.
  Game{third.get()}.Reset();
  Snapshot third_snapshot;
  EXPECT_EQ(CaptureCommandListState(As(third.get()), &third_snapshot.s), kStateGuardSuccess);
  EXPECT_EQ(RestoreCommandListState(&third_snapshot.s), kStateGuardSuccess);
}

TEST(StateGuardHookGroups, InstallRefusesWhatItCannotGuard) {
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(nullptr)), kStateGuardNullArgument);
  ListPtr copy_list = NewList(d3d::kListCopy);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(copy_list.get()))), kStateGuardUnsupportedListType);
  ListPtr bundle = NewList(d3d::kListBundle);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(bundle.get()))), kStateGuardUnsupportedListType);
  ListPtr aliased = NewList();
  ListPtr other = NewList();
  aliased->list4_answer = other.get();  // ID3D12GraphicsCommandList4 is another object
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(aliased.get()))), kStateGuardHookTargetConflict);
  EXPECT_EQ(FindStateGuardRecord(aliased.get()), nullptr);
  // A method that is not executable code (here: data) refuses the install before a group is claimed.
  static uint8_t not_code[64];
  static SynthTable data_table = MakeCmdTable<0>();
  // One bad method among otherwise valid ones is enough to refuse the whole installation, so a
  // list is not left partly guarded.
  data_table.slots[slot::SetPredication] = not_code;
  ListPtr odd = NewList(d3d::kListDirect, data_table);
  EXPECT_EQ(StateGuardInstallStatus(InstallCommandListStateGuard(As(odd.get()))), kStateGuardHookInstallFailed);
  EXPECT_EQ(FindStateGuardRecord(odd.get()), nullptr);
}

TEST(StateGuardHookGroups, DetoursForwardTheGameCallsUnchanged) {
  ListPtr list = TrackedList();
  Game g{list.get()};
  const size_t mark = list->log.size();
  // Two values from offset 5 fill values 5 and 6, which is why constants[6] is expected to be 2
  // further down.
  g.Consts(true, 7, {1, 2}, 5);
  g.Pred(&g_predicate, 24, 1);
  g.View(false, 4, 9, 0xDEAD0);
  // Set just before a detoured call, so a recorder that disturbed the thread's last error would be
  // noticed on the next line.
  SetLastError(5150);
  g.Heaps({&g_resources1});
  EXPECT_EQ(GetLastError(), 5150u) << "the recorders keep the last-error value";
  ASSERT_EQ(list->log.size(), mark + 4);
  list->log.pop_back();
  EXPECT_EQ(list->log[mark].method, slot::SetGraphicsRoot32BitConstants);
  EXPECT_EQ(list->log[mark].a, 7u);
  EXPECT_EQ(list->log[mark].b, 2u);
  EXPECT_EQ(list->log[mark].c, 5u);
  EXPECT_EQ(list->bindings.graphics.arguments[7].constants[6], 2u);
  EXPECT_EQ(list->log[mark + 1].b, 24u);
  EXPECT_EQ(list->log[mark + 2].b, 0xDEAD0u);
  // A list without a record is forwarded and nothing is recorded.
  ListPtr untracked = NewList();
  // Implementation 0 is already hooked, so this call does pass through a detour. The log holds one
  // entry because the list was never reset.
  Game{untracked.get()}.Const(false, 0, 1, 0);
  EXPECT_EQ(untracked->log.size(), 1u);
  EXPECT_EQ(FindStateGuardRecord(untracked.get()), nullptr);
}

// ---- The command-signature observer -------------------------------------------------------------------

TEST(CommandSignatureObserver, DescribesSignaturesAndKeepsTheGenuineResults) {
  ListPtr list = TrackedList();  // installs the observer on the list's device
  EXPECT_EQ(InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&g_device)),
            SignatureObserverStatus::already_installed);
  EXPECT_EQ(InstallCommandSignatureObserver(nullptr), SignatureObserverStatus::invalid_argument);
  static uint8_t not_code[64];
  static SynthTable data_table = DeviceTable<0>();
  // Only this device's copy of the table is changed. The observer must reject an address that is
  // not executable before trying to patch it.
  data_table.slots[d3d::device_slot::CreateCommandSignature] = not_code;
  static SynthDevice odd{data_table.slots, 1, nullptr, 0};
  EXPECT_EQ(InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&odd)),
            SignatureObserverStatus::non_executable_target);

  // Clears the value first, so that the 4321 read below can only have been set during the
  // creation. The observer's own work after the genuine call must not replace it.
  SetLastError(0);
  SynthSignature* signature = nullptr;
  ASSERT_EQ(CreateSignature(&g_device, {Arg(d3d::kArgConstant, 2, 0, 3), Arg(d3d::kArgDispatch)}, &signature), S_OK);
  EXPECT_EQ(GetLastError(), 4321u) << "the genuine call's last-error value";
  CommandSignatureDescription description{};
  ASSERT_TRUE(ReadCommandSignatureDescription(signature, &description));
  EXPECT_EQ(description.signature_class, kSignatureRootMutating);
  EXPECT_EQ(description.pipeline, kSignatureCompute);
  ASSERT_EQ(description.mutation_count, 1u);
  EXPECT_EQ(description.mutations[0].root_index, 2u);
  EXPECT_EQ(description.mutations[0].value_count, 3u);

  // A failed creation attaches nothing and keeps its result and last error.
  SynthSignature* failed = nullptr;
  // The last argument makes the creation fail with that last-error value, so both the result and
  // the error can be followed through the detour.
  EXPECT_EQ(CreateSignature(&g_device, {Arg(d3d::kArgDraw)}, &failed, 0xBAD), E_INVALIDARG);
  EXPECT_EQ(GetLastError(), 0xBADu);
  EXPECT_EQ(failed, nullptr);

  // No description, a foreign one, one of the wrong size: unreadable, and the out block is empty.
  SynthSignature* plain = NewSignature({Arg(d3d::kArgDraw)});
  EXPECT_FALSE(ReadCommandSignatureDescription(plain, &description));
  EXPECT_EQ(description.signature_class, 0u);
  // A cleared block still carries the tag, so the tag in the out block does not show that the read
  // succeeded; the return value and the class do.
  EXPECT_EQ(description.tag, kCommandSignatureTag);
  // Tag and version are right, but four 32-bit values are far short of a whole description. The
  // size has to be checked too, or the rest would be read from data that was never stored.
  const uint32_t junk[4] = {kCommandSignatureTag, 2, 1, 0};
  SignatureSetPrivateData(plain, &kCommandSignatureDescriptionGuid, sizeof(junk), junk);
  EXPECT_FALSE(ReadCommandSignatureDescription(plain, &description));
}

TEST(CommandSignatureObserver, ANestedCreationThroughAnotherObservedImplementationAttachesOnce) {
  static SynthDevice inner{DeviceTable<2>().slots, 1, nullptr, 0};
  // The outer device creates through the inner one, so a single creation passes two observed
  // implementations.
  static SynthDevice outer{DeviceTable<1>().slots, 1, &inner, 0};
  const SignatureObserverStatus inner_status = InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&inner));
  const SignatureObserverStatus outer_status = InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&outer));
  // Either answer is fine: hooks last for the process, so another test may have observed these
  // implementations first.
  ASSERT_TRUE(inner_status == SignatureObserverStatus::installed ||
              inner_status == SignatureObserverStatus::already_installed);
  ASSERT_TRUE(outer_status == SignatureObserverStatus::installed ||
              outer_status == SignatureObserverStatus::already_installed);
  SynthSignature* signature = nullptr;
  const int inner_before = inner.creations;
  ASSERT_EQ(CreateSignature(&outer, {Arg(d3d::kArgVertexBufferView), Arg(d3d::kArgDraw)}, &signature), S_OK);
  EXPECT_EQ(inner.creations, inner_before + 3) << "the genuine inner implementation ran";
  // The inner creation finishes first and already has a signature in hand. If its detour attached
  // too, this count would be 2.
  EXPECT_EQ(signature->private_data_sets, 1) << "only the outer observer attaches";
  CommandSignatureDescription description{};
  ASSERT_TRUE(ReadCommandSignatureDescription(signature, &description));
  EXPECT_EQ(description.signature_class, kSignatureStateNeutral);
  EXPECT_EQ(description.pipeline, kSignatureGraphics);
}

TEST(CommandSignatureObserver, FourImplementationsAtMost) {
  // Five devices with five implementations, one more than can be observed. They are static because
  // the hooks outlive the test.
  static SynthDevice devices[] = {{DeviceTable<0>().slots, 1, nullptr, 0},
                                  {DeviceTable<1>().slots, 1, nullptr, 0},
                                  {DeviceTable<2>().slots, 1, nullptr, 0},
                                  {DeviceTable<3>().slots, 1, nullptr, 0},
                                  {DeviceTable<4>().slots, 1, nullptr, 0}};
  // A failed transaction frees its record (only this test uses implementation 3).
  qvn::hook::testing::FailPatchWriteAt(0, 5);
  // Must come before the loop, while implementation 3 is still unobserved; otherwise the answer
  // would be already_installed and no patch would be attempted.
  EXPECT_EQ(InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&devices[3])),
            SignatureObserverStatus::hook_install_failed);
  qvn::hook::testing::FailPatchWriteAt(-1, 0);
  for (int i = 0; i < 4; ++i) {
    const SignatureObserverStatus status = InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&devices[i]));
    // Implementations 0 to 2 may have been observed by other tests, so both answers are accepted
    // for them. For 3 it must be a fresh installation, which shows that the failed attempt did not
    // keep its place.
    if (i == 3) {
      EXPECT_EQ(status, SignatureObserverStatus::installed) << "the failed install left nothing behind";
    } else {
      EXPECT_TRUE(status == SignatureObserverStatus::installed || status == SignatureObserverStatus::already_installed) << i;
    }
  }
  // Observed implementations stay for the life of the process, so no place becomes free and the
  // fifth is refused.
  EXPECT_EQ(InstallCommandSignatureObserver(reinterpret_cast<ID3D12Device*>(&devices[4])),
            SignatureObserverStatus::capacity_exceeded);
}

}  // namespace
