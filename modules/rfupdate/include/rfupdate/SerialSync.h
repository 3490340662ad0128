// Gives the RFID reader the serial number of the camera reader it is built into.
#pragma once

#include <string>

namespace rfupdate {

class RfidDevice;

// Reads the reader's serial number and, when exactly one camera reader is attached and its
// serial number differs, writes that number into the reader. Returns the serial number as
// eight upper-case hexadecimal digits, most significant first (the camera reader's when it was
// written or already equal, the reader's own when the write failed), or an empty text when no
// single camera reader was listed. Reports name sender. replaced, when given, receives the
// serial text the reader answered before a new serial was written into it (empty when none was).
std::string SyncSerial(RfidDevice& reader, const void* sender, std::string* replaced = nullptr);

// Forgets that the device library's logging switch was applied. Tests only.
void resetSerialSyncForTesting();

}  // namespace rfupdate
