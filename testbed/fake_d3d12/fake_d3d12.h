// A recording fake of the Direct3D 12 objects the codec's record steps and the resource checks
// touch: device, command list, resources, descriptor heaps, root signature, pipeline state and
// blob. Every object writes its calls into one shared log (method, integer arguments, raw bytes
// for root constants, one entry per barrier), any method can be made to fail (an HRESULT method
// returns the injected result, a void method raises a structured exception), and the world
// counts live objects so that tests see every reference released. As the runtime documents, a
// descriptor copy may read only a CPU-only heap and ClearUnorderedAccessView* takes its CPU
// handle from one: the fake logs such a call with a shader-visible source as "refused <method>"
// and does nothing else. Structure-returning methods
// use the explicit out-pointer form, as the runtime's ABI has them.
#pragma once

#include "testbed/fake_d3d12/fake_d3d12_stubs.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qvnfake {

constexpr DWORD kFakeD3D12RaiseCode = 0xE0D3D012;

struct D3D12Call {
  std::string method;
  std::vector<uint64_t> args;
  std::vector<uint8_t> bytes;
};

class D3D12World {
 public:
  std::vector<D3D12Call> calls;
  std::map<std::string, HRESULT> failures;  // HRESULT methods: the result to return
  std::map<std::string, bool> raises;       // void methods: raise kFakeD3D12RaiseCode
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> format_support;  // DXGI format -> Support1, Support2
  int live = 0;
  // The CPU ranges of the live descriptor heaps: start -> (descriptor count, shader visible).
  std::map<uint64_t, std::pair<uint32_t, bool>> heaps;

  void Log(const char* method, std::vector<uint64_t> args = {}, std::vector<uint8_t> bytes = {});
  // The injected result of an HRESULT method (S_OK when none).
  HRESULT Failure(const char* method) const;
  // Raises when the void method is set to raise.
  void MaybeRaise(const char* method) const;
  std::vector<std::string> Methods() const;
  void Clear() { calls.clear(); }
  // Whether a CPU descriptor handle lies in a live shader-visible heap.
  bool InShaderVisibleHeap(uint64_t cpu) const;
};

// Inlined Release paths of a resource devirtualise speculatively to this class's own deleting
// destructor, which g++ then reports as a mismatch with FakeResource's operator new; the virtual
// destructor always runs FakeResource's own delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// IUnknown and the device-child part shared by every fake.
template <typename Stub>
class FakeD3D12Object : public Stub {
 public:
  FakeD3D12Object(D3D12World* world, const GUID& iid, ID3D12Device* device) : world_(world), iid_(iid), device_(device) {
    ++world_->live;
  }
  virtual ~FakeD3D12Object() { --world_->live; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iid_) || Accepts(riid)) {
      *out = this;
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  ULONG refs() const { return refs_; }

 protected:
  virtual bool Accepts(REFIID riid) const { return false; }
  void Unexpected(const char* method) override { world_->Log((std::string("unexpected ") + method).c_str()); }
  // GetDevice of a device child: the world's injected result, else the device with a reference.
  HRESULT DeviceOf(REFIID riid, void** out) {
    world_->Log("GetDevice");
    if (const HRESULT hr = world_->Failure("GetDevice"); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    if (!device_) {
      *out = nullptr;
      return S_OK;
    }
    return device_->QueryInterface(riid, out);
  }

  D3D12World* world_;
  GUID iid_;
  ID3D12Device* device_;  // not counted: the device outlives its children in the tests
  ULONG refs_ = 1;
};
#pragma GCC diagnostic pop

class FakeResource final : public FakeD3D12Object<StubResource> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild) || IsEqualGUID(riid, IID_ID3D12Pageable); }
  FakeResource(D3D12World* world, ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, uint64_t address);
  D3D12_RESOURCE_DESC* STDMETHODCALLTYPE GetDesc(D3D12_RESOURCE_DESC* out) override;
  D3D12_GPU_VIRTUAL_ADDRESS STDMETHODCALLTYPE GetGPUVirtualAddress() override { return address_; }
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return DeviceOf(riid, out); }
  HRESULT STDMETHODCALLTYPE SetName(LPCWSTR name) override;
  D3D12_RESOURCE_DESC desc;
  std::wstring name;

  // Address reuse as a real heap does it: while enabled, the next resource created takes the
  // storage of the last one freed, so a new resource appears at a freed one's address. Off by
  // default; turning it off frees the parked storage.
  static void ReuseFreedAddresses(bool enabled);
  static void* operator new(size_t size);
  static void operator delete(void* storage);

 private:
  uint64_t address_;
};

