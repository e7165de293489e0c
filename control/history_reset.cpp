/*
 * Holds the one shared generation counter, which starts at zero.
 */
#include "control/history_reset.h"

namespace qvn {

std::atomic<uint32_t> HistoryResetGeneration{0};

}  // namespace qvn
