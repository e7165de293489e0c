/*
 * Defines the two shared records zeroed and stores an evaluate's five contract words one after
 * another. A reader running alongside can therefore see new sizes next to the previous quality.
 */
#include "control/present_owner.h"

namespace qvn {

PresentOwnerSnapshot PresentOwnerRecord{};
NativeDlssContractRecord LastNativeDlssContract{};

void PublishLastNativeDlssContract(uint32_t render_width, uint32_t render_height, uint32_t output_width,
                                   uint32_t output_height, uint32_t quality) {
  LastNativeDlssContract.render_width.exchange(render_width);
  LastNativeDlssContract.render_height.exchange(render_height);
  LastNativeDlssContract.output_width.exchange(output_width);
  LastNativeDlssContract.output_height.exchange(output_height);
  LastNativeDlssContract.quality.exchange(quality);
}

}  // namespace qvn
