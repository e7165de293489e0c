// The host's ImGui function table of version 19250 (an array of 421 function pointers), as far
// as the add-on uses it: the 32 entries it copies, by byte offset, with their exact signatures.
//
// The three ImVec2 getters are declared in the out-pointer form: the host's MSVC build returns
// an ImVec2 (a class with constructors) through a hidden first argument, which a plain
// `ImVec2 (*)()` declaration under g++ would not pass.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace hostabi::imgui {

struct ImVec2 { float x, y; };
struct ImVec4 { float x, y, z, w; };
static_assert(sizeof(ImVec2) == 8 && sizeof(ImVec4) == 16);

using InputTextCallback = int (*)(void* callback_data);

constexpr std::size_t kTableEntries = 421;
constexpr std::size_t kTableBytes = kTableEntries * sizeof(void*);
static_assert(kTableBytes == 3368);

// Byte offsets in the table.
namespace offset {
constexpr std::size_t BeginChild = 40;
constexpr std::size_t EndChild = 56;
constexpr std::size_t GetWindowPos = 112;
constexpr std::size_t GetWindowSize = 120;
constexpr std::size_t SetWindowPos = 208;
constexpr std::size_t SetWindowSize = 216;
constexpr std::size_t GetFontSize = 376;
constexpr std::size_t PushStyleColor = 400;
constexpr std::size_t PopStyleColor = 408;
constexpr std::size_t PushStyleVarFloat = 416;
constexpr std::size_t PushStyleVarVec2 = 424;
constexpr std::size_t PopStyleVar = 448;
constexpr std::size_t SetNextItemWidth = 488;
constexpr std::size_t GetContentRegionAvail = 576;
constexpr std::size_t GetCursorPosX = 592;
constexpr std::size_t SameLine = 648;
constexpr std::size_t Dummy = 672;
constexpr std::size_t AlignTextToFramePadding = 712;
constexpr std::size_t TextUnformatted = 824;
constexpr std::size_t TextColoredV = 840;
constexpr std::size_t TextWrappedV = 856;
constexpr std::size_t SeparatorText = 880;
constexpr std::size_t Button = 888;
constexpr std::size_t Checkbox = 920;
constexpr std::size_t Combo = 1032;
constexpr std::size_t SliderFloat = 1152;
constexpr std::size_t VSliderFloat = 1240;
constexpr std::size_t InputText = 1264;
constexpr std::size_t ColorEdit3 = 1376;
constexpr std::size_t CollapsingHeader = 1504;
constexpr std::size_t SetItemTooltipV = 1776;
constexpr std::size_t IsItemActive = 2304;
}  // namespace offset

// The 32 copied entries in table order, and the eight the overlay cannot do without.
constexpr std::size_t kCopiedOffsets[32] = {
    offset::BeginChild,       offset::EndChild,          offset::GetWindowPos,     offset::GetWindowSize,
    offset::SetWindowPos,     offset::SetWindowSize,     offset::GetFontSize,      offset::PushStyleColor,
    offset::PopStyleColor,    offset::PushStyleVarFloat, offset::PushStyleVarVec2, offset::PopStyleVar,
    offset::SetNextItemWidth, offset::GetContentRegionAvail, offset::GetCursorPosX, offset::SameLine,
    offset::Dummy,            offset::AlignTextToFramePadding, offset::TextUnformatted, offset::TextColoredV,
    offset::TextWrappedV,     offset::SeparatorText,     offset::Button,           offset::Checkbox,
    offset::Combo,            offset::SliderFloat,       offset::VSliderFloat,     offset::InputText,
    offset::ColorEdit3,       offset::CollapsingHeader,  offset::SetItemTooltipV,  offset::IsItemActive,
};
constexpr std::size_t kRequiredOffsets[8] = {
    offset::TextUnformatted, offset::TextWrappedV, offset::SeparatorText, offset::Button,
    offset::Checkbox,        offset::Combo,        offset::SliderFloat,   offset::CollapsingHeader,
};

