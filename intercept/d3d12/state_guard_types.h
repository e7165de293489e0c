// The command-list state guard's records, the snapshot a capture fills and the status and
// mutation values with their names. Platform-neutral: the NGX entry thunks reserve a snapshot on
// their stacks from this header alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct ID3D12GraphicsCommandList;

namespace qvn {

constexpr uint32_t kStateGuardSnapshotTag = 0x47534351;  // "QCSG" in memory order
constexpr uint32_t kRootArgumentSlotCount = 64;
constexpr uint32_t kRootConstantCapacity = 64;

enum RootArgumentKind : uint8_t {
  kRootArgumentUnset = 0,
  kRootArgumentDescriptorTable = 1,
  kRootArgumentConstants = 2,
  kRootArgumentCbv = 3,
  kRootArgumentSrv = 4,
  kRootArgumentUav = 5,
};

// One root parameter as last set. A cleared slot has kind, handle, address and mask 0; constant
// values count only where their mask bit is set.
struct RootArgumentSlot {
  uint8_t kind;
  uint64_t gpu_descriptor_handle;  // kind 1
  uint64_t gpu_virtual_address;    // kinds 3 to 5
  uint64_t constants_set_mask;     // bit i: constants[i] is set
  uint32_t constants[kRootConstantCapacity];
};
static_assert(sizeof(RootArgumentSlot) == 288);

struct RootArgumentBlock {
  uint8_t valid;
  void* root_signature;  // no reference
  RootArgumentSlot slots[kRootArgumentSlotCount];
};

enum PipelineKind : uint8_t { kPipelineNone = 0, kPipelineStateObject = 1, kPipelineStateObject1 = 2 };

// StateMutationKind.
enum StateMutationKind : uint32_t {
  kMutationNone = 0,
  kMutationExecuteBundle = 1,
  kMutationExecuteIndirect = 2,
  kMutationExecuteIndirectUnknownSignature = 3,
  kMutationExecuteIndirectRootMutation = 4,
  kMutationRenderPassSequence = 5,
  kMutationGuardReentry = 6,
  kMutationPrepareFault = 7,
  kMutationRestoreFault = 8,
};

// What the guard knows of one command list. The key is read and written atomically; the other
// fields belong to the thread that records the list.
struct StateGuardRecord {
  uint64_t list_key;  // 0 = free
  uint8_t early;
  uint64_t serial;
  uint8_t epoch_complete;
  uint8_t unsupported;
  uint32_t first_mutation;
  uint8_t capture_overflow;
  uint8_t heaps_known;
  uint8_t pipeline_known;
  uint8_t pipeline_null;
  uint8_t predication_known;
  uint8_t render_pass_active;
  uint8_t capture_active;
  uint8_t private_clear;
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
  RootArgumentBlock compute;
  RootArgumentBlock graphics;
};

// A snapshot's copy of one block.
struct SnapshotRootBlock {
  void* root_signature;
  RootArgumentSlot slots[kRootArgumentSlotCount];
};

enum StateGuardRestoreState : uint32_t { kSnapshotFresh = 0, kSnapshotRestoring = 1, kSnapshotDone = 2 };

// Owned by the caller, on its stack. Empty when the tag is 0: then nothing else in it is read, so
// making one empty needs only the tag and the restore state (PrepareEmptySnapshot).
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
  SnapshotRootBlock compute;
  SnapshotRootBlock graphics;  // direct lists only
  std::atomic<uint32_t> restore_state;
};

inline void PrepareEmptySnapshot(StateGuardSnapshot* snapshot) {
  snapshot->tag = 0;
  snapshot->command_list = nullptr;
  snapshot->restore_state.store(kSnapshotFresh, std::memory_order_relaxed);
}

using StateGuardStatus = uint32_t;
enum : StateGuardStatus {
  kStateGuardSuccess = 0,
  kStateGuardNullArgument = 1,
  kStateGuardUnsupportedListType = 2,
  kStateGuardHookInstallFailed = 3,
  kStateGuardHookTargetConflict = 4,
  kStateGuardNotTracked = 5,
  kStateGuardIncompleteEpoch = 6,
  kStateGuardUnsupportedMutation = 7,
  kStateGuardCaptureOverflow = 8,
  kStateGuardMissingPipelineState = 9,
  kStateGuardMissingComputeRootSignature = 10,
  kStateGuardActiveRenderPass = 11,
  kStateGuardPrivateClearState = 12,
  kStateGuardStaleSnapshot = 13,
  kStateGuardAlreadyRestored = 14,
  kStateGuardPrepareFault = 15,
  kStateGuardRestoreFault = 16,
};

// Names of the two enumerations ("unknown" for any other value).
const char* StateGuardStatusName(StateGuardStatus status);
const char* StateMutationName(uint32_t mutation);

}  // namespace qvn
