/*
 * Stands in for a Direct3D 12 device, its command lists and the objects they create, recording
 * calls in a shared D3D12World instead of doing GPU work. A typical method logs its name and
 * arguments first, then returns a scripted failure or raises a scripted exception, and only then
 * creates or answers anything. Descriptor heaps register their address ranges in the world, which
 * lets copies and clears recognise handles from shader-visible heaps and log them as refused.
 * Objects keep a plain pointer to the world and still use it in their destructors, so the world
 * must outlive them.
 */
#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <initguid.h>
#include <d3d12.h>

#include "testbed/fake_d3d12/fake_d3d12.h"

#include <cstring>

namespace qvnfake {

// Arguments and payload are stored by value, so the record stays valid after the caller's buffers
// are gone.
void D3D12World::Log(const char* method, std::vector<uint64_t> args, std::vector<uint8_t> bytes) {
  calls.push_back(D3D12Call{method, std::move(args), std::move(bytes)});
}

// A method without an entry succeeds. The key has to be spelled exactly as at the call site, for
// example "CommandList.Reset" as opposed to "CommandAllocator.Reset".
HRESULT D3D12World::Failure(const char* method) const {
  auto it = failures.find(method);
  return it == failures.end() ? S_OK : it->second;
}

// Raises a structured exception, not a C++ one, for methods scripted to do so. An entry set to
// false does nothing. Callers log first, so the call that raised is still in the record.
void D3D12World::MaybeRaise(const char* method) const {
  auto it = raises.find(method);
  if (it != raises.end() && it->second) RaiseException(kFakeD3D12RaiseCode, 0, 0, nullptr);
}

// Tells whether a CPU handle falls inside a registered heap that is shader-visible. Handles
// outside every heap give false.
bool D3D12World::InShaderVisibleHeap(uint64_t cpu) const {
  // upper_bound finds the first heap that starts after the handle, so the one before it is the
  // only candidate. If there is none before it, the handle lies below all heaps.
  auto it = heaps.upper_bound(cpu);
  if (it == heaps.begin()) return false;
  --it;
  // Descriptors are 32 bytes apart, matching GetDescriptorHandleIncrementSize. A heap of 4 at
  // 0x10000 covers 0x10000 to 0x1007F, so 0x10080 is already outside.
  return cpu < it->first + uint64_t(it->second.first) * 32 && it->second.second;
}

// Names come in call order and include the "refused " variants and the separate "Barrier" entries.
std::vector<std::string> D3D12World::Methods() const {
  std::vector<std::string> out;
  for (const D3D12Call& c : calls) out.push_back(c.method);
  return out;
}

// ---- resource, heap, root signature, pipeline, blob ----

FakeResource::FakeResource(D3D12World* world, ID3D12Device* device, const D3D12_RESOURCE_DESC& d, uint64_t address)
    : FakeD3D12Object(world, IID_ID3D12Resource, device), desc(d), address_(address) {}

// The caller supplies the result buffer and gets the same pointer back, which is how the Microsoft
// ABI returns a structure from a member function. The other getters with an out pointer follow the
// same form.
D3D12_RESOURCE_DESC* FakeResource::GetDesc(D3D12_RESOURCE_DESC* out) {
  *out = desc;
  return out;
}

HRESULT FakeResource::SetName(LPCWSTR n) {
  // A null name is stored as empty, since a string cannot be assigned from a null pointer.
  name = n ? n : L"";
  return S_OK;
}

namespace {
// While this is on, the storage of one deleted resource is kept for the next one, so a new
// resource can appear at the address of a dead one on purpose and not by heap luck.
bool g_reuse_freed_resources = false;
void* g_parked_resource = nullptr;
}  // namespace

// Switching off also frees the parked block, so a block is parked only while reuse is on. That is
// why operator new can test the pointer alone.
void FakeResource::ReuseFreedAddresses(bool enabled) {
  g_reuse_freed_resources = enabled;
  if (!enabled && g_parked_resource != nullptr) {
    ::operator delete(g_parked_resource);
    g_parked_resource = nullptr;
  }
}

// Hands out the parked block once, then falls back to the heap. The requested size is not
// compared, so this relies on all blocks that pass through here having the same size.
void* FakeResource::operator new(size_t size) {
  if (g_parked_resource != nullptr) {
    void* storage = g_parked_resource;
    g_parked_resource = nullptr;
    return storage;
  }
  return ::operator new(size);
}

void FakeResource::operator delete(void* storage) {
  // Only one block is held. If A and then B are deleted, A is parked and B really freed, and the
  // next resource gets A's address.
  if (g_reuse_freed_resources && g_parked_resource == nullptr) {
    g_parked_resource = storage;
    return;
  }
  ::operator delete(storage);
}

FakeDescriptorHeap::FakeDescriptorHeap(D3D12World* world, ID3D12Device* device, const D3D12_DESCRIPTOR_HEAP_DESC& d,
                                       uint64_t cpu, uint64_t gpu)
    : FakeD3D12Object(world, IID_ID3D12DescriptorHeap, device), desc(d), cpu_start(cpu), gpu_start(gpu) {
  // Registers the range under its CPU start, with the descriptor count and visibility that
  // InShaderVisibleHeap reads. The destructor removes the entry, so handles into a destroyed heap
  // no longer match.
  world_->heaps[cpu_start] = {desc.NumDescriptors, (desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) != 0};
}

FakeDescriptorHeap::~FakeDescriptorHeap() { world_->heaps.erase(cpu_start); }

D3D12_DESCRIPTOR_HEAP_DESC* FakeDescriptorHeap::GetDesc(D3D12_DESCRIPTOR_HEAP_DESC* out) {
  *out = desc;
  return out;
}
D3D12_CPU_DESCRIPTOR_HANDLE* FakeDescriptorHeap::GetCPUDescriptorHandleForHeapStart(D3D12_CPU_DESCRIPTOR_HANDLE* out) {
  out->ptr = static_cast<SIZE_T>(cpu_start);
  return out;
}
D3D12_GPU_DESCRIPTOR_HANDLE* FakeDescriptorHeap::GetGPUDescriptorHandleForHeapStart(D3D12_GPU_DESCRIPTOR_HANDLE* out) {
  // Only shader-visible heaps have a GPU address in Direct3D 12, so other heaps report 0 although
  // a gpu_start was assigned to them.
  out->ptr = (desc.Flags & D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE) ? gpu_start : 0;
  return out;
}

// Copies the serialized signature, so the caller may release its buffer after creation.
FakeRootSignature::FakeRootSignature(D3D12World* world, ID3D12Device* device, const void* b, size_t size)
    : FakeD3D12Object(world, IID_ID3D12RootSignature, device),
      blob(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + size) {}

FakeBlob::FakeBlob(D3D12World* world, std::vector<uint8_t> bytes) : world_(world), bytes_(std::move(bytes)) {
  // Paired with the decrement in the destructor, so a blob that is never released leaves the
  // world's live count too high.
  ++world_->live;
}
FakeBlob::~FakeBlob() { --world_->live; }
HRESULT FakeBlob::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // ID3DBlob is another name for ID3D10Blob, so this accepts both. Success adds a reference that
  // the caller must release, and an unknown interface sets *out to null.
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_ID3D10Blob)) {
    *out = this;
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG FakeBlob::Release() {
  // The count is kept in a local because refs_ no longer exists once the object has deleted
  // itself.
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

FakePipelineState::FakePipelineState(D3D12World* world, ID3D12Device* device, std::vector<uint8_t> p)
    : FakeD3D12Object(world, IID_ID3D12PipelineState, device), program(std::move(p)) {}

// Returns the shader bytecode given at creation as the cached blob, in a new blob per call that
// the caller has to release.
HRESULT FakePipelineState::GetCachedBlob(ID3DBlob** out) {
  world_->Log("GetCachedBlob", {Id(this)});
  if (const HRESULT hr = world_->Failure("GetCachedBlob"); FAILED(hr)) return hr;
  if (!out) return E_POINTER;
  *out = new FakeBlob(world_, program);
  return S_OK;
}

// ---- device ----

FakeDevice::FakeDevice(D3D12World* world) : FakeD3D12Object(world, IID_ID3D12Device, nullptr) {}

namespace {
// Passes a newly created object to the caller through QueryInterface, then drops the creation
// reference. On success the caller holds the only reference. If the interface is not supported,
// the release destroys the object and the error is returned.
HRESULT Hand(IUnknown* object, REFIID riid, void** out) {
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}
}  // namespace

HRESULT FakeDevice::CreateRootSignature(UINT node, const void* blob, SIZE_T size, REFIID riid, void** out) {
  world_->Log("CreateRootSignature", {node, size}, std::vector<uint8_t>(static_cast<const uint8_t*>(blob),
                                                                        static_cast<const uint8_t*>(blob) + size));
  // A scripted failure comes after the log entry and before the argument check, so the failed call
  // is recorded and its code wins over E_INVALIDARG. The other create methods keep this order.
  if (const HRESULT hr = world_->Failure("CreateRootSignature"); FAILED(hr)) return hr;
  if (!out || !blob) return E_INVALIDARG;
  return Hand(static_cast<ID3D12RootSignature*>(new FakeRootSignature(world_, this, blob, size)), riid, out);
}

HRESULT FakeDevice::CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid, void** out) {
  world_->Log("CreateComputePipelineState", {Id(desc ? desc->pRootSignature : nullptr), desc ? desc->CS.BytecodeLength : 0});
  if (const HRESULT hr = world_->Failure("CreateComputePipelineState"); FAILED(hr)) return hr;
  if (!out || !desc) return E_INVALIDARG;
  // The bytecode is copied into the pipeline object, where GetCachedBlob later finds it.
  const auto* code = static_cast<const uint8_t*>(desc->CS.pShaderBytecode);
  return Hand(static_cast<ID3D12PipelineState*>(
                  new FakePipelineState(world_, this, std::vector<uint8_t>(code, code + desc->CS.BytecodeLength))),
              riid, out);
}

HRESULT FakeDevice::CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) {
  world_->Log("CreateDescriptorHeap", {desc ? uint64_t(desc->Type) : 0, desc ? desc->NumDescriptors : 0,
                                       desc ? uint64_t(desc->Flags) : 0});
  if (const HRESULT hr = world_->Failure("CreateDescriptorHeap"); FAILED(hr)) return hr;
  if (!out || !desc) return E_INVALIDARG;
  // The address is advanced first and then used, so each heap starts at least 0x10000 bytes after
  // the previous address. At 32 bytes a descriptor, that gives room for 2048.
  const uint64_t cpu = next_address_ += 0x10000;
  // The GPU range is the CPU range moved by a fixed amount, so CPU 0x20000 pairs with GPU
  // 0x700020000 and the same offset reaches the same descriptor in both.
  const uint64_t gpu = 0x700000000ull + cpu;
  return Hand(static_cast<ID3D12DescriptorHeap*>(new FakeDescriptorHeap(world_, this, *desc, cpu, gpu)), riid, out);
}

