// firmware-load: an Intel HEX program into the bridge RAM of an older reader.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.h"
#include "OlderReaders.h"
#include "StartedReader.h"
#include "access/ReaderLibrary.h"
#include "ci/IFirmware.h"
#include "ci/IReaderDevice.h"
#include "output/InputFile.h"
#include "ri/IntelHex.h"

namespace readertool {
namespace {

// The firmware object's results for a file download.
constexpr int kBadRecord = -2;
constexpr int kDriverFailed = -4;
constexpr int kFileEmpty = -5;
constexpr int kFileShort = -6;
constexpr int kFileUnopened = -8;

// The caller prints the number after this text, so the default case still lets an unlisted result
// be told apart.
std::string reason(int result, const std::string& file) {
    switch (result) {
        case kFileUnopened: {
            // The reader library says only that it could not open the file; the system says why.
            const std::string cause = tools::output::inputUnreadableReason(file, "a bridge program");
            return file + " cannot be opened" + (cause.empty() ? "" : ": " + cause);
        }
        case kFileEmpty:
            return file + " is empty";
        case kFileShort:
            return file + " could not be read whole";
        case kBadRecord:
            return file + " is not a bridge program. Nothing was loaded";
        case kDriverFailed:
            return "the driver refused the download part-way";
        default:
            return "the bridge could not be loaded";
    }
}

// Binary mode keeps the bytes exactly as they are in the file. A file that cannot be opened gives
// nullopt, while an empty one gives an empty string.
std::optional<std::string> readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the text holds an end record: without one the load ends at the end of the file, and a
// file cut short after a whole record would load only its first part.
bool hasEndRecord(const std::string& text) {
    for (std::size_t at = text.find(':'); at != std::string::npos; at = text.find(':', at + 1)) {
        // After the colon, a record has two digits of length, four of address and two of type, so
        // the type sits at offsets 7 and 8. In ":00000001FF" those are "01", the end record. The
        // size test keeps both reads inside the text.
        if (at + 9 <= text.size() && text[at + 7] == '0' && text[at + 8] == '1')
            return true;
    }
    return false;
}

}  // namespace

int loadFirmware(Session& session, const std::vector<std::string>& args) {
    if (args.size() != 2) {
        session.err << "readertool: firmware-load needs PATH FILE\n";
        return kExitUsage;
    }
    const std::string& file = args[1];
    // The argument may be a path or an index in the list, so messages from here on use the
    // resolved path.
    const std::optional<std::string> path = readerPath(args[0]);
    if (!path) {
        session.err << "readertool: the list has no reader " << args[0] << "\n";
        return kExitFailure;
    }
    std::shared_ptr<IReaderDevice> device = OpenReaderDevice(path->c_str(), 0);
    if (!device) {
        session.err << "readertool: " << *path << ": could not open the reader\n";
        if (const std::string cause = openFailureCause(*path); !cause.empty())
            session.err << "readertool: " << cause << "\n";
        return kExitFailure;
    }
    // Only the transport is needed: a bridge whose program does not answer can still be loaded.
    IFirmware* firmware = device->GetFirmware();
    const bool older = isOlderReader(*device);
    // Initialize is called only for an older reader that has a firmware object. The 0 otherwise is
    // just a filler, which is why the next test checks both conditions again.
    int result = older && firmware != nullptr ? firmware->Initialize(device.get()) : 0;
    if (!older || firmware == nullptr || result != 0) {
        session.err << "readertool: " << *path
                    << (older ? ": the bridge cannot be reached (" + std::to_string(result) + ")\n"
                              : ": not an older reader; firmware-load loads the bridge of an "
                                "older reader\n");
        // The firmware object was obtained from the device, so it is not used once the device has
        // been released; every exit after a successful open releases it.
        ReleaseReaderDevice(std::move(device), false);
        return kExitFailure;
    }
    result = firmware->DownloadFirmwareFile(file.c_str());
    if (result != 0) {
        session.err << "readertool: " << reason(result, file) << " (" << result << ")\n";
        // The download reports only a number, so the file is read and parsed again here to find
        // the line and the cause. If this second parse succeeds, no location is printed.
        if (result == kBadRecord) {
            const std::string text = readText(file).value_or(std::string());
            std::vector<ri::HexBlock> ignored;
            ri::HexFault fault;
            if (ri::ParseIntelHex(text.data(), text.size(), ignored, &fault) != 0)
                session.err << "readertool: " << file << ":" << fault.line << ": " << fault.cause
                            << "\n";
        }
        // Only these two results leave the bridge halted and call for the advice; a file that is
        // missing, empty or only partly read gets the reason alone.
        if (result == kBadRecord || result == kDriverFailed)
            session.err << "readertool: the bridge is left halted: load a good file, or "
                           "unplug the reader and plug it in again\n";
        ReleaseReaderDevice(std::move(device), false);
        return kExitFailure;
    }
    // The record and byte counts come from a fresh reading of the file, not from the download
    // itself. The byte count stays 0 if that reading cannot be parsed.
    const std::string text = readText(file).value_or(std::string());
    std::vector<ri::HexBlock> blocks;
    std::size_t bytes = 0;
    if (ri::ParseIntelHex(text.data(), text.size(), blocks) == 0) {
        for (const ri::HexBlock& block : blocks)
            bytes += block.data.size();
    }
    session.out << file << ": " << blocks.size() << " records, " << bytes
                << " bytes loaded into the bridge of " << *path << "\n";
    // Only a note: the load counts as successful and the exit code stays 0.
    if (!hasEndRecord(text))
        session.out << "note: the file has no end record; if it was cut short, only its first "
                       "part was loaded\n";
    int version = 0;
    // A program that does not answer is no failure, since the bridge may run one that knows
    // nothing of the reader's commands. The exit code is 0 either way.
    const int asked = firmware->GetVersion(&version);
    if (asked == 0) {
        char line[64];
        // The major number is in bits 8 to 15 and the minor in the low byte: 0x0203 prints as 2.3.
        std::snprintf(line, sizeof line, "the bridge runs it: firmware version %d.%d\n",
                      (version >> 8) & 0xFF, version & 0xFF);
        session.out << line;
    } else {
        session.out << "the bridge runs it; the program does not answer the reader's commands ("
                    << asked << ")\n";
    }
    ReleaseReaderDevice(std::move(device), false);
    return kExitOk;
}

}  // namespace readertool
