// What the tests of the state guard on a real device share: the bindings the guard recorded of a
// list, as one comparable value and as named entries, and the hand-assembled copy program's
// bindings (its root signature, pipeline and heap) on one device, so that a test can prove on the
// GPU which bindings a dispatch found.
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "intercept/d3d12/state_guard.h"
#include "testbed/dxbc_copy/copy_program.h"

namespace qvnsgtest {

using qvn::RootArgumentSlot;
using qvn::kRootArgumentSlotCount;
using qvn::kRootConstantCapacity;

// Named entries of a list's recorded bindings, only those that are set: "pipeline", "resource
// heap", "sampler heap", "predication", "compute root signature", "compute[2]" (a table, a root
// view or "constants"), "compute[1] constant 3" (one set value) and the same for graphics.
using BindingEntries = std::map<std::string, std::string>;

inline std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", p);
  return text;
}
inline std::string AddressText(const char* what, uint64_t address) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s 0x%llx", what, static_cast<unsigned long long>(address));
  return text;
}

// The entries that differ between what was expected and what is there, one line each; empty when
// they are the same.
inline std::string EntryDifferences(const BindingEntries& expected, const BindingEntries& actual) {
  std::string text;
  for (const auto& [name, value] : expected) {
    const auto found = actual.find(name);
    if (found == actual.end()) {
      text += "  " + name + ": " + value + " -> (unset)\n";
    } else if (found->second != value) {
      text += "  " + name + ": " + value + " -> " + found->second + "\n";
    }
  }
  for (const auto& [name, value] : actual) {
    if (expected.count(name) == 0) text += "  " + name + ": (unset) -> " + value + "\n";
  }
  return text;
}

// What the guard recorded of a list, comparable: pipeline, heaps, predication and both blocks
// (constant values only where set).
struct RecordedBindings {
  uint8_t pipeline_kind;
  void *pipeline, *state_object, *resource_heap, *sampler_heap, *predication;
  uint64_t predication_offset;
  uint32_t predication_operation;
  void* root_signatures[2];
  RootArgumentSlot slots[2][kRootArgumentSlotCount];

  static RecordedBindings Of(const void* list) {
    RecordedBindings b;
    std::memset(static_cast<void*>(&b), 0, sizeof(b));
    const qvn::StateGuardRecord* r = qvn::FindStateGuardRecord(list);
    if (r == nullptr) return b;
    b.pipeline_kind = r->pipeline_kind;
    b.pipeline = r->pipeline_state;
    b.state_object = r->state_object;
    b.resource_heap = r->resource_heap;
    b.sampler_heap = r->sampler_heap;
    b.predication = r->predication_resource;
    b.predication_offset = r->predication_offset;
    b.predication_operation = r->predication_operation;
    const qvn::RootArgumentBlock* blocks[2] = {&r->compute, &r->graphics};
    for (int side = 0; side < 2; ++side) {
      b.root_signatures[side] = blocks[side]->root_signature;
      for (uint32_t i = 0; i < kRootArgumentSlotCount; ++i) {
        const RootArgumentSlot& from = blocks[side]->slots[i];
        RootArgumentSlot& to = b.slots[side][i];
        to.kind = from.kind;
        to.gpu_descriptor_handle = from.gpu_descriptor_handle;
        to.gpu_virtual_address = from.gpu_virtual_address;
        to.constants_set_mask = from.constants_set_mask;
        for (uint32_t v = 0; v < kRootConstantCapacity; ++v) {
          if (from.constants_set_mask >> v & 1) to.constants[v] = from.constants[v];
        }
      }
    }
    return b;
  }
  bool operator==(const RecordedBindings& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }

