// The interface every log writer implements.
#pragma once

#include <string>

namespace common::log::writer {

// A destination for finished log lines. The Logger calls write() with its own lock held, so
// lines of different threads never interleave inside one writer.
class writerBase {
public:
    virtual ~writerBase() = default;
    virtual void write(const std::string& file, int line, const std::string& category,
                       const std::string& message) = 0;
};

}  // namespace common::log::writer
