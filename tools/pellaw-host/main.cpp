// pellaw-host: runs numbered commands, or a demonstration session, against libPellaw.so.
#include <platform/win32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Detect.h"
#include "FirmwareUpdateDemo.h"
#include "HostBench.h"
#include "HostOutput.h"
#include "LibraryHandle.h"
#include "output/RunFolder.h"
#include "output/StandardStreams.h"

namespace {

// Parses the command line, loads the library and drives it with one command, a support query, a
// demonstration or a detection run. Arguments of cmd and supported are checked before the load, so
// that a usage error there exits 2 without running library code. Environment settings also come
// before the load; the status callback follows it, and then the log gathered so far is printed.
// runCommand is the shared path for numbered commands: plain cmd, the benches and the demo steps
// receive it through lambdas that bind the loaded library.
constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

// Commands whose p1 is the address of a record the host fills: a number typed on the command
// line is no such address, and the library would read through it.
constexpr unsigned kRecordArgumentCommands[] = {1405, 1406};

// Takes the stream as an argument because help that was asked for goes to standard output with
// exit status 0, while a missing or unknown subcommand sends the same text to standard error and
// exits 2.
void printUsage(std::ostream& out) {
    out << "usage: pellaw-host [--lib PATH] [--log] [--bench NAME] cmd N [p1] [p2] [p3]\n"
           "       pellaw-host [--lib PATH] [--log] supported N\n"
           "       pellaw-host [--lib PATH] [--log] demo\n"
           "       pellaw-host [--lib PATH] [--log] detect [--mode M] [--kres K] [--rounds N]\n"
           "                   [--verbose] [--ir FILE] [--off FILE] [--white FILE]\n"
           "                   [--light L] [IMAGE...]\n"
           "       pellaw-host -h | --help\n"
           "\n"
           "cmd      runs command N through processgl and prints its result and reply text.\n"
           "         p1 is a number handed over as the pointer value (\"null\" for none); "
           "commands\n"
           "         whose p1 is a record (1405, 1406) refuse numbers. p2 is a text, p3 a number.\n"
           "         Exit status 0 when the result is 0, else 1. With --bench NAME the command\n"
           "         meets the simulated camera readers of that bench and a simulated RFID\n"
           "         reader; the serial copy (2105) first connects to the RFID reader (2101),\n"
           "         shows its serial before and after, and disconnects (2103).\n"
           "supported  asks isCommandSupported; exit status 0 when supported, else 1.\n"
           "demo     a session on simulated readers and rendered frames.\n"
           "detect   hands the images over as camera frames in the light the detector asks\n"
           "         for, until a document lies at rest (status 11 or 13). Each image's light\n"
           "         comes from --ir/--off/--white before it, else from --light L given\n"
           "         earlier, else from its name (\"off\", \"white\", otherwise ir). Prints one\n"
           "         line per change of state and the final position; --verbose every round.\n"
           "         Exit status 0 when a document of a known format lies at rest, else 1.\n"
           "\n"
           "--lib PATH  the library to load (default: the one built beside the tool, or\n"
           "            PELLAW_LIBRARY).\n"
           "--log       switches the library's log on for the whole run: TARVIK_LOG for the\n"
           "            lines of the load, then command 203, which the registry value\n"
           "            \"LogToDebugView\" read at the detection module's start cannot undo.\n"
           "The library's log and the updater's status reports go to standard output; with\n"
           "PELLAW_DEBUG_OUTPUT set, the log goes where that says instead. Usage errors exit 2.\n"
           "\n"
           "benches (--bench NAME, cmd only):\n";
    pellawhost::printBenches(out);
}

// Searches the whole line, not just its start, so "cmd 5 --help" prints the help and runs nothing.
// main asks this before it parses anything else.
bool wantsHelp(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& arg) { return arg == "-h" || arg == "--help"; });
}

// Accepts a text only if the whole of it is a number. Base 0 lets the prefix choose the base:
// "0x10" is 16, "010" is 8 and "10" is 10. The limits of the command number and of p3 are checked
// by parseCommandLine.
std::optional<long long> parseNumber(const std::string& text) {
    // strtoll would stop at once on an empty text with end at the terminator, which the check
    // below would take for a valid 0.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // end is the first character not used: "12x" stops at 'x' and is refused.
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    return value;
}

