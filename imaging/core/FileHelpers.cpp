// File helpers shared by the codecs.
#include "FileHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/FilesystemUtils.h"
#include "filesystem/Path.h"
#include "text/TextConversion.h"

namespace imaging {

std::string narrowPath(const wchar_t* path) {
    return path == nullptr ? std::string() : common::text::wideToName(path);
}

std::FILE* openImageFile(const wchar_t* path, const char* mode) {
    const std::string name = narrowPath(path);
    return name.empty() ? nullptr : std::fopen(name.c_str(), mode);
}

WrittenFile openWrittenFile(const std::string& name, int access) {
    WrittenFile opened;
    if (name.empty()) {
        errno = ENOENT;
        return opened;
    }
    opened.fd = ::open(name.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (opened.fd >= 0) {
        opened.made = true;
        return opened;
    }
    if (errno != EEXIST)
        return opened;
    // There already, or a link (to a device, or to where a file is yet to be): written through,
    // as a plain open for writing does.
    opened.fd = ::open(name.c_str(), access | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return opened;
}

std::FILE* openWrittenStream(const wchar_t* path, WrittenFile* opened) {
    *opened = openWrittenFile(narrowPath(path), O_WRONLY);
    if (opened->fd < 0)
        return nullptr;
    std::FILE* file = ::fdopen(opened->fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(opened->fd);
        removeFailedWrite(*opened, narrowPath(path));
        errno = error;
    }
    return file;
}

bool finishWrittenFile(std::FILE* file, const WrittenFile& opened, const wchar_t* path,
                       bool encoded) {
    const bool flushed = std::ferror(file) == 0 && std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (encoded && flushed && closed)
        return true;
    const int error = errno;
    removeFailedWrite(opened, narrowPath(path));
    errno = error;
    return false;
}

void removeFailedWrite(const WrittenFile& opened, const std::string& name) {
    if (opened.made)
        ::unlink(name.c_str());
}

void makeParentDirectory(const wchar_t* path) {
    if (path == nullptr)
        return;
    const std::wstring parent = common::fs::Path(path).parentPath().fullPathW();
    // A parent that cannot be made shows up when the file is opened.
    if (!parent.empty() && !common::fs::FilesystemUtils::DirExists(parent))
        common::fs::FilesystemUtils::MkDir(parent);
}

}  // namespace imaging
