// The volume table: host directories presented as logical drives.
#include "platform/Volumes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/Errors.h"
#include "platform/Time.h"

namespace platform::volumes {
namespace {

// Keeps a process-wide map from a host directory root to its volume record and answers the Win32
// drive, volume and file copy calls from it. Roots are stored with forward slashes and one
// guaranteed trailing slash, and lookups and prefix tests depend on that form. A volume counts
// only once its mount time has come. The map is read and changed under the table's mutex, while
// file work on the host happens after the lock is released.
struct Table {
    std::mutex mutex;  // guards volumes
    std::map<std::string, Volume> volumes;
};

Table& table() {
    static Table t;
    return t;
}

std::string withSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// A volume can be added ahead of time: with mountAtMs 500 it is hidden at 499 and appears at 500
// with no further call.
bool mountedLocked(const Volume& volume) {
    return clock::nowMs() >= volume.mountAtMs;
}

// The mounted volume holding the host path, if any.
const Volume* volumeOfLocked(const std::string& host) {
    for (const auto& [root, volume] : table().volumes) {
        // The root's closing slash keeps the prefix test on directory boundaries: "/m/a/" matches
        // "/m/a/x" but not "/m/ab/x".
        if (mountedLocked(volume) && host.compare(0, root.size(), root) == 0)
            return &volume;
    }
    return nullptr;
}

// A null buffer means the caller doesn't want this text and counts as success. The size includes
// the NUL, so "DISK" needs 5; a shorter buffer is left untouched.
bool copyText(const std::string& text, LPSTR buffer, DWORD size) {
    if (buffer == nullptr)
        return true;
    if (text.size() + 1 > size)
        return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

bool isDirectory(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& host) {
    struct stat st {};
    return ::stat(host.c_str(), &st) == 0;
}

// Whether the two files hold as many bytes: a stream copy that the disk cut short (ENOSPC
// part way) leaves both streams looking good.
bool sameSize(const std::string& one, const std::string& other) {
    struct stat first {};
    struct stat second {};
    return ::stat(one.c_str(), &first) == 0 && ::stat(other.c_str(), &second) == 0 &&
           first.st_size == second.st_size;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

// Mounting the same root again replaces its record. The returned string is the exact map key, and
// unmount needs it in that form because it does not normalize its argument.
std::string mount(const std::string& hostDirectory, const Volume& volume) {
    std::string root = withSlashes(hostDirectory);
    if (root.empty() || root.back() != '/')
        root += '/';
    std::lock_guard lock(table().mutex);
    table().volumes[root] = volume;
    return root;
}

void unmount(const std::string& root) {
    std::lock_guard lock(table().mutex);
    table().volumes.erase(root);
}

void reset() {
    std::lock_guard lock(table().mutex);
    table().volumes.clear();
}

}  // namespace platform::volumes

using namespace platform::volumes;

DWORD GetLogicalDriveStringsA(DWORD bufferLength, LPSTR buffer) {
    std::string list;
    {
        std::lock_guard lock(table().mutex);
        for (const auto& [root, volume] : table().volumes) {
            if (mountedLocked(volume))
                list.append(root).push_back('\0');
        }
    }
    if (list.empty()) {
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    const auto length = static_cast<DWORD>(list.size());  // without the closing NUL
    // Two roots "/a/" and "/b/" make a list of 8 bytes with their NULs. A missing or short buffer
    // yields 9, the size to allocate; a successful copy yields 8, so the caller tells the cases
    // apart by comparing with its buffer size.
    if (buffer == nullptr || bufferLength < length + 1)
        return length + 1;
    std::memcpy(buffer, list.data(), list.size());
    buffer[length] = '\0';
    return length;
}

BOOL GetVolumeInformationA(LPCSTR rootPathName, LPSTR volumeNameBuffer, DWORD volumeNameSize,
                           LPDWORD volumeSerialNumber, LPDWORD maximumComponentLength,
                           LPDWORD fileSystemFlags, LPSTR fileSystemNameBuffer,
                           DWORD fileSystemNameSize) {
    if (rootPathName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    Volume volume;
    {
        std::lock_guard lock(table().mutex);
        // The lookup is exact after slashes are converted, so the caller's path must end in a
        // slash as the stored roots do.
        const auto it = table().volumes.find(withSlashes(rootPathName));
        if (it == table().volumes.end() || !mountedLocked(it->second))
            return fail(ERROR_PATH_NOT_FOUND);
        // Copying the record lets the lock go before the caller's buffers are filled, and a
        // concurrent unmount can't pull it away.
        volume = it->second;
    }
    // A nonzero failure makes a mounted volume report that error code before any output is
    // written.
    if (volume.failure != 0)
        return fail(volume.failure);
    if (!copyText(volume.label, volumeNameBuffer, volumeNameSize) ||
        !copyText(volume.fileSystem, fileSystemNameBuffer, fileSystemNameSize))
        return fail(ERROR_INSUFFICIENT_BUFFER);
    if (volumeSerialNumber != nullptr)
        *volumeSerialNumber = volume.serialNumber;
    if (maximumComponentLength != nullptr)
        *maximumComponentLength = 255;
    if (fileSystemFlags != nullptr)
        *fileSystemFlags = 0;
    return TRUE;
}

BOOL CopyFileA(LPCSTR existingFileName, LPCSTR newFileName, BOOL failIfExists) {
    if (existingFileName == nullptr || newFileName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const std::string from = withSlashes(existingFileName);
    const std::string to = withSlashes(newFileName);
    if (!exists(from))
        return fail(ERROR_FILE_NOT_FOUND);
    if (isDirectory(from) || isDirectory(to))
        return fail(ERROR_ACCESS_DENIED);
    if (failIfExists && exists(to))
        return fail(ERROR_FILE_EXISTS);
    {
        std::lock_guard lock(table().mutex);
        // Checked before the output is opened, since opening truncates the target and a protected
        // file must keep its content.
        if (const Volume* volume = volumeOfLocked(to); volume != nullptr && volume->writeProtected)
            return fail(ERROR_WRITE_PROTECT);
    }
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return fail(ERROR_ACCESS_DENIED);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out)
        return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    if (in.peek() != std::ifstream::traits_type::eof())  // an empty insert fails the stream
        out << in.rdbuf();
    // Closing flushes the buffered bytes, so a late write error shows in the stream state and the
    // size comparison sees the final length.
    out.close();
    if (in.bad() || !out || !sameSize(from, to)) {
        // A partial copy is removed so that a failed call doesn't leave a truncated target behind.
        std::remove(to.c_str());
        return fail(ERROR_GEN_FAILURE);
    }
    return TRUE;
}