  BindingEntries Entries() const {
    BindingEntries e;
    if (pipeline_kind == qvn::kPipelineStateObject) e["pipeline"] = "state " + PointerText(pipeline);
    if (pipeline_kind == qvn::kPipelineStateObject1) e["pipeline"] = "state object " + PointerText(state_object);
    if (resource_heap != nullptr) e["resource heap"] = PointerText(resource_heap);
    if (sampler_heap != nullptr) e["sampler heap"] = PointerText(sampler_heap);
    if (predication != nullptr) {
      e["predication"] = PointerText(predication) + "+" + std::to_string(predication_offset) + " op " +
                         std::to_string(predication_operation);
    }
    static const char* const kSide[] = {"compute", "graphics"};
    for (int side = 0; side < 2; ++side) {
      const std::string name = kSide[side];
      if (root_signatures[side] != nullptr) e[name + " root signature"] = PointerText(root_signatures[side]);
      for (uint32_t i = 0; i < kRootArgumentSlotCount; ++i) {
        const RootArgumentSlot& s = slots[side][i];
        const std::string slot = name + "[" + std::to_string(i) + "]";
        switch (s.kind) {
          case qvn::kRootArgumentUnset: break;
          case qvn::kRootArgumentDescriptorTable: e[slot] = AddressText("table", s.gpu_descriptor_handle); break;
          case qvn::kRootArgumentConstants:
            e[slot] = "constants";
            for (uint32_t v = 0; v < kRootConstantCapacity; ++v) {
              if (s.constants_set_mask >> v & 1) e[slot + " constant " + std::to_string(v)] = std::to_string(s.constants[v]);
            }
            break;
          case qvn::kRootArgumentCbv: e[slot] = AddressText("cbv", s.gpu_virtual_address); break;
          case qvn::kRootArgumentSrv: e[slot] = AddressText("srv", s.gpu_virtual_address); break;
          case qvn::kRootArgumentUav: e[slot] = AddressText("uav", s.gpu_virtual_address); break;
          default: e[slot] = "kind " + std::to_string(s.kind); break;
        }
      }
    }
    return e;
  }

  std::string Text() const {
    char line[512];
    std::string text;
    std::snprintf(line, sizeof(line), "heaps=%p/%p predication=%p+%llu op=%u", resource_heap, sampler_heap, predication,
                  static_cast<unsigned long long>(predication_offset), predication_operation);
    text = line;
    static const char* const kSide[] = {"compute", "graphics"};
    for (int side = 0; side < 2; ++side) {
      std::snprintf(line, sizeof(line), " | %s rs=%p", kSide[side], root_signatures[side]);
      text += line;
      for (uint32_t i = 0; i < kRootArgumentSlotCount; ++i) {
        const RootArgumentSlot& s = slots[side][i];
        if (s.kind == 0) continue;
        if (s.kind == qvn::kRootArgumentConstants) {
          std::string values;
          for (uint32_t v = 0; v < kRootConstantCapacity; ++v) {
            if (s.constants_set_mask >> v & 1) values += (values.empty() ? "" : ",") + std::to_string(s.constants[v]);
          }
          std::snprintf(line, sizeof(line), " [%u]=constants{%s}", i, values.c_str());
        } else if (s.kind == qvn::kRootArgumentDescriptorTable) {
          std::snprintf(line, sizeof(line), " [%u]=table:%llx", i, static_cast<unsigned long long>(s.gpu_descriptor_handle));
        } else {
          static const char* const kViews[] = {"cbv", "srv", "uav"};
          std::snprintf(line, sizeof(line), " [%u]=%s:%llx", i, kViews[s.kind - qvn::kRootArgumentCbv],
                        static_cast<unsigned long long>(s.gpu_virtual_address));
        }
        text += line;
      }
    }
    return text;
  }
};

// The copy program's root parameters; the root views (b1, t1, u1) only in a root signature made
// with them, which the program does not read.
enum : UINT { kCopyTable = 0, kCopyExtent = 1, kCopyCbv = 2, kCopySrv = 3, kCopyUav = 4 };

