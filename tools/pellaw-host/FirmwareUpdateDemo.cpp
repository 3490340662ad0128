// The demo's firmware update of the RFID reader on the simulated bench.
#include "FirmwareUpdateDemo.h"

#include <sim_mirbeckhost/MirbeckReaderHost.h>
#include <sim_mirbeckpcsc/MirbeckPcscReader.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "HostOutput.h"

namespace pellawhost {
namespace {

using sim::updateworld::StatusReport;

constexpr int kBarWidth = 30;

// How far an update is when the library sends each of its progress texts.
struct Stage {
    // Compared with the whole report text, so it must match the library's wording exactly.
    const char* text;
    int percent;
};
constexpr Stage kStages[] = {
    {"waiting for a DFU device", 10},
    {"copying file to the mass storage", 30},
    {"copying file via DFU", 40},
    {"finished copying the file", 100},
};

// Only reports of code 2 become a bar; the others are printed as a plain status line.
void drawReport(const StatusReport& report) {
    if (report.code != 2) {
        std::cout << "  " << statusLine(report.code, report.text.c_str()) << "\n";
        return;
    }
    // Stays 0 for a text that is not in the table, which draws an empty bar beside that text.
    int percent = 0;
    for (const Stage& stage : kStages)
        if (report.text == stage.text)
            percent = stage.percent;
    // Whole-number division rounds down: 40 percent of 30 gives 12 marks and 18 dots.
    const int filled = percent * kBarWidth / 100;
    std::cout << "  update [" << std::string(static_cast<std::size_t>(filled), '#')
              << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << percent
              << "%  " << report.text << "\n";
    // Shows each step as it happens, even when the output is buffered, as it is into a pipe.
    std::cout.flush();
}

// The command's pointer argument carries the number itself; it points to nothing and must not be
// read through.
void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

// Whether the library refused an update; the reader then keeps the firmware it had, whatever
// the world around it holds, and the demo says that rather than compare images.
bool refused(int result) {
    // Any result but 0 counts as a refusal.
    if (result == 0)
        return false;
    std::cout << "  the library refused the update (result " << result
              << "): the reader keeps its firmware\n";
    return true;
}

}  // namespace

bool runFirmwareUpdateDemo(const LibraryHandle& library, const CommandRunner& run,
                           StatusCallback hostCallback) {
    sim::updateworld::SimUpdateWorld world;
    // Set before the library gets the world's status function, so the first report already has a
    // listener.
    world.setReportListener(&drawReport);
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 24 * 1024, true);
    library.setStatusCallback(sim::updateworld::SimUpdateWorld::statusFunction());
    std::cout << "simulated reader \"" << world.reader().name() << "\", firmware file " << path
              << "\n";

    std::cout << "\n# connect to the RFID reader and read its firmware version\n";
    bool done = run(2101, nullptr, nullptr) == 0;
    std::cout << "\n# version of the firmware file\n";
    // The command stands before done in the condition: the other way round, an earlier failure
    // would skip the command. The later steps keep this order too.
    done = run(2104, nullptr, path.c_str()) == 0 && done;
    std::cout << "\n# update through the reader's DFU boot loader\n";
    // Mode 2 is the update by DFU, mode 1 below the one by the drive. The images are compared only
    // after an update that was not refused.
    if (refused(run(2102, modeArgument(2), path.c_str()))) {
        done = false;
    } else {
        const bool took = world.dfuDevice().image() == world.firmwareImage(path);
        std::cout << "  reader image: " << world.dfuDevice().image().size() << " bytes, "
                  << (took ? "equal to" : "different from") << " the file's image\n";
        done = took && done;
    }

    // The reader came back with its new firmware (the update saw it so); it is updated once more,
    // by its drive.
    std::cout << "\n# reconnect, then update through the reader's mass-storage drive\n";
    done = run(2101, nullptr, nullptr) == 0 && done;
    if (refused(run(2102, modeArgument(1), path.c_str()))) {
        done = false;
    } else {
        // The boot loader takes the file from its drive and restarts the reader on it.
        const bool took =
            world.massStorageImage() == sim::updateworld::SimUpdateWorld::readFile(path);
        // The drive is compared with the file's whole content, while the DFU step above compares
        // with the image taken from the file.
        std::cout << "  boot loader " << (took ? "took the new file" : "did not take the new file")
                  << "\n";
        done = took && done;
    }

    // Put back while world still exists, since the function set above belongs to it and world goes
    // at the return.
    library.setStatusCallback(hostCallback);
    return done;
}

bool runDriverDemo(const LibraryHandle& library, const CommandRunner& run,
                   StatusCallback hostCallback) {
    sim::updateworld::SimUpdateWorld world;
    // Takes out the world's own reader, so that the driver's reader plugged below stands in its
    // place.
    world.reader().unplug();
    world.setReportListener(&drawReport);
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9);
    library.setStatusCallback(sim::updateworld::SimUpdateWorld::statusFunction());

    sim::mirbeckhost::HostOptions options;
    options.vendorName = "Tarvik";
    // The same 22 and 9 as the firmware file written above.
    options.identity = {22, 9, {0x78, 0x56, 0x34, 0x12}};
    // reader is built on host and on the world's PC/SC service, so it is declared last and
    // destroyed first.
    sim::mirbeckhost::MirbeckReaderHost host(options);
    sim::mirbeckpcsc::MirbeckPcscReader reader(world.pcsc(), host);
    // The reader is plugged only if the host started. This early return has to put the status
    // function back as well.
    if (host.start() != 0 || !reader.plug()) {
        std::cout << "  the driver did not start\n";
        library.setStatusCallback(hostCallback);
        return false;
    }
    std::cout << "driver reader \"" << reader.name() << "\"\n";

    std::cout << "\n# connect through the driver; it answers from what it read at start\n";
    bool done = run(2101, nullptr, nullptr) == 0;
    done = run(2106, nullptr, nullptr) == 0 && done;
    std::cout << "\n# the driver refuses boot-mode requests, so no update through it\n";
    done = run(2104, nullptr, path.c_str()) == 0 && done;
    // The result is not counted, because a refusal is what this step is there to show. The
    // disconnect after it is not counted either.
    run(2102, modeArgument(1), path.c_str());
    run(2103, nullptr, nullptr);

    library.setStatusCallback(hostCallback);
    return done;
}

// A demo that throws counts as not done, just like one that returns false. Only exceptions derived
// from std::exception are caught.
bool runWorld(const char* what, const std::function<bool()>& demo) {
    try {
        return demo();
    } catch (const std::exception& e) {
        std::cout << "  the simulated " << what << " cannot be set up: " << e.what() << "\n";
        return false;
    }
}

}  // namespace pellawhost
