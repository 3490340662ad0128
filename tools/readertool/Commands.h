// The tool's commands over a plugged bench; each returns the exit code (0, 1 failure, 2 usage).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace sim::bench {
class SimBench;
}

namespace readertool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What every command works with: the plugged bench (borrowed) and the two output streams.
struct Session {
    sim::bench::SimBench& bench;
    std::ostream& out;
    std::ostream& err;
    bool logShown = false;  // the library's log already goes to the user (--log)
};

// args: what follows the command name.
int listReaders(Session& session, const std::vector<std::string>& args);
int showParams(Session& session, const std::vector<std::string>& args);
int grabImage(Session& session, const std::vector<std::string>& args);
int calibrateReader(Session& session, const std::vector<std::string>& args);
int runDemo(Session& session, const std::vector<std::string>& args);
int watchReader(Session& session, const std::vector<std::string>& args);
int loadFirmware(Session& session, const std::vector<std::string>& args);

}  // namespace readertool
