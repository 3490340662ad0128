// Options, benches and the command table of the reader tool.
#include "ReaderTool.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Commands.h"
#include "DeviceParams.h"
#include "bench/SimBench.h"
#include "logging/Logger.h"

namespace readertool {
namespace {

// One row serves three readers: the help prints synopsis and help, the option parser checks names
// to notice a missing bench name, and runCommand matches the name exactly and calls run with the
// arguments that follow it.
struct Command {
    const char* name;
    const char* synopsis;
    const char* help;  // lines after the first start with the help column's indent
    int (*run)(Session&, const std::vector<std::string>&);
};

// Its length sets the help column: the synopsis is padded to it, and each further help line is
// indented by it.
constexpr const char* kIndent = "                       ";

// New commands join here; they receive the plugged bench and their own arguments.
const Command kCommands[] = {
    {"list", "list",
     "lists every reader the library finds: path, description, serial\n"
     "number, model, firmware and lights of each.",
     listReaders},
    {"params", "params PATH [ID...]",
     "opens one reader (PATH as listed, or its index in the list),\n"
     "starts it for enumeration and shows the device parameters ID...\n"
     "decoded; without ids the ones marked * below.",
     showParams},
    {"grab", "grab PATH --mode VM --light LM [--colour] OUT",
     "starts the reader fully, restores its calibrated settings for\n"
     "video mode VM and light LM, switches the light on, takes one frame\n"
     "and writes it to OUT (format by extension: png, bmp, jpg, tif...),\n"
     "grey as captured or demosaiced with --colour.",
     grabImage},
    {"calibrate", "calibrate PATH [--modes VM,...] [--lights LM,...]",
     "starts the reader fully and calibrates every video mode with every\n"
     "light (default: mode 1, lights 1 and 2), showing progress.",
     calibrateReader},
    {"watch", "watch PATH [--seconds N] [--no-video] [--jpeg]",
     "starts the reader with its presence sensor (the live-video one where\n"
     "the reader has it and --no-video does not refuse it; --jpeg asks the\n"
     "camera for JPEG frames), plays the bench's timeline on the glass (placed,\n"
     "moved, removed, lid opened and closed) and prints every callback with\n"
     "its state, image and document position; ends when the sensor has\n"
     "seen every step, or after N seconds of the bench's clock.",
     watchReader},
    {"firmware-load", "firmware-load PATH FILE",
     "loads the Intel HEX program FILE into the bridge RAM of the older\n"
     "reader PATH and lets the bridge run it; a damaged file, or one cut\n"
     "short inside a record, is refused before anything is loaded.",
     loadFirmware},
    {"demo", "demo DIR",
     "lists the bench's readers, runs the serial copy (processgl 2105),\n"
     "calibrates the first camera reader in the video mode and under the\n"
     "lights it left the factory calibrated for (mode 1, white and infrared\n"
     "without a calibration) and writes one PNG per light into DIR; then, on\n"
     "a bench with an older reader, opens it at its driver's path and writes\n"
     "its frames.",
     runDemo},
};

// The defaults stand for whatever the line does not give. The command stays empty when help is
// asked for or when parsing fails before reaching it.
struct Options {
    std::string bench = sim::bench::SimBench::kDefault;
    bool log = false;
    bool help = false;
    std::string command;
    std::vector<std::string> commandArgs;
};

void printHelp(std::ostream& out) {
    out << "usage: readertool [--bench NAME] [--log] COMMAND [ARGS...]\n"
           "       readertool -h | --help\n"
           "\n"
           "Runs the reader library in this process on a simulated bench of camera readers\n"
           "and older readers, plugged before the command runs. PATH is a device path as\n"
           "listed, or a reader's index in the list; older readers follow the camera\n"
           "readers there and are named by their own driver's path.\n"
           "\n"
           "commands:\n";
    for (const Command& c : kCommands) {
        std::string line = std::string("  ") + c.synopsis;
        // A synopsis wider than its column puts the help on the next line.
        if (line.size() >= std::string(kIndent).size())
            line += std::string("\n") + kIndent;
        else
            line.resize(std::string(kIndent).size(), ' ');
        std::string help = c.help;
        // Indents every help line after the first. The search resumes just past the newline, and
        // the inserted spaces contain none, so each newline is handled once.
        for (std::size_t at = help.find('\n'); at != std::string::npos;
             at = help.find('\n', at + 1))
            help.insert(at + 1, kIndent);
        out << line << help << "\n";
    }
    out << "\nbenches (--bench NAME):\n";
    for (const auto& b : sim::bench::SimBench::catalogue()) {
        std::string line = std::string("  ") + b.name;
        // Pads to a fixed column, but resize also cuts: after the two leading spaces, 13
        // characters are left for a bench name.
        line.resize(15, ' ');
        out << line << b.description
            << (std::string(b.name) == sim::bench::SimBench::kDefault ? " (default)" : "") << "\n";
    }
    out << "\ndevice parameters (* shown without ids):\n";
    std::string row;
    for (const ParamInfo& p : paramTable()) {
        char cell[40];
        std::snprintf(cell, sizeof cell, "%c%2d %s", p.byDefault ? '*' : ' ', p.id, p.name);
        std::string text = cell;
        // Each cell is exactly 28 wide: the mark, two digits and a space leave 24 for the name,
        // which "high-level settings time" fills completely. A longer name would be cut.
        text.resize(28, ' ');
        // Three cells make 84 characters and a fourth would make 112, so a row holds three.
        if (row.size() + text.size() > 86) {
            out << "  " << row.substr(0, row.find_last_not_of(' ') + 1) << "\n";
            row.clear();
        }
        row += text;
    }
    // The loop writes a row only when the next cell does not fit, so the last one is written here.
    // The trailing padding is trimmed; on an empty row npos + 1 wraps to 0 and gives an empty
    // string.
    out << "  " << row.substr(0, row.find_last_not_of(' ') + 1) << "\n"
        << "\n--log  switches the library's log on; it goes to standard error unless\n"
           "       PELLAW_DEBUG_OUTPUT names another place.\n"
           "Exit status: 0 success, 1 failure, 2 usage error.\n";
}

// The tool's own options go before the command; after it, a command would take them for one
// of its arguments and answer with its own usage. False, with the line as it should be, when
// one is there.
bool placedBeforeTheCommand(const Options& options, std::ostream& err) {
    std::vector<std::string> own;
    std::vector<std::string> commandArgs;
    const std::vector<std::string>& args = options.commandArgs;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Collects the tool's own options in their given order, with the value of a separate
        // --bench, and leaves everything else to the command. A final --bench without a value
        // counts as a command argument.
        if (args[i] == "--log" || args[i].rfind("--bench=", 0) == 0) {
            own.push_back(args[i]);
        } else if (args[i] == "--bench" && i + 1 < args.size()) {
            own.push_back(args[i]);
            own.push_back(args[++i]);
        } else {
            commandArgs.push_back(args[i]);
        }
    }
    if (own.empty())
        return true;
    // Builds the line with the options moved to the front: "list --log --bench X" is answered with
    // "readertool --log --bench X list". The command name goes in when the second part begins.
    std::string line = "readertool";
    for (const std::vector<std::string>* part : {&own, &commandArgs}) {
        if (part == &commandArgs)
            line += " " + options.command;
        for (const std::string& arg : *part)
            line += " " + arg;
    }
    err << "readertool: " << own.front() << " is an option of readertool itself and goes before "
        << "the command: " << line << "\n";
    return false;
}

// false on a usage error, reported on err.
bool parseOptions(const std::vector<std::string>& args, Options& options, std::ostream& err) {
    // Help is looked for anywhere on the line and before all else, so it wins over a bad option or
    // a missing command, and also works after a command name.
    if (std::any_of(args.begin(), args.end(),
                    [](const std::string& a) { return a == "-h" || a == "--help"; })) {
        options.help = true;
        return true;
    }
    std::size_t i = 0;
    // Stops at the first argument without a leading dash, which is the command. Everything after
    // it belongs to the command.
    for (; i < args.size() && args[i].rfind("-", 0) == 0; ++i) {
        if (args[i] == "--log") {
            options.log = true;
        } else if (args[i] == "--bench" || args[i].rfind("--bench=", 0) == 0) {
            const bool joined = args[i] != "--bench";
            // "--bench=" is 8 characters long, so the joined name starts there. The separate form
            // takes the next argument, or an empty name at the end of the line.
            std::string name = joined ? args[i].substr(8) : i + 1 < args.size() ? args[i + 1] : "";
            // A command or an option where the name belongs: the name was left out.
            const bool command = std::any_of(std::begin(kCommands), std::end(kCommands),
                                             [&](const Command& c) { return name == c.name; });
            // In "--bench list" the name is taken to be missing, because list is a command.
            // "--bench=list" is accepted here, since the joined form leaves no doubt; whether such
            // a bench exists is decided later.
            if (name.empty() || name.rfind("-", 0) == 0 || (!joined && command)) {
                err << "readertool: --bench needs a bench name (see --help)\n";
                return false;
            }
            options.bench = name;
            // The separate form used two arguments; the loop's own step passes only the first.
            if (!joined)
                ++i;
        } else {
            err << "readertool: unknown option " << args[i] << "\n";
            return false;
        }
    }
    if (i == args.size()) {
        err << "readertool: no command given\n";
        return false;
    }
    options.command = args[i];
    options.commandArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    return placedBeforeTheCommand(options, err);
}

int runCommand(const Options& options, std::ostream& out, std::ostream& err) {
    // The command and the bench are both looked up before the logger, the clock or the bench is
    // touched, so a wrong name changes no process-wide state.
    const auto command = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& c) { return options.command == c.name; });
    if (command == std::end(kCommands)) {
        err << "readertool: unknown command " << options.command << " (see --help)\n";
        return kExitUsage;
    }
    std::unique_ptr<sim::bench::SimBench> bench = sim::bench::SimBench::make(options.bench);
    if (!bench) {
        err << "readertool: unknown bench " << options.bench << " (see --help)\n";
        return kExitUsage;
    }
    if (options.log) {
        common::log::Logger::instance()->setEnabled(true);
        // Standard error is only the fallback: if the output already has a destination, it is
        // kept.
        if (platform::debugOutput::currentSink() == platform::debugOutput::Sink::Discard)
            platform::debugOutput::useStderr();
    }
    // The readers' waits then pass at once, as on a bench nobody watches in real time, and in
    // lockstep: a frame that takes long to judge holds the clock, so every run sees the same.
    platform::clock::useLockstep(0);
    bench->plug();
    // The session only borrows the bench and the streams, and it learns of --log so that commands
    // do not show the same log lines twice.
    Session session{*bench, out, err, options.log};
    const int code = command->run(session, options.commandArgs);
    bench->unplug();
    return code;
}

}  // namespace

// Bad options print their own reason and then the usage line. An unknown command or bench returns
// the same code 2 from runCommand, but with its own message only. Anything thrown as
// std::exception becomes a message and exit code 1.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        Options options;
        if (!parseOptions(args, options, err)) {
            err << "usage: readertool [--bench NAME] [--log] COMMAND [ARGS...] (see --help)\n";
            return kExitUsage;
        }
        if (options.help) {
            printHelp(out);
            return kExitOk;
        }
        return runCommand(options, out, err);
    } catch (const std::exception& e) {
        err << "readertool: " << e.what() << "\n";
        return kExitFailure;
    }
}

bool makesWorld(const std::vector<std::string>& args) {
    Options options;
    // The line is parsed only to learn the command, so error messages are dropped; run() parses
    // the same arguments itself and reports them. A line that asks for help or fails to parse
    // gives false, even when it names demo.
    std::ostringstream ignored;
    return parseOptions(args, options, ignored) && !options.help && options.command == "demo";
}

}  // namespace readertool
