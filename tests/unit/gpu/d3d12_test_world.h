// A real Direct3D 12 device under Wine (vkd3d on the CPU Vulkan driver) for the GPU tests: a
// queue, one command list, a fence to wait with, uploads and read-backs of small textures, the
// codec-shaped root signature serialised by the runtime, and the paths of the testbed's fake
// system compiler.
#pragma once

#include <windows.h>
// The RPC headers before d3d12.h, which otherwise asks for a newer rpcndr.h than mingw's.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/support/d3d12_helpers.h"

namespace qvngpu {

// The build tree's folder (two levels above the test program, which lives in tests/gpu-bin).
inline std::wstring BuildDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  for (int i = 0; i < 3; ++i) dir = dir.substr(0, dir.find_last_of(L"\\/"));
  return dir;
}
inline std::wstring ProgramDir() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/"));
}
inline std::wstring FakeCompilerPath(bool with_export) {
  return BuildDir() + (with_export ? L"\\bin\\fake_d3dcompiler_full\\d3dcompiler_47.dll"
                                   : L"\\bin\\fake_d3dcompiler_noexport\\d3dcompiler_47.dll");
}

// The codec's root-signature layout: table of SRVs t0..t3, table of one UAV u0, `constants`
// root constants at b0; serialised by the runtime.
inline std::vector<uint8_t> SerializeCodecLayout(UINT constants) {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = 4;
  ranges[0].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[1].NumDescriptors = 1;
  ranges[1].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
  D3D12_ROOT_PARAMETER params[3] = {};
  params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  params[0].DescriptorTable = {1, &ranges[0]};
  params[1].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  params[1].DescriptorTable = {1, &ranges[1]};
  params[2].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  params[2].Constants = {0, 0, constants};
  D3D12_ROOT_SIGNATURE_DESC desc = {3, params, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ID3DBlob* blob = nullptr;
  ID3DBlob* errors = nullptr;
  std::vector<uint8_t> bytes;
  if (SUCCEEDED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob, &errors)) && blob) {
    const auto* p = static_cast<const uint8_t*>(blob->GetBufferPointer());
    bytes.assign(p, p + blob->GetBufferSize());
  }
  if (blob) blob->Release();
  if (errors) errors->Release();
  return bytes;
}

inline ULONG RefCount(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// vkd3d in Wine 8 answers D3D12_FEATURE_FORMAT_SUPPORT with an empty Support2 although it
// performs typed UAV stores of R16G16B16A16_FLOAT (and the other formats the tests use). The
// codec refuses a format without that bit, as it must on a real driver, so the tests give the
// real device object a copy of its method table whose CheckFeatureSupport adds the typed-store
// bits to every format that has typed UAVs. Every other method is the device's own.
class TypedStoreReport {
 public:
  static constexpr size_t kSlots = 128;
  static constexpr size_t kCheckFeatureSupportSlot = 13;
  explicit TypedStoreReport(ID3D12Device* device) : device_(device) {
    void** object = reinterpret_cast<void**>(device);
    original_ = static_cast<void**>(object[0]);
    std::memcpy(table_, original_, sizeof(table_));
    table_[kCheckFeatureSupportSlot] = reinterpret_cast<void*>(&Check);
    Original() = reinterpret_cast<CheckFn>(original_[kCheckFeatureSupportSlot]);
    object[0] = table_;
  }
  ~TypedStoreReport() { reinterpret_cast<void**>(device_)[0] = original_; }
  TypedStoreReport(const TypedStoreReport&) = delete;
  TypedStoreReport& operator=(const TypedStoreReport&) = delete;

 private:
  using CheckFn = HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, D3D12_FEATURE, void*, UINT);
  static CheckFn& Original() {
    static CheckFn fn = nullptr;
    return fn;
  }
  static HRESULT STDMETHODCALLTYPE Check(ID3D12Device* self, D3D12_FEATURE feature, void* data, UINT size) {
    const HRESULT hr = Original()(self, feature, data, size);
    if (SUCCEEDED(hr) && feature == D3D12_FEATURE_FORMAT_SUPPORT && size == sizeof(D3D12_FEATURE_DATA_FORMAT_SUPPORT)) {
      auto* support = static_cast<D3D12_FEATURE_DATA_FORMAT_SUPPORT*>(data);
      if (support->Support1 & D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW) {
        support->Support2 |= D3D12_FORMAT_SUPPORT2_UAV_TYPED_LOAD | D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE;
      }
    }
    return hr;
  }
  ID3D12Device* device_;
  void** original_;
  void* table_[kSlots];
};

