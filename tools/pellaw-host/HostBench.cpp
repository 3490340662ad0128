// The simulated bench the host tool plugs before a command.
#include "HostBench.h"

#include <platform/Time.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/SimBench.h"

namespace pellawhost {
namespace {

constexpr unsigned kConnect = 2101;
constexpr unsigned kDisconnect = 2103;
constexpr unsigned kCopySerial = 2105;

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char byte[4];
    for (const std::uint8_t b : bytes) {
        // The space goes before each byte but the first: 0x78, 0x0A gives "78 0A". No bytes give
        // empty text.
        std::snprintf(byte, sizeof byte, text.empty() ? "%02X" : " %02X", b);
        text += byte;
    }
    return text;
}

}  // namespace

void printBenches(std::ostream& out) {
    for (const auto& bench : sim::bench::SimBench::catalogue()) {
        out << "  " << bench.name << "  " << bench.description << "\n";
    }
}

bool isBench(const std::string& name) {
    for (const auto& bench : sim::bench::SimBench::catalogue())
        if (name == bench.name)
            return true;
    return false;
}

HostBench::HostBench(const std::string& name)
    : bench_(sim::bench::SimBench::make(name)),
      world_(std::make_unique<sim::updateworld::SimUpdateWorld>()) {
    // The readers' waits pass at once, as on a bench nobody watches in real time.
    platform::clock::useVirtual(0);
    // Plugged after the switch to the virtual clock, so waits during plugging use it too.
    bench_->plug();
}

HostBench::~HostBench() {
    // Done while both members still exist; they are destroyed after this body.
    bench_->unplug();
}

int HostBench::run(const RunCommand& run, unsigned command, void* p1, const char* p2, int p3) {
    // Within this method run means the parameter, the caller's function, not the method itself.
    if (command != kCopySerial)
        return run(command, p1, p2, p3);
    std::cout << "RFID reader serial before: " << hexBytes(world_->reader().serialReply()) << "\n";
    run(kConnect, nullptr, nullptr, 0);
    // Only the copy's result is returned; those of the connect and disconnect around it are not.
    // The disconnect comes after the second reading of the serial.
    const int result = run(command, p1, p2, p3);
    std::cout << "RFID reader serial after:  " << hexBytes(world_->reader().serialReply()) << "\n";
    run(kDisconnect, nullptr, nullptr, 0);
    return result;
}

}  // namespace pellawhost
