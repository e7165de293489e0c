// Declarations of the post-processing host's add-on interface (add-on API version 18).
//
// These are our own declarations, written from the host's published ABI facts: exported
// function signatures, event ids and callback signatures, the virtual slot order of the host's
// object interfaces and the layouts of its small value types. The add-on and the fake host of
// the test world include this one header, so both sides agree on every slot and offset.
//
// Rules that keep the declarations ABI-correct under mingw g++:
// - no interface has a virtual destructor (g++ would add two slots);
// - methods that return a structure by value are declared in the out-pointer form
//   `T* name(T* out, ...)`, which is what MSVC actually does for them;
// - every host enum is 32 bits, bool is one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace hostabi {

// The add-on passes this as `api_version` when it registers. The slot numbers, event ids and
// layouts below belong to this version, so the number may only change together with them.
constexpr uint32_t kAddonApiVersion = 18;
// The argument for `PFN_ReShadeGetImGuiFunctionTable`. That export returns an untyped `const
// void*`, so the table type the caller casts to has to belong to this same version; the compiler
// cannot check it.
constexpr uint32_t kImGuiVersion = 19250;

// ---------------------------------------------------------------------------------------------
// Small value types
// ---------------------------------------------------------------------------------------------

struct resource { uint64_t handle; };
// Each handle kind is its own one-member structure rather than a plain integer, so passing a view
// where a resource is expected does not compile. The wrapper costs nothing: it is still one 8-byte
// value, passed by value in a register.
struct resource_view { uint64_t handle; };
struct pipeline { uint64_t handle; };
struct pipeline_layout { uint64_t handle; };
struct descriptor_table { uint64_t handle; };
struct descriptor_heap { uint64_t handle; };
struct sampler { uint64_t handle; };
struct fence { uint64_t handle; };
struct query_heap { uint64_t handle; };

// For the Direct3D entries the leading hex digit is the major version: 0xB000 is 11 and 0xC000 is
// 12. The other two APIs lie above that range.
enum class device_api : uint32_t {
  d3d9 = 0x9000,
  d3d10 = 0xA000,
  d3d11 = 0xB000,
  d3d12 = 0xC000,
  opengl = 0x10000,
  vulkan = 0x20000,
};

enum class resource_type : uint32_t { unknown = 0, buffer = 1, texture_1d = 2, texture_2d = 3, texture_3d = 4, surface = 5 };
enum class memory_heap : uint32_t { unknown = 0, gpu_only = 1, cpu_to_gpu = 2, gpu_to_cpu = 3, cpu_only = 4, custom = 5 };
// The numbers are those of `DXGI_FORMAT`, so a value can be cast to and from it. This is only a
// subset: the host can hand over a format that has no name here. The fixed 32-bit base type makes
// holding such a value valid, but a `switch` needs a default branch.
enum class format : uint32_t {
  unknown = 0,
  r32g32b32a32_float = 2,
  r16g16b16a16_float = 10,
  r10g10b10a2_unorm = 24,
  r11g11b10_float = 26,
  r8g8b8a8_unorm = 28,
  r8g8b8a8_unorm_srgb = 29,
  r32_float = 41,
  b8g8r8a8_unorm = 87,
  b8g8r8a8_unorm_srgb = 91,
};
// Unlike the formats, these numbers are not DXGI's. A value has to be translated before it goes to
// a DXGI colour-space call; a cast would select a different space.
enum class color_space : uint32_t { unknown = 0, srgb = 1, scrgb = 2, hdr10_pq = 3, hdr10_hlg = 4 };
// The values are single bits, so a set of queue kinds fits in one value: graphics and compute
// together are 0x3. A scoped enum has no `|` or `&` of its own, so testing a bit means casting to
// `uint32_t` first.
enum class command_queue_type : uint32_t { graphics = 0x1, compute = 0x2, copy = 0x4 };

// Flag-like enums that the interfaces only pass through.
using resource_usage = uint32_t;
using resource_flags = uint32_t;
using device_caps = uint32_t;
using map_access = uint32_t;
using query_type = uint32_t;
using fence_flags = uint32_t;
using device_properties = uint32_t;
using pipeline_stage = uint32_t;
using shader_stage = uint32_t;
using dynamic_state = uint32_t;
using indirect_command = uint32_t;
using filter_mode = uint32_t;
using acceleration_structure_copy_mode = uint32_t;
using input_source = uint32_t;

