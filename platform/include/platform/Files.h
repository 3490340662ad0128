// Substitute for the Windows Files services (filled in as the components need them).
#pragma once

#include "platform/Types.h"
