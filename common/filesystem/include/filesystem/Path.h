// A path as UTF-8 text, with its name, extension, parent and existence tests.
#pragma once

#include <string>
#include <vector>

namespace common::fs {

// A value type; the text may mix "/" and "\" separators. Not thread-safe.
class Path {
public:
    // The match-everything pattern "*".
    Path();
    // UTF-16 text; null counts as empty.
    Path(const wchar_t* text);  // NOLINT: implicit, as entry names become paths
    explicit Path(const std::string& utf8Text);

    // The normalised text in separator's terms.
    std::string fullPath() const;
    std::wstring fullPathW() const;
    // The last "/" piece of the full path; empty when there is none.
    std::string fileName() const;
    std::wstring fileNameW() const;
    // "." and the last "." piece of the file name; empty when the name has no ".".
    std::string extension() const;
    // The full path without its file name, trailing "/" kept; empty for a lone "/" or "//".
    Path parentPath() const;
    bool exists() const;
    bool isDirectory() const;

    std::string separator = "/";
    std::string text;
};

// Byte-wise order of the full paths.
bool pathLess(const Path& a, const Path& b);

// The entries of a directory (names only), sorted, without names beginning with ".". Empty
// when the directory cannot be searched.
std::vector<Path> listDirectory(const Path& directory);

}  // namespace common::fs