// Failures injected into the real device's creations, and the objects they made: the device
// object gets a copy of its method table whose CheckFeatureSupport, CreateComputePipelineState,
// CreateDescriptorHeap, CreateRootSignature and CreateCommittedResource count their calls, fail
// the chosen one with the chosen result (creating nothing), and keep one reference of their own
// on every object they made, so that the test sees which of them the code under test still holds.
// Two faults can be raised instead (a structured exception, as a broken driver raises it): in
// CreateShaderResourceView, and in the device's own AddRef once the first view was written (the
// reference then is not taken).
class DeviceInterposer {
 public:
  enum Method { kCheckFeatureSupport, kCreatePipeline, kCreateHeap, kCreateRootSignature, kCreateResource, kMethods };

  explicit DeviceInterposer(ID3D12Device* device) : device_(device) {
    Current() = this;
    void** object = reinterpret_cast<void**>(device);
    original_ = static_cast<void**>(object[0]);
    std::memcpy(table_, original_, sizeof(table_));
    table_[13] = reinterpret_cast<void*>(&CheckFeatureSupport);
    table_[11] = reinterpret_cast<void*>(&CreateComputePipelineState);
    table_[14] = reinterpret_cast<void*>(&CreateDescriptorHeap);
    table_[16] = reinterpret_cast<void*>(&CreateRootSignature);
    table_[27] = reinterpret_cast<void*>(&CreateCommittedResource);
    table_[1] = reinterpret_cast<void*>(&AddRef);
    table_[18] = reinterpret_cast<void*>(&CreateShaderResourceView);
    object[0] = table_;
  }
  ~DeviceInterposer() {
    reinterpret_cast<void**>(device_)[0] = original_;
    ReleaseMade();
    Current() = nullptr;
  }
  DeviceInterposer(const DeviceInterposer&) = delete;
  DeviceInterposer& operator=(const DeviceInterposer&) = delete;

  // The call (from 1) of a method that fails with `result`; 0 for none.
  void FailAt(Method method, int call, HRESULT result) {
    fail_method_ = method;
    fail_call_ = call;
    fail_result_ = result;
  }
  int calls(Method method) const { return calls_[method]; }
  // The next CreateShaderResourceView raises kRaisedFault.
  void RaiseInNextView() { raise_in_view_ = true; }
  // The first device AddRef after a view was written raises kRaisedFault (once).
  void RaiseInAddRefAfterViews() {
    raise_in_add_ref_ = true;
    views_written_ = false;
  }
  int raised() const { return raised_; }
  static constexpr DWORD kRaisedFault = 0xE0DE7001;
  // Objects made through the device that someone besides this interposer still holds.
  int LiveObjects() const {
    int live = 0;
    for (IUnknown* object : made_) {
      object->AddRef();
      live += object->Release() > 1;
    }
    return live;
  }
  void ReleaseMade() {
    for (IUnknown* object : made_) object->Release();
    made_.clear();
  }
  void ResetCounts() {
    for (int& c : calls_) c = 0;
    fail_call_ = 0;
  }

