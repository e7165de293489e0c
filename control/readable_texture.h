// The shape tests of a Direct3D 12 texture that the routes hand to their own GPU work: a
// single-slice, single-mip, single-sample Texture2D that shader reads can see, at least (or
// exactly) a given size, optionally with unordered access. Platform-neutral over the resource
// describer of the geometry checks (ngx/geometry/dimension_aliases.h), which the Windows side
// installs; without a describer nothing passes.
#pragma once

#include <cstdint>

#include "platform/ngx_abi.h"

namespace qvn {

// False for a null resource or a zero minimum; a width that does not fit 32 bits counts as 0.
bool IsReadableTexture2D(ID3D12Resource* resource, uint32_t min_width, uint32_t min_height, bool need_uav);
// The same with width and height exactly equal to the given size.
bool IsReadableTexture2DExact(ID3D12Resource* resource, uint32_t width, uint32_t height, bool need_uav);

}  // namespace qvn
