// Status reports and the library's log on standard output.
#include "HostOutput.h"

#include <platform/win32.h>

#include <cstdlib>
#include <iostream>

namespace pellawhost {

// Turns status codes into readable lines and relays the library's captured log to standard output.
// Capturing is switched on before the library loads; flushLog then drains what has gathered, and
// prints nothing while the log goes to another sink.
std::string statusLine(int code, const char* text) {
    static const char* const kMeanings[] = {"", "connected", "progress", "disconnected", "error"};
    // The range check guards the table: 3 gives "disconnected", while 0 or 7 gives "unknown".
    const char* meaning = code >= 1 && code <= 4 ? kMeanings[code] : "unknown";
    std::string line = "status " + std::to_string(code) + " (" + meaning + ")";
    if (text != nullptr && *text != '\0')
        line += std::string(": ") + text;
    return line;
}

void startLogEcho() {
    const char* sink = std::getenv("PELLAW_DEBUG_OUTPUT");
    if (sink == nullptr || *sink == '\0')
        platform::debugOutput::startCapture();
}

void flushLog() {
    if (platform::debugOutput::currentSink() != platform::debugOutput::Sink::Capture)
        return;
    for (const std::string& piece : platform::debugOutput::takeCaptured()) {
        std::cout << "  log: " << piece;
        if (!piece.empty() && piece.back() != '\n')
            std::cout << "\n";
    }
    std::cout.flush();
}

}  // namespace pellawhost
