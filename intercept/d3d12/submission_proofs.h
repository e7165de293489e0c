// The two proofs that feed submission tracking from the game's own Direct3D 12 calls, and the
// binding of tracked lists to the native lists behind the host's command lists.
//
//  - The post-submit proof: one detour on the process's ID3D12CommandQueue::ExecuteCommandLists
//    implementation (installed once, on the implementation of the first direct queue that asks;
//    a queue with another implementation is refused for the rest of the process). It counts every
//    submission of a tracked list, remembers the submitting queues and, while tickets or timeline
//    entries are pending, signals them around the genuine call under TrackedSubmissionLock.
//  - The Reset post-success proof: a detour on ID3D12GraphicsCommandList::Reset of up to four
//    command-list implementations; after every successful Reset the list's tracking entry is
//    retired and its recordings are proven reset.
//
// Hooks go on the implementations' code through the module's hook engine (never on the objects'
// tables), in one transaction over every other thread of the process, and are never removed. The
// genuine calls always run with the game's arguments and their results reach the game unchanged.
#pragma once

#include <windows.h>

#include <cstdint>

#include "intercept/canonical/host_objects.h"
#include "platform/host_addon_abi.h"

struct ID3D12CommandQueue;
struct ID3D12GraphicsCommandList;
struct ID3D12CommandAllocator;
struct ID3D12PipelineState;

namespace qvn {

// Table slots (IUnknown 0-2, ID3D12Object 3-6, ID3D12DeviceChild 7, then the interface's own).
inline constexpr size_t kExecuteCommandListsSlot = 10;
inline constexpr size_t kCommandListResetSlot = 10;  // after Close (9)

// ExecuteCommandListsProofHook states.
inline constexpr int32_t kProofNone = 0;
inline constexpr int32_t kProofInstalling = 1;
inline constexpr int32_t kProofInstalled = 2;
inline constexpr int32_t kProofRefused = -1;

bool InstallExecuteCommandListsProof(ID3D12CommandQueue* queue);
int32_t GetExecuteCommandListsProofState();
uint32_t GetFirstSubmissionStage();

using ResetProofCallback = void (*)(ID3D12GraphicsCommandList* list, ID3D12CommandAllocator* allocator,
                                    ID3D12PipelineState* initial_state);

enum ResetProofResult : uint32_t {
  kResetProofInstalled = 0,
  kResetProofAlreadyInstalled = 1,
  kResetProofInvalidArgument = 2,
  kResetProofNotExecutable = 3,
  kResetProofOtherCallback = 4,
  kResetProofRecordsFull = 5,
  kResetProofNoThreadList = 6,
  kResetProofBeginFailed = 7,
  kResetProofEnrolFailed = 8,
  kResetProofAttachFailed = 9,
  kResetProofCommitFailed = 10,
  kResetProofNoModule = 12,
};

struct ResetProofStats {
  uint32_t active_groups;
  uint32_t enrolled_threads;
  uint32_t last_win32_error;
  uint32_t already_installed_hits;
  uint32_t module_failures;
};

bool InstallCommandListResetProof(ID3D12GraphicsCommandList* list);
ResetProofResult InstallResetProofHook(ID3D12GraphicsCommandList* list, ResetProofCallback callback);
ResetProofStats GetResetProofStats();
// The callback of every Reset proof.
void OnCommandListResetSucceeded(ID3D12GraphicsCommandList* list, ID3D12CommandAllocator* allocator,
                                 ID3D12PipelineState* initial_state);
// The Reset proof of a list the host reported, with the install lines; false when it is not in
// force (the pin failed or the install did).
bool InstallResetProofWithLog(ID3D12GraphicsCommandList* list);

// Binds the thread's current command list to the native list behind `cmd_list` and makes sure
// the native list's Reset is proven (run by the host's dispatch and barrier events).
void BindTrackedListToNative(hostabi::command_list* cmd_list);


// Makes the tracker call into Direct3D 12 objects through guarded calls under
// SubmissionTrackingLock. Idempotent; run at module initialisation.
void InstallD3D12SubmissionPlatform();

namespace testing {
// The way to the genuine ExecuteCommandLists once the proof is installed (null before).
void* ExecuteCommandListsGenuineEntry();
}  // namespace testing

}  // namespace qvn