// Three bits are set here (31, 11 and 2). Compare a state with the whole value: `state &
// kUsagePresent` is already nonzero for a state that shares just one of the bits. Bit 31 is also
// why the usage type has to stay unsigned.
constexpr resource_usage kUsagePresent = 0x80000804u;

// Crosses the interface by address in both directions (`create_resource` reads one,
// `get_resource_desc` fills one), so its 48 bytes must match the host's exactly. `type` tells
// which union member holds the data and has to be looked at first.
struct resource_desc {
  resource_type type;
  // The union holds a `uint64_t` and must start at a multiple of 8, so these four bytes would
  // exist anyway. Naming them makes them an ordinary member: a positional initialiser has to
  // supply a value for it.
  uint32_t pad0;
  // The members overlap. A 1920 x 1080 texture read through `buffer.size` gives 1080 * 2^32 +
  // 1920, because width and height are the low and high halves of the same eight bytes.
  union {
    struct { uint64_t size; uint32_t stride; } buffer;
    struct {
      uint32_t width;
      uint32_t height;
      // Only 16 bits wide, as are `levels` and `samples`. A larger count is cut off when stored:
      // 65536 becomes 0.
      uint16_t depth_or_layers;
      uint16_t levels;
      format fmt;
      uint16_t samples;
    } texture;
    // Covers the union's full 24 bytes, where `buffer` takes 16 and `texture` needs 20. Empty
    // braces are only promised to initialise the first member, `buffer`, which ends before
    // `texture.samples`; clearing through `raw` reaches every byte.
    uint8_t raw[24];
  };
  memory_heap heap;
  resource_usage usage;
  resource_flags flags;
  // Brings the end from 44 to 48, the next multiple of the structure's 8-byte alignment.
  uint32_t pad1;
};

// Two 4-byte fields put the union at offset 8 without padding. As in `resource_desc`, the kind in
// `type` decides which half of the union is meaningful.
struct resource_view_desc {
  uint32_t type;
  format fmt;
  union {
    struct { uint64_t offset; uint64_t size; } buffer;
    struct { uint32_t first_level; uint32_t level_count; uint32_t first_layer; uint32_t layer_count; } texture;
  };
};

// Holds edges, not a size: the width is `right - left`. The coordinates are signed, as in a Win32
// `RECT`. `viewport` below differs and stores a width and a height.
struct rect { int32_t left, top, right, bottom; };
struct viewport { float x, y, width, height, min_depth, max_depth; };
// The three lower edges come first and the three upper edges after them, the order of `D3D12_BOX`.
// A positional initialiser written in `rect` order would therefore put `right` into `front`.
struct subresource_box { uint32_t left, top, front, right, bottom, back; };
// Serves both as input (initial data, updates) and as the result of `map_texture_region`. Rows are
// `row_pitch` bytes apart, which can exceed the visible row: 100 texels of 4 bytes are 400 bytes,
// but Direct3D 12 aligns the pitch to 256, giving 512. Step by the pitch, and widen to 64 bits
// before multiplying it by a row number.
struct subresource_data { void* data; uint32_t row_pitch; uint32_t slice_pitch; };

// These types stay incomplete because the interfaces only name them through pointers and
// references. That is enough to keep the methods' slots and signatures; code that wants to build
// one needs a full definition first.
struct sampler_desc;
struct pipeline_subobject;
struct pipeline_layout_param;
struct descriptor_table_copy;
struct descriptor_table_update;
struct render_pass_render_target_desc;
struct render_pass_depth_stencil_desc;

