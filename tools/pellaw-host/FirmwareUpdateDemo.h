// The demo's firmware update of the RFID reader on the simulated bench.
#pragma once

#include <functional>

#include "LibraryHandle.h"

namespace pellawhost {

// Runs one numbered command and prints its result (and the text p4 received).
using CommandRunner = std::function<int(unsigned command, void* p1, const char* p2)>;

// Sets up the simulated reader, reads its version and the firmware file's, and updates it by
// DFU and then by its mass-storage drive, drawing the status reports as a progress bar. The
// host's own status function is put back afterwards. True when every step did what it shows;
// a step the library refused is said to be refused.
bool runFirmwareUpdateDemo(const LibraryHandle& library, const CommandRunner& run,
                           StatusCallback hostCallback);

// The same reader behind the smart-card reader driver: the updater reaches it through the
// driver, which answers version and serial requests and refuses the boot-mode ones. True when
// the requests the driver answers were answered.
bool runDriverDemo(const LibraryHandle& library, const CommandRunner& run,
                   StatusCallback hostCallback);

// Runs one of the demos above; a world that cannot be set up (its files on a full disk, say) is
// named, and the demo counts as not done.
bool runWorld(const char* what, const std::function<bool()>& demo);

}  // namespace pellawhost
