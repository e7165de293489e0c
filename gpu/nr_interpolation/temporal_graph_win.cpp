/*
 * Records the compute passes that carry a rendered residual forward along accumulated motion, and
 * owns the textures, pipelines and descriptor heaps they need. Ensure validates the caller's four
 * resources, builds the graph once and registers the motion/depth pair; a frame then records its
 * capture, followed by either a residual capture or a reprojection on the same command list. In
 * slot mode the order is BeginRecordingSlot, Ensure, PreparePublicationCopy, the recordings,
 * ExecutePublicationCopy, AdoptPublishedSnapshot and finally RetireRecordingSlot. History then
 * passes between slots as use-counted snapshots. Between operations the graph's own textures rest
 * in the shader-resource state, which the barriers here rely on.
 */
#include "gpu/nr_interpolation/temporal_graph.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "gpu/resource_checks/resource_checks.h"
#include "gpu/shader_build/shader_compiler.h"
#include "gpu/shaders/helper_shader_sources.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005);
// Entry i is compiled into g.pipelines[i], so this order and the kernel indices below must change
// together.
constexpr const char* kEntries[4] = {"CaptureDepth", "AccumulateMotion", "CaptureResidual", "ReprojectResidual"};
constexpr uint32_t kCaptureDepth = 0, kAccumulateMotion = 1, kCaptureResidual = 2, kReprojectResidual = 3;
// Resting state of the graph's textures and snapshots. Each recording that moves one out of it
// moves it back, so the next barrier can name this as its before-state.
constexpr D3D12_RESOURCE_STATES kShaderResource = D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;

bool IsFiniteNonZero(float v) { return std::isfinite(v) && v != 0.0f; }

// Use counts track how many slots and graph fields point at a snapshot; they are separate from the
// COM references on its textures.
void Ref(TemporalSnapshot* s) {
  if (s != nullptr) ++s->use_count;
}
// Clears the caller's pointer as well as dropping the count. Reaching zero frees nothing: the
// textures stay in the entry, still counted in used_bytes, until PreparePublicationCopy reuses or
// evicts them.
void Unref(TemporalSnapshot** s) {
  if (*s != nullptr && (*s)->use_count > 0) --(*s)->use_count;
  *s = nullptr;
}

// One mip, one slice, one sample. Working textures that kernels write ask for unordered access;
// snapshots do not, because they are filled by CopyResource and read as shader resources.
D3D12_RESOURCE_DESC TextureDesc(uint32_t w, uint32_t h, DXGI_FORMAT format, bool unordered) {
  D3D12_RESOURCE_DESC d{};
  d.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  d.Width = w;
  d.Height = h;
  d.DepthOrArraySize = 1;
  d.MipLevels = 1;
  d.Format = format;
  d.SampleDesc.Count = 1;
  d.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  d.Flags = unordered ? D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS : D3D12_RESOURCE_FLAG_NONE;
  return d;
}

// Asks the driver for the real heap footprint, alignment included, so the budget counts what an
// allocation costs and not width times height. D3D12 reports an invalid description as a size of
// UINT64_MAX, which is turned into failure here.
bool AllocationSize(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, uint64_t* size) {
  D3D12_RESOURCE_ALLOCATION_INFO info{};
  if (!GuardedInvoke([&] { device->GetResourceAllocationInfo(&info, 0, 1, &desc); })) return false;
  *size = info.SizeInBytes;
  return info.SizeInBytes != UINT64_MAX;
}

// One committed texture on a default heap in the shader-resource state, refused when the budget
// would be exceeded; its size is added to *used.
HRESULT CreateTexture(ID3D12Device* device, const D3D12_RESOURCE_DESC& desc, uint64_t budget, uint64_t* used,
                      ID3D12Resource** out) {
  uint64_t size = 0;
  if (!AllocationSize(device, desc, &size)) return kEFail;
  // Written as a subtraction so that size plus *used cannot overflow; the first test keeps budget
  // - size from wrapping. With a budget of 100 and a size of 30, a *used of 70 passes and 71 is
  // refused as pending.
  if (size > budget || budget - size < *used) return kTemporalPending;
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  heap.CreationNodeMask = 1;
  heap.VisibleNodeMask = 1;
  void* created = nullptr;
  HRESULT hr = kEFail;
  if (!GuardedInvoke([&] {
        hr = device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, kShaderResource, nullptr,
                                             IID_ID3D12Resource, &created);
      })) {
    hr = kEFail;
  }
  // A success code without an object counts as failure, so callers that see success can use *out
  // unchecked. The same test follows the other creation calls.
  if (SUCCEEDED(hr) && created == nullptr) hr = kEFail;
  if (FAILED(hr)) {
    if (created != nullptr) ReleaseRef(reinterpret_cast<ID3D12Resource**>(&created));
    return hr;
  }
  *out = static_cast<ID3D12Resource*>(created);
  *used += size;
  return S_OK;
}

D3D12_RESOURCE_BARRIER Transition(ID3D12Resource* r, D3D12_RESOURCE_STATES from, D3D12_RESOURCE_STATES to) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition.pResource = r;
  b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  b.Transition.StateBefore = from;
  b.Transition.StateAfter = to;
  return b;
}
D3D12_RESOURCE_BARRIER UavBarrier(ID3D12Resource* r) {
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
  b.UAV.pResource = r;
  return b;
}
bool Barriers(ID3D12GraphicsCommandList* list, UINT count, const D3D12_RESOURCE_BARRIER* b) {
  return GuardedInvoke([&] { list->ResourceBarrier(count, b); });
}

// Describes the textures of one snapshot kind: motion and validity for a motion snapshot,
// otherwise residual, colour and depth. Formats and sizes have to match the working textures that
// PreparePublicationCopy pairs by index, since CopyResource needs compatible formats and identical
// dimensions.
void SnapshotDescs(const TemporalGraph& g, uint8_t kind, D3D12_RESOURCE_DESC descs[3], uint32_t* count) {
  if (kind == kTemporalMotionSnapshot) {
    descs[0] = TextureDesc(g.motion_size[0], g.motion_size[1], DXGI_FORMAT_R32G32_FLOAT, false);
    descs[1] = TextureDesc(g.motion_size[0], g.motion_size[1], DXGI_FORMAT_R32_FLOAT, false);
    *count = 2;
  } else {
    descs[0] = TextureDesc(g.work_size[0], g.work_size[1], DXGI_FORMAT_R16G16B16A16_FLOAT, false);
    descs[1] = descs[0];
    descs[2] = TextureDesc(g.work_size[0], g.work_size[1], DXGI_FORMAT_R32_FLOAT, false);
    *count = 3;
  }
}

// Empties an entry and returns its bytes to the budget. The subtraction stops at zero, because a
// wrapped used_bytes would make every later budget test fail. Pointers to the entry are not
// cleared here, so callers pass idle entries or are tearing the graph down.
void ReleaseSnapshotTextures(TemporalGraph& g, TemporalSnapshot& s) {
  for (ID3D12Resource*& t : s.textures) ReleaseRef(&t);
  g.used_bytes = g.used_bytes >= s.bytes ? g.used_bytes - s.bytes : 0;
  s.bytes = 0;
  s.use_count = 0;
}

// ---- Descriptor sets ----------------------------------------------------------------------------

void WriteSrv(ID3D12Device* device, ID3D12Resource* r, DXGI_FORMAT format, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_SHADER_RESOURCE_VIEW_DESC v{};
  v.Format = format;
  v.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
  // This has to be set explicitly, as a zeroed field is not the identity channel mapping.
  v.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  v.Texture2D.MipLevels = 1;
  GuardedInvoke([&] { device->CreateShaderResourceView(r, r != nullptr ? &v : nullptr, at); });
}
void WriteUav(ID3D12Device* device, ID3D12Resource* r, DXGI_FORMAT format, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  D3D12_UNORDERED_ACCESS_VIEW_DESC v{};
  v.Format = format;
  v.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
  GuardedInvoke([&] { device->CreateUnorderedAccessView(r, nullptr, &v, at); });
}
DXGI_FORMAT FormatOf(ID3D12Resource* r) {
  D3D12_RESOURCE_DESC d{};
  return ReadDesc(r, &d) ? d.Format : DXGI_FORMAT_UNKNOWN;
}

