// The mass-storage update: request the boot loader, find its drive, put the file on it.
#include "rfupdate/MassStorageUpdate.h"

#include <filesystem/FilesystemUtils.h>
#include <filesystem/PathText.h>
#include <platform/win32.h>
#include <text/TextConversion.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rfupdate/CPellawate.h"
#include "rfupdate/RfidDevice.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdateRecord.h"
#include "rfupdate/UpdateRun.h"
#include "rfupdate/UpdaterResults.h"
#include "rfupdate/VendorEscapeRequest.h"

namespace rfupdate {

std::vector<std::string> labelledDrives() {
    std::vector<std::string> roots;
    char drives[MAX_PATH + 1] = {};  // one spare NUL: the walk below never leaves the buffer
    const DWORD length = GetLogicalDriveStringsA(MAX_PATH, drives);
    if (length == 0 || length > MAX_PATH)
        return roots;
    for (const char* drive = drives; *drive != '\0'; drive += std::strlen(drive) + 1) {
        char label[MAX_PATH] = {};
        char fileSystem[MAX_PATH] = {};
        if (!GetVolumeInformationA(drive, label, MAX_PATH, nullptr, nullptr, nullptr, fileSystem,
                                   MAX_PATH))
            continue;
        if (std::strcmp(label, kMassStorageLabel) == 0)
            roots.emplace_back(drive);
    }
    return roots;
}

std::string driveSerial(const std::string& root) {
    char label[MAX_PATH] = {};
    char fileSystem[MAX_PATH] = {};
    DWORD serial = 0;
    if (!GetVolumeInformationA(root.c_str(), label, MAX_PATH, &serial, nullptr, nullptr, fileSystem,
                               MAX_PATH))
        return {};
    return readerSerialText(static_cast<std::uint32_t>(serial));
}

int FindMassStorageDrive(std::string& root) {
    const std::vector<std::string> roots = labelledDrives();
    if (roots.empty())
        return -1;
    root = roots.front();
    return 0;
}

bool holdsReaderFirmware(const std::string& root) {
    // The boot loader shows the flash as files; a few small ones are looked at, no more.
    constexpr int kFilesLooked = 16;
    std::error_code error;
    std::filesystem::directory_iterator it(root, error);
    int looked = 0;
    for (; !error && it != std::filesystem::directory_iterator() && looked < kFilesLooked;
         it.increment(error), ++looked) {
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || it->file_size(ignored) > kLargestFirmwareBytes)
            continue;
        std::string version;
        if (GetFileVersion(it->path().string(), version) == result::kOk)
            return true;
    }
    return false;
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
                         const void* sender, UpdateRun& run) {
    // Checked before the reader restarts: a path without a file name can never be copied.
    if (path.empty() || firmwareFileName(path).empty()) {
        reportStatus(sender, status::kError, status::kEmptyPath);
        return result::kBadArgument;
    }
    // A file larger than any reader's flash is refused before the reader leaves for its boot
    // loader (and the copy's time stays bounded).
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    if (!sizeError && size > kLargestFirmwareBytes) {
        reportStatus(sender, status::kError, status::kCopyFailed);
        return result::kMassStorageFailed;
    }
    // Another board's boot loader may show a drive with the same label: the file goes only to a
    // drive tied to this reader, one that appeared after the reader was asked for it.
    const std::vector<std::string> before = labelledDrives();
    std::vector<std::uint8_t> reply;
    std::string root;
    bool found = false;
    const bool asked =
        run.allowsStep() &&
        reader.Transceive(makeVendorEscapeRequest(VendorCommand::EnterMassStorage), reply);
    run.bootRequestRefused = !asked;
    if (!asked && !run.allowsStep()) {
        reportStatus(sender, status::kError, status::kMassStorageNotEnabled);
        return result::kMassStorageFailed;
    }
    if (run.total.passed()) {
        reportStatus(sender, status::kError, status::kMassStorageNotFound);
        return result::kMassStorageFailed;
    }
    if (!asked) {
        // A reader already in its boot loader (an update cut short, a host restarted since)
        // cannot be asked. Its drive is taken when it is the only one that holds reader
        // firmware; any other drive, or two of them, is left alone.
        std::vector<std::string> readers;
        for (const std::string& drive : before)
            if (holdsReaderFirmware(drive))
                readers.push_back(drive);
        if (readers.size() != 1) {
            reportStatus(sender, status::kError, status::kMassStorageNotEnabled);
            return result::kMassStorageFailed;
        }
        root = readers.front();
        found = true;
    }
    reportStatus(sender, status::kProgress, status::kCopyingToMassStorage);
    for (int attempt = 0; attempt < retryCount && !found; ++attempt) {
        // The boot loader needs a moment before its drive shows.
        if (!run.total.sleep(kDriveSearchStepMs))
            break;
        for (const std::string& drive : labelledDrives()) {
            if (std::find(before.begin(), before.end(), drive) == before.end()) {
                root = drive;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        reportStatus(sender, status::kError, status::kMassStorageNotFound);
        return result::kMassStorageFailed;
    }
    // Which reader's boot loader this is decides what may be installed on it, before its drive
    // is written.
    if (run.admit) {
        if (const int rc = run.admit(driveSerial(root)); rc != result::kOk)
            return rc;
    }
    DeleteOldFirmware(root);
    if (!CopyFirmwareToDrive(root, path)) {
        reportStatus(sender, status::kError, status::kCopyFailed);
        return result::kMassStorageFailed;
    }
    // A file on the drive is not an installed image: the boot loader may refuse it, or the
    // reader restart into its old one. Only the reader back on the file's version shows that it
    // took.
    if (!readerRunsFirmware(reader.controlCode(), run.fileVersion, run.total, run.readerBack)) {
        reportStatus(sender, status::kError, status::kTransferFailed);
        return result::kMassStorageFailed;
    }
    reportStatus(sender, status::kProgress, status::kFinishedCopying);
    return result::kOk;
}

}  // namespace rfupdate
