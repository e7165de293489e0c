#include "control/present_owner.h"

namespace qvn {

PresentOwnerSnapshot PresentOwnerRecord{};
NativeDlssContractRecord LastNativeDlssContract{};

}  // namespace qvn