// Writes both sets of a pair's heap; in slot mode the history reads come from the slot's
// snapshots when it holds them.
bool WriteSets(TemporalGraph& g, const TemporalSourcePair& pair, const TemporalRecordingSlot* slot) {
  D3D12_CPU_DESCRIPTOR_HANDLE start{};
  if (!GuardedInvoke([&] { pair.heap->GetCPUDescriptorHandleForHeapStart(&start); })) return false;
  const TemporalSnapshot* history = slot != nullptr ? slot->motion_history : nullptr;
  const TemporalSnapshot* residual = slot != nullptr ? slot->residual : nullptr;
  // A set for d writes motion[d] and validity[d] and reads the opposite pair as the previous
  // accumulation. With d = 1, entry 4 is motion[0] while entry 10 and the first UAV are motion[1].
  // Having both sets written up front lets recording alternate by table offset, without touching
  // descriptors the GPU may be reading.
  for (uint32_t d = 0; d < 2; ++d) {
    ID3D12Resource* srvs[12] = {
        g.color,
        g.output,
        pair.motion,
        pair.depth,
        history != nullptr ? history->textures[0] : g.motion[1 - d],
        history != nullptr ? history->textures[1] : g.validity[1 - d],
        residual != nullptr ? residual->textures[0] : g.residual_snapshot,
        residual != nullptr ? residual->textures[1] : g.color_snapshot,
        residual != nullptr ? residual->textures[2] : g.history_depth,
        g.depth_snapshot,
        g.motion[d],
        g.validity[d]};
    ID3D12Resource* uavs[7] = {g.motion[d],         g.validity[d],  g.depth_snapshot, g.residual_snapshot,
                               g.color_snapshot,    g.history_depth, g.output};
    for (uint32_t i = 0; i < 12; ++i) {
      D3D12_CPU_DESCRIPTOR_HANDLE at = start;
      at.ptr += static_cast<SIZE_T>(d * kTemporalSetDescriptors + i) * g.descriptor_increment;
      // The caller's motion and depth may be typeless, which a view cannot use, so entries 2 and 3
      // take the view formats worked out in CreateResources. The other resources are viewed in
      // their own format.
      const DXGI_FORMAT format = i == 2 ? g.motion_srv_format : i == 3 ? g.depth_srv_format : FormatOf(srvs[i]);
      WriteSrv(g.device, srvs[i], format, at);
    }
    for (uint32_t i = 0; i < 7; ++i) {
      D3D12_CPU_DESCRIPTOR_HANDLE at = start;
      // UAVs follow the 12 SRVs within a set. Bind adds the same 12 to find the second table, so
      // both offsets and the range sizes in CompileShaders have to agree.
      at.ptr += static_cast<SIZE_T>(d * kTemporalSetDescriptors + 12 + i) * g.descriptor_increment;
      WriteUav(g.device, uavs[i], FormatOf(uavs[i]), at);
    }
  }
  return true;
}

// ---- Contract ------------------------------------------------------------------------------------

void WriteRejection(char* text, size_t capacity, const char* role, const char* reason, const D3D12_RESOURCE_DESC* d) {
  // A null or zero-sized buffer means the caller wants just the verdict; AreInputsPrepared
  // validates that way on each recording call.
  if (text == nullptr || capacity == 0) return;
  if (d == nullptr) {
    std::snprintf(text, capacity, "temporal source rejected: %s: %s", role, reason);
    return;
  }
  std::snprintf(text, capacity,
                "temporal source rejected: %s: %s; format=%u flags=0x%X dimension=%u width=%llu height=%u array=%u "
                "mips=%u samples=%u quality=%u",
                role, reason, static_cast<unsigned>(d->Format), static_cast<unsigned>(d->Flags),
                static_cast<unsigned>(d->Dimension), static_cast<unsigned long long>(d->Width),
                static_cast<unsigned>(d->Height), static_cast<unsigned>(d->DepthOrArraySize),
                static_cast<unsigned>(d->MipLevels), static_cast<unsigned>(d->SampleDesc.Count),
                static_cast<unsigned>(d->SampleDesc.Quality));
}

// COM promises a stable pointer per object for IUnknown alone, so two devices are compared through
// this interface. The returned pointer carries a reference that the caller must release; on
// failure the result is null and *hr says why.
IUnknown* IdentityOf(IUnknown* object, HRESULT* hr) {
  void* out = nullptr;
  *hr = kEFail;
  if (object == nullptr) return nullptr;
  if (!GuardedInvoke([&] { *hr = object->QueryInterface(IID_IUnknown, &out); })) *hr = kEFail;
  return FAILED(*hr) ? nullptr : static_cast<IUnknown*>(out);
}

// Tells whether the graph built earlier still fits these inputs. Colour and output must be the
// very same objects, because their views are baked into the heaps. Motion and depth may be
// different objects as long as their extents and view formats match: R16G16_TYPELESS and
// R16G16_FLOAT motion are interchangeable, as both are viewed as R16G16_FLOAT. Motion scales are
// left out since they are passed as constants.
bool SameContract(const TemporalGraph& g, const TemporalInputContract& c) {
  D3D12_RESOURCE_DESC m{}, d{};
  if (!ReadDesc(c.motion, &m) || !ReadDesc(c.depth, &d)) return false;
  DXGI_FORMAT mf = DXGI_FORMAT_UNKNOWN, df = DXGI_FORMAT_UNKNOWN;
  if (!TemporalMotionSrvFormat(m.Format, &mf) || !TemporalDepthSrvFormat(d.Format, &df)) return false;
  return c.color == g.color && c.output == g.output && m.Width == g.motion_size[0] && m.Height == g.motion_size[1] &&
         mf == g.motion_srv_format && d.Width == g.depth_size[0] && d.Height == g.depth_size[1] &&
         df == g.depth_srv_format;
}

