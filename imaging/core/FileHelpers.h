// Opening image files by their UTF-16 names, and finishing written files.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace common::fs {
class ReplacedFile;
}

namespace imaging {

// The UTF-8 form of a UTF-16 path; empty for null or malformed names.
std::string narrowPath(const wchar_t* path);
// fopen over the UTF-8 form; null when the name is empty or the file cannot be opened.
std::FILE* openImageFile(const wchar_t* path, const char* mode);

// A file opened for an encoder to write. The file that was there stays whole until the written
// one is finished (see common::fs::ReplacedFile): a failed or cut write leaves it, or no file.
struct WrittenFile {
    int fd = -1;  // the encoder's to close; -1 when it could not be opened, errno then says why
    std::shared_ptr<common::fs::ReplacedFile> file;
};
// Opens the named file for writing (access O_WRONLY or O_RDWR).
WrittenFile openWrittenFile(const std::string& name, int access);
// The same as a stdio stream; null when the file cannot be opened.
std::FILE* openWrittenStream(const wchar_t* path, WrittenFile* opened);
// Closes a stream written by an encoder and finishes its file (below). False on failure.
bool finishWrittenFile(std::FILE* file, const WrittenFile& opened, const wchar_t* path,
                       bool encoded);
// Puts a file whose encoder succeeded and closed its descriptor in place; when the encoder
// failed, or the file cannot be put in place, the file that was there stays as it was (a short
// file would later read as a damaged image) and one this write made goes. False on failure,
// with errno saying why.
bool finishWrittenDescriptor(const WrittenFile& opened, bool encoded);
// Creates the parent directory of a path when it is missing; failures show up at the open.
void makeParentDirectory(const wchar_t* path);

}  // namespace imaging
