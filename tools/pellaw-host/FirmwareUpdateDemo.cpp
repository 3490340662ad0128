// The demo's firmware update of the RFID reader on the simulated bench.
#include "FirmwareUpdateDemo.h"

#include <sim_mirbeckhost/MirbeckReaderHost.h>
#include <sim_mirbeckpcsc/MirbeckPcscReader.h>
#include <sim_updateworld/SimUpdateWorld.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "HostOutput.h"

namespace pellawhost {
namespace {

using sim::updateworld::StatusReport;

constexpr int kBarWidth = 30;

// How far an update is when the library sends each of its progress texts.
struct Stage {
    const char* text;
    int percent;
};
constexpr Stage kStages[] = {
    {"waiting for a DFU device", 10},
    {"copying file to the mass storage", 30},
    {"copying file via DFU", 40},
    {"finished copying the file", 100},
};

void drawReport(const StatusReport& report) {
    if (report.code != 2) {
        std::cout << "  " << statusLine(report.code, report.text.c_str()) << "\n";
        return;
    }
    int percent = 0;
    for (const Stage& stage : kStages)
        if (report.text == stage.text)
            percent = stage.percent;
    const int filled = percent * kBarWidth / 100;
    std::cout << "  update [" << std::string(static_cast<std::size_t>(filled), '#')
              << std::string(static_cast<std::size_t>(kBarWidth - filled), '.') << "] " << percent
              << "%  " << report.text << "\n";
    std::cout.flush();
}

void* modeArgument(std::intptr_t mode) {
    return reinterpret_cast<void*>(mode);
}

}  // namespace

void runFirmwareUpdateDemo(const LibraryHandle& library, const CommandRunner& run,
                           StatusCallback hostCallback) {
    sim::updateworld::SimUpdateWorld world;
    world.setReportListener(&drawReport);
    library.setStatusCallback(sim::updateworld::SimUpdateWorld::statusFunction());
    const std::string path = world.writeFirmware("rf_22_9.dfu", 22, 9, 24 * 1024, true);
    std::cout << "simulated reader \"" << world.reader().name() << "\", firmware file " << path
              << "\n";

    std::cout << "\n# connect to the RFID reader and read its firmware version\n";
    run(2101, nullptr, nullptr);
    std::cout << "\n# version of the firmware file\n";
    run(2104, nullptr, path.c_str());
    std::cout << "\n# update through the reader's DFU boot loader\n";
    run(2102, modeArgument(2), path.c_str());
    std::cout << "  reader image: " << world.dfuDevice().image().size() << " bytes, "
              << (world.dfuDevice().image() == world.firmwareImage(path) ? "equal to"
                                                                         : "different from")
              << " the file's image\n";

    // The reader came back with its new firmware (the update saw it so); it is updated once more,
    // by its drive.
    std::cout << "\n# reconnect, then update through the reader's mass-storage drive\n";
    run(2101, nullptr, nullptr);
    run(2102, modeArgument(1), path.c_str());
    // The boot loader takes the file from its drive and restarts the reader on it.
    std::cout << "  boot loader "
              << (world.massStorageImage() == sim::updateworld::SimUpdateWorld::readFile(path)
                      ? "took the new file"
                      : "did not take the new file")
              << "\n";

    library.setStatusCallback(hostCallback);
}

void runDriverDemo(const LibraryHandle& library, const CommandRunner& run,
                   StatusCallback hostCallback) {
    sim::updateworld::SimUpdateWorld world;
    world.reader().unplug();
    world.setReportListener(&drawReport);
    library.setStatusCallback(sim::updateworld::SimUpdateWorld::statusFunction());

    sim::mirbeckhost::HostOptions options;
    options.vendorName = "Tarvik";
    options.identity = {22, 9, {0x78, 0x56, 0x34, 0x12}};
    sim::mirbeckhost::MirbeckReaderHost host(options);
    sim::mirbeckpcsc::MirbeckPcscReader reader(world.pcsc(), host);
    if (host.start() != 0 || !reader.plug()) {
        std::cout << "  the driver did not start\n";
        library.setStatusCallback(hostCallback);
        return;
    }
    std::cout << "driver reader \"" << reader.name() << "\"\n";

    std::cout << "\n# connect through the driver; it answers from what it read at start\n";
    run(2101, nullptr, nullptr);
    run(2106, nullptr, nullptr);
    std::cout << "\n# the driver refuses boot-mode requests, so no update through it\n";
    const std::string path = world.writeFirmware("rf_22_9.bin", 22, 9);
    run(2104, nullptr, path.c_str());
    run(2102, modeArgument(1), path.c_str());
    run(2103, nullptr, nullptr);

    library.setStatusCallback(hostCallback);
}

}  // namespace pellawhost
