/*
 * Feeds each source through one helper whose linear search keeps the first position of a repeated
 * handle, so a hint also found among the process modules is tried once, at the front.
 */
#include "host/entry/host_candidates.h"

namespace qvn {

namespace {
bool AddCandidate(void* module, void** out, std::size_t* count) {
  // False means full and ends the caller's loop; nulls and duplicates return true.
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

}  // namespace qvn
