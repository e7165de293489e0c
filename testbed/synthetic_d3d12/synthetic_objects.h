// Synthetic Direct3D 12 objects with implementations of their own: a command queue and command
// lists whose ExecuteCommandLists and Reset are distinct functions of this module (one list
// implementation per template argument), laid out in the real tables' slots. They stand for a
// second queue implementation and further list implementations in one process (a proxy's or a
// layer's objects), which the real runtime here never has. Every method but the few below answers
// E_NOTIMPL or nothing; the objects are never freed by their last Release.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace qvnsynth {

// {5B160D0F-AC1B-4185-8BA8-B3AE42A5A455}, {7116D91C-E7E4-47CE-B8C6-EC8168F437E5},
// {0EC870A6-5D7E-4C22-8CFC-5BAAE07616ED}, {00000000-0000-0000-C000-000000000046}.
inline constexpr GUID kGraphicsCommandListIid = {0x5B160D0F, 0xAC1B, 0x4185, {0x8B, 0xA8, 0xB3, 0xAE, 0x42, 0xA5, 0xA4, 0x55}};
inline constexpr GUID kCommandListIid = {0x7116D91C, 0xE7E4, 0x47CE, {0xB8, 0xC6, 0xEC, 0x81, 0x68, 0xF4, 0x37, 0xE5}};
inline constexpr GUID kCommandQueueIid = {0x0EC870A6, 0x5D7E, 0x4C22, {0x8C, 0xFC, 0x5B, 0xAA, 0xE0, 0x76, 0x16, 0xED}};
inline constexpr GUID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline constexpr size_t kSynthSlots = 64;

struct SynthObject {
  void* const* table;
  volatile LONG refs;
  volatile LONG calls;       // ExecuteCommandLists or Reset calls that reached the implementation
  HRESULT reset_result;      // what Reset answers
  bool accepts_list_iids;    // a list answers the list interfaces, a queue the queue interface
  volatile UINT last_count;  // lists of the last ExecuteCommandLists
};

inline HRESULT STDMETHODCALLTYPE SynthQueryInterface(SynthObject* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  const bool known = std::memcmp(&iid, &kUnknownIid, sizeof(GUID)) == 0 ||
                     (self->accepts_list_iids ? (std::memcmp(&iid, &kGraphicsCommandListIid, sizeof(GUID)) == 0 ||
                                                 std::memcmp(&iid, &kCommandListIid, sizeof(GUID)) == 0)
                                              : std::memcmp(&iid, &kCommandQueueIid, sizeof(GUID)) == 0);
  *out = known ? self : nullptr;
  if (!known) return E_NOINTERFACE;
  InterlockedIncrement(&self->refs);
  return S_OK;
}
inline ULONG STDMETHODCALLTYPE SynthAddRef(SynthObject* self) { return InterlockedIncrement(&self->refs); }
inline ULONG STDMETHODCALLTYPE SynthRelease(SynthObject* self) { return InterlockedDecrement(&self->refs); }
inline HRESULT STDMETHODCALLTYPE SynthNotImplemented() { return E_NOTIMPL; }

// Each instantiation is its own code: the counter step differs.
template <int N>
__attribute__((noinline)) HRESULT STDMETHODCALLTYPE SynthReset(SynthObject* self, void* allocator, void* state) {
  InterlockedExchangeAdd(&self->calls, N + 1);
  if (allocator == nullptr) return E_INVALIDARG;
  return self->reset_result;
}

__attribute__((noinline)) inline void STDMETHODCALLTYPE SynthExecute(SynthObject* self, UINT count, void* const* lists) {
  InterlockedIncrement(&self->calls);
  self->last_count = count;
}

struct SynthQueueDesc {
  INT type, priority;
  UINT flags, node_mask;
};
inline SynthQueueDesc* STDMETHODCALLTYPE SynthGetQueueDesc(SynthObject*, SynthQueueDesc* out) {
  *out = SynthQueueDesc{0, 0, 0, 0};  // direct
  return out;
}
inline HRESULT STDMETHODCALLTYPE SynthSignal(SynthObject*, void*, UINT64) { return S_OK; }

struct SynthTable {
  void* slots[kSynthSlots];
};

inline void FillCommon(SynthTable& table) {
  for (void*& slot : table.slots) slot = reinterpret_cast<void*>(&SynthNotImplemented);
  table.slots[0] = reinterpret_cast<void*>(&SynthQueryInterface);
  table.slots[1] = reinterpret_cast<void*>(&SynthAddRef);
  table.slots[2] = reinterpret_cast<void*>(&SynthRelease);
}

// A list of implementation N: Reset (slot 10) is SynthReset<N>.
template <int N>
const SynthTable& SynthListTable() {
  static SynthTable table = [] {
    SynthTable t;
    FillCommon(t);
    t.slots[10] = reinterpret_cast<void*>(&SynthReset<N>);
    return t;
  }();
  return table;
}

inline const SynthTable& SynthQueueTable() {
  static SynthTable table = [] {
    SynthTable t;
    FillCommon(t);
    t.slots[10] = reinterpret_cast<void*>(&SynthExecute);
    t.slots[14] = reinterpret_cast<void*>(&SynthSignal);
    t.slots[18] = reinterpret_cast<void*>(&SynthGetQueueDesc);
    return t;
  }();
  return table;
}

template <int N>
SynthObject MakeSynthList() {
  return SynthObject{SynthListTable<N>().slots, 1, 0, S_OK, true, 0};
}
inline SynthObject MakeSynthQueue() { return SynthObject{SynthQueueTable().slots, 1, 0, S_OK, false, 0}; }

template <typename T>
T* As(SynthObject* object) {
  return reinterpret_cast<T*>(object);
}

}  // namespace qvnsynth
