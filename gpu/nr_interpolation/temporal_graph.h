// The temporal work graph of NR frame interpolation: `TemporalHelper`, a facade with a last-error
// text, owning one `TemporalGraph` per native feature owner with its compute pipelines (the four
// kernels of "neural-frame-interpolation", compiled at run time), textures, descriptor heaps and
// snapshots. On a full frame the depth is snapshotted, the motion accumulated and the residual
// (neural output minus prepared colour) captured; on a reuse frame the residual is reprojected
// along the accumulated motion and added to the current colour. Everything is recorded into the
// caller's Direct3D 12 command list; only the publication copy of a recording slot uses a list of
// its own, submitted after the game's list by the queue steps (nr_queue_steps.h).
//
// Direct mode (no recording slot claimed yet) keeps its history in the graph's own work textures;
// slot mode (once a slot was claimed) reads history through the slot's snapshot references, which
// become current only after their publication copy ran on a proven queue.
//
// No locks of its own: one owner's helper is used under GpuLock and, for the slot and snapshot
// bookkeeping done from the submission hooks, under SubmissionTrackingLock. Every call into a
// Direct3D 12 object is a guarded call. Windows only.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstddef>
#include <cstdint>

namespace qvn {

inline constexpr uint32_t kTemporalSnapshotCount = 50;
inline constexpr uint32_t kTemporalSourcePairCount = 16;
inline constexpr uint32_t kTemporalSlotCount = 16;
inline constexpr uint32_t kTemporalNoSlot = 16;
inline constexpr uint32_t kTemporalSetDescriptors = 19;  // 12 SRVs then 7 UAVs
inline constexpr uint32_t kTemporalHeapDescriptors = 38;  // one set per ping-pong direction
inline constexpr uint64_t kTemporalUnlimitedBudget = ~0ull;

inline constexpr HRESULT kTemporalPending = static_cast<HRESULT>(0x8000000A);
inline constexpr HRESULT kTemporalNotReady = static_cast<HRESULT>(0x80070015);
inline constexpr HRESULT kTemporalNotSupported = static_cast<HRESULT>(0x80070032);
inline constexpr HRESULT kTemporalPairsFull = static_cast<HRESULT>(0x80070008);

inline constexpr const char kTemporalSourceName[] = "neural-frame-interpolation";
inline constexpr const char kTemporalSourceFile[] = "neural-frame-interpolation.hlsl";
inline constexpr const char kTemporalShaderTarget[] = "cs_5_0";

// Snapshot kinds (and the publication kinds of PreparePublicationCopy).
inline constexpr uint8_t kTemporalMotionSnapshot = 0;
inline constexpr uint8_t kTemporalResidualSnapshot = 1;

struct TemporalInputContract {
  ID3D12Resource* color = nullptr;   // the codec's FP16 colour work texture
  ID3D12Resource* output = nullptr;  // the codec's FP16 output
  ID3D12Resource* motion = nullptr;  // the game's guides
  ID3D12Resource* depth = nullptr;
  float motion_scale_x = 1.0f;
  float motion_scale_y = 1.0f;
};

struct TemporalSnapshot {
  ID3D12Resource* textures[3];
  uint64_t bytes;
  uint32_t use_count;
  uint8_t kind;
};

struct TemporalSourcePair {
  ID3D12Resource* motion;  // held
  ID3D12Resource* depth;   // held
  ID3D12DescriptorHeap* heap;
};

struct TemporalRecordingSlot {
  TemporalSourcePair pair;
  TemporalSnapshot* residual;        // counted references
  TemporalSnapshot* motion_history;
  TemporalSnapshot* publication;
  ID3D12CommandAllocator* allocator;
  ID3D12GraphicsCommandList* list;
  D3D12_COMMAND_LIST_TYPE list_type;
  uint8_t busy;
  uint8_t executed;
  uint8_t adopted;
  uint8_t released;
  uint8_t reset_mark;
};

struct TemporalGraph {
  TemporalSnapshot snapshots[kTemporalSnapshotCount];
  TemporalSourcePair pairs[kTemporalSourcePairCount];
  uint32_t pair_count;
  TemporalRecordingSlot slots[kTemporalSlotCount];
  TemporalSnapshot* current_residual;  // counted references (slot mode)
  TemporalSnapshot* motion_history;
  uint32_t current_slot;
  uint64_t budget;
  uint8_t slot_mode;
  ID3D12Device* device;  // held
  ID3D12Resource* color;
  ID3D12Resource* output;
  ID3D12Resource* motion[2];    // R32G32_FLOAT accumulated motion, motion size
  ID3D12Resource* validity[2];  // R32_FLOAT
  ID3D12Resource* depth_snapshot;
  ID3D12Resource* residual_snapshot;
  ID3D12Resource* color_snapshot;
  ID3D12Resource* history_depth;
  ID3D12RootSignature* root_signature;
  ID3D12PipelineState* pipelines[4];
  uint32_t work_size[2];
  uint32_t motion_size[2];
  uint32_t depth_size[2];
  UINT descriptor_increment;
  DXGI_FORMAT motion_srv_format;
  DXGI_FORMAT depth_srv_format;
  uint32_t ping_pong;
  uint32_t capture_source;
  uint64_t used_bytes;
  uint8_t previous_motion_valid;
  uint8_t history_valid;
  uint8_t capture_recorded;
  float capture_scale[2];
  ID3D12GraphicsCommandList* capture_list;  // no reference
};

bool TemporalDepthSrvFormat(DXGI_FORMAT format, DXGI_FORMAT* srv_format);
bool TemporalMotionSrvFormat(DXGI_FORMAT format, DXGI_FORMAT* srv_format);
// Whether `resource` belongs to `device`; the reason ("%s expected=%p actual=%p ...") into the
// text when one is given.
bool CheckTemporalDeviceIdentity(ID3D12Device* device, ID3D12Resource* resource, char* text, size_t capacity);
// The contract checks in order; the rejection ("temporal source rejected: ...") into the text.
bool ValidateTemporalContract(ID3D12Device* device, const TemporalInputContract& contract, char* text,
                              size_t capacity);

// The operations are virtual so that the driver's tests can stand a scripted helper in for the
// graph (the driver and the queue steps reach a helper only through them); the module's own
// helper is this class.
class TemporalHelper {
 public:
  static constexpr size_t kTextSize = 512;