// The layout checks turn a wrong offset into a build error. Without them a shifted field would
// still compile, and the two sides would silently read each other's data from the wrong bytes.
static_assert(sizeof(resource) == 8);
static_assert(sizeof(resource_desc) == 48 && alignof(resource_desc) == 8);
static_assert(offsetof(resource_desc, heap) == 32 && offsetof(resource_desc, usage) == 36 && offsetof(resource_desc, flags) == 40);
// Offsets are counted from the start of `resource_desc`, so they include the 8 bytes before the
// union: `fmt` is 12 bytes into `texture` and therefore at 20.
static_assert(offsetof(resource_desc, texture.width) == 8 && offsetof(resource_desc, texture.height) == 12);
static_assert(offsetof(resource_desc, texture.depth_or_layers) == 16 && offsetof(resource_desc, texture.levels) == 18);
static_assert(offsetof(resource_desc, texture.fmt) == 20 && offsetof(resource_desc, texture.samples) == 24);
static_assert(offsetof(resource_desc, buffer.stride) == 16);
static_assert(sizeof(resource_view_desc) == 24);
static_assert(offsetof(resource_view_desc, texture.layer_count) == 20);
static_assert(sizeof(rect) == 16 && sizeof(viewport) == 24 && sizeof(subresource_box) == 24);
// Holds only with 8-byte pointers. In a 32-bit build the structure would be 12 bytes and the build
// would stop here.
static_assert(sizeof(subresource_data) == 16 && offsetof(subresource_data, slice_pitch) == 12);

// ---------------------------------------------------------------------------------------------
// Object interfaces (MSVC virtual slot order, counted from 0)
// ---------------------------------------------------------------------------------------------

struct device;

// Root of the interfaces, taking slots 0 to 2. With single inheritance the derived methods
// continue the same table, and slot n is the pointer at byte 8 * n. Inserting, removing or
// reordering a virtual method therefore redirects the calls after it. Avoid two virtuals of one
// name in a class: MSVC places overloads in an order other than that of their declaration.
struct api_object {
  // The native object comes back as an integer. Which type to cast it to depends on the API in
  // use, which `device::get_api` tells.
  virtual uint64_t get_native() const = 0;                                          // 0
  virtual void get_private_data(const uint8_t guid[16], uint64_t* data) const = 0;  // 1
  virtual void set_private_data(const uint8_t guid[16], uint64_t data) = 0;         // 2
};

