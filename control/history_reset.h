// The history-reset generation: raised when the game's Frame Generation options change and when
// Frame Generation Off reaches its final Present; a native record that sees a value other than the
// one it saw last resets its neural history once.
#pragma once

#include <atomic>
#include <cstdint>

namespace qvn {

extern std::atomic<uint32_t> HistoryResetGeneration;

}  // namespace qvn
