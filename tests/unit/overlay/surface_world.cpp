#include "tests/unit/overlay/surface_world.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/settings_apply/settings_apply.h"

namespace qvntest {

SurfaceWorld* SurfaceWorld::current = nullptr;

namespace {

using qvn::LiveSettingResult;
// Dereferences the pointer unchecked, so the services below may run only between SetUp and
// TearDown.
SurfaceWorld& W() { return *SurfaceWorld::current; }
// Both publishes in this file pass this object as the cascade destination, not the process's own
// cascade settings.
qvn::AdaptiveCascadeSettings g_cascade{};

void Snapshot(qvn::SettingsProfile& profile) { qvn::SnapshotSettingsProfileUnderLock(profile); }
LiveSettingResult Apply(const qvn::SettingsProfile& profile, bool* saved, bool* waiting) {
  // Recorded before normalising, so a test sees what the surface asked for, even when the scripted
  // result refuses it.
  W().requests.push_back(profile);
  *waiting = false;
  // With any other result nothing is published and *saved keeps the caller's value.
  if (W().apply_result == LiveSettingResult::kApplied) {
    bool dropped = false;
    const qvn::SettingsProfile normalised = qvn::NormalizeSettingsRequest(profile, &dropped);
    qvn::PublishSettingsProfile(normalised, qvn::LiveSettings, g_cascade);
    *saved = W().apply_saves;
  }
  return W().apply_result;
}
bool Save() {
  ++W().saves;
  return W().save_result;
}
// Fixed two decimals let tests compare whole strings: 1.6f, which is not exact in binary, still
// gives "1.60".
std::string F2(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(v));
  return b;
}
// Like the other setters below, this only records and answers. It leaves the live settings alone
// even when it reports kApplied, so a later draw does not show the new value.
LiveSettingResult Master(bool enable) {
  W().setter_calls.push_back(std::string("master ") + (enable ? "1" : "0"));
  return W().setter_result;
}
LiveSettingResult PassControls(uint32_t index, const qvn::PassSettings& pass) {
  W().pass_calls.emplace_back(index, pass);
  if (!W().pass_results.empty()) {
    // Copied before the erase, which would invalidate a reference to the front. With two results
    // queued, the third call falls through to setter_result.
    const LiveSettingResult r = W().pass_results.front();
    W().pass_results.erase(W().pass_results.begin());
    return r;
  }
  return W().setter_result;
}
LiveSettingResult Colour(bool, float, float detail, float colour, float coupling) {
  W().setter_calls.push_back("colour " + F2(detail) + " " + F2(colour) + " " + F2(coupling));
  return W().setter_result;
}
LiveSettingResult Velm(bool enable, float cleanup, float retention) {
  W().setter_calls.push_back(std::string("velm ") + (enable ? "1 " : "0 ") + F2(cleanup) + " " + F2(retention));
  return W().setter_result;
}
LiveSettingResult Boost(bool enable, float strength) {
  W().setter_calls.push_back(std::string("boost ") + (enable ? "1 " : "0 ") + F2(strength));
  return W().setter_result;
}
void ApplyPlacement() {
  ++W().placement_applies;
  const int32_t p = W().pending_placement.load();
  // Zero is a valid mode and -1 means nothing is pending. When the scripted result is not kApplied
  // the request stays pending, so a later call can still apply it; the call is counted either way.
  if (p >= 0 && W().setter_result == LiveSettingResult::kApplied) {
    qvn::StoreLiveInt(qvn::LiveSettings.neural_placement_mode, p);
    W().pending_placement.store(-1);
  }
}
int32_t Wrapped() { return W().wrapped_calls; }
void HistoryReset(uint32_t index) { W().history_resets.push_back(index); }
int32_t EarlyStatus() { return W().early_load_status; }
int32_t EarlyEdit(bool add) {
  W().early_load_calls.push_back(add ? "edit add" : "edit remove");
  return 2;
}
void EarlyApply() { W().early_load_calls.push_back("apply"); }
void EarlyOnce() { W().early_load_calls.push_back("once 0"); }
void EarlyResult(int32_t r) { W().early_load_calls.push_back("result " + std::to_string(r)); }
// Wakes and refreshes share one list, so a test can check their order.
void Discovery(bool only_when_clear) { W().discovery_calls.push_back(only_when_clear ? "wake-if-clear" : "wake"); }
void Refresh() { W().discovery_calls.push_back("refresh"); }
// Reading takes the mark: a second call returns false until the test sets it again.
bool Mark() { return std::exchange(W().copyback_mark, false); }
int32_t Retryable() { return W().retryable; }
// Returns the raised value: from the initial 5 the first call gives 6, which Epoch then reports
// too.
int32_t RaiseEpoch() { return ++W().retry_epoch; }
int32_t Epoch() { return W().retry_epoch; }
bool ProfilePath(int32_t scope, int32_t slot, char* path, std::size_t size, bool) {
  // Slots count from 0 but file names from 1: scope 1 with slot 0 gives "profiles/all/slot1.ini",
  // and any scope other than 1 uses "game".
  std::snprintf(path, size, "profiles/%s/slot%d.ini", scope == 1 ? "all" : "game", slot + 1);
  return true;
}
// The result points into the vector, so it is good only until Export or Delete changes the list.
const std::pair<std::string, std::string>* FindFile(const char* path) {
  for (const auto& f : W().files) {
    if (f.first == path) return &f;
  }
  return nullptr;
}
bool ReadName(const char* path, char* out, std::size_t size) {
  const auto* f = FindFile(path);
  // A file without a name fails just as a missing one does, and leaves the buffer untouched;
  // Exists tells the two apart.
  if (f == nullptr || f->second.empty()) return false;
  std::snprintf(out, size, "%s", f->second.c_str());
  return true;
}
bool Exists(const char* path) { return FindFile(path) != nullptr; }
bool Delete(const char* path, uint32_t* error) {
  auto& files = W().files;
  for (auto it = files.begin(); it != files.end(); ++it) {
    if (it->first == path) {
      // The erase invalidates the iterator, so the function returns at once. The error code is
      // written only when no path matched.
      files.erase(it);
      return true;
    }
  }
  *error = 2;
  return false;
}
bool Export(const char* path, const char* name, int32_t slot) {
  W().exports.push_back(std::string(path != nullptr ? path : "(game preset)") + " " + (name != nullptr ? name : "-"));
  // Only a successful export with a path adds a file, which Exists and ReadName then find. A null
  // name is logged as "-" but stored as empty.
  if (W().export_result && path != nullptr) W().files.emplace_back(path, name != nullptr ? name : "");
  return W().export_result;
}
LiveSettingResult Load(const char* path, bool reexport) {
  W().loads.push_back(std::string(path) + (reexport ? " reexport" : ""));
  return W().load_result;
}
void Log(const char* line) { W().log.push_back(line); }
uint64_t Now() { return W().now; }
uint64_t Frequency() { return 1000000; }
bool ClientSize(const void*, int32_t* w, int32_t* h) {
  // The width alone decides whether there is a window; without one the outputs are not written.
  if (W().client_width <= 0) return false;
  *w = W().client_width;
  *h = W().client_height;
  return true;
}

}  // namespace

