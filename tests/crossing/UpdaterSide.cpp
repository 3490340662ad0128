// Encodes requests with the updater's own writer.
#include "UpdaterSide.h"

#include "rfupdate/VendorEscapeRequest.h"

std::vector<std::uint8_t> updaterEscapeRequest(std::uint8_t command,
                                               const std::vector<std::uint8_t>& data) {
    return rfupdate::makeVendorEscapeRequest(static_cast<rfupdate::VendorCommand>(command), data);
}
