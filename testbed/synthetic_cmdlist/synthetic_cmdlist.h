// A synthetic Direct3D 12 command list shaped like ID3D12GraphicsCommandList4 (77 table entries),
// with implementations of its own: SynthCmdTable<N>() is implementation N, whose state methods are
// distinct functions (each writes N into its log entries, so no two implementations share code
// unless a table says so). It stands for the render-pass, state-object and several-implementation
// cases the real runtime here cannot show.
//
// Every state call is logged and applied to `bindings`, the list's own account of what is bound
// (the truth the tests compare: what the game would see). Private data and private interfaces are
// kept as the runtime keeps them (an interface gets a reference, dropped when replaced or when the
// list's last reference goes). `raise_on` makes one method raise a structured exception.
//
// Also here: a synthetic device whose CreateCommandSignature implementations make signatures with
// private data, descriptor heaps that answer GetDesc, and plain objects for pipeline states, state
// objects and root signatures (never called).
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/d3d12/d3d12_missing.h"

namespace qvnsynthlist {

namespace d3d = qvn::d3d12;
namespace slot = qvn::d3d12::list_slot;

// Raised by Note with flags 0, which makes the exception continuable: a handler that resumes
// execution lets the method go on, log its entry and apply its change.
inline constexpr DWORD kSynthRaiseCode = 0xE0A51C01;

// `a` is read unchecked, so callers must pass a real identifier, never null.
inline bool SameId(const d3d::InterfaceId* a, const d3d::InterfaceId& b) { return std::memcmp(a, &b, sizeof(b)) == 0; }
// The explicit length keeps zero bytes inside an identifier from ending the string early, so two
// identifiers share a map entry exactly when all 16 bytes match.
inline std::string IdKey(const d3d::InterfaceId* id) { return std::string(reinterpret_cast<const char*>(id), 16); }

// ---- Bindings ------------------------------------------------------------------------------------

struct Argument {
  // Kind 0 means that nothing is set at this index; Describe skips such entries.
  uint32_t kind = 0;  // as RootArgumentKind: 1 table, 2 constants, 3 CBV, 4 SRV, 5 UAV
  uint64_t value = 0;  // handle or address
  // For constants only: bit i says that constants[i] has been set. Two values written at offset 3
  // set bits 3 and 4, a mask of 0x18.
  uint64_t mask = 0;
  uint32_t constants[64] = {};
  bool operator==(const Argument& o) const {
    if (kind != o.kind || value != o.value || mask != o.mask) return false;
    for (int i = 0; i < 64; ++i) {
      // The masks are equal by now, so testing one side is enough. Constants whose bit is clear do
      // not take part in the comparison.
      if ((mask >> i & 1) && constants[i] != o.constants[i]) return false;
    }
    return true;
  }
};

struct Side {
  // Kept as a bare address, without a reference; equality means the same object, not an equivalent
  // signature.
  void* root_signature = nullptr;
  // Indexed by root parameter. Direct3D 12 limits a root signature to 64 DWORDs and each parameter
  // costs at least one, so 64 entries cover the indices a valid signature can have.
  Argument arguments[64];
  bool operator==(const Side& o) const {
    if (root_signature != o.root_signature) return false;
    for (int i = 0; i < 64; ++i) {
      if (!(arguments[i] == o.arguments[i])) return false;
    }
    return true;
  }
};

// At most one of pipeline_state and state_object is non-null, because setting either one clears
// the other. A value-initialised Bindings is the state of a list on which nothing is set, which is
// what Reset and ClearState start from.
struct Bindings {
  void* pipeline_state = nullptr;
  void* state_object = nullptr;
  void* heaps[2] = {nullptr, nullptr};
  // The count as the call gave it, while `heaps` keeps two pointers at most.
  uint32_t heap_count = 0;
  Side compute;
  Side graphics;
  void* predication_resource = nullptr;
  uint64_t predication_offset = 0;
  uint32_t predication_operation = 0;
  bool operator==(const Bindings& o) const {
    // The order of the heaps in the call does not matter.
    const bool same_heaps = (heaps[0] == o.heaps[0] && heaps[1] == o.heaps[1]) ||
                            (heaps[0] == o.heaps[1] && heaps[1] == o.heaps[0]);
    // The heap count is compared as well as the pointers: one heap {A} and two heaps {A, null}
    // leave the same pointers but are different calls.
    return pipeline_state == o.pipeline_state && state_object == o.state_object && heap_count == o.heap_count &&
           same_heaps && compute == o.compute && graphics == o.graphics &&
           predication_resource == o.predication_resource && predication_offset == o.predication_offset &&
           predication_operation == o.predication_operation;
  }
};

// A short text of the bindings, for failure messages and demo lines.
inline std::string Describe(const Bindings& b) {
  char text[256];
  // Lists only the parameters that are set, in index order, each with a leading space so that the
  // pieces can simply be joined.
  auto side = [](const Side& s) {
    std::string out;
    for (int i = 0; i < 64; ++i) {
      const Argument& a = s.arguments[i];
      if (a.kind == 0) continue;
      char item[64];
      if (a.kind == 2) {
        // Constants show their mask, not their values: constants 0 and 1 set in parameter 4 read "
        // 4:c3". Two bindings that differ only in a constant's value therefore give the same text
        // here.
        std::snprintf(item, sizeof(item), " %d:c%llx", i, static_cast<unsigned long long>(a.mask));
      } else {
        // A table (kind 1) in parameter 2 with handle 0x1000 reads " 2:k1=1000".
        std::snprintf(item, sizeof(item), " %d:k%u=%llx", i, a.kind, static_cast<unsigned long long>(a.value));
      }
      out += item;
    }
    return out;
  };
  std::snprintf(text, sizeof(text), "pso=%p so=%p heaps=%u/%p/%p pred=%p+%llu cs=%p", b.pipeline_state, b.state_object,
                b.heap_count, b.heaps[0], b.heaps[1], b.predication_resource,
                static_cast<unsigned long long>(b.predication_offset), b.compute.root_signature);
  // Copies `text` into a string before the next snprintf reuses the buffer.
  std::string out = text + side(b.compute);
  std::snprintf(text, sizeof(text), " gs=%p", b.graphics.root_signature);
  return out + text + side(b.graphics);
}

// ---- Objects ---------------------------------------------------------------------------------------

struct LogEntry {
  uint32_t method;          // table slot
  uint32_t implementation;  // N of the function that ran
  // The call's arguments, with a meaning that depends on the method: addresses for objects,
  // otherwise indices, counts, offsets or values. Unused ones are zero.
  uint64_t a, b, c;
};

// The table pointer must stay the first member, here and in the other objects with a table,
// because a COM caller reads it from the start of the object. There is no reference count, since
// HeapTable implements GetDesc alone.
struct SynthHeap {
  void* const* table;
  d3d::DescriptorHeapDesc desc;
};

struct SynthSignature {
  void* const* table;
  volatile LONG refs;
  std::map<std::string, std::vector<uint8_t>> data;
  std::vector<d3d::IndirectArgumentDesc> arguments;  // what it was created from
  // Counts each SetPrivateData call, so a second write under the same identifier shows even though
  // the map still has one entry.
  int private_data_sets = 0;
};

struct SynthList;

struct SynthDevice {
  void* const* table;
  volatile LONG refs;
  // Null when this device makes signatures itself. The other device is not referenced here, so it
  // must outlive this one's use, and a chain of devices must not lead back to its start.
  SynthDevice* forward_to;  // CreateCommandSignature forwards to this device's implementation
  int creations;            // signatures made by this device's implementation
};

// The object handed out as a command list. Table, refs, type and device have no defaults, so
// InitList has to run before the first call. Calls arrive through `table`; the state methods go
// through Note and then change `bindings`, while the tests read and set the other fields directly.
struct SynthList {
  void* const* table;
  volatile LONG refs;
  uint32_t type;
  // Borrowed, and may be null, in which case GetDevice fails.
  SynthDevice* device;
  std::vector<LogEntry> log;
  Bindings bindings;
  // Kept outside `bindings`, so it does not affect their comparison.
  bool render_pass = false;
  std::map<std::string, std::vector<uint8_t>> data;
  // Each pointer stored here owns one reference, which must be released when the entry goes.
  std::map<std::string, IUnknown*> interfaces;
  int raise_on = -1;          // a table slot whose method raises kSynthRaiseCode (before doing anything)
  bool logging = true;        // false: calls are applied but not logged (benchmarks)
  bool answers_list4 = true;  // QueryInterface answers ID3D12GraphicsCommandList4
  void* list4_answer = nullptr;  // when set, the List4 answer is this other pointer

