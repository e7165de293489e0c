// The two installers that serve Direct3D 11 games: the creation observers on D3D11CreateDevice
// and D3D11CreateDeviceAndSwapChain, which register every device (and swapchain) the game
// creates in the canonical registry the moment it exists, and the provider-entry installer, which
// detours each new Direct3D 11 NGX provider into one of the eight Direct3D 11 provider slots.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvn {

struct HookAttachment;

// True when at least one observer is installed after the call.
bool InstallD3D11CreationObservers();

// True when any provider was armed by this call or was found already in a slot.
bool InstallD3D11ProviderEntryHooks();

// Bit 0x08 D3D11CreateDevice, 0x10 D3D11CreateDeviceAndSwapChain.
inline constexpr uint32_t kObserverCreateDevice = 0x08;
inline constexpr uint32_t kObserverCreateDeviceAndSwapChain = 0x10;
extern std::atomic<uint32_t> D3D11CreationObserverMask;

// The genuine pointer of each observed function (the trampoline after the commit, the recorded
// target otherwise; null before it was recorded), and its recorded target.
void* GetD3D11CreationGenuine(uint32_t bit);
void* GetD3D11CreationTarget(uint32_t bit);

// The transaction the creation observers run: RunHookTransaction, unless a test installs its own
// (null puts RunHookTransaction back). A seam for the failure of an engine that leaves a genuine
// pointer written.
using D3D11ObserverTransaction = long (*)(const HookAttachment* entries, size_t count);
void SetD3D11ObserverTransactionForTesting(D3D11ObserverTransaction transaction);

// Direct3D 11 evidence: the primary device API is Direct3D 11, or a Direct3D 11 NGX bootstrap
// entry was resolved. Otherwise false, logging the DEFER line (first 8, then every 600th) when
// asked to.
bool CanAttachD3D11NativeNgx(const char* entry_name, bool log);

}  // namespace qvn