class FakeDescriptorHeap final : public FakeD3D12Object<StubDescriptorHeap> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild) || IsEqualGUID(riid, IID_ID3D12Pageable); }
  FakeDescriptorHeap(D3D12World* world, ID3D12Device* device, const D3D12_DESCRIPTOR_HEAP_DESC& desc, uint64_t cpu,
                     uint64_t gpu);
  ~FakeDescriptorHeap() override;
  D3D12_DESCRIPTOR_HEAP_DESC* STDMETHODCALLTYPE GetDesc(D3D12_DESCRIPTOR_HEAP_DESC* out) override;
  D3D12_CPU_DESCRIPTOR_HANDLE* STDMETHODCALLTYPE GetCPUDescriptorHandleForHeapStart(D3D12_CPU_DESCRIPTOR_HANDLE* out) override;
  D3D12_GPU_DESCRIPTOR_HANDLE* STDMETHODCALLTYPE GetGPUDescriptorHandleForHeapStart(D3D12_GPU_DESCRIPTOR_HANDLE* out) override;
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return DeviceOf(riid, out); }
  D3D12_DESCRIPTOR_HEAP_DESC desc;
  uint64_t cpu_start, gpu_start;
};

class FakeRootSignature final : public FakeD3D12Object<StubRootSignature> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild); }
  FakeRootSignature(D3D12World* world, ID3D12Device* device, const void* blob, size_t size);
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return DeviceOf(riid, out); }
  std::vector<uint8_t> blob;
};

class FakeBlob final : public ID3DBlob {
 public:
  FakeBlob(D3D12World* world, std::vector<uint8_t> bytes);
  ~FakeBlob();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override;
  LPVOID STDMETHODCALLTYPE GetBufferPointer() override { return bytes_.data(); }
  SIZE_T STDMETHODCALLTYPE GetBufferSize() override { return bytes_.size(); }

 private:
  D3D12World* world_;
  std::vector<uint8_t> bytes_;
  ULONG refs_ = 1;
};

class FakePipelineState final : public FakeD3D12Object<StubPipelineState> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild) || IsEqualGUID(riid, IID_ID3D12Pageable); }
  FakePipelineState(D3D12World* world, ID3D12Device* device, std::vector<uint8_t> program);
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return DeviceOf(riid, out); }
  HRESULT STDMETHODCALLTYPE GetCachedBlob(ID3DBlob** out) override;
  std::vector<uint8_t> program;
};

class FakeDevice final : public FakeD3D12Object<StubDevice> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object); }
  explicit FakeDevice(D3D12World* world);
  UINT STDMETHODCALLTYPE GetNodeCount() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateRootSignature(UINT node, const void* blob, SIZE_T size, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE CreateComputePipelineState(const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc, REFIID riid,
                                                       void** out) override;
  HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(const D3D12_DESCRIPTOR_HEAP_DESC* desc, REFIID riid, void** out) override;
  UINT STDMETHODCALLTYPE GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D12_FEATURE feature, void* data, UINT size) override;
  HRESULT STDMETHODCALLTYPE CreateCommittedResource(const D3D12_HEAP_PROPERTIES* heap, D3D12_HEAP_FLAGS flags,
                                                    const D3D12_RESOURCE_DESC* desc, D3D12_RESOURCE_STATES state,
                                                    const D3D12_CLEAR_VALUE* clear, REFIID riid, void** out) override;
  D3D12_RESOURCE_ALLOCATION_INFO* STDMETHODCALLTYPE GetResourceAllocationInfo(D3D12_RESOURCE_ALLOCATION_INFO* out,
                                                                              UINT visible, UINT count,
                                                                              const D3D12_RESOURCE_DESC* descs) override;
  void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Resource* resource, const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                  D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
  void STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D12Resource* resource, ID3D12Resource* counter,
                                                   const D3D12_UNORDERED_ACCESS_VIEW_DESC* desc,
                                                   D3D12_CPU_DESCRIPTOR_HANDLE dest) override;
  void STDMETHODCALLTYPE CopyDescriptorsSimple(UINT count, D3D12_CPU_DESCRIPTOR_HANDLE dest,
                                               D3D12_CPU_DESCRIPTOR_HANDLE src, D3D12_DESCRIPTOR_HEAP_TYPE type) override;
  LUID* STDMETHODCALLTYPE GetAdapterLuid(LUID* out) override;
  HRESULT STDMETHODCALLTYPE CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE type, REFIID riid, void** out) override;
  // A list created open, as the runtime creates it.
  HRESULT STDMETHODCALLTYPE CreateCommandList(UINT node, D3D12_COMMAND_LIST_TYPE type,
                                              ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial,
                                              REFIID riid, void** out) override;

  uint64_t allocation_size = 65536;  // what GetResourceAllocationInfo reports per description

 private:
  uint64_t next_address_ = 0x100000;
};