// Derives straight from `api_object`, so its own methods begin at slot 3, while those of queues,
// lists and swapchains begin at 4. Objects made by a `create_` method are given back through the
// matching `destroy_` method of the device.
struct device : api_object {
  virtual device_api get_api() const = 0;                                            // 3
  virtual bool check_capability(device_caps capability) const = 0;                   // 4
  virtual bool check_format_support(format fmt, resource_usage usage) const = 0;     // 5
  virtual bool create_sampler(const sampler_desc& desc, sampler* out) = 0;           // 6
  virtual void destroy_sampler(sampler handle) = 0;                                  // 7
  // `desc.usage` covers the uses the resource must support, while `initial_state` is the one it
  // starts in. The first barrier on the new resource has to name that state as its old one.
  virtual bool create_resource(const resource_desc& desc, const subresource_data* initial, resource_usage initial_state,
                               resource* out, void** shared_handle) = 0;             // 8
  virtual void destroy_resource(resource handle) = 0;                                // 9
  // `out` stands before `handle` because MSVC passes the hidden result pointer directly after
  // `this`. The caller supplies the storage, a whole `resource_desc`.
  virtual resource_desc* get_resource_desc(resource_desc* out, resource handle) const = 0;  // 10 (struct return)
  virtual bool create_resource_view(resource res, resource_usage usage_type, const resource_view_desc& desc,
                                    resource_view* out) = 0;                         // 11
  virtual void destroy_resource_view(resource_view handle) = 0;                      // 12
  // The out-pointer form is needed even for this 8-byte result. A free function would return it in
  // a register, but MSVC returns a structure from a member function through memory whatever its
  // size.
  virtual resource* get_resource_from_view(resource* out, resource_view view) const = 0;               // 13 (struct return)
  virtual resource_view_desc* get_resource_view_desc(resource_view_desc* out, resource_view view) const = 0;  // 14 (struct return)
  virtual bool map_buffer_region(resource res, uint64_t offset, uint64_t size, map_access access, void** out) = 0;  // 15
  virtual void unmap_buffer_region(resource res) = 0;                                // 16
  // A subresource index counts mip levels first, then layers: with 10 levels, level 2 of layer 3
  // is 3 * 10 + 2 = 32. The pitches to use are those written to `out`, and the same index goes to
  // `unmap_texture_region`.
  virtual bool map_texture_region(resource res, uint32_t subresource, const subresource_box* box, map_access access,
                                  subresource_data* out) = 0;                        // 17
  virtual void unmap_texture_region(resource res, uint32_t subresource) = 0;         // 18
  virtual void update_buffer_region(const void* data, resource res, uint64_t offset, uint64_t size) = 0;  // 19
  virtual void update_texture_region(const subresource_data& data, resource res, uint32_t subresource,
                                     const subresource_box* box) = 0;                // 20
  virtual bool create_pipeline(pipeline_layout layout, uint32_t subobject_count, const pipeline_subobject* subobjects,
                               pipeline* out) = 0;                                   // 21
  virtual void destroy_pipeline(pipeline handle) = 0;                                // 22
  virtual bool create_pipeline_layout(uint32_t param_count, const pipeline_layout_param* params,
                                      pipeline_layout* out) = 0;                     // 23
  virtual void destroy_pipeline_layout(pipeline_layout handle) = 0;                  // 24
  virtual bool allocate_descriptor_tables(uint32_t count, pipeline_layout layout, uint32_t param,
                                          descriptor_table* out) = 0;                // 25
  virtual void free_descriptor_tables(uint32_t count, const descriptor_table* tables) = 0;  // 26
  virtual void get_descriptor_heap_offset(descriptor_table table, uint32_t binding, uint32_t array_offset,
                                          descriptor_heap* out_heap, uint32_t* out_offset) const = 0;  // 27
  virtual void copy_descriptor_tables(uint32_t count, const descriptor_table_copy* copies) = 0;        // 28
  virtual void update_descriptor_tables(uint32_t count, const descriptor_table_update* updates) = 0;  // 29
  virtual bool create_query_heap(query_type type, uint32_t count, query_heap* out) = 0;  // 30
  virtual void destroy_query_heap(query_heap handle) = 0;                            // 31
  // Consecutive results lie `stride` bytes apart, so `results` needs room for `count * stride`
  // bytes. No buffer size is passed that could catch a smaller one.
  virtual bool get_query_heap_results(query_heap heap, uint32_t first, uint32_t count, void* results,
                                      uint32_t stride) = 0;                          // 32
  virtual void set_resource_name(resource res, const char* name) = 0;                // 33
  virtual void set_resource_view_name(resource_view view, const char* name) = 0;     // 34
  virtual bool create_fence(uint64_t initial, fence_flags flags, fence* out, void** shared_handle) = 0;  // 35
  virtual void destroy_fence(fence handle) = 0;                                      // 36
  // Fence values are compared by order, not equality: work signalled with value v is finished once
  // this returns v or more. This polls; `wait` below blocks for at most its timeout.
  virtual uint64_t get_completed_fence_value(fence handle) const = 0;                // 37
  virtual bool wait(fence handle, uint64_t value, uint64_t timeout) = 0;             // 38
  virtual bool signal(fence handle, uint64_t value) = 0;                             // 39
  // The type behind `data` depends on `property`, and no size is passed. The caller has to provide
  // storage that fits the property it asks for.
  virtual bool get_property(device_properties property, void* data) const = 0;       // 40
  virtual uint64_t get_resource_view_gpu_address(resource_view view) const = 0;      // 41
  // Stays declared although nothing calls it: removing it would move the method after it from slot
  // 43 to 42.
  virtual void get_acceleration_structure_size(uint32_t type, uint32_t flags, uint32_t input_count, const void* inputs,
                                               uint64_t* out_size, uint64_t* out_build_scratch,
                                               uint64_t* out_update_scratch) const = 0;  // 42 (unused)
  virtual bool get_pipeline_shader_group_handles(pipeline handle, uint32_t first, uint32_t count, void* out) = 0;  // 43
};

// Adds one method, at slot 3, which is why the interfaces derived from it number their own from 4.
// It also leads from a list, queue or swapchain back to the device that owns it.
struct device_object : api_object {
  virtual device* get_device() = 0;  // 3
};

