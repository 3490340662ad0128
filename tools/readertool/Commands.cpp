// list and params: the reader library's device list and parameter gateway, shown as text.
#include "Commands.h"

#include <platform/win32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Capture.h"
#include "DeviceParams.h"
#include "FailureLog.h"
#include "OlderReaders.h"
#include "StartedReader.h"
#include "access/DeviceListApi.h"
#include "access/ReaderLibrary.h"
#include "chips/CCamOV5640_2.h"
#include "ci/CCamReaderDevice.h"
#include "ci/CCamVideoChip.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "imaging/FormatDetection.h"
#include "logging/Logger.h"
#include "output/OutputPlace.h"
#include "output/PendingFile.h"
#include "pellaw/Pellaw.h"
#include "ri/CReaderDevice.h"
#include "sim_updateworld/SimUpdateWorld.h"

namespace readertool {
namespace {

// Formats through a fixed buffer, so snprintf cuts the result to 199 characters and a terminator.
// The arguments go through C varargs: a std::string has to be passed as c_str(), and each argument
// must match its conversion. Text of unknown length is better streamed, as showParam does with a
// decoded value.
template <typename... Args>
std::string format(const char* pattern, Args... args) {
    char text[200];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A record's text field up to its NUL, never past the field.
template <std::size_t N>
std::string field(const char (&text)[N]) {
    return std::string(text, strnlen(text, N));
}

// A record whose size is 0 counts as one that was not read, and none of its other fields are
// looked at. listReaders relies on this for the older readers, whose records it zeroes before
// reading them.
void printRecord(std::ostream& out, int index, const DeviceListRecord& r) {
    if (r.size == 0) {
        out << "[" << index << "] not read: the reader could not be opened or started\n";
        return;
    }
    out << "[" << index << "] " << field(r.devicePath) << "\n"
        << "    description: " << field(r.description) << "\n"
        << format("    serial: 0x%08X (%u), label \"%s\"\n", r.serialNumber, r.serialNumber,
                  field(r.labelSerial).c_str())
        << format("    model: index %u, model-light code 0x%X\n", r.modelIndex, r.modelLightCode)
        << format("    firmware: 0x%04X\n", r.firmwareVersion)
        << format("    lights: code 0x%04X, controller version 0x%04X\n", r.lightsCode,
                  r.lightsVersion);
}

// Fills bytes as the id's row says; the gateway's result.
int readParam(IReaderDevice& device, const ParamInfo& param, std::vector<std::uint8_t>& bytes) {
    // Each kind of read hands the gateway a different argument: the buffer itself, or a small
    // request structure that points at where the value goes. In every case the value ends up in
    // bytes, so the caller can decode it without knowing the kind.
    switch (param.read) {
        case ParamRead::Plain:
            bytes.assign(param.size, 0);
            return device.ReadDeviceParam(param.id, bytes.data());
        case ParamRead::WriteOnly:
            // No gateway call is made for such an id. The empty bytes and the result 0 send
            // showParam on to the row's decode function, which therefore has to cope with an empty
            // vector.
            bytes.clear();
            return 0;
        case ParamRead::SettingsRequest: {
            bytes.assign(kSettingsShown, 0);
            // The request carries the address of the vector's storage, so bytes must not be
            // resized between this line and the read.
            HighLevelSettingsRequest request{bytes.data(), kSettingsShown};
            return device.ReadDeviceParam(param.id, &request);
        }
        case ParamRead::FocusQuery: {
            std::int16_t position = 0;
            // The query points at the local position, which the gateway fills. The two bytes are
            // then copied out in the machine's byte order, also after a failed read; showParam
            // looks at the result before it decodes them.
            ci::FocusQuery query{1, 0, 0, &position};
            const int result = device.ReadDeviceParam(param.id, &query);
            bytes.assign(sizeof position, 0);
            std::memcpy(bytes.data(), &position, sizeof position);
            return result;
        }
        case ParamRead::LensShadingData: {
            std::uint32_t status = 0;
            // The status is read first because it gives the length of the data. If this read
            // fails, its result is returned and the data is not asked for.
            const int statusResult = device.ReadDeviceParam(33, &status);
            if (statusResult != 0)
                return statusResult;
            bytes.assign(kLensShadingRoom, 0);
            const int result = device.ReadDeviceParam(param.id, bytes.data());
            // The read gets a buffer of the full room, and the length worked out from the status
            // then cuts it down, so that decode sees the data without the unused tail.
            bytes.resize(lensShadingLength(status));
            return result;
        }
    }
    // Reached when the row's kind matches none of the cases above; showParam then reports the id
    // as failed with -2.
    return -2;
}

// One id's lines; false when it could not be read.
bool showParam(IReaderDevice& device, int id, std::ostream& out) {
    const ParamInfo* param = findParam(id);
    if (param == nullptr) {
        out << format("%2d: not a device parameter\n", id);
        return false;
    }
    std::vector<std::uint8_t> bytes;
    const int result = readParam(device, *param, bytes);
    if (result != 0) {
        out << format("%2d %s: failed (%d)\n", id, param->name, result);
        return false;
    }
    // A value of several lines goes below its name, indented.
    std::string text = param->decode(bytes);
    // Decided before the indents go in. A text "a\nb" is shown as the name and a colon, then "a"
    // and "b" on lines of their own, each four spaces in.
    const bool lines = text.find('\n') != std::string::npos;
    // Each search resumes just behind the newline it handled. The inserted spaces hold no newline,
    // so the loop moves forward and ends at the last one.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        text.insert(at + 1, "    ");
    // The id and name go through format, but the value is streamed, since a long one would be cut
    // at the size of format's buffer.
    out << format("%2d %s:", id, param->name) << (lines ? "\n    " : " ") << text << "\n";
    return true;
}

// Base 0 lets strtol take the radix from the prefix: "33" and "0x21" both give 33, while "010"
// gives 8. Empty text and trailing characters are refused, so "12x" is no id. Negative numbers
// pass here; parseNumber is the stricter form for modes and lights.
std::optional<int> parseId(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < -0x7FFFFFFFL || value > 0x7FFFFFFFL)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

// Prints the camera readers, then the older ones, under one run of indexes. The exit code is
// success when at least one reader of either kind is listed and the camera list did not stop
// early; runDemo uses that to end before its later steps when there is nothing to work with.
int listReaders(Session& session, const std::vector<std::string>& args) {
    if (!args.empty()) {
        session.err << "readertool: list takes no arguments\n";
        return kExitUsage;
    }
    DeviceList list{};
    const int result = GetDevicesListLocked(&list);
    const std::vector<OlderReaderPath> older = olderReaderPaths();
    int count = 0;
    // Having no camera reader is not an error yet, because an older reader may still follow. The
    // exit code is settled at the end, from both kinds together.
    if (result == kDeviceListNoReader) {
        session.out << "no camera reader attached\n";
    } else {
        // A list without records counts as empty whatever its count says, so the loop below does
        // not touch a null pointer. Records delivered along with an error result are still
        // printed, and the error is reported after them.
        count = list.records == nullptr ? 0 : list.count;
        session.out << count << (count == 1 ? " reader" : " readers") << "\n";
        for (int i = 0; i < count; ++i)
            printRecord(session.out, i, list.records[i]);
    }
    // The older readers continue the numbering, so that an index names either kind.
    if (!older.empty()) {
        session.out << older.size() << (older.size() == 1 ? " older reader" : " older readers")
                    << " (found at their own driver's path)\n";
    }
    for (std::size_t i = 0; i < older.size(); ++i) {
        // Zeroed for each reader, so its size is 0 until a read fills it, and printRecord shows a
        // record left that way as not read.
        DeviceListRecord record{};
        const int read = ReadDeviceListRecord(older[i].path.c_str(), &record);
        if (read == kDeviceListOk) {
            // After a good read the path and description are replaced by the ones olderReaderPaths
            // gave. snprintf cuts them to the fields and keeps the terminator.
            std::snprintf(record.devicePath, sizeof record.devicePath, "%s", older[i].path.c_str());
            std::snprintf(record.description, sizeof record.description, "%s",
                          older[i].description.c_str());
        }
        // With two camera readers the first older one is printed as [2]; with none it is [0].
        printRecord(session.out, count + static_cast<int>(i), record);
    }
    // Checked after both kinds are printed, so a partial list is still shown, but the command ends
    // as failed.
    if (result != kDeviceListOk && result != kDeviceListNoReader) {
        session.err << "readertool: the list stopped early (" << result << ")\n";
        return kExitFailure;
    }
    return count == 0 && older.empty() ? kExitFailure : kExitOk;
}

// The first argument names the reader and the rest are ids. All ids are parsed before the reader
// is looked up and opened, so a mistyped one ends the command without starting a device.
int showParams(Session& session, const std::vector<std::string>& args) {
    if (args.empty()) {
        session.err << "readertool: params needs a reader path or index\n";
        return kExitUsage;
    }
    std::vector<int> ids;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::optional<int> id = parseId(args[i]);
        if (!id) {
            session.err << "readertool: " << args[i] << " is not a parameter id\n";
            return kExitUsage;
        }
        ids.push_back(*id);
    }
    // Has to be taken before the default ids are filled in, since afterwards the list no longer
    // tells whether the user named any. The exit code depends on it.
    const bool askedFor = !ids.empty();
    if (!askedFor)
        ids = defaultParamIds();

    const std::optional<std::string> path = readerPath(args[0]);
    if (!path) {
        session.err << "readertool: the list has no reader " << args[0] << "\n";
        return kExitFailure;
    }
    int result = 0;
    std::string step;
    std::unique_ptr<StartedReader> reader;
    {
        // The log lives for the start alone and is gone before the parameters are read. The reader
        // is declared outside this block because the reads below still need it.
        FailureLog log(session.logShown);
        reader = StartedReader::open(*path, {}, result, step);
        if (!reader) {
            reportNotStarted(session, *path, step, result, log);
            return kExitFailure;
        }
    }
    session.out << *path << "\n";
    bool allRead = true;
    // showParam stands on the left of && so that it runs for every id. The other way round, the
    // first failure would keep the remaining ids from being shown.
    for (int id : ids)
        allRead = showParam(reader->device(), id, session.out) && allRead;
    // Without ids the tool shows what there is; a failed read is part of the picture.
    return allRead || !askedFor ? kExitOk : kExitFailure;
}

}  // namespace readertool

// ---- grab, calibrate, demo ----

namespace readertool {
namespace {

// The full start a capture or a calibration needs: the lights, no presence sensor.
constexpr StartFlags kFullStart{1, 0, false, false};

// A brightness search that ran out of steps with the frames never getting brighter or darker:
// the deltas of its last steps ("Delta:105.00") all alike. The delta and the count.
std::optional<std::pair<std::string, int>> stuckBrightness(const std::vector<std::string>& lines) {
    // Keeps the last delta and the length of the run of equal deltas that ends with it. For 90.00
    // followed by five times 105.00 the answer is "105.00" and 5. Lines without a delta are passed
    // over and do not break the run.
    std::string last;
    int same = 0;
    for (const std::string& line : lines) {
        const std::size_t at = line.find("Delta:");
        if (at == std::string::npos)
            continue;
        // 6 is the length of "Delta:". The value runs to the next space or the end of the line, so
        // "Delta:105.00" gives "105.00". Values are compared as text, not as numbers.
        std::size_t end = at + 6;
        while (end < line.size() && line[end] != ' ')
            ++end;
        const std::string delta = line.substr(at + 6, end - at - 6);
        // A different delta starts a new run of 1, so an earlier run that later moved on does not
        // count: the search was still getting somewhere then.
        same = delta == last ? same + 1 : 1;
        last = delta;
    }
    // Four equal steps at the end still give nothing; the fifth makes it a stuck search.
    constexpr int kStuckSteps = 5;
    if (same < kStuckSteps)
        return std::nullopt;
    return std::make_pair(last, same);
}

// Names the step and its result, then gives one explanation: the stuck brightness if the logged
// lines show one, otherwise the library's own lines. The log's lines are taken once here and serve
// both.
void reportFailure(Session& session, const std::string& what, int result, FailureLog& log) {
    session.err << "readertool: " << what << " failed (" << result << ")\n";
    const std::vector<std::string> lines = log.take();
    if (const auto stuck = stuckBrightness(lines)) {
        session.err << "readertool: the frames' brightness did not follow the exposure: its "
                       "distance from the target stayed "
                    << stuck->first << " for " << stuck->second
                    << " steps; the picture under this light does not respond (is the light "
                       "on, the glass as the bench expects?); --log shows every step\n";
        return;
    }
    showLibraryError(session, lines);
}

// Modes and lights share parseId's notation, but a negative number is refused as if it were no
// number at all.
std::optional<int> parseNumber(const std::string& text) {
    const std::optional<int> value = parseId(text);
    return value && *value >= 0 ? value : std::nullopt;
}

// "1,2,27" as numbers; nothing on a bad item.
std::optional<std::vector<int>> parseList(const std::string& text) {
    std::vector<int> values;
    std::size_t start = 0;
    // The <= gives the text behind the last comma a turn of its own. "1,2" yields 1 and 2 and
    // stops with start at 4, beyond the size 3. In "1," the last item is empty and the whole list
    // is refused, as is an empty text, so a returned list holds at least one number.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::optional<int> value = parseNumber(text.substr(start, comma - start));
        if (!value)
            return std::nullopt;
        values.push_back(*value);
        start = comma + 1;
    }
    return values;
}

// A video mode the reader's sensor does not take is refused, the same way for every command
// (exit 2); false then.
bool refuseMissingVideoMode(Session& session, IReaderDevice& device, int mode) {
    // takesVideoMode switches the sensor to the mode in order to find out, so this check changes
    // the device's state. Despite the name, true means that the mode was taken and the command may
    // go on.
    std::string preferred;
    if (takesVideoMode(device, mode, preferred))
        return true;
    session.err << "readertool: the reader's sensor has no video mode " << mode
                << (preferred.empty() ? "" : "; the modes it prefers: " + preferred) << "\n";
    return false;
}

// Turns a path or list index into a reader started with kFullStart. On null the message has
// already been printed, so callers just return their exit code.
std::unique_ptr<StartedReader> startFully(Session& session, const std::string& argument,
                                          FailureLog& log) {
    const std::optional<std::string> path = readerPath(argument);
    if (!path) {
        session.err << "readertool: the list has no reader " << argument << "\n";
        return nullptr;
    }
    int result = 0;
    std::string step;
    std::unique_ptr<StartedReader> reader = StartedReader::open(*path, kFullStart, result, step);
    if (!reader) {
        // A reader that could not be opened gets the report that params uses too. A later step of
        // the start goes to reportFailure, with the path in front so the user sees which reader it
        // was.
        if (step == "open")
            reportNotStarted(session, *path, step, result, log);
        else
            reportFailure(session, *path + ": " + step, result, log);
    }
    return reader;
}

// The pairs of a calibration request that the sensor's calibration passes over without
// measuring them.
std::vector<std::pair<int, int>> passedOver(const std::optional<OnlyLightRule>& rule,
                                            const std::vector<int>& modes,
                                            const std::vector<int>& lights) {
    // With a rule of mode 3 under light 1, the request for modes 1 and 3 with lights 1 and 2 gives
    // the single pair (3, 2). A mode or light repeated in the request repeats its pairs, which
    // keeps the count comparable with modes times lights.
    std::vector<std::pair<int, int>> pairs;
    if (!rule)
        return pairs;
    for (int mode : modes) {
        for (int light : lights) {
            if (mode == rule->videoMode && light != rule->light)
                pairs.emplace_back(mode, light);
        }
    }
    return pairs;
}

std::string ruleText(const OnlyLightRule& rule) {
    return "the " + rule.sensor + "'s calibration measures video mode " +
           std::to_string(rule.videoMode) + " only under light " + std::to_string(rule.light) +
           " and passes over its other lights";
}

// Runs one calibration, shows its progress and prints the table the reader holds afterwards.
// Returns the reader's result, with any failure already reported. Neither list may be empty:
// calibrateReader refuses empty ones and demoModes does not produce them.
int calibrateWithProgress(Session& session, IReaderDevice& device, const std::vector<int>& modes,
                          const std::vector<int>& lights, FailureLog& log) {
    const std::optional<OnlyLightRule> rule = onlyLightRule(device);
    const std::vector<std::pair<int, int>> skipped = passedOver(rule, modes, lights);
    // The demo passes one log through several calibrations and grabs, so each of them sets its own
    // mark before it starts.
    log.mark();
    session.out << "calibrating:";
    const int result = calibrate(device, modes, lights, [&](int percent) {
        session.out << " " << percent << "%";
        // The percentages share one line without a newline, so without the flush they could stay
        // in the buffer until the run is over.
        session.out.flush();
    });
    session.out << (result == 0 ? " done\n" : " stopped\n");
    if (result != 0) {
        // The counts are equal when every requested pair was passed over: one mode with two
        // lights, both skipped, gives 2 and 1 x 2. Since the lists are not empty, skipped is not
        // empty either, which means there is a rule and *rule may be read.
        if (skipped.size() == modes.size() * lights.size()) {
            // Nothing measured, nothing to save: the save refuses the empty table.
            session.err << "readertool: calibration failed (" << result << ")\n"
                        << "readertool: no pair was measured, so none could be saved: tried "
                        << pairsText(skipped) << "; " << ruleText(*rule) << "\n";
            return result;
        }
        reportFailure(session, "calibration", result, log);
        return result;
    }
    if (!skipped.empty())
        session.out << "  passed over, not measured: " << pairsText(skipped) << " ("
                    << ruleText(*rule) << ")\n";
    // The older readers hold the calibration table in the device itself, the camera readers in
    // their video chip. A reader of neither type prints no table, and a null chip simply fails the
    // cast; the result is the same either way.
    if (auto* older = dynamic_cast<ri::CReaderDevice*>(&device)) {
        for (int i = 0; i < older->calibrationCount(); ++i) {
            const ri::CalibrationEntry e = older->calibrationEntry(static_cast<std::size_t>(i));
            // Erased entries still count in calibrationCount, so they are left out here rather
            // than by the loop's bound.
            if (e.erased())
                continue;
            session.out << format(
                "  mode %d light %d: exposure %u, gain %u, blue %u, red %u, green-blue %u, "
                "green-red %u\n",
                e.videoMode, e.lightMode, e.exposure, e.gain, e.blue, e.red, e.greenBlue,
                e.greenRed);
        }
    } else if (auto* chip = dynamic_cast<ci::CCamVideoChip*>(device.GetVideoChip())) {
        for (std::uint32_t i = 0; i < chip->calibrationCount(); ++i) {
            // This table's exposure is in steps of 100 us, so a printed 50 means 5000 us, or 5 ms.
            // The older readers' exposure above is printed without a unit.
            const CalibrationEntry e = chip->calibrationEntry(i);
            session.out << format(
                "  mode %d light %d: exposure %u x 100 us, gain %u, blue %u, "
                "red %u, green-blue %u, green-red %u\n",
                e.videoMode, e.lightMode, e.exposure, e.gainIndex, e.blue, e.red, e.greenBlue,
                e.greenRed);
        }
    }
    return result;
}

// The first byte goes in without a space before it: 0x0A and 0xFF give "0A FF", and no bytes give
// an empty text.
std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::uint8_t b : bytes)
        text += format(text.empty() ? "%02X" : " %02X", b);
    return text;
}

