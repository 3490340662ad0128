// USB identifiers of the maker, shared by the reader device library and the firmware updater.
#pragma once

#include <cstdint>

namespace devices::access {

// The maker's USB vendor id: readers under it report their own product id; boot loaders and
// bridge boot records carry it.
inline constexpr std::uint16_t kMakerVendorId = 0x3A8D;

}  // namespace devices::access