// Signatures of the copied entries.
using PFN_BeginChild = bool (*)(const char* str_id, const ImVec2& size, int child_flags, int window_flags);
using PFN_EndChild = void (*)();
using PFN_GetVec2 = ImVec2* (*)(ImVec2* out);  // GetWindowPos, GetWindowSize, GetContentRegionAvail
using PFN_SetWindowVec2 = void (*)(const ImVec2& value, int cond);  // SetWindowPos, SetWindowSize
using PFN_GetFloat = float (*)();  // GetFontSize, GetCursorPosX
using PFN_PushStyleColor = void (*)(int idx, const ImVec4& col);
using PFN_PopCount = void (*)(int count);  // PopStyleColor, PopStyleVar
using PFN_PushStyleVarFloat = void (*)(int idx, float val);
using PFN_PushStyleVarVec2 = void (*)(int idx, const ImVec2& val);
using PFN_SetNextItemWidth = void (*)(float width);
using PFN_SameLine = void (*)(float offset_from_start_x, float spacing);
using PFN_Dummy = void (*)(const ImVec2& size);
using PFN_Void = void (*)();  // AlignTextToFramePadding
using PFN_TextUnformatted = void (*)(const char* text, const char* text_end);
using PFN_TextColoredV = void (*)(const ImVec4& col, const char* fmt, va_list args);
using PFN_TextWrappedV = void (*)(const char* fmt, va_list args);
using PFN_SeparatorText = void (*)(const char* label);
using PFN_Button = bool (*)(const char* label, const ImVec2& size);
using PFN_Checkbox = bool (*)(const char* label, bool* v);
using PFN_Combo = bool (*)(const char* label, int* current_item, const char* const items[], int items_count,
                           int popup_max_height_in_items);
using PFN_SliderFloat = bool (*)(const char* label, float* v, float v_min, float v_max, const char* format, int flags);
using PFN_VSliderFloat = bool (*)(const char* label, const ImVec2& size, float* v, float v_min, float v_max,
                                  const char* format, int flags);
using PFN_InputText = bool (*)(const char* label, char* buf, size_t buf_size, int flags, InputTextCallback callback,
                               void* user_data);
using PFN_ColorEdit3 = bool (*)(const char* label, float col[3], int flags);
using PFN_CollapsingHeader = bool (*)(const char* label, int flags);
using PFN_SetItemTooltipV = void (*)(const char* fmt, va_list args);
using PFN_IsItemActive = bool (*)();

// The add-on's copy of the entries it uses, filled from the host's table by byte offset.
struct ImGuiEntryPoints {
  PFN_BeginChild BeginChild;
  PFN_EndChild EndChild;
  PFN_GetVec2 GetWindowPos;
  PFN_GetVec2 GetWindowSize;
  PFN_SetWindowVec2 SetWindowPos;
  PFN_SetWindowVec2 SetWindowSize;
  PFN_GetFloat GetFontSize;
  PFN_PushStyleColor PushStyleColor;
  PFN_PopCount PopStyleColor;
  PFN_PushStyleVarFloat PushStyleVarFloat;
  PFN_PushStyleVarVec2 PushStyleVarVec2;
  PFN_PopCount PopStyleVar;
  PFN_SetNextItemWidth SetNextItemWidth;
  PFN_GetVec2 GetContentRegionAvail;
  PFN_GetFloat GetCursorPosX;
  PFN_SameLine SameLine;
  PFN_Dummy Dummy;
  PFN_Void AlignTextToFramePadding;
  PFN_TextUnformatted TextUnformatted;
  PFN_TextColoredV TextColoredV;
  PFN_TextWrappedV TextWrappedV;
  PFN_SeparatorText SeparatorText;
  PFN_Button Button;
  PFN_Checkbox Checkbox;
  PFN_Combo Combo;
  PFN_SliderFloat SliderFloat;
  PFN_VSliderFloat VSliderFloat;
  PFN_InputText InputText;
  PFN_ColorEdit3 ColorEdit3;
  PFN_CollapsingHeader CollapsingHeader;
  PFN_SetItemTooltipV SetItemTooltipV;
  PFN_IsItemActive IsItemActive;
};
static_assert(sizeof(ImGuiEntryPoints) == 32 * sizeof(void*), "one pointer per copied entry, in table order");

// Copies the 32 entries from a table of at least 2,312 bytes; member i takes kCopiedOffsets[i].
inline void CopyImGuiEntryPoints(const void* table, ImGuiEntryPoints* out) {
  auto* bytes = static_cast<const unsigned char*>(table);
  void** slots = reinterpret_cast<void**>(out);
  for (std::size_t i = 0; i < 32; ++i) {
    void* entry = nullptr;
    __builtin_memcpy(&entry, bytes + kCopiedOffsets[i], sizeof(entry));
    slots[i] = entry;
  }
}

// True when every entry the overlay needs is present in the table.
inline bool HasRequiredImGuiEntries(const void* table) {
  auto* bytes = static_cast<const unsigned char*>(table);
  for (std::size_t off : kRequiredOffsets) {
    void* entry = nullptr;
    __builtin_memcpy(&entry, bytes + off, sizeof(entry));
    if (entry == nullptr) return false;
  }
  return true;
}

}  // namespace hostabi::imgui