// These names become part of the demo's file names as well as its messages, so they must stay
// usable in a path and differ between lights. A light without a name keeps its number, 30 giving
// "light30", so two lights of one mode do not overwrite each other's image.
std::string lightName(int light) {
    switch (light) {
        case LM_WHITE:
            return "white";
        case LM_IR:
            return "infrared";
        case LM_OFF:
            return "unlit";
        case 27:
            return "video-infrared";
        default:
            return "light" + std::to_string(light);
    }
}

// A frame the codecs did not write: the system's error of the failed write where it gave one.
void reportUnwritten(Session& session, const std::string& path,
                     const tools::output::SaveOutcome& outcome) {
    session.err << "readertool: " << path << ": cannot be written ("
                << tools::output::saveFailureReason(outcome) << ")\n";
}

// Captures one frame and writes it in grey as captured. Either failure is reported here, so the
// callers only have to stop on false.
bool grabAndWrite(Session& session, IReaderDevice& device, int mode, int light,
                  const std::string& path, FailureLog& log) {
    RawFrame frame;
    StepFailure failure;
    log.mark();
    if (!grabFrame(device, mode, light, frame, failure)) {
        reportFailure(session, "grab (" + failure.step + ")", failure.result, log);
        return false;
    }
    tools::output::SaveOutcome saved;
    if (writeFrame(frame, false, path, &saved) != 0) {
        reportUnwritten(session, path, saved);
        return false;
    }
    session.out << path << " (" << frame.width << " x " << frame.height << ")\n";
    return true;
}