 private:
  static DeviceInterposer*& Current() {
    static DeviceInterposer* current = nullptr;
    return current;
  }
  template <typename Fn>
  static Fn OriginalOf(size_t slot) {
    return reinterpret_cast<Fn>(Current()->original_[slot]);
  }
  // Counts the call; true when it is the one to fail.
  static bool Fails(Method method) {
    DeviceInterposer* self = Current();
    ++self->calls_[method];
    return self->fail_call_ != 0 && self->fail_method_ == method && self->calls_[method] == self->fail_call_;
  }
  static void Keep(void** out) {
    if (out != nullptr && *out != nullptr) {
      IUnknown* object = static_cast<IUnknown*>(*out);
      object->AddRef();
      Current()->made_.push_back(object);
    }
  }
  static HRESULT STDMETHODCALLTYPE CheckFeatureSupport(ID3D12Device* self, D3D12_FEATURE feature, void* data, UINT size) {
    if (Fails(kCheckFeatureSupport)) return Current()->fail_result_;
    const HRESULT hr = OriginalOf<HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, D3D12_FEATURE, void*, UINT)>(13)(
        self, feature, data, size);
    // vkd3d in Wine 8 leaves Support2 empty although it performs typed UAV stores.
    if (SUCCEEDED(hr) && feature == D3D12_FEATURE_FORMAT_SUPPORT && size == sizeof(D3D12_FEATURE_DATA_FORMAT_SUPPORT)) {
      auto* support = static_cast<D3D12_FEATURE_DATA_FORMAT_SUPPORT*>(data);
      if (support->Support1 & D3D12_FORMAT_SUPPORT1_TYPED_UNORDERED_ACCESS_VIEW) {
        support->Support2 |= D3D12_FORMAT_SUPPORT2_UAV_TYPED_LOAD | D3D12_FORMAT_SUPPORT2_UAV_TYPED_STORE;
      }
    }
    return hr;
  }
  static HRESULT STDMETHODCALLTYPE CreateComputePipelineState(ID3D12Device* self,
                                                              const D3D12_COMPUTE_PIPELINE_STATE_DESC* desc,
                                                              REFIID iid, void** out) {
    if (Fails(kCreatePipeline)) return Current()->fail_result_;
    const HRESULT hr = OriginalOf<HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_COMPUTE_PIPELINE_STATE_DESC*,
                                                              REFIID, void**)>(11)(self, desc, iid, out);
    if (SUCCEEDED(hr)) Keep(out);
    return hr;
  }
  static HRESULT STDMETHODCALLTYPE CreateDescriptorHeap(ID3D12Device* self, const D3D12_DESCRIPTOR_HEAP_DESC* desc,
                                                        REFIID iid, void** out) {
    if (Fails(kCreateHeap)) return Current()->fail_result_;
    const HRESULT hr = OriginalOf<HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_DESCRIPTOR_HEAP_DESC*,
                                                              REFIID, void**)>(14)(self, desc, iid, out);
    if (SUCCEEDED(hr)) Keep(out);
    return hr;
  }
  static HRESULT STDMETHODCALLTYPE CreateRootSignature(ID3D12Device* self, UINT mask, const void* blob, SIZE_T size,
                                                       REFIID iid, void** out) {
    if (Fails(kCreateRootSignature)) return Current()->fail_result_;
    const HRESULT hr = OriginalOf<HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, UINT, const void*, SIZE_T, REFIID,
                                                              void**)>(16)(self, mask, blob, size, iid, out);
    if (SUCCEEDED(hr)) Keep(out);
    return hr;
  }
  static HRESULT STDMETHODCALLTYPE CreateCommittedResource(ID3D12Device* self, const D3D12_HEAP_PROPERTIES* heap,
                                                           D3D12_HEAP_FLAGS flags, const D3D12_RESOURCE_DESC* desc,
                                                           D3D12_RESOURCE_STATES state, const D3D12_CLEAR_VALUE* clear,
                                                           REFIID iid, void** out) {
    if (Fails(kCreateResource)) return Current()->fail_result_;
    const HRESULT hr = OriginalOf<HRESULT(STDMETHODCALLTYPE*)(ID3D12Device*, const D3D12_HEAP_PROPERTIES*,
                                                              D3D12_HEAP_FLAGS, const D3D12_RESOURCE_DESC*,
                                                              D3D12_RESOURCE_STATES, const D3D12_CLEAR_VALUE*, REFIID,
                                                              void**)>(27)(self, heap, flags, desc, state, clear, iid,
                                                                           out);
    if (SUCCEEDED(hr)) Keep(out);
    return hr;
  }

  static ULONG STDMETHODCALLTYPE AddRef(ID3D12Device* self) {
    DeviceInterposer* current = Current();
    if (current->raise_in_add_ref_ && current->views_written_) {
      current->raise_in_add_ref_ = false;
      ++current->raised_;
      RaiseException(kRaisedFault, 0, 0, nullptr);
    }
    return OriginalOf<ULONG(STDMETHODCALLTYPE*)(ID3D12Device*)>(1)(self);
  }
  static void STDMETHODCALLTYPE CreateShaderResourceView(ID3D12Device* self, ID3D12Resource* resource,
                                                         const D3D12_SHADER_RESOURCE_VIEW_DESC* desc,
                                                         D3D12_CPU_DESCRIPTOR_HANDLE dest) {
    DeviceInterposer* current = Current();
    current->views_written_ = true;
    if (current->raise_in_view_) {
      current->raise_in_view_ = false;
      ++current->raised_;
      RaiseException(kRaisedFault, 0, 0, nullptr);
    }
    OriginalOf<void(STDMETHODCALLTYPE*)(ID3D12Device*, ID3D12Resource*, const D3D12_SHADER_RESOURCE_VIEW_DESC*,
                                        D3D12_CPU_DESCRIPTOR_HANDLE)>(18)(self, resource, desc, dest);
  }

  ID3D12Device* device_;
  void** original_;
  void* table_[128];
  bool raise_in_view_ = false;
  bool raise_in_add_ref_ = false;
  bool views_written_ = false;
  int raised_ = 0;
  int calls_[kMethods] = {};
  Method fail_method_ = kCheckFeatureSupport;
  int fail_call_ = 0;
  HRESULT fail_result_ = E_FAIL;
  std::vector<IUnknown*> made_;
};

