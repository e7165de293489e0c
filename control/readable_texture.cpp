/*
 * Answers both size questions from one description of the resource: a shared helper refuses
 * unsuitable shapes and yields the size, then each test compares it as a minimum or an exact
 * match.
 */
#include "control/readable_texture.h"

#include "ngx/geometry/dimension_aliases.h"

namespace qvn {

namespace {

// Writes the sizes only when it returns true. A width above 0xFFFFFFFF becomes 0, which fails both
// callers because they have already refused a zero size.
bool Describe(ID3D12Resource* resource, bool need_uav, uint32_t* width, uint32_t* height) {
  const DescribeResourceFn describe = ResourceDescriber.load();
  ResourceShape shape{};
  if (resource == nullptr || describe == nullptr || !describe(resource, &shape)) return false;
  if (!shape.texture2d || shape.array_size != 1 || shape.mip_levels != 1 || shape.sample_count != 1) return false;
  if (shape.denies_shader_resource || (need_uav && !shape.allows_unordered_access)) return false;
  *width = shape.width > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(shape.width);
  *height = shape.height;
  return true;
}

}  // namespace

bool IsReadableTexture2D(ID3D12Resource* resource, uint32_t min_width, uint32_t min_height, bool need_uav) {
  uint32_t width = 0, height = 0;
  if (min_width == 0 || min_height == 0 || !Describe(resource, need_uav, &width, &height)) return false;
  return width >= min_width && height >= min_height;
}

bool IsReadableTexture2DExact(ID3D12Resource* resource, uint32_t width, uint32_t height, bool need_uav) {
  uint32_t w = 0, h = 0;
  if (width == 0 || height == 0 || !Describe(resource, need_uav, &w, &h)) return false;
  return w == width && h == height;
}

}  // namespace qvn
