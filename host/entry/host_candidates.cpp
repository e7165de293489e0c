#include "host/entry/host_candidates.h"

namespace qvn {

namespace {
bool AddCandidate(void* module, void** out, std::size_t* count) {
  if (*count >= kMaxHostCandidates) return false;
  if (module == nullptr) return true;
  for (std::size_t i = 0; i < *count; ++i) {
    if (out[i] == module) return true;
  }
  out[(*count)++] = module;
  return true;
}
}  // namespace

std::size_t BuildHostCandidateList(void* hint_module, void* named_host_module, void* const* process_modules,
                                   std::size_t process_module_count, void** out) {
  std::size_t count = 0;
  AddCandidate(hint_module, out, &count);
  AddCandidate(named_host_module, out, &count);
  for (std::size_t i = 0; i < process_module_count && process_modules != nullptr; ++i) {
    if (!AddCandidate(process_modules[i], out, &count)) break;
  }
  return count;
}

const char* GetDeviceApiName(uint32_t api) {
  switch (api) {
    case 0x9000: return "D3D9";
    case 0xA000: return "D3D10";
    case 0xB000: return "D3D11";
    case 0xC000: return "D3D12";
    case 0x10000: return "OpenGL";
    case 0x20000: return "Vulkan";
    default: return "Unknown";
  }
}

}  // namespace qvn