class D3D12World {
 public:
  // On a new device, or on `existing` with a reference of the world's own.
  bool Create(ID3D12Device* existing = nullptr) {
    if (existing != nullptr) {
      existing->AddRef();
      device = existing;
    } else if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device,
                                        reinterpret_cast<void**>(&device)))) {
      return false;
    }
    D3D12_COMMAND_QUEUE_DESC qd{};
    qd.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
    device->CreateCommandQueue(&qd, IID_ID3D12CommandQueue, reinterpret_cast<void**>(&queue));
    device->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                   reinterpret_cast<void**>(&allocator));
    if (allocator) {
      device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr, IID_ID3D12GraphicsCommandList,
                                reinterpret_cast<void**>(&list));
    }
    device->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, reinterpret_cast<void**>(&fence));
    return queue && list && fence;
  }
  ~D3D12World() {
    for (ID3D12Resource* r : keep) r->Release();
    if (fence) fence->Release();
    if (list) list->Release();
    if (allocator) allocator->Release();
    if (queue) queue->Release();
    if (device) device->Release();
  }

  // Closes the list, runs it, waits, and reopens it.
  bool Run() { return qvntest::SubmitAndWait(queue, list, allocator, fence, &fence_value); }

  ID3D12Resource* Texture(UINT64 width, UINT height, DXGI_FORMAT format, D3D12_RESOURCE_FLAGS flags,
                          D3D12_RESOURCE_STATES state, UINT16 array_size = 1, UINT16 mips = 1, UINT samples = 1) {
    D3D12_RESOURCE_DESC desc = qvntest::TextureDesc2D(width, height, format, flags);
    desc.DepthOrArraySize = array_size;
    desc.MipLevels = mips;
    desc.SampleDesc.Count = samples;
    return qvntest::CreateCommitted(device, D3D12_HEAP_TYPE_DEFAULT, desc, state);
  }

  ID3D12Resource* Buffer(UINT64 size, D3D12_HEAP_TYPE type, D3D12_RESOURCE_STATES state) {
    ID3D12Resource* resource = qvntest::CreateCommitted(device, type, qvntest::BufferDesc(size), state);
    if (resource) keep.push_back(resource);
    return resource;
  }

  static void Transition(ID3D12GraphicsCommandList* list, ID3D12Resource* resource, D3D12_RESOURCE_STATES from,
                         D3D12_RESOURCE_STATES to) {
    D3D12_RESOURCE_BARRIER barrier{};
    barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    barrier.Transition.pResource = resource;
    barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    barrier.Transition.StateBefore = from;
    barrier.Transition.StateAfter = to;
    list->ResourceBarrier(1, &barrier);
  }

  // Rows of texel copies are 256-byte aligned.
  static UINT TexturePitch(UINT width, UINT texel_bytes) { return (width * texel_bytes + 255) & ~255u; }

  // Records an upload of width x height texels of `texel_bytes` each into a texture in COPY_DEST.
  void RecordUploadTexels(ID3D12GraphicsCommandList* on, ID3D12Resource* texture, UINT width, UINT height,
                          DXGI_FORMAT format, UINT texel_bytes, const void* texels) {
    const UINT pitch = TexturePitch(width, texel_bytes);
    ID3D12Resource* upload = Buffer(static_cast<UINT64>(pitch) * height, D3D12_HEAP_TYPE_UPLOAD,
                                    D3D12_RESOURCE_STATE_GENERIC_READ);
    uint8_t* mapped = nullptr;
    upload->Map(0, nullptr, reinterpret_cast<void**>(&mapped));
    const uint8_t* rows = static_cast<const uint8_t*>(texels);
    for (UINT y = 0; y < height; ++y)
      std::memcpy(mapped + y * pitch, rows + static_cast<size_t>(y) * width * texel_bytes, width * texel_bytes);
    upload->Unmap(0, nullptr);
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = texture;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = upload;
    src.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    src.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
    on->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
  }

  // Records a copy of a texture (in COPY_SOURCE) into a read-back buffer; ReadTexels after Run.
  ID3D12Resource* RecordReadBackTexels(ID3D12GraphicsCommandList* on, ID3D12Resource* texture, UINT width,
                                       UINT height, DXGI_FORMAT format, UINT texel_bytes) {
    const UINT pitch = TexturePitch(width, texel_bytes);
    ID3D12Resource* readback = Buffer(static_cast<UINT64>(pitch) * height, D3D12_HEAP_TYPE_READBACK,
                                      D3D12_RESOURCE_STATE_COPY_DEST);
    D3D12_TEXTURE_COPY_LOCATION dst{};
    dst.pResource = readback;
    dst.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    dst.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
    D3D12_TEXTURE_COPY_LOCATION src{};
    src.pResource = texture;
    src.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    on->CopyTextureRegion(&dst, 0, 0, 0, &src, nullptr);
    return readback;
  }

  // The width x height texels of a read-back buffer (zeros when it cannot be mapped).
  template <typename Texel>
  static std::vector<Texel> ReadTexels(ID3D12Resource* readback, UINT width, UINT height) {
    const UINT pitch = TexturePitch(width, sizeof(Texel));
    std::vector<Texel> texels(static_cast<size_t>(width) * height);
    uint8_t* mapped = nullptr;
    D3D12_RANGE range{0, static_cast<SIZE_T>(pitch) * height};
    if (readback == nullptr || FAILED(readback->Map(0, &range, reinterpret_cast<void**>(&mapped)))) return texels;
    for (UINT y = 0; y < height; ++y) std::memcpy(&texels[y * width], mapped + y * pitch, width * sizeof(Texel));
    readback->Unmap(0, nullptr);
    return texels;
  }

  // The FP16 RGBA forms on the world's own list.
  void RecordUpload(ID3D12Resource* texture, UINT width, UINT height, const std::vector<uint64_t>& texels) {
    RecordUploadTexels(list, texture, width, height, DXGI_FORMAT_R16G16B16A16_FLOAT, 8, texels.data());
  }
  ID3D12Resource* RecordReadBack(ID3D12Resource* texture, UINT width, UINT height) {
    return RecordReadBackTexels(list, texture, width, height, DXGI_FORMAT_R16G16B16A16_FLOAT, 8);
  }
  static std::vector<uint64_t> ReadBack(ID3D12Resource* readback, UINT width, UINT height) {
    return ReadTexels<uint64_t>(readback, width, height);
  }

  ID3D12Device* device = nullptr;
  ID3D12CommandQueue* queue = nullptr;
  ID3D12CommandAllocator* allocator = nullptr;
  ID3D12GraphicsCommandList* list = nullptr;
  ID3D12Fence* fence = nullptr;
  UINT64 fence_value = 0;
  std::vector<ID3D12Resource*> keep;
};

