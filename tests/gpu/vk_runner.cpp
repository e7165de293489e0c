/*
 * Runs one compute kernel at a time on a CPU Vulkan device and hands its storage images back as
 * plain float vectors. A runner's State holds the device, queue, layouts, samplers and a pipeline
 * cache, and a PreparedState holds the images, buffers and command buffers of one Dispatch. Data
 * goes from four floats per texel through Pack into a staging buffer and an image, and after the
 * dispatch back through a readback buffer and Unpack. Setup, dispatch and copy-out are submitted
 * in that order, each waited for on the same fence. Both RunAll and the timed Prepared path are
 * built on PreparedState, which borrows State and so must be gone before the runner is destroyed.
 */
#include "tests/gpu/vk_runner.h"

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>

#include "tests/gpu/fp16.h"

namespace qvn::gputest {

namespace {

// Turns a failed Vulkan call into an exception whose text holds the call's name and the numeric
// VkResult. Any code other than VK_SUCCESS throws, including the positive ones such as
// VK_INCOMPLETE.
void Check(VkResult r, const char* what) {
  if (r != VK_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(r));
}

// Has no default case, so a compiler can warn when a new enumerator lacks a mapping. A new format
// also needs its cases in Pack and Unpack and the right size in TexelBytes.
VkFormat ToVk(TexelFormat f) {
  switch (f) {
    case TexelFormat::kRgba32Float: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TexelFormat::kRgba16Float: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TexelFormat::kRgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TexelFormat::kRgba8Snorm: return VK_FORMAT_R8G8B8A8_SNORM;
    case TexelFormat::kRg16Float: return VK_FORMAT_R16G16_SFLOAT;
    case TexelFormat::kR32Float: return VK_FORMAT_R32_SFLOAT;
    case TexelFormat::kRg32Float: return VK_FORMAT_R32G32_SFLOAT;
    case TexelFormat::kR16Float: return VK_FORMAT_R16_SFLOAT;
  }
  return VK_FORMAT_UNDEFINED;
}

uint32_t TexelBytes(TexelFormat f) {
  switch (f) {
    case TexelFormat::kRgba32Float: return 16;
    case TexelFormat::kRgba16Float: return 8;
    case TexelFormat::kRg16Float: return 4;
    case TexelFormat::kRg32Float: return 8;
    case TexelFormat::kR16Float: return 2;
    // The two four-channel 8-bit formats and kR32Float share this size; a new format that is not 4
    // bytes wide needs its own case.
    default: return 4;
  }
}

// Here count is a number of floats, four per texel whatever the format, so i / 4 is the texel and
// i % 4 the channel. Channels the format lacks are skipped, and out must hold count / 4 *
// TexelBytes(f) bytes.
void Pack(TexelFormat f, const float* in, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const float v = in[i];
    switch (f) {
      case TexelFormat::kRgba32Float: std::memcpy(out + 4 * i, &v, 4); break;
      case TexelFormat::kRgba16Float: {
        const uint16_t h = FloatToHalf(v);
        std::memcpy(out + 2 * i, &h, 2);
        break;
      }
      case TexelFormat::kRgba8Unorm: out[i] = UnormByte(v); break;
      case TexelFormat::kRgba8Snorm: out[i] = static_cast<uint8_t>(SnormByte(v)); break;
      case TexelFormat::kRg16Float:
        if (i % 4 < 2) {
          const uint16_t h = FloatToHalf(v);
          // Two stored channels per texel: float 5 is texel 1, channel 1, so it becomes half
          // number 1 * 2 + 1 = 3 and lands at byte 6.
          std::memcpy(out + 2 * (i / 4 * 2 + i % 4), &h, 2);
        }
        break;
      case TexelFormat::kR32Float:
        // With one 4-byte value for every four floats, the byte offset equals the float index:
        // texel 3 starts at float 12 and at byte 12.
        if (i % 4 == 0) std::memcpy(out + i, &v, 4);
        break;
      case TexelFormat::kRg32Float:
        if (i % 4 < 2) std::memcpy(out + 4 * (i / 4 * 2 + i % 4), &v, 4);
        break;
      case TexelFormat::kR16Float:
        if (i % 4 == 0) {
          const uint16_t h = FloatToHalf(v);
          std::memcpy(out + 2 * (i / 4), &h, 2);
        }
        break;
    }
  }
}

// The inverse of Pack, again giving four floats per texel. Channels the format does not store are
// filled as a Vulkan image read would fill them, 0 for green and blue and 1 for alpha, so a
// comparison over all four channels has defined values.
void Unpack(TexelFormat f, const uint8_t* in, size_t count, float* out) {
  for (size_t i = 0; i < count; ++i) {
    switch (f) {
      case TexelFormat::kRgba32Float: std::memcpy(&out[i], in + 4 * i, 4); break;
      case TexelFormat::kRgba16Float: {
        uint16_t h;
        std::memcpy(&h, in + 2 * i, 2);
        out[i] = HalfToFloat(h);
        break;
      }
      case TexelFormat::kRgba8Unorm: out[i] = in[i] / 255.0f; break;
      case TexelFormat::kRgba8Snorm: {
        const float v = static_cast<int8_t>(in[i]) / 127.0f;
        // The byte -128 would give about -1.008; the clamp makes it -1, the same value as -127, as
        // the SNORM rules require.
        out[i] = v < -1.0f ? -1.0f : v;
        break;
      }
      case TexelFormat::kRg16Float:
        if (i % 4 < 2) {
          uint16_t h;
          std::memcpy(&h, in + 2 * (i / 4 * 2 + i % 4), 2);
          out[i] = HalfToFloat(h);
        } else {
          out[i] = i % 4 == 2 ? 0.0f : 1.0f;
        }
        break;
      case TexelFormat::kR32Float:
        if (i % 4 == 0) {
          std::memcpy(&out[i], in + i, 4);
        } else {
          out[i] = i % 4 == 3 ? 1.0f : 0.0f;
        }
        break;
      case TexelFormat::kRg32Float:
        if (i % 4 < 2) {
          std::memcpy(&out[i], in + 4 * (i / 4 * 2 + i % 4), 4);
        } else {
          out[i] = i % 4 == 2 ? 0.0f : 1.0f;
        }
        break;
      case TexelFormat::kR16Float:
        if (i % 4 == 0) {
          uint16_t h;
          std::memcpy(&h, in + 2 * (i / 4), 2);
          out[i] = HalfToFloat(h);
        } else {
          out[i] = i % 4 == 3 ? 1.0f : 0.0f;
        }
        break;
    }
  }
}

// The descriptor set: t0..t2 sampled images at 0..2, the exposure buffer at 3, the destination at
// 4, further sampled images at 5..9 and 16..19, further storage images at 10..15, and the linear
// and point samplers (immutable) at 20 and 21.
constexpr uint32_t kBindingCount = 22;
// The one table of descriptor types: both the set layout in Create and the descriptor writes in
// PreparedState ask it, so the two cannot disagree. What falls through to the last line is binding
// 4 and bindings 10 to 15.
VkDescriptorType BindingType(uint32_t b) {
  if (b < 3 || (b >= 5 && b <= 9) || (b >= 16 && b <= 19)) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  if (b == 3) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  if (b >= 20) return VK_DESCRIPTOR_TYPE_SAMPLER;
  return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}
// The input index (0..11) of a sampled-image binding and the output index (0..6) of a storage one.
int InputOfBinding(uint32_t b) { return b < 3 ? int(b) : b <= 9 ? int(b) - 2 : int(b) - 8; }
// Binding 4 is output 0 and bindings 10 to 15 are outputs 1 to 6, for example 12 - 9 = 3. The
// result has meaning for storage-image bindings alone.
int OutputOfBinding(uint32_t b) { return b == 4 ? 0 : int(b) - 9; }

// Plain handles without a destructor: whoever calls MakeBuffer must pass the result to
// State::Free. The size is the requested one, which Write and Read use as the mapped range.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
};

