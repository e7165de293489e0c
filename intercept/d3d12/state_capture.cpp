/*
 * Saves the bindings of a command list before the program records its own work into it, and puts
 * them back afterwards. CaptureCommandListState copies them from the state guard's record of the
 * list into a snapshot and turns predication off. RestoreCommandListState replays the snapshot
 * through the list's own methods. Between the two, capture_active marks the record as being inside
 * a capture window. The snapshot's epoch ties it to one recording of the list, and its
 * restore_state allows a single restore.
 */
#include "intercept/d3d12/state_capture.h"

#include <cstring>

#include "intercept/d3d12/state_guard_calls.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

namespace ls = d3d12::list_slot;

// The cast checks nothing, so the caller must pair each slot with the function type of the same
// method.
template <typename Fn>
Fn Method(void* list, size_t slot) {
  return reinterpret_cast<Fn>(d3d12::TableEntry(list, slot));
}

// Everything but the two blocks, which a filled snapshot always carries whole.
void EmptySnapshotHeader(StateGuardSnapshot* s) {
  PrepareEmptySnapshot(s);
  s->list_type = 0;
  s->epoch = 0;
  s->pipeline_kind = 0;
  s->pipeline_state = nullptr;
  s->state_object = nullptr;
  s->resource_heap = nullptr;
  s->sampler_heap = nullptr;
  s->predication_resource = nullptr;
  s->predication_offset = 0;
  s->predication_operation = 0;
  s->compute.root_signature = nullptr;
  s->graphics.root_signature = nullptr;
}

// The kind decides which one pointer may be set: none, the pipeline state or the state object. A
// record whose fields contradict its kind, or whose kind is unknown, is refused instead of being
// replayed.
bool PipelineFieldsConsistent(const StateGuardRecord& r) {
  switch (r.pipeline_kind) {
    case kPipelineNone: return r.pipeline_null != 0 && r.pipeline_state == nullptr && r.state_object == nullptr;
    case kPipelineStateObject: return r.pipeline_null == 0 && r.pipeline_state != nullptr && r.state_object == nullptr;
    case kPipelineStateObject1: return r.pipeline_null == 0 && r.pipeline_state == nullptr && r.state_object != nullptr;
    default: return false;
  }
}

void CopyBlock(const RootArgumentBlock& from, SnapshotRootBlock* to) {
  to->root_signature = from.root_signature;
  // The size is that of the destination, so both slot arrays must keep the same layout and length.
  std::memcpy(static_cast<void*>(to->slots), from.slots, sizeof(to->slots));
}

// Step 1 of the re-application: false when the pipeline could not be set.
bool ReapplyPipeline(const StateGuardSnapshot& s, void* list) {
  switch (s.pipeline_kind) {
    // There is no pipeline to put back, so this counts as success without a call.
    case kPipelineNone: return true;
    case kPipelineStateObject:
      return GuardedInvoke(
          [&] { Method<d3d12::fn::SetPipelineState>(list, ls::SetPipelineState)(list, s.pipeline_state); });
    case kPipelineStateObject1: {
      void* list4 = sgcall::Query(list, d3d12::kIidGraphicsCommandList4);
      if (list4 == nullptr) return false;
      bool applied = false;
      // The call goes through the table of `list`, which is known to have the SetPipelineState1
      // slot only when the query returns the same pointer. A different pointer counts as a
      // failure.
      if (list4 == list) {
        applied = GuardedInvoke(
            [&] { Method<d3d12::fn::SetPipelineState1>(list, ls::SetPipelineState1)(list, s.state_object); });
      }
      sgcall::Release(list4);  // also after a fault in the call
      return applied;
    }
    default: return false;
  }
}

// Steps 2 to 5; false when a call raised.
bool ReapplyBindings(const StateGuardSnapshot& s, void* list) {
  return GuardedInvoke([&] {
    // One SetDescriptorHeaps call replaces the whole set, so both heaps go in together, packed
    // from the front: with only a sampler heap, heaps[0] holds it and the count is 1. With
    // neither, the count is 0. The heaps come before the root arguments because descriptor tables
    // refer to the heaps currently set.
    void* heaps[2];
    uint32_t count = 0;
    if (s.resource_heap != nullptr) heaps[count++] = s.resource_heap;
    if (s.sampler_heap != nullptr) heaps[count++] = s.sampler_heap;
    Method<d3d12::fn::SetDescriptorHeaps>(list, ls::SetDescriptorHeaps)(list, count, count > 0 ? heaps : nullptr);
    ReapplyRootArguments(list, false, s.compute);
    // Only direct lists have their graphics block captured, so it is replayed for them alone.
    if (s.list_type == d3d12::kListDirect) ReapplyRootArguments(list, true, s.graphics);
    Method<d3d12::fn::SetPredication>(list, ls::SetPredication)(list, s.predication_resource, s.predication_offset,
                                                                 s.predication_operation);
  });
}

}  // namespace