int demoOlderReader(Session& session, const std::string& path, const std::string& dir,
                    FailureLog& log) {
    session.out << "== an older reader, opened at its own driver's path\n" << path << "\n";
    std::unique_ptr<StartedReader> reader = startFully(session, path, log);
    if (!reader)
        return kExitFailure;
    int deviceType = 0;
    reader->device().ReadDeviceParam(4, &deviceType);
    int chipId = 0, second = 0;
    if (IVideoChip* chip = reader->device().GetVideoChip())
        chip->GetVersion(&chipId, &second);
    session.out << format("device type %d, sensor chip 0x%04X, calibrated at the factory\n",
                          deviceType, chipId);
    // The image names below spell out "mode1", so they have to change together with this constant.
    constexpr int kMode = 1;
    session.out << "== frames under white, infrared and no light from the older reader\n";
    // No calibration is run on this reader: the grabs work from the settings it already stores.
    // The first failed frame ends the demo, and the images written before it stay.
    for (int light : {LM_WHITE, LM_IR, LM_OFF}) {
        if (!grabAndWrite(session, reader->device(), kMode, light,
                          dir + "/older-mode1-" + lightName(light) + ".png", log))
            return kExitFailure;
    }
    return kExitOk;
}

std::string lightNames(const std::vector<int>& lights) {
    std::string names;
    for (int light : lights)
        names += (names.empty() ? "" : " and ") + lightName(light);
    return names;
}

