/*
 * Reduces one snapshot of status words to a single row number, level and sentence.
 * ChooseStatusBanner walks one if/else chain from the top and the first true condition wins, so
 * the order of the branches is the priority. Hook and teardown trouble comes first, then pauses
 * and runtime errors, Frame Generation, the external feeder, and last the waiting texts by device
 * API. FeedRow and OpenGlRow refine two of those outcomes from the bits of universal_feed. Nothing
 * is kept between calls; each one fills a fresh BannerChoice.
 */
#include "overlay/status_banner.h"

#include <cstdio>

namespace qvn::overlay {
namespace {

// Needs every bit of the mask, not just one of them: for mask 0x30, word 0x10 gives false and 0x70
// gives true.
bool Bits(uint32_t word, uint32_t mask) { return (word & mask) == mask; }
constexpr uint32_t Bit(int n) { return 1u << n; }

// The copy is bounded by the size of choice.text, so a sentence over 255 characters is cut but
// still terminated.
void Set(BannerChoice& choice, int row, StatusLevel level, const char* text) {
  choice.row = row;
  choice.level = level;
  std::snprintf(choice.text, sizeof choice.text, "%s", text);
}

// Every outcome here is row 18; only level and text differ. The caller gets here with bits 0, 1
// and 2 all set, so they are not tested again. The order matters: blocked states hide paused ones,
// which hide waiting ones.
void FeedRow(BannerChoice& c, uint32_t feed) {
  if (feed & Bit(11)) return Set(c, 18, StatusLevel::kBlocked, "External DLSS Feeder stopped for safety. See Add-ons diagnostics.");
  // One missing input is enough to block: feed bits 6 and 8 without 9 (0x140) end here.
  if (!Bits(feed, Bit(6) | Bit(8) | Bit(9))) {
    return Set(c, 18, StatusLevel::kBlocked, "External DLSS Feeder is missing its effect, depth or motion input.");
  }
  if (feed & Bit(3)) {
    return Set(c, 18, StatusLevel::kPaused, "External DLSS Feeder paused after a recoverable problem. Retry from Diagnostics.");
  }
  if (!(feed & Bit(7))) {
    return Set(c, 18, StatusLevel::kWaiting, "External DLSS Feeder is selected; waiting for its effect to start.");
  }
  // Tested ahead of the ready case, so limited motion guidance is reported even while bits 4, 5
  // and 12 are all set.
  if (feed & Bit(10)) return Set(c, 18, StatusLevel::kPaused, "External DLSS Feeder is usable with limited motion guidance.");
  if (Bits(feed, Bit(4) | Bit(5)) && (feed & Bit(12))) {
    return Set(c, 18, StatusLevel::kReady, "External DLSS Feeder is processing frames.");
  }
  // Bit 12 is clear here, otherwise the branch above would have returned. With only one of bits 4
  // and 5 set, the last line applies instead.
  if (Bits(feed, Bit(4) | Bit(5))) return Set(c, 18, StatusLevel::kWaiting, "External DLSS Feeder is ready for the next game frame.");
  Set(c, 18, StatusLevel::kWaiting, "External DLSS Feeder is preparing its first frame.");
}

void OpenGlRow(BannerChoice& c, uint32_t feed) {
  // Bit 0 goes first so that a feed word of 0 reports an add-on that is not loaded rather than
  // missing inputs.
  if (!(feed & Bit(0))) {
    return Set(c, 26, StatusLevel::kBlocked, "This renderer needs External DLSS Feeder, but its add-on is not loaded.");
  }
  if (feed & Bit(11)) {
    return Set(c, 26, StatusLevel::kBlocked, "External DLSS Feeder is blocked. Open its section in Setup for details.");
  }
  if (!Bits(feed, Bit(8) | Bit(9))) {
    return Set(c, 26, StatusLevel::kBlocked, "External DLSS Feeder is missing its depth or motion input.");
  }
  if (feed & Bit(10)) return Set(c, 26, StatusLevel::kPaused, "External DLSS Feeder is usable with limited motion guidance.");
  if (Bits(feed, Bit(1) | Bit(2) | Bit(7) | Bit(4) | Bit(5))) {
    return Set(c, 26, StatusLevel::kReady,
               (feed & Bit(12)) ? "External DLSS Feeder is processing frames." : "External DLSS Feeder and its inputs are ready.");
  }
  Set(c, 26, StatusLevel::kPaused, "External DLSS Feeder is available. Configure it in Setup.");
}

}  // namespace

// The published placement counts only in mode 2: (2, 1) is true and (2, 0) false, while mode 1 is
// true and mode 0 false whatever the second value is.
bool UpstreamInEffect(int32_t placement_mode, uint32_t effective_placement) {
  return placement_mode == 1 || (placement_mode == 2 && effective_placement == 1);
}

// Exactly one branch runs, because the chain ends in a plain else, so row never keeps its default
// 0. Each branch may rely on all earlier conditions being false; moving one changes what the later
// ones mean.
BannerChoice ChooseStatusBanner(const SurfaceStatus& s, int32_t placement_mode, bool master_enabled) {
  BannerChoice c;
  const bool upstream = UpstreamInEffect(placement_mode, s.effective_placement);
  const bool fg_active = s.fg_presence == 2;
  const bool proven = s.direct_upstream_proven == 1;
  // Once native feature 1 has been seen the feeder no longer counts as selected, and the chain
  // goes on to the native rows.
  const bool feed_selected = Bits(s.universal_feed, Bit(0) | Bit(1) | Bit(2)) && s.native_feature1_seen == 0;

  if (s.interception_state == 0) {
    Set(c, 1, StatusLevel::kBlocked, "Quorvane startup hooks are off. Choose a startup hook mode in Setup and restart.");
  } else if (s.competing_provider != 0) {
    // Comes before interception state 3, so a known competitor is named instead of getting the
    // general text of row 3.
    c.row = 2;
    c.level = StatusLevel::kBlocked;
    // Passing null to %s is undefined, so a null name becomes empty text.
    const char* name = s.competing_provider_name != nullptr ? s.competing_provider_name : "";
    std::snprintf(c.text, sizeof c.text,
                  s.feeder_transport != 0 ? "Another neural add-on (%s) conflicts with Quorvane. Remove it and restart."
                                          : "Another neural add-on (%s) blocks Quorvane. Remove it and restart.",
                  name);
  } else if (s.interception_state == 3) {
    Set(c, 3, StatusLevel::kBlocked, "Another neural add-on owns this game. Native output is safe.");
  } else if (s.interception_state == 4) {
    Set(c, 4, StatusLevel::kBlocked, "Quorvane could not attach. Native output is safe; check the log.");
  } else if (s.teardown_state == 5) {
    // Value 5 must be picked out before the next branch, which takes every other non-zero teardown
    // state.
    Set(c, 5, StatusLevel::kBlocked, "A safe refresh could not finish. Native DLSS is active; restart.");
  } else if (s.teardown_state != 0) {
    Set(c, 6, StatusLevel::kPaused, "Quorvane is refreshing. Native DLSS remains active.");
  } else if (!master_enabled) {
    Set(c, 7, StatusLevel::kPaused, "Quorvane is off. The game's normal output is unchanged.");
  } else if (s.retryable_features >= 1) {
    Set(c, 8, StatusLevel::kPaused, "Quorvane paused after a recoverable problem. Native output is active.");
  } else if (s.disabled_features >= 1) {
    Set(c, 9, StatusLevel::kBlocked, "Quorvane needs the game to recreate DLSS, or a restart.");
  } else if (s.feature18_runtime_state < 0) {
    Set(c, 10, StatusLevel::kBlocked, "The NVIDIA neural runtime could not start. Check the log.");
  } else if (s.standalone_arm_state < 0) {
    Set(c, 11, StatusLevel::kBlocked, "Quorvane could not find the NVIDIA runtime. Check the log.");
  } else if (upstream && fg_active && s.neural_success_count == 0 && !proven) {
    Set(c, 12, StatusLevel::kWaiting,
        "Waiting for a proven Upstream-to-native-SR handoff; native output remains safe.");
  } else if (s.fg_off_resume_pending != 0) {
    Set(c, 13, StatusLevel::kWaiting, "Frame Generation stopped; Quorvane is waiting one frame to resume.");
  } else if (fg_active && proven) {
    Set(c, 14, StatusLevel::kReady, "Neural input consumed by native SR; Frame Generation stays native.");
  } else if (fg_active && s.neural_success_count < 1) {
    Set(c, 15, StatusLevel::kWaiting, "Frame Generation is active; waiting for the first QVN base frame.");
  } else if (fg_active) {
    // What is left here is active Frame Generation with at least one neural success but no proof.
    // Upstream with 3 successes and proven 0 passes row 12 and lands here.
    Set(c, 16, StatusLevel::kReady, "Neural frames processed this session; Frame Generation remains game-controlled.");
  } else if (s.native_feature1_seen != 0 && s.neural_success_count == 0 && s.state_guard_status == 7) {
    // Only guard status 7 gets this row; with any other value the same session falls through to
    // row 20.
    c.row = 17;
    c.level = StatusLevel::kBlocked;
    std::snprintf(c.text, sizeof c.text,
                  "Native DLSS is safe, but QVN cannot restore this command list after %s. See quorvane.log.",
                  s.state_mutation_name != nullptr ? s.state_mutation_name : "unknown");
  } else if (feed_selected) {
    FeedRow(c, s.universal_feed);
  } else if (s.neural_success_count >= 1) {
    // Both placements share row 19, but Upstream is shown as a preview because native SR makes the
    // final image.
    if (upstream) {
      Set(c, 19, StatusLevel::kPreview,
          "Upstream neural processing evaluated this session. Native SR owns the final reconstruction.");
    } else {
      Set(c, 19, StatusLevel::kReady, "Upscaled neural output has processed frames this session.");
    }
  } else if (s.native_feature1_seen != 0) {
    Set(c, 20, StatusLevel::kWaiting, "Native DLSS was detected this session; no Quorvane frames processed yet.");
  } else if (s.rr_create_count >= 1) {
    Set(c, 21, StatusLevel::kWaiting, "RR detected; waiting for a complete resolved-output contract.");
  } else if (s.device_api == SurfaceDeviceApi::kD3D12) {
    // Bit 0 set here means the feeder is present but not selected, since at least one of bits 1
    // and 2 must be clear.
    Set(c, 22, StatusLevel::kWaiting,
        (s.universal_feed & Bit(0)) ? "Waiting for native DLSS input. External DLSS Feeder is available in Setup if needed."
                                    : "Waiting for native DLSS input.");
  } else if (s.device_api == SurfaceDeviceApi::kD3D11) {
    Set(c, 23, StatusLevel::kWaiting,
        "Waiting for native DX11 DLSS. Use Auto or Upscaled; recreate DLSS if it was enabled before QVN attached.");
  } else if (s.device_api == SurfaceDeviceApi::kVulkan) {
    Set(c, 24, StatusLevel::kWaiting,
        "Waiting for native Vulkan DLSS. QVN will arm only after the real device, command buffer, guides and colour "
        "contract agree.");
  } else if (s.device_api != SurfaceDeviceApi::kOpenGL) {
    // Catches kOther and any value outside the enum, which leaves exactly OpenGL for the final
    // else.
    Set(c, 25, StatusLevel::kWaiting, "Waiting for native DLSS input.");
  } else {
    OpenGlRow(c, s.universal_feed);
  }
  return c;
}

}  // namespace qvn::overlay
