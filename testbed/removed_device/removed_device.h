// A stand-in Direct3D 12 queue whose device has been removed: the queue answers GetDevice with
// its device and accepts Signal; the device makes fences; every fence it made reads UINT64_MAX as
// its completed value, as fences do after device removal. Only the table slots the program calls
// are filled (IUnknown, ID3D12DeviceChild::GetDevice, ID3D12CommandQueue::Signal,
// ID3D12Device::CreateFence, ID3D12Fence::GetCompletedValue); every other slot is null. Objects
// count their references and are never deleted by a release. Header only, Windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>

namespace qvnbed {

struct RemovedObject {
  void* const* table;
  LONG refs = 1;
  struct RemovedDevice* device = nullptr;
};

struct RemovedDevice {
  RemovedObject self;
  RemovedObject queue;
  std::deque<RemovedObject> fences;
  int signals = 0;
  int fences_made = 0;
  RemovedDevice();
};

namespace removed_detail {

inline RemovedObject* Obj(void* p) { return static_cast<RemovedObject*>(p); }

inline HRESULT STDMETHODCALLTYPE QueryInterface(void* self, const GUID&, void** out) {
  // Every interface the program asks of these objects is answered by the object itself.
  ++Obj(self)->refs;
  *out = self;
  return S_OK;
}
inline ULONG STDMETHODCALLTYPE AddRef(void* self) { return static_cast<ULONG>(++Obj(self)->refs); }
inline ULONG STDMETHODCALLTYPE Release(void* self) { return static_cast<ULONG>(--Obj(self)->refs); }

inline HRESULT STDMETHODCALLTYPE GetDevice(void* self, const GUID&, void** out) {
  RemovedDevice* device = Obj(self)->device;
  ++device->self.refs;
  *out = &device->self;
  return S_OK;
}
inline HRESULT STDMETHODCALLTYPE Signal(void* self, void*, UINT64) {
  ++Obj(self)->device->signals;
  return S_OK;
}
inline UINT64 STDMETHODCALLTYPE GetCompletedValue(void*) { return UINT64_MAX; }

inline void* const* FenceTable() {
  static void* table[16] = {};
  table[0] = reinterpret_cast<void*>(&QueryInterface);
  table[1] = reinterpret_cast<void*>(&AddRef);
  table[2] = reinterpret_cast<void*>(&Release);
  table[8] = reinterpret_cast<void*>(&GetCompletedValue);
  return table;
}

inline HRESULT STDMETHODCALLTYPE CreateFence(void* self, UINT64, UINT, const GUID&, void** out) {
  RemovedDevice* device = Obj(self)->device;
  device->fences.push_back(RemovedObject{FenceTable(), 1, device});
  ++device->fences_made;
  *out = &device->fences.back();
  return S_OK;
}

inline void* const* QueueTable() {
  static void* table[20] = {};
  table[0] = reinterpret_cast<void*>(&QueryInterface);
  table[1] = reinterpret_cast<void*>(&AddRef);
  table[2] = reinterpret_cast<void*>(&Release);
  table[7] = reinterpret_cast<void*>(&GetDevice);
  table[14] = reinterpret_cast<void*>(&Signal);
  return table;
}

inline void* const* DeviceTable() {
  static void* table[48] = {};
  table[0] = reinterpret_cast<void*>(&QueryInterface);
  table[1] = reinterpret_cast<void*>(&AddRef);
  table[2] = reinterpret_cast<void*>(&Release);
  table[36] = reinterpret_cast<void*>(&CreateFence);
  return table;
}

}  // namespace removed_detail

inline RemovedDevice::RemovedDevice()
    : self{removed_detail::DeviceTable(), 1, this}, queue{removed_detail::QueueTable(), 1, this} {}

}  // namespace qvnbed
