// OutputDebugString and the sink its text goes to.
#pragma once

#include <string>
#include <vector>

#include "platform/Types.h"

void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);

namespace platform::debugOutput {

// Where debugger output goes. The default comes from PELLAW_DEBUG_OUTPUT: unset = discard,
// "stderr" = standard error, anything else = a file appended to.
enum class Sink { Discard, Stderr, File, Capture };

// Tests capture every piece written, as UTF-8, until stopCapture().
void startCapture();
void stopCapture();
// Everything written since startCapture() (or the last take), one entry per call.
std::vector<std::string> takeCaptured();
void useStderr();
void useFile(const std::string& path);
void discard();
Sink currentSink();

}  // namespace platform::debugOutput
