// What the updater keeps for a host that restarts while the reader is still in its boot loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rfupdate {

// The registry key (under the current user) that holds the record: outside the configuration
// tree, where any key at all would hide the machine's settings.
inline constexpr const wchar_t* kUpdateRecordKey = L"Software\\Pellaw\\RfUpdate";
// Where earlier versions kept it, inside the configuration tree. Records found there move.
inline constexpr const wchar_t* kOldUpdateRecordKey = L"Software\\Tarvik\\RfUpdate";

// For each reader (by its serial text), the firmware version it ran when an update sent it to
// its boot loader: the value "ReaderVersionBeforeUpdate" of the key kUpdateRecordKey\<serial>.
// Kept until an update of that reader ends with it running the new image, or the reader is seen
// running a version newer than the one kept. Each record is one value, written whole; the key
// goes with the last record. A record the registry's store could not take is kept in this
// process's memory instead, for as long as it runs.

// The version kept for the reader, or empty.
std::string readUpdateRecord(const std::string& serial);
// Whether any reader has a record.
bool anyUpdateRecord();
// Nothing is kept for a serial that is not a serial text. False when the record is not where a
// later process finds it (kept in memory then); recordStoreFault() tells why.
bool writeUpdateRecord(const std::string& serial, const std::string& version);
void clearUpdateRecord(const std::string& serial);
// What kept the last record that could not be written from the store, for a report.
std::string recordStoreFault();
// Moves records an earlier version kept inside the configuration tree to their own key, and
// removes the key it left there (empty or not). Every record call does it first.
void moveOldUpdateRecords();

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
