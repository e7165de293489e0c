// Pictures of the control surface a person can look at: every page drawn by a real Dear ImGui
// through the same 32-entry function table the host hands the add-on (a small shim maps each entry
// to the library's function, the three vector getters in the host's hidden-pointer form), its draw
// lists rasterised on the CPU and written as PNG files. The library is Debian's Dear ImGui (1.86);
// the host's is 1.92.5, so small differences are expected: 1.86 has no item-tooltip entry (the
// shim shows a tooltip only while the item is hovered, which a still picture never is), its
// BeginChild takes a border flag, and its GrabRounding style variable is index 21.
//
// Usage: qvn_overlay_pictures <output folder>; prints one line per PNG written.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "control/settings_apply/settings_apply.h"
#include "overlay/control_surface.h"

namespace hig = hostabi::imgui;

namespace {

::ImVec2 V(const hig::ImVec2& v) { return ::ImVec2(v.x, v.y); }

// The shim: one function per copied entry, as the host's table would hold them.
bool BeginChild(const char* id, const hig::ImVec2& size, int child_flags, int window_flags) {
  // Only bit 0 of the child flags, the border, has a counterpart in this library; the other bits
  // are dropped.
  return ImGui::BeginChild(id, V(size), (child_flags & 1) != 0, window_flags);
}
void EndChild() { ImGui::EndChild(); }
// The caller supplies the storage and gets the same address back, which is how a struct returned
// through a hidden pointer looks at the binary level. The two getters after it follow the same
// form.
hig::ImVec2* GetWindowPos(hig::ImVec2* out) {
  const ::ImVec2 v = ImGui::GetWindowPos();
  *out = hig::ImVec2{v.x, v.y};
  return out;
}
hig::ImVec2* GetWindowSize(hig::ImVec2* out) {
  const ::ImVec2 v = ImGui::GetWindowSize();
  *out = hig::ImVec2{v.x, v.y};
  return out;
}
hig::ImVec2* GetContentRegionAvail(hig::ImVec2* out) {
  const ::ImVec2 v = ImGui::GetContentRegionAvail();
  *out = hig::ImVec2{v.x, v.y};
  return out;
}
void SetWindowPos(const hig::ImVec2& pos, int cond) { ImGui::SetWindowPos(V(pos), cond); }
void SetWindowSize(const hig::ImVec2& size, int cond) { ImGui::SetWindowSize(V(size), cond); }
float GetFontSize() { return ImGui::GetFontSize(); }
void PushStyleColor(int index, const hig::ImVec4& c) { ImGui::PushStyleColor(index, ::ImVec4(c.x, c.y, c.z, c.w)); }
void PopStyleColor(int count) { ImGui::PopStyleColor(count); }
// Both style variable pushes go through here. Every index other than 22 passes unchanged, so a
// page that starts using another variable needs its number checked against this library's enum.
int StyleVar(int index) { return index == 22 ? ImGuiStyleVar_GrabRounding : index; }  // 1.92 numbering
void PushStyleVarFloat(int index, float value) { ImGui::PushStyleVar(StyleVar(index), value); }
void PushStyleVarVec2(int index, const hig::ImVec2& value) { ImGui::PushStyleVar(StyleVar(index), V(value)); }
void PopStyleVar(int count) { ImGui::PopStyleVar(count); }
void SetNextItemWidth(float width) { ImGui::SetNextItemWidth(width); }
float GetCursorPosX() { return ImGui::GetCursorPosX(); }
void SameLine(float offset, float spacing) { ImGui::SameLine(offset, spacing); }
void Dummy(const hig::ImVec2& size) { ImGui::Dummy(V(size)); }
void AlignTextToFramePadding() { ImGui::AlignTextToFramePadding(); }
void TextUnformatted(const char* text, const char* end) { ImGui::TextUnformatted(text, end); }
// Entries ending in V take a va_list that the caller has already started and will end, so the shim
// only passes it on.
void TextColoredV(const hig::ImVec4& c, const char* fmt, va_list args) {
  ImGui::TextColoredV(::ImVec4(c.x, c.y, c.z, c.w), fmt, args);
}
void TextWrappedV(const char* fmt, va_list args) { ImGui::TextWrappedV(fmt, args); }
// The library has no separator text, so the heading appears as plain text without its line.
void SeparatorText(const char* label) { ImGui::TextUnformatted(label); }
bool Button(const char* label, const hig::ImVec2& size) { return ImGui::Button(label, V(size)); }
bool Checkbox(const char* label, bool* v) { return ImGui::Checkbox(label, v); }
bool Combo(const char* label, int* current, const char* const items[], int count, int height) {
  return ImGui::Combo(label, current, items, count, height);
}
bool SliderFloat(const char* label, float* v, float min, float max, const char* format, int flags) {
  return ImGui::SliderFloat(label, v, min, max, format, flags);
}
bool VSliderFloat(const char* label, const hig::ImVec2& size, float* v, float min, float max, const char* format,
                  int flags) {
  return ImGui::VSliderFloat(label, V(size), v, min, max, format, flags);
}
// The callback and its user pointer are ignored, so filtering or editing done in a callback does
// not take place in the pictures.
bool InputText(const char* label, char* buf, size_t size, int flags, hig::InputTextCallback, void*) {
  return ImGui::InputText(label, buf, size, flags);
}
bool ColorEdit3(const char* label, float col[3], int flags) { return ImGui::ColorEdit3(label, col, flags); }
bool g_open_all_headers = true;  // pictures show every section
bool CollapsingHeader(const char* label, int flags) {
  // Applies to the next item only, so it must come directly before the header. The Always
  // condition overrides the stored open state on each frame, including the first.
  if (g_open_all_headers) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
  return ImGui::CollapsingHeader(label, flags);
}
void SetItemTooltipV(const char* fmt, va_list args) {
  // IsItemHovered refers to the item submitted last, so this entry has to be called right after
  // the item it explains.
  if (ImGui::IsItemHovered()) ImGui::SetTooltipV(fmt, args);
}
bool IsItemActive() { return ImGui::IsItemActive(); }

hig::ImGuiEntryPoints ShimEntries() {
  // Entries start as null. A function added to the table needs an assignment here before a page
  // calls it.
  hig::ImGuiEntryPoints e{};
  e.BeginChild = &BeginChild;
  e.EndChild = &EndChild;
  e.GetWindowPos = &GetWindowPos;
  e.GetWindowSize = &GetWindowSize;
  e.SetWindowPos = &SetWindowPos;
  e.SetWindowSize = &SetWindowSize;
  e.GetFontSize = &GetFontSize;
  e.PushStyleColor = &PushStyleColor;
  e.PopStyleColor = &PopStyleColor;
  e.PushStyleVarFloat = &PushStyleVarFloat;
  e.PushStyleVarVec2 = &PushStyleVarVec2;
  e.PopStyleVar = &PopStyleVar;
  e.SetNextItemWidth = &SetNextItemWidth;
  e.GetContentRegionAvail = &GetContentRegionAvail;
  e.GetCursorPosX = &GetCursorPosX;
  e.SameLine = &SameLine;
  e.Dummy = &Dummy;
  e.AlignTextToFramePadding = &AlignTextToFramePadding;
  e.TextUnformatted = &TextUnformatted;
  e.TextColoredV = &TextColoredV;
  e.TextWrappedV = &TextWrappedV;
  e.SeparatorText = &SeparatorText;
  e.Button = &Button;
  e.Checkbox = &Checkbox;
  e.Combo = &Combo;
  e.SliderFloat = &SliderFloat;
  e.VSliderFloat = &VSliderFloat;
  e.InputText = &InputText;
  e.ColorEdit3 = &ColorEdit3;
  e.CollapsingHeader = &CollapsingHeader;
  e.SetItemTooltipV = &SetItemTooltipV;
  e.IsItemActive = &IsItemActive;
  return e;
}

// ---- CPU rasteriser of ImGui draw data ----

struct Canvas {
  // Pixels are stored row by row from the top left, three floats each, so pixel (x, y) starts at
  // (y * width + x) * 3.
  int width, height;
  std::vector<float> rgb;  // linear 0..1, premultiplied composite
};

// Borrows its pixels, four bytes each, from the font atlas; they stay valid only as long as the
// ImGui context that owns the atlas.
struct Texture {
  int width = 0, height = 0;
  const unsigned char* rgba = nullptr;
};

// Takes the nearest texel without filtering. The clamp is needed because u = 1 on a 512 wide
// texture gives x = 512, one past the last column, and becomes 511.
void Sample(const Texture& t, float u, float v, float out[4]) {
  int x = static_cast<int>(u * t.width);
  int y = static_cast<int>(v * t.height);
  x = std::clamp(x, 0, t.width - 1);
  y = std::clamp(y, 0, t.height - 1);
  const unsigned char* p = t.rgba + (static_cast<size_t>(y) * t.width + x) * 4;
  for (int i = 0; i < 4; ++i) out[i] = p[i] / 255.0f;
}

// Draws lists, commands and triangles in the order given, since each one blends over what is
// already there. Every command samples the font texture; its own texture id is not looked at, so a
// page that shows another image would come out wrong here.
void Rasterise(const ImDrawData* data, const Texture& font, Canvas& canvas) {
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const ImDrawList* list = data->CmdLists[l];
    const ImDrawVert* verts = list->VtxBuffer.Data;
    const ImDrawIdx* indices = list->IdxBuffer.Data;
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // A command with a callback carries no triangles to draw.
      if (cmd.UserCallback != nullptr) continue;
      // The clip rectangle holds two corners, not a size. It is cut to the canvas, and the pixel
      // loops stay inside it, which keeps the write into canvas.rgb in range.
      const int cx0 = std::max(0, static_cast<int>(cmd.ClipRect.x)), cy0 = std::max(0, static_cast<int>(cmd.ClipRect.y));
      const int cx1 = std::min(canvas.width, static_cast<int>(std::ceil(cmd.ClipRect.z)));
      const int cy1 = std::min(canvas.height, static_cast<int>(std::ceil(cmd.ClipRect.w)));
      for (unsigned int i = 0; i + 2 < cmd.ElemCount; i += 3) {
        // Indices count from the command's own vertex offset and start at its own index offset, so
        // both must be added when a list holds several commands.
        const ImDrawVert* v[3] = {&verts[cmd.VtxOffset + indices[cmd.IdxOffset + i]],
                                  &verts[cmd.VtxOffset + indices[cmd.IdxOffset + i + 1]],
                                  &verts[cmd.VtxOffset + indices[cmd.IdxOffset + i + 2]]};
        // Twice the signed area of the triangle; the sign depends on the winding. Near-zero
        // triangles are skipped because the weights below divide by this value.
        const float area = (v[1]->pos.x - v[0]->pos.x) * (v[2]->pos.y - v[0]->pos.y) -
                           (v[2]->pos.x - v[0]->pos.x) * (v[1]->pos.y - v[0]->pos.y);
        if (std::fabs(area) < 1e-8f) continue;
        // The loops cover only the triangle's bounding box within the clip rectangle; the upper
        // bounds are exclusive.
        const int x0 = std::max(cx0, static_cast<int>(std::floor(std::min({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
        const int x1 = std::min(cx1, static_cast<int>(std::ceil(std::max({v[0]->pos.x, v[1]->pos.x, v[2]->pos.x}))));
        const int y0 = std::max(cy0, static_cast<int>(std::floor(std::min({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
        const int y1 = std::min(cy1, static_cast<int>(std::ceil(std::max({v[0]->pos.y, v[1]->pos.y, v[2]->pos.y}))));
        for (int y = y0; y < y1; ++y) {
          for (int x = x0; x < x1; ++x) {
            // Coverage is tested at the pixel's centre.
            const float px = x + 0.5f, py = y + 0.5f;
            float w[3];
            for (int k = 0; k < 3; ++k) {
              const ImDrawVert* a = v[(k + 1) % 3];
              const ImDrawVert* b = v[(k + 2) % 3];
              // Weight of corner k, measured from the opposite edge. Dividing by the signed area
              // makes the weights positive inside for either winding. For corners (0,0), (4,0),
              // (0,4) the area value is 16, and the centre (0.5,0.5) gets 12/16, 2/16 and 2/16,
              // which add up to 1.
              w[k] = ((b->pos.x - a->pos.x) * (py - a->pos.y) - (b->pos.y - a->pos.y) * (px - a->pos.x)) / area;
            }
            // A weight of exactly zero is kept, so a centre lying on an edge counts as covered.
            if (w[0] < 0 || w[1] < 0 || w[2] < 0) continue;
            float colour[4] = {0, 0, 0, 0};
            float u = 0, tv = 0;
            for (int k = 0; k < 3; ++k) {
              // The shifts come from the library because the byte order of packed colours is a
              // build option of ImGui.
              const ImU32 c = v[k]->col;
              colour[0] += w[k] * ((c >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f;
              colour[1] += w[k] * ((c >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f;
              colour[2] += w[k] * ((c >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f;
              colour[3] += w[k] * ((c >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
              u += w[k] * v[k]->uv.x;
              tv += w[k] * v[k]->uv.y;
            }
            float texel[4];
            Sample(font, u, tv, texel);
            // Text takes its shape from the texel's alpha, while solid shapes point at a white
            // texel of the atlas, so one formula serves both.
            const float alpha = colour[3] * texel[3];
            float* dst = &canvas.rgb[(static_cast<size_t>(y) * canvas.width + x) * 3];
            // Source-over blending: white at alpha 0.5 over the 0.06 background gives 0.06 * 0.5 +
            // 0.5 = 0.53.
            for (int c = 0; c < 3; ++c) dst[c] = dst[c] * (1 - alpha) + colour[c] * texel[c] * alpha;
          }
        }
      }
    }
  }
}

bool WritePng(const Canvas& canvas, const std::string& path) {
  std::vector<unsigned char> bytes(static_cast<size_t>(canvas.width) * canvas.height * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Clamping comes before the cast, since a value outside 0 to 255 would not convert properly.
    // Adding 0.5 rounds to nearest: 0.06 becomes 15.8 and is stored as 15.
    bytes[i] = static_cast<unsigned char>(std::clamp(canvas.rgb[i], 0.0f, 1.0f) * 255.0f + 0.5f);
  }
  // Rows are packed without padding, so the stride is width * 3. The writer returns 0 on failure.
  return stbi_write_png(path.c_str(), canvas.width, canvas.height, 3, bytes.data(), canvas.width * 3) != 0;
}

// ---- The world the pictures show: a running chain on D3D12 ----

qvn::AdaptiveCascadeSettings g_cascade{};
void Snapshot(qvn::SettingsProfile& profile) { qvn::SnapshotSettingsProfileUnderLock(profile); }
// Follows the same normalise and publish path as the start of main, so a change made while drawing
// would reach the live settings. It reports the change as saved although nothing is stored,
// discards the dropped flag and leaves the last argument unwritten.
qvn::LiveSettingResult Apply(const qvn::SettingsProfile& profile, bool* saved, bool*) {
  bool dropped = false;
  qvn::PublishSettingsProfile(qvn::NormalizeSettingsRequest(profile, &dropped), qvn::LiveSettings, g_cascade);
  *saved = true;
  return qvn::LiveSettingResult::kApplied;
}
bool Save() { return true; }
// A fixed clock keeps whatever the pages derive from the time the same in each run.
uint64_t Now() { return 100000; }

// The name goes into the file name, overlay-<name>.png; the size serves as display, window and
// canvas size alike.
struct Picture {
  const char* name;
  qvn::overlay::OverlayPage page;
  float width, height;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Without an ini file, no window layout is read from or left behind in the working folder.
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  Texture font;
  // This call also builds the atlas, which has to exist before the first NewFrame. The pixels
  // belong to the atlas and must not be freed here.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &font.width, &font.height);
  font.rgba = pixels;
  // Only a non-null marker; no graphics texture stands behind it, and Rasterise does not read it.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(1));
  ImGui::StyleColorsDark();

  qvn::SettingsProfile defaults{};
  qvn::InitDefaultSettingsProfile(defaults);
  bool dropped = false;
  // The defaults are published first and single values are then overwritten. In the other order,
  // publishing would replace the chosen values.
  qvn::PublishSettingsProfile(qvn::NormalizeSettingsRequest(defaults, &dropped), qvn::LiveSettings, g_cascade);
  qvn::StoreLiveInt(qvn::LiveSettings.enabled, 1);
  qvn::StoreLiveInt(qvn::LiveSettings.menu_accent_rgb, 0x4296FA);
  qvn::StoreLiveInt(qvn::LiveSettings.passes, 25);
  qvn::StoreLiveInt(qvn::LiveSettings.layers, 3);

  qvn::overlay::SurfaceServices services;
  services.snapshot_settings = &Snapshot;
  services.apply_settings = &Apply;
  services.save_configuration = &Save;
  services.compute_pass_balance = &qvn::ComputePassBalance;
  // Each context keeps a pointer to this table, so it has to outlive the drawing loop.
  const hig::ImGuiEntryPoints entries = ShimEntries();

  // The last row draws the render page again at 480 instead of 860 wide, to show the narrow
  // layout.
  const Picture pictures[] = {
      {"render", qvn::overlay::OverlayPage::kRender, 860, 1500},
      {"passes", qvn::overlay::OverlayPage::kPasses, 860, 1500},
      {"image", qvn::overlay::OverlayPage::kImage, 860, 1900},
      {"setup", qvn::overlay::OverlayPage::kSetup, 860, 1700},
      {"diagnostics", qvn::overlay::OverlayPage::kDiagnostics, 860, 1500},
      {"render-compact", qvn::overlay::OverlayPage::kRender, 480, 1700},
  };
  int written = 0;
  for (const Picture& p : pictures) {
    // A new state for each picture keeps page choices from carrying over, although the ImGui
    // context itself is shared by the whole run.
    qvn::overlay::OverlayState state;
    state.page = p.page;
    qvn::overlay::SurfaceContext context;
    context.entries = &entries;
    context.addon_init_state = 2;
    context.services = &services;
    context.now_ms = &Now;
    qvn::overlay::SurfaceStatus& st = context.status;
    // The same value is also set in the context itself; keep the two equal so that a page sees one
    // consistent state.
    st.addon_init_state = 2;
    st.device_api = qvn::overlay::SurfaceDeviceApi::kD3D12;
    st.native_feature1_seen = 1;
    st.neural_success_count = 120;
    // Invented figures for a plausible session: 1280x720 shown at 2560x1440 is a factor of 2 on
    // each axis.
    st.last_render_width = 1280;
    st.last_render_height = 720;
    st.last_output_width = 2560;
    st.last_output_height = 1440;
    st.last_quality = 2;
    st.upstream_compatible_source = 1;
    st.clean_velm_status = 1;
    st.motion_stability_status = 1;
    st.common_present_state = 1;
    st.common_present_observations = 240;
    st.common_present_outside = 240;
    st.early_load_change_saved = 0;
    st.diagnostics.provider_count = 1;
    st.diagnostics.active_providers = 1;
    st.diagnostics.live_devices = 1;
    st.diagnostics.live_queues = 1;
    st.diagnostics.live_swapchains = 1;
    st.diagnostics.bindings_with_device = 1;
    st.diagnostics.neural_graph_live = true;
    // Must be set before NewFrame, which reads it for the frame it starts.
    io.DisplaySize = ::ImVec2(p.width, p.height);
    for (int frame = 0; frame < 3; ++frame) {  // the first frame sizes the window; layout settles after
      io.DeltaTime = 1.0f / 60.0f;
      ImGui::NewFrame();
      // Position and size are forced before Begin on each frame, so the window covers the canvas
      // exactly and nothing left over from the previous picture's size remains.
      ImGui::SetNextWindowPos(::ImVec2(0, 0), ImGuiCond_Always);
      ImGui::SetNextWindowSize(::ImVec2(p.width, p.height), ImGuiCond_Always);
      // ImGui identifies the window by the part from ### onwards, so the visible title can change
      // without making a new window.
      ImGui::Begin("Quorvane Version 2.0###quorvane_control_surface_cp104", nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize);
      qvn::overlay::DrawControlSurfaceWith(context, state);
      ImGui::End();
      ImGui::Render();
    }
    Canvas canvas{static_cast<int>(p.width), static_cast<int>(p.height), {}};
    canvas.rgb.assign(static_cast<size_t>(canvas.width) * canvas.height * 3, 0.06f);
    // The draw data stays valid until the next NewFrame, so what is drawn here is the third,
    // settled frame.
    Rasterise(ImGui::GetDrawData(), font, canvas);
    const std::string path = folder + "/overlay-" + p.name + ".png";
    // The first failed write ends the program with 1, and the remaining pictures are not
    // attempted.
    if (!WritePng(canvas, path)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s\n", path.c_str());
    ++written;
  }
  // Frees the atlas and with it the pixels that font points to, so it has to follow the last
  // Rasterise.
  ImGui::DestroyContext();
  return written == static_cast<int>(sizeof pictures / sizeof pictures[0]) ? 0 : 1;
}
