// What the updater keeps for a host that restarts while the reader is still in its boot loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rfupdate {

// The registry key (under the current user) that holds the record.
inline constexpr const wchar_t* kUpdateRecordKey = L"Software\\Tarvik\\RfUpdate";

// For each reader (by its serial text), the firmware version it ran when an update sent it to
// its boot loader: the value "ReaderVersionBeforeUpdate" of the key kUpdateRecordKey\<serial>.
// Kept until an update of that reader ends with it running the new image, or the reader is seen
// running a version newer than the one kept. Each record is one value, written whole.

// The version kept for the reader, or empty.
std::string readUpdateRecord(const std::string& serial);
// Whether any reader has a record.
bool anyUpdateRecord();
// Nothing is kept for a serial that is not a serial text.
void writeUpdateRecord(const std::string& serial, const std::string& version);
void clearUpdateRecord(const std::string& serial);

// A reader's serial number as the record keeps it and its boot loaders show it (the DFU
// device's serial string, the volume serial number of its drive): the number the first four
// reply bytes hold, least significant first, as 8 upper-case hexadecimal digits. Empty for a
// shorter reply.
std::string readerSerialText(const std::vector<std::uint8_t>& reply);
std::string readerSerialText(std::uint32_t serial);
// Whether two serial texts name the same reader (neither empty; letter case aside).
bool sameReader(const std::string& a, const std::string& b);
// Whether version a is newer than version b ("major.minor" each); false when either is no
// version.
bool newerVersion(const std::string& a, const std::string& b);

}  // namespace rfupdate
