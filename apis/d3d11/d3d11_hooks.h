// Direct3D 11 provider entries: the resolver-first substitution. The entry-hook installer,
// InstallD3D11ProviderEntryHooks, is declared with the other installers in
// intercept/d3d11/d3d11_installers.h.
#pragma once

namespace qvn {

// Returns the slot thunk to hand to the game in place of a resolved Direct3D 11 NGX entry, or
// null to leave the genuine address.
void* SubstituteD3D11ProviderEntry(void* resolved_address, const char* export_name);

}  // namespace qvn