// One size for all heap types. The range test in InShaderVisibleHeap uses the same 32, so the two
// must change together.
UINT FakeDevice::GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) { return 32; }

HRESULT FakeDevice::CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) {
  world_->Log("CheckFeatureSupport", {uint64_t(feature), size});
  if (const HRESULT hr = world_->Failure("CheckFeatureSupport"); FAILED(hr)) return hr;
  // Format support is the only query answered, and the size must match its structure exactly, as
  // the real API demands.
  if (feature != D3D12_FEATURE_FORMAT_SUPPORT || size != sizeof(D3D12_FEATURE_DATA_FORMAT_SUPPORT) || !data)
    return E_INVALIDARG;
  auto* f = static_cast<D3D12_FEATURE_DATA_FORMAT_SUPPORT*>(data);
  auto it = world_->format_support.find(uint32_t(f->Format));
  // A format missing from the world's table still succeeds but reports no support at all, so a
  // test has to list the formats it wants usable.
  f->Support1 = D3D12_FORMAT_SUPPORT1(it == world_->format_support.end() ? 0 : it->second.first);
  f->Support2 = D3D12_FORMAT_SUPPORT2(it == world_->format_support.end() ? 0 : it->second.second);
  return S_OK;
}

HRESULT FakeDevice::CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS flags,
                                            const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                            const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) {
  // Size, format and initial state are logged, while the heap properties, flags and clear value
  // are ignored.
  world_->Log("CreateCommittedResource", {desc ? desc->Width : 0, desc ? desc->Height : 0,
                                          desc ? uint64_t(desc->Format) : 0, uint64_t(state)});
  if (const HRESULT hr = world_->Failure("CreateCommittedResource"); FAILED(hr)) return hr;
  if (!out || !desc) return E_INVALIDARG;
  // Each resource moves the shared address counter on by 1 MB, so no two resources of a device get
  // the same address.
  return Hand(static_cast<ID3D12Resource*>(new FakeResource(world_, this, *desc, next_address_ += 0x100000)), riid, out);
}