// Owned in the same way as Buffer. The view covers the image's single mip level and layer.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
};

}  // namespace

// Has no destructor of its own; ~VulkanRunner tears it down, and Create's early failure paths
// destroy the instance by hand.
struct VulkanRunner::State {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkSampler samplers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};  // linear, point
  VkPhysicalDeviceMemoryProperties memory{};
  std::string name;
  double timestamp_period = 1.0;  // nanoseconds per timestamp tick
  // Pipelines by program, created once per runner.
  std::map<std::pair<const uint32_t*, std::string>, std::pair<VkShaderModule, VkPipeline>> pipelines;

  // Returns the cached pipeline or builds one on first use. The key compares the address of the
  // SPIR-V words, not their content, so that array must stay in place and unchanged while the
  // runner lives. Two entry points of one module get separate entries.
  VkPipeline PipelineFor(const Program& program) {
    const auto key = std::make_pair(program.words, std::string(program.entry));
    auto it = pipelines.find(key);
    if (it != pipelines.end()) return it->second.second;
    VkShaderModule module = VK_NULL_HANDLE;
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the code size in bytes although pCode points at 32-bit words.
    module_info.codeSize = program.size_bytes;
    module_info.pCode = program.words;
    Check(vkCreateShaderModule(device, &module_info, nullptr, &module), "vkCreateShaderModule");
    VkComputePipelineCreateInfo pipe{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipe.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipe.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipe.stage.module = module;
    pipe.stage.pName = program.entry;
    pipe.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipe, nullptr, &pipeline), "vkCreateComputePipelines");
    // The module is kept beside its pipeline so that the runner's destructor can release both.
    pipelines[key] = {module, pipeline};
    return pipeline;
  }

  // Picks the first memory type that the resource's bit mask allows and that has every requested
  // flag. Flags of 0 accept the first allowed type; if none fits, it throws.
  uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
      if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
    throw std::runtime_error("no memory type");
  }

  // Makes a buffer in host-visible, host-coherent memory, so Write and Read can map it directly
  // without flushing or invalidating ranges. The size must be above zero.
  Buffer MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    Buffer b;
    b.size = size;
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    Check(vkCreateBuffer(device, &info, nullptr, &b.buffer), "vkCreateBuffer");
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, b.buffer, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The driver may ask for more than the requested size because of alignment, so the allocation
    // follows the reported requirement.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex =
        MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkAllocateMemory(device, &alloc, nullptr, &b.memory), "vkAllocateMemory");
    Check(vkBindBufferMemory(device, b.buffer, b.memory, 0), "vkBindBufferMemory");
    return b;
  }
  // Skips null handles, so it also accepts a default-made buffer, and resets the struct so that a
  // second call does nothing. The device must have finished using it.
  void Free(Buffer& b) {
    if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
    if (b.memory) vkFreeMemory(device, b.memory, nullptr);
    b = {};
  }
  // Copies to the start of the buffer; size must not exceed b.size. Submit the commands that read
  // the data after this call.
  void Write(Buffer& b, const void* data, size_t size) {
    void* p = nullptr;
    Check(vkMapMemory(device, b.memory, 0, b.size, 0, &p), "vkMapMemory");
    std::memcpy(p, data, size);
    vkUnmapMemory(device, b.memory);
  }
  // Call it after the submission that fills the buffer has been waited for, as Submit does;
  // otherwise the bytes may still be the old ones.
  void Read(Buffer& b, void* data, size_t size) {
    void* p = nullptr;
    Check(vkMapMemory(device, b.memory, 0, b.size, 0, &p), "vkMapMemory");
    std::memcpy(data, p, size);
    vkUnmapMemory(device, b.memory);
  }

  // Makes a single-level 2D image with optimal tiling. Its texel layout is opaque to the host,
  // which is why data goes in and out through buffer copies, and its first use must be a
  // transition out of UNDEFINED.
  Image MakeImage(uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage) {
    Image im;
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {w, h, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Check(vkCreateImage(device, &info, nullptr, &im.image), "vkCreateImage");
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, im.image, &req);
    VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = req.size;
    // No property flags are asked for, since the host does not map image memory.
    alloc.memoryTypeIndex = MemoryType(req.memoryTypeBits, 0);
    Check(vkAllocateMemory(device, &alloc, nullptr, &im.memory), "vkAllocateMemory");
    Check(vkBindImageMemory(device, im.image, im.memory, 0), "vkBindImageMemory");
    VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    view.image = im.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Check(vkCreateImageView(device, &view, nullptr, &im.view), "vkCreateImageView");
    return im;
  }
  // Releases in the order view, image, memory, because the view refers to the image and the image
  // to its memory.
  void Free(Image& im) {
    if (im.view) vkDestroyImageView(device, im.view, nullptr);
    if (im.image) vkDestroyImage(device, im.image, nullptr);
    if (im.memory) vkFreeMemory(device, im.memory, nullptr);
    im = {};
  }
};