// The modes the reader left the factory calibrated for whose frames the library sizes, each
// with its lights there that a calibration measures, then mode 1 under white and infrared. A
// mode left out, and why, goes to notes.
std::vector<std::pair<int, std::vector<int>>> demoModes(IReaderDevice& device,
                                                        std::vector<std::string>& notes) {
    const std::vector<std::pair<int, int>> pairs = calibratedPairs(device);
    const std::optional<OnlyLightRule> rule = onlyLightRule(device);
    std::vector<std::pair<int, std::vector<int>>> modes;
    // Holds each mode already dealt with, including those left out, so a mode with several pairs
    // in the table gets one entry or one note. A mode without a frame size is dropped before this
    // and gets no note.
    std::vector<int> seen;
    for (const auto& [mode, first] : pairs) {
        std::int32_t width = 0, height = 0, bytes = 0;
        if (frameSize(device, mode, &width, &height, &bytes) != 0 || bytes <= 0 ||
            std::find(seen.begin(), seen.end(), mode) != seen.end())
            continue;
        seen.push_back(mode);
        std::vector<int> lights;
        // Goes through the whole table again, so the pairs of one mode need not stand next to each
        // other. The unlit pair is left out and a repeated light is taken once.
        for (const auto& [m, light] : pairs) {
            if (m == mode && light != LM_OFF &&
                std::find(lights.begin(), lights.end(), light) == lights.end())
                lights.push_back(light);
        }
        const auto skipped = passedOver(rule, {mode}, lights);
        // With a single mode and distinct lights, equal sizes mean that every light is passed over
        // and a calibration would measure nothing. The test for empty matters for a mode stored
        // with the unlit pair alone, where both lists are empty and there may be no rule to quote.
        if (!skipped.empty() && skipped.size() == lights.size()) {
            notes.push_back("video mode " + std::to_string(mode) +
                            ", calibrated at the factory for " + lightNames(lights) +
                            ", is left out: " + ruleText(*rule));
            continue;
        }
        // Drops the lights that would be passed over: with a rule of light 1 for this mode, lights
        // 1 and 2 become 1. The mode is copied into m because a structured binding cannot be
        // captured by name in C++17.
        lights.erase(std::remove_if(lights.begin(), lights.end(),
                                    [&, m = mode](int light) {
                                        return std::find(skipped.begin(), skipped.end(),
                                                         std::make_pair(m, light)) != skipped.end();
                                    }),
                     lights.end());
        if (!lights.empty())
            modes.emplace_back(mode, lights);
    }
    // Mode 1 goes last, as the fallback behind the modes from the table, unless it is there
    // already. The returned list is therefore not empty.
    if (std::none_of(modes.begin(), modes.end(), [](const auto& e) { return e.first == 1; })) {
        if (modes.empty() && !notes.empty())
            notes.push_back("the demo calibrates video mode 1 under white and infrared instead");
        modes.emplace_back(1, std::vector<int>{LM_WHITE, LM_IR});
    }
    return modes;
}