D3D12_RESOURCE_ALLOCATION_INFO* FakeDevice::GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO* out, UINT visible,
                                                                      UINT count, const D3D12_RESOURCE_DESC* descs) {
  world_->Log("GetResourceAllocationInfo", {visible, count});
  // The size depends only on the count, not on the descriptions: with allocation_size at 65536,
  // three resources need 196608 bytes. The alignment is the usual 64 KB.
  out->SizeInBytes = allocation_size * count;
  out->Alignment = 65536;
  return out;
}

// The view is only recorded. No descriptor contents are kept, so a test checks the destination
// handle and format in the log.
void FakeDevice::CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                          D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  world_->Log("CreateShaderResourceView", {Id(resource), desc ? uint64_t(desc->Format) : 0, dest.ptr});
}

void FakeDevice::CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                           const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc, D3D12_CPU_DESCRIPTOR_HANDLE dest) {
  world_->Log("CreateUnorderedAccessView", {Id(resource), desc ? uint64_t(desc->Format) : 0, dest.ptr});
}

void FakeDevice::CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest, D3D12_CPU_DESCRIPTOR_HANDLE src,
                                       D3D12_DESCRIPTOR_HEAP_TYPE type) {
  // Direct3D 12 does not allow a shader-visible heap as the source of a copy. The method returns
  // nothing, so the changed name in the log is the only sign of it.
  const bool refused = world_->InShaderVisibleHeap(src.ptr);
  world_->Log(refused ? "refused CopyDescriptorsSimple" : "CopyDescriptorsSimple", {count, dest.ptr, src.ptr, uint64_t(type)});
}

