// The module's own device and swapchain lifetime callbacks: device observation, the device
// lifecycle shadow and the points at which interception is armed.
#include <windows.h>
#include <d3d12.h>

#include <atomic>
#include <cstring>

#include "apis/vulkan/vulkan_events.h"
#include "host/addon_state.h"
#include "host/config/configuration.h"
#include "host/early_load/early_load_ini.h"
#include "host/entry/entry.h"
#include "host/lifecycle_shadow.h"
#include "host/log.h"
#include "intercept/arming.h"
#include "intercept/canonical/com_unwrap.h"
#include "intercept/canonical/host_objects.h"
#include "intercept/canonical_frontends.h"
#include "intercept/d3d12/command_signature_observer.h"
#include "intercept/discovery.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

// These values are compared with what HostDeviceApi returns and are stored unchanged in
// PrimaryDeviceApi and EffectiveDeviceApi.
constexpr uint32_t kApiD3D11 = 0xB000;
constexpr uint32_t kApiD3D12 = 0xC000;
constexpr uint32_t kApiVulkan = 0x20000;

LogSiteCounter g_signature_observer_log;
std::atomic<uint32_t> g_vulkan_early_arm_logged{0};

// The host's native device is a foreign COM object: the query and the release run inside the
// guarded call (QueryInterfaceOrNull, ReleaseComReference).
void ObserveD3D12Device(hostabi::device* device, uint64_t native) {
  // The query and the observer may change the last-error value, which belongs to the thread that
  // is creating the device, so it is put back after them.
  DWORD saved_error = GetLastError();
  static_assert(sizeof(ComGuid) == sizeof(GUID));
  ComGuid device_iid;
  const GUID iid = __uuidof(ID3D12Device);
  std::memcpy(&device_iid, &iid, sizeof(device_iid));
  void* device_object = nullptr;
  if (QueryInterfaceOrNull(reinterpret_cast<void*>(native), device_iid, &device_object)) {
    ID3D12Device* d3d12_device = static_cast<ID3D12Device*>(device_object);
    SignatureObserverStatus status = InstallCommandSignatureObserver(d3d12_device);
    if (status != SignatureObserverStatus::already_installed && g_signature_observer_log.NextFirstOnly(8)) {
      WriteLogLine(
          "D3D12 command-signature observer %s: source=%s; state-neutral ExecuteIndirect can preserve native bindings",
          SignatureObserverStatusName(status), "ReShade init_device");
    }
    // Balances the reference that the successful query added, whatever status the observer
    // returned.
    ReleaseComReference(d3d12_device);
  }
  SetLastError(saved_error);
  CanonicalizeD3D12Device(device, reinterpret_cast<void*>(native), 4, nullptr);
}

void ArmIfInitialized() {
  if (EnsureAddonInitialized()) ArmStandaloneProvider();
}

}  // namespace

// Records the device first and arms last, because the arming paths may return early. Start-up may
// not have finished when the records are made; arming always asks EnsureAddonInitialized first.
void OnInitDevice(hostabi::device* device) {
  const uint32_t api = static_cast<uint32_t>(HostDeviceApi(device));

  if (device != nullptr && api == kApiVulkan) {
    uint64_t native = HostNativeOf(device);
    RecordVulkanDevicePair(native, device);
    WriteLogLine(
        "Vulkan ReShade device observed: device=%p; native NGX discovery is worker-owned and Feature-18 waits for the "
        "real Evaluate contract",
        reinterpret_cast<void*>(native));
  }

  if (device != nullptr) {
    // A real device replaces the assumption made at registration time, so that mark is dropped
    // whatever API the device has.
    VulkanRegistrationArmed.store(0);
    if (api == kApiD3D12) {
      if (uint64_t native = HostNativeOf(device)) ObserveD3D12Device(device, native);
    }
  }

  {
    DWORD saved_error = GetLastError();
    D3D12DeviceIdentity identity{};
    if (QueryD3D12DeviceIdentity(device, &identity)) AddLifecycleShadowDevice(identity, nullptr);
    SetLastError(saved_error);
  }

  if (device != nullptr) {
    uint32_t expected = 0;
    // Succeeds only while the value is still 0. If a Direct3D 11 device comes first and a Direct3D
    // 12 one second, the primary stays 0xB000 and the effective API becomes 0xC000; only the first
    // wakes the worker.
    const bool first_device = PrimaryDeviceApi.compare_exchange_strong(expected, api);
    EffectiveDeviceApi.store(api);
    if (first_device) WakeDiscoveryWorker();
  }

  if (api == kApiVulkan) {
    if (!EnsureAddonInitialized() || NativeVulkanEffective.load() != 1) return;
    // With early-load status 1 the device arms at once, without the pin and the log lines that
    // follow.
    if (ReadEarlyLoadStatus() == 1) {
      ArmIfInitialized();
      return;
    }
    // On this route the module must be pinned in the process before anything is armed; if the pin
    // fails, nothing is armed here.
    if (!PinAddonModule()) {
      WriteLogLine("Vulkan early device arm FAIL: add-on could not be pinned; native NGX remains fail-open");
      return;
    }
    uint32_t expected = 0;
    // Limits the PASS line to the first device that gets this far; arming below is still requested
    // for later devices.
    if (g_vulkan_early_arm_logged.compare_exchange_strong(expected, 1)) {
      WriteLogLine(
          "Vulkan early device arm PASS: process-lifetime add-on pinned at the real ReShade device; native Init_Ext "
          "discovery starts before swapchain creation");
    }
    ArmIfInitialized();
    return;
  }
  // Direct3D 12 without the early-load entry arms at the first init_swapchain instead.
  if (ReadEarlyLoadStatus() == 1 || api == kApiD3D11) ArmIfInitialized();
}

// The resize flag is ignored, so a resized swapchain takes the same path as a new one and
// refreshes the recorded size.
void OnInitSwapchain(hostabi::swapchain* swapchain, bool) {
  ObservePresentSwapchain(nullptr, swapchain, 0);
  SwapchainIdentity identity{};
  // When the query fails, the API and back buffer size keep their earlier values instead of being
  // reset. This comes before the start-up check, so the values are recorded even if start-up
  // cannot run yet.
  if (QuerySwapchainIdentity(swapchain, &identity)) {
    EffectiveDeviceApi.store(static_cast<uint32_t>(HostDeviceApi(identity.host_device)));
    ObservedBackBufferWidth.store(identity.back_buffer_width);
    ObservedBackBufferHeight.store(identity.back_buffer_height);
  }
  if (!EnsureAddonInitialized()) return;
  if (ReadEarlyLoadStatus() != 1) {
    WriteLogLine(
        "standalone early load is not configured; Auto observes normal native discovery for 60 seconds and will only "
        "prepare the next launch when Streamline ordering is late and no native Feature 1 was captured; the explicit "
        "Always policy remains available");
  }
  ArmStandaloneProvider();
}

}  // namespace qvn
