// Substitute for the Windows Registry services (filled in as the components need them).
#pragma once

#include "platform/Types.h"
