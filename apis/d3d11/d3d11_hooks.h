// Direct3D 11 provider entries: the resolver-first substitution and the entry-hook installer.
#pragma once

namespace qvn {

// Returns the slot thunk to hand to the game in place of a resolved Direct3D 11 NGX entry, or
// null to leave the genuine address.
void* SubstituteD3D11ProviderEntry(void* resolved_address, const char* export_name);

// Scans loaded modules for Direct3D 11 NGX providers and hooks new ones (intercept/d3d11/); true
// when a provider was armed by the call or found already in a slot.
bool InstallD3D11ProviderEntryHooks();

}  // namespace qvn
