#include "intercept/d3d12/ngx_entry_hooks.h"

namespace qvn {

void InstallD3D12NativeNgxEntryHooks() {}

}  // namespace qvn
