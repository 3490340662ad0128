// Opening image files by their UTF-16 names, and finishing written files.
#pragma once

#include <cstdio>
#include <string>

namespace imaging {

// The UTF-8 form of a UTF-16 path; empty for null or malformed names.
std::string narrowPath(const wchar_t* path);
// fopen over the UTF-8 form; null when the name is empty or the file cannot be opened.
std::FILE* openImageFile(const wchar_t* path, const char* mode);
// Closes a file written by an encoder. When the encoder failed, or the data cannot be
// flushed, the incomplete file is removed and false returned.
bool finishWrittenFile(std::FILE* file, const wchar_t* path, bool encoded);
// Creates the parent directory of a path when it is missing; failures show up at the open.
void makeParentDirectory(const wchar_t* path);

}  // namespace imaging
