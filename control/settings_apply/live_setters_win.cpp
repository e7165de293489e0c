// The live setters, the queued requests and their drain, and the master hotkey.
#include "control/settings_apply/live_setters.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

#include "control/graph_rebuild.h"
#include "control/graph_teardown_state.h"
#include "control/settings_apply/live_engine.h"
#include "control/settle_state.h"
#include "host/addon_state.h"
#include "host/config/config_keys.h"
#include "host/config/configuration.h"
#include "host/config/settings_clamps.h"
#include "host/locks.h"
#include "host/log.h"
#include "ngx/pairs/feature_pairs.h"
#include "ngx/pass_controls/pass_controls.h"
#include "platform/seh/seh_support.h"

namespace qvn {

// Moves single-control changes into LiveSettings between wrapped NGX calls. A setter compares the
// request with the live values, tries the locks through LiveLocks and, where feature pairs are
// affected, backs out while one is busy. It then flags the histories the change spoils, stores the
// values and raises a settle or a rebuild if the graph itself must change; the locks are given up
// before the configuration is saved. Overlay and hotkey requests wait in the atomics here until
// the drain passes them to a setter or to ApplySettingsProfile, and a deferred one stays for the
// next drain.
std::atomic<int32_t> PendingPassAmountRequest{-1};
std::atomic<int32_t> PendingPlacementRequest{-1};
std::atomic<int32_t> PendingMasterToggle{0};
std::atomic<uint64_t> LastMasterToggleMs{0};

bool IsBindableToggleHotkey(int32_t vk) { return vk != 0 && IsToggleHotkeyCode(vk); }

namespace {

// Slots of a pair's history_reset that a Texture Boost change raises one by one.
// settings_apply.cpp holds the same two values, and both copies must stay equal.
constexpr size_t kOwnerResetIndex = 29;
constexpr size_t kTextureBoostResetIndex = 30;
// A strength that moves by less than this is no change: 0.6500 against 0.6504 is equal, against
// 0.6506 it differs.
constexpr float kStrengthTolerance = 5e-4f;

constexpr uint32_t kVkShift = 0x10;
constexpr uint32_t kVkControl = 0x11;
constexpr uint32_t kVkMenu = 0x12;

void* SystemForegroundWindow() { return GetForegroundWindow(); }
std::atomic<void* (*)()> g_foreground{&SystemForegroundWindow};

// The setters answer kNotReady until this holds, before they touch a lock or a live value.
bool Ready() { return AddonInitState.load() == 2; }

// Clamped so that a stored count outside the range still gives a usable one: 0 reads as 1.
int32_t LiveLayers() { return std::clamp(LoadLiveInt(LiveSettings.layers), 1, kPassSettingsCount); }

// atomic_ref<float> needs a non-const object, hence the cast; the member is only loaded.
float LoadLiveFloat(const float& member) { return std::atomic_ref<float>(const_cast<float&>(member)).load(); }
void StoreLiveFloat(float& member, float value) { std::atomic_ref<float>(member).exchange(value); }

// The comparison is negated so that a NaN difference also counts as a change: two equal infinities
// subtract to NaN and are reported as different.
bool DiffersTolerated(float a, float b) {
  return std::isnan(a) || std::isnan(b) || !(std::fabs(a - b) < kStrengthTolerance);
}

const char* SaveText(bool saved) { return saved ? "saved" : "SESSION_ONLY_SAVE_FAILED"; }

double Tenths(int32_t tenths) { return static_cast<double>(tenths) / 10.0; }

}  // namespace

// Null is replaced by the system query, so g_foreground always holds a callable function and the
// hotkey poll needs no check.
void SetForegroundWindowQueryForTesting(void* (*foreground)()) {
  g_foreground.store(foreground != nullptr ? foreground : &SystemForegroundWindow);
}

// Takes no lock itself; the two setters that use it hold the settings and pair locks. An amount of
// 25 stores passes 25 and layers 3, and 400 is held to 300 with layers 30. The two stores are
// separate, so a reader without the lock can meet the new amount beside the old count.
void SetPassAmountTenths(int32_t tenths) {
  const int32_t amount = std::clamp(tenths, kMinPassAmountTenths, kMaxPassAmountTenths);
  StoreLiveInt(LiveSettings.passes, amount);
  StoreLiveInt(LiveSettings.layers, PassAmountToPassCount(amount));
}

// Compares layers, not the amount: with 25 tenths live (3 layers) a request for 3 passes is
// kUnchanged and the fraction stays, while a request for 4 stores 40 and drops it. With persist
// false the change lasts for the session and no save is run.
LiveSettingResult SetPassCountLive(int32_t count, bool persist) {
  if (!Ready() || count < 1 || count > kPassSettingsCount) return LiveSettingResult::kNotReady;
  if (LiveLayers() == count) return LiveSettingResult::kUnchanged;
  live::LiveLocks locks;
  const int32_t old = LiveLayers();
  auto deferred = [&] {
    // Releases the locks before the log write, so a waiting evaluate is not held up by it.
    locks.Leave();
    WriteLogLine("pass-count change %ld -> %ld deferred: a wrapped NGX call or pair lifecycle is active; count "
                 "unchanged",
                 static_cast<long>(old), static_cast<long>(count));
    return LiveSettingResult::kDeferred;
  };
  // GpuLock (tried) for the settle's look at the live graph.
  if (!locks.TakeGpuAndSettings(true)) return deferred();
  // Repeated under the locks, because another thread may have stored the same count since the
  // first look. This return makes no Leave() call and relies on the destructor of LiveLocks for
  // the release.
  if (LiveLayers() == count) return LiveSettingResult::kUnchanged;
  locks.EnterPairLock();
  // Asked with the pair lock held, so the answer still stands when the writes below are made.
  // Nothing has been stored at this point, which is what lets kDeferred mean "unchanged".
  if (live::AnyPairBusy()) return deferred();
  live::ResetInUsePairHistories(true);
  SetPassAmountTenths(count * 10);
  live::PassTopologyChanged();
  live::ClearPassAllocationFallback();
  const uint32_t pairs = live::InUsePairCount();
  locks.LeavePairLock();
  // Raised after the pair lock is left but with GpuLock and SettingsLock still held, since the
  // settle looks at the live graph.
  live::RaiseStructuralSettle();
  locks.Leave();
  // The save runs outside the locks. If it fails, the live change stays and the result is still
  // kApplied; the log line is where the failure shows.
  const char* config = persist ? SaveText(SaveConfiguration()) : "session-only";
  WriteLogLine("passes %ld -> %ld (%s) applied between wrapped calls; active pairs=%u; all temporal histories reset; "
               "config=%s",
               static_cast<long>(old), static_cast<long>(count), GetPassCountName(count), pairs, config);
  return LiveSettingResult::kApplied;
}

LiveSettingResult SetPassAmountLive(int32_t tenths) {
  if (!Ready()) return LiveSettingResult::kNotReady;
  // Anything below 10 becomes the minimum and anything above 300 the maximum, so 0 and -5 both ask
  // for one full pass.
  const int32_t amount = tenths <= 9 ? kMinPassAmountTenths : std::min(tenths, kMaxPassAmountTenths);
  if (ReadPassAmountTenths() == amount) return LiveSettingResult::kUnchanged;
  live::LiveLocks locks;
  int32_t old = ReadPassAmountTenths();
  auto deferred = [&] {
    locks.Leave();
    WriteLogLine("pass amount %.1f -> %.1f deferred: wrapped NGX call/pair lifecycle active", Tenths(old),
                 Tenths(amount));
    return LiveSettingResult::kDeferred;
  };
  if (!locks.TakeGpuAndSettings(true)) return deferred();
  // Read again under the locks: the comparison and the log line need the amount that is really
  // being replaced.
  old = ReadPassAmountTenths();
  if (old == amount) return LiveSettingResult::kUnchanged;
  const int32_t topology = PassAmountToPassCount(amount);
  // The whole and the fractional part reach the GPU by different routes. 25 to 28 keeps 3 layers
  // and changes the digit 5 to 8, so the next evaluate picks it up. 20 to 30 goes from 2 to 3
  // layers with digit 0 on both sides, so a settle is raised. 20 to 25 does both.
  const bool topology_changed = topology != LiveLayers();
  const bool fraction_changed = amount % 10 != old % 10;
  locks.EnterPairLock();
  if (live::AnyPairBusy()) return deferred();
  SetPassAmountTenths(amount);
  if (topology_changed) live::PassTopologyChanged();
  if (fraction_changed) live::PassParametersChanged();
  live::ClearPassAllocationFallback();
  if (topology_changed || fraction_changed) live::ResetInUsePairHistories(false);
  // The native records are flagged for a changed fraction, not for a changed layer count alone.
  if (fraction_changed) MarkLiveNativeRecordsHistoryReset();
  const uint32_t pairs = live::InUsePairCount();
  locks.LeavePairLock();
  if (topology_changed) live::RaiseStructuralSettle();
  locks.Leave();
  const bool saved = SaveConfiguration();
  WriteLogLine("pass amount %.1f -> %.1f applied; topology=%ld path=%s; active pairs=%u; config=%s", Tenths(old),
               Tenths(amount), static_cast<long>(topology), topology_changed ? "CREATE_REBUILD" : "LIVE_EVALUATE",
               pairs, SaveText(saved));
  return LiveSettingResult::kApplied;
}

// Replaces one pass record and sorts the change into a live part and a create-time part (the model
// preset). Works on a sanitised copy, so the caller's record is left alone and the comparison sees
// the values that would be stored.
LiveSettingResult SetPassControlsLive(uint32_t pass_index, const PassSettings& pass) {
  if (!Ready() || pass_index >= static_cast<uint32_t>(kPassSettingsCount)) return LiveSettingResult::kNotReady;
  PassSettings requested = pass;
  SanitizePassSettings(requested, pass_index != 0);
  live::LiveLocks locks;
  const unsigned number = pass_index + 1;
  auto deferred = [&] {
    locks.Leave();
    WriteLogLine("pass %u control change deferred: wrapped call active", number);
    return LiveSettingResult::kDeferred;
  };
  if (!locks.TakeGpuAndSettings(true)) return deferred();
  PassSettings& target = LiveSettings.pass_settings[pass_index];
  if (pass_index != 0) {
    // Shared by all passes and edited on pass 1.
    const PassSettings& first = LiveSettings.pass_settings[0];
    // Copied before the comparison, so a caller's stale values for these three fields on a later
    // pass neither overwrite the shared setting nor count as a change.
    requested.auto_mask = first.auto_mask;
    requested.ui_correction = first.ui_correction;
    requested.skin_structure = first.skin_structure;
  }
  // Stricter than the mask below, which ignores the value of an override that is off on both
  // sides. Such an edit passes this test with mask 0: it is stored and saved, but resets no
  // history and raises no settle.
  if (PassSettingsEqual(target, requested)) return LiveSettingResult::kUnchanged;
  const uint32_t mask = DiffPassSettings(target, requested);
  const int32_t layers = LiveLayers();
  // Index 2 is active with 3 layers and inactive with 2. An inactive pass is still stored, ready
  // for a later rise of the count.
  const bool active = static_cast<int32_t>(pass_index) < layers;
  const bool live_bits = (mask & ~kPassGroupModelPreset) != 0;
  const bool preset = (mask & kPassGroupModelPreset) != 0;
  locks.EnterPairLock();
  if (live::AnyPairBusy()) return deferred();
  target = requested;
  if (live_bits) live::PassParametersChanged();
  const bool reset = active && mask != 0;
  if (reset) {
    MarkLiveNativeRecordsHistoryReset();
    live::ResetInUsePairHistories(false);
  }
  live::RecountUsablePrivatePasses();
  locks.LeavePairLock();
  // The order of the operands matters: the settle is raised only for a changed preset on an active
  // pass, and its result decides whether the log speaks of a queued rebuild.
  const bool settled = preset && active && live::RaiseStructuralSettle();
  locks.Leave();

  // Saved by the settle tick once the controls are quiet.
  EnterCriticalSection(&ConfigFileLock);
  // Each further edit pushes the deadline out, so dragging a slider does not write the file at
  // every step. The deadline is stored before pending is raised, so a reader that sees the flag
  // does not meet an old deadline.
  LiveControlSave.deadline_ms.store(SettleClockMs() + kStructuralSettleQuietMs);
  LiveControlSave.pending.store(1);
  LeaveCriticalSection(&ConfigFileLock);

  // Live groups win the label: when a preset and a live group change together the path reads
  // LIVE_EVALUATE, and graphRebuilt carries the rebuild. OUTPUT_ONLY is left for an inactive pass
  // or a change with mask 0.
  const char* path = live_bits && active ? "LIVE_EVALUATE" : preset && active ? "CREATE_REBUILD" : "OUTPUT_ONLY";
  const char* histories = reset ? "reset" : active ? "unchanged (inactive override/value)" : "unchanged (inactive pass)";
  WriteLogLine("pass %u controls changed; path=%s graphRebuilt=%s temporal histories=%s; config=queued-after-settle",
               number, path, settled ? "QUEUED_ONCE" : "NO", histories);
  if (settled) {
    WriteLogLine("pass %u active neural settings changed; one fenced Feature-18 rebuild is queued after the controls "
                 "settle%s",
                 number, " (Create-time tuning changed)");
  }
  return LiveSettingResult::kApplied;
}

// Needs neither the pair lock nor a busy check, because it touches no pair: the values act on the
// final decode, so no history is reset and no settle raised.
LiveSettingResult SetCleanVelmLive(bool enable, float cleanup_strength, float detail_retention) {
  if (!Ready()) return LiveSettingResult::kNotReady;
  const float cleanup = ClampToRange(cleanup_strength, 0.0f, 1.0f, 0.65f);
  const float retention = ClampToRange(detail_retention, 0.0f, 1.0f, 0.85f);
  live::LiveLocks locks;
  if (!locks.TakeGpuAndSettings(false)) {
    WriteLogLine("Clean Velm change deferred: wrapped call active");
    return LiveSettingResult::kDeferred;
  }
  // Any non-zero switch value counts as on, and the two strengths are compared with the tolerance,
  // so slider noise causes no save.
  const bool changed = (LoadLiveInt(LiveSettings.clean_velm_enabled) != 0) != enable ||
                       DiffersTolerated(LoadLiveFloat(LiveSettings.clean_velm_cleanup_strength), cleanup) ||
                       DiffersTolerated(LoadLiveFloat(LiveSettings.clean_velm_detail_retention), retention);
  if (!changed) return LiveSettingResult::kUnchanged;
  StoreLiveInt(LiveSettings.clean_velm_enabled, enable ? 1 : 0);
  StoreLiveFloat(LiveSettings.clean_velm_cleanup_strength, cleanup);
  StoreLiveFloat(LiveSettings.clean_velm_detail_retention, retention);
  locks.Leave();
  const bool saved = SaveConfiguration();
  WriteLogLine("Clean Velm %s cleanup=%.2f detailRetention=%.2f; final decode only, temporal histories unchanged, "
               "config=%s",
               enable ? "ENABLED" : "DISABLED", cleanup, retention, SaveText(saved));
  return LiveSettingResult::kApplied;
}

LiveSettingResult SetColorControlsLive(bool adaptive_scene_white, float paper_white, float detail, float color,
                                       float coupling) {
  if (!Ready()) return LiveSettingResult::kNotReady;
  const float paper = ClampToRange(paper_white, 0.001f, 10.0f, 1.765f);
  const float transfer = ClampToRange(detail, 0.0f, 10.0f, 1.0f);
  const float strength = ClampToRange(color, 0.0f, 1.0f, 1.0f);
  // Unlike the clamps above, infinity falls to 0 here and not to the upper limit: NaN, infinity
  // and negative values give 0, 5.0 gives 3.0.
  const float legacy = std::isfinite(coupling) && coupling > 0.0f ? std::min(coupling, 3.0f) : 0.0f;
  live::LiveLocks locks;
  auto deferred = [&] {
    locks.Leave();
    WriteLogLine("color codec change deferred: wrapped call active");
    return LiveSettingResult::kDeferred;
  };
  if (!locks.TakeGpuAndSettings(true)) return deferred();
  // Exact comparison, written as a negated equality so that a NaN in the live value counts as a
  // change and is replaced. Changes of this group alter what the model is fed, so its histories no
  // longer fit; the group below acts on the output and keeps them.
  const bool input_domain = (LoadLiveInt(LiveSettings.adaptive_scene_white) != 0) != adaptive_scene_white ||
                            !(LoadLiveFloat(LiveSettings.scene_paper_white_scale) == paper);
  const bool output = !(LoadLiveFloat(LiveSettings.hdr_transfer_strength) == transfer) ||
                      !(LoadLiveFloat(LiveSettings.color_strength) == strength) ||
                      !(LoadLiveFloat(LiveSettings.detail_color_coupling) == legacy);
  if (!input_domain && !output) return LiveSettingResult::kUnchanged;
  locks.EnterPairLock();
  if (live::AnyPairBusy()) return deferred();
  uint32_t flagged = 0;
  if (input_domain) live::ResetInUsePairHistories(false);
  StoreLiveInt(LiveSettings.adaptive_scene_white, adaptive_scene_white ? 1 : 0);
  StoreLiveFloat(LiveSettings.scene_paper_white_scale, paper);
  StoreLiveFloat(LiveSettings.hdr_transfer_strength, transfer);
  StoreLiveFloat(LiveSettings.color_strength, strength);
  StoreLiveFloat(LiveSettings.detail_color_coupling, legacy);
  if (input_domain) flagged = MarkLiveNativeRecordsHistoryReset();
  // The pair lock is still held here and in deferred(), so both rely on Leave() to release it
  // along with the others.
  locks.Leave();
  const bool saved = SaveConfiguration();
  WriteLogLine("color controls changed: adaptiveSceneWhite=%d paperWhite=%.3f detail=%.3f color=%.3f "
               "legacyColorCoupling=%.2f; path=%s histories=%s standalone=%u; config=%s",
               adaptive_scene_white ? 1 : 0, paper, transfer, strength, legacy,
               input_domain ? "input-domain" : "live-output", input_domain ? "reset" : "preserved", flagged,
               SaveText(saved));
  return LiveSettingResult::kApplied;
}

LiveSettingResult SetTextureBoostLive(bool enable, float strength) {
  if (!Ready()) return LiveSettingResult::kNotReady;
  // Refuses only the switching on. A call with enable false passes at any work scale, so Texture
  // Boost can still be turned off there.
  if (enable && ReadNeuralWorkPercent() != 100) {
    WriteLogLine("Texture Boost enable ignored: set Neural work scale to 100%% before enabling the separate "
                 "exact-2x experiment");
    return LiveSettingResult::kNotReady;
  }
  const float boost = ClampToRange(strength, 0.0f, 2.0f, 1.0f);
  live::LiveLocks locks;
  auto deferred = [&] {
    locks.Leave();
    WriteLogLine("Texture Boost change deferred: a wrapped NGX call or pair lifecycle is active; settings unchanged");
    return LiveSettingResult::kDeferred;
  };
  if (!locks.TakeGpuAndSettings(true)) return deferred();
  const int32_t old_switch = LoadLiveInt(LiveSettings.texture_boost) != 0 ? 1 : 0;
  const float old_strength = LoadLiveFloat(LiveSettings.texture_boost_strength);
  const bool switch_changed = old_switch != (enable ? 1 : 0);
  // A new strength alone is enough to go on; the switch need not move.
  if (!switch_changed && !DiffersTolerated(old_strength, boost)) return LiveSettingResult::kUnchanged;
  locks.EnterPairLock();
  if (live::AnyPairBusy()) return deferred();
  const bool environment_on = LiveSettings.environment_detail.enabled != 0;
  const int32_t layers = LiveLayers();
  FeaturePair* pairs = live::PairTable();
  // With no pair table the loop is skipped and the settings are still stored. Each pair in use
  // gets the Texture Boost slot; the second slot is added only when the switch flips while
  // Environment Detail is on and the pair meets its preconditions.
  for (size_t i = 0; pairs != nullptr && i < kFeaturePairSlotCount; ++i) {
    FeaturePair& pair = pairs[i];
    if (pair.in_use == 0) continue;
    pair.history_reset[kTextureBoostResetIndex] = 1;
    if (switch_changed && environment_on && live::MeetsEnvironmentDetailPreconditions(pair, layers)) {
      pair.history_reset[kOwnerResetIndex] = 1;
    }
  }
  StoreLiveInt(LiveSettings.texture_boost, enable ? 1 : 0);
  StoreLiveFloat(LiveSettings.texture_boost_strength, boost);
  const uint32_t in_use = live::InUsePairCount();
  // Counted before the settle is raised, so it describes the pairs as they stand. Zero after
  // enabling makes the log say that the pass is still awaited.
  const uint32_t ready = live::ReadyTextureBoostPairs();
  locks.LeavePairLock();
  live::RaiseStructuralSettle();
  locks.Leave();
  const bool saved = SaveConfiguration();
  WriteLogLine("Texture Boost %d -> %d applied between wrapped calls; strength %.2f -> %.2f; active pairs=%u "
               "ready=%u; history=reset; config=%s%s",
               old_switch, enable ? 1 : 0, old_strength, boost, in_use, ready, SaveText(saved),
               enable && ready == 0 ? "; waiting for a compatible 4K contract and safe model refresh" : "");
  return LiveSettingResult::kApplied;
}

LiveSettingResult SetMasterEnableLive(bool enable) {
  if (!Ready()) return LiveSettingResult::kNotReady;
  // A matching switch is not enough when enabling: with the setting on, the pipeline unarmed and
  // no teardown under way, a repeated enable goes through and asks for a rebuild. A repeated
  // disable is always unchanged.
  auto unchanged = [&] {
    return (LoadLiveInt(LiveSettings.enabled) != 0) == enable &&
           (!enable || NeuralPipelineArmed.load() != 0 || GraphTeardownState.load() != kGraphTeardownIdle);
  };
  if (unchanged()) return LiveSettingResult::kUnchanged;
  live::LiveLocks locks;
  auto deferred = [&] {
    locks.Leave();
    WriteLogLine("master neural pipeline change deferred: wrapped call active");
    return LiveSettingResult::kDeferred;
  };
  if (!locks.TakeGpuAndSettings(false)) return deferred();
  if (unchanged()) return LiveSettingResult::kUnchanged;
  locks.EnterPairLock();
  if (live::AnyPairBusy()) return deferred();
  live::ResetInUsePairHistories(true);
  // LiveSettings.enabled is not written in this setter; the wanted state travels to
  // RequestGraphRebuild as its first argument.
  if (enable) {
    RequestGraphRebuild(true, kGraphRebuildManualRefresh, true);
  } else {
    RequestGraphRebuild(false, kGraphRebuildMasterDisable, false);
  }
  locks.Leave();
  const bool saved = SaveConfiguration();
  // Logs the armed state as it is at this moment, which may still differ from the requested one
  // while the teardown runs.
  WriteLogLine("master neural pipeline requested %s; live=%s teardown=%ld; config=%s", enable ? "ENABLED" : "DISABLED",
               NeuralPipelineArmed.load() != 0 ? "enabled" : "native-only",
               static_cast<long>(GraphTeardownState.load()), SaveText(saved));
  return LiveSettingResult::kApplied;
}

void ApplyPendingPlacementRequest() {
  const int32_t placement = PendingPlacementRequest.load();
  if (placement < 0 || placement > 2) return;
  SettingsProfile profile{};
  // The snapshot is taken under SettingsLock only when it is free: an evaluate holding it defers.
  if (TryEnterCriticalSection(&SettingsLock) == 0) return;
  // A full snapshot is needed because ApplySettingsProfile compares and publishes every group:
  // with the other settings copied from the live record, placement is the one that is meant to
  // differ.
  SnapshotSettingsProfileUnderLock(profile);
  LeaveCriticalSection(&SettingsLock);
  profile.placement_mode = placement;
  bool saved = true;
  bool waiting = false;
  // Only kDeferred keeps the request; kUnchanged and kNotReady end it as well, so it is not
  // retried without end.
  if (ApplySettingsProfile(profile, &saved, &waiting) == LiveSettingResult::kDeferred) return;
  int32_t expected = placement;
  PendingPlacementRequest.compare_exchange_strong(expected, -1);
}

void ApplyPendingMasterToggle() {
  const int32_t toggle = PendingMasterToggle.load();
  if (toggle != 1 && toggle != 2) return;
  if (SetMasterEnableLive(toggle == 2) == LiveSettingResult::kDeferred) return;
  // If the overlay has put 2 in place of the 1 just applied, the exchange fails and the 2 waits
  // for the next drain.
  int32_t expected = toggle;
  PendingMasterToggle.compare_exchange_strong(expected, 0);
}

namespace {

// A guarded call that fails reads as "not held", so a failing runtime cannot add a modifier.
bool KeyDown(hostabi::effect_runtime* runtime, uint32_t vk) {
  bool down = false;
  return GuardedInvoke([&] { down = runtime->is_key_down(vk); }) && down;
}

void PollMasterHotkey(hostabi::effect_runtime* runtime) {
  const int32_t vk = LoadLiveInt(LiveSettings.toggle_hotkey_vk);
  if (!IsBindableToggleHotkey(vk)) return;
  bool pressed = false;
  if (!GuardedInvoke([&] { pressed = runtime->is_key_pressed(static_cast<uint32_t>(vk)); }) || !pressed) return;
  void* window = nullptr;
  if (!GuardedInvoke([&] { window = runtime->get_hwnd(); })) return;
  // A runtime without a window skips the foreground test; otherwise a press counts only while its
  // window is in front.
  if (window != nullptr && window != g_foreground.load()()) return;
  int32_t wanted = LoadLiveInt(LiveSettings.toggle_hotkey_modifiers);
  if (wanted < 0 || wanted >= 8) wanted = 0;
  // Bits: 1 Ctrl, 2 Shift, 4 Alt. The match is exact: with Ctrl+Alt wanted (5), holding Shift too
  // gives 7 and the press is ignored.
  const int32_t held = (KeyDown(runtime, kVkControl) ? 1 : 0) | (KeyDown(runtime, kVkShift) ? 2 : 0) |
                       (KeyDown(runtime, kVkMenu) ? 4 : 0);
  if (held != wanted) return;
  const uint64_t now = SettleClockMs();
  uint64_t last = LastMasterToggleMs.load();
  // With a last toggle at 1000 ms, a press at 1200 is dropped and one at 1250 counts. The 0 of a
  // fresh start is exempt.
  if (last != 0 && now - last < kMasterToggleDebounceMs) return;
  // When two threads poll the same press, one exchange succeeds and the other returns, so the
  // switch does not flip twice.
  if (!LastMasterToggleMs.compare_exchange_strong(last, now)) return;
  const bool disable = LoadLiveInt(LiveSettings.enabled) != 0;
  PendingMasterToggle.store(disable ? 1 : 2);
  WriteLogLine("master toggle hotkey pressed: vk=%ld modifiers=%ld requested=%s", static_cast<long>(vk),
               static_cast<long>(wanted), disable ? "DISABLED" : "ENABLED");
  // Tried at once in the same frame; if deferred, the stored request waits for the next drain.
  ApplyPendingMasterToggle();
}

}  // namespace

void DrainLiveSettingsRequests(hostabi::effect_runtime* runtime) {
  if (!Ready() || runtime == nullptr) return;
  // The amount goes first, so the snapshot taken for a placement request already contains it.
  const int32_t amount = PendingPassAmountRequest.load();
  if (amount >= kMinPassAmountTenths && amount <= kMaxPassAmountTenths &&
      SetPassAmountLive(amount) != LiveSettingResult::kDeferred) {
    int32_t expected = amount;
    PendingPassAmountRequest.compare_exchange_strong(expected, -1);
  }
  ApplyPendingPlacementRequest();
  ApplyPendingMasterToggle();
  // A toggle still pending here was deferred. Polling is skipped for this frame, so a new press
  // cannot overwrite it.
  const int32_t toggle = PendingMasterToggle.load();
  if (toggle == 1 || toggle == 2) return;
  PollMasterHotkey(runtime);
}

}  // namespace qvn