// Calibrates the modes in turn until one succeeds, then takes a frame under each of its lights and
// stops, so one mode is shown in full. Index 0 is a camera reader here because runDemo calls this
// when the camera list has entries, and those are numbered first.
int demoCameraReader(Session& session, const std::string& dir, FailureLog& log) {
    std::unique_ptr<StartedReader> reader = startFully(session, "0", log);
    if (!reader)
        return kExitFailure;
    std::vector<std::string> notes;
    const auto modes = demoModes(reader->device(), notes);
    for (const std::string& note : notes)
        session.out << "== " << note << "\n";
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const auto& [mode, lights] = modes[i];
        session.out << "== calibration of video mode " << mode << " for " << lightNames(lights)
                    << "\n";
        // A mode the reader restores but cannot measure (a live-video one) gives way to the
        // next.
        if (calibrateWithProgress(session, reader->device(), {mode}, lights, log) != 0) {
            // The failed calibration has already been reported, and that text stays on the screen
            // even when a later mode succeeds. Only the last mode's failure ends the demo.
            if (i + 1 < modes.size())
                continue;
            return kExitFailure;
        }
        session.out << "== one frame per light\n";
        // These are the lights just calibrated, so each grab should find settings for its pair on
        // the reader.
        for (int light : lights) {
            if (!grabAndWrite(
                    session, reader->device(), mode, light,
                    dir + "/reader-mode" + std::to_string(mode) + "-" + lightName(light) + ".png",
                    log))
                return kExitFailure;
        }
        return kExitOk;
    }
    return kExitFailure;
}

}  // namespace

