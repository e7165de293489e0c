#include "intercept/d3d12/state_guard.h"

namespace qvn {

void StartRecordingEpoch(ID3D12GraphicsCommandList*, ID3D12PipelineState*) {}
void DropEarlyStateGuardRecord(ID3D12GraphicsCommandList*) {}
bool TryEarlyRegisterCommandList(ID3D12GraphicsCommandList*) { return false; }
void UntrackCommandList(ID3D12GraphicsCommandList*) {}

}  // namespace qvn
