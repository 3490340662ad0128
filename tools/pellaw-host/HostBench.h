// The simulated devices a command of the host tool meets: a bench of camera readers and, beside
// it, a simulated RFID reader behind a simulated PC/SC service.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace sim::bench {
class SimBench;
}
namespace sim::updateworld {
class SimUpdateWorld;
}

namespace pellawhost {

// Runs one command through the loaded library and prints its result.
using RunCommand = std::function<int(unsigned command, void* p1, const char* p2, int p3)>;

// Every bench the host can plug, one line each, the default marked.
void printBenches(std::ostream& out);
// True when NAME is a bench of the catalogue.
bool isBench(const std::string& name);

// Plugs the named bench and the RFID reader for the length of one command. The platform library
// is shared with the loaded library, so what is plugged here is what it finds.
class HostBench final {
public:
    // NAME must be a bench of the catalogue.
    explicit HostBench(const std::string& name);
    HostBench(const HostBench&) = delete;
    HostBench& operator=(const HostBench&) = delete;
    ~HostBench();

    // Runs the command; the serial copy (2105) gets the connection to the RFID reader it writes
    // through, and the RFID reader's serial is shown before and after.
    int run(const RunCommand& run, unsigned command, void* p1, const char* p2, int p3);

private:
    std::unique_ptr<sim::bench::SimBench> bench_;
    std::unique_ptr<sim::updateworld::SimUpdateWorld> world_;
};

}  // namespace pellawhost
