// Arming of interception: once per process, never under the loader lock.
#pragma once

namespace qvn {

// Arms interception for this process; every call after the first returns at once.
void ArmStandaloneProvider();

// Pins this module for the life of the process; true once pinned. A failure leaves it unpinned
// so that a later call tries again.
bool PinAddonModule();

}  // namespace qvn