// Builds the root signature shared by the four kernels, then one compute pipeline per entry point.
// On failure the objects made so far stay in g; Ensure cleans them up through ReleaseAll.
HRESULT CompileShaders(TemporalGraph& g) {
  ShaderCompiler compiler;
  const char* stage = nullptr;
  HRESULT hr = compiler.Open(false, &stage);
  if (FAILED(hr)) return hr;
  using SerializeFn = HRESULT(WINAPI*)(const D3D12_ROOT_SIGNATURE_DESC*, D3D_ROOT_SIGNATURE_VERSION, ID3DBlob**,
                                       ID3DBlob**);
  // The serializer is looked up in the d3d12.dll already loaded in the process. GetModuleHandleW
  // does not load the module, so without it the result is E_NOINTERFACE.
  HMODULE d3d12 = GetModuleHandleW(L"d3d12.dll");
  auto serialize = d3d12 != nullptr
                       ? reinterpret_cast<SerializeFn>(
                             reinterpret_cast<void*>(GetProcAddress(d3d12, "D3D12SerializeRootSignature")))
                       : nullptr;
  if (serialize == nullptr) return E_NOINTERFACE;

  // Base registers stay at zero, so the shader sees t0 to t11 and u0 to u6. These follow the order
  // of srvs and uavs in WriteSets; moving an entry there moves its register.
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  ranges[0].NumDescriptors = 12;
  ranges[0].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
  ranges[1].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
  ranges[1].NumDescriptors = 7;
  ranges[1].OffsetInDescriptorsFromTableStart = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;
  D3D12_ROOT_PARAMETER params[3] = {};
  params[0].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  // Eight 32-bit values, the size of Constants: three pairs and two flags. A field added to that
  // struct also needs this count and the one in Bind raised.
  params[0].Constants.Num32BitValues = 8;
  params[0].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  for (int i = 0; i < 2; ++i) {
    params[1 + i].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
    params[1 + i].DescriptorTable.NumDescriptorRanges = 1;
    params[1 + i].DescriptorTable.pDescriptorRanges = &ranges[i];
    params[1 + i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  D3D12_STATIC_SAMPLER_DESC samplers[2] = {};
  for (int i = 0; i < 2; ++i) {
    // Register s0 filters linearly and s1 reads the nearest texel; both clamp at the edges.
    samplers[i].Filter = i == 0 ? D3D12_FILTER_MIN_MAG_MIP_LINEAR : D3D12_FILTER_MIN_MAG_MIP_POINT;
    samplers[i].AddressU = samplers[i].AddressV = samplers[i].AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    samplers[i].ComparisonFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    samplers[i].MaxLOD = D3D12_FLOAT32_MAX;
    samplers[i].ShaderRegister = static_cast<UINT>(i);
    samplers[i].ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
  }
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = 3;
  desc.pParameters = params;
  desc.NumStaticSamplers = 2;
  desc.pStaticSamplers = samplers;
  ID3DBlob* blob = nullptr;
  ID3DBlob* errors = nullptr;
  hr = kEFail;
  if (!GuardedInvoke([&] { hr = serialize(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors); })) hr = kEFail;
  // The serializer may return error text along with a failure. It is released whatever the
  // outcome, and the blob likewise once the root signature has been created or refused.
  ReleaseRef(&errors);
  if (SUCCEEDED(hr) && blob == nullptr) hr = kEFail;
  if (SUCCEEDED(hr)) {
    void* created = nullptr;
    if (!GuardedInvoke([&] {
          hr = g.device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                             IID_ID3D12RootSignature, &created);
        })) {
      hr = kEFail;
    }
    g.root_signature = static_cast<ID3D12RootSignature*>(created);
    if (SUCCEEDED(hr) && g.root_signature == nullptr) hr = kEFail;
  }
  ReleaseRef(&blob);
  if (FAILED(hr)) return hr;

  const HelperShaderSource* source = FindHelperShaderSource(kTemporalSourceFile);
  if (source == nullptr) return kEFail;
  for (uint32_t i = 0; i < 4; ++i) {
    CompiledBytes code;
    char messages[2] = {};
    size_t message_length = 0;
    hr = compiler.Compile(source->text, source->length, kTemporalSourceName, kEntries[i], kTemporalShaderTarget,
                          &code, messages, 0, &message_length);
    if (FAILED(hr)) return hr;
    D3D12_COMPUTE_PIPELINE_STATE_DESC pso{};
    pso.pRootSignature = g.root_signature;
    pso.CS.pShaderBytecode = code.data;
    pso.CS.BytecodeLength = code.size;
    void* created = nullptr;
    if (!GuardedInvoke([&] { hr = g.device->CreateComputePipelineState(&pso, IID_ID3D12PipelineState, &created); })) {
      hr = kEFail;
    }
    g.pipelines[i] = static_cast<ID3D12PipelineState*>(created);
    if (SUCCEEDED(hr) && g.pipelines[i] == nullptr) hr = kEFail;
    if (FAILED(hr)) return hr;
  }
  compiler.Close();
  return S_OK;
}

// Without heap_too the descriptor heap survives, so a retired slot or a failed registration can
// write new views into it instead of allocating another.
void ReleasePair(TemporalSourcePair& p, bool heap_too) {
  ReleaseRef(&p.motion);
  ReleaseRef(&p.depth);
  if (heap_too) ReleaseRef(&p.heap);
}

// Drops what the graph owns, for the destructor and for a failed first Ensure; both delete the
// graph straight afterwards. Slots go first so their snapshot counts are gone before the textures
// are, and the device reference goes last, after the objects created from it.
void ReleaseAll(TemporalGraph& g) {
  for (TemporalRecordingSlot& s : g.slots) {
    ReleaseRef(&s.list);
    ReleaseRef(&s.allocator);
    Unref(&s.residual);
    Unref(&s.motion_history);
    Unref(&s.publication);
    ReleasePair(s.pair, true);
  }
  for (TemporalSnapshot& s : g.snapshots) ReleaseSnapshotTextures(g, s);
  for (TemporalSourcePair& p : g.pairs) ReleasePair(p, true);
  Unref(&g.current_residual);
  Unref(&g.motion_history);
  ID3D12Resource** textures[8] = {&g.motion[0],         &g.motion[1],         &g.validity[0],   &g.validity[1],
                                  &g.depth_snapshot,    &g.residual_snapshot, &g.color_snapshot, &g.history_depth};
  for (ID3D12Resource** t : textures) ReleaseRef(t);
  ReleaseRef(&g.root_signature);
  for (ID3D12PipelineState*& p : g.pipelines) ReleaseRef(&p);
  ReleaseRef(&g.color);
  ReleaseRef(&g.output);
  ReleaseRef(&g.device);
}

// Fills a graph that has nothing but its device and budget: holds colour and output, derives sizes
// and view formats, then creates pipelines and textures. An early return leaves it partly filled,
// and Ensure then discards the whole graph.
HRESULT CreateResources(TemporalGraph& g, const TemporalInputContract& c) {
  D3D12_RESOURCE_DESC colour{}, motion{}, depth{};
  if (!ReadDesc(c.color, &colour) || !ReadDesc(c.motion, &motion) || !ReadDesc(c.depth, &depth)) return E_INVALIDARG;
  // Holding references keeps the baked-in views valid. It also stops a freed address from being
  // reused by another texture and passing the pointer comparison in SameContract.
  AddRefGuarded(c.color);
  g.color = c.color;
  AddRefGuarded(c.output);
  g.output = c.output;
  g.work_size[0] = static_cast<uint32_t>(colour.Width);
  g.work_size[1] = colour.Height;
  g.motion_size[0] = static_cast<uint32_t>(motion.Width);
  g.motion_size[1] = motion.Height;
  if (!TemporalMotionSrvFormat(motion.Format, &g.motion_srv_format)) return E_INVALIDARG;
  g.depth_size[0] = static_cast<uint32_t>(depth.Width);
  g.depth_size[1] = depth.Height;
  if (!TemporalDepthSrvFormat(depth.Format, &g.depth_srv_format)) return E_INVALIDARG;

  const D3D12_RESOURCE_DESC motion_desc = TextureDesc(g.motion_size[0], g.motion_size[1], DXGI_FORMAT_R32G32_FLOAT, true);
  const D3D12_RESOURCE_DESC validity_desc = TextureDesc(g.motion_size[0], g.motion_size[1], DXGI_FORMAT_R32_FLOAT, true);
  const D3D12_RESOURCE_DESC depth_desc = TextureDesc(g.work_size[0], g.work_size[1], DXGI_FORMAT_R32_FLOAT, true);
  const D3D12_RESOURCE_DESC colour_desc =
      TextureDesc(g.work_size[0], g.work_size[1], DXGI_FORMAT_R16G16B16A16_FLOAT, true);
  // descs and targets are matched by index, so each position must describe the texture at the same
  // position below. Motion and validity follow the motion input's extent; the other four follow
  // the colour extent.
  const D3D12_RESOURCE_DESC* descs[8] = {&motion_desc, &validity_desc, &motion_desc, &validity_desc,
                                         &depth_desc,  &colour_desc,   &colour_desc, &depth_desc};
  ID3D12Resource** targets[8] = {&g.motion[0],      &g.validity[0],       &g.motion[1],     &g.validity[1],
                                 &g.depth_snapshot, &g.residual_snapshot, &g.color_snapshot, &g.history_depth};
  // Adds up the whole set before creating anything, so a budget that is too small is refused
  // before the shaders are compiled. CreateTexture tests again for each texture against the
  // running total.
  uint64_t total = 0;
  for (const D3D12_RESOURCE_DESC* d : descs) {
    uint64_t size = 0;
    if (!AllocationSize(g.device, *d, &size)) return kEFail;
    // An unsigned sum smaller than one of its terms has wrapped; it is treated as over budget.
    if (total + size < total) return kTemporalPending;
    total += size;
  }
  if (total > g.budget) return kTemporalPending;
  GuardedInvoke([&] {
    g.descriptor_increment = g.device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  });
  HRESULT hr = CompileShaders(g);
  if (FAILED(hr)) return hr;
  for (int i = 0; i < 8; ++i) {
    hr = CreateTexture(g.device, *descs[i], g.budget, &g.used_bytes, targets[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// An empty record has null motion and matches nothing. A filled one holds references on its
// resources, so equal pointers really mean the same live textures.
bool SamePair(const TemporalSourcePair& p, const TemporalInputContract& c) {
  return p.motion != nullptr && p.motion == c.motion && p.depth == c.depth;
}

// Makes descriptors for a motion/depth pair. Outside slot mode, pairs are appended and their views
// are not rewritten afterwards, so lists already submitted can keep reading them; a pair seen
// before costs nothing. In slot mode the claimed slot owns a single pair.
HRESULT RegisterSourcePair(TemporalGraph& g, const TemporalInputContract& c) {
  TemporalSourcePair* pair = nullptr;
  TemporalRecordingSlot* slot = nullptr;
  if (g.slot_mode != 0) {
    if (g.current_slot >= kTemporalSlotCount || g.slots[g.current_slot].busy == 0) return kTemporalPending;
    slot = &g.slots[g.current_slot];
    // Returning early is correct because the slot's history references were fixed when it was
    // claimed, so the views written then still apply.
    if (SamePair(slot->pair, c)) return S_OK;
    // A slot takes one pair per claim. A different one has to wait until RetireRecordingSlot
    // clears it, as the heap may be in use by a recorded list.
    if (slot->pair.motion != nullptr) return kTemporalPending;
    pair = &slot->pair;
  } else {
    for (uint32_t i = 0; i < g.pair_count; ++i)
      if (SamePair(g.pairs[i], c)) return S_OK;
    if (g.pair_count >= kTemporalSourcePairCount) return kTemporalPairsFull;
    pair = &g.pairs[g.pair_count];
  }
  // The heap may be left over from an earlier claim or from a registration that failed after
  // creating it.
  if (pair->heap == nullptr) {
    D3D12_DESCRIPTOR_HEAP_DESC hd{};
    hd.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
    hd.NumDescriptors = kTemporalHeapDescriptors;
    hd.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    void* created = nullptr;
    HRESULT hr = kEFail;
    if (!GuardedInvoke([&] { hr = g.device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, &created); })) {
      hr = kEFail;
    }
    pair->heap = static_cast<ID3D12DescriptorHeap*>(created);
    if (SUCCEEDED(hr) && pair->heap == nullptr) hr = kEFail;
    if (FAILED(hr)) return hr;
  }
  AddRefGuarded(c.motion);
  pair->motion = c.motion;
  AddRefGuarded(c.depth);
  pair->depth = c.depth;
  if (!WriteSets(g, *pair, slot)) {
    // Clearing the pair makes the slot look empty again, so a later attempt can register into it.
    ReleasePair(*pair, false);
    return kEFail;
  }
  // The entry becomes visible to lookups after its views are written, so a failed attempt is not
  // found by FindPair.
  if (g.slot_mode == 0) ++g.pair_count;
  return S_OK;
}

// The pair and set index of the contract's source (the current slot's pair in slot mode).
const TemporalSourcePair* FindPair(const TemporalGraph& g, const TemporalInputContract& c, uint32_t* index) {
  if (g.slot_mode != 0) {
    if (g.current_slot >= kTemporalSlotCount) return nullptr;
    const TemporalSourcePair& p = g.slots[g.current_slot].pair;
    *index = g.current_slot;
    return SamePair(p, c) ? &p : nullptr;
  }
  for (uint32_t i = 0; i < g.pair_count; ++i) {
    if (SamePair(g.pairs[i], c)) {
      *index = i;
      return &g.pairs[i];
    }
  }
  return nullptr;
}

// Gate for the recording calls: right list type, same device, valid inputs, matching contract,
// pair already registered. It creates nothing, so inputs that have not been through Ensure are
// refused here and not set up midway through recording.
bool AreInputsPrepared(const TemporalGraph& g, ID3D12GraphicsCommandList* list, const TemporalInputContract& c) {
  if (g.device == nullptr || list == nullptr) return false;
  D3D12_COMMAND_LIST_TYPE type = D3D12_COMMAND_LIST_TYPE_BUNDLE;
  if (!GuardedInvoke([&] { type = list->GetType(); })) return false;
  // Copy lists cannot dispatch, and bundles cannot carry the resource barriers used here.
  if (type != D3D12_COMMAND_LIST_TYPE_DIRECT && type != D3D12_COMMAND_LIST_TYPE_COMPUTE) return false;
  if (FAILED(CheckDeviceIdentity(list, g.device))) return false;
  if (!ValidateTemporalContract(g.device, c, nullptr, 0) || !SameContract(g, c)) return false;
  uint32_t index = 0;
  return FindPair(g, c, &index) != nullptr;
}

// A reset capture leaves the slot's snapshot references in place, because its descriptors still
// point at those textures. The mark makes Bind tell the kernels that the contents no longer count.
bool SlotHoldsHistory(const TemporalRecordingSlot& s) { return s.residual != nullptr && s.reset_mark == 0; }
bool SlotHoldsMotion(const TemporalRecordingSlot& s) { return s.motion_history != nullptr && s.reset_mark == 0; }

// Uploaded as raw 32-bit root constants, so field order and size are a contract with the shader.
struct Constants {
  uint32_t work[2];
  uint32_t motion[2];
  float scale[2];
  uint32_t previous_motion_valid;
  uint32_t history_valid;
};

// Binds the pair's heap, the root signature, the constants and set d's two tables.
bool Bind(const TemporalGraph& g, ID3D12GraphicsCommandList* list, const TemporalSourcePair& pair, uint32_t d,
          const TemporalInputContract& c) {
  Constants k{{g.work_size[0], g.work_size[1]},
              {g.motion_size[0], g.motion_size[1]},
              {c.motion_scale_x, c.motion_scale_y},
              g.previous_motion_valid,
              g.history_valid};
  // In slot mode the flags come from what this slot captured when claimed. The graph-wide flags
  // may already describe a different publication than the one in the slot's descriptors.
  if (g.slot_mode != 0 && g.current_slot < kTemporalSlotCount) {
    k.previous_motion_valid = SlotHoldsMotion(g.slots[g.current_slot]) ? 1 : 0;
    k.history_valid = SlotHoldsHistory(g.slots[g.current_slot]) ? 1 : 0;
  }
  return GuardedInvoke([&] {
    ID3D12DescriptorHeap* heaps[1] = {pair.heap};
    // Replaces the heap and compute root signature the list had bound, so a caller that continues
    // on this list must bind its own again. The order matters: root arguments belong to the
    // current root signature, and the tables point into the current heap.
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(g.root_signature);
    list->SetComputeRoot32BitConstants(0, 8, &k, 0);
    D3D12_GPU_DESCRIPTOR_HANDLE start{};
    pair.heap->GetGPUDescriptorHandleForHeapStart(&start);
    start.ptr += static_cast<UINT64>(d * kTemporalSetDescriptors) * g.descriptor_increment;
    list->SetComputeRootDescriptorTable(1, start);
    start.ptr += static_cast<UINT64>(12) * g.descriptor_increment;
    list->SetComputeRootDescriptorTable(2, start);
  });
}

bool DispatchKernel(const TemporalGraph& g, ID3D12GraphicsCommandList* list, uint32_t kernel, const uint32_t size[2]) {
  return GuardedInvoke([&] {
    list->SetPipelineState(g.pipelines[kernel]);
    // Rounds up to whole groups of eight so that edge pixels are covered: 1920 by 1080 gives 240
    // by 135 groups, while a width of 1921 gives 241.
    list->Dispatch((size[0] + 7) / 8, (size[1] + 7) / 8, 1);
  });
}

}  // namespace

// Maps a motion texture's format to the one it is viewed with; false means unsupported and leaves
// *srv untouched.
bool TemporalMotionSrvFormat(DXGI_FORMAT format, DXGI_FORMAT* srv) {
  switch (format) {
    case DXGI_FORMAT_R32G32_TYPELESS: case DXGI_FORMAT_R32G32_FLOAT: *srv = DXGI_FORMAT_R32G32_FLOAT; return true;
    case DXGI_FORMAT_R16G16_TYPELESS: case DXGI_FORMAT_R16G16_FLOAT: *srv = DXGI_FORMAT_R16G16_FLOAT; return true;
    default: return false;
  }
}

// For combined depth-stencil layouts the result is the view format that exposes the depth plane.
// D32_FLOAT and the other D32 or D24 depth-stencil formats are refused, since they cannot be used
// for a shader-resource view; such textures must be created typeless.
bool TemporalDepthSrvFormat(DXGI_FORMAT format, DXGI_FORMAT* srv) {
  switch (format) {
    case DXGI_FORMAT_R32G8X24_TYPELESS: *srv = DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS; return true;
    case DXGI_FORMAT_R32_TYPELESS: case DXGI_FORMAT_R32_FLOAT: *srv = DXGI_FORMAT_R32_FLOAT; return true;
    case DXGI_FORMAT_R24G8_TYPELESS: *srv = DXGI_FORMAT_R24_UNORM_X8_TYPELESS; return true;
    case DXGI_FORMAT_R16_TYPELESS: case DXGI_FORMAT_R16_UNORM: *srv = DXGI_FORMAT_R16_UNORM; return true;
    case DXGI_FORMAT_R16_FLOAT: *srv = DXGI_FORMAT_R16_FLOAT; return true;
    default: return false;
  }
}

// Checks that a resource was created by this device, comparing COM identities since the pointers
// may come from different interfaces. A null resource keeps the initial failure code and is
// reported as a failed GetDevice.
bool CheckTemporalDeviceIdentity(ID3D12Device* device, ID3D12Resource* resource, char* text, size_t capacity) {
  void* actual = nullptr;
  HRESULT get_hr = kEFail;
  if (resource != nullptr && !GuardedInvoke([&] { get_hr = resource->GetDevice(IID_ID3D12Device, &actual); })) {
    get_hr = kEFail;
  }
  const char* reason = nullptr;
  HRESULT expected_hr = S_OK, actual_hr = S_OK;
  if (FAILED(get_hr) || actual == nullptr) {
    reason = "resource GetDevice failed";
  } else {
    IUnknown* a = IdentityOf(static_cast<IUnknown*>(actual), &actual_hr);
    IUnknown* e = IdentityOf(device, &expected_hr);
    if (a == nullptr || e == nullptr) {
      reason = "device identity QueryInterface failed";
    } else if (a != e) {
      reason = "device identity mismatch";
    }
    ReleaseRef(&a);
    ReleaseRef(&e);
  }
  // Keeps the address for the message after the reference is gone; it is printed and not
  // dereferenced.
  const void* shown = actual;
  if (actual != nullptr) ReleaseRef(reinterpret_cast<IUnknown**>(&actual));
  if (reason == nullptr) return true;
  if (text != nullptr && capacity > 0) {
    std::snprintf(text, capacity, "%s expected=%p actual=%p get_device_hr=0x%08lX expected_hr=0x%08lX actual_hr=0x%08lX",
                  reason, static_cast<void*>(device), shown, static_cast<unsigned long>(get_hr),
                  static_cast<unsigned long>(expected_hr), static_cast<unsigned long>(actual_hr));
  }
  return false;
}

// Stops at the first broken rule and writes the reason into text. Shared texture rules come first,
// so the later comparisons can rely on four readable, single-sample 2D descriptions. Motion and
// depth may differ in size from colour and from each other; output must match colour exactly.
bool ValidateTemporalContract(ID3D12Device* device, const TemporalInputContract& c, char* text, size_t capacity) {
  if (device == nullptr) {
    WriteRejection(text, capacity, "device", "null device", nullptr);
    return false;
  }
  static const char* const kRoles[4] = {"color", "output", "motion", "depth"};
  ID3D12Resource* const resources[4] = {c.color, c.output, c.motion, c.depth};
  D3D12_RESOURCE_DESC descs[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (resources[i] == nullptr) {
      WriteRejection(text, capacity, kRoles[i], "null resource", nullptr);
      return false;
    }
    if (!ReadDesc(resources[i], &descs[i])) {
      WriteRejection(text, capacity, kRoles[i], "description unreadable", nullptr);
      return false;
    }
    const D3D12_RESOURCE_DESC& d = descs[i];
    const char* reason = nullptr;
    // The extent cap also matters later: Width is 64 bits wide, and at no more than 16384 it can
    // be narrowed to uint32_t in CreateResources without loss.
    if (d.Dimension != D3D12_RESOURCE_DIMENSION_TEXTURE2D) reason = "dimension must be TEXTURE2D";
    else if (d.Width == 0 || d.Height == 0 || d.Width > 16384 || d.Height > 16384) reason = "invalid texture extent";
    else if (d.DepthOrArraySize != 1) reason = "array size must be 1";
    else if (d.MipLevels != 1) reason = "mip count must be 1";
    else if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) reason = "multisampling unsupported";
    else if ((d.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0) reason = "DENY_SHADER_RESOURCE";
    if (reason != nullptr) {
      WriteRejection(text, capacity, kRoles[i], reason, &d);
      return false;
    }
  }
  const D3D12_RESOURCE_DESC &colour = descs[0], &output = descs[1], &motion = descs[2], &depth = descs[3];
  char reason[128];
  DXGI_FORMAT srv = DXGI_FORMAT_UNKNOWN;
  // The residual capture reads both as shader resources and the reprojection writes output, so one
  // texture cannot serve as both.
  if (c.output == c.color) {
    WriteRejection(text, capacity, "output", "aliases color", &output);
    return false;
  }
  if (!IsFiniteNonZero(c.motion_scale_x) || !IsFiniteNonZero(c.motion_scale_y)) {
    std::snprintf(reason, sizeof(reason), "invalid motion scales x=%.9g y=%.9g; require finite nonzero",
                  static_cast<double>(c.motion_scale_x), static_cast<double>(c.motion_scale_y));
    WriteRejection(text, capacity, "motion", reason, &motion);
    return false;
  }
  if (colour.Format != DXGI_FORMAT_R16G16B16A16_FLOAT) {
    WriteRejection(text, capacity, "color", "requires R16G16B16A16_FLOAT", &colour);
    return false;
  }
  if (output.Format != colour.Format) {
    WriteRejection(text, capacity, "output", "format differs from color", &output);
    return false;
  }
  if (output.Width != colour.Width || output.Height != colour.Height) {
    WriteRejection(text, capacity, "output", "extent differs from color", &output);
    return false;
  }
  // The kernels write the output directly through a UAV, which needs this flag from creation.
  if ((output.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) == 0) {
    WriteRejection(text, capacity, "output", "requires ALLOW_UNORDERED_ACCESS", &output);
    return false;
  }
  if (!TemporalMotionSrvFormat(motion.Format, &srv)) {
    WriteRejection(text, capacity, "motion", "unsupported motion SRV format", &motion);
    return false;
  }
  if (!TemporalDepthSrvFormat(depth.Format, &srv)) {
    WriteRejection(text, capacity, "depth", "unsupported depth SRV format", &depth);
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!CheckTemporalDeviceIdentity(device, resources[i], reason, sizeof(reason))) {
      WriteRejection(text, capacity, kRoles[i], reason, &descs[i]);
      return false;
    }
  }
  return true;
}

// ---- TemporalHelper ------------------------------------------------------------------------------

TemporalHelper::TemporalHelper() { std::snprintf(text_, sizeof(text_), "not initialized"); }

TemporalHelper::~TemporalHelper() {
  if (graph_ != nullptr) {
    ReleaseAll(*graph_);
    delete graph_;
    graph_ = nullptr;
  }
}

// Stores the stage and code as the latest status text and passes the code through, so a return
// statement can do both.
HRESULT TemporalHelper::Done(const char* stage, HRESULT hr) {
  std::snprintf(text_, sizeof(text_), "%s (0x%08lX)", stage, static_cast<unsigned long>(hr));
  return hr;
}

// May be called repeatedly. BeginRecordingSlot can run before Ensure, so a graph may exist with
// slots claimed but no device yet; code that needs GPU objects has to test device as well as the
// graph pointer.
bool TemporalHelper::AllocateGraph() {
  if (graph_ != nullptr) return true;
  graph_ = new (std::nothrow) TemporalGraph();
  if (graph_ == nullptr) return false;
  graph_->current_slot = kTemporalNoSlot;
  graph_->budget = kTemporalUnlimitedBudget;
  graph_->capture_scale[0] = graph_->capture_scale[1] = 1.0f;
  return true;
}

// Call this before recording whenever the inputs may have changed, and after claiming a slot in
// slot mode. The first success fixes the device, colour, output and sizes; later calls just
// register pairs. A refused contract leaves an existing graph as it was.
HRESULT TemporalHelper::Ensure(ID3D12Device* device, const TemporalInputContract& contract, uint64_t budget) {
  char rejection[kTextSize];
  if (!ValidateTemporalContract(device, contract, rejection, sizeof(rejection))) {
    std::snprintf(text_, sizeof(text_), "%s (0x%08lX)", rejection, static_cast<unsigned long>(E_INVALIDARG));
    return E_INVALIDARG;
  }
  if (graph_ != nullptr && graph_->device != nullptr) {
    // Validation has tied the inputs to the device argument; this ties them to the device the
    // graph was built on.
    const bool same_device = SUCCEEDED(CheckDeviceIdentity(contract.color, graph_->device));
    if (!same_device || !SameContract(*graph_, contract)) {
      return Done("temporal work contract changed; fenced recreation required", kTemporalNotSupported);
    }
  }
  if (!AllocateGraph()) return Done("allocate temporal graph", E_OUTOFMEMORY);
  if (graph_->device == nullptr) {
    graph_->budget = budget;
    AddRefGuarded(device);
    graph_->device = device;
    const HRESULT hr = CreateResources(*graph_, contract);
    if (FAILED(hr)) {
      // A half-built graph is thrown away so the next call starts over. A slot claimed before this
      // call is lost with it and has to be claimed again.
      ReleaseAll(*graph_);
      delete graph_;
      graph_ = nullptr;
      return Done("initialize temporal shaders or resources", hr);
    }
  }
  // A new budget governs later allocations; lowering it evicts nothing at this point.
  graph_->budget = budget;
  const HRESULT hr = RegisterSourcePair(*graph_, contract);
  if (FAILED(hr)) return Done("immutable temporal source-pair budget", hr);
  return Done("ready", S_OK);
}

// Claims a slot and switches the graph to slot mode, which nothing here switches back. The slot
// takes its own references on the current history, so a publication adopted later cannot free
// textures this slot's descriptors read. The claim therefore has to come before Ensure writes
// those descriptors.
HRESULT TemporalHelper::BeginRecordingSlot(uint32_t slot) {
  if (slot >= kTemporalSlotCount) return Done("temporal recording slot out of range", E_INVALIDARG);
  if (!AllocateGraph()) return Done("allocate temporal graph", E_OUTOFMEMORY);
  TemporalGraph& g = *graph_;
  // Recording is serial: a claimed slot must have had its publication copy executed before another
  // is claimed. If slot 0 has executed but is not retired, slot 1 can be claimed while slot 0
  // cannot.
  for (const TemporalRecordingSlot& s : g.slots) {
    if (s.busy != 0 && s.executed == 0) {
      return Done("temporal recording has not reached a proven queue", kTemporalPending);
    }
  }
  TemporalRecordingSlot& s = g.slots[slot];
  if (s.busy != 0 || g.capture_recorded != 0) return Done("temporal recording slots busy", kTemporalPending);
  s.busy = 1;
  // Flags from the previous use would otherwise let this claim skip its own execute, adopt and
  // release steps.
  s.executed = s.adopted = s.released = s.reset_mark = 0;
  Ref(g.current_residual);
  s.residual = g.current_residual;
  Ref(g.motion_history);
  s.motion_history = g.motion_history;
  g.current_slot = slot;
  g.slot_mode = 1;
  return Done("temporal recording slot claimed", S_OK);
}

// Reserves a snapshot and records, on the slot's own list, the copy that will fill it. This
// happens before the frame is recorded, so allocation failures show up while nothing depends on
// them. The copy reads what the frame's passes write, so the frame's list must be submitted ahead
// of it.
HRESULT TemporalHelper::PreparePublicationCopy(uint32_t slot, uint8_t kind, D3D12_COMMAND_LIST_TYPE list_type,
                                               uint64_t budget) {
  if (graph_ == nullptr || graph_->device == nullptr || slot >= kTemporalSlotCount || graph_->current_slot != slot ||
      graph_->slots[slot].busy == 0 ||
      (list_type != D3D12_COMMAND_LIST_TYPE_DIRECT && list_type != D3D12_COMMAND_LIST_TYPE_COMPUTE)) {
    return Done("temporal publication recording mismatch", E_INVALIDARG);
  }
  TemporalGraph& g = *graph_;
  TemporalRecordingSlot& s = g.slots[slot];
  // One publication per claim. A registered pair is required because it shows Ensure has already
  // run for this slot.
  if (s.publication != nullptr || s.pair.motion == nullptr) {
    return Done("temporal publication was already prepared or lacks inputs", E_INVALIDARG);
  }
  g.budget = budget;

  // Acquire a snapshot of the kind: a free one of that kind, else fresh textures in an entry
  // freed of every idle snapshot, within the budget.
  TemporalSnapshot* snapshot = nullptr;
  for (TemporalSnapshot& candidate : g.snapshots) {
    // Nonzero bytes means the textures still exist. Snapshot sizes are fixed for the graph's
    // lifetime, so matching the kind is enough.
    if (candidate.use_count == 0 && candidate.bytes != 0 && candidate.kind == kind) {
      snapshot = &candidate;
      break;
    }
  }
  HRESULT hr = S_OK;
  if (snapshot == nullptr) {
    D3D12_RESOURCE_DESC descs[3];
    uint32_t count = 0;
    SnapshotDescs(g, kind, descs, &count);
    uint64_t size = 0, free_bytes = 0;
    bool any_free = false;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      uint64_t one = 0;
      if (!AllocationSize(g.device, descs[i], &one)) hr = kEFail;
      size += one;
    }
    for (const TemporalSnapshot& candidate : g.snapshots) {
      if (candidate.use_count == 0) {
        any_free = true;
        free_bytes += candidate.bytes;
      }
    }
    // Judges the budget as if the idle snapshots were already gone. With a budget of 100,
    // used_bytes of 90 and 40 of that idle, 50 remain, so a size of 50 fits and 51 is pending.
    const uint64_t used_after = g.used_bytes - free_bytes;
    // Decided before anything is released, so a refusal leaves the idle snapshots available.
    // Requiring an idle entry also ensures that the search below finds one.
    if (SUCCEEDED(hr) && (!any_free || g.budget < size || g.budget - size < used_after)) hr = kTemporalPending;
    if (SUCCEEDED(hr)) {
      for (TemporalSnapshot& candidate : g.snapshots)
        if (candidate.use_count == 0 && candidate.bytes != 0) ReleaseSnapshotTextures(g, candidate);
      for (TemporalSnapshot& candidate : g.snapshots) {
        if (candidate.use_count == 0) {
          snapshot = &candidate;
          break;
        }
      }
      snapshot->kind = kind;
      const uint64_t before = g.used_bytes;
      for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i)
        hr = CreateTexture(g.device, descs[i], g.budget, &g.used_bytes, &snapshot->textures[i]);
      // Measured from the running total, so after a partial failure it covers exactly the textures
      // that were created and the release gives back the right amount.
      snapshot->bytes = g.used_bytes - before;
      if (FAILED(hr)) {
        ReleaseSnapshotTextures(g, *snapshot);
        snapshot = nullptr;
      }
    }
  }
  if (snapshot == nullptr) return Done("temporal snapshot budget or allocation", FAILED(hr) ? hr : kEFail);
  // This single use belongs to s.publication; the entry was idle until now.
  snapshot->use_count = 1;
  s.publication = snapshot;

  // The slot's own list (reused when its type matches), recording the copy of the kind.
  hr = S_OK;
  if (s.list != nullptr && s.list_type == list_type) {
    if (!GuardedInvoke([&] {
          // D3D12 requires the GPU to be done with an allocator before it is reset, so a slot must
          // not be retired and claimed again earlier than that. Resetting the list leaves it open,
          // as creation does in the other branch.
          hr = s.allocator->Reset();
          if (SUCCEEDED(hr)) hr = s.list->Reset(s.allocator, nullptr);
        })) {
      hr = kEFail;
    }
  } else {
    // A list and its allocator are bound to one type, so a change between direct and compute needs
    // a new pair.
    ReleaseRef(&s.list);
    ReleaseRef(&s.allocator);
    void* allocator = nullptr;
    void* list = nullptr;
    if (!GuardedInvoke([&] {
          hr = g.device->CreateCommandAllocator(list_type, IID_ID3D12CommandAllocator, &allocator);
          if (SUCCEEDED(hr) && allocator != nullptr) {
            hr = g.device->CreateCommandList(0, list_type, static_cast<ID3D12CommandAllocator*>(allocator), nullptr,
                                             IID_ID3D12GraphicsCommandList, &list);
          }
        })) {
      hr = kEFail;
    }
    s.allocator = static_cast<ID3D12CommandAllocator*>(allocator);
    s.list = static_cast<ID3D12GraphicsCommandList*>(list);
    s.list_type = list_type;
    if (SUCCEEDED(hr) && (s.allocator == nullptr || s.list == nullptr)) hr = kEFail;
  }
  if (SUCCEEDED(hr)) {
    // Index 0 is right for motion because slot-mode captures write with d = 0. The order matches
    // SnapshotDescs and the way WriteSets reads textures[i].
    ID3D12Resource* sources[3] = {kind == kTemporalMotionSnapshot ? g.motion[0] : g.residual_snapshot,
                                  kind == kTemporalMotionSnapshot ? g.validity[0] : g.color_snapshot,
                                  kind == kTemporalMotionSnapshot ? nullptr : g.history_depth};
    const uint32_t count = kind == kTemporalMotionSnapshot ? 2 : 3;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
      D3D12_RESOURCE_BARRIER to[2] = {Transition(sources[i], kShaderResource, D3D12_RESOURCE_STATE_COPY_SOURCE),
                                      Transition(snapshot->textures[i], kShaderResource, D3D12_RESOURCE_STATE_COPY_DEST)};
      D3D12_RESOURCE_BARRIER back[2] = {Transition(sources[i], D3D12_RESOURCE_STATE_COPY_SOURCE, kShaderResource),
                                        Transition(snapshot->textures[i], D3D12_RESOURCE_STATE_COPY_DEST, kShaderResource)};
      ID3D12GraphicsCommandList* list = s.list;
      ID3D12Resource* destination = snapshot->textures[i];
      ID3D12Resource* source = sources[i];
      if (!GuardedInvoke([&] {
            // Source and destination leave the shader-resource state for the copy and return to
            // it, so the next capture and the next reader find them where they expect.
            list->ResourceBarrier(2, to);
            list->CopyResource(destination, source);
            list->ResourceBarrier(2, back);
          })) {
        hr = kEFail;
      }
    }
    if (SUCCEEDED(hr)) {
      ID3D12GraphicsCommandList* list = s.list;
      if (!GuardedInvoke([&] { hr = list->Close(); })) hr = kEFail;
    }
  }
  if (FAILED(hr)) {
    // The list may be half recorded, so it is not kept. Dropping the publication leaves the
    // snapshot's textures idle for another attempt.
    ReleaseRef(&s.list);
    ReleaseRef(&s.allocator);
    Unref(&s.publication);
    return Done("prepare temporal publication copy", hr);
  }
  return Done("temporal publication copy prepared", S_OK);
}

