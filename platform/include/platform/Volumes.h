// Logical drives, their volume labels and file copies, over a table of host directories.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Types.h"

inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;

// The roots of the mounted volumes, each followed by a NUL, the list ending with a second NUL.
// The result is the list's length without the last NUL; when the buffer is too small, the
// length it needs (with the last NUL) and nothing is written. 0 when no volume is mounted.
DWORD GetLogicalDriveStringsA(DWORD bufferLength, LPSTR buffer);
// Label and file-system name of a mounted volume's root. Unknown roots, volumes not yet
// mounted and volumes set to fail give FALSE.
BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize);
// Copies an ordinary file. With failIfExists an existing destination is left untouched and the
// call fails with ERROR_FILE_EXISTS.
BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists);

namespace platform::volumes {

// A volume's root is its host directory followed by "/", so that a root followed by a file
// name is a host path. Roots are listed in text order, as drive letters are.
struct Volume {
    std::string label;
    std::string fileSystem = "FAT";
    std::uint32_t serialNumber = 0x1234ABCD;
    std::uint64_t mountAtMs = 0;  // listed from this moment of the platform clock on
    DWORD failure = 0;            // GetVolumeInformationA fails with this error when not 0
    bool writeProtected = false;  // CopyFileA into the volume fails with ERROR_WRITE_PROTECT
};

// Mounts the host directory as a volume (replacing one mounted there) and returns its root.
std::string mount(const std::string& hostDirectory, const Volume& volume);
void unmount(const std::string& root);
// Forgets every volume.
void reset();

}  // namespace platform::volumes
