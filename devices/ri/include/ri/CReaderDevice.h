// The older reader family as the library entry sees it: a factory of reader objects. Until the
// family's transport and components exist, its reader cannot be opened: its transport refuses
// every device, so the library treats such a reader as absent.
#pragma once

#include <memory>

#include "ci/IReaderDevice.h"

namespace ri {

// Only allocates and constructs; no device traffic.
std::shared_ptr<IReaderDevice> CreateReaderDevice();

}  // namespace ri
