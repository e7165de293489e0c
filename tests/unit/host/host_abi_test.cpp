// The declared host interfaces must put every method in the host's vtable slot, and the ImGui
// entry copy must take each entry from its byte offset. A method declared out of order, or an
// offset list out of step with the entry record, would call the wrong host function.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/host_addon_abi.h"
#include "platform/imgui_table_19250.h"

namespace {

// Under the Itanium C++ ABI (g++ native and mingw alike) a pointer to a virtual member function
// holds 1 + the byte offset of its vtable slot.
template <typename Pmf>
long SlotOf(Pmf pmf) {
  // An Itanium member pointer is two words: the function part, then the adjustment added to the
  // object pointer. An ABI that stores it in one word stops the build here, before the copy below
  // could read past the end of it.
  static_assert(sizeof(Pmf) == 2 * sizeof(void*));
  uintptr_t words[2];
  // No cast turns a member pointer into an integer, so its bytes are copied out. Only the first
  // word is used.
  std::memcpy(words, &pmf, sizeof(words));
  // A virtual method sets the low bit, while a plain method stores its code address. The check is
  // non-fatal, so after a failure the returned slot is meaningless and the method's row may report
  // a second mismatch.
  EXPECT_EQ(1u, words[0] & 1u) << "not a virtual method";
  // With 8-byte pointers, slot 3 is stored as 1 + 24 = 25, and (25 - 1) / 8 gives 3 again.
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

}  // namespace

// Slots count from zero within each class's own vtable and include inherited methods, which is why
// get_api and get_device can both expect 3. Adding or removing a virtual method moves those
// declared after it, so a listed method also guards the number of slots before it. It doesn't
// guard their order: a method whose exact place matters needs its own row.
TEST(HostAbi, VirtualSlotsMatchTheHost) {
  using namespace hostabi;
  struct Case {
    const char* name;
    long slot;
    long expected;
  };
  const Case cases[] = {
      {"api_object::get_native", SlotOf(&api_object::get_native), 0},
      {"api_object::set_private_data", SlotOf(&api_object::set_private_data), 2},
      {"device::get_api", SlotOf(&device::get_api), 3},
      {"device::get_resource_desc", SlotOf(&device::get_resource_desc), 10},
      {"device::get_resource_view_desc", SlotOf(&device::get_resource_view_desc), 14},
      {"device::update_texture_region", SlotOf(&device::update_texture_region), 20},
      {"device::copy_descriptor_tables", SlotOf(&device::copy_descriptor_tables), 28},
      {"device::create_fence", SlotOf(&device::create_fence), 35},
      {"device::get_property", SlotOf(&device::get_property), 40},
      {"device::get_pipeline_shader_group_handles", SlotOf(&device::get_pipeline_shader_group_handles), 43},
      {"device_object::get_device", SlotOf(&device_object::get_device), 3},
      {"command_list::barrier", SlotOf(&command_list::barrier), 4},
      {"command_list::dispatch", SlotOf(&command_list::dispatch), 20},
      {"command_list::copy_texture_region", SlotOf(&command_list::copy_texture_region), 25},
      {"command_list::clear_unordered_access_view_float", SlotOf(&command_list::clear_unordered_access_view_float), 31},
      {"command_list::insert_debug_marker", SlotOf(&command_list::insert_debug_marker), 38},
      {"command_list::update_texture_region", SlotOf(&command_list::update_texture_region), 45},
      {"command_queue::get_type", SlotOf(&command_queue::get_type), 4},
      {"command_queue::get_immediate_command_list", SlotOf(&command_queue::get_immediate_command_list), 7},
      {"command_queue::get_timestamp_frequency", SlotOf(&command_queue::get_timestamp_frequency), 13},
      {"swapchain::get_hwnd", SlotOf(&swapchain::get_hwnd), 4},
      {"swapchain::get_back_buffer", SlotOf(&swapchain::get_back_buffer), 5},
      {"swapchain::get_color_space", SlotOf(&swapchain::get_color_space), 9},
      {"swapchain::get_current_back_buffer_index", SlotOf(&swapchain::get_current_back_buffer_index), 7},
      {"swapchain::check_color_space_support", SlotOf(&swapchain::check_color_space_support), 8},
      // The effect runtime repeats the swapchain's four getters, then its own methods follow.
      {"effect_runtime::get_device", SlotOf(&effect_runtime::get_device), 3},
      {"effect_runtime::get_hwnd", SlotOf(&effect_runtime::get_hwnd), 4},
      {"effect_runtime::get_back_buffer", SlotOf(&effect_runtime::get_back_buffer), 5},
      {"effect_runtime::get_back_buffer_count", SlotOf(&effect_runtime::get_back_buffer_count), 6},
      {"effect_runtime::get_current_back_buffer_index", SlotOf(&effect_runtime::get_current_back_buffer_index), 7},
      {"effect_runtime::get_command_queue", SlotOf(&effect_runtime::get_command_queue), 8},
      {"effect_runtime::render_effects", SlotOf(&effect_runtime::render_effects), 9},
      {"effect_runtime::capture_screenshot", SlotOf(&effect_runtime::capture_screenshot), 10},
      {"effect_runtime::get_screenshot_width_and_height", SlotOf(&effect_runtime::get_screenshot_width_and_height), 11},
      {"effect_runtime::is_key_down", SlotOf(&effect_runtime::is_key_down), 12},
      {"effect_runtime::is_key_pressed", SlotOf(&effect_runtime::is_key_pressed), 13},
      {"effect_runtime::is_key_released", SlotOf(&effect_runtime::is_key_released), 14},
      {"effect_runtime::is_mouse_button_down", SlotOf(&effect_runtime::is_mouse_button_down), 15},
      {"effect_runtime::is_mouse_button_released", SlotOf(&effect_runtime::is_mouse_button_released), 17},
      {"effect_runtime::get_mouse_cursor_position", SlotOf(&effect_runtime::get_mouse_cursor_position), 18},
  };
  // Mismatches don't stop the loop, so one run names each listed method that moved. The first name
  // shown for a class is usually nearest to the misplaced declaration.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.slot) << c.name;
}

// Because each table word equals its own position in bytes, a copied pointer tells where it was
// read from. The pointers are only compared here, never called.
TEST(HostAbi, ImGuiEntriesAreCopiedFromTheirOffsets) {
  namespace ig = hostabi::imgui;
  // A table whose every entry holds its own byte offset.
  std::vector<uintptr_t> table(ig::kTableEntries);
  for (size_t i = 0; i < table.size(); ++i) table[i] = i * sizeof(void*);
  // Starting from zero makes a field that the copy skips differ from its non-zero offset.
  ig::ImGuiEntryPoints entries{};
  ig::CopyImGuiEntryPoints(table.data(), &entries);
  // These five tie a field name to its named offset. The loop below knows fields by position
  // alone, so it can't tell whether two fields of the record have changed places.
  EXPECT_EQ(ig::offset::BeginChild, reinterpret_cast<uintptr_t>(entries.BeginChild));
  EXPECT_EQ(ig::offset::GetContentRegionAvail, reinterpret_cast<uintptr_t>(entries.GetContentRegionAvail));
  EXPECT_EQ(ig::offset::SeparatorText, reinterpret_cast<uintptr_t>(entries.SeparatorText));
  EXPECT_EQ(ig::offset::VSliderFloat, reinterpret_cast<uintptr_t>(entries.VSliderFloat));
  EXPECT_EQ(ig::offset::IsItemActive, reinterpret_cast<uintptr_t>(entries.IsItemActive));
  // Reading the record as an array of words relies on it holding nothing but pointer-sized
  // entries, in the order of kCopiedOffsets, and at least 32 of them.
  const uintptr_t* copied = reinterpret_cast<const uintptr_t*>(&entries);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(ig::kCopiedOffsets[i], copied[i]) << i;
}

TEST(HostAbi, OverlayNeedsEachOfTheEightEntries) {
  namespace ig = hostabi::imgui;
  // Each entry starts non-null, so a later refusal can come only from the one entry that was
  // cleared.
  std::vector<uintptr_t> table(ig::kTableEntries, 0x1000);
  EXPECT_TRUE(ig::HasRequiredImGuiEntries(table.data()));
  for (size_t off : ig::kRequiredOffsets) {
    // A fresh copy per pass keeps exactly one entry missing. Offsets are in bytes, so they are
    // divided by the pointer size to get an index: 24 / 8 is entry 3.
    std::vector<uintptr_t> missing = table;
    missing[off / sizeof(void*)] = 0;
    EXPECT_FALSE(ig::HasRequiredImGuiEntries(missing.data())) << off;
  }
  // BeginChild is copied but not required. Clearing it must not change the answer, which keeps the
  // check from demanding more than the required list.
  std::vector<uintptr_t> other = table;
  other[ig::offset::BeginChild / sizeof(void*)] = 0;
  EXPECT_TRUE(ig::HasRequiredImGuiEntries(other.data()));
}
