// The Windows resource describer of the geometry checks: ID3D12Resource::GetDesc, guarded.
#include <windows.h>
// The RPC headers first: d3d12.h asks for a newer rpcndr.h than mingw's only when it includes it
// first, and uses nothing of the newer version.
#include <rpc.h>
#include <rpcndr.h>
#include <d3d12.h>

#include "ngx/geometry/dimension_aliases.h"
#include "platform/seh/seh_support.h"

namespace qvn {

namespace {

bool DescribeD3D12Resource(ID3D12Resource* resource, ResourceShape* shape) {
  D3D12_RESOURCE_DESC desc{};
  if (resource == nullptr || !GuardedInvoke([&] { resource->GetDesc(&desc); })) return false;
  shape->texture2d = desc.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  shape->width = desc.Width;
  shape->height = desc.Height;
  shape->array_size = desc.DepthOrArraySize;
  shape->mip_levels = desc.MipLevels;
  shape->sample_count = desc.SampleDesc.Count;
  shape->format = static_cast<uint32_t>(desc.Format);
  shape->denies_shader_resource = (desc.Flags & D3D12_RESOURCE_FLAG_DENY_SHADER_RESOURCE) != 0;
  shape->allows_unordered_access = (desc.Flags & D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS) != 0;
  return true;
}

// Installed when the module's static objects are constructed: a plain store.
struct InstallDescriber {
  InstallDescriber() { ResourceDescriber.store(&DescribeD3D12Resource); }
} install_describer;

}  // namespace

}  // namespace qvn
