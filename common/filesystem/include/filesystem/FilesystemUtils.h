// Directory creation and tests, and whole-file read-only mapping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace common::fs {

// Stateless helpers over the Windows file functions; thread-safe.
struct FilesystemUtils {
    // Creates the directory and its missing parents. True when the last creation step
    // succeeded or found the directory there; false after logging the failure.
    static bool MkDir(const std::wstring& path);
    // Whether the directory can be searched. Sets errno to ENOENT when it cannot.
    static bool DirExists(const std::wstring& path);
    // Exists and is not a directory.
    static bool IsFile(const std::wstring& path);
    // A read-only view of the whole file, or null (missing, empty, 4 GiB or larger). On success
    // size holds the file's size; the caller releases the view with UnmapViewOfFile.
    static const void* MapFileReadOnly(const std::wstring& path, std::uint32_t& size);
};

// The non-empty pieces of normalizePath(path) split at "/".
std::vector<std::wstring> splitPathComponents(const std::wstring& path);

}  // namespace common::fs
