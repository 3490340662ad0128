// Log writer that sends each line to the debugger output.
#pragma once

#include "logging/WriterBase.h"

namespace common::log::writer {

// Formats each line (no time of day) and passes it to OutputDebugStringW. No state of its
// own; relies on the Logger's lock like every writer.
class Windows final : public writerBase {
public:
    void write(const std::string& file, int line, const std::string& category,
               const std::string& message) override;
};

}  // namespace common::log::writer
