// The reader tool's entry, callable without a process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace readertool {

// args without the program name; returns the exit code (0 success, 1 failure, 2 usage).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace readertool
