// pellaw-host: runs numbered commands, or a demonstration session, against libPellaw.so.
#include <platform/win32.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Detect.h"
#include "FirmwareUpdateDemo.h"
#include "LibraryHandle.h"

namespace {

constexpr int kUsageError = 2;

void printUsage() {
    std::cerr
        << "usage: pellaw-host [--lib PATH] cmd N [p1] [p2] [p3]\n"
           "       pellaw-host [--lib PATH] supported N\n"
           "       pellaw-host [--lib PATH] demo\n"
           "       pellaw-host [--lib PATH] detect [--mode M] [--kres K] [--light L] IMAGE...\n"
           "p1 is a number handed over as the pointer value (\"null\" for none), p2 a text,\n"
           "p3 a number. The library's log goes to standard output.\n";
}

std::optional<long long> parseNumber(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return value;
}

void STDCALL printStatus(const void* sender, int code, const char* text) {
    std::cout << "  status " << code << " from " << sender << ": " << (text ? text : "") << "\n";
}

// Prints the log lines the library wrote since the last call, indented.
void flushLog() {
    for (const std::string& piece : platform::debugOutput::takeCaptured())
        std::cout << "  log: " << piece;
    std::cout.flush();
}

int runCommand(const pellawhost::LibraryHandle& library, unsigned command, void* p1, const char* p2,
               int p3) {
    const char* text = nullptr;
    const int result = library.processgl(command, p1, p2, p3, &text);
    std::cout << "processgl(" << command << ") = " << result << "\n";
    if (text != nullptr)
        std::cout << "  text: " << text << "\n";
    flushLog();
    return result;
}

int runDemo(const pellawhost::LibraryHandle& library) {
    struct Step {
        unsigned command;
        const char* what;
    };
    const Step steps[] = {
        {203, "switch logging on"},
        {205, "initialise the modules"},
        {0, "firmware update of the RFID reader"},
        {1, "the RFID reader behind the smart-card reader driver"},
        {206, "release the modules"},
        {204, "switch logging off"},
    };
    std::cout << "Pellaw demonstration session\n";
    for (const Step& step : steps) {
        std::cout << "\n# " << step.what << "\n";
        const pellawhost::CommandRunner run = [&library](unsigned command, void* p1,
                                                         const char* p2) {
            return runCommand(library, command, p1, p2, 0);
        };
        if (step.command == 0) {
            pellawhost::runFirmwareUpdateDemo(library, run, &printStatus);
            continue;
        }
        if (step.command == 1) {
            pellawhost::runDriverDemo(library, run, &printStatus);
            continue;
        }
        runCommand(library, step.command, nullptr, nullptr, 0);
    }
    std::cout << "\n# commands the library's modules serve\n";
    for (const unsigned command : {205u, 206u, 1400u, 2101u}) {
        std::cout << "isCommandSupported(" << command
                  << ") = " << library.isCommandSupported(static_cast<int>(command)) << "\n";
    }
    std::cout << "\n# document detection on rendered frames\n";
    pellawhost::demoDetection(library);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string libraryPath = PELLAW_DEFAULT_LIBRARY;
    if (const char* fromEnv = std::getenv("PELLAW_LIBRARY"); fromEnv != nullptr && *fromEnv)
        libraryPath = fromEnv;
    if (args.size() >= 2 && args[0] == "--lib") {
        libraryPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        printUsage();
        return kUsageError;
    }

    // The library shares this process's platform layer: its debugger output is collected here.
    platform::debugOutput::startCapture();
    pellawhost::LibraryHandle library;
    if (!library.open(libraryPath)) {
        std::cerr << "pellaw-host: " << library.error() << "\n";
        return 1;
    }
    library.setStatusCallback(&printStatus);
    flushLog();

    const std::string& verb = args[0];
    if (verb == "demo")
        return runDemo(library);
    if (verb == "detect")
        return pellawhost::runDetect(library, args);
    if ((verb == "cmd" || verb == "supported") && args.size() >= 2) {
        const auto command = parseNumber(args[1]);
        if (!command || *command < 0 || *command > UINT32_MAX) {
            std::cerr << "pellaw-host: bad command number '" << args[1] << "'\n";
            return kUsageError;
        }
        if (verb == "supported") {
            std::cout << "isCommandSupported(" << *command
                      << ") = " << library.isCommandSupported(static_cast<int>(*command)) << "\n";
            return 0;
        }
        void* p1 = nullptr;
        if (args.size() >= 3 && args[2] != "null") {
            const auto value = parseNumber(args[2]);
            if (!value) {
                std::cerr << "pellaw-host: bad p1 '" << args[2] << "'\n";
                return kUsageError;
            }
            p1 = reinterpret_cast<void*>(static_cast<std::intptr_t>(*value));
        }
        const char* p2 = args.size() >= 4 ? args[3].c_str() : nullptr;
        int p3 = 0;
        if (args.size() >= 5) {
            const auto value = parseNumber(args[4]);
            if (!value) {
                std::cerr << "pellaw-host: bad p3 '" << args[4] << "'\n";
                return kUsageError;
            }
            p3 = static_cast<int>(*value);
        }
        runCommand(library, static_cast<unsigned>(*command), p1, p2, p3);
        return 0;
    }
    printUsage();
    return kUsageError;
}