struct command_list : device_object {
  // The three arrays run in parallel: `resources[i]` goes from `old_states[i]` to `new_states[i]`,
  // and each needs `count` entries. The old state has to be the one the resource is really in, so
  // code that borrows a resource moves it back afterwards.
  virtual void barrier(uint32_t count, const resource* resources, const resource_usage* old_states,
                       const resource_usage* new_states) = 0;                                             // 4
  virtual void begin_render_pass(uint32_t count, const render_pass_render_target_desc* rts,
                                 const render_pass_depth_stencil_desc* ds) = 0;                           // 5
  virtual void end_render_pass() = 0;                                                                     // 6
  virtual void bind_render_targets_and_depth_stencil(uint32_t count, const resource_view* rtvs, resource_view dsv) = 0;  // 7
  virtual void bind_pipeline(pipeline_stage stages, pipeline handle) = 0;                                 // 8
  virtual void bind_pipeline_states(uint32_t count, const dynamic_state* states, const uint32_t* values) = 0;  // 9
  virtual void bind_viewports(uint32_t first, uint32_t count, const viewport* viewports) = 0;             // 10
  virtual void bind_scissor_rects(uint32_t first, uint32_t count, const rect* rects) = 0;                 // 11
  // `first` and `count` are in 32-bit values, not bytes: a vector of four floats is a `count` of
  // 4, and 16 bytes are read from `values`.
  virtual void push_constants(shader_stage stages, pipeline_layout layout, uint32_t param, uint32_t first,
                              uint32_t count, const void* values) = 0;                                   // 12
  virtual void push_descriptors(shader_stage stages, pipeline_layout layout, uint32_t param,
                                const descriptor_table_update& update) = 0;                              // 13
  virtual void bind_descriptor_tables(shader_stage stages, pipeline_layout layout, uint32_t first, uint32_t count,
                                      const descriptor_table* tables) = 0;                               // 14
  virtual void bind_index_buffer(resource buffer, uint64_t offset, uint32_t index_size) = 0;             // 15
  virtual void bind_vertex_buffers(uint32_t first, uint32_t count, const resource* buffers, const uint64_t* offsets,
                                   const uint32_t* strides) = 0;                                         // 16
  virtual void bind_stream_output_buffers(uint32_t first, uint32_t count, const resource* buffers,
                                          const uint64_t* offsets, const uint64_t* max_sizes,
                                          const resource* counter_buffers, const uint64_t* counter_offsets) = 0;  // 17
  virtual void draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) = 0;  // 18
  // `vertex_offset` is signed because it is added to the indices as they are read: index 10 with
  // an offset of -4 fetches vertex 6.
  virtual void draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t vertex_offset,
                            uint32_t first_instance) = 0;                                                // 19
  // Counts are thread groups, not threads. To cover 1920 x 1080 with 8 x 8 groups, round up: (1920
  // + 7) / 8 = 240 and (1080 + 7) / 8 = 135.
  virtual void dispatch(uint32_t x, uint32_t y, uint32_t z) = 0;                                          // 20
  virtual void draw_or_dispatch_indirect(indirect_command type, resource buffer, uint64_t offset, uint32_t count,
                                         uint32_t stride) = 0;                                           // 21
  // Source comes first here, the reverse of Direct3D's `CopyResource`. Both parameters have the
  // same type, so swapped arguments compile and overwrite the wrong resource.
  virtual void copy_resource(resource source, resource dest) = 0;                                         // 22
  virtual void copy_buffer_region(resource source, uint64_t source_offset, resource dest, uint64_t dest_offset,
                                  uint64_t size) = 0;                                                    // 23
  // `row_length` is in texels, not bytes: a buffer with a 512-byte row pitch and 4-byte texels has
  // a `row_length` of 128.
  virtual void copy_buffer_to_texture(resource source, uint64_t source_offset, uint32_t row_length,
                                      uint32_t slice_height, resource dest, uint32_t dest_subresource,
                                      const subresource_box* dest_box) = 0;                              // 24
  virtual void copy_texture_region(resource source, uint32_t source_subresource, const subresource_box* source_box,
                                   resource dest, uint32_t dest_subresource, const subresource_box* dest_box,
                                   filter_mode filter) = 0;                                              // 25
  virtual void copy_texture_to_buffer(resource source, uint32_t source_subresource, const subresource_box* source_box,
                                      resource dest, uint64_t dest_offset, uint32_t row_length,
                                      uint32_t slice_height) = 0;                                        // 26
  virtual void resolve_texture_region(resource source, uint32_t source_subresource, const subresource_box* source_box,
                                      resource dest, uint32_t dest_subresource, uint32_t dest_x, uint32_t dest_y,
                                      uint32_t dest_z, format fmt) = 0;                                  // 27
  virtual void clear_depth_stencil_view(resource_view dsv, const float* depth, const uint8_t* stencil,
                                        uint32_t rect_count, const rect* rects) = 0;                     // 28
  virtual void clear_render_target_view(resource_view rtv, const float color[4], uint32_t rect_count,
                                        const rect* rects) = 0;                                          // 29
  virtual void clear_unordered_access_view_uint(resource_view uav, const uint32_t values[4], uint32_t rect_count,
                                                const rect* rects) = 0;                                  // 30
  virtual void clear_unordered_access_view_float(resource_view uav, const float values[4], uint32_t rect_count,
                                                 const rect* rects) = 0;                                 // 31
  virtual void generate_mipmaps(resource_view srv) = 0;                                                   // 32
  virtual void begin_query(query_heap heap, query_type type, uint32_t index) = 0;                         // 33
  virtual void end_query(query_heap heap, query_type type, uint32_t index) = 0;                           // 34
  // Result i lands at `dest_offset + i * stride`, so the destination buffer must reach past the
  // last of the `count` results.
  virtual void copy_query_heap_results(query_heap heap, query_type type, uint32_t first, uint32_t count,
                                       resource dest, uint64_t dest_offset, uint32_t stride) = 0;        // 35
  virtual void begin_debug_event(const char* label, const float color[4]) = 0;                            // 36
  virtual void end_debug_event() = 0;                                                                     // 37
  virtual void insert_debug_marker(const char* label, const float color[4]) = 0;                          // 38
  virtual void dispatch_mesh(uint32_t x, uint32_t y, uint32_t z) = 0;                                     // 39
  virtual void dispatch_rays(resource raygen, uint64_t raygen_offset, uint64_t raygen_size, resource miss,
                             uint64_t miss_offset, uint64_t miss_size, uint64_t miss_stride, resource hit_group,
                             uint64_t hit_group_offset, uint64_t hit_group_size, uint64_t hit_group_stride,
                             resource callable, uint64_t callable_offset, uint64_t callable_size,
                             uint64_t callable_stride, uint32_t width, uint32_t height, uint32_t depth) = 0;  // 40
  virtual void copy_acceleration_structure(resource_view source, resource_view dest,
                                           acceleration_structure_copy_mode mode) = 0;                   // 41
  virtual void build_acceleration_structure(uint32_t type, uint32_t flags, uint32_t input_count, const void* inputs,
                                            resource scratch, uint64_t scratch_offset, resource_view source,
                                            resource_view dest, uint32_t mode) = 0;                      // 42
  virtual void query_acceleration_structures(uint32_t count, const resource_view* structures, query_heap heap,
                                             query_type type, uint32_t first) = 0;                       // 43
  // `device` has a method of the same name and parameters at slot 19. The pointer type alone
  // decides which slot is called, so a list must never be reached through a `device*`.
  virtual void update_buffer_region(const void* data, resource dest, uint64_t dest_offset, uint64_t size) = 0;  // 44
  virtual void update_texture_region(const subresource_data& data, resource dest, uint32_t dest_subresource,
                                     const subresource_box* dest_box) = 0;                               // 45
};

