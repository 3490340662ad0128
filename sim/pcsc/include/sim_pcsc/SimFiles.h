// Files the simulated world writes on the host's disk: every write checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::pcsc {

// Writes bytes as the whole content of a new file at path; 0, or the system's error number of
// why not, the part written then removed. A world that cannot make its files says so: a
// simulator that went on with an empty one would show the product a world it never made.
int writeWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace sim::pcsc
