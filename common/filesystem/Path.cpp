// Paths and the sorted directory listing.
#include "filesystem/Path.h"

#include <platform/win32.h>

#include <algorithm>

#include "filesystem/PathText.h"
#include "text/ScopeGuard.h"
#include "text/StringUtils.h"
#include "text/TextConversion.h"

namespace common::fs {

// Keeps a UTF-8 path as given and normalises it anew on each call, so text and separator may
// change between calls. Full path and file name both start from normalizePathText; the extension,
// the parent and the wide forms are derived from those two. The existence tests and listDirectory
// hand the wide full path to Win32.
Path::Path() : text("*") {}

Path::Path(const wchar_t* wide) : text(wide == nullptr ? "" : common::text::wideToName(wide)) {}

Path::Path(const std::string& utf8Text) : text(utf8Text) {}

std::string Path::fullPath() const {
    return replaceAllRepeated(normalizePathText(separator, text), "/", separator);
}

std::wstring Path::fullPathW() const {
    return common::text::nameToWide(fullPath());
}

std::string Path::fileName() const {
    // Splits the "/" form rather than fullPath(), whose pieces may be joined by another separator.
    const auto pieces = common::text::splitString(normalizePathText(separator, text), '/');
    return pieces.empty() ? std::string() : pieces.back();
}

std::wstring Path::fileNameW() const {
    return common::text::nameToWide(fileName());
}

std::string Path::extension() const {
    const auto pieces = common::text::splitString(fileName(), '.');
    // "archive.tar.gz" gives ".gz".
    return pieces.size() < 2 ? std::string() : "." + pieces.back();
}

Path Path::parentPath() const {
    const std::string full = fullPath();
    const std::string name = fileName();
    // The name is cut off by length: "a/b.txt" has 7 characters and its name 5, which leaves "a/".
    // The min keeps the unsigned subtraction from wrapping.
    std::string parent = full.substr(0, full.size() - std::min(name.size(), full.size()));
    if (name.empty() && (parent == "/" || parent == "//"))
        parent.clear();
    return Path(parent);
}

bool Path::exists() const {
    return PathFileExistsW(fullPathW().c_str()) == TRUE;
}

bool Path::isDirectory() const {
    const DWORD attributes = GetFileAttributesW(fullPathW().c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so it must be ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool pathLess(const Path& a, const Path& b) {
    return a.fullPath() < b.fullPath();
}

std::vector<Path> listDirectory(const Path& directory) {
    std::vector<Path> entries;
    if (!directory.isDirectory())
        return entries;
    Path pattern(directory.text + (directory.text.empty() ? "" : directory.separator) + "*");
    // A new Path starts with "/" as its separator, so the directory's own is copied.
    pattern.separator = directory.separator;
    WIN32_FIND_DATAW data{};
    const HANDLE search = FindFirstFileW(pattern.fullPathW().c_str(), &data);
    if (search == INVALID_HANDLE_VALUE)
        return entries;
    // Set up only once the handle is valid; it closes the search on every way out, exceptions
    // included.
    const common::text::ScopeGuard close([search] { FindClose(search); });
    try {
        // Every entry counts, the first one too: a volume root reports no "." before the rest.
        do {
            Path entry(data.cFileName);
            const std::string name = entry.fullPath();
            if (!name.empty() && name[0] != '.')
                entries.push_back(std::move(entry));
        } while (FindNextFileW(search, &data));
        std::sort(entries.begin(), entries.end(), pathLess);
    } catch (...) {
        // What was gathered so far, unsorted.
    }
    return entries;
}

}  // namespace common::fs
