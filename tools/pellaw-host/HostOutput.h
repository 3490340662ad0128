// What the host tool prints besides command results: status reports and the library's log.
#pragma once

#include <string>

namespace pellawhost {

// "status N (meaning): text", or without ": text" when the text is empty.
std::string statusLine(int code, const char* text);

// Sends the library's log to standard output, as "  log: " lines, unless PELLAW_DEBUG_OUTPUT
// already names where it goes. Call before the library loads.
void startLogEcho();
// Prints the log lines the library wrote since the last call.
void flushLog();

}  // namespace pellawhost