class FakeCommandList final : public FakeD3D12Object<StubGraphicsCommandList> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild) || IsEqualGUID(riid, IID_ID3D12CommandList); }
  FakeCommandList(D3D12World* world, ID3D12Device* device, D3D12_COMMAND_LIST_TYPE type);
  // The world's "CommandList.GetDevice" failure first (a list's own query failing), then as
  // every device child.
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override;
  D3D12_COMMAND_LIST_TYPE STDMETHODCALLTYPE GetType() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE Reset(ID3D12CommandAllocator* allocator, ID3D12PipelineState* initial) override;
  void STDMETHODCALLTYPE SetPipelineState(ID3D12PipelineState* state) override;
  void STDMETHODCALLTYPE SetComputeRootSignature(ID3D12RootSignature* signature) override;
  void STDMETHODCALLTYPE SetDescriptorHeaps(UINT count, ID3D12DescriptorHeap* const* heaps) override;
  void STDMETHODCALLTYPE SetComputeRootDescriptorTable(UINT index, D3D12_GPU_DESCRIPTOR_HANDLE table) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstants(UINT index, UINT count, const void* data, UINT offset) override;
  void STDMETHODCALLTYPE SetComputeRoot32BitConstant(UINT index, UINT value, UINT offset) override;
  void STDMETHODCALLTYPE Dispatch(UINT x, UINT y, UINT z) override;
  void STDMETHODCALLTYPE ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) override;
  void STDMETHODCALLTYPE CopyResource(ID3D12Resource* dest, ID3D12Resource* src) override;
  void STDMETHODCALLTYPE CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* dest, UINT x, UINT y, UINT z,
                                           const D3D12_TEXTURE_COPY_LOCATION* src, const D3D12_BOX* box) override;
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(D3D12_GPU_DESCRIPTOR_HANDLE gpu, D3D12_CPU_DESCRIPTOR_HANDLE cpu,
                                                       ID3D12Resource* resource, const FLOAT values[4], UINT rects,
                                                       const D3D12_RECT* rect) override;

  D3D12_COMMAND_LIST_TYPE type;
};

class FakeCommandAllocator final : public FakeD3D12Object<StubCommandAllocator> {
 public:
  bool Accepts(REFIID riid) const override { return IsEqualGUID(riid, IID_ID3D12Object) || IsEqualGUID(riid, IID_ID3D12DeviceChild) || IsEqualGUID(riid, IID_ID3D12Pageable); }
  FakeCommandAllocator(D3D12World* world, ID3D12Device* device, D3D12_COMMAND_LIST_TYPE type);
  HRESULT STDMETHODCALLTYPE GetDevice(REFIID riid, void** out) override { return DeviceOf(riid, out); }
  HRESULT STDMETHODCALLTYPE Reset() override;
  D3D12_COMMAND_LIST_TYPE type;
};

// The address of an object as a log argument.
inline uint64_t Id(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace qvnfake
