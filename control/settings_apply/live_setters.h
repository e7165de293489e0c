// The live setters of single controls (pass count and amount, one pass's controls, Clean Velm,
// the colour controls, Texture Boost, the master switch), the three requests the overlay queues
// for the host's present thread, their drain at the reshade_present event and the master hotkey.
//
// A setter checks its arguments, then either applies the change between wrapped NGX calls or
// answers kDeferred: it never waits for GpuLock or SettingsLock, which an evaluate holds for its
// whole wrapped call, nor for a wrapped call or a pair lifecycle step. The caller keeps a deferred
// request and retries it (the queued requests stay queued until the next frame's drain).
// Windows only.
#pragma once

#include <atomic>
#include <cstdint>

#include "control/settings_apply/settings_apply.h"
#include "host/config/settings_records.h"
#include "platform/host_addon_abi.h"

namespace qvn {

// Pass amount in tenths requested by the overlay's slider (10..300; -1 none).
extern std::atomic<int32_t> PendingPassAmountRequest;
// Requested neural_placement_mode (0 Upscaled, 1 Upstream, 2 Auto; -1 none).
extern std::atomic<int32_t> PendingPlacementRequest;
// 0 none, 1 disable, 2 enable; written by the overlay and by the hotkey.
extern std::atomic<int32_t> PendingMasterToggle;
// Milliseconds (SettleClockMs) of the last hotkey toggle; 0 before the first.
extern std::atomic<uint64_t> LastMasterToggleMs;

constexpr uint64_t kMasterToggleDebounceMs = 250;

// A key of ToggleHotkeyTable (host/config/config_keys.h) other than 0 "Unbound".
bool IsBindableToggleHotkey(int32_t vk);

LiveSettingResult SetPassCountLive(int32_t count, bool persist);
LiveSettingResult SetPassAmountLive(int32_t tenths);
LiveSettingResult SetPassControlsLive(uint32_t pass_index, const PassSettings& pass);
LiveSettingResult SetCleanVelmLive(bool enable, float cleanup_strength, float detail_retention);
LiveSettingResult SetColorControlsLive(bool adaptive_scene_white, float paper_white, float detail, float color,
                                       float coupling);
LiveSettingResult SetTextureBoostLive(bool enable, float strength);
LiveSettingResult SetMasterEnableLive(bool enable);

// Stores the pass amount clamped to 10..300 and layers = min(ceil(amount / 10), 30).
void SetPassAmountTenths(int32_t tenths);

// The queued placement applied as a whole snapshot of the live settings; the request is cleared
// unless deferred (by compare-exchange, so a newer request survives).
void ApplyPendingPlacementRequest();
// The queued master toggle through SetMasterEnableLive; cleared unless deferred.
void ApplyPendingMasterToggle();

// The reshade_present event's work once start-up has finished and the runtime is not null: the
// three queued requests drained in order, then the master hotkey polled.
void DrainLiveSettingsRequests(hostabi::effect_runtime* runtime);

// For test programs: the window the foreground test compares with (null restores
// GetForegroundWindow).
void SetForegroundWindowQueryForTesting(void* (*foreground)());

}  // namespace qvn
