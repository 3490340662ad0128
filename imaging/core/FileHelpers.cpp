// File helpers shared by the codecs.
#include "FileHelpers.h"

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

bool finishWrittenFile(std::FILE* file, const wchar_t* path, bool encoded) {
    const bool flushed = std::ferror(file) == 0 && std::fflush(file) == 0;
    const bool closed = std::fclose(file) == 0;
    if (encoded && flushed && closed)
        return true;
    // A short file would later read as a damaged image; leave none behind.
    std::remove(narrowPath(path).c_str());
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
