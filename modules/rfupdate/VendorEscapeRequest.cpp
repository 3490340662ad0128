// Writer of the vendor escape request.
#include "rfupdate/VendorEscapeRequest.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace rfupdate {

// Builds the request as one byte block: a fixed head with signature, command and data length, then
// the data. Data beyond kMaxEscapeData throws before anything is built.
std::vector<std::uint8_t> makeVendorEscapeRequest(VendorCommand command,
                                                  const std::vector<std::uint8_t>& data) {
    if (data.size() > kMaxEscapeData)
        throw std::length_error("vendor escape data longer than 255 bytes");
    VendorEscapeRequest head{};
    std::memcpy(head.signature, kVendorSignature.data(), kVendorSignature.size());
    head.command = static_cast<std::uint8_t>(command);
    // The check above lets the length fit its one byte; a 4-byte serial gives 4 here.
    head.dataLength = static_cast<std::uint8_t>(data.size());
    std::vector<std::uint8_t> bytes(sizeof head + data.size());
    std::memcpy(bytes.data(), &head, sizeof head);
    std::copy(data.begin(), data.end(), bytes.begin() + sizeof head);
    return bytes;
}

}  // namespace rfupdate
