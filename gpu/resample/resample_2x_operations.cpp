/*
 * Wraps the resampler class in a table of function entries, so that a caller can drive it through
 * a helper pointer and the table alone. The lambdas capture nothing and forward to the helper; its
 * state lives in the object that construct returns and destroy deletes.
 */
#include "gpu/resample/resample_2x_operations.h"

#include <new>

#include "gpu/resample/resample_2x_helper.h"

namespace qvn {

Resample2xOperations Resample2xHelperOperations() {
  Resample2xOperations operations{};
  // Gives null when memory runs out instead of throwing.
  operations.construct = []() -> Resample2xHelper* { return new (std::nothrow) Resample2xHelper(); };
  // The helper must not be null. The destructor's own Release then finds nothing left.
  operations.destroy = [](Resample2xHelper* helper) {
    helper->Release();
    delete helper;
  };
  operations.initialize_upsample = [](Resample2xHelper* helper, ID3D12Device* device, ID3D12Resource* source,
                                      ID3D12Resource* destination) {
    return helper->InitializeUpsample(device, source, destination);
  };
  operations.initialize_downsample = [](Resample2xHelper* helper, ID3D12Device* device, ID3D12Resource* source,
                                        ID3D12Resource* destination) {
    return helper->InitializeDownsample(device, source, destination);
  };
  operations.record_upsample = [](Resample2xHelper* helper, ID3D12GraphicsCommandList* command_list) {
    return helper->RecordUpsample(command_list);
  };
  operations.record_downsample = [](Resample2xHelper* helper, ID3D12GraphicsCommandList* command_list,
                                    float strength) { return helper->RecordDownsample(command_list, strength); };
  operations.initialized = [](const Resample2xHelper* helper) { return helper->ready(); };
  operations.status_text = [](const Resample2xHelper* helper) { return helper->status(); };
  return operations;
}

}  // namespace qvn