struct command_queue : device_object {
  virtual command_queue_type get_type() const = 0;                                 // 4
  virtual void wait_idle() const = 0;                                              // 5
  // Submits what has been recorded into the list that `get_immediate_command_list` returns. Work
  // recorded there has not necessarily reached the queue before this call.
  virtual void flush_immediate_command_list() const = 0;                           // 6
  virtual command_list* get_immediate_command_list() = 0;                          // 7
  virtual void begin_debug_event(const char* label, const float color[4]) = 0;     // 8
  virtual void end_debug_event() = 0;                                              // 9
  virtual void insert_debug_marker(const char* label, const float color[4]) = 0;   // 10
  // Takes no timeout, unlike `device::wait`: here the queue waits for the fence before its later
  // work, rather than the calling thread. The two are not interchangeable when the CPU needs the
  // result.
  virtual bool wait(fence handle, uint64_t value) = 0;                             // 11
  virtual bool signal(fence handle, uint64_t value) = 0;                           // 12
  // Ticks per second, for turning timestamp differences into time: 50,000 ticks at 25,000,000 per
  // second are 2 ms.
  virtual uint64_t get_timestamp_frequency() const = 0;                            // 13
};

struct swapchain : device_object {
  virtual void* get_hwnd() const = 0;                                              // 4
  // `index` has to be below `get_back_buffer_count()`. For the buffer about to be presented, pass
  // `get_current_back_buffer_index()`; the index changes from frame to frame, so it should not be
  // kept.
  virtual resource* get_back_buffer(resource* out, uint32_t index) = 0;            // 5 (struct return)
  virtual uint32_t get_back_buffer_count() const = 0;                              // 6
  virtual uint32_t get_current_back_buffer_index() const = 0;                      // 7
  virtual bool check_color_space_support(color_space space) const = 0;             // 8
  virtual color_space get_color_space() const = 0;                                 // 9
};

