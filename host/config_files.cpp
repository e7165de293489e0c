// The configuration files beside the module: migration of a legacy file, the start-up load and
// the atomic save. Parsing and text writing are platform-neutral (host/config/).
#include <windows.h>

#include "host/config/configuration.h"

namespace qvn {

void MigrateLegacyConfiguration() {}

void LoadConfiguration() {}

bool SaveConfiguration() { return false; }

}  // namespace qvn
