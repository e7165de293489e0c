// Fake host objects handed to the add-on's event callbacks. They implement every slot of the
// host's interfaces with neutral answers; the values a test cares about are plain members
// (get_native() reports `native`: a real Direct3D object, a wrapper over one, or 0).
#pragma once

#include <cstring>

#include "platform/host_addon_abi.h"

namespace fakehost {

using namespace hostabi;

// Private data of any host object, as the host keeps it.
struct PrivateData {
  // The guid and value mean something only while used is true. A stored value of 0 therefore still
  // occupies its slot, and used is the sole test for a free one.
  struct Slot { uint8_t guid[16]; uint64_t value; bool used; };
  // The empty initialiser leaves all sixteen slots free at the start. Nothing in this struct sets
  // used back to false, so a guid keeps its slot for the object's life.
  Slot slots[16] = {};
  // Writes 0 before searching, so an unknown guid reads as 0, which a caller cannot tell from a
  // stored 0. The data pointer must not be null.
  void Get(const uint8_t guid[16], uint64_t* data) const {
    *data = 0;
    // The scan does not stop at a match. That is harmless because Set keeps at most one slot per
    // guid, and the invariant must hold for the answer to be unambiguous.
    for (const Slot& s : slots)
      if (s.used && std::memcmp(s.guid, guid, 16) == 0) *data = s.value;
  }
  // Updates in place when the guid is known, else takes the first free slot. After Set(A, 5),
  // Set(B, 7) and Set(A, 9), slot 0 holds A with 9 and slot 1 holds B with 7. With all sixteen
  // slots taken, a new guid falls through both loops and is not stored, so Get answers 0 for it.
  void Set(const uint8_t guid[16], uint64_t data) {
    // This pass must come before the search for a free slot. It is what keeps a repeated Set from
    // giving one guid two slots.
    for (Slot& s : slots)
      if (s.used && std::memcmp(s.guid, guid, 16) == 0) { s.value = data; return; }
    // The guid's bytes are copied rather than its address kept, so the caller's array need not
    // outlive the call.
    for (Slot& s : slots)
      if (!s.used) { std::memcpy(s.guid, guid, 16); s.value = data; s.used = true; return; }
  }
};

// Expanded inside each class instead of inherited from a helper class, because a function in a
// sibling base would not override the interface's virtual methods. The expansion also declares the
// data members, so each object carries its own native value and its own private data. It has to
// stand in a public section for a test to assign native directly.
#define FAKE_API_OBJECT_METHODS                                                                     \
  uint64_t get_native() const override { return native; }                                          \
  void get_private_data(const uint8_t guid[16], uint64_t* data) const override { priv.Get(guid, data); } \
  void set_private_data(const uint8_t guid[16], uint64_t data) override { priv.Set(guid, data); }   \
  uint64_t native = 0;                                                                             \
  PrivateData priv;

// Creation requests are refused: they return false, and those with a named output also zero it, so
// a caller takes its failure path. Calls without a result do nothing. The answers a test can vary
// are native, the private data, the API and the two resource descriptions.
class FakeDevice final : public device {
 public:
  FAKE_API_OBJECT_METHODS
  device_api api = device_api::d3d12;