// The host's effect runtime is a device object of its own, not a swapchain: it repeats the four
// window and back-buffer getters at the slots swapchain has for them, and has no colour-space
// methods.
struct effect_runtime : device_object {
  virtual void* get_hwnd() const = 0;                                                             // 4
  virtual resource* get_back_buffer(resource* out, uint32_t index) = 0;                           // 5 (struct return)
  virtual uint32_t get_back_buffer_count() const = 0;                                             // 6
  virtual uint32_t get_current_back_buffer_index() const = 0;                                     // 7
  // From this slot on the two interfaces differ. Through a pointer wrongly cast to `swapchain*`,
  // slots 4 to 7 would still appear to work, but `check_color_space_support` would land here.
  virtual command_queue* get_command_queue() = 0;                                                 // 8
  // The two views show one target, without and with sRGB encoding on write, such as formats 87 and
  // 91 of the same image.
  virtual void render_effects(command_list* cmd_list, resource_view rtv, resource_view rtv_srgb) = 0;  // 9
  // Carries no buffer size, so ask `get_screenshot_width_and_height` first and allocate from its
  // answer.
  virtual bool capture_screenshot(void* pixels) = 0;                                              // 10
  virtual void get_screenshot_width_and_height(uint32_t* width, uint32_t* height) const = 0;      // 11
  virtual bool is_key_down(uint32_t keycode) const = 0;                                           // 12
  virtual bool is_key_pressed(uint32_t keycode) const = 0;                                        // 13
  virtual bool is_key_released(uint32_t keycode) const = 0;                                       // 14
  virtual bool is_mouse_button_down(uint32_t button) const = 0;                                   // 15
  virtual bool is_mouse_button_pressed(uint32_t button) const = 0;                                // 16
  virtual bool is_mouse_button_released(uint32_t button) const = 0;                               // 17
  virtual void get_mouse_cursor_position(uint32_t* x, uint32_t* y, int16_t* wheel_delta) const = 0;  // 18
};

// The slot numbers themselves are checked by a unit test (a compiler cannot read a vtable
// layout at compile time); the shape of the hierarchy is checked here.
static_assert(std::is_base_of_v<device_object, effect_runtime> && !std::is_base_of_v<swapchain, effect_runtime>);
// `device` must stay outside `device_object`: inheriting `get_device` would push its methods from
// slot 3 onwards back by one.
static_assert(std::is_base_of_v<device_object, swapchain> && std::is_base_of_v<device_object, command_list> &&
              std::is_base_of_v<device_object, command_queue> && !std::is_base_of_v<device_object, device>);
// g++ gives a virtual destructor two slots where the host's compiler gives it one.
static_assert(!std::has_virtual_destructor_v<device> && !std::has_virtual_destructor_v<command_list> &&
              !std::has_virtual_destructor_v<command_queue> && !std::has_virtual_destructor_v<swapchain> &&
              !std::has_virtual_destructor_v<effect_runtime>);

