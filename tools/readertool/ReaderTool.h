// The reader tool's entry, callable without a process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace readertool {

// args without the program name; returns the exit code (0 success, 1 failure, 2 usage).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Whether the command args ask for makes a simulated world, which keeps files in the temporary
// folder while it lives (the demo's RFID reader).
bool makesWorld(const std::vector<std::string>& args);

}  // namespace readertool
