// Opening image files by their UTF-16 names, and finishing written files.
#pragma once

#include <cstdio>
#include <string>

namespace imaging {

// The UTF-8 form of a UTF-16 path; empty for null or malformed names.
std::string narrowPath(const wchar_t* path);
// fopen over the UTF-8 form; null when the name is empty or the file cannot be opened.
std::FILE* openImageFile(const wchar_t* path, const char* mode);

// A file opened for an encoder to write: a new one, or one that was there, emptied.
struct WrittenFile {
    int fd = -1;        // -1 when it could not be opened; errno then says why
    bool made = false;  // this write made the file under its name
};
// Opens the named file for writing (access O_WRONLY or O_RDWR), recording whether the open made
// it: a failed write removes only a file it made.
WrittenFile openWrittenFile(const std::string& name, int access);
// The same as a stdio stream; null when the file cannot be opened.
std::FILE* openWrittenStream(const wchar_t* path, WrittenFile* opened);
// Closes a file written by an encoder. When the encoder failed, or the data cannot be
// flushed, a file the write made is removed (a short file would later read as a damaged
// image); one that was there, a device, or a link to one, stays. False on failure.
bool finishWrittenFile(std::FILE* file, const WrittenFile& opened, const wchar_t* path,
                       bool encoded);
// Removes the file named by name after a failed write, when that write made it.
void removeFailedWrite(const WrittenFile& opened, const std::string& name);
// Creates the parent directory of a path when it is missing; failures show up at the open.
void makeParentDirectory(const wchar_t* path);

}  // namespace imaging