// A fixed adapter identity, the same for every fake device.
LUID* FakeDevice::GetAdapterLuid(LUID* out) {
  out->LowPart = 0x5150;
  out->HighPart = 0;
  return out;
}

HRESULT FakeDevice::CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) {
  world_->Log("CreateCommandAllocator", {static_cast<uint64_t>(type)});
  if (const HRESULT hr = world_->Failure("CreateCommandAllocator"); FAILED(hr)) return hr;
  if (!out) return E_INVALIDARG;
  return Hand(static_cast<ID3D12CommandAllocator*>(new FakeCommandAllocator(world_, this, type)), riid, out);
}

HRESULT FakeDevice::CreateCommandList(UINT node, D3D12_COMMAND_LIST_TYPE type, ID3D12CommandAllocator* allocator,
                                      ID3D12PipelineState*, REFIID riid, void** out) {
  world_->Log("CreateCommandList", {node, static_cast<uint64_t>(type), Id(allocator)});
  if (const HRESULT hr = world_->Failure("CreateCommandList"); FAILED(hr)) return hr;
  // An allocator is required as in the real API, but the list keeps only its type. The initial
  // pipeline state is neither stored nor logged.
  if (!out || !allocator) return E_INVALIDARG;
  return Hand(static_cast<ID3D12GraphicsCommandList*>(new FakeCommandList(world_, this, type)), riid, out);
}

