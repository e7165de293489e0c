#include "apis/d3d11/d3d11_hooks.h"

namespace qvn {

// No Direct3D 11 provider slot exists yet: every resolution keeps the genuine address.
void* SubstituteD3D11ProviderEntry(void*, const char*) { return nullptr; }

}  // namespace qvn
