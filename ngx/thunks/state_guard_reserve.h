// The command-list state snapshot the Evaluate thunks reserve on their stacks, laid out as the
// state guard's capture fills it, and the status values the thunks test and log. The capture and
// restore themselves belong to the command-list state guard; until it is part of the module no
// code fills a snapshot, so RestoreCommandListState is only reached for a snapshot someone
// tagged, and reports that it cannot re-apply it. Platform-neutral.
#pragma once

#include <atomic>
#include <cstdint>

struct ID3D12GraphicsCommandList;

namespace qvn {

constexpr uint32_t kStateGuardSnapshotTag = 0x47534351;  // "QCSG" in memory order
constexpr uint32_t kRootArgumentSlotCount = 64;

struct RootArgumentSlot {
  uint8_t kind;  // 0 unset, 1 descriptor table, 2 32-bit constants, 3 CBV, 4 SRV, 5 UAV
  uint64_t gpu_descriptor_handle;
  uint64_t gpu_virtual_address;
  uint64_t constants_set_mask;
  uint32_t constants[64];
};

struct StateGuardRootBlock {
  void* root_signature;
  RootArgumentSlot slots[kRootArgumentSlotCount];
};

enum StateGuardRestoreState : uint32_t { kSnapshotFresh = 0, kSnapshotRestoring = 1, kSnapshotDone = 2 };

struct StateGuardSnapshot {
  uint32_t tag;  // kStateGuardSnapshotTag when filled, 0 when empty
  ID3D12GraphicsCommandList* command_list;
  uint32_t list_type;
  uint64_t epoch;
  uint8_t pipeline_kind;
  void* pipeline_state;
  void* state_object;
  void* resource_heap;
  void* sampler_heap;
  void* predication_resource;
  uint64_t predication_offset;
  uint32_t predication_operation;
  StateGuardRootBlock compute;
  StateGuardRootBlock graphics;
  std::atomic<uint32_t> restore_state;
};

using StateGuardStatus = uint32_t;
constexpr StateGuardStatus kStateGuardSuccess = 0;
constexpr StateGuardStatus kStateGuardAlreadyRestored = 14;
constexpr StateGuardStatus kStateGuardRestoreFault = 16;

// The names of the status values ("unknown" for any other).
const char* StateGuardStatusName(StateGuardStatus status);

// One-shot restore of a filled snapshot.
StateGuardStatus RestoreCommandListState(StateGuardSnapshot* snapshot);

}  // namespace qvn
