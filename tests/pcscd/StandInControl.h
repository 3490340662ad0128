// A test's requests to the reader stand-in inside the PC/SC service's process (its control
// socket, see sim/ifdmirbeck's ControlChannel).
#pragma once

#include <string>

namespace pcscdtest {

// One request on the stand-in's control socket at path; its answer ("ok\n" or "refused\n"),
// or why there is none. Bounded by the socket's receive bound, not timed.
std::string askStandIn(const std::string& path, const std::string& request);

}  // namespace pcscdtest
