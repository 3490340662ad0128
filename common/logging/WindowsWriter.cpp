// Debugger-output log writer.
#include "logging/WindowsWriter.h"

#include <platform/win32.h>

#include <sstream>

#include "logging/LogLine.h"
#include "text/TextConversion.h"

namespace common::log::writer {

// Formats the message as a line without the time of day, ends it with a newline, and converts it
// from UTF-8 to the UTF-16 text that OutputDebugStringW takes.
void Windows::write(const std::string& file, int line, const std::string& category,
                    const std::string& message) {
    std::ostringstream text;
    formatLogLine(text, LogRecord{file, line, category, message, false});
    text << '\n';
    const std::wstring wide = common::text::utf8ToWide(text.str());
    OutputDebugStringW(wide.c_str());
}

}  // namespace common::log::writer