// A root signature of a table (t0, u0) and root constants at b0 (two, the copy's extent; four with
// the root views), and with `root_views` a root CBV, SRV and UAV; null when it cannot be made.
inline ID3D12RootSignature* MakeCopyRootSignature(ID3D12Device* device, bool root_views) {
  D3D12_DESCRIPTOR_RANGE ranges[2] = {};
  ranges[0] = {D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0};
  ranges[1] = {D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1};
  D3D12_ROOT_PARAMETER parameters[5] = {};
  parameters[kCopyTable].ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameters[kCopyTable].DescriptorTable = {2, ranges};
  parameters[kCopyExtent].ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
  parameters[kCopyExtent].Constants = {0, 0, root_views ? 4u : 2u};
  parameters[kCopyCbv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameters[kCopyCbv].Descriptor = {1, 0};
  parameters[kCopySrv].ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
  parameters[kCopySrv].Descriptor = {1, 0};
  parameters[kCopyUav].ParameterType = D3D12_ROOT_PARAMETER_TYPE_UAV;
  parameters[kCopyUav].Descriptor = {1, 0};
  D3D12_ROOT_SIGNATURE_DESC desc{root_views ? 5u : 2u, parameters, 0, nullptr, D3D12_ROOT_SIGNATURE_FLAG_NONE};
  ID3DBlob* blob = nullptr;
  ID3DBlob* errors = nullptr;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1, &blob, &errors))) {
    if (errors != nullptr) errors->Release();
    return nullptr;
  }
  ID3D12RootSignature* root_signature = nullptr;
  device->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(), IID_ID3D12RootSignature,
                              reinterpret_cast<void**>(&root_signature));
  blob->Release();
  return root_signature;
}

// A copy program's bindings on one device: its pipeline over a root signature of a table (t0, u0)
// and two root constants (the copy's extent) at b0, and a shader-visible heap whose first two
// descriptors view a source and a destination texture.
struct CopyBindings {
  ID3D12RootSignature* root_signature = nullptr;
  ID3D12PipelineState* pipeline = nullptr;
  ID3D12DescriptorHeap* heap = nullptr;
  D3D12_GPU_DESCRIPTOR_HANDLE table{};

  // The two views go into the first two descriptors of `shared_heap` when one is given (a
  // shader-visible heap costs vkd3d on the CPU driver about 1.5 GB, whatever its size), else into
  // a heap of their own.
  bool Create(ID3D12Device* device, ID3D12Resource* source, ID3D12Resource* destination, bool root_views = false,
              ID3D12DescriptorHeap* shared_heap = nullptr) {
    root_signature = MakeCopyRootSignature(device, root_views);
    if (root_signature == nullptr) return false;
    D3D12_COMPUTE_PIPELINE_STATE_DESC pd{};
    pd.pRootSignature = root_signature;
    pd.CS = {qvntestbed::kCopyProgram, qvntestbed::kCopyProgramSize};
    if (FAILED(device->CreateComputePipelineState(&pd, IID_ID3D12PipelineState, reinterpret_cast<void**>(&pipeline))))
      return false;
    D3D12_DESCRIPTOR_HEAP_DESC hd{D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 2, D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE, 0};
    if (shared_heap != nullptr) {
      shared_heap->AddRef();
      heap = shared_heap;
    } else if (FAILED(device->CreateDescriptorHeap(&hd, IID_ID3D12DescriptorHeap, reinterpret_cast<void**>(&heap)))) {
      return false;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
    heap->GetCPUDescriptorHandleForHeapStart(&cpu);
    heap->GetGPUDescriptorHandleForHeapStart(&table);
    D3D12_SHADER_RESOURCE_VIEW_DESC sd{};
    sd.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    sd.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    sd.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    sd.Texture2D.MipLevels = 1;
    device->CreateShaderResourceView(source, &sd, cpu);
    cpu.ptr += device->GetDescriptorHandleIncrementSize(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    D3D12_UNORDERED_ACCESS_VIEW_DESC ud{};
    ud.Format = DXGI_FORMAT_R16G16B16A16_FLOAT;
    ud.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
    device->CreateUnorderedAccessView(destination, nullptr, &ud, cpu);
    return true;
  }
  // Everything a dispatch of the copy over width x height reads.
  void Bind(ID3D12GraphicsCommandList* list, UINT width, UINT height) const {
    list->SetPipelineState(pipeline);
    ID3D12DescriptorHeap* heaps[] = {heap};
    list->SetDescriptorHeaps(1, heaps);
    list->SetComputeRootSignature(root_signature);
    list->SetComputeRootDescriptorTable(kCopyTable, table);
    const UINT extent[2] = {width, height};
    list->SetComputeRoot32BitConstants(kCopyExtent, 2, extent, 0);
  }
  ~CopyBindings() {
    if (heap) heap->Release();
    if (pipeline) pipeline->Release();
    if (root_signature) root_signature->Release();
  }
};

}  // namespace qvnsgtest