// Checks run from cheap to costly: the arguments, the extension, the output file, then the
// reader's start, its video mode and the capture. A mistake in the command is thus found without
// touching the device.
int grabImage(Session& session, const std::vector<std::string>& args) {
    // Kept optional so that a missing option differs from the value 0, which is a real request for
    // --light.
    std::optional<int> mode, light;
    bool colour = false;
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // An option standing last, without a value, counts as a plain word. In "PATH --mode 1 OUT
        // --light" that makes three of them, and the usage text follows.
        if ((args[i] == "--mode" || args[i] == "--light") && i + 1 < args.size()) {
            (args[i] == "--mode" ? mode : light) = parseNumber(args[i + 1]);
            if (!(args[i] == "--mode" ? mode : light)) {
                session.err << "readertool: " << args[i + 1] << " is not a number\n";
                return kExitUsage;
            }
            ++i;
        } else if (args[i] == "--colour" || args[i] == "--color") {
            colour = true;
        } else {
            plain.push_back(args[i]);
        }
    }
    if (plain.size() != 2 || !mode || !light) {
        session.err << "readertool: grab needs PATH --mode VM --light LM [--colour] OUT\n";
        return kExitUsage;
    }
    // Refused before the capture, not after it.
    if (!writableExtension(plain[1])) {
        session.err << "readertool: " << plain[1]
                    << ": no image format for this extension (" << imaging::ExtensionsText()
                    << ")\n";
        return kExitUsage;
    }
    if (const std::string reason = tools::output::fileUnwritableReason(plain[1]); !reason.empty()) {
        session.err << "readertool: " << plain[1] << ": cannot be written (" << reason << ")\n";
        return kExitFailure;
    }
    // Declared before the reader, so it is destroyed after it and still exists while the reader
    // shuts down.
    FailureLog log(session.logShown);
    std::unique_ptr<StartedReader> reader = startFully(session, plain[0], log);
    if (!reader)
        return kExitFailure;
    if (!refuseMissingVideoMode(session, reader->device(), *mode))
        return kExitUsage;
    RawFrame frame;
    StepFailure failure;
    log.mark();
    if (!grabFrame(reader->device(), *mode, *light, frame, failure)) {
        // At this step -1 stands for a pair the reader does not hold, which gets an answer of its
        // own with the stored pairs. Any other result goes on to the general report.
        if (failure.step == "settings" && failure.result == -1) {
            // Each command starts from a freshly seeded bench, so a calibration of an earlier
            // command is gone: only the stored pairs can help.
            const auto pairs = calibratedPairs(reader->device());
            session.err << "readertool: the reader holds no calibration for video mode " << *mode
                        << " and light " << *light << "; it holds " << pairsText(pairs) << "\n"
                        << "readertool: grab one of those, or use a bench calibrated for this "
                           "pair (see --help); a calibrate command's result lasts for that "
                           "command only, as demo shows\n"
                        << "readertool: grab (settings) failed (-1)\n";
            return kExitFailure;
        }
        // The mode is tried again just to get the sensor's preferred modes for the hint. The
        // general report follows in either case.
        if (failure.step == "video mode") {
            std::string preferred;
            if (!takesVideoMode(reader->device(), *mode, preferred)) {
                session.err << "readertool: the reader's sensor has no video mode " << *mode
                            << (preferred.empty() ? "" : "; the modes it prefers: " + preferred)
                            << "\n";
            }
        }
        reportFailure(session, "grab (" + failure.step + ")", failure.result, log);
        return kExitFailure;
    }
    tools::output::SaveOutcome saved;
    if (writeFrame(frame, colour, plain[1], &saved) != 0) {
        reportUnwritten(session, plain[1], saved);
        return kExitFailure;
    }
    session.out << plain[1] << ": " << frame.width << " x " << frame.height
                << (colour ? " colour\n" : " grey\n");
    return kExitOk;
}

