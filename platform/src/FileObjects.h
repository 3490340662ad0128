// Kernel-object stand-ins behind file, mapping and search handles.
#pragma once

#include <string>
#include <vector>

#include "platform/Files.h"
#include "platform/Handles.h"

namespace platform::files::detail {

// An open host file. Owns the descriptor; not thread-safe beyond what the descriptor is.
struct FileObject final : handles::Object {
    FileObject(int descriptor, std::string hostPath) : fd(descriptor), path(std::move(hostPath)) {}
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;
    int fd;
    std::string path;
};

// A read-only mapping: its own descriptor, so closing the file handle does not end it.
struct MappingObject final : handles::Object {
    MappingObject(int descriptor, std::uint64_t bytes) : fd(descriptor), size(bytes) {}
    ~MappingObject() override;
    MappingObject(const MappingObject&) = delete;
    MappingObject& operator=(const MappingObject&) = delete;
    int fd;
    std::uint64_t size;
};

// A directory search: the matching entries, taken when the search began.
struct SearchObject final : handles::Object {
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
};

// A Windows path as a host path: "\" becomes "/".
std::string hostPath(LPCWSTR path);

}  // namespace platform::files::detail
