// Observer of ID3D12Device::CreateCommandSignature.
#pragma once

#include <cstdint>

struct ID3D12Device;

namespace qvn {

enum class SignatureObserverStatus : uint32_t { installed = 0, already_installed = 1, failed = 2 };

SignatureObserverStatus InstallCommandSignatureObserver(ID3D12Device* device);
const char* SignatureObserverStatusName(SignatureObserverStatus status);

}  // namespace qvn
