// Substitute for the Windows WinSCard services (filled in as the components need them).
#pragma once

#include "platform/Types.h"
