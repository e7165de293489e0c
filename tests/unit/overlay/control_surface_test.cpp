// The frame of the control surface drawn over the recording ImGui table: entry checks, window
// sizing, the compact and wide layouts, the theme, the master switch, the page picker, the value
// column of the labels and the accent editor; every frame's push/pop balance, child ends and ids
// are checked by the table itself.
#include <gtest/gtest.h>

#include <algorithm>

#include "overlay/surface_ui.h"
#include "tests/unit/overlay/surface_world.h"

namespace qvntest {
namespace {

using qvn::overlay::OverlayPage;
namespace off = hostabi::imgui::offset;

TEST_F(SurfaceTest, AMissingRequiredEntryOrAnAddonNotReadyDrawsNothing) {
  for (std::size_t offset : {off::CollapsingHeader, off::BeginChild, off::EndChild, off::Checkbox, off::Combo,
                             off::SliderFloat, off::Button, off::TextUnformatted, off::TextWrappedV}) {
    missing_ = RecordingImGui::MissingBit(offset);
    Draw();
    EXPECT_TRUE(ui().Outline().empty()) << "offset " << offset;
  }
  missing_ = 0;
  context_.addon_init_state = 1;
  Draw();
  EXPECT_TRUE(ui().Outline().empty());
  context_.addon_init_state = 2;
  Draw();
  EXPECT_FALSE(ui().Outline().empty());
}

// Every optional entry can be missing on every page: the page still draws what it can and the
// frame stays balanced (the table checks that in Draw).
TEST_F(SurfaceTest, EachMissingOptionalEntryLeavesEveryPageDrawing) {
  const uint64_t required = RecordingImGui::MissingBit(off::CollapsingHeader) | RecordingImGui::MissingBit(off::BeginChild) |
                            RecordingImGui::MissingBit(off::EndChild) | RecordingImGui::MissingBit(off::Checkbox) |
                            RecordingImGui::MissingBit(off::Combo) | RecordingImGui::MissingBit(off::SliderFloat) |
                            RecordingImGui::MissingBit(off::Button) | RecordingImGui::MissingBit(off::TextUnformatted) |
                            RecordingImGui::MissingBit(off::TextWrappedV) |
                            RecordingImGui::MissingBit(off::SeparatorText);
  for (int bit = 0; bit < 32; ++bit) {
    if (required & (1ull << bit)) continue;
    missing_ = 1ull << bit;
    for (int page = 0; page < 5; ++page) {
      ui().OpenHeader("People & HUD###qvn_protection", true);
      DrawPage(static_cast<OverlayPage>(page));
      EXPECT_TRUE(HasPrefix("checkbox Enabled##qvn_master")) << "bit " << bit << " page " << page;
    }
  }
  // All optional entries missing at once.
  missing_ = ~required & 0xFFFFFFFFull;
  for (int page = 0; page < 5; ++page) {
    DrawPage(static_cast<OverlayPage>(page));
    EXPECT_TRUE(HasPrefix("checkbox Enabled##qvn_master")) << "page " << page;
  }
}

TEST_F(SurfaceTest, WideFrameOutlineThemeAndPagePicker) {
  Draw();
  const auto& o = ui().Outline();
  ASSERT_GE(o.size(), 30u);
  // First draw sizes the window; then the theme: 16 colours in order, accent-derived where due.
  EXPECT_EQ("set_window_size 860x740 cond=1", o[0]);
  EXPECT_EQ("push_colour 0 (0.880,0.900,0.930,1.00)", o[1]);
  EXPECT_EQ("push_colour 8 (0.107,0.179,0.266,1.00)", o[5]);   // 0x42, 0x96, 0xFA x 0.22 / 255 + 0.05
  EXPECT_EQ("push_colour 18 (0.259,0.588,0.980,1.00)", o[7]);  // the accent itself
  EXPECT_EQ("push_colour 27 (0.170,0.190,0.230,0.70)", o[16]);
  EXPECT_EQ("push_var 11 11x7", o[17]);
  EXPECT_EQ("push_var 12 5", o[18]);
  EXPECT_EQ("push_var 14 9x9", o[19]);
  EXPECT_EQ("push_var 22 5", o[20]);
  EXPECT_EQ("begin_child ##qvn_main_panel 0x0", o[21]);
  EXPECT_EQ("pop_var 4", o[o.size() - 2]);
  EXPECT_EQ("pop_colour 16", o.back());
  EXPECT_TRUE(HasPrefix("coloured (0.340,0.620,0.953,1.00) Quorvane  /  VERSION 2.0"));
  EXPECT_TRUE(Has("same_line 750 0"));  // w + x0 - 110: the master switch at the right end
  EXPECT_TRUE(Has("checkbox Enabled##qvn_master on"));
  EXPECT_TRUE(Has("tooltip Bypasses or resumes QVN only. The game's DLSS and frame-generation settings stay untouched."));
  EXPECT_TRUE(HasPrefix("wrapped By the Quorvane developers  |  Built "));
  // Five picker buttons in one row: (860 - 4 x 6) / 5 = 167.2 wide, 32 high, the current one selected.
  EXPECT_TRUE(Has("button Render##qvn_page_render [167.2x32]"));
  EXPECT_TRUE(Has("button Diagnostics##qvn_page_diagnostics [167.2x32]"));
  const int first = ui().IndexOf("button Render##qvn_page_render [167.2x32]");
  const int last = ui().IndexOf("button Diagnostics##qvn_page_diagnostics [167.2x32]");
  ASSERT_LT(first, last);
  EXPECT_EQ(4, std::count(o.begin() + first, o.begin() + last, "same_line 0 6"));
  EXPECT_TRUE(Has("begin_child ##qvn_page_body_0 0x508"));  // 740 - 232
  EXPECT_TRUE(Has("coloured (0.910,0.930,0.960,1.00) Profile library"));
  // Only the first draw sets the size; the user's size then stays.
  Draw();
  EXPECT_FALSE(HasPrefix("set_window_size"));
}

TEST_F(SurfaceTest, PagePickerColumnsFollowTheWidth) {
  struct Case {
    float width;
    int rows_breaks;  // same_line(0, 6) calls among the five buttons
    const char* render;
  };
  for (const Case& c : {Case{860, 4, "button Render##qvn_page_render [167.2x32]"},
                        Case{510, 0, ""}}) {  // 510 is wide but at 610 tall it is not compact
    ui().Region(c.width, 740);
    Draw();
    if (c.render[0] != '\0') {
      EXPECT_TRUE(Has(c.render)) << c.width;
    }
  }
  // 510 wide: three columns of (510 - 12) / 3 = 166.
  EXPECT_TRUE(Has("button Render##qvn_page_render [166x32]"));
}

TEST_F(SurfaceTest, CompactLayoutBelow500By610) {
  ui().Region(499, 740);
  Draw();
  EXPECT_TRUE(state_.compact);
  EXPECT_TRUE(HasPrefix("combo ##qvn_page_picker Render (0/5) h=5"));
  EXPECT_TRUE(Has("tooltip Choose a settings page. Small windows scroll as one panel."));
  EXPECT_FALSE(HasPrefix("button Render##qvn_page_render"));
  EXPECT_TRUE(Has("push_var 11 8x4"));
  EXPECT_TRUE(Has("push_var 14 6x6"));
  EXPECT_FALSE(HasPrefix("begin_child ##qvn_page_body_"));
  // The attribution becomes the master switch's tooltip; the credit alone is drawn.
  EXPECT_TRUE(HasPrefix("tooltip By the Quorvane developers  |  Built "));
  EXPECT_TRUE(Has("wrapped By the Quorvane developers"));
  // The profile library folds under a header.
  EXPECT_TRUE(Has("header Profile library##qvn_profile_library closed"));
  ui().Choose("##qvn_page_picker", 4);
  Draw();
  EXPECT_EQ(OverlayPage::kDiagnostics, state_.page);

  ui().Region(860, 609);
  Draw();
  EXPECT_TRUE(state_.compact);
}

TEST_F(SurfaceTest, FontSizeScalesAndTheFirstWindowIsClampedToTheGameWindow) {
  struct Case {
    float font;
    const char* size;
  };
  for (const Case& c : {Case{7, "set_window_size 860x740 cond=1"}, Case{65, "set_window_size 860x740 cond=1"},
                        Case{26, "set_window_size 1720x1480 cond=1"}}) {
    state_ = {};
    ui().FontSize(c.font);
    Draw();
    EXPECT_TRUE(Has(c.size)) << c.font;
  }
  // 26 px in a 1600 x 900 game window placed at (500, 300): 90 % of the window, moved inside it.
  state_ = {};
  world_.client_width = 1600;
  world_.client_height = 900;
  ui().WindowPos(500, 300);
  ui().FontSize(26);
  Draw();
  EXPECT_TRUE(Has("set_window_size 1440x810 cond=1"));
  EXPECT_TRUE(Has("set_window_pos 160x90 cond=1"));
  // Later draws clamp the user's size only when it exceeds the game window.
  ui().WindowSize(1000, 700);
  ui().WindowPos(0, 0);
  Draw();
  EXPECT_FALSE(HasPrefix("set_window_size"));
  EXPECT_FALSE(HasPrefix("set_window_pos"));
}

TEST_F(SurfaceTest, MasterSwitchGoesThroughItsSetter) {
  ui().Click("Enabled##qvn_master");
  Draw();
  ASSERT_EQ(1u, world_.setter_calls.size());
  EXPECT_EQ("master 0", world_.setter_calls[0]);
}

TEST_F(SurfaceTest, LabelsUseTheValueColumnOnlyWhenWideAndShort) {
  DrawPage(OverlayPage::kRender);
  // "Resolution scale" is short: the slider starts at 188 s; the 34-character NR label goes on its
  // own line.
  const int label = ui().IndexOf("wrapped Resolution scale");
  ASSERT_GE(label, 0);
  EXPECT_EQ("same_line 188 0", ui().Outline()[label + 1]);
  EXPECT_EQ("width -1", ui().Outline()[label + 2]);
  const int nr = ui().IndexOf("wrapped Reuse neural detail between frames");
  ASSERT_GE(nr, 0);
  EXPECT_EQ("width -1", ui().Outline()[nr + 1]);
  // Below 500 wide the value column is not used.
  ui().Region(499, 740);
  DrawPage(OverlayPage::kRender);
  const int narrow = ui().IndexOf("wrapped Resolution scale");
  ASSERT_GE(narrow, 0);
  EXPECT_EQ("width -1", ui().Outline()[narrow + 1]);
}

TEST_F(SurfaceTest, AccentEditorSavesOnceOnReleaseAndResetStoresTheDefault) {
  ui().OpenHeader("Menu appearance###qvn_menu_appearance", true);
  ui().PickColour("Menu colour##qvn_menu_colour", 1.0f, 0.5f, 0.0f, true);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0xFF8000, qvn::LoadLiveInt(qvn::LiveSettings.menu_accent_rgb));
  EXPECT_EQ(0, world_.saves);  // still held
  ui().OpenHeader("Menu appearance###qvn_menu_appearance", true);
  ui().PickColour("Menu colour##qvn_menu_colour", 1.0f, 0.25f, 0.0f, true);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0, world_.saves);
  // The theme follows the accent from the next draw.
  EXPECT_TRUE(Has("push_colour 18 (1.000,0.502,0.000,1.00)"));
  ui().OpenHeader("Menu appearance###qvn_menu_appearance", true);
  ui().PickColour("Menu colour##qvn_menu_colour", 1.0f, 0.25f, 0.0f, false);
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(1, world_.saves);
  ui().OpenHeader("Menu appearance###qvn_menu_appearance", true);
  ui().Click("Reset accent##qvn_menu_colour_reset");
  DrawPage(OverlayPage::kSetup);
  EXPECT_EQ(0x4296FA, qvn::LoadLiveInt(qvn::LiveSettings.menu_accent_rgb));
  EXPECT_EQ(2, world_.saves);
}