// Serves as the callback registered in main and is handed to the demos as well. It writes straight
// to standard output, so a report that arrives while processgl runs appears above that command's
// result line.
void STDCALL printStatus(const void*, int code, const char* text) {
    std::cout << "  " << pellawhost::statusLine(code, text) << "\n";
}

// Prints the result, then any reply text, then the log, and returns the result unjudged. runDemo
// ignores it for its plain steps, while main turns it into the exit status.
int runCommand(const pellawhost::LibraryHandle& library, unsigned command, void* p1, const char* p2,
               int p3) {
    // Starts as null so that a command which sets no reply prints no text line.
    const char* text = nullptr;
    const int result = library.processgl(command, p1, p2, p3, &text);
    std::cout << "processgl(" << command << ") = " << result << "\n";
    if (text != nullptr)
        std::cout << "  text: " << text << "\n";
    // Draining here keeps a command's log lines under its own result instead of a later one's.
    pellawhost::flushLog();
    return result;
}

// The steps depend on their order: logging and the modules are switched on before the two demos,
// and released and switched off after them. The exit status reflects the two demos alone.
int runDemo(const pellawhost::LibraryHandle& library) {
    struct Step {
        // 0 and 1 are markers that select the two demos and are not sent to processgl from this
        // table; the other values are sent as they stand.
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
    bool done = true;
    for (const Step& step : steps) {
        std::cout << "\n# " << step.what << "\n";
        // The demos' runner has no p3, so the lambda supplies 0 for it.
        const pellawhost::CommandRunner run = [&library](unsigned command, void* p1,
                                                         const char* p2) {
            return runCommand(library, command, p1, p2, 0);
        };
        if (step.command == 0 || step.command == 1) {
            const auto demo =
                step.command == 0 ? &pellawhost::runFirmwareUpdateDemo : &pellawhost::runDriverDemo;
            const bool stepDone =
                pellawhost::runWorld(step.command == 0 ? "RFID reader" : "driver's reader",
                                     [&] { return demo(library, run, &printStatus); });
            // A demo that fails does not end the session: the later steps still run, including the
            // release of the modules, and done stays false to the end.
            done = done && stepDone;
            continue;
        }
        runCommand(library, step.command, nullptr, nullptr, 0);
    }
    std::cout << "\n# commands the library's modules serve\n";
    // The answers are shown for information and do not change the exit status.
    for (const unsigned command : {205u, 206u, 1400u, 2101u}) {
        std::cout << "isCommandSupported(" << command
                  << ") = " << library.isCommandSupported(static_cast<int>(command)) << "\n";
    }
    std::cout << "\n# document detection on rendered frames\n";
    pellawhost::demoDetection(library);
    if (!done)
        std::cout << "\nthe demonstration did not do every step it shows\n";
    return done ? kSuccess : kFailure;
}

// The tool's own options go before the subcommand; after it they would be taken for the
// subcommand's arguments ("bad p1 '--log'"). False, with the line as it should be, when one is
// there.
bool placedBeforeTheSubcommand(const std::vector<std::string>& args) {
    // The arguments are split in two so that a corrected line can be put together: "cmd 5 --log"
    // is answered with "pellaw-host --log cmd 5". The order within each group is kept.
    std::vector<std::string> own;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--log") {
            own.push_back(args[i]);
        } else if ((args[i] == "--lib" || args[i] == "--bench") && i + 1 < args.size()) {
            own.push_back(args[i]);
            // The increment takes the option's value along, so the value is not sorted into the
            // rest on the next round.
            own.push_back(args[++i]);
        } else {
            rest.push_back(args[i]);
        }
    }
    if (own.empty())
        return true;
    std::string line = "pellaw-host";
    for (const std::string& arg : own)
        line += " " + arg;
    line += " " + args[0];
    for (const std::string& arg : rest)
        line += " " + arg;
    std::cerr << "pellaw-host: " << own.front()
              << " is an option of pellaw-host itself and goes before the subcommand: " << line
              << "\n";
    return false;
}

