// Control interface of the fake early-load proxy (loaded as version.dll).
#pragma once

#include <cstdint>

extern "C" {
using PFN_FakeProxy_SetRecordFile = void (*)(const wchar_t* path);
// The value QvnBootstrapRegisterResolver returns (default 1).
using PFN_FakeProxy_SetRegisterResult = void (*)(uint32_t result);
// When set, QvnBootstrapRegisterResolver calls the resolver back synchronously, before it
// returns, for this export name.
using PFN_FakeProxy_SetSynchronousCall = void (*)(const char* export_name);
// Calls the registered resolver now, as the proxy does when the game resolves an export through
// it, with a genuine address inside the proxy (a name "#<n>" is passed as ordinal n).
// Returns what the resolver returned.
using PFN_FakeProxy_Resolve = void* (*)(const char* export_name);
// The genuine address the proxy passes.
using PFN_FakeProxy_GenuineAddress = void* (*)();
}