namespace {

// Records a layout change for the whole image. Both stage masks cover all commands, so callers
// choose just the layouts and access masks; src names the writes to make available and dst the
// accesses that wait for them.
void Barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
             VkAccessFlags dst) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = from;
  b.newLayout = to;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
}

// Everything one dispatch needs, created from a Dispatch and destroyed with it.
struct PreparedState {
  // Borrowed from the runner, not owned. The destructor still uses its device and command pool, so
  // the State must outlive this object.
  VulkanRunner::State* s = nullptr;
  static constexpr int kInputs = 12;  // bindings 0..2, 5..9, 16..19
  static constexpr int kOutputs = 7;  // bindings 4, 10..15
  Image inputs[kInputs];
  Buffer staging[kInputs];
  Image outputs[kOutputs];
  Buffer readbacks[kOutputs];
  TexelFormat out_formats[kOutputs]{};
  // Outputs in use, from 1 to 7: the main destination plus the dispatch's further ones. The
  // remaining images exist just to fill their bindings.
  int output_count = 1;
  Buffer exposure;
  VkShaderModule module = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkCommandBuffer setup = VK_NULL_HANDLE;
  VkCommandBuffer dispatch = VK_NULL_HANDLE;
  VkCommandBuffer copyout = VK_NULL_HANDLE;
  // One fence serves all submissions, which works because Submit waits for each before it returns.
  VkFence fence = VK_NULL_HANDLE;
  VkQueryPool queries = VK_NULL_HANDLE;
  // Floats in one used output, four per texel; the used outputs share one extent.
  size_t out_count = 0;

