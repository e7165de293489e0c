// The feature-18 graph of the neural frame on the resolved output: its sizing against the live
// graph of the native record, the codec and the owned parameters of one frame, and its creation
// when the record has none (the first neural evaluation then waits for the next frame). A graph is
// never resized in place: a changed contract asks for a fenced rebuild and leaves the frame native.
// Windows only; runs on the game's recording thread under GpuLock.
#pragma once

#include <cstdint>

struct ID3D12Device;
struct ID3D12GraphicsCommandList;

namespace qvn {

class Fp16Codec;
struct EvaluateCall;
struct NativeFeatureRecord;
struct NativeEvaluateCapture;

struct StandaloneFrame {
  const EvaluateCall* call;
  NativeFeatureRecord* record;
  NativeEvaluateCapture* capture;  // the frame's own copy
  ID3D12GraphicsCommandList* list;  // the innermost native list
  bool render_resolution_mode;
  // A device reference the frame holds until it gives it back (the frame's exit gives back one
  // still held).
  ID3D12Device* held_device;
  // Filled by PrepareStandaloneGraph.
  ID3D12Device* device;  // the list's device (no reference)
  Fp16Codec* codec;
  uint32_t configured_percent;
  uint32_t work_percent;
  uint32_t work_width, work_height;
  bool guide_changed;
};

// Gives back the held device reference, when there is one.
void ReleaseHeldDevice(StandaloneFrame* frame);

// Sizing, the contract check, the codec and the parameters. True when the frame may go on: with
// a live graph to the evaluation, without one to CreateStandaloneGraph. False: no neural work
// this frame (the record may have been disabled, a rebuild requested or the percent reverted).
bool PrepareStandaloneGraph(StandaloneFrame* frame);

// Creates the graph of a record that has none (after PrepareStandaloneGraph returned true).
void CreateStandaloneGraph(StandaloneFrame* frame);

}  // namespace qvn