  // Each state method calls this before it changes anything, so an exception raised here leaves
  // both the log and the bindings as they were. The shared methods (QueryInterface, AddRef,
  // private data and so on) do not call it, so naming one of their slots in `raise_on` has no
  // effect.
  void Note(uint32_t method, uint32_t n, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    if (raise_on == static_cast<int>(method)) RaiseException(kSynthRaiseCode, 0, 0, nullptr);
    if (logging) log.push_back(LogEntry{method, n, a, b, c});
  }
  // Counts entries from every implementation together; to tell them apart, look at the entries'
  // `implementation`. Calls made while `logging` was false are not included.
  size_t Count(uint32_t method) const {
    size_t n = 0;
    for (const LogEntry& e : log) n += e.method == method;
    return n;
  }
  void ReleasePrivateInterfaces() {
    std::map<std::string, IUnknown*> held;
    // The map is emptied before the first Release, because a Release may run code that comes back
    // to this list. Such code then finds an empty map, and the loop walks a local one that it
    // cannot change.
    held.swap(interfaces);
    for (auto& [key, object] : held) object->Release();
  }
};

// ---- Shared methods (IUnknown, ID3D12Object, ID3D12DeviceChild, ID3D12CommandList) -----------------

inline HRESULT STDMETHODCALLTYPE ListQueryInterface(SynthList* self, const d3d::InterfaceId* iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // With `answers_list4` off the list refuses this interface but still answers the base one below,
  // like a runtime that is too old for List4. `*out` is already null then.
  if (SameId(iid, d3d::kIidGraphicsCommandList4)) {
    if (!self->answers_list4) return E_NOINTERFACE;
    // The reference is counted on the object that is returned, so `list4_answer` must point to a
    // SynthList, and the caller's Release must go to that object.
    SynthList* answer = self->list4_answer != nullptr ? static_cast<SynthList*>(self->list4_answer) : self;
    InterlockedIncrement(&answer->refs);
    *out = answer;
    return S_OK;
  }
  // These two give `self` even when `list4_answer` is set, so the base and List4 pointers of one
  // list can differ.
  if (SameId(iid, d3d::kIidUnknown) || SameId(iid, d3d::kIidGraphicsCommandList)) {
    InterlockedIncrement(&self->refs);
    *out = self;
    return S_OK;
  }
  return E_NOINTERFACE;
}
inline ULONG STDMETHODCALLTYPE ListAddRef(SynthList* self) { return InterlockedIncrement(&self->refs); }
// The last reference drops the private interfaces, as the runtime does when it destroys a list; the
// storage itself stays (the test owns it and may make a new list in it).
inline ULONG STDMETHODCALLTYPE ListRelease(SynthList* self) {
  const LONG left = InterlockedDecrement(&self->refs);
  // The interlocked decrement returns the new count, so of several threads releasing at once just
  // one sees zero and drops the interfaces.
  if (left == 0) self->ReleasePrivateInterfaces();
  return left;
}
// Shared by lists and signatures, with the size protocol of GetPrivateData. For 12 stored bytes: a
// null `out` gives S_OK and size 12; a buffer of 8 gives DXGI_ERROR_MORE_DATA and size 12 with
// nothing copied; a buffer of 16 receives 12 bytes and size 12.
inline HRESULT STDMETHODCALLTYPE GetData(std::map<std::string, std::vector<uint8_t>>* data, const d3d::InterfaceId* id,
                                         uint32_t* size, void* out) {
  if (size == nullptr) return E_INVALIDARG;
  auto found = data->find(IdKey(id));
  if (found == data->end()) {
    *size = 0;
    return DXGI_ERROR_NOT_FOUND;
  }
  if (out == nullptr) {
    *size = static_cast<uint32_t>(found->second.size());
    return S_OK;
  }
  if (*size < found->second.size()) {
    *size = static_cast<uint32_t>(found->second.size());
    return DXGI_ERROR_MORE_DATA;
  }
  *size = static_cast<uint32_t>(found->second.size());
  std::memcpy(out, found->second.data(), found->second.size());
  return S_OK;
}
inline HRESULT STDMETHODCALLTYPE ListGetPrivateData(SynthList* self, const d3d::InterfaceId* id, uint32_t* size, void* out) {
  return GetData(&self->data, id, size, out);
}
inline HRESULT STDMETHODCALLTYPE ListSetPrivateData(SynthList* self, const d3d::InterfaceId* id, uint32_t size,
                                                    const void* in) {
  const auto* bytes = static_cast<const uint8_t*>(in);
  // The bytes are copied, so the caller's buffer can go away after the call. A second write under
  // the same identifier replaces the first, and size 0 leaves an empty entry, which GetData
  // answers with S_OK and size 0.
  self->data[IdKey(id)] = std::vector<uint8_t>(bytes, bytes + size);
  return S_OK;
}
inline HRESULT STDMETHODCALLTYPE ListSetPrivateDataInterface(SynthList* self, const d3d::InterfaceId* id, IUnknown* object) {
  // The new reference is taken before the old one is dropped, so setting the same object again
  // cannot bring its count to zero in between.
  if (object != nullptr) object->AddRef();
  // Creates a null entry when the identifier is new. This map is apart from `data`, so
  // GetPrivateData does not find what is set here.
  IUnknown*& held = self->interfaces[IdKey(id)];
  IUnknown* previous = held;
  held = object;
  // Null removes the entry. `held` refers into the map and is dead from here on, which is why the
  // old pointer was copied to `previous`.
  if (object == nullptr) self->interfaces.erase(IdKey(id));
  // Comes last, when the map is already in its final state, because this Release may destroy the
  // object and run its code.
  if (previous != nullptr) previous->Release();
  return S_OK;
}
inline HRESULT STDMETHODCALLTYPE ListGetDevice(SynthList* self, const d3d::InterfaceId*, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = self->device;
  // `*out` has already become null here, so a failed call hands out no stale pointer.
  if (self->device == nullptr) return E_FAIL;
  // The caller owns this reference and has to release it. The requested interface is not looked
  // at.
  InterlockedIncrement(&self->device->refs);
  return S_OK;
}
inline uint32_t STDMETHODCALLTYPE ListGetType(SynthList* self) { return self->type; }
// Fills the slots without an implementation. It declares no parameters whatever the caller passes,
// which relies on the x64 convention, where the caller cleans up the arguments; under 32-bit
// stdcall the callee would have to pop them.
inline HRESULT STDMETHODCALLTYPE ListNotImplemented() { return E_NOTIMPL; }

// ---- Implementation N's state methods ----------------------------------------------------------------

template <int N>
struct Impl {
  // Direct3D 12 keeps separate root signatures and arguments for compute and graphics, so a setter
  // touches just the side it names.
  static Side& SideOf(SynthList* s, bool graphics) { return graphics ? s->bindings.graphics : s->bindings.compute; }