TEST_F(SurfaceTest, StrengthRangeOpensForSavedValuesAndRestoresOnlyWhenApplied) {
  qvn::LiveSettings.hdr_transfer_strength = 1.6f;
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("checkbox Extended strengths (up to 10.0)##qvn_extended_strengths on"));
  EXPECT_TRUE(Has("slider ##qvn_transfer 1.60 [0,10]"));
  // Turning it off while the engine defers keeps the range and says so.
  world_.apply_result = qvn::LiveSettingResult::kDeferred;
  ui().Click("Extended strengths (up to 10.0)##qvn_extended_strengths");
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("wrapped Could not restore normal strengths yet; try again when the current edit has finished."));
  ASSERT_EQ(1u, world_.requests.size());
  EXPECT_EQ(1.0f, world_.requests[0].hdr_transfer_strength);
  EXPECT_TRUE(state_.extended_strengths);
  world_.apply_result = qvn::LiveSettingResult::kApplied;
  const uint32_t generation = state_.edit_generation;
  ui().Click("Extended strengths (up to 10.0)##qvn_extended_strengths");
  DrawPage(OverlayPage::kRender);
  EXPECT_FALSE(state_.extended_strengths);
  EXPECT_EQ(generation + 1, state_.edit_generation);
  EXPECT_EQ(1.0f, qvn::LiveSettings.hdr_transfer_strength);
  DrawPage(OverlayPage::kRender);
  EXPECT_TRUE(Has("slider ##qvn_transfer 1.00 [0,1]"));
}

TEST(SurfaceWidgets, StatusWordsColoursHelpAndButtonRows) {
  using namespace qvn::overlay;
  EXPECT_STREQ("Paused", StatusLevelWord(static_cast<StatusLevel>(7)));
  EXPECT_EQ(0.72f, StatusLevelColour(StatusLevel::kPreview).x);
  EXPECT_STREQ("Multiplies the captured motion-vector scale for this pass. 1 is unchanged. Incorrect scales can cause "
               "instability.",
               ControlHelpText("##qvn_pass_motion_x"));
  EXPECT_STREQ("Edits are retained for this pass and applied automatically. Create-time model changes rebuild once after "
               "editing settles.",
               ControlHelpText("##qvn_pass_intensity"));
  EXPECT_EQ(nullptr, ControlHelpText("##qvn_motion_stability_detail"));
  EXPECT_STREQ("Balanced", GetBalanceProfileName(7));
}

}  // namespace
}  // namespace qvntest
