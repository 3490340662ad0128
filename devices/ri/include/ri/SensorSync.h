// Before a window capture the older video sensors line the bridge up with the image sensor's
// frame signal.
#pragma once

#include "access/IUsbDevice.h"
#include "ci/IVideoChip.h"

namespace ri {

// Data bus on, then {F4}: 0, the bus's or the channel's code, -12 without the echo, else the
// firmware's status. With skipWhenContinuous a chip that streams on its own needs nothing.
int SynchronizeVsync(IUsbDevice& usb, IVideoChip& chip, bool skipWhenContinuous);

}  // namespace ri
