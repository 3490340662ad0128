// Substitute for the Windows Devices services (filled in as the components need them).
#pragma once

#include "platform/Types.h"
