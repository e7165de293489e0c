#include "host/early_load/early_load_ini.h"

namespace qvn {

// The entry is not read yet: the module is treated as loaded normally.
int ReadEarlyLoadStatus() { return 0; }

}  // namespace qvn
