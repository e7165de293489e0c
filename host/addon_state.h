// Process-wide state of the add-on shell: the module handle, the host's entry points, start-up
// state and the words other subsystems read about the host's devices. Every 32-bit word is an
// atomic read and written with sequentially consistent operations.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/host_addon_abi.h"
#include "platform/imgui_table_19250.h"

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

namespace qvn {

extern HMODULE AddonModule;

// Host functions kept once a host accepted the registration; null before and after it.
struct HostEntryPointTable {
  std::atomic<hostabi::PFN_ReShadeLogMessage> LogMessage{nullptr};
  std::atomic<hostabi::PFN_ReShadeUnregisterAddon> UnregisterAddon{nullptr};
  std::atomic<hostabi::PFN_ReShadeRegisterEventForAddon> RegisterEventForAddon{nullptr};
  std::atomic<hostabi::PFN_ReShadeUnregisterEventForAddon> UnregisterEventForAddon{nullptr};
  std::atomic<hostabi::PFN_ReShadeUnregisterOverlayForAddon> UnregisterOverlayForAddon{nullptr};
};
extern HostEntryPointTable HostEntryPoints;
extern hostabi::imgui::ImGuiEntryPoints ImGuiEntryPoints;

extern std::atomic<uint32_t> EventCallbacksRegistered;
extern std::atomic<uint32_t> OverlayRegistered;
extern std::atomic<uint32_t> BootstrapResolverActive;

struct BootstrapProxyBindingRecord {
  std::atomic<HMODULE> Module{nullptr};
  std::atomic<void (*)(HMODULE)> UnregisterResolver{nullptr};
  std::atomic<void*> GetStatus{nullptr};  // resolved and kept, never called
};
extern BootstrapProxyBindingRecord BootstrapProxyBinding;

// 0 not initialised, 1 initialising, 2 ready.
extern std::atomic<uint32_t> AddonInitState;
// 0 interposer not seen, 1 seen after this module attached, 2 already loaded at attach.
extern std::atomic<uint32_t> StreamlineLoadOrder;
extern std::atomic<uint32_t> PrimaryDeviceApi;
extern std::atomic<uint32_t> EffectiveDeviceApi;
extern std::atomic<uint32_t> VulkanRegistrationArmed;
extern std::atomic<uint32_t> ObservedBackBufferWidth;
extern std::atomic<uint32_t> ObservedBackBufferHeight;
extern std::atomic<uint32_t> D3D11NativeLifecycleCount;
extern std::atomic<int32_t> NeuralSuccessCount;

// The thread that is running this module's DLL attach, 0 outside it.
extern std::atomic<DWORD> LoaderAttachThread;

constexpr char kAddonVersion[] = "2.0.0";
constexpr char kOverlayTitle[] = "Quorvane Version 2.0###quorvane_control_surface_cp104";

// The functions of the module's entry, registration and start-up are declared by the entry
// itself (host/entry/entry.h): nothing below the composition root calls them.

}  // namespace qvn

// Exports of the module (addon_entry.cpp).
extern "C" {
extern const char* NAME;
extern const char* DESCRIPTION;
// 32-bit words that sibling modules read; std::atomic<uint32_t> has the layout of a uint32_t.
extern std::atomic<uint32_t> QVN_Feature1InterceptionState;
extern std::atomic<uint32_t> QVN_NativeFeature1Seen;
extern std::atomic<uint32_t> QVN_ProducerGateState;
extern std::atomic<uint32_t> QVN_ProducerGateEpoch;
extern const uint32_t QVN_FeederInteropAbi;
extern const uint32_t QVN_FeederInteropAbiMax;
}