// Without options this calibrates mode 1 under white and infrared. A given list replaces its
// default as a whole, and a repeated option replaces the earlier one.
int calibrateReader(Session& session, const std::vector<std::string>& args) {
    std::vector<int> modes{1};
    std::vector<int> lights{LM_WHITE, LM_IR};
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--modes" || args[i] == "--lights") && i + 1 < args.size()) {
            const auto values = parseList(args[i + 1]);
            if (!values) {
                session.err << "readertool: " << args[i + 1] << " is not a list of numbers\n";
                return kExitUsage;
            }
            (args[i] == "--modes" ? modes : lights) = *values;
            ++i;
        } else {
            plain.push_back(args[i]);
        }
    }
    // Every mode runs with every light, so the largest request accepted is 4 x 32 = 128 pairs.
    if (plain.size() != 1 || modes.empty() || modes.size() > 4 || lights.empty() ||
        lights.size() > 32) {
        session.err << "readertool: calibrate needs PATH [--modes VM,...] [--lights LM,...]"
                       " (at most 4 modes and 32 lights)\n";
        return kExitUsage;
    }
    FailureLog log(session.logShown);
    std::unique_ptr<StartedReader> reader = startFully(session, plain[0], log);
    if (!reader)
        return kExitFailure;
    // A calibration in a mode the sensor refuses would measure the mode it runs and report
    // success; the captures in that mode would then fail.
    for (int mode : modes) {
        if (!refuseMissingVideoMode(session, reader->device(), mode))
            return kExitUsage;
    }
    // Which lights are possible is known from the reader alone, so this check has to wait for the
    // start, but it still comes before anything is measured. One unknown light refuses the whole
    // request.
    const std::vector<int> known = calibratableLights(reader->device());
    for (int light : lights) {
        if (std::find(known.begin(), known.end(), light) != known.end())
            continue;
        std::string names;
        for (int k : known)
            names += (names.empty() ? "" : ", ") + std::to_string(k);
        session.err << "readertool: the reader has no light " << light
                    << " to calibrate under; its lights are " << (names.empty() ? "none" : names)
                    << "\n";
        return kExitUsage;
    }
    return calibrateWithProgress(session, reader->device(), modes, lights, log) == 0 ? kExitOk
                                                                                     : kExitFailure;
}

