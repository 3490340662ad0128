// What the libraries under the image codecs print on the standard error stream during a call
// (libpng's error and warning lines, a codec's "can't open"), kept so that the tools can tell it
// in their own words instead of leaving it as stray lines around their messages.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace tools::output {

// Standard error goes into memory from construction until lines() or destruction. Where no
// memory file can be had, nothing is kept and the lines reach standard error as before. One at
// a time in a process.
class LibraryLines final {
public:
    LibraryLines() {
        std::cerr.flush();
        std::fflush(stderr);
        kept_ = ::memfd_create("library-lines", MFD_CLOEXEC);
        saved_ = kept_ >= 0 ? ::dup(STDERR_FILENO) : -1;
        if (saved_ < 0 || ::dup2(kept_, STDERR_FILENO) < 0)
            release();
    }
    ~LibraryLines() { lines(); }
    LibraryLines(const LibraryLines&) = delete;
    LibraryLines& operator=(const LibraryLines&) = delete;

    // Ends the capture; the lines printed since it began, without their line ends.
    std::vector<std::string> lines() {
        if (saved_ < 0)
            return std::move(lines_);
        std::cerr.flush();
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        for (off_t at = 0; (got = ::pread(kept_, buffer, sizeof buffer, at)) > 0; at += got)
            text.append(buffer, static_cast<std::size_t>(got));
        release();
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? end : end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                lines_.push_back(line);
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return std::move(lines_);
    }

private:
    void release() {
        if (saved_ >= 0)
            ::close(saved_);
        if (kept_ >= 0)
            ::close(kept_);
        saved_ = kept_ = -1;
    }

    int kept_ = -1;
    int saved_ = -1;
    std::vector<std::string> lines_;
};

// The lines as one text, "; " between them.
inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "; ") + line;
    return text;
}

}  // namespace tools::output
