// The list of modules tried, in order, as the host when registering the add-on.
// Platform-neutral: module handles are opaque pointer values here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvn {

constexpr std::size_t kMaxHostCandidates = 1024;

// Fills `out` (capacity kMaxHostCandidates) without duplicates and without null handles, in this
// order: the hint module, the module named like the host, then the process modules in the order
// given. Returns the number of candidates.
std::size_t BuildHostCandidateList(void* hint_module, void* named_host_module, void* const* process_modules,
                                   std::size_t process_module_count, void** out);

}  // namespace qvn
