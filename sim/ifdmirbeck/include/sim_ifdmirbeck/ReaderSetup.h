// The reader a pcsc-lite reader.conf entry asks for, read from its DEVICENAME.
#pragma once

#include <sim_mirbeckhost/MirbeckReaderHost.h>

#include <optional>
#include <string>

namespace sim::ifdmirbeck {

// pcscd takes a DEVICENAME without a colon for a device file and refuses the entry when no
// such file exists; the prefix keeps it away from that check.
inline constexpr const char* kDeviceNamePrefix = "mirbeck:";

struct ReaderSetup {
    sim::mirbeckhost::HostOptions host;
    // An ISO/IEC 14443-4 card in the field from the start, answering SELECT with 90 00. On
    // demand nothing sees it until the host searches.
    bool isoCard = false;
    // Where the stand-in listens for a test's requests to change the card (ControlChannel).
    std::optional<std::string> controlPath;
};

// "mirbeck:" followed by key=value pairs separated by ';' (quote the whole name in
// reader.conf, which splits unquoted values at ';'; one surrounding pair of double quotes is
// dropped, as pcscd passes them on). Keys, case-insensitive:
//   VendorName=<text>   the driver's "VendorName" (1-64 printable characters)
//   DeviceMode=0|1      "R_Work_DeviceMode" at start: smart-card reader or raw device
//   PCSCMode=0|1        "R_Work_PCSCMode" at start: background search or on demand
//   Firmware=<M>.<m>    the reader's firmware version, each part 0-255
//   Serial=<8 hex>      the reader's serial bytes in the order it holds them
//   Card=iso|none       a card in the field from the start
//   Control=<path>      a socket to create for a test's card changes: an absolute path of
//                       printable characters, short enough for a Unix socket address
// Nothing after the prefix keeps every default. Unknown or repeated keys, empty pairs and bad
// values give nothing.
std::optional<ReaderSetup> parseReaderSetup(const std::string& deviceName);

}  // namespace sim::ifdmirbeck