  // Submits one command buffer and blocks until it is done. The fence is reset first because it
  // stays signalled after the previous wait, and a submission needs it unsignalled.
  void Submit(VkCommandBuffer cmd) {
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    Check(vkResetFences(s->device, 1, &fence), "vkResetFences");
    Check(vkQueueSubmit(s->queue, 1, &submit, fence), "vkQueueSubmit");
    Check(vkWaitForFences(s->device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
  }

  // Returns a command buffer in the recording state; the caller ends it. No one-time flag is set,
  // so the recorded dispatch may be submitted again and again.
  VkCommandBuffer Begin() {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = s->pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd;
    Check(vkAllocateCommandBuffers(s->device, &alloc, &cmd), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    Check(vkBeginCommandBuffer(cmd, &begin), "vkBeginCommandBuffer");
    return cmd;
  }

  // Records all three command buffers but submits just the setup, so the images are filled when it
  // returns and the kernel has not run yet. Texels, exposure bytes and push constants are copied
  // or recorded here, so the Dispatch itself is not needed afterwards.
  PreparedState(VulkanRunner::State* state, const Dispatch& d) : s(state) {
    // Stands in for an input left null, so that each sampled-image binding has a view. A read
    // gives 0 for colour and 1 for alpha.
    static const Texture kDummy{1, 1, TexelFormat::kRgba32Float, {0, 0, 0, 1}};
    VkFenceCreateInfo fence_info{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    Check(vkCreateFence(s->device, &fence_info, nullptr, &fence), "vkCreateFence");

    setup = Begin();
    for (int i = 0; i < kInputs; ++i) {
      // Inputs 0 to 2 come from the first array and 3 to 11 from the second at i - 3, so input 8
      // is more_inputs[5], seen at binding 16.
      const Texture* given = i < 3 ? d.inputs[i] : d.more_inputs[i - 3];
      const Texture& t = given ? *given : kDummy;
      const size_t count = size_t(t.width) * t.height * 4;
      // Pack reads count floats without a bound of its own, so a vector of the wrong length has to
      // be refused here.
      if (t.texels.size() != count) throw std::runtime_error("texture size");
      inputs[i] = s->MakeImage(t.width, t.height, ToVk(t.format),
                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
      // A 13 x 11 kRgba16Float texture has 572 floats, so 143 texels and 143 * 8 = 1144 bytes.
      const size_t bytes = count / 4 * TexelBytes(t.format);
      staging[i] = s->MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
      std::vector<uint8_t> packed(bytes);
      Pack(t.format, t.texels.data(), count, packed.data());
      s->Write(staging[i], packed.data(), bytes);
      // UNDEFINED lets the driver drop the old content, which is fine as the copy below writes the
      // whole image.
      Barrier(setup, inputs[i].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
              VK_ACCESS_TRANSFER_WRITE_BIT);
      // The zeroed row length and image height mean tightly packed rows, which is how Pack lays
      // them out.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {t.width, t.height, 1};
      vkCmdCopyBufferToImage(setup, staging[i].buffer, inputs[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &region);
      Barrier(setup, inputs[i].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    }
    std::vector<uint8_t> exposure_bytes = d.exposure;
    // The exposure binding has a fixed range of 256 bytes: shorter data is padded with zeros and
    // longer data is cut.
    exposure_bytes.resize(256, 0);
    exposure = s->MakeBuffer(256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    s->Write(exposure, exposure_bytes.data(), 256);

    if (d.more_outputs > 6) throw std::runtime_error("more outputs than bindings");
    output_count = 1 + int(d.more_outputs);
    out_count = size_t(d.out_width) * d.out_height * 4;
    VkBufferImageCopy out_region{};
    out_region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    out_region.imageExtent = {d.out_width, d.out_height, 1};
    for (int o = 0; o < kOutputs; ++o) {
      // Unused bindings get a 1 x 1 image of the destination's format.
      const bool used = o < output_count;
      // Read for unused outputs as well, so each entry must be a format that ToVk maps and the
      // device accepts for storage images.
      out_formats[o] = o == 0 ? d.out_format : d.more_output_formats[o - 1];
      const uint32_t w = used ? d.out_width : 1, h = used ? d.out_height : 1;
      const size_t count = size_t(w) * h * 4;
      outputs[o] = s->MakeImage(w, h, ToVk(out_formats[o]),
                                VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
      const size_t out_bytes = count / 4 * TexelBytes(out_formats[o]);
      // The buffer first carries the fill value into the image and later receives the result,
      // hence both transfer usages.
      readbacks[o] = s->MakeBuffer(out_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
      // Gives texels the kernel does not write a known value, so a test can tell them from written
      // ones instead of reading undefined memory.
      std::vector<float> fill(count, 0.25f);
      std::vector<uint8_t> packed(out_bytes);
      Pack(out_formats[o], fill.data(), count, packed.data());
      s->Write(readbacks[o], packed.data(), out_bytes);
      Barrier(setup, outputs[o].image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
              VK_ACCESS_TRANSFER_WRITE_BIT);
      VkBufferImageCopy region = out_region;
      region.imageExtent = {w, h, 1};
      vkCmdCopyBufferToImage(setup, readbacks[o].buffer, outputs[o].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &region);
      // Storage images are accessed in the GENERAL layout, and the descriptors below name that
      // same layout.
      Barrier(setup, outputs[o].image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
              VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    }
    Check(vkEndCommandBuffer(setup), "vkEndCommandBuffer");

    // Borrowed from the runner's cache, so the destructor here leaves it alone.
    pipeline = s->PipelineFor(d.program);

    // The counts 12 + 1 + 7 + 2 add up to the 22 bindings. The samplers must be counted although
    // they are immutable and not written.
    VkDescriptorPoolSize sizes[4] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, kInputs},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kOutputs},
                                     {VK_DESCRIPTOR_TYPE_SAMPLER, 2}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 4;
    pool_info.pPoolSizes = sizes;
    Check(vkCreateDescriptorPool(s->device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_info.descriptorPool = pool;
    set_info.descriptorSetCount = 1;
    set_info.pSetLayouts = &s->set_layout;
    Check(vkAllocateDescriptorSets(s->device, &set_info, &set), "vkAllocateDescriptorSets");
    // The writes below point into this array and into buffer_info, so both must stay alive until
    // vkUpdateDescriptorSets returns.
    VkDescriptorImageInfo images[kBindingCount] = {};
    VkDescriptorBufferInfo buffer_info{exposure.buffer, 0, 256};
    VkWriteDescriptorSet writes[kBindingCount] = {};
    uint32_t write_count = 0;
    for (uint32_t b = 0; b < kBindingCount; ++b) {
      if (BindingType(b) == VK_DESCRIPTOR_TYPE_SAMPLER) continue;  // immutable
      // The bindings to write are 0 to 19 without a gap, because the samplers come last, so the
      // count ends at 20. A sampler in the middle would leave a zeroed entry in the range.
      write_count = b + 1;
      writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[b].dstSet = set;
      writes[b].dstBinding = b;
      writes[b].descriptorCount = 1;
      writes[b].descriptorType = BindingType(b);
      if (b == 3) {
        writes[b].pBufferInfo = &buffer_info;
        continue;
      }
      if (BindingType(b) == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE) {
        images[b] = {VK_NULL_HANDLE, inputs[InputOfBinding(b)].view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      } else {
        images[b] = {VK_NULL_HANDLE, outputs[OutputOfBinding(b)].view, VK_IMAGE_LAYOUT_GENERAL};
      }
      writes[b].pImageInfo = &images[b];
    }
    // Must come before the set is bound below: updating a set after it was recorded would
    // invalidate that command buffer.
    vkUpdateDescriptorSets(s->device, write_count, writes, 0, nullptr);

    VkQueryPoolCreateInfo query_info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    query_info.queryCount = 2;
    Check(vkCreateQueryPool(s->device, &query_info, nullptr, &queries), "vkCreateQueryPool");

    dispatch = Begin();
    // A timestamp query has to be reset before it is written again. With the reset inside the
    // command buffer, each new submission starts with fresh queries.
    vkCmdResetQueryPool(dispatch, queries, 0, 2);
    vkCmdWriteTimestamp(dispatch, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, queries, 0);
    vkCmdBindPipeline(dispatch, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    vkCmdBindDescriptorSets(dispatch, VK_PIPELINE_BIND_POINT_COMPUTE, s->pipeline_layout, 0, 1, &set, 0, nullptr);
    // Vulkan does not allow a push of size zero, so a program without constants skips the call.
    // The size must fit the 128-byte range of the pipeline layout.
    if (d.push_size) {
      vkCmdPushConstants(dispatch, s->pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, d.push_size, d.push_constants);
    }
    vkCmdDispatch(dispatch, d.groups_x, d.groups_y, 1);
    vkCmdWriteTimestamp(dispatch, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, queries, 1);
    Check(vkEndCommandBuffer(dispatch), "vkEndCommandBuffer");

    copyout = Begin();
    // Copies just the outputs in use; out_region has their full extent and would not fit the 1 x 1
    // images.
    for (int o = 0; o < output_count; ++o) {
      // Makes the kernel's writes visible to the copy, which could otherwise read stale texels.
      Barrier(copyout, outputs[o].image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
      vkCmdCopyImageToBuffer(copyout, outputs[o].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readbacks[o].buffer, 1,
                             &out_region);
      // Returns the image to the layout named in its descriptor, so the dispatch can be submitted
      // again after a readback.
      Barrier(copyout, outputs[o].image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
              VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_WRITE_BIT);
    }
    Check(vkEndCommandBuffer(copyout), "vkEndCommandBuffer");

    // Waits for the uploads, so the staging and readback buffers are free again before a dispatch
    // or copy-out follows.
    Submit(setup);
  }

  // Call it after the dispatch was submitted; before that the outputs still hold the fill value.
  // The result has one vector per used output, in binding order with binding 4 first, each widened
  // to four floats per texel.
  std::vector<std::vector<float>> ReadOutputs() {
    Submit(copyout);
    std::vector<std::vector<float>> all;
    for (int o = 0; o < output_count; ++o) {
      std::vector<uint8_t> bytes(out_count / 4 * TexelBytes(out_formats[o]));
      s->Read(readbacks[o], bytes.data(), bytes.size());
      std::vector<float> out(out_count);
      Unpack(out_formats[o], bytes.data(), out_count, out.data());
      all.push_back(std::move(out));
    }
    return all;
  }

  // Waits for the device first, since nothing may be destroyed while in use. The descriptor set
  // has no call of its own, as it goes with its pool.
  ~PreparedState() {
    vkDeviceWaitIdle(s->device);
    VkCommandBuffer cmds[3] = {setup, dispatch, copyout};
    for (VkCommandBuffer c : cmds)
      if (c) vkFreeCommandBuffers(s->device, s->pool, 1, &c);
    if (pool) vkDestroyDescriptorPool(s->device, pool, nullptr);
    if (fence) vkDestroyFence(s->device, fence, nullptr);
    if (queries) vkDestroyQueryPool(s->device, queries, nullptr);
    for (int i = 0; i < kInputs; ++i) {
      s->Free(inputs[i]);
      s->Free(staging[i]);
    }
    for (int o = 0; o < kOutputs; ++o) {
      s->Free(outputs[o]);
      s->Free(readbacks[o]);
    }
    s->Free(exposure);
  }
};

}  // namespace

// Returns null, with a reason if why is given, when the instance, a CPU device or the logical
// device is missing. Failures after that point throw through Check instead.
std::unique_ptr<VulkanRunner> VulkanRunner::Create(std::string* why) {
  auto s = std::make_unique<State>();
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  if (vkCreateInstance(&info, nullptr, &s->instance) != VK_SUCCESS) {
    if (why) *why = "vkCreateInstance failed";
    return nullptr;
  }
  uint32_t count = 0;
  // Called twice, as Vulkan's enumeration functions expect: first for the count, then to fill a
  // vector of that size.
  vkEnumeratePhysicalDevices(s->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(s->instance, &count, devices.data());
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(d, &p);
    // Takes the first device of type CPU. A machine that offers just a hardware GPU therefore gets
    // null and a reason.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
      s->physical = d;
      s->name = p.deviceName;
      break;
    }
  }
  if (!s->physical) {
    if (why) *why = "no CPU Vulkan device";
    vkDestroyInstance(s->instance, nullptr);
    return nullptr;
  }
  vkGetPhysicalDeviceMemoryProperties(s->physical, &s->memory);
  {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(s->physical, &p);
    s->timestamp_period = p.limits.timestampPeriod;
  }
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(s->physical, &families, nullptr);
  std::vector<VkQueueFamilyProperties> props(families);
  vkGetPhysicalDeviceQueueFamilyProperties(s->physical, &families, props.data());
  // The first family with compute support is enough, as compute queues also accept the transfer
  // commands used for uploads and readbacks.
  for (uint32_t i = 0; i < families; ++i)
    if (props[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      s->queue_family = i;
      break;
    }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = s->queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo dev{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dev.queueCreateInfoCount = 1;
  dev.pQueueCreateInfos = &queue;
  if (vkCreateDevice(s->physical, &dev, nullptr, &s->device) != VK_SUCCESS) {
    if (why) *why = "vkCreateDevice failed";
    vkDestroyInstance(s->instance, nullptr);
    return nullptr;
  }
  vkGetDeviceQueue(s->device, s->queue_family, 0, &s->queue);
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Command buffers from this pool can be submitted just to queues of the same family, so it has
  // to match the queue created above.
  pool.queueFamilyIndex = s->queue_family;
  Check(vkCreateCommandPool(s->device, &pool, nullptr, &s->pool), "vkCreateCommandPool");
  // The module's static samplers: s0 linear, s1 point; both clamp on U, V, W, LOD up to FLT_MAX.
  for (int i = 0; i < 2; ++i) {
    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = i == 0 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    sampler.mipmapMode = i == 0 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.maxLod = VK_LOD_CLAMP_NONE;
    Check(vkCreateSampler(s->device, &sampler, nullptr, &s->samplers[i]), "vkCreateSampler");
  }
  VkDescriptorSetLayoutBinding bindings[kBindingCount] = {};
  for (uint32_t i = 0; i < kBindingCount; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    bindings[i].descriptorType = BindingType(i);
    // Binding 20 gets the linear sampler and 21 the point one. They are built into the layout, so
    // they must exist before it and outlive its use.
    if (i >= 20) bindings[i].pImmutableSamplers = &s->samplers[i - 20];
  }
  VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  layout.bindingCount = kBindingCount;
  layout.pBindings = bindings;
  Check(vkCreateDescriptorSetLayout(s->device, &layout, nullptr, &s->set_layout), "vkCreateDescriptorSetLayout");
  // 128 bytes is the smallest push-constant limit Vulkan guarantees, so the range is valid on
  // every conforming device.
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 128};
  VkPipelineLayoutCreateInfo pl{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &s->set_layout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &range;
  Check(vkCreatePipelineLayout(s->device, &pl, nullptr, &s->pipeline_layout), "vkCreatePipelineLayout");
  return std::unique_ptr<VulkanRunner>(new VulkanRunner(std::move(s)));
}

VulkanRunner::VulkanRunner(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Destroys the objects made from the device before the device, and the device before the instance.
// Each Prepared must already be gone, because its destructor still calls into this device.
VulkanRunner::~VulkanRunner() {
  State* s = state_.get();
  vkDeviceWaitIdle(s->device);
  for (auto& entry : s->pipelines) {
    vkDestroyPipeline(s->device, entry.second.second, nullptr);
    vkDestroyShaderModule(s->device, entry.second.first, nullptr);
  }
  vkDestroyPipelineLayout(s->device, s->pipeline_layout, nullptr);
  vkDestroyDescriptorSetLayout(s->device, s->set_layout, nullptr);
  for (VkSampler sampler : s->samplers) vkDestroySampler(s->device, sampler, nullptr);
  vkDestroyCommandPool(s->device, s->pool, nullptr);
  vkDestroyDevice(s->device, nullptr);
  vkDestroyInstance(s->instance, nullptr);
}

const std::string& VulkanRunner::device_name() const { return state_->name; }

// Has at least one vector to return, since the main destination is always counted as an output.
std::vector<float> VulkanRunner::Run(const Dispatch& d) { return RunAll(d).front(); }

// Does one full round: upload, dispatch, readback. Images and buffers are made and destroyed in
// each call, while the pipeline stays cached in the runner.
std::vector<std::vector<float>> VulkanRunner::RunAll(const Dispatch& d) {
  PreparedState p(state_.get(), d);
  p.Submit(p.dispatch);
  return p.ReadOutputs();
}

// Wraps PreparedState, which is local to this source file, so the Vulkan types stay behind the
// impl pointer.
struct VulkanRunner::Prepared::Impl {
  PreparedState state;
  Impl(VulkanRunner::State* s, const Dispatch& d) : state(s, d) {}
};

// Defaulted here, where Impl is a complete type, because the owning pointer needs that to delete
// it.
VulkanRunner::Prepared::~Prepared() = default;

// Runs the prepared dispatch once more and returns its device time in seconds. Upload, readback
// and the host's wait on the fence are not part of the figure.
double VulkanRunner::Prepared::Submit() {
  PreparedState& p = impl->state;
  p.Submit(p.dispatch);
  uint64_t stamps[2] = {};
  Check(vkGetQueryPoolResults(p.s->device, p.queries, 0, 2, sizeof(stamps), stamps, sizeof(uint64_t),
                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
        "vkGetQueryPoolResults");
  // The period is in nanoseconds per tick: 2,000,000 ticks at 1.0 give 2,000,000 * 1e-9 = 0.002
  // seconds.
  return double(stamps[1] - stamps[0]) * p.s->timestamp_period * 1e-9;
}

// Does the upload and recording up front, so that repeated Submit calls cost just the dispatch.
// The result keeps a plain pointer to this runner's State and must be destroyed before the runner.
std::unique_ptr<VulkanRunner::Prepared> VulkanRunner::Prepare(const Dispatch& d) {
  auto p = std::make_unique<Prepared>();
  p->impl = std::make_unique<Prepared::Impl>(state_.get(), d);
  return p;
}

}  // namespace qvn::gputest