// Runs in a fixed order: the image folder, the reader list, the serial copy, the first camera
// reader, the first older reader. A failure in any but the serial copy ends the demo with that
// step's exit code; the copy's results are just printed.
int runDemo(Session& session, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        session.err << "readertool: demo needs the directory for its images\n";
        return kExitUsage;
    }
    // Made now, as the image library would make it at the first frame, so that a folder that
    // cannot be made is found out before the calibration, not after it.
    std::vector<std::string> made;
    if (const std::string reason = tools::output::makeFolderRecording(args[0], &made);
        !reason.empty()) {
        // A refused folder leaves none of the folders made on the way to it.
        tools::output::removeMadeFolders(&made);
        session.err << "readertool: " << args[0] << ": no images can be written there (" << reason
                    << ")\n";
        return kExitFailure;
    }
    session.out << "== the bench's readers, as the reader library lists them\n";
    // Fails when no reader of either kind is listed, so beyond this point there is at least one to
    // show.
    if (const int r = listReaders(session, {}); r != kExitOk)
        return r;
    {
        // The serial copy needs an RFID reader to write to: a simulated one behind a
        // simulated PC/SC service, for this step only.
        sim::updateworld::SimUpdateWorld world;
        session.out << "== serial copy to the RFID reader (processgl 2105)\n"
                    << "RFID reader serial before: " << hexBytes(world.reader().serialReply())
                    << "\n";
        const char* text = nullptr;
        const int connected = processgl(2101, nullptr, nullptr, 0, &text);
        const char* serial = nullptr;
        const int copied = processgl(2105, nullptr, nullptr, 0, &serial);
        // The serial pointer stays null if the call sets no text, and streaming a null character
        // pointer is undefined, hence the empty string in its place.
        session.out << "connect " << connected << ", copy " << copied << ": serial \""
                    << (serial != nullptr ? serial : "") << "\"\n"
                    << "RFID reader serial after:  " << hexBytes(world.reader().serialReply())
                    << "\n";
        // Has to stay inside this block: the simulated world the calls work against is destroyed
        // at the closing brace.
        processgl(2103, nullptr, nullptr, 0, nullptr);
    }

    FailureLog log(session.logShown);
    DeviceList list{};
    // The list is fetched anew because listReaders keeps its own to itself. The count is looked at
    // after a good result only.
    const bool cameraListed = GetDevicesListLocked(&list) == kDeviceListOk && list.count > 0;
    if (cameraListed) {
        if (const int r = demoCameraReader(session, args[0], log); r != kExitOk)
            return r;
    }
    const std::vector<OlderReaderPath> older = olderReaderPaths();
    if (older.empty())
        return kExitOk;
    // Just the first older reader is shown, even when several are listed. Its exit code becomes
    // the demo's.
    return demoOlderReader(session, older.front().path, args[0], log);
}

}  // namespace readertool