  device_api get_api() const override { return api; }
  bool check_capability(device_caps) const override { return false; }
  bool check_format_support(format, resource_usage) const override { return false; }
  // The handle is zeroed as well as false returned, so a caller that ignores the result reads 0
  // and not leftover stack contents. A null output pointer is accepted.
  bool create_sampler(const sampler_desc&, sampler* out) override { if (out) out->handle = 0; return false; }
  void destroy_sampler(sampler) override {}
  // Only the resource handle is cleared. The trailing pointer argument is left as the caller had
  // it.
  bool create_resource(const resource_desc&, const subresource_data*, resource_usage, resource* out, void**) override {
    if (out) out->handle = 0;
    return false;
  }
  void destroy_resource(resource) override {}
  // The description every resource reports (all zero unless a test sets it); the swapchain's back
  // buffer reports its own.
  resource_desc resource_desc_answer{};
  // Compared with the handle passed to get_resource_desc; 0 means there is no back buffer. Set it
  // together with back_buffer_desc, or the back buffer is described as all zero.
  uint64_t back_buffer = 0;
  resource_desc back_buffer_desc{};
  // The description goes into the caller's storage, and the same pointer is returned, so out must
  // not be null. With back_buffer 0x10, handle 0x10 gets back_buffer_desc and 0x20 gets
  // resource_desc_answer. The test against 0 sends a null handle to the general answer while no
  // back buffer is set.
  resource_desc* get_resource_desc(resource_desc* out, resource r) const override {
    *out = back_buffer != 0 && r.handle == back_buffer ? back_buffer_desc : resource_desc_answer;
    return out;
  }
  bool create_resource_view(resource, resource_usage, const resource_view_desc&, resource_view* out) override {
    if (out) out->handle = 0;
    return false;
  }
  void destroy_resource_view(resource_view) override {}
  // Unlike the creation methods, this writes through out without a null test. Every view resolves
  // to resource handle 0, so a view cannot be traced back to the back buffer.
  resource* get_resource_from_view(resource* out, resource_view) const override { out->handle = 0; return out; }
  resource_view_desc* get_resource_view_desc(resource_view_desc* out, resource_view) const override {
    std::memset(out, 0, sizeof(*out));
    return out;
  }
  bool map_buffer_region(resource, uint64_t, uint64_t, map_access, void** out) override { if (out) *out = nullptr; return false; }
  void unmap_buffer_region(resource) override {}
  // The whole output structure is zeroed, so a caller that ignores the false finds no mapped
  // pointer or stale pitch in it.
  bool map_texture_region(resource, uint32_t, const subresource_box*, map_access, subresource_data* out) override {
    if (out) std::memset(out, 0, sizeof(*out));
    return false;
  }
  void unmap_texture_region(resource, uint32_t) override {}
  void update_buffer_region(const void*, resource, uint64_t, uint64_t) override {}
  void update_texture_region(const subresource_data&, resource, uint32_t, const subresource_box*) override {}
  bool create_pipeline(pipeline_layout, uint32_t, const pipeline_subobject*, pipeline* out) override {
    if (out) out->handle = 0;
    return false;
  }
  void destroy_pipeline(pipeline) override {}
  bool create_pipeline_layout(uint32_t, const pipeline_layout_param*, pipeline_layout* out) override {
    if (out) out->handle = 0;
    return false;
  }
  void destroy_pipeline_layout(pipeline_layout) override {}
  // The output tables are not written here, in contrast to the single-handle creation methods, so
  // the false result is all a caller has to go by.
  bool allocate_descriptor_tables(uint32_t, pipeline_layout, uint32_t, descriptor_table*) override { return false; }
  void free_descriptor_tables(uint32_t, const descriptor_table*) override {}
  // Heap and offset are independent outputs, and either may be null.
  void get_descriptor_heap_offset(descriptor_table, uint32_t, uint32_t, descriptor_heap* heap, uint32_t* offset) const override {
    if (heap) heap->handle = 0;
    if (offset) *offset = 0;
  }
  void copy_descriptor_tables(uint32_t, const descriptor_table_copy*) override {}
  void update_descriptor_tables(uint32_t, const descriptor_table_update*) override {}
  bool create_query_heap(query_type, uint32_t, query_heap* out) override { if (out) out->handle = 0; return false; }
  void destroy_query_heap(query_heap) override {}
  bool get_query_heap_results(query_heap, uint32_t, uint32_t, void*, uint32_t) override { return false; }
  void set_resource_name(resource, const char*) override {}
  void set_resource_view_name(resource_view, const char*) override {}
  bool create_fence(uint64_t, fence_flags, fence* out, void**) override { if (out) out->handle = 0; return false; }
  void destroy_fence(fence) override {}
  // The completed value stays at 0 and both wait and signal fail at once. A loop that polls for a
  // value above 0 would not end on this device.
  uint64_t get_completed_fence_value(fence) const override { return 0; }
  bool wait(fence, uint64_t, uint64_t) override { return false; }
  bool signal(fence, uint64_t) override { return false; }
  bool get_property(device_properties, void*) const override { return false; }
  uint64_t get_resource_view_gpu_address(resource_view) const override { return 0; }
  void get_acceleration_structure_size(uint32_t, uint32_t, uint32_t, const void*, uint64_t* a, uint64_t* b, uint64_t* c) const override {
    if (a) *a = 0;
    if (b) *b = 0;
    if (c) *c = 0;
  }
  bool get_pipeline_shader_group_handles(pipeline, uint32_t, uint32_t, void*) override { return false; }
};

// The recording methods have empty bodies, so work recorded through this interface leaves no trace
// and reaches no GPU. Real recording has to go through the object that native refers to.
class FakeCommandList final : public command_list {
 public:
  FAKE_API_OBJECT_METHODS
  FakeDevice* owner = nullptr;
  // Returns null until owner is assigned, so link the list to its device before handing it to a
  // callback. The pointer is borrowed: this class does not delete it.
  device* get_device() override { return owner; }
  // No resource state is tracked, so the old and new states passed here are not checked against
  // each other.
  void barrier(uint32_t, const resource*, const resource_usage*, const resource_usage*) override {}
  void begin_render_pass(uint32_t, const render_pass_render_target_desc*, const render_pass_depth_stencil_desc*) override {}
  void end_render_pass() override {}
  void bind_render_targets_and_depth_stencil(uint32_t, const resource_view*, resource_view) override {}
  void bind_pipeline(pipeline_stage, pipeline) override {}
  void bind_pipeline_states(uint32_t, const dynamic_state*, const uint32_t*) override {}
  void bind_viewports(uint32_t, uint32_t, const viewport*) override {}
  void bind_scissor_rects(uint32_t, uint32_t, const rect*) override {}
  void push_constants(shader_stage, pipeline_layout, uint32_t, uint32_t, uint32_t, const void*) override {}
  void push_descriptors(shader_stage, pipeline_layout, uint32_t, const descriptor_table_update&) override {}
  void bind_descriptor_tables(shader_stage, pipeline_layout, uint32_t, uint32_t, const descriptor_table*) override {}
  void bind_index_buffer(resource, uint64_t, uint32_t) override {}
  void bind_vertex_buffers(uint32_t, uint32_t, const resource*, const uint64_t*, const uint32_t*) override {}
  void bind_stream_output_buffers(uint32_t, uint32_t, const resource*, const uint64_t*, const uint64_t*, const resource*,
                                  const uint64_t*) override {}
  void draw(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void draw_indexed(uint32_t, uint32_t, uint32_t, int32_t, uint32_t) override {}
  void dispatch(uint32_t, uint32_t, uint32_t) override {}
  void draw_or_dispatch_indirect(indirect_command, resource, uint64_t, uint32_t, uint32_t) override {}
  void copy_resource(resource, resource) override {}
  void copy_buffer_region(resource, uint64_t, resource, uint64_t, uint64_t) override {}
  void copy_buffer_to_texture(resource, uint64_t, uint32_t, uint32_t, resource, uint32_t, const subresource_box*) override {}
  void copy_texture_region(resource, uint32_t, const subresource_box*, resource, uint32_t, const subresource_box*, filter_mode) override {}
  void copy_texture_to_buffer(resource, uint32_t, const subresource_box*, resource, uint64_t, uint32_t, uint32_t) override {}
  void resolve_texture_region(resource, uint32_t, const subresource_box*, resource, uint32_t, uint32_t, uint32_t, uint32_t, format) override {}
  void clear_depth_stencil_view(resource_view, const float*, const uint8_t*, uint32_t, const rect*) override {}
  void clear_render_target_view(resource_view, const float[4], uint32_t, const rect*) override {}
  void clear_unordered_access_view_uint(resource_view, const uint32_t[4], uint32_t, const rect*) override {}
  void clear_unordered_access_view_float(resource_view, const float[4], uint32_t, const rect*) override {}
  void generate_mipmaps(resource_view) override {}
  void begin_query(query_heap, query_type, uint32_t) override {}
  void end_query(query_heap, query_type, uint32_t) override {}
  void copy_query_heap_results(query_heap, query_type, uint32_t, uint32_t, resource, uint64_t, uint32_t) override {}
  void begin_debug_event(const char*, const float[4]) override {}
  void end_debug_event() override {}
  void insert_debug_marker(const char*, const float[4]) override {}
  void dispatch_mesh(uint32_t, uint32_t, uint32_t) override {}
  void dispatch_rays(resource, uint64_t, uint64_t, resource, uint64_t, uint64_t, uint64_t, resource, uint64_t, uint64_t,
                     uint64_t, resource, uint64_t, uint64_t, uint64_t, uint32_t, uint32_t, uint32_t) override {}
  void copy_acceleration_structure(resource_view, resource_view, acceleration_structure_copy_mode) override {}
  void build_acceleration_structure(uint32_t, uint32_t, uint32_t, const void*, resource, uint64_t, resource_view,
                                    resource_view, uint32_t) override {}
  void query_acceleration_structures(uint32_t, const resource_view*, query_heap, query_type, uint32_t) override {}
  void update_buffer_region(const void*, resource, uint64_t, uint64_t) override {}
  void update_texture_region(const subresource_data&, resource, uint32_t, const subresource_box*) override {}
};

class FakeCommandQueue final : public command_queue {
 public:
  FAKE_API_OBJECT_METHODS
  FakeDevice* owner = nullptr;
  // Borrowed, and null by default, in which case get_immediate_command_list returns null too.
  FakeCommandList* immediate = nullptr;
  command_queue_type type = command_queue_type::graphics;
  // Submits what the immediate command list recorded (null: nothing to submit).
  void (*on_flush)(const FakeCommandQueue* queue) = nullptr;
  device* get_device() override { return owner; }
  command_queue_type get_type() const override { return type; }
  // Returns at once without waiting on the native queue, so it gives no guarantee that submitted
  // GPU work has finished.
  void wait_idle() const override {}
  // Runs the hook synchronously on the calling thread. The hook is a plain function pointer and
  // carries no state, so it gets this queue to reach native and immediate. The pointer is const
  // because the interface declares the method const.
  void flush_immediate_command_list() const override {
    if (on_flush != nullptr) on_flush(this);
  }
  command_list* get_immediate_command_list() override { return immediate; }
  void begin_debug_event(const char*, const float[4]) override {}
  void end_debug_event() override {}
  void insert_debug_marker(const char*, const float[4]) override {}
  bool wait(fence, uint64_t) override { return false; }
  bool signal(fence, uint64_t) override { return false; }
  // The frequency is 0, so a caller has to test it before dividing timestamps by it.
  uint64_t get_timestamp_frequency() const override { return 0; }
};

// A swapchain and the effect runtime the host keeps for it. They are two distinct interfaces of
// one object, as with the host's own pair: a pointer to one is not a pointer to the other, and a
// callback that mistook one for the other would call the wrong slots. Every method of the same
// name and signature serves both.
class FakeEffectRuntime final : public swapchain, public effect_runtime {
 public:
  // One expansion overrides these methods for both interfaces. A value stored through the
  // swapchain pointer is thus read back through the effect runtime pointer, and both report the
  // same native.
  FAKE_API_OBJECT_METHODS
  FakeDevice* owner = nullptr;
  FakeCommandQueue* queue = nullptr;
  void* hwnd = nullptr;
  // Room for three handles. Since get_back_buffer checks an index against back_buffer_count and
  // not the array size, the count must stay at 3 or below.
  uint64_t back_buffers[3] = {};
  uint32_t back_buffer_count = 0;
  // Returned as it stands, with no check against the count. Code that advances it must wrap it
  // itself: with three buffers, 2 is followed by 0.
  uint32_t current_back_buffer = 0;
  color_space space = color_space::srgb;
  // Separate from the descriptions held by the device. Nothing in these classes keeps the two in
  // step, so a change of size has to be made in both places.
  uint32_t width = 1920, height = 1080;
  bool keys_down[256] = {};
  // Not derived from keys_down: whoever sets a key must fill both tables and clear this one when
  // the frame ends, or the press is reported again.
  bool keys_pressed[256] = {};

