/*
 * Enables the video chip's data bus, then sends the one-byte command 0xF4 and returns the second
 * reply byte, with failures handed back early.
 */
#include "ri/SensorSync.h"

#include <cstdint>

namespace ri {

int SynchronizeVsync(IUsbDevice& usb, IVideoChip& chip, bool skipWhenContinuous) {
    if (skipWhenContinuous && chip.IsContinuousOutput())
        return 0;
    if (const int r = chip.EnableDataBus(true, 0); r != 0)
        return r;
    std::uint8_t buffer[2] = {0xF4, 0};
    if (const int r = usb.Command(buffer, 1, buffer, 2); r != 0)
        return r;
    if (buffer[0] != 0xF4)
        return -12;
    return buffer[1];
}

}  // namespace ri
