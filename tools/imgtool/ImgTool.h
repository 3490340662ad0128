// The commands of imgtool, callable without a process so that they can be tested.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace imgtool {

// args without the program name; returns the exit code (0 success, 1 failure, 2 usage).
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace imgtool
