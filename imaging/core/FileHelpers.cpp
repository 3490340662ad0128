// File helpers shared by the codecs.
#include "FileHelpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "filesystem/FilesystemUtils.h"
#include "filesystem/Path.h"
#include "filesystem/ReplacedFile.h"
#include "text/TextConversion.h"

namespace imaging {

// Turns wide paths into narrow names for stdio, and has encoders write through a ReplacedFile that
// ends in either commit or abandon. A file is opened by openWrittenFile or openWrittenStream,
// written, closed and then finished; finishWrittenFile does the closing itself before it hands
// over to finishWrittenDescriptor. Failure paths save errno before cleaning up, since the cleanup
// calls may change it.
std::string narrowPath(const wchar_t* path) {
    return path == nullptr ? std::string() : common::text::wideToName(path);
}

std::FILE* openImageFile(const wchar_t* path, const char* mode) {
    const std::string name = narrowPath(path);
    return name.empty() ? nullptr : std::fopen(name.c_str(), mode);
}

WrittenFile openWrittenFile(const std::string& name, int access) {
    WrittenFile opened;
    opened.file = std::make_shared<common::fs::ReplacedFile>(name, access);
    opened.fd = opened.file->takeDescriptor();
    if (opened.fd < 0) {
        const int error = errno;
        opened.file->abandon();
        errno = error;
    }
    return opened;
}

std::FILE* openWrittenStream(const wchar_t* path, WrittenFile* opened) {
    *opened = openWrittenFile(narrowPath(path), O_WRONLY);
    if (opened->fd < 0)
        return nullptr;
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; when it fails, the
    // descriptor must be closed by hand.
    std::FILE* file = ::fdopen(opened->fd, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(opened->fd);
        opened->file->abandon();
        errno = error;
    }
    return file;
}

bool finishWrittenFile(std::FILE* file, const WrittenFile& opened, const wchar_t*, bool encoded) {
    const bool flushed = std::ferror(file) == 0 && std::fflush(file) == 0;
    // The stream is closed even after a write error, to release it, and the result counts because
    // a write can still fail at the close.
    const bool closed = std::fclose(file) == 0;
    return finishWrittenDescriptor(opened, encoded && flushed && closed);
}

bool finishWrittenDescriptor(const WrittenFile& opened, bool encoded) {
    // commit is tried only for a complete file and returns its error as a number, with 0 for
    // success.
    const int error = encoded ? opened.file->commit() : errno;
    if (encoded && error == 0)
        return true;
    opened.file->abandon();
    errno = error;
    return false;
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