  device* get_device() override { return owner; }
  void* get_hwnd() const override { return hwnd; }
  // An index at or past the count yields handle 0. With a count of 2, index 1 gives
  // back_buffers[1] and index 2 gives 0, even if the third element still holds an old handle.
  resource* get_back_buffer(resource* out, uint32_t index) override {
    out->handle = index < back_buffer_count ? back_buffers[index] : 0;
    return out;
  }
  uint32_t get_back_buffer_count() const override { return back_buffer_count; }
  uint32_t get_current_back_buffer_index() const override { return current_back_buffer; }
  // The current colour space is the sole supported one, so a query for a different space fails
  // until the member is changed.
  bool check_color_space_support(color_space s) const override { return s == space; }
  color_space get_color_space() const override { return space; }
  command_queue* get_command_queue() override { return queue; }
  void render_effects(command_list*, resource_view, resource_view) override {}
  bool capture_screenshot(void*) override { return false; }
  // Reports the stored size although capture_screenshot fails. Either pointer may be null.
  void get_screenshot_width_and_height(uint32_t* w, uint32_t* h) const override {
    if (w) *w = width;
    if (h) *h = height;
  }
  // The range test comes first and short-circuits, which keeps the index inside the 256-entry
  // table. Key 300 reads as not down.
  bool is_key_down(uint32_t key) const override { return key < 256 && keys_down[key]; }
  bool is_key_pressed(uint32_t key) const override { return key < 256 && keys_pressed[key]; }
  // Releases are not reported, so code that waits for a key to go up has to watch is_key_down turn
  // false instead.
  bool is_key_released(uint32_t) const override { return false; }
  bool is_mouse_button_down(uint32_t) const override { return false; }
  bool is_mouse_button_pressed(uint32_t) const override { return false; }
  bool is_mouse_button_released(uint32_t) const override { return false; }
  // The cursor rests at the origin with no wheel movement, and each output is optional.
  void get_mouse_cursor_position(uint32_t* x, uint32_t* y, int16_t* wheel) const override {
    if (x) *x = 0;
    if (y) *y = 0;
    if (wheel) *wheel = 0;
  }
};

#undef FAKE_API_OBJECT_METHODS

}  // namespace fakehost