// ---------------------------------------------------------------------------------------------
// Events the add-on registers, with their callback signatures
// ---------------------------------------------------------------------------------------------

enum class addon_event : uint32_t {
  // The ids are written out because they have gaps and are part of the ABI. Registration takes the
  // id as `uint32_t` and the callback as `void*`, so the enum needs a cast and nothing checks that
  // the callback has the signature of its event.
  init_device = 0,
  destroy_device = 1,
  init_command_list = 2,
  destroy_command_list = 3,
  init_command_queue = 4,
  destroy_command_queue = 5,
  init_swapchain = 6,
  // Comes with a `resize` flag, as `init_swapchain` does, so a resize shows up as a destroy and an
  // init. Views and references to back buffers must be dropped here in that case too, since DXGI
  // refuses to resize while they are held.
  destroy_swapchain = 8,
  init_effect_runtime = 9,
  destroy_effect_runtime = 10,
  barrier = 38,
  dispatch = 54,
  reset_command_list = 70,
  execute_command_list = 72,
  // Passes the queue and the swapchain, whereas `reshade_present` passes the effect runtime. The
  // callbacks are not interchangeable although all of them concern the presentation of a frame.
  present = 74,
  reshade_present = 75,
  reshade_open_overlay = 86,
  create_device = 96,
  create_swapchain = 97,
  finish_present = 100,
};

using pfn_init_device = void (*)(device*);
using pfn_destroy_device = void (*)(device*);
using pfn_init_command_list = void (*)(command_list*);
using pfn_destroy_command_list = void (*)(command_list*);
using pfn_init_command_queue = void (*)(command_queue*);
using pfn_destroy_command_queue = void (*)(command_queue*);
using pfn_init_swapchain = void (*)(swapchain*, bool resize);
using pfn_destroy_swapchain = void (*)(swapchain*, bool resize);
using pfn_barrier = void (*)(command_list*, uint32_t count, const resource* resources, const resource_usage* old_states,
                             const resource_usage* new_states);
using pfn_dispatch = bool (*)(command_list*, uint32_t x, uint32_t y, uint32_t z);  // true would skip the game's dispatch
using pfn_reset_command_list = void (*)(command_list*);
using pfn_execute_command_list = void (*)(command_queue*, command_list*);
using pfn_reshade_present = void (*)(effect_runtime*);
using pfn_reshade_open_overlay = bool (*)(effect_runtime*, bool open, input_source source);  // true blocks the change
using pfn_destroy_effect_runtime = void (*)(effect_runtime*);
using pfn_present = void (*)(command_queue*, swapchain*, const rect* source_rect, const rect* dest_rect,
                             uint32_t dirty_rect_count, const rect* dirty_rects);
using pfn_finish_present = void (*)(command_queue*, swapchain*);
using pfn_draw_overlay = void (*)(effect_runtime*);

// ---------------------------------------------------------------------------------------------
// Host exports (looked up by name on the host module)
// ---------------------------------------------------------------------------------------------

using PFN_ReShadeRegisterAddon = bool (*)(void* addon_module, uint32_t api_version);
using PFN_ReShadeUnregisterAddon = void (*)(void* addon_module);
using PFN_ReShadeRegisterEventForAddon = void (*)(void* addon_module, uint32_t event_id, void* callback);
using PFN_ReShadeUnregisterEventForAddon = void (*)(void* addon_module, uint32_t event_id, void* callback);
using PFN_ReShadeRegisterOverlayForAddon = void (*)(void* addon_module, const char* title, pfn_draw_overlay callback);
using PFN_ReShadeUnregisterOverlayForAddon = void (*)(void* addon_module, const char* title, pfn_draw_overlay callback);
using PFN_ReShadeGetImGuiFunctionTable = const void* (*)(uint32_t imgui_version);
using PFN_ReShadeLogMessage = void (*)(void* addon_module, int level, const char* message);

// Unscoped on purpose of use: a value converts by itself to the `int level` of
// `PFN_ReShadeLogMessage`. Severity falls as the number rises, so a filter that keeps warnings and
// worse tests `level <= log_warning`.
enum log_level : int { log_error = 1, log_warning = 2, log_info = 3, log_debug = 4 };

}  // namespace hostabi
