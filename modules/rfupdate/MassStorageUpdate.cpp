// The mass-storage update: request the boot loader, find its drive, put the file on it.
#include "rfupdate/MassStorageUpdate.h"

#include <filesystem/FilesystemUtils.h>
#include <filesystem/PathText.h>
#include <platform/win32.h>
#include <text/TextConversion.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rfupdate/RfidDevice.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdaterResults.h"
#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {

int FindMassStorageDrive(std::string& root) {
    char drives[MAX_PATH + 1] = {};  // one spare NUL: the walk below never leaves the buffer
    const DWORD length = GetLogicalDriveStringsA(MAX_PATH, drives);
    if (length == 0 || length > MAX_PATH)
        return -1;
    for (const char* drive = drives; *drive != '\0'; drive += std::strlen(drive) + 1) {
        char label[MAX_PATH] = {};
        char fileSystem[MAX_PATH] = {};
        if (!GetVolumeInformationA(drive, label, MAX_PATH, nullptr, nullptr, nullptr, fileSystem,
                                   MAX_PATH))
            continue;
        if (std::strcmp(label, kMassStorageLabel) == 0) {
            root = drive;
            return 0;
        }
    }
    return -1;
}

void DeleteOldFirmware(const std::string& root) {
    const std::string path = root + kOldFirmwareName;
    if (common::fs::FilesystemUtils::IsFile(common::text::utf8ToWide(path)))
        std::remove(path.c_str());
}

std::string firmwareFileName(const std::string& path) {
    const std::string normalized = common::fs::normalizePath(path);
    const std::size_t slash = normalized.find_last_of('/');
    return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

bool CopyFirmwareToDrive(const std::string& root, const std::string& path) {
    const std::string name = firmwareFileName(path);
    if (name.empty())
        return false;
    const std::string destination = root + name;
    // A file of that name (what a copy cut short left behind) would block every retry: it goes
    // first, unless it is the very file to be copied. The copy itself never writes over a file,
    // so one that could not be removed fails it rather than passing for the new image.
    std::error_code ignored;
    if (common::fs::FilesystemUtils::IsFile(common::text::utf8ToWide(destination)) &&
        !std::filesystem::equivalent(path, destination, ignored))
        std::remove(destination.c_str());
    return CopyFileA(path.c_str(), destination.c_str(), TRUE) != FALSE;
}

int UpdateViaMassStorage(RfidDevice& reader, const std::string& path, int retryCount,
                         const void* sender) {
    // Checked before the reader restarts: a path without a file name can never be copied.
    if (path.empty() || firmwareFileName(path).empty()) {
        reportStatus(sender, status::kError, status::kEmptyPath);
        return result::kBadArgument;
    }
    std::vector<std::uint8_t> reply;
    std::string root;
    // A reader already in its boot loader (an update cut short, a host restarted since) cannot
    // be asked, but its drive is there to take the file.
    if (!reader.Transceive(makeVendorEscapeRequest(VendorCommand::EnterMassStorage), reply) &&
        FindMassStorageDrive(root) != 0) {
        reportStatus(sender, status::kError, status::kMassStorageNotEnabled);
        return result::kMassStorageFailed;
    }
    reportStatus(sender, status::kProgress, status::kCopyingToMassStorage);
    bool found = false;
    for (int attempt = 0; attempt < retryCount && !found; ++attempt) {
        Sleep(kDriveSearchStepMs);  // the boot loader needs a moment before its drive shows
        found = FindMassStorageDrive(root) == 0;
    }
    if (!found) {
        reportStatus(sender, status::kError, status::kMassStorageNotFound);
        return result::kMassStorageFailed;
    }
    DeleteOldFirmware(root);
    if (!CopyFirmwareToDrive(root, path)) {
        reportStatus(sender, status::kError, status::kCopyFailed);
        return result::kMassStorageFailed;
    }
    reportStatus(sender, status::kProgress, status::kFinishedCopying);
    return result::kOk;
}

}  // namespace rfupdate
