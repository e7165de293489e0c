// Direct3D 12 declarations the cross compiler's own d3d12.h lacks (it stops at
// ID3D12GraphicsCommandList): the later command-list methods the state guard detours and calls,
// the render-pass structures, state objects and the newer indirect argument types. Written from
// the public interface order; the table slots count IUnknown (0-2), ID3D12Object (3-6),
// ID3D12DeviceChild (7), ID3D12CommandList (8), then each derived interface's methods in their
// declaration order. Everything is in namespace qvn::d3d12 under names of our own, so this header
// also builds beside a complete d3d12.h (the tests compare it with one).
//
// Objects are passed as untyped pointers: the methods are called through table entries, and the
// structures travel by pointer only.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// COM methods on 32-bit x86 remove their own arguments from the stack, which the caller must know.
// On 64-bit Windows the keyword has no effect, and elsewhere the macro is empty so that the
// function types still compile.
#define QVN_COM_CALL __stdcall
#else
#define QVN_COM_CALL
#endif

namespace qvn::d3d12 {

// ---- Interface ids ----------------------------------------------------------------------------
// The one home of the interface ids the module asks for; InterfaceId is the Windows GUID layout
// (intercept's ComGuid is the same type).

struct InterfaceId {
  // The first three fields are integers in the machine's byte order, while data4 is kept byte by
  // byte. In little-endian memory kIidDevice therefore begins F1 19 98 18, but its last eight
  // bytes read BE 54 18 and so on, as written.
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
// 4 + 2 + 2 + 8 bytes leave no padding, so a pointer to this type can be passed where a COM method
// expects a GUID.
static_assert(sizeof(InterfaceId) == 16);

// Compares field by field because memcmp cannot run in a constant expression; this form works both
// at compile time and on ids received at run time.
constexpr bool operator==(const InterfaceId& a, const InterfaceId& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

// COM requires an object to return the same pointer whenever it is queried for this id, so
// identity is compared on that pointer and not on pointers to other interfaces.
inline constexpr InterfaceId kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr InterfaceId kIidGraphicsCommandList = {0x5B160D0F, 0xAC1B, 0x4185,
                                                        {0x8B, 0xA8, 0xB3, 0xAE, 0x42, 0xA5, 0xA4, 0x55}};
// Slots 60 to 76 lie past the end of a plain ID3D12GraphicsCommandList table. A list must have
// answered a query for this id before those entries are read.
inline constexpr InterfaceId kIidGraphicsCommandList4 = {0x8754318E, 0xD3A9, 0x4541,
                                                         {0x98, 0xCF, 0x64, 0x5B, 0x50, 0xDC, 0x48, 0x74}};
inline constexpr InterfaceId kIidStateObject = {0x47016943, 0xFCA8, 0x4594,
                                                {0x93, 0xEA, 0xAF, 0x25, 0x8B, 0x55, 0x34, 0x6D}};
inline constexpr InterfaceId kIidCommandSignature = {0xC36A797C, 0xEC80, 0x4F0A,
                                                     {0x89, 0x85, 0xA7, 0xB2, 0x47, 0x50, 0x82, 0xD1}};
inline constexpr InterfaceId kIidDevice = {0x189819F1, 0x1DB6, 0x4B57, {0xBE, 0x54, 0x18, 0x21, 0x33, 0x9B, 0x85, 0xF7}};
inline constexpr InterfaceId kIidCommandQueue = {0x0EC870A6, 0x5D7E, 0x4C22,
                                                 {0x8C, 0xFC, 0x5B, 0xAA, 0xE0, 0x76, 0x16, 0xED}};
inline constexpr InterfaceId kIidFence = {0x0A753DCF, 0xC4D8, 0x4B91, {0xAD, 0xF6, 0xBE, 0x5A, 0x60, 0xD9, 0x5A, 0x76}};

// ---- Table slots ------------------------------------------------------------------------------

// IUnknown, ID3D12Object, ID3D12DeviceChild.
inline constexpr size_t kSlotQueryInterface = 0;
inline constexpr size_t kSlotAddRef = 1;
// Balances AddRef and also each successful QueryInterface, which hands out its pointer with a
// reference already added.
inline constexpr size_t kSlotRelease = 2;
inline constexpr size_t kSlotGetPrivateData = 3;
inline constexpr size_t kSlotSetPrivateData = 4;
// Unlike plain private data, the object keeps a reference on the interface stored here and
// releases it when the data is replaced or the object is destroyed.
inline constexpr size_t kSlotSetPrivateDataInterface = 5;
// Slot 6, SetName, has no constant here, which is why the numbering jumps from 5 to 7.
inline constexpr size_t kSlotGetDevice = 7;

// ID3D12CommandList, ID3D12GraphicsCommandList.
namespace list_slot {
inline constexpr size_t GetType = 8;
// The methods of ID3D12GraphicsCommandList start here, since ID3D12CommandList adds GetType alone.
// Reset and ClearState follow, and both drop the state recorded on the list so far.
inline constexpr size_t Close = 9;
inline constexpr size_t Reset = 10;
inline constexpr size_t ClearState = 11;
inline constexpr size_t DrawInstanced = 12;
// Slot 13 is the indexed draw. Gaps in these numbers stand for methods without a constant, so a
// new constant must take its place from the interface order and not from its neighbour plus one.
inline constexpr size_t Dispatch = 14;
inline constexpr size_t SetPipelineState = 25;
inline constexpr size_t ResourceBarrier = 26;
inline constexpr size_t ExecuteBundle = 27;
inline constexpr size_t SetDescriptorHeaps = 28;
// From here to slot 42 the root methods come in pairs, compute at the odd slot and graphics at the
// even slot after it. For example, the 32-bit constant setters are 33 and 34. Both halves of a
// pair share one signature, so mixing them up compiles but binds to the wrong pipeline.
inline constexpr size_t SetComputeRootSignature = 29;
inline constexpr size_t SetGraphicsRootSignature = 30;
inline constexpr size_t SetComputeRootDescriptorTable = 31;
inline constexpr size_t SetGraphicsRootDescriptorTable = 32;
inline constexpr size_t SetComputeRoot32BitConstant = 33;
inline constexpr size_t SetGraphicsRoot32BitConstant = 34;
inline constexpr size_t SetComputeRoot32BitConstants = 35;
inline constexpr size_t SetGraphicsRoot32BitConstants = 36;
inline constexpr size_t SetComputeRootConstantBufferView = 37;
inline constexpr size_t SetGraphicsRootConstantBufferView = 38;
inline constexpr size_t SetComputeRootShaderResourceView = 39;
inline constexpr size_t SetGraphicsRootShaderResourceView = 40;
inline constexpr size_t SetComputeRootUnorderedAccessView = 41;
inline constexpr size_t SetGraphicsRootUnorderedAccessView = 42;
inline constexpr size_t SetPredication = 55;
inline constexpr size_t ExecuteIndirect = 59;
// ID3D12GraphicsCommandList1 (60-65), 2 (66), 3 (67).
inline constexpr size_t AtomicCopyBufferUINT = 60;
inline constexpr size_t SetViewInstanceMask = 65;
inline constexpr size_t WriteBufferImmediate = 66;
inline constexpr size_t SetProtectedResourceSession = 67;
// ID3D12GraphicsCommandList4.
inline constexpr size_t BeginRenderPass = 68;
inline constexpr size_t EndRenderPass = 69;
inline constexpr size_t InitializeMetaCommand = 70;
inline constexpr size_t ExecuteMetaCommand = 71;
inline constexpr size_t BuildRaytracingAccelerationStructure = 72;
inline constexpr size_t EmitRaytracingAccelerationStructurePostbuildInfo = 73;
inline constexpr size_t CopyRaytracingAccelerationStructure = 74;
// Sets a state object, as SetPipelineState at slot 25 sets a pipeline state. Either call replaces
// what the other had set, so code that tracks the current pipeline has to watch both.
inline constexpr size_t SetPipelineState1 = 75;
inline constexpr size_t DispatchRays = 76;
// Entries in a List4 table.
inline constexpr size_t kList4TableEntries = 77;
}  // namespace list_slot
// Ties the two ends of the run together: 42 - 11 = 31, so changing one end alone stops the build.
static_assert(list_slot::SetGraphicsRootUnorderedAccessView - list_slot::ClearState == 31);
// The three slots between them, 56 to 58, are SetMarker, BeginEvent and EndEvent.
static_assert(list_slot::ExecuteIndirect - list_slot::SetPredication == 4);
// Each derived interface continues its base's table without a gap, so the first List4 method
// directly follows the single method that List3 adds.
static_assert(list_slot::SetProtectedResourceSession + 1 == list_slot::BeginRenderPass);
// The count is the last slot plus one, 76 + 1 = 77. Code that copies or walks a List4 table relies
// on it to stay inside the table.
static_assert(list_slot::DispatchRays + 1 == list_slot::kList4TableEntries);

// ID3D12Device.
namespace device_slot {
// The device derives from ID3D12Object directly, without ID3D12DeviceChild, so its own methods
// begin at slot 7 and not at 8.
inline constexpr size_t CreateDescriptorHeap = 14;
inline constexpr size_t CreateRootSignature = 16;
inline constexpr size_t CreateCommandSignature = 41;
}  // namespace device_slot

// ID3D12DescriptorHeap::GetDesc (returns its structure through an out pointer).
inline constexpr size_t kSlotDescriptorHeapGetDesc = 8;

// ---- Value types ------------------------------------------------------------------------------

enum CommandListType : uint32_t { kListDirect = 0, kListBundle = 1, kListCompute = 2, kListCopy = 3 };
enum DescriptorHeapType : uint32_t { kHeapCbvSrvUav = 0, kHeapSampler = 1, kHeapRtv = 2, kHeapDsv = 3 };
// A bit in the flags field, to be tested with a mask. Only heaps created with it can be bound
// through SetDescriptorHeaps, and only the first two heap types can carry it.
inline constexpr uint32_t kHeapFlagShaderVisible = 1;

struct DescriptorHeapDesc {
  uint32_t type;
  uint32_t num_descriptors;
  uint32_t flags;
  uint32_t node_mask;
};
// GetDesc writes this structure through a caller's pointer, so a size that differs from the
// runtime's would overwrite or miss memory.
static_assert(sizeof(DescriptorHeapDesc) == 16);

// D3D12_INDIRECT_ARGUMENT_TYPE, with the three the compiler's header lacks.
enum IndirectArgumentType : uint32_t {
  kArgDraw = 0,
  kArgDrawIndexed = 1,
  kArgDispatch = 2,
  kArgVertexBufferView = 3,
  kArgIndexBufferView = 4,
  // Types 3 to 8, and 11 below, change bindings of the command list while the indirect commands
  // run. Types 0 to 2, 9 and 10 start work and leave the bindings alone.
  kArgConstant = 5,
  kArgConstantBufferView = 6,
  kArgShaderResourceView = 7,
  kArgUnorderedAccessView = 8,
  kArgDispatchRays = 9,
  kArgDispatchMesh = 10,
  kArgIncrementingConstant = 11,
};

// D3D12_INDIRECT_ARGUMENT_DESC: the type, then one union of at most three 32-bit fields.
struct IndirectArgumentDesc {
  // Selects which union member is valid. The root parameter index sits at offset 4 in all three
  // members that have one, but for a vertex buffer the same bytes hold an input slot.
  uint32_t type;
  union {
    struct {
      uint32_t slot;
    } vertex_buffer;
    struct {
      uint32_t root_parameter_index;
      // Counted in 32-bit values, not bytes: an offset of 4 with a count of 2 replaces values 4
      // and 5 of the root parameter.
      uint32_t dest_offset_in_32bit_values;
      uint32_t num_32bit_values_to_set;
    } constant;
    struct {
      uint32_t root_parameter_index;
    } view;  // constant buffer, shader resource and unordered access views
    struct {
      uint32_t root_parameter_index;
      // There is no count, because this argument writes a single 32-bit value.
      uint32_t dest_offset_in_32bit_values;
    } incrementing_constant;
  };
};
static_assert(sizeof(IndirectArgumentDesc) == 16);
// The largest member decides the size: the type takes 4 bytes, the two fields before this one 8,
// so it starts at 12 and ends at 16.
static_assert(offsetof(IndirectArgumentDesc, constant.num_32bit_values_to_set) == 12);

// D3D12_COMMAND_SIGNATURE_DESC.
struct CommandSignatureDesc {
  // The distance from one command to the next in the argument buffer. With a stride of 20, command
  // 3 begins 60 bytes after the argument offset.
  uint32_t byte_stride;
  uint32_t num_argument_descs;
  // A borrowed array of num_argument_descs entries. Their order is the order in which the
  // arguments lie inside each command.
  const IndirectArgumentDesc* argument_descs;
  uint32_t node_mask;
};
// Holds for 64-bit pointers only: two 4-byte fields, the pointer at 8, the mask at 16 and 4 bytes
// of tail padding make 24.
static_assert(sizeof(CommandSignatureDesc) == 24 && offsetof(CommandSignatureDesc, argument_descs) == 8);

// Render passes (ID3D12GraphicsCommandList4::BeginRenderPass).
enum RenderPassBeginningAccessType : uint32_t { kBeginDiscard = 0, kBeginPreserve = 1, kBeginClear = 2, kBeginNoAccess = 3 };
enum RenderPassEndingAccessType : uint32_t { kEndDiscard = 0, kEndPreserve = 1, kEndResolve = 2, kEndNoAccess = 3 };
// Bits that may be combined: a pass that continues an earlier one and is itself continued later
// carries 2 + 4 = 6.
enum RenderPassFlags : uint32_t { kRenderPassNone = 0, kRenderPassAllowUavWrites = 1, kRenderPassSuspending = 2,
                                  kRenderPassResuming = 4 };

// The format tells which member of the union applies: colour formats use the four floats, depth
// formats the depth and stencil pair.
struct ClearValue {
  uint32_t format;
  union {
    float color[4];
    struct {
      float depth;
      uint8_t stencil;
    } depth_stencil;
  };
};
static_assert(sizeof(ClearValue) == 20);

struct RenderPassBeginningAccess {
  uint32_t type;
  ClearValue clear;  // for kBeginClear
};
// Nothing inside needs more than 4-byte alignment, so the clear value follows the type directly: 4
// + 20 = 24.
static_assert(sizeof(RenderPassBeginningAccess) == 24);

struct RenderPassResolveSubresource {
  uint32_t src_subresource;
  uint32_t dst_subresource;
  uint32_t dst_x;
  uint32_t dst_y;
  int32_t src_rect[4];  // left, top, right, bottom
};
static_assert(sizeof(RenderPassResolveSubresource) == 32);

struct RenderPassEndingAccess {
  uint32_t type;
  struct {
    void* src_resource;
    void* dst_resource;
    uint32_t subresource_count;
    // Points to subresource_count entries owned by the caller, so a copy of this structure still
    // refers to the caller's array.
    const RenderPassResolveSubresource* subresource_parameters;
    uint32_t format;
    uint32_t resolve_mode;
    int32_t preserve_resolve_source;
  } resolve;  // for kEndResolve
};
// The pointers force 8-byte alignment, which puts 4 bytes of padding after the type. The resolve
// part takes 48 bytes with its own padding, and 8 + 48 = 56.
static_assert(sizeof(RenderPassEndingAccess) == 56 && offsetof(RenderPassEndingAccess, resolve) == 8);

struct RenderPassRenderTargetDesc {
  uint64_t cpu_descriptor;
  RenderPassBeginningAccess beginning_access;
  RenderPassEndingAccess ending_access;
};
// The handle takes 8 bytes and the beginning access 24, so the ending access starts at 32 and the
// whole is 32 + 56 = 88. Render targets are passed as an array, so a wrong size would misplace
// every entry after the first.
static_assert(sizeof(RenderPassRenderTargetDesc) == 88 && offsetof(RenderPassRenderTargetDesc, ending_access) == 32);

struct RenderPassDepthStencilDesc {
  uint64_t cpu_descriptor;
  RenderPassBeginningAccess depth_beginning_access;
  RenderPassBeginningAccess stencil_beginning_access;
  RenderPassEndingAccess depth_ending_access;
  RenderPassEndingAccess stencil_ending_access;
};
// Depth and stencil each have their own accesses: 8 + 24 + 24 = 56 for the depth ending access, 56
// + 56 = 112 for the stencil one, and 112 + 56 = 168 in total.
static_assert(sizeof(RenderPassDepthStencilDesc) == 168 &&
              offsetof(RenderPassDepthStencilDesc, stencil_ending_access) == 112);

// State objects (ID3D12Device5::CreateStateObject): only the interface is used here, through
// ID3D12GraphicsCommandList4::SetPipelineState1.
enum StateObjectType : uint32_t { kStateObjectCollection = 0, kStateObjectRaytracingPipeline = 3 };

// ---- Method signatures ------------------------------------------------------------------------
// Objects are `void*`; a GPU descriptor handle and a GPU virtual address are 64-bit values.

namespace fn {
using QueryInterface = long(QVN_COM_CALL*)(void* self, const InterfaceId* iid, void** out);
using AddRef = unsigned long(QVN_COM_CALL*)(void* self);
using Release = unsigned long(QVN_COM_CALL*)(void* self);
using GetPrivateData = long(QVN_COM_CALL*)(void* self, const InterfaceId* guid, uint32_t* size, void* data);
using SetPrivateData = long(QVN_COM_CALL*)(void* self, const InterfaceId* guid, uint32_t size, const void* data);
using SetPrivateDataInterface = long(QVN_COM_CALL*)(void* self, const InterfaceId* guid, void* object);
using GetDevice = long(QVN_COM_CALL*)(void* self, const InterfaceId* iid, void** device);
using GetType = uint32_t(QVN_COM_CALL*)(void* self);

using ClearState = void(QVN_COM_CALL*)(void* list, void* pipeline_state);
using SetPipelineState = void(QVN_COM_CALL*)(void* list, void* pipeline_state);
using ExecuteBundle = void(QVN_COM_CALL*)(void* list, void* bundle);
using SetDescriptorHeaps = void(QVN_COM_CALL*)(void* list, uint32_t count, void* const* heaps);
using SetRootSignature = void(QVN_COM_CALL*)(void* list, void* root_signature);
using SetRootDescriptorTable = void(QVN_COM_CALL*)(void* list, uint32_t index, uint64_t base_descriptor);
using SetRoot32BitConstant = void(QVN_COM_CALL*)(void* list, uint32_t index, uint32_t value, uint32_t offset);
using SetRoot32BitConstants = void(QVN_COM_CALL*)(void* list, uint32_t index, uint32_t count, const void* values,
                                               uint32_t offset);
using SetRootView = void(QVN_COM_CALL*)(void* list, uint32_t index, uint64_t address);
using SetPredication = void(QVN_COM_CALL*)(void* list, void* resource, uint64_t offset, uint32_t operation);
using ExecuteIndirect = void(QVN_COM_CALL*)(void* list, void* signature, uint32_t max_count, void* argument_buffer,
                                         uint64_t argument_offset, void* count_buffer, uint64_t count_offset);
using BeginRenderPass = void(QVN_COM_CALL*)(void* list, uint32_t render_target_count,
                                         const RenderPassRenderTargetDesc* render_targets,
                                         const RenderPassDepthStencilDesc* depth_stencil, uint32_t flags);
using EndRenderPass = void(QVN_COM_CALL*)(void* list);
using SetPipelineState1 = void(QVN_COM_CALL*)(void* list, void* state_object);

using CreateCommandSignature = long(QVN_COM_CALL*)(void* device, const CommandSignatureDesc* desc, void* root_signature,
                                                const InterfaceId* iid, void** out);
using DescriptorHeapGetDesc = DescriptorHeapDesc*(QVN_COM_CALL*)(void* heap, DescriptorHeapDesc* out);
}  // namespace fn

// Entry `slot` of a COM object's table (no guard: callers guard foreign objects).
inline void* TableEntry(const void* object, size_t slot) { return (*static_cast<void* const* const*>(object))[slot]; }

}  // namespace qvn::d3d12
