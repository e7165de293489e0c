// Private copies of qvn_hook_fixture.dll for the hook tests. Hooks are never removed, so every
// test that hooks fixture functions loads its own copy (a copy under a new file name is a new
// module with its own code).
#pragma once

#include <windows.h>

namespace qvnhooktest {

// Copies the fixture into a folder under %TEMP% under a fresh name and loads it; null on failure.
HMODULE LoadFixtureCopy();

// The fixture's export `name` as a function pointer of type Fn; null when missing.
template <typename Fn>
Fn FixtureFunction(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Starts a thread that spins in user mode until `*stop` is set; returns its handle (full access).
HANDLE StartSpinningThread(volatile LONG* stop);

}  // namespace qvnhooktest
