// Command channel exchanges of the older reader's components.
#include "ri/CommandChannel.h"

#include "access/IUsbDevice.h"
#include "ri/CUsbDevice.h"

namespace ri {

int Exchange(IUsbDevice* usb, const std::uint8_t* command, unsigned commandLength,
             std::uint8_t* reply, unsigned replyLength) {
    if (usb == nullptr || command == nullptr || commandLength == 0)
        return kBadArgument;
    if (const int r =
            usb->Command(command, static_cast<std::int32_t>(commandLength), reply, replyLength);
        r != 0)
        return r;
    // Without a reply there is no echo to compare and no status to read.
    if (replyLength == 0)
        return kOk;
    if (reply[0] != command[0])
        return kNoEcho;
    // The second byte becomes the result as it stands; a one-byte reply holds just the echo and
    // counts as kOk.
    return replyLength > 1 ? reply[1] : kOk;
}

}  // namespace ri