// The root signature goes first, because setting a different one drops the arguments set before
// it. Faults are not caught here; ReapplyBindings makes its calls inside a guard.
void ReapplyRootArguments(void* list, bool graphics, const SnapshotRootBlock& block) {
  Method<d3d12::fn::SetRootSignature>(list, graphics ? ls::SetGraphicsRootSignature : ls::SetComputeRootSignature)(
      list, block.root_signature);
  const auto table = Method<d3d12::fn::SetRootDescriptorTable>(
      list, graphics ? ls::SetGraphicsRootDescriptorTable : ls::SetComputeRootDescriptorTable);
  const auto constants = Method<d3d12::fn::SetRoot32BitConstants>(
      list, graphics ? ls::SetGraphicsRoot32BitConstants : ls::SetComputeRoot32BitConstants);
  for (uint32_t i = 0; i < kRootArgumentSlotCount; ++i) {
    const RootArgumentSlot& slot = block.slots[i];
    switch (slot.kind) {
      case kRootArgumentDescriptorTable: table(list, i, slot.gpu_descriptor_handle); break;
      case kRootArgumentConstants: {
        // Sends each run of consecutive set bits as one call and skips values that were never set.
        // With bits 0 to 2 and 4 to 5 set, it sends three values at offset 0, then two at offset
        // 4.
        uint32_t v = 0;
        while (v < kRootConstantCapacity) {
          if ((slot.constants_set_mask >> v & 1) == 0) {
            ++v;
            continue;
          }
          uint32_t end = v;
          while (end < kRootConstantCapacity && (slot.constants_set_mask >> end & 1) != 0) ++end;
          constants(list, i, end - v, &slot.constants[v], v);
          v = end;
        }
        break;
      }
      case kRootArgumentCbv:
      case kRootArgumentSrv:
      case kRootArgumentUav: {
        // Both tables are indexed by the distance from kRootArgumentCbv, so their order must
        // follow that of the CBV, SRV and UAV kinds.
        static constexpr size_t kCompute[] = {ls::SetComputeRootConstantBufferView, ls::SetComputeRootShaderResourceView,
                                              ls::SetComputeRootUnorderedAccessView};
        static constexpr size_t kGraphics[] = {ls::SetGraphicsRootConstantBufferView,
                                               ls::SetGraphicsRootShaderResourceView,
                                               ls::SetGraphicsRootUnorderedAccessView};
        const size_t n = slot.kind - kRootArgumentCbv;
        Method<d3d12::fn::SetRootView>(list, graphics ? kGraphics[n] : kCompute[n])(list, i, slot.gpu_virtual_address);
        break;
      }
      default: break;
    }
  }
}

// The first check that fails decides the status, and the snapshot is filled only after all have
// passed.
StateGuardStatus CaptureCommandListState(ID3D12GraphicsCommandList* list, StateGuardSnapshot* snapshot) {
  if (list == nullptr || snapshot == nullptr) return kStateGuardNullArgument;
  EmptySnapshotHeader(snapshot);
  StateGuardRecord* r = FindStateGuardRecord(list);
  if (r == nullptr) return kStateGuardNotTracked;
  if (r->epoch_complete == 0) return kStateGuardIncompleteEpoch;
  // An early record is registered again before it is used. The returned record replaces `r`, and
  // null ends the capture.
  if (r->early != 0) {
    r = RegisterStateGuardRecord(list, false, nullptr, false);
    if (r == nullptr) return kStateGuardNotTracked;
  }
  // Captures do not nest: a second one is refused until the first window has been restored.
  if (r->capture_active != 0) return kStateGuardUnsupportedMutation;
  if (r->private_clear != 0) return kStateGuardPrivateClearState;
  if (r->unsupported != 0) return kStateGuardUnsupportedMutation;
  if (r->render_pass_active != 0) return kStateGuardActiveRenderPass;
  // Refuses when some binding is unknown, since the restore could not put it back. The graphics
  // block matters for direct lists alone.
  if (r->capture_overflow != 0 || r->heaps_known == 0 || r->compute.valid == 0 || r->predication_known == 0 ||
      (r->list_type == d3d12::kListDirect && r->graphics.valid == 0)) {
    return kStateGuardCaptureOverflow;
  }
  if (r->pipeline_known == 0 || !PipelineFieldsConsistent(*r)) return kStateGuardMissingPipelineState;

  struct Fill {
    StateGuardRecord* r;
    StateGuardSnapshot* s;
    void* list;
  } fill{r, snapshot, list};
  const bool filled = GuardedInvoke([&] {
    StateGuardSnapshot* s = fill.s;
    const StateGuardRecord* rec = fill.r;
    s->command_list = static_cast<ID3D12GraphicsCommandList*>(fill.list);
    s->list_type = rec->list_type;
    s->epoch = rec->epoch;
    s->pipeline_kind = rec->pipeline_kind;
    s->pipeline_state = rec->pipeline_state;
    s->state_object = rec->state_object;
    s->resource_heap = rec->resource_heap;
    s->sampler_heap = rec->sampler_heap;
    s->predication_resource = rec->predication_resource;
    s->predication_offset = rec->predication_offset;
    s->predication_operation = rec->predication_operation;
    CopyBlock(rec->compute, &s->compute);
    if (rec->list_type == d3d12::kListDirect) CopyBlock(rec->graphics, &s->graphics);
    s->restore_state.store(kSnapshotFresh);
    s->tag = kStateGuardSnapshotTag;
    // The owned work must not be predicated.
    Method<d3d12::fn::SetPredication>(fill.list, ls::SetPredication)(fill.list, nullptr, 0, 0);
  });
  if (!filled) {
    // The tag is written before the predication call, so a fault in that call would leave the
    // snapshot looking filled. Clearing it makes the restore functions turn it away.
    snapshot->tag = 0;
    MarkStateGuardUnsupported(r, kMutationPrepareFault);
    return kStateGuardPrepareFault;
  }
  r->capture_active = 1;
  return kStateGuardSuccess;
}