FakeCommandAllocator::FakeCommandAllocator(D3D12World* world, ID3D12Device* device, D3D12_COMMAND_LIST_TYPE t)
    : FakeD3D12Object(world, IID_ID3D12CommandAllocator, device), type(t) {}

HRESULT FakeCommandAllocator::Reset() {
  world_->Log("CommandAllocator.Reset");
  return world_->Failure("CommandAllocator.Reset");
}

// ---- command list ----

FakeCommandList::FakeCommandList(D3D12World* world, ID3D12Device* device, D3D12_COMMAND_LIST_TYPE t)
    : FakeD3D12Object(world, IID_ID3D12GraphicsCommandList, device), type(t) {}

HRESULT FakeCommandList::GetDevice(REFIID riid, void** out) {
  // Only a scripted failure is logged. A successful call leaves no entry, so it does not appear in
  // the sequence a test compares.
  if (const HRESULT hr = world_->Failure("CommandList.GetDevice"); FAILED(hr)) {
    world_->Log("GetDevice");
    return hr;
  }
  return DeviceOf(riid, out);
}

D3D12_COMMAND_LIST_TYPE FakeCommandList::GetType() {
  world_->Log("GetType");
  world_->MaybeRaise("GetType");
  return type;
}

// No open or closed state is tracked, so closing twice succeeds unless a failure is scripted.
HRESULT FakeCommandList::Close() {
  world_->Log("Close");
  return world_->Failure("Close");
}

HRESULT FakeCommandList::Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial) {
  world_->Log("CommandList.Reset", {Id(allocator), Id(initial)});
  return world_->Failure("CommandList.Reset");
}

void FakeCommandList::SetPipelineState(ID3D12PipelineState* state) {
  world_->Log("SetPipelineState", {Id(state)});
  // The method has no result to fail with, so an exception is the way to script trouble here. It
  // comes after the log entry, as in the other recording methods.
  world_->MaybeRaise("SetPipelineState");
}

void FakeCommandList::SetComputeRootSignature(ID3D12RootSignature* signature) {
  world_->Log("SetComputeRootSignature", {Id(signature)});
  world_->MaybeRaise("SetComputeRootSignature");
}

void FakeCommandList::SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) {
  // The count comes first and the heaps follow in order, so two heaps give three arguments.
  std::vector<uint64_t> args{count};
  for (UINT i = 0; i < count; ++i) args.push_back(Id(heaps[i]));
  world_->Log("SetDescriptorHeaps", args);
  world_->MaybeRaise("SetDescriptorHeaps");
}

void FakeCommandList::SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE table) {
  world_->Log("SetComputeRootDescriptorTable", {index, table.ptr});
  world_->MaybeRaise("SetComputeRootDescriptorTable");
}

void FakeCommandList::SetComputeRoot32BitConstants(UINT index, UINT count, const void* data, UINT offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The constants are copied as raw bytes, four for each value, so 3 constants give 12 bytes. The
  // data pointer must be readable for that length.
  world_->Log("SetComputeRoot32BitConstants", {index, count, offset}, std::vector<uint8_t>(p, p + size_t(count) * 4));
  world_->MaybeRaise("SetComputeRoot32BitConstants");
}