// Whether a Vulkan device of the system (through Wine's vulkan-1.dll, the one vkd3d runs on)
// offers VK_EXT_descriptor_indexing; false in `known` when Vulkan could not be asked. vkd3d 1.6
// (in Wine 8) binds descriptor tables of shader-visible heaps only on a device with it: it
// registers such heaps for its table lookup only then, and SetComputeRootDescriptorTable drops a
// table it cannot look up ("Invalid heap for base descriptor"). The few Vulkan declarations it
// needs are written out here.
struct VkAppInfo {
  int32_t type;  // VK_STRUCTURE_TYPE_APPLICATION_INFO = 0
  const void* next;
  const char* application;
  uint32_t application_version;
  const char* engine;
  uint32_t engine_version;
  uint32_t api_version;
};
struct VkInstanceInfo {
  int32_t type;  // VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO = 1
  const void* next;
  uint32_t flags;
  const VkAppInfo* application;
  uint32_t layer_count;
  const char* const* layers;
  uint32_t extension_count;
  const char* const* extensions;
};
struct VkExtension {
  char name[256];
  uint32_t spec_version;
};
template <typename Fn>
inline Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
inline bool VulkanOffersDescriptorIndexing(bool* known) {
  *known = false;
  HMODULE vulkan = LoadLibraryW(L"vulkan-1.dll");
  if (vulkan == nullptr) return false;
  using CreateInstance = int32_t(WINAPI*)(const VkInstanceInfo*, const void*, void**);
  using DestroyInstance = void(WINAPI*)(void*, const void*);
  using EnumerateDevices = int32_t(WINAPI*)(void*, uint32_t*, void**);
  using EnumerateExtensions = int32_t(WINAPI*)(void*, const char*, uint32_t*, VkExtension*);
  auto create = Entry<CreateInstance>(vulkan, "vkCreateInstance");
  auto destroy = Entry<DestroyInstance>(vulkan, "vkDestroyInstance");
  auto devices = Entry<EnumerateDevices>(vulkan, "vkEnumeratePhysicalDevices");
  auto extensions =
      Entry<EnumerateExtensions>(vulkan, "vkEnumerateDeviceExtensionProperties");
  bool offered = false;
  void* instance = nullptr;
  const VkAppInfo app{0, nullptr, "descriptor table probe", 1, "probe", 1, (1u << 22) | (1u << 12)};
  const VkInstanceInfo info{1, nullptr, 0, &app, 0, nullptr, 0, nullptr};
  if (create && destroy && devices && extensions && create(&info, nullptr, &instance) == 0) {
    uint32_t count = 0;
    devices(instance, &count, nullptr);
    std::vector<void*> physical(count);
    if (count > 0 && devices(instance, &count, physical.data()) >= 0) {
      *known = true;
      for (void* device : physical) {
        uint32_t n = 0;
        extensions(device, nullptr, &n, nullptr);
        std::vector<VkExtension> list(n);
        if (n > 0 && extensions(device, nullptr, &n, list.data()) >= 0) {
          for (const VkExtension& e : list) offered |= std::strcmp(e.name, "VK_EXT_descriptor_indexing") == 0;
        }
      }
    }
    destroy(instance, nullptr);
  }
  FreeLibrary(vulkan);
  return offered;
}

// A texel pattern of half floats that differs per pixel and channel.
inline std::vector<uint64_t> Pattern(UINT width, UINT height) {
  std::vector<uint64_t> texels(static_cast<size_t>(width) * height);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      // Half floats 1.0 + small mantissa steps: 0x3C00 | (x & 0x3FF) etc.
      const uint64_t r = 0x3C00 | (x & 0x3FF);
      const uint64_t g = 0x3800 | (y & 0x3FF);
      const uint64_t b = 0x4000 | ((x + y) & 0x3FF);
      const uint64_t a = 0x3C00;
      texels[y * width + x] = r | (g << 16) | (b << 32) | (a << 48);
    }
  }
  return texels;
}

}  // namespace qvngpu
