// The Direct3D 12 NGX entry-hook installer.
#pragma once

namespace qvn {

void InstallD3D12NativeNgxEntryHooks();

}  // namespace qvn
