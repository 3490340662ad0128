// The demo's firmware update of the RFID reader on the simulated bench.
#pragma once

#include <functional>

#include "LibraryHandle.h"

namespace pellawhost {

// Runs one numbered command and prints its result (and the text p4 received).
using CommandRunner = std::function<int(unsigned command, void* p1, const char* p2)>;

// Sets up the simulated reader, reads its version and the firmware file's, and updates it by
// DFU and then by its mass-storage drive, drawing the status reports as a progress bar. The
// host's own status function is put back afterwards.
void runFirmwareUpdateDemo(const LibraryHandle& library, const CommandRunner& run,
                           StatusCallback hostCallback);

// The same reader behind the smart-card reader driver: the updater reaches it through the
// driver, which answers version and serial requests and refuses the boot-mode ones.
void runDriverDemo(const LibraryHandle& library, const CommandRunner& run,
                   StatusCallback hostCallback);

}  // namespace pellawhost
