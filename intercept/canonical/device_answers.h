// The device a Direct3D 12 device child reports (ID3D12DeviceChild::GetDevice with
// IID_ID3D12Device), asked once per child for the length of one intercepted evaluate.
//
// One augmented frame asks the same few objects (the game's list, its colour, output and guides,
// the exposure texture) for their device a dozen times and more, from the placement, the endpoint
// proof, the Present guide, the pass controls, the feature-18 binding and the codec's checks; each
// GetDevice is a query through the device's QueryInterface. Between OpenDeviceAnswers and
// CloseDeviceAnswers the calling thread keeps each child's first successful answer, together with
// a reference on the child: while that reference is held the child cannot be destroyed, so no
// other object can take its address, and a child's device never changes. Outside that span every
// question goes to the object. Failures are never kept.
#pragma once

#include <cstdint>

namespace qvn {

// GetDevice(IID_ID3D12Device) of `child`, inside the guarded call. 0 with *device set when the
// child reported a device; the query's failure code; E_POINTER (0x80004003) when it succeeded
// without one; E_FAIL (0x80004005) when it raised or `child` is null. The caller receives no
// reference: the child holds its device, and the device lives as long as the caller's hold on
// the child. A device handed back before a raise is released.
int32_t AskReportedDevice(void* child, void** device);

// The same, null for every failure.
void* ReportedDeviceOrNull(void* child);
// The reported device with a reference of the caller's (added inside the guarded call); null for
// every failure.
void* ReportedDeviceWithReference(void* child);
// Both children report a device and the two are one underlying object (IsSameUnderlyingObject);
// false when either is null.
bool ReportSameDevice(void* a, void* b);

// Starts keeping answers on the calling thread; gives back what an earlier span left (one that an
// exception cut short before its close).
void OpenDeviceAnswers();
// Gives back every kept child's reference and stops keeping answers.
void CloseDeviceAnswers();

}  // namespace qvn