StateGuardStatus RestoreCommandListState(StateGuardSnapshot* snapshot) {
  if (snapshot == nullptr || snapshot->tag != kStateGuardSnapshotTag || snapshot->command_list == nullptr) {
    return kStateGuardNullArgument;
  }
  uint32_t fresh = kSnapshotFresh;
  // Only one caller can move the snapshot out of the fresh state. Every later exit stores done, so
  // a restore that failed cannot be tried again.
  if (!snapshot->restore_state.compare_exchange_strong(fresh, kSnapshotRestoring)) return kStateGuardAlreadyRestored;
  void* const list = snapshot->command_list;
  StateGuardRecord* r = FindStateGuardRecord(list);
  // A changed epoch means the saved bindings belong to an earlier recording. With a snapshot from
  // epoch 7 and a record at 8, nothing is replayed.
  if (r == nullptr || r->epoch_complete == 0 || r->epoch != snapshot->epoch) {
    snapshot->restore_state.store(kSnapshotDone);
    return kStateGuardStaleSnapshot;
  }
  // Capture refuses an active render pass, so this one began inside the window. The window is
  // closed without replaying anything, and the record is marked unsupported.
  if (r->render_pass_active != 0) {
    r->capture_active = 0;
    MarkStateGuardUnsupported(r, kMutationRenderPassSequence);
    snapshot->restore_state.store(kSnapshotDone);
    return kStateGuardActiveRenderPass;
  }
  const bool pipeline = ReapplyPipeline(*snapshot, list);
  // Run even when the pipeline could not be set, so that as much as possible is put back; joining
  // both calls with && would skip it.
  const bool bindings = ReapplyBindings(*snapshot, list);
  StateGuardStatus result = pipeline && bindings ? kStateGuardSuccess : kStateGuardRestoreFault;
  r->capture_active = 0;
  if (result == kStateGuardSuccess) {
    if (r->private_clear != 0) {
      // The window is over; the epoch stays unsupported until the next Reset.
      r->private_clear = 0;
      r->unsupported = 1;
      result = kStateGuardPrivateClearState;
    } else if (r->unsupported != 0) {
      // Capture requires this flag to be clear, so it was raised during the window. The bindings
      // were replayed, but the caller still gets the failure.
      result = kStateGuardUnsupportedMutation;
    } else {
      // Brings the record's pipeline fields back to the snapshot's, in the form
      // PipelineFieldsConsistent accepts at the next capture: pipeline_null is 1 exactly when the
      // kind is none.
      r->pipeline_known = 1;
      r->pipeline_null = snapshot->pipeline_kind == kPipelineNone ? 1 : 0;
      r->pipeline_kind = snapshot->pipeline_kind;
      r->pipeline_state = snapshot->pipeline_state;
      r->state_object = snapshot->state_object;
    }
  } else {
    MarkStateGuardUnsupported(r, kMutationRestoreFault);
  }
  snapshot->restore_state.store(kSnapshotDone);
  return result;
}

uint32_t GetCommandListMutation(const void* list) {
  const StateGuardRecord* r = FindStateGuardRecord(list);
  if (r == nullptr) return kMutationNone;
  // An open window with no recorded mutation reports re-entry, which explains the unsupported
  // status a nested capture gets. A mutation already recorded takes precedence.
  if (r->capture_active != 0 && r->first_mutation == kMutationNone) return kMutationGuardReentry;
  return r->first_mutation;
}

void RestoreStateOnScopeExit(StateRestoreScope* scope) {
  // A zero tag means there is no filled snapshot to restore, so the caller's status is left
  // untouched.
  if (scope == nullptr || scope->snapshot == nullptr || scope->snapshot->tag == 0) return;
  const StateGuardStatus status = RestoreCommandListState(scope->snapshot);
  if (scope->status != nullptr) *scope->status = status;
}

}  // namespace qvn