// The arguments of cmd and supported, checked before the library loads.
struct CommandLine {
    // The defaults are what the library receives for arguments left out: null for p1 and p2, and 0
    // for p3.
    unsigned command = 0;
    void* p1 = nullptr;
    // Points into the parsed argument vector and owns nothing, so that vector must stay alive and
    // unchanged until the command has run. main's args does.
    const char* p2 = nullptr;
    int p3 = 0;
};

// Expects args[0] to be cmd or supported. On bad input it prints the reason itself and returns
// nothing, which main answers with the usage exit status.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
    const std::string& verb = args[0];
    // The counts include the verb: cmd with N and three more arguments makes 5, supported with N
    // makes 2.
    const std::size_t most = verb == "cmd" ? 5 : 2;
    if (args.size() < 2 || args.size() > most) {
        std::cerr << "pellaw-host: " << verb << " takes "
                  << (verb == "cmd" ? "N [p1] [p2] [p3]" : "N") << "\n";
        return std::nullopt;
    }
    CommandLine line;
    const auto command = parseNumber(args[1]);
    // Checked before the cast to unsigned, which would otherwise wrap: 4294967296 would run
    // command 0, and -1 would run 4294967295.
    if (!command || *command < 0 || *command > UINT32_MAX) {
        std::cerr << "pellaw-host: bad command number '" << args[1] << "'\n";
        return std::nullopt;
    }
    line.command = static_cast<unsigned>(*command);
    // "null" leaves p1 at its default, which is also the way to give p2 or p3 without a p1.
    if (args.size() >= 3 && args[2] != "null") {
        if (std::find(std::begin(kRecordArgumentCommands), std::end(kRecordArgumentCommands),
                      line.command) != std::end(kRecordArgumentCommands)) {
            std::cerr << "pellaw-host: p1 of command " << line.command
                      << " is the address of a record, not a number; give \"null\""
                      << (line.command == 1405 ? " (detect hands over camera frames)" : "") << "\n";
            return std::nullopt;
        }
        const auto value = parseNumber(args[2]);
        if (!value) {
            std::cerr << "pellaw-host: bad p1 '" << args[2] << "'\n";
            return std::nullopt;
        }
        // The number itself becomes the pointer's value; nothing is read through it here.
        line.p1 = reinterpret_cast<void*>(static_cast<std::intptr_t>(*value));
    }
    if (args.size() >= 4)
        line.p2 = args[3].c_str();
    if (args.size() >= 5) {
        const auto value = parseNumber(args[4]);
        // Without the range check 2147483648 would turn negative in the cast to int.
        if (!value || *value < INT32_MIN || *value > INT32_MAX) {
            std::cerr << "pellaw-host: bad p3 '" << args[4] << "'\n";
            return std::nullopt;
        }
        line.p3 = static_cast<int>(*value);
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    tools::output::openClosedStandardStreams();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (wantsHelp(args)) {
        printUsage(std::cout);
        return kSuccess;
    }
    // Later sources replace earlier ones: the built-in path, then a PELLAW_LIBRARY that is not
    // empty, then --lib.
    std::string libraryPath = PELLAW_DEFAULT_LIBRARY;
    if (const char* fromEnv = std::getenv("PELLAW_LIBRARY"); fromEnv != nullptr && *fromEnv)
        libraryPath = fromEnv;
    bool log = false;
    std::optional<std::string> bench;
    // Options are taken off the front until another argument is found, which then stands at
    // args[0] as the subcommand. When --lib or --bench is repeated, the last value counts.
    while (!args.empty() && (args[0] == "--lib" || args[0] == "--log" || args[0] == "--bench")) {
        if (args[0] == "--log") {
            log = true;
            args.erase(args.begin());
            continue;
        }
        // An option or a subcommand where the value belongs: the value was left out.
        const bool valueLeftOut =
            args.size() < 2 || args[1].rfind("-", 0) == 0 ||
            (args[0] == "--bench" && (args[1] == "cmd" || args[1] == "supported" ||
                                      args[1] == "demo" || args[1] == "detect"));
        if (valueLeftOut) {
            std::cerr << "pellaw-host: " << args[0]
                      << (args[0] == "--lib" ? " needs a path\n" : " needs a bench name\n");
            return kUsageError;
        }
        if (args[0] == "--lib")
            libraryPath = args[1];
        else
            bench = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        printUsage(std::cerr);
        return kUsageError;
    }
    const std::string verb = args[0];
    if (!placedBeforeTheSubcommand(args))
        return kUsageError;
    // Filled for cmd and supported only. demo and detect leave it empty and return before the code
    // below reads it.
    std::optional<CommandLine> commandLine;
    if (verb == "cmd" || verb == "supported") {
        commandLine = parseCommandLine(args);
        if (!commandLine)
            return kUsageError;
    } else if (verb != "demo" && verb != "detect") {
        std::cerr << "pellaw-host: unknown subcommand '" << verb << "'\n";
        printUsage(std::cerr);
        return kUsageError;
    }
    if (bench && verb != "cmd") {
        std::cerr << "pellaw-host: --bench goes with cmd only\n";
        return kUsageError;
    }
    // Checked here so that a mistyped name exits 2 before a folder is made or the library is
    // loaded.
    if (bench && !pellawhost::isBench(*bench)) {
        std::cerr << "pellaw-host: unknown bench '" << *bench << "' (see --help)\n";
        return kUsageError;
    }

    // Every command that makes a simulated world has its files in a folder that goes with the
    // run however it ends; made before the library and the simulators start any thread.
    std::optional<tools::output::RunFolder> runFolder;
    if (verb == "demo" || bench) {
        runFolder.emplace("pellaw-host");
        if (!runFolder->ready()) {
            std::cerr << "pellaw-host: " << runFolder->in()
                      << ": the temporary folder (TMPDIR) cannot be used (" << runFolder->reason()
                      << ")\n";
            return kFailure;
        }
    }
    // A simulated machine's registry is not the user's: its worlds start with no record of a
    // cut update, which would otherwise delete the records a real reader left in the store. Its
    // store is kept in the run's folder, so that an update's record is kept while the run lasts
    // and goes with it.
    if (verb == "demo" || bench)
        setenv("PELLAW_REGISTRY_STORE", (runFolder->path() + "/registry.json").c_str(), 0);
    // The library reads its default log switch while it loads.
    if (log)
        setenv("TARVIK_LOG", "1", 1);
    // The library shares this process's platform layer: its debugger output is collected here.
    pellawhost::startLogEcho();
    // Declared after runFolder and so destroyed before it: the library is unloaded while the run's
    // folder still exists.
    pellawhost::LibraryHandle library;
    if (!library.open(libraryPath)) {
        std::cerr << "pellaw-host: " << library.error() << "\n";
        return kFailure;
    }
    // Set before the first command so that its reports are printed too. The handle's destructor
    // takes the callback back before it closes the library.
    library.setStatusCallback(&printStatus);
    // TARVIK_LOG is only a default, which the detection module's start replaces with the
    // registry's: switched on explicitly, the log stays on whatever the registry holds.
    if (log)
        library.processgl(203, nullptr, nullptr, 0, nullptr);
    // Prints what the load and command 203 logged, which would otherwise appear beneath the first
    // command's result.
    pellawhost::flushLog();

    if (verb == "demo")
        return runDemo(library);
    if (verb == "detect")
        return pellawhost::runDetect(library, args);
    if (verb == "supported") {
        const bool supported = library.isCommandSupported(static_cast<int>(commandLine->command));
        std::cout << "isCommandSupported(" << commandLine->command << ") = " << supported << "\n";
        return supported ? kSuccess : kFailure;
    }
    // Unlike the demo's runner this one passes p3 on, because cmd lets the user give it.
    const pellawhost::RunCommand run = [&library](unsigned command, void* p1, const char* p2,
                                                  int p3) {
        return runCommand(library, command, p1, p2, p3);
    };
    int result = 0;
    if (bench) {
        pellawhost::HostBench devices(*bench);
        // The bench gets the runner along with the command, so what it runs through it is printed
        // in the same form as a plain command.
        result = devices.run(run, commandLine->command, commandLine->p1, commandLine->p2,
                             commandLine->p3);
    } else {
        result = run(commandLine->command, commandLine->p1, commandLine->p2, commandLine->p3);
    }
    // Folded to 0 or 1 because the system keeps only the low byte of an exit status: a result of
    // 256 would otherwise read as success.
    return result == 0 ? kSuccess : kFailure;
}