  static HRESULT STDMETHODCALLTYPE Reset(SynthList* s, void* allocator, void* pso) {
    s->Note(slot::Reset, N, reinterpret_cast<uint64_t>(pso));
    s->bindings = Bindings{};
    s->bindings.pipeline_state = pso;
    s->render_pass = false;
    // The allocator decides the answer alone: with a null one the call has still been logged and
    // the bindings replaced.
    return allocator != nullptr ? S_OK : E_INVALIDARG;
  }
  // Like Reset for the bindings, but it leaves `render_pass` as it is.
  static void STDMETHODCALLTYPE ClearState(SynthList* s, void* pso) {
    s->Note(slot::ClearState, N, reinterpret_cast<uint64_t>(pso));
    s->bindings = Bindings{};
    s->bindings.pipeline_state = pso;
  }
  // Logged only, since a dispatch binds nothing.
  static void STDMETHODCALLTYPE Dispatch(SynthList* s, UINT x, UINT y, UINT z) { s->Note(slot::Dispatch, N, x, y, z); }
  static void STDMETHODCALLTYPE SetPipelineState(SynthList* s, void* pso) {
    s->Note(slot::SetPipelineState, N, reinterpret_cast<uint64_t>(pso));
    s->bindings.pipeline_state = pso;
    // A pipeline state and a state object replace each other, and the last one set wins;
    // SetPipelineState1 does the reverse.
    s->bindings.state_object = nullptr;
  }
  // Logged only: `bindings` stay unchanged whatever the bundle holds.
  static void STDMETHODCALLTYPE ExecuteBundle(SynthList* s, void* bundle) {
    s->Note(slot::ExecuteBundle, N, reinterpret_cast<uint64_t>(bundle));
  }
  static void STDMETHODCALLTYPE SetDescriptorHeaps(SynthList* s, UINT count, void* const* heaps) {
    // The count is tested before each read, so `heaps` may be null when the count is 0.
    s->Note(slot::SetDescriptorHeaps, N, count, count > 0 ? reinterpret_cast<uint64_t>(heaps[0]) : 0,
            count > 1 ? reinterpret_cast<uint64_t>(heaps[1]) : 0);
    void* before[2] = {s->bindings.heaps[0], s->bindings.heaps[1]};
    s->bindings.heap_count = count;
    // A call replaces the whole set: one heap after two leaves the second entry null, not the
    // earlier heap.
    for (UINT i = 0; i < 2; ++i) s->bindings.heaps[i] = i < count ? heaps[i] : nullptr;
    // Tables set against other heaps are undefined now.
    if (before[0] != s->bindings.heaps[0] || before[1] != s->bindings.heaps[1]) {
      for (Side* side : {&s->bindings.compute, &s->bindings.graphics}) {
        for (Argument& a : side->arguments) {
          // Tables alone hold handles into a heap. With a table in parameter 0 and constants in
          // parameter 1, a change of heap empties 0 and keeps 1; root views hold addresses and
          // stay as well.
          if (a.kind == 1) a = Argument{};
        }
      }
    }
  }
  template <bool G>
  static void STDMETHODCALLTYPE SetRootSignature(SynthList* s, void* rs) {
    s->Note(G ? slot::SetGraphicsRootSignature : slot::SetComputeRootSignature, N, reinterpret_cast<uint64_t>(rs));
    Side& side = SideOf(s, G);
    // Setting the signature that is already bound keeps the arguments, as Direct3D 12 does;
    // another one invalidates all of them on this side, and the other side is untouched.
    if (side.root_signature != rs) side = Side{};
    side.root_signature = rs;
  }
  template <bool G>
  static void STDMETHODCALLTYPE SetTable(SynthList* s, UINT i, uint64_t handle) {
    s->Note(G ? slot::SetGraphicsRootDescriptorTable : slot::SetComputeRootDescriptorTable, N, i, handle);
    // An index past the array is logged but not applied. The new Argument also zeroes the mask and
    // any constants the parameter held before.
    if (i < 64) SideOf(s, G).arguments[i] = Argument{1, handle};
  }
  // The common path for SetConstant, SetConstants and the constants of ExecuteIndirect. It does
  // not log; its callers have done so.
  static void SetValues(SynthList* s, bool g, UINT i, UINT count, const uint32_t* values, UINT offset) {
    if (i >= 64) return;
    Argument& a = SideOf(s, g).arguments[i];
    // A parameter that held something else starts empty; one that already holds constants keeps
    // them, so partial writes add up. Three values at offset 2 give mask 0x1C, and one more at
    // offset 0 makes it 0x1D.
    if (a.kind != 2) a = Argument{2};
    // The limit on `offset + v` protects both the array and the shift below, which is undefined
    // for a 64-bit value at 64 or more.
    for (UINT v = 0; v < count && offset + v < 64; ++v) {
      a.constants[offset + v] = values[v];
      a.mask |= 1ull << (offset + v);
    }
  }
  template <bool G>
  static void STDMETHODCALLTYPE SetConstant(SynthList* s, UINT i, UINT value, UINT offset) {
    s->Note(G ? slot::SetGraphicsRoot32BitConstant : slot::SetComputeRoot32BitConstant, N, i, value, offset);
    // The address of a by-value parameter is enough, as SetValues copies the value before it
    // returns.
    SetValues(s, G, i, 1, &value, offset);
  }
  template <bool G>
  static void STDMETHODCALLTYPE SetConstants(SynthList* s, UINT i, UINT count, const void* values, UINT offset) {
    // The log holds the index, count and offset; the values themselves can be seen only in
    // `bindings`.
    s->Note(G ? slot::SetGraphicsRoot32BitConstants : slot::SetComputeRoot32BitConstants, N, i, count, offset);
    SetValues(s, G, i, count, static_cast<const uint32_t*>(values), offset);
  }
  // One body serves the three root views on both sides. Nothing checks that Slot fits G and Kind,
  // so the instantiations in MakeCmdTable must pair them correctly, or the log would name another
  // method than the one called.
  template <bool G, uint32_t Kind, size_t Slot>
  static void STDMETHODCALLTYPE SetView(SynthList* s, UINT i, uint64_t address) {
    s->Note(Slot, N, i, address);
    if (i < 64) SideOf(s, G).arguments[i] = Argument{Kind, address};
  }
  static void STDMETHODCALLTYPE SetPredication(SynthList* s, void* resource, uint64_t offset, UINT operation) {
    s->Note(slot::SetPredication, N, reinterpret_cast<uint64_t>(resource), offset, operation);
    // A null resource turns predication off in Direct3D 12, but the offset and operation given
    // with it are still stored and still count when bindings are compared.
    s->bindings.predication_resource = resource;
    s->bindings.predication_offset = offset;
    s->bindings.predication_operation = operation;
  }
  static void STDMETHODCALLTYPE ExecuteIndirect(SynthList* s, SynthSignature* signature, UINT max_count, void*, uint64_t,
                                                void*, uint64_t) {
    // The argument buffer, count buffer and their offsets are ignored, and the maximum count is
    // only logged: the effect on the bindings comes from the signature's argument list.
    s->Note(slot::ExecuteIndirect, N, reinterpret_cast<uint64_t>(signature), max_count);
    // What the indirect arguments set (zeros: the tests' argument buffers hold zeros).
    const bool graphics = [&] {
      // One dispatch or ray dispatch anywhere in the signature makes the whole command compute;
      // without one, the arguments go to the graphics side.
      for (const auto& a : signature->arguments) {
        if (a.type == d3d::kArgDispatch || a.type == d3d::kArgDispatchRays) return false;
      }
      return true;
    }();
    // Argument types not handled below, such as the draw or dispatch itself, leave the bindings
    // unchanged.
    for (const auto& a : signature->arguments) {
      // 64 zeros are enough for any count, since SetValues stops before reading a 65th value.
      static const uint32_t kZeros[64] = {};
      if (a.type == d3d::kArgConstant) {
        SetValues(s, graphics, a.constant.root_parameter_index, a.constant.num_32bit_values_to_set, kZeros,
                  a.constant.dest_offset_in_32bit_values);
      } else if (a.type == d3d::kArgIncrementingConstant) {
        SetValues(s, graphics, a.incrementing_constant.root_parameter_index, 1, kZeros,
                  a.incrementing_constant.dest_offset_in_32bit_values);
      } else if (a.type >= d3d::kArgConstantBufferView && a.type <= d3d::kArgUnorderedAccessView &&
                 a.view.root_parameter_index < 64) {
        // Turns the argument type into an Argument kind: a constant buffer view gives 3 + 0 and an
        // unordered access view 3 + 2 = 5. This holds only while the three view types are
        // consecutive and in the order CBV, SRV, UAV.
        SideOf(s, graphics).arguments[a.view.root_parameter_index] = Argument{3 + (a.type - d3d::kArgConstantBufferView), 0};
      }
    }
  }
  // The render target and depth descriptions are not read; the count and flags go to the log.
  static void STDMETHODCALLTYPE BeginRenderPass(SynthList* s, UINT count, const void*, const void*, UINT flags) {
    s->Note(slot::BeginRenderPass, N, count, flags);
    s->render_pass = true;
  }
  static void STDMETHODCALLTYPE EndRenderPass(SynthList* s) {
    s->Note(slot::EndRenderPass, N);
    s->render_pass = false;
  }
  static void STDMETHODCALLTYPE SetPipelineState1(SynthList* s, void* state_object) {
    s->Note(slot::SetPipelineState1, N, reinterpret_cast<uint64_t>(state_object));
    s->bindings.state_object = state_object;
    s->bindings.pipeline_state = nullptr;
  }
};

// The same size serves lists, heaps, signatures and devices, so any slot index used with it must
// be below kList4TableEntries.
struct SynthTable {
  void* slots[slot::kList4TableEntries];
};

template <int N>
SynthTable MakeCmdTable() {
  using I = Impl<N>;
  SynthTable t;
  // Fills every entry first, so that a slot not set below answers E_NOTIMPL and does not hold an
  // uninitialised pointer.
  for (void*& entry : t.slots) entry = reinterpret_cast<void*>(&ListNotImplemented);
  // The cast drops the function's type, so the compiler cannot notice a function put in the wrong
  // slot. For the SetView entries the slot is written twice, as index and as template argument,
  // and the two must agree.
  auto set = [&](size_t i, auto fn) { t.slots[i] = reinterpret_cast<void*>(fn); };
  set(d3d::kSlotQueryInterface, &ListQueryInterface);
  set(d3d::kSlotAddRef, &ListAddRef);
  set(d3d::kSlotRelease, &ListRelease);
  set(d3d::kSlotGetPrivateData, &ListGetPrivateData);
  set(d3d::kSlotSetPrivateData, &ListSetPrivateData);
  set(d3d::kSlotSetPrivateDataInterface, &ListSetPrivateDataInterface);
  set(d3d::kSlotGetDevice, &ListGetDevice);
  set(slot::GetType, &ListGetType);
  set(slot::Reset, &I::Reset);
  set(slot::ClearState, &I::ClearState);
  set(slot::Dispatch, &I::Dispatch);
  set(slot::SetPipelineState, &I::SetPipelineState);
  set(slot::ExecuteBundle, &I::ExecuteBundle);
  set(slot::SetDescriptorHeaps, &I::SetDescriptorHeaps);
  set(slot::SetComputeRootSignature, &I::template SetRootSignature<false>);
  set(slot::SetGraphicsRootSignature, &I::template SetRootSignature<true>);
  set(slot::SetComputeRootDescriptorTable, &I::template SetTable<false>);
  set(slot::SetGraphicsRootDescriptorTable, &I::template SetTable<true>);
  set(slot::SetComputeRoot32BitConstant, &I::template SetConstant<false>);
  set(slot::SetGraphicsRoot32BitConstant, &I::template SetConstant<true>);
  set(slot::SetComputeRoot32BitConstants, &I::template SetConstants<false>);
  set(slot::SetGraphicsRoot32BitConstants, &I::template SetConstants<true>);
  set(slot::SetComputeRootConstantBufferView, &I::template SetView<false, 3, slot::SetComputeRootConstantBufferView>);
  set(slot::SetGraphicsRootConstantBufferView, &I::template SetView<true, 3, slot::SetGraphicsRootConstantBufferView>);
  set(slot::SetComputeRootShaderResourceView, &I::template SetView<false, 4, slot::SetComputeRootShaderResourceView>);
  set(slot::SetGraphicsRootShaderResourceView, &I::template SetView<true, 4, slot::SetGraphicsRootShaderResourceView>);
  set(slot::SetComputeRootUnorderedAccessView, &I::template SetView<false, 5, slot::SetComputeRootUnorderedAccessView>);
  set(slot::SetGraphicsRootUnorderedAccessView, &I::template SetView<true, 5, slot::SetGraphicsRootUnorderedAccessView>);
  set(slot::SetPredication, &I::SetPredication);
  set(slot::ExecuteIndirect, &I::ExecuteIndirect);
  set(slot::BeginRenderPass, &I::BeginRenderPass);
  set(slot::EndRenderPass, &I::EndRenderPass);
  set(slot::SetPipelineState1, &I::SetPipelineState1);
  return t;
}

// Implementation N's table (one per process).
template <int N>
SynthTable& SynthCmdTable() {
  // Built on first use and kept until the process ends, so lists can point into it. The reference
  // is not const: a changed slot affects every list that uses this table.
  static SynthTable table = MakeCmdTable<N>();
  return table;
}

// A new open list in `storage` (which may hold an earlier list: the storage is reused as is).
inline void InitList(SynthList* storage, const SynthTable& table, uint32_t type, SynthDevice* device) {
  // Points into the caller's table, which must therefore outlive the list.
  storage->table = table.slots;
  // This first reference belongs to the caller.
  storage->refs = 1;
  storage->type = type;
  storage->device = device;
  storage->log.clear();
  storage->bindings = Bindings{};
  storage->render_pass = false;
  storage->data.clear();
  // Clears without releasing: an earlier list in this storage must have dropped its interfaces
  // through its last ListRelease, or their references are lost.
  storage->interfaces.clear();
  // The test switches go back to their defaults too, so nothing set for an earlier list in this
  // storage carries over.
  storage->raise_on = -1;
  storage->logging = true;
  storage->answers_list4 = true;
  storage->list4_answer = nullptr;
}

// ---- Heaps, signatures, the device ---------------------------------------------------------------------

inline d3d::DescriptorHeapDesc* STDMETHODCALLTYPE HeapGetDesc(SynthHeap* self, d3d::DescriptorHeapDesc* out) {
  *out = self->desc;
  // On Windows a C++ method that returns a structure takes a hidden result pointer after `this`
  // and returns that pointer. The explicit `out` reproduces this, so a caller using the real
  // interface gets what it expects.
  return out;
}
inline const SynthTable& HeapTable() {
  static SynthTable table = [] {
    SynthTable t;
    for (void*& entry : t.slots) entry = reinterpret_cast<void*>(&ListNotImplemented);
    t.slots[d3d::kSlotDescriptorHeapGetDesc] = reinterpret_cast<void*>(&HeapGetDesc);
    return t;
  }();
  return table;
}
inline SynthHeap MakeHeap(uint32_t type, bool shader_visible) {
  // Returned by value, and SetDescriptorHeaps identifies a heap by its address, so the caller must
  // keep the object in one place while it is bound.
  return SynthHeap{HeapTable().slots, d3d::DescriptorHeapDesc{type, 16, shader_visible ? 1u : 0u, 0}};
}

inline HRESULT STDMETHODCALLTYPE SignatureQueryInterface(SynthSignature* self, const d3d::InterfaceId* iid, void** out) {
  *out = nullptr;
  if (!SameId(iid, d3d::kIidUnknown) && !SameId(iid, d3d::kIidCommandSignature)) return E_NOINTERFACE;
  InterlockedIncrement(&self->refs);
  *out = self;
  return S_OK;
}
inline ULONG STDMETHODCALLTYPE SignatureAddRef(SynthSignature* self) { return InterlockedIncrement(&self->refs); }
// Only counts: reaching zero frees nothing, so the signature and its private data can still be
// inspected afterwards.
inline ULONG STDMETHODCALLTYPE SignatureRelease(SynthSignature* self) { return InterlockedDecrement(&self->refs); }
inline HRESULT STDMETHODCALLTYPE SignatureGetPrivateData(SynthSignature* self, const d3d::InterfaceId* id, uint32_t* size,
                                                         void* out) {
  return GetData(&self->data, id, size, out);
}
inline HRESULT STDMETHODCALLTYPE SignatureSetPrivateData(SynthSignature* self, const d3d::InterfaceId* id, uint32_t size,
                                                         const void* in) {
  const auto* bytes = static_cast<const uint8_t*>(in);
  self->data[IdKey(id)] = std::vector<uint8_t>(bytes, bytes + size);
  ++self->private_data_sets;
  return S_OK;
}
inline const SynthTable& SignatureTable() {
  static SynthTable table = [] {
    SynthTable t;
    for (void*& entry : t.slots) entry = reinterpret_cast<void*>(&ListNotImplemented);
    t.slots[d3d::kSlotQueryInterface] = reinterpret_cast<void*>(&SignatureQueryInterface);
    t.slots[d3d::kSlotAddRef] = reinterpret_cast<void*>(&SignatureAddRef);
    t.slots[d3d::kSlotRelease] = reinterpret_cast<void*>(&SignatureRelease);
    t.slots[d3d::kSlotGetPrivateData] = reinterpret_cast<void*>(&SignatureGetPrivateData);
    t.slots[d3d::kSlotSetPrivateData] = reinterpret_cast<void*>(&SignatureSetPrivateData);
    return t;
  }();
  return table;
}

// A signature made directly (as if its device were not observed).
inline SynthSignature* NewSignature(const std::vector<d3d::IndirectArgumentDesc>& arguments) {
  // Starts with one reference, owned by the caller, no private data and its own copy of the
  // arguments.
  return new SynthSignature{SignatureTable().slots, 1, {}, arguments};
}

inline HRESULT STDMETHODCALLTYPE DeviceQueryInterface(SynthDevice* self, const d3d::InterfaceId* iid, void** out) {
  *out = nullptr;
  if (!SameId(iid, d3d::kIidUnknown) && !SameId(iid, d3d::kIidDevice)) return E_NOINTERFACE;
  InterlockedIncrement(&self->refs);
  *out = self;
  return S_OK;
}
inline ULONG STDMETHODCALLTYPE DeviceAddRef(SynthDevice* self) { return InterlockedIncrement(&self->refs); }
inline ULONG STDMETHODCALLTYPE DeviceRelease(SynthDevice* self) { return InterlockedDecrement(&self->refs); }

// Implementation N of CreateCommandSignature: forwards to the other device's implementation when
// asked (a layer over the runtime), else makes the signature. The answer is asked for by `iid`: the
// signature interface or IUnknown (the same object here).
template <int N>
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE DeviceCreateCommandSignature(SynthDevice* self,
                                                                                const d3d::CommandSignatureDesc* desc,
                                                                                void*, const d3d::InterfaceId* iid,
                                                                                void** out) {
  // Counts every call, including those that fail or are forwarded, in steps of N + 1: two calls to
  // implementation 1 add 4. The step also makes the instantiations differ in code.
  self->creations += N + 1;
  if (self->forward_to != nullptr) {
    // Read from the other device's table at each call, so a slot replaced there is honoured. Both
    // devices count the call: implementation 0 forwarding to implementation 1 adds 1 to the outer
    // device and 2 to the inner one.
    auto inner = reinterpret_cast<d3d::fn::CreateCommandSignature>(
        self->forward_to->table[d3d::device_slot::CreateCommandSignature]);
    return inner(self->forward_to, desc, nullptr, iid, out);
  }
  if (out == nullptr || desc == nullptr) return E_INVALIDARG;
  // A stride reserved for provoking a failure: it leaves its own last-error value and does not
  // write `*out`.
  if (desc->byte_stride == 0xBAD) {
    SetLastError(0xBAD);
    return E_INVALIDARG;
  }
  // Copied, because the description belongs to the caller and need last no longer than the call.
  std::vector<d3d::IndirectArgumentDesc> arguments(desc->argument_descs, desc->argument_descs + desc->num_argument_descs);
  *out = NewSignature(arguments);
  SetLastError(4321);  // what the genuine call leaves; the observer must keep it
  return S_OK;
}

template <int N>
const SynthTable& DeviceTable() {
  static SynthTable table = [] {
    SynthTable t;
    for (void*& entry : t.slots) entry = reinterpret_cast<void*>(&ListNotImplemented);
    t.slots[d3d::kSlotQueryInterface] = reinterpret_cast<void*>(&DeviceQueryInterface);
    t.slots[d3d::kSlotAddRef] = reinterpret_cast<void*>(&DeviceAddRef);
    t.slots[d3d::kSlotRelease] = reinterpret_cast<void*>(&DeviceRelease);
    // Each N has its own static table, so devices of different N differ in this entry while
    // sharing the IUnknown functions.
    t.slots[d3d::device_slot::CreateCommandSignature] = reinterpret_cast<void*>(&DeviceCreateCommandSignature<N>);
    return t;
  }();
  return table;
}

// Calls CreateCommandSignature through the device's table, as a game does.
inline HRESULT CreateSignature(SynthDevice* device, const std::vector<d3d::IndirectArgumentDesc>& arguments,
                               SynthSignature** out, uint32_t stride = 64) {
  // Borrows the caller's vector for the duration of the call. Pass 0xBAD as `stride` to get the
  // failing path; `*out` is then not written, so initialise it first.
  const d3d::CommandSignatureDesc desc{stride, static_cast<uint32_t>(arguments.size()), arguments.data(), 0};
  auto create = reinterpret_cast<d3d::fn::CreateCommandSignature>(device->table[d3d::device_slot::CreateCommandSignature]);
  return create(device, &desc, nullptr, &d3d::kIidCommandSignature, reinterpret_cast<void**>(out));
}

// A plain object standing for a pipeline state, a state object, a root signature or a resource.
struct Opaque {
  uint64_t tag;
};

// Calls a list method through the list's table, as a game does.
template <typename Fn, typename... Args>
void Call(SynthList* list, size_t table_slot, Args... args) {
  // `Fn` must be the exact function type of that slot, with the list as first parameter, as
  // nothing checks it. The result is dropped, so a test that needs the HRESULT has to call through
  // the table itself. Pass nullptr, not 0, for pointer arguments: a deduced int does not convert
  // to a pointer.
  reinterpret_cast<Fn>(list->table[table_slot])(list, args...);
}

}  // namespace qvnsynthlist
