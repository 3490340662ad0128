// The detection subcommand and the detection part of the demonstration session.
#pragma once

#include <string>
#include <vector>

#include "LibraryHandle.h"

namespace pellawhost {

// detect [options] IMAGE...: hands the frames over in the light the detector asks for until a
// document lies at rest. Returns the tool's exit code: 0 when a document of a known format
// lies at rest, 2 for a usage error, 1 otherwise (unknown format, a light no file gives, no
// document at rest within the rounds).
int runDetect(const LibraryHandle& library, const std::vector<std::string>& args);
// A detection run on rendered frames of a card at rest.
void demoDetection(const LibraryHandle& library);

}  // namespace pellawhost