void SurfaceTest::SetUp() {
  SurfaceWorld::current = &world_;
  RecordingImGui::Get().Reset();
  // Initialised once, at the first SetUp in the process, and assigned back at each one, so changes
  // made by one test do not reach the next.
  static const qvn::LiveSettingsRecord pristine = qvn::LiveSettings;  // as the module loaded it
  qvn::LiveSettings = pristine;
  qvn::SettingsProfile defaults{};
  qvn::InitDefaultSettingsProfile(defaults);
  bool dropped = false;
  qvn::PublishSettingsProfile(qvn::NormalizeSettingsRequest(defaults, &dropped), qvn::LiveSettings, g_cascade);
  // These stores follow the publish so that they hold whatever the defaults put there.
  qvn::StoreLiveInt(qvn::LiveSettings.enabled, 1);
  qvn::StoreLiveInt(qvn::LiveSettings.menu_accent_rgb, 0x4296FA);
  qvn::StoreLiveInt(qvn::LiveSettings.hook_mode, 3);
  qvn::StoreLiveInt(qvn::LiveSettings.arm, 1);

  services_.snapshot_settings = &Snapshot;
  services_.apply_settings = &Apply;
  services_.save_configuration = &Save;
  services_.set_master_enable = &Master;
  services_.set_pass_controls = &PassControls;
  services_.set_color_controls = &Colour;
  services_.set_clean_velm = &Velm;
  services_.set_texture_boost = &Boost;
  // The surface gets the addresses of the world's own atomics, so a placement it leaves pending is
  // the one ApplyPlacement reads and clears.
  services_.pending_placement = &world_.pending_placement;
  services_.pending_pass_amount = &world_.pending_pass_amount;
  services_.apply_pending_placement = &ApplyPlacement;
  services_.compute_pass_balance = &qvn::ComputePassBalance;
  services_.request_pass_history_reset = &HistoryReset;
  services_.active_wrapped_calls = &Wrapped;
  services_.read_early_load_status = &EarlyStatus;
  services_.edit_early_load_entry = &EarlyEdit;
  services_.apply_early_load_policy = &EarlyApply;
  services_.reset_early_load_once = &EarlyOnce;
  services_.store_early_load_edit_result = &EarlyResult;
  services_.wake_discovery = &Discovery;
  services_.request_manual_refresh = &Refresh;
  services_.take_fg_copyback_mark = &Mark;
  services_.retryable_count = &Retryable;
  services_.raise_retry_epoch = &RaiseEpoch;
  services_.current_retry_epoch = &Epoch;
  services_.build_profile_path = &ProfilePath;
  services_.read_profile_display_name = &ReadName;
  services_.file_exists = &Exists;
  services_.delete_file = &Delete;
  services_.export_preset = &Export;
  services_.load_preset = &Load;
  services_.log = &Log;

  context_.addon_init_state = 2;
  context_.status.addon_init_state = 2;
  context_.services = &services_;
  // A plain int whose address serves as a non-null runtime pointer.
  context_.runtime = &runtime_object_;
  context_.game_client_size = &ClientSize;
  context_.now_ms = &Now;
  context_.counter_frequency = &Frequency;
}

void SurfaceTest::TearDown() { SurfaceWorld::current = nullptr; }

void SurfaceTest::Draw() {
  // Rebuilt for each frame, so a change to missing_ between two draws takes effect. state_ is
  // kept, so one draw carries on from the last.
  entries_ = ui().Entries(missing_);
  context_.entries = &entries_;
  ui().BeginFrame();
  qvn::overlay::DrawControlSurfaceWith(context_, state_);
  const std::vector<std::string> faults = ui().EndFrame();
  if (std::getenv("QVN_DUMP_OUTLINE") != nullptr) {
    for (const std::string& line : ui().Outline()) std::printf("  | %s\n", line.c_str());
  }
  // Reported after the optional outline dump and without stopping the test, so every fault of the
  // frame shows.
  for (const std::string& fault : faults) ADD_FAILURE() << "frame fault: " << fault;
}

bool SurfaceTest::Logged(const std::string& line) const {
  // Matches a whole line, not a part of one.
  return std::find(world_.log.begin(), world_.log.end(), line) != world_.log.end();
}

}  // namespace qvntest
