// Substitute for the Windows Sync services (filled in as the components need them).
#pragma once

#include "platform/Types.h"