  TemporalHelper();
  virtual ~TemporalHelper();  // TemporalGraph::ReleaseAll; only the fenced teardown destroys a helper
  TemporalHelper(const TemporalHelper&) = delete;
  TemporalHelper& operator=(const TemporalHelper&) = delete;

  virtual HRESULT Ensure(ID3D12Device* device, const TemporalInputContract& contract, uint64_t budget);
  virtual HRESULT BeginRecordingSlot(uint32_t slot);
  virtual HRESULT PreparePublicationCopy(uint32_t slot, uint8_t kind, D3D12_COMMAND_LIST_TYPE list_type,
                                         uint64_t budget);
  virtual HRESULT RecordFrameCapture(ID3D12GraphicsCommandList* list, const TemporalInputContract& contract,
                                     bool reset_history);
  virtual HRESULT RecordResidualCapture(ID3D12GraphicsCommandList* list, const TemporalInputContract& contract);
  virtual HRESULT RecordReprojection(ID3D12GraphicsCommandList* list, const TemporalInputContract& contract);
  virtual void RetireRecordingSlot(uint32_t slot);
  virtual void ReleasePublicationSnapshot(uint32_t slot);
  virtual void ResetHistory();
  virtual ID3D12Resource* GetAccumulatedMotion() const;
  virtual uint64_t GetUsedBytes() const;
  virtual bool HasHistory() const;

  virtual HRESULT ExecutePublicationCopy(uint32_t slot, ID3D12CommandQueue* queue);
  virtual HRESULT AdoptPublishedSnapshot(uint32_t slot);

  const char* last_error() const { return text_; }
  const TemporalGraph* graph() const { return graph_; }

 protected:
  // Writes "<stage> (0x<hr>)" into the last-error text and returns hr.
  HRESULT Done(const char* stage, HRESULT hr);

 private:
  bool AllocateGraph();

  TemporalGraph* graph_ = nullptr;
  char text_[kTextSize];
};

// The free function forms the queue steps call.
HRESULT ExecutePublicationCopy(TemporalHelper* helper, uint32_t slot, ID3D12CommandQueue* queue);
HRESULT AdoptPublishedSnapshot(TemporalHelper* helper, uint32_t slot);

}  // namespace qvn
