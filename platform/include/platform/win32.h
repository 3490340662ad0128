// The one header through which product code reaches the Windows API. On Windows this would
// include the SDK headers; here it declares our substitute, with the Windows names and types.
#pragma once

#include "platform/Types.h"
#include "platform/Errors.h"
#include "platform/Handles.h"
#include "platform/Time.h"
#include "platform/DebugOutput.h"
#include "platform/Process.h"
#include "platform/Gdi.h"
#include "platform/Sync.h"
#include "platform/Fls.h"
#include "platform/Registry.h"
#include "platform/Files.h"
#include "platform/Volumes.h"
#include "platform/Devices.h"
#include "platform/WinSCard.h"
#include "platform/SetupApi.h"
#include "platform/Host.h"
#include "platform/Modules.h"
#include "platform/Hid.h"
#include "platform/WinUser.h"
