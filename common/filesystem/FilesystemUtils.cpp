// Directory creation and tests, and whole-file read-only mapping.
#include "filesystem/FilesystemUtils.h"

#include <platform/win32.h>

#include <cerrno>
#include <limits>
#include <new>

#include "filesystem/Path.h"
#include "filesystem/PathText.h"
#include "logging/Log.h"
#include "text/StringUtils.h"
#include "text/TextConversion.h"

namespace common::fs {
namespace {

// Creates directories along with their missing parents, tests whether a path is a directory or a
// file, and maps whole files for reading. Failures come back as false or a null pointer, and only
// directory creation writes a log line. The path helpers here split a path into pieces and recover
// its leading root, from which the creation loop rebuilds one prefix after another.
void logMkDirFailure(const std::wstring& folder, DWORD error) {
    LPWSTR message = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    // The message stays null when the system has no text for the code; the log then shows the
    // number with empty brackets. The buffer was allocated by FormatMessageW, hence LocalFree
    // after the copy.
    const std::wstring text = message != nullptr ? std::wstring(message) : std::wstring();
    LocalFree(message);
    log::print("", 4, "Common",
               std::wstring(L"FilesystemUtils::MkDir() Can't create folder '%s': error %ld (%s)"),
               folder, static_cast<long>(error), text);
}

// The root a prefix must start from: the pieces alone would turn "/a/b" into "a/b", under the
// working directory, and a network path "//srv/share" into a local "srv".
std::wstring leadingRoot(const std::wstring& normalized) {
    // The double slash is tested first, since a network path would also match the single one.
    if (normalized.rfind(L"//", 0) == 0)
        return L"//";
    if (normalized.rfind(L"/", 0) == 0)
        return L"/";
    return {};
}

}  // namespace

std::vector<std::wstring> splitPathComponents(const std::wstring& path) {
    std::vector<std::wstring> pieces;
    for (std::wstring& piece : common::text::splitString(normalizePath(path), L'/'))
        if (!piece.empty())
            pieces.push_back(std::move(piece));
    return pieces;
}

bool FilesystemUtils::MkDir(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    // Read at once, before other calls can change it. It remains the result when the path has no
    // pieces and the loop never runs.
    DWORD error = GetLastError();
    std::wstring prefix = path;
    const auto pieces = splitPathComponents(path);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // For "C:/a/b" the prefixes are "C:", "C:/a" and "C:/a/b", so each parent is attempted
        // before its child.
        if (i == 0) {
            prefix = normalizePath(leadingRoot(normalizePath(path)) + pieces[0]);
        } else {
            std::wstring base = normalizePath(prefix);
            if (base.empty() || base.back() != L'/')
                base += L'/';
            prefix = normalizePath(base + pieces[i]);
        }
        // Only the last step counts: earlier ones may name a drive or an existing parent.
        error = CreateDirectoryW(prefix.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
    }
    if (error == ERROR_SUCCESS || error == ERROR_ALREADY_EXISTS)
        return true;
    logMkDirFailure(prefix, error);
    return false;
}

bool FilesystemUtils::DirExists(const std::wstring& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    try {
        // With no buffer the call returns the size needed including the terminator, while the
        // second call returns the length without it: "C:\a" needs 5 and then gives 4. A length of
        // needed or more means that the path no longer fits, for instance because the working
        // directory changed in between.
        const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
        if (needed == 0)
            return false;
        std::wstring pattern(needed, L'\0');
        const DWORD length = GetFullPathNameW(path.c_str(), needed, pattern.data(), nullptr);
        if (length == 0 || length >= needed)
            return false;
        pattern.resize(length);
        const wchar_t last = pattern.empty() ? L'\0' : pattern.back();
        if (last != L'/' && last != L'\\' && last != L':')
            pattern += L'\\';
        // Searching for entries inside the path is what tells a directory from a file: "C:\a"
        // becomes "C:\a\*", which finds nothing when a is a plain file.
        pattern += L'*';
        WIN32_FIND_DATAW data{};
        const HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        // Any failed search reports ENOENT, whatever the system's own reason was.
        if (search == INVALID_HANDLE_VALUE) {
            errno = ENOENT;
            return false;
        }
        FindClose(search);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool FilesystemUtils::IsFile(const std::wstring& path) {
    const Path file(common::text::wideToName(path));
    return file.exists() && !file.isDirectory();
}

// The caller owns the returned view and releases it with UnmapViewOfFile. The pointer decides
// success, not size: size is left untouched when the file cannot be opened, and may already be set
// when the mapping fails.
const void* FilesystemUtils::MapFileReadOnly(const std::wstring& path, std::uint32_t& size) {
    if (path.empty())
        return nullptr;
    // Sharing for reading only: the open fails while another program has the file open for
    // writing.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER fileSize{};
    if (!GetFileSizeEx(file, &fileSize)) {
        CloseHandle(file);
        return nullptr;
    }
    // The size goes out in 32 bits: a larger file would map whole but report a wrong size.
    if (fileSize.QuadPart > std::numeric_limits<std::uint32_t>::max()) {
        CloseHandle(file);
        size = 0;
        return nullptr;
    }
    size = static_cast<std::uint32_t>(fileSize.QuadPart);
    // Zero for both size halves means the file's current length. An empty file cannot be mapped
    // this way, so it yields a null pointer with size 0.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view =
        mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // A mapped view keeps the mapping alive by itself, so both handles can be closed here on
    // success as well as on failure.
    if (mapping != nullptr)
        CloseHandle(mapping);
    CloseHandle(file);
    return view;
}

}  // namespace common::fs
