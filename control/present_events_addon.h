// The add-on's installation of the present events' platform, the neural frame's Present guide
// snapshot and the Present observation's display epoch (in the add-on only; called at start-up).
#pragma once

namespace qvn {

void InstallPresentEventsPlatform();

}  // namespace qvn
