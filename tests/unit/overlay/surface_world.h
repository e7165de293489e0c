// The control surface's test world: the recording ImGui table, the live settings at their
// defaults, and services of the test's own that record every request, setter call, save and log
// line and answer with scripted results. A settings request that applies is published into the
// live settings by the real rules, so that later draws show it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "overlay/control_surface.h"
#include "tests/unit/overlay/recording_imgui.h"

namespace qvntest {

struct SurfaceWorld {
  qvn::LiveSettingResult apply_result = qvn::LiveSettingResult::kApplied;
  bool apply_saves = true;
  std::vector<qvn::SettingsProfile> requests;
  qvn::LiveSettingResult setter_result = qvn::LiveSettingResult::kApplied;
  std::vector<qvn::LiveSettingResult> pass_results;  // consumed in order; then setter_result
  std::vector<std::pair<uint32_t, qvn::PassSettings>> pass_calls;
  std::vector<std::string> setter_calls;  // "master 0", "colour 1.60 0.50", "boost 1 2.00", "velm ..."
  bool save_result = true;
  int saves = 0;
  std::vector<std::string> log;
  std::atomic<int32_t> pending_placement{-1};
  std::atomic<int32_t> pending_pass_amount{-1};
  int placement_applies = 0;
  int32_t early_load_status = 0;
  std::vector<std::string> early_load_calls;
  int32_t wrapped_calls = 0;
  std::vector<uint32_t> history_resets;
  std::vector<std::string> discovery_calls;
  bool copyback_mark = false;
  int32_t retryable = 0;
  int32_t retry_epoch = 5;
  // Profile files: path -> display name line value ("" = file without a name).
  std::vector<std::pair<std::string, std::string>> files;
  bool export_result = true;
  std::vector<std::string> exports;
  qvn::LiveSettingResult load_result = qvn::LiveSettingResult::kApplied;
  std::vector<std::string> loads;
  uint64_t now = 100000;
  int32_t client_width = 0, client_height = 0;  // 0: no game window

  static SurfaceWorld* current;
};

class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Draws one frame and fails the test on a balance or id fault.
  void Draw();
  void DrawPage(qvn::overlay::OverlayPage page) {
    state_.page = page;
    Draw();
  }
  RecordingImGui& ui() { return RecordingImGui::Get(); }
  bool Has(const std::string& line) { return ui().Has(line); }
  bool HasPrefix(const std::string& prefix) { return ui().HasPrefix(prefix); }
  bool Logged(const std::string& line) const;

  SurfaceWorld world_;
  qvn::overlay::SurfaceServices services_;
  qvn::overlay::SurfaceContext context_;
  qvn::overlay::OverlayState state_;
  hostabi::imgui::ImGuiEntryPoints entries_{};
  uint64_t missing_ = 0;
  int runtime_object_ = 0;
};

}  // namespace qvntest