void FakeCommandList::SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) {
  // The single value goes into the arguments, not into the byte payload that the array form uses.
  world_->Log("SetComputeRoot32BitConstant", {index, value, offset});
}

void FakeCommandList::Dispatch(UINT x, UINT y, UINT z) {
  world_->Log("Dispatch", {x, y, z});
  world_->MaybeRaise("Dispatch");
}

void FakeCommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
  // One entry for the batch (its size), then one per barrier: kind, resource, before, after,
  // subresource, flags.
  world_->Log("ResourceBarrier", {count});
  for (UINT i = 0; i < count; ++i) {
    const D3D12_RESOURCE_BARRIER& b = barriers[i];
    // The barrier holds a union, so the type decides which member may be read. UAV and aliasing
    // barriers put zeros in the state and subresource places, which keeps the argument positions
    // equal for all kinds.
    if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_TRANSITION) {
      world_->Log("Barrier", {uint64_t(b.Type), Id(b.Transition.pResource), uint64_t(b.Transition.StateBefore),
                              uint64_t(b.Transition.StateAfter), b.Transition.Subresource, uint64_t(b.Flags)});
    } else if (b.Type == D3D12_RESOURCE_BARRIER_TYPE_UAV) {
      world_->Log("Barrier", {uint64_t(b.Type), Id(b.UAV.pResource), 0, 0, 0, uint64_t(b.Flags)});
    } else {
      world_->Log("Barrier", {uint64_t(b.Type), Id(b.Aliasing.pResourceAfter), 0, 0, 0, uint64_t(b.Flags)});
    }
  }
  // Raised once, after the whole batch has been logged, so a batch of two leaves three entries
  // even when it raises.
  world_->MaybeRaise("ResourceBarrier");
}

void FakeCommandList::CopyResource(ID3D12Resource* dest, ID3D12Resource* src) {
  world_->Log("CopyResource", {Id(dest), Id(src)});
  world_->MaybeRaise("CopyResource");
}

void FakeCommandList::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dest, UINT x, UINT y, UINT z,
                                        const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* box) {
  // Destination and its (x, y, z), source, box left, top, right, bottom, front, back (all 0
  // without a box), then the destination's and the source's location type and subresource.
  world_->Log("CopyTextureRegion", {Id(dest ? dest->pResource : nullptr), x, y, z, Id(src ? src->pResource : nullptr),
                                    box ? box->left : 0, box ? box->top : 0, box ? box->right : 0, box ? box->bottom : 0,
                                    box ? box->front : 0, box ? box->back : 0, dest ? uint64_t(dest->Type) : 0,
                                    dest ? dest->SubresourceIndex : 0, src ? uint64_t(src->Type) : 0,
                                    src ? src->SubresourceIndex : 0});
  world_->MaybeRaise("CopyTextureRegion");
}

void FakeCommandList::ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE gpu, D3D12_CPU_DESCRIPTOR_HANDLE cpu,
                                                    ID3D12Resource* resource, const FLOAT values[4], UINT rects,
                                                    const D3D12_RECT* rect) {
  // The clear needs a CPU handle from a heap that is not shader-visible, so the same range test as
  // for copies marks a wrong one as refused.
  const bool refused = world_->InShaderVisibleHeap(cpu.ptr);
  // Sixteen bytes hold the four floats, and they stay zero when no values are passed. Of the
  // rectangles only the count is logged.
  std::vector<uint8_t> bytes(16);
  if (values) std::memcpy(bytes.data(), values, 16);
  world_->Log(refused ? "refused ClearUnorderedAccessViewFloat" : "ClearUnorderedAccessViewFloat",
              {gpu.ptr, cpu.ptr, Id(resource), rects}, bytes);
  world_->MaybeRaise("ClearUnorderedAccessViewFloat");
}

}  // namespace qvnfake
