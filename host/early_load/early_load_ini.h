// The host's ReShade.ini early-load entry.
#pragma once

namespace qvn {

// 1 configured (the entry names this module), 0 not configured, 2 ReShade.ini missing,
// -1 malformed, -2 duplicate sections or keys, -3 unreadable.
int ReadEarlyLoadStatus();

}  // namespace qvn
