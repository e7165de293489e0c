// The command-list state guard's entry points that submission tracking and the host's
// command-list events call. Until the state guard's records and method hooks are in place they
// keep no records: nothing is registered early, and the epoch and untracking calls do nothing.
#pragma once

struct ID3D12GraphicsCommandList;
struct ID3D12PipelineState;

namespace qvn {

void StartRecordingEpoch(ID3D12GraphicsCommandList* list, ID3D12PipelineState* initial_state);
void DropEarlyStateGuardRecord(ID3D12GraphicsCommandList* list);
bool TryEarlyRegisterCommandList(ID3D12GraphicsCommandList* list);
void UntrackCommandList(ID3D12GraphicsCommandList* list);

}  // namespace qvn