// First pass of a frame: snapshots depth, then extends the accumulated motion by one frame. It
// also notes the list, pair and scales, which the residual capture or reprojection must match.
// Graph flags advance only after recording succeeds, though a requested reset takes effect before
// that.
HRESULT TemporalHelper::RecordFrameCapture(ID3D12GraphicsCommandList* list, const TemporalInputContract& c,
                                           bool reset_history) {
  if (graph_ == nullptr || !AreInputsPrepared(*graph_, list, c)) {
    return Done("temporal inputs were not prepared", E_INVALIDARG);
  }
  TemporalGraph& g = *graph_;
  // In slot mode the result reaches the next slot through the publication copy alone, so that copy
  // must exist first.
  if (g.slot_mode != 0 && g.slots[g.current_slot].publication == nullptr) {
    return Done("temporal publication was not prepared", E_INVALIDARG);
  }
  if (reset_history) {
    g.previous_motion_valid = 0;
    g.history_valid = 0;
    g.capture_recorded = 0;
    Unref(&g.current_residual);
    Unref(&g.motion_history);
  }
  // Alternates the target outside slot mode: with ping_pong at 0 this frame writes motion[1] and
  // reads motion[0]. Slots use index 0, because their previous motion comes from a snapshot
  // instead.
  uint32_t d = 1 - g.ping_pong;
  if (g.slot_mode != 0) {
    d = 0;
    // Set before Bind, which reads the mark to decide the validity flags.
    g.slots[g.current_slot].reset_mark = reset_history ? 1 : 0;
  }
  uint32_t source = 0;
  const TemporalSourcePair* pair = FindPair(g, c, &source);
  if (pair == nullptr || !Bind(g, list, *pair, d, c)) return Done("record temporal frame capture", kEFail);
  D3D12_RESOURCE_BARRIER b[2] = {Transition(g.depth_snapshot, kShaderResource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS)};
  bool ok = Barriers(list, 1, b) && DispatchKernel(g, list, kCaptureDepth, g.work_size);
  // Closing the write here makes the finished depth readable by the motion kernel, whose
  // descriptor set exposes it as a shader resource.
  b[0] = Transition(g.depth_snapshot, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderResource);
  ok = ok && Barriers(list, 1, b);
  b[0] = Transition(g.motion[d], kShaderResource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  b[1] = Transition(g.validity[d], kShaderResource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ok = ok && Barriers(list, 2, b) && DispatchKernel(g, list, kAccumulateMotion, g.motion_size);
  b[0] = Transition(g.motion[d], D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderResource);
  b[1] = Transition(g.validity[d], D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderResource);
  ok = ok && Barriers(list, 2, b);
  if (!ok) return Done("record temporal frame capture", kEFail);
  g.ping_pong = d;
  g.previous_motion_valid = 1;
  g.capture_source = source;
  g.capture_list = list;
  g.capture_recorded = 1;
  g.capture_scale[0] = c.motion_scale_x;
  g.capture_scale[1] = c.motion_scale_y;
  return Done("temporal frame capture recorded", S_OK);
}

namespace {
// Ties a follow-up pass to the capture before it: same list, same registered pair, same scales. A
// capture is consumed once, since both follow-ups clear capture_recorded on success.
bool IsFrameCaptureCurrent(const TemporalGraph& g, ID3D12GraphicsCommandList* list, const TemporalInputContract& c) {
  uint32_t source = 0;
  return g.capture_recorded != 0 && g.capture_list == list && AreInputsPrepared(g, list, c) &&
         FindPair(g, c, &source) != nullptr && source == g.capture_source && g.capture_scale[0] == c.motion_scale_x &&
         g.capture_scale[1] == c.motion_scale_y;
}
}  // namespace

// Second pass for a frame with a fully rendered output: stores residual, colour and depth as the
// new history, measured against what is in output.
HRESULT TemporalHelper::RecordResidualCapture(ID3D12GraphicsCommandList* list, const TemporalInputContract& c) {
  if (graph_ == nullptr || !IsFrameCaptureCurrent(*graph_, list, c)) {
    return Done("temporal full-frame preparation mismatch", E_INVALIDARG);
  }
  TemporalGraph& g = *graph_;
  if (g.slot_mode != 0) {
    const TemporalSnapshot* p = g.slots[g.current_slot].publication;
    // A motion publication would copy the wrong textures, and the residual recorded here would not
    // reach the next slot.
    if (p == nullptr || p->kind != kTemporalResidualSnapshot) {
      return Done("temporal publication kind mismatch", E_INVALIDARG);
    }
  }
  uint32_t source = 0;
  const TemporalSourcePair* pair = FindPair(g, c, &source);
  ID3D12Resource* written[3] = {g.residual_snapshot, g.color_snapshot, g.history_depth};
  // The output must arrive in the unordered-access state. It is read as a shader resource during
  // the dispatch and handed back in the state it came in.
  D3D12_RESOURCE_BARRIER b[4] = {Transition(g.output, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderResource)};
  for (int i = 0; i < 3; ++i) b[1 + i] = Transition(written[i], kShaderResource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  bool ok = pair != nullptr && Bind(g, list, *pair, g.ping_pong, c) && Barriers(list, 4, b) &&
            DispatchKernel(g, list, kCaptureResidual, g.work_size);
  for (int i = 0; i < 3; ++i) b[1 + i] = Transition(written[i], D3D12_RESOURCE_STATE_UNORDERED_ACCESS, kShaderResource);
  b[0] = Transition(g.output, kShaderResource, D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
  ok = ok && Barriers(list, 4, b);
  if (!ok) return Done("record temporal residual capture", kEFail);
  // In slot mode the history becomes valid at adoption instead, because the snapshot holds nothing
  // until its copy has been executed.
  if (g.slot_mode == 0) g.history_valid = 1;
  // Motion accumulates from the latest residual, so a new residual starts the chain again.
  g.previous_motion_valid = 0;
  g.capture_recorded = 0;
  return Done("temporal residual captured", S_OK);
}

// Second pass for a frame without a rendered output: writes it from the stored residual and the
// motion accumulated since. Unlike the residual capture it leaves previous_motion_valid set, so
// the next capture extends the same chain.
HRESULT TemporalHelper::RecordReprojection(ID3D12GraphicsCommandList* list, const TemporalInputContract& c) {
  if (graph_ == nullptr || !IsFrameCaptureCurrent(*graph_, list, c) || !HasHistory()) {
    return Done("temporal history unavailable", kTemporalNotReady);
  }
  TemporalGraph& g = *graph_;
  if (g.slot_mode != 0) {
    const TemporalSnapshot* p = g.slots[g.current_slot].publication;
    if (p != nullptr && p->kind == kTemporalResidualSnapshot) {
      return Done("temporal publication kind mismatch", E_INVALIDARG);
    }
  }
  uint32_t source = 0;
  const TemporalSourcePair* pair = FindPair(g, c, &source);
  // The output stays in the unordered-access state, so no transition orders the accesses. The
  // first barrier waits for earlier writes to it, and the second makes these writes visible to
  // whatever follows.
  D3D12_RESOURCE_BARRIER b[1] = {UavBarrier(g.output)};
  const bool ok = pair != nullptr && Bind(g, list, *pair, g.ping_pong, c) && Barriers(list, 1, b) &&
                  DispatchKernel(g, list, kReprojectResidual, g.work_size) && Barriers(list, 1, b);
  if (!ok) return Done("record temporal reprojection", kEFail);
  g.capture_recorded = 0;
  return Done("temporal reprojection recorded", S_OK);
}

// Ends a claim and drops its snapshot and input references. No GPU wait happens here, so the
// caller must know that the slot's work has finished. The heap, list and allocator stay for the
// next claim.
void TemporalHelper::RetireRecordingSlot(uint32_t slot) {
  if (graph_ == nullptr || slot >= kTemporalSlotCount) return;
  TemporalGraph& g = *graph_;
  TemporalRecordingSlot& s = g.slots[slot];
  Unref(&s.residual);
  Unref(&s.motion_history);
  Unref(&s.publication);
  ReleasePair(s.pair, false);
  s.busy = s.executed = s.adopted = s.released = s.reset_mark = 0;
  // Retiring the slot being recorded also abandons its open capture, which would otherwise block
  // BeginRecordingSlot.
  if (g.current_slot == slot) {
    g.current_slot = kTemporalNoSlot;
    g.capture_recorded = 0;
  }
}

// Gives up the slot's own hold on its publication ahead of retirement. It acts once, and not
// before adoption, when the graph has taken its own reference; earlier calls are ignored.
void TemporalHelper::ReleasePublicationSnapshot(uint32_t slot) {
  if (graph_ == nullptr || slot >= kTemporalSlotCount) return;
  TemporalRecordingSlot& s = graph_->slots[slot];
  if (s.executed == 0 || s.adopted == 0 || s.released != 0) return;
  Unref(&s.publication);
  s.released = 1;
}

// Forgets history without freeing textures or touching claimed slots, which keep the references
// they took. The next residual capture, or its adoption in slot mode, makes history valid again.
void TemporalHelper::ResetHistory() {
  if (graph_ == nullptr) return;
  graph_->previous_motion_valid = 0;
  graph_->history_valid = 0;
  graph_->capture_recorded = 0;
  Unref(&graph_->current_residual);
  Unref(&graph_->motion_history);
}

// Returns a borrowed pointer with no added reference. It is null when no motion has been
// accumulated since the last residual or reset, and it names a different texture after each
// capture outside slot mode.
ID3D12Resource* TemporalHelper::GetAccumulatedMotion() const {
  if (graph_ == nullptr || graph_->previous_motion_valid == 0) return nullptr;
  return graph_->motion[graph_->ping_pong];
}

uint64_t TemporalHelper::GetUsedBytes() const { return graph_ != nullptr ? graph_->used_bytes : 0; }

bool TemporalHelper::HasHistory() const {
  if (graph_ == nullptr) return false;
  // Asked before the frame claims its slot: in slot mode the history is the adopted residual
  // publication that the next claimed slot will reference, not the previous slot's own references
  // (which a reseeded capture marks as reset).
  if (graph_->slot_mode != 0) return graph_->history_valid != 0 && graph_->current_residual != nullptr;
  return graph_->history_valid != 0;
}

// Submits the prepared copy once. Marking it executed is what lets the next slot be claimed and
// this publication be adopted.
HRESULT TemporalHelper::ExecutePublicationCopy(uint32_t slot, ID3D12CommandQueue* queue) {
  if (graph_ == nullptr || slot >= kTemporalSlotCount || queue == nullptr) {
    return Done("execute temporal publication copy", E_INVALIDARG);
  }
  TemporalRecordingSlot& s = graph_->slots[slot];
  if (s.busy == 0 || s.list == nullptr || s.publication == nullptr || s.executed != 0) {
    return Done("execute temporal publication copy", E_INVALIDARG);
  }
  D3D12_COMMAND_QUEUE_DESC desc{};
  // D3D12 accepts a list only on a queue of its own type, so the queue must match the type given
  // to PreparePublicationCopy.
  if (FAILED(CheckDeviceIdentity(queue, graph_->device)) || !GuardedInvoke([&] { queue->GetDesc(&desc); }) ||
      desc.Type != s.list_type) {
    return Done("execute temporal publication copy", E_INVALIDARG);
  }
  ID3D12CommandList* lists[1] = {s.list};
  if (!GuardedInvoke([&] { queue->ExecuteCommandLists(1, lists); })) {
    return Done("execute temporal publication copy", kEFail);
  }
  s.executed = 1;
  return Done("temporal publication copy executed", S_OK);
}

// Makes the slot's publication the history that later claims will reference. Slots claimed earlier
// are unaffected, as they hold their own references.
HRESULT TemporalHelper::AdoptPublishedSnapshot(uint32_t slot) {
  if (graph_ == nullptr || slot >= kTemporalSlotCount) return Done("adopt temporal publication", E_INVALIDARG);
  TemporalGraph& g = *graph_;
  TemporalRecordingSlot& s = g.slots[slot];
  if (s.executed == 0 || s.adopted != 0 || s.publication == nullptr) {
    return Done("adopt temporal publication", E_INVALIDARG);
  }
  if (s.publication->kind == kTemporalResidualSnapshot) {
    Unref(&g.current_residual);
    Ref(s.publication);
    g.current_residual = s.publication;
    // Accumulated motion led back to the old residual, so it is dropped and the next slot starts a
    // new chain.
    Unref(&g.motion_history);
    g.history_valid = 1;
    g.previous_motion_valid = 0;
  } else {
    // A motion publication replaces the chain and leaves the residual alone, so several
    // reprojected frames can follow one residual.
    Unref(&g.motion_history);
    Ref(s.publication);
    g.motion_history = s.publication;
  }
  s.adopted = 1;
  return Done("temporal publication adopted", S_OK);
}

// Free-function forms that answer a null helper with E_INVALIDARG; no status text is stored in
// that case.
HRESULT ExecutePublicationCopy(TemporalHelper* helper, uint32_t slot, ID3D12CommandQueue* queue) {
  return helper != nullptr ? helper->ExecutePublicationCopy(slot, queue) : E_INVALIDARG;
}
HRESULT AdoptPublishedSnapshot(TemporalHelper* helper, uint32_t slot) {
  return helper != nullptr ? helper->AdoptPublishedSnapshot(slot) : E_INVALIDARG;
}

}  // namespace qvn
