// One exchange on the older reader's command channel, with the echo and status rules every
// component applies.
#pragma once

#include <cstdint>

class IUsbDevice;

namespace ri {

// Sends command and reads replyLength bytes into reply. The transport's result when the
// exchange failed (-2, -4); -12 when reply[0] does not repeat the command code; otherwise the
// firmware's status, reply[1] (0 done), or 0 for a one-byte reply. A null usb gives -2.
int Exchange(IUsbDevice* usb, const std::uint8_t* command, unsigned commandLength,
             std::uint8_t* reply, unsigned replyLength);

}  // namespace ri
