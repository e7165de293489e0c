// The command-list state guard: one StateGuardRecord per tracked Direct3D 12 command list, kept
// up to date by detours on the 23 state-setting methods of each command-list implementation (a
// hook group per implementation, at most four, installed on the implementations' code through the
// module's hook engine and never removed). A record is trustworthy from the start of a recording
// epoch (a proven Reset) until the game does something whose effect cannot be followed; the
// capture and restore (state_capture.h) turn it into a snapshot and back.
//
// Records live in 320 static records (256 normal, 64 reserve for early registration) and up to
// 124 heap chunks of 64, found without a lock through per-thread caches, bin counters and a scan;
// an open-addressing index under StateGuardTableLock keeps registration and removal exact. A
// StateLifetimeObserver attached to the list as private data removes the record when the list is
// destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "intercept/d3d12/state_guard_types.h"

struct ID3D12GraphicsCommandList;
struct ID3D12PipelineState;

namespace qvn {

constexpr uint32_t kStateGuardStaticRecords = 320;
constexpr uint32_t kStateGuardNormalStaticRecords = 256;
constexpr uint32_t kStateGuardReserveRecords = 64;
constexpr uint32_t kStateGuardChunkRecords = 64;
constexpr uint32_t kStateGuardMaxChunks = 124;
constexpr uint32_t kStateGuardIndexSlots = 16384;
constexpr uint32_t kStateGuardBins = 4096;
constexpr uint32_t kStateGuardHookGroups = 4;
constexpr uint32_t kStateGuardTargets = 23;

// Target indices of a hook group (the last three are ID3D12GraphicsCommandList4 methods).
enum StateGuardTarget : uint32_t {
  kTargetClearState = 0,
  kTargetSetPipelineState,
  kTargetExecuteBundle,
  kTargetSetDescriptorHeaps,
  kTargetSetComputeRootSignature,
  kTargetSetGraphicsRootSignature,
  kTargetSetComputeRootDescriptorTable,
  kTargetSetGraphicsRootDescriptorTable,
  kTargetSetComputeRoot32BitConstant,
  kTargetSetGraphicsRoot32BitConstant,
  kTargetSetComputeRoot32BitConstants,
  kTargetSetGraphicsRoot32BitConstants,
  kTargetSetComputeRootConstantBufferView,
  kTargetSetGraphicsRootConstantBufferView,
  kTargetSetComputeRootShaderResourceView,
  kTargetSetGraphicsRootShaderResourceView,
  kTargetSetComputeRootUnorderedAccessView,
  kTargetSetGraphicsRootUnorderedAccessView,
  kTargetExecuteIndirect,
  kTargetSetPredication,
  kTargetBeginRenderPass,
  kTargetEndRenderPass,
  kTargetSetPipelineState1,
};
// The interface-table entry of each target.
extern const size_t kStateGuardTargetSlots[kStateGuardTargets];

// {5D542F82-7FD5-4D0D-8F6A-9644373A7125}: the StateLifetimeObserver's private-data identifier.
extern const uint8_t kStateLifetimeObserverGuid[16];

enum HookGroupState : uint32_t { kHookGroupFree = 0, kHookGroupInstalling = 1, kHookGroupInstalled = 2 };

struct StateGuardStats {
  uint32_t records_in_use;
  uint32_t capacity;
  uint32_t reserve_in_use;
  uint32_t reserve_capacity;
  uint64_t registrations;
  uint64_t removals;
  uint64_t observer_removals;
  uint64_t observer_attach_failures;
};

// Lock-free lookup; null when the list has no record.
StateGuardRecord* FindStateGuardRecord(const void* list);
// Registration (see the record lifecycle in the .cpp); null when no record could be had.
StateGuardRecord* RegisterStateGuardRecord(ID3D12GraphicsCommandList* list, bool apply_initial_state,
                                           ID3D12PipelineState* initial_state, bool early);
// Removes the list's record; with a serial only when the record still has that serial.
void RemoveStateGuardRecord(const void* list, const uint64_t* serial);
void UntrackCommandList(ID3D12GraphicsCommandList* list);
void DropEarlyStateGuardRecord(ID3D12GraphicsCommandList* list);
bool TryEarlyRegisterCommandList(ID3D12GraphicsCommandList* list);
bool StartRecordingEpoch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* initial_state);
// The slot to record into: null without a record or a complete epoch; an index of 64 or more sets
// capture overflow. `graphics` picks the graphics block.
RootArgumentSlot* GetRootArgumentSlot(const void* list, bool graphics, uint32_t root_index);

// Group index in the high half (0xFFFFFFFF on failure), StateGuardStatus in the low half.
uint64_t InstallCommandListStateGuard(ID3D12GraphicsCommandList* list);
inline uint32_t StateGuardInstallGroup(uint64_t result) { return static_cast<uint32_t>(result >> 32); }
inline StateGuardStatus StateGuardInstallStatus(uint64_t result) { return static_cast<uint32_t>(result); }
// Whether the installed group matches a list's table (and its List4 table, or none).
bool HookGroupMatchesVtable(uint32_t group, void* const* list_table, void* const* list4_table);
uint32_t GetHookGroupState(uint32_t group);

// The post-Reset state of a record with initial pipeline state `initial_state` (may be null).
void ApplyPostResetState(StateGuardRecord* record, void* initial_state);
// Marks the epoch unsupported, keeping the first mutation recorded.
void MarkStateGuardUnsupported(StateGuardRecord* record, uint32_t mutation);
// Takes a new recording-epoch number.
uint64_t NextRecordingEpoch();
// The list's current recording epoch (numbers are never given twice), 0 when the list has no
// record or no complete epoch. Lock-free.
uint64_t CurrentRecordingEpoch(const void* list);

void GetStateGuardStats(StateGuardStats* out);

}  // namespace qvn
