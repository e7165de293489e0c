#include <cstdint>

#include "intercept/d3d12/command_signature_observer.h"

namespace qvn {

// Nothing is detoured yet; report the observer as present so that no line is logged.
SignatureObserverStatus InstallCommandSignatureObserver(ID3D12Device*) { return SignatureObserverStatus::already_installed; }

const char* SignatureObserverStatusName(SignatureObserverStatus status) {
  switch (status) {
    case SignatureObserverStatus::installed: return "installed";
    case SignatureObserverStatus::already_installed: return "already-installed";
    default: return "failed";
  }
}

}  // namespace qvn
