#include "intercept/canonical/device_answers.h"

#include "intercept/canonical/com_unwrap.h"
#include "intercept/thread/thread_state.h"
#include "platform/d3d12/d3d12_missing.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// The slots of ID3D12DeviceChild up to GetDevice (ID3D12Object's four methods come between
// IUnknown's and it). Not in the unnamed namespace: the compiler would then know every class
// that derives from it in this file, find none, and take the call for one that cannot happen.
struct ComDeviceChild : ComUnknown {
  virtual int32_t GetPrivateData(const ComGuid& guid, uint32_t* size, void* data) = 0;
  virtual int32_t SetPrivateData(const ComGuid& guid, uint32_t size, const void* data) = 0;
  virtual int32_t SetPrivateDataInterface(const ComGuid& guid, const void* data) = 0;
  virtual int32_t SetName(const wchar_t* name) = 0;
  virtual int32_t GetDevice(const ComGuid& iid, void** device) = 0;
};

namespace {

constexpr int32_t kPointerError = static_cast<int32_t>(0x80004003u);
constexpr int32_t kFailError = static_cast<int32_t>(0x80004005u);

int32_t QueryDevice(void* child, void** device) {
  *device = nullptr;
  if (child == nullptr) return kFailError;
  struct Call {
    void* child;
    void* device;
    int32_t hr;
  } call{child, nullptr, kFailError};
  const bool returned = GuardedInvoke(
      [&call] { call.hr = static_cast<ComDeviceChild*>(call.child)->GetDevice(d3d12::kIidDevice, &call.device); });
  if (!returned || call.hr < 0) {
    ReleaseComReference(call.device);  // a reference handed back with a failure or before a raise
    return returned ? call.hr : kFailError;
  }
  if (call.device == nullptr) return kPointerError;
  ReleaseComReference(call.device);  // the child keeps its device alive
  *device = call.device;
  return 0;
}

bool AddChildReference(void* child) {
  return GuardedInvoke([child] { static_cast<ComUnknown*>(child)->AddRef(); });
}

void GiveBackAnswers(ThreadState* state) {
  const uint32_t n = state->device_answer_count;
  state->device_answer_count = 0;
  for (uint32_t i = 0; i < n && i < kDeviceAnswerEntries; ++i) ReleaseComReference(state->device_answers[i].child);
}

}  // namespace

int32_t AskReportedDevice(void* child, void** device) {
  ThreadState* state = CurrentThreadState();
  if (state->device_answers_open != 0 && child != nullptr) {
    for (uint32_t i = 0; i < state->device_answer_count; ++i) {
      if (state->device_answers[i].child == child) {
        *device = state->device_answers[i].device;
        return 0;
      }
    }
  }
  const int32_t hr = QueryDevice(child, device);
  // The state is read again: the query may have run code of ours that opened or closed a span.
  if (hr == 0 && state->device_answers_open != 0 && state->device_answer_count < kDeviceAnswerEntries &&
      AddChildReference(child)) {
    state->device_answers[state->device_answer_count++] = DeviceAnswerEntry{child, *device};
  }
  return hr;
}

void* ReportedDeviceOrNull(void* child) {
  void* device = nullptr;
  return AskReportedDevice(child, &device) == 0 ? device : nullptr;
}

void* ReportedDeviceWithReference(void* child) {
  void* const device = ReportedDeviceOrNull(child);
  return device != nullptr && GuardedInvoke([device] { static_cast<ComUnknown*>(device)->AddRef(); }) ? device
                                                                                                      : nullptr;
}

bool ReportSameDevice(void* a, void* b) {
  if (a == nullptr || b == nullptr) return false;
  void* const da = ReportedDeviceOrNull(a);
  void* const db = ReportedDeviceOrNull(b);
  return da != nullptr && db != nullptr && IsSameUnderlyingObject(da, db);
}

void OpenDeviceAnswers() {
  ThreadState* state = CurrentThreadState();
  GiveBackAnswers(state);
  state->device_answers_open = 1;
}

void CloseDeviceAnswers() {
  ThreadState* state = CurrentThreadState();
  state->device_answers_open = 0;
  GiveBackAnswers(state);
}

}  // namespace qvn
