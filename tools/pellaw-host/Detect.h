// The detection subcommand and the detection part of the demonstration session.
#pragma once

#include <string>
#include <vector>

#include "LibraryHandle.h"

namespace pellawhost {

// detect [--mode M] [--kres K] [--light L] IMAGE...: returns the tool's exit code.
int runDetect(const LibraryHandle& library, const std::vector<std::string>& args);
// A detection run on rendered frames of a card at rest.
void demoDetection(const LibraryHandle& library);

}  // namespace pellawhost
