// Update mode 1: the reader's mass-storage boot loader takes the firmware file from its drive.
#pragma once

#include <string>
#include <vector>

namespace rfupdate {

class RfidDevice;
struct UpdateRun;

// The volume label of the boot loader's drive.
inline constexpr const char* kMassStorageLabel = "CRP DISABLD";
// The image the boot loader keeps on its drive.
inline constexpr const char* kOldFirmwareName = "firmware.bin";
// Wait before each drive search.
inline constexpr unsigned kDriveSearchStepMs = 2000;

// Asks the reader for its mass-storage boot loader, waits for the drive (retryCount searches),
// copies the firmware file onto it under its own name and waits for the reader back on
// run.fileVersion. 0, result::kBadArgument (empty path or file name),
// result::kMassStorageFailed, or what run.admit refuses with. Every step draws on run.total.
// Reports name sender.
int UpdateViaMassStorage(RfidDevice& reader, const std::string& path, int retryCount,
                         const void* sender, UpdateRun& run);
// The reader serial a drive shows (its volume serial number, as readerSerialText); empty when
// it cannot be read.
std::string driveSerial(const std::string& root);

// 0 and the root of the first drive labelled kMassStorageLabel, or -1.
int FindMassStorageDrive(std::string& root);
// The roots of every drive labelled kMassStorageLabel, in the system's order.
std::vector<std::string> labelledDrives();
// Whether one of the first files on the drive is a reader firmware image (its version marker).
bool holdsReaderFirmware(const std::string& root);
// Removes the root's kOldFirmwareName when it is a file; errors are ignored.
void DeleteOldFirmware(const std::string& root);
// Copies the file to the root under the last part of its path, never over an existing file.
// False when the name is empty or the copy failed.
bool CopyFirmwareToDrive(const std::string& root, const std::string& path);
// The last non-empty part of the path ("\" and "/" both separate); empty when the path ends in
// a separator.
std::string firmwareFileName(const std::string& path);

}  // namespace rfupdate
