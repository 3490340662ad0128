// What the file layer needs of the device layer.
#pragma once

#include "platform/Types.h"

namespace platform::devices::detail {

// CreateFile on a device path ("\\.\..." or "\\?\..."): opens the endpoint registered there.
HANDLE openDevice(LPCWSTR path, DWORD desiredAccess, DWORD shareMode, DWORD flags);

}  // namespace platform::devices::detail
