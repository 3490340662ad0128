// The detect subcommand: image files handed over as camera frames in the light asked for.
#include "Detect.h"

#include <json/json.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "HostOutput.h"
#include "output/LibraryLines.h"
#include "scene/SimScene.h"

namespace pellawhost {

namespace {

// The frame record of command 1405 as a host fills it.
struct VideoFrameDesc {
    // feed fills this record by position in a brace list, so a change of field order here must be
    // made there too. The record has no field for a row stride.
    std::int32_t width;
    std::int32_t height;
    // Borrowed from the cv::Mat of a Frame; that frame must stay alive while the library may read
    // it.
    const std::uint8_t* pixels;
    std::int32_t kind;
};
constexpr std::int32_t kGreyFrame = 7;
constexpr int kLightOff = 0;
constexpr int kLightWhite = 1;
constexpr int kLightInfrared = 2;
constexpr int kReady = 11;
constexpr int kUnknownDocument = 13;
constexpr int kDefaultRounds = 250;
// A camera's frame interval: the worker gets time to take each frame before the next.
constexpr auto kFrameInterval = std::chrono::milliseconds(20);
// How long the worker may take to ask for its first frame after the start.
constexpr int kFirstRequestPolls = 500;
// 500 polls of 10 ms make about 5 seconds of waiting at most.
constexpr auto kFirstRequestPoll = std::chrono::milliseconds(10);

// Copying a Frame is cheap: a copied cv::Mat shares its pixels with the source by reference count.
struct Frame {
    cv::Mat grey;
    // Compared for equality with the light the detector asks for. The --light option can put any
    // number here, not just the three named above.
    int light;
    std::string name;
};

struct Settings {
    int mode = 0;
    // Sent to the library as VideodetectionKResolution by start.
    double kResolution = 0.13003175;
    int rounds = kDefaultRounds;
    bool verbose = false;
};

// What 1403 answers.
struct DetectorState {
    // -1 stands for no answer: it ends the polling in firstRequest, and feed gives up on it.
    int needLight = -1;
    int status = -1;
    Json::Value docPos;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 may have.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "off", "white" or "ir" in the file name, else infrared.
int lightFromName(const std::string& path) {
    // Folder names don't count. Without a slash, find_last_of gives npos, and npos + 1 wraps to 0,
    // so the whole path is the name.
    const std::string name = lower(path.substr(path.find_last_of('/') + 1));
    // The first match wins: "office_white.png" contains "off" and so counts as an off frame.
    if (name.find("off") != std::string::npos)
        return kLightOff;
    if (name.find("white") != std::string::npos)
        return kLightWhite;
    return kLightInfrared;
}

std::string lightText(int light) {
    switch (light) {
        case kLightOff:
            return "light 0 (off)";
        case kLightWhite:
            return "light 1 (white)";
        case kLightInfrared:
            return "light 2 (ir)";
        default:
            return "light " + std::to_string(light);
    }
}

std::string statusText(int status) {
    switch (status) {
        case 0:
            return "status 0 (not ready)";
        case kReady:
            return "status 11 (ready)";
        case 12:
            return "status 12 (moving or settling)";
        case kUnknownDocument:
            return "status 13 (document of unknown format)";
        default:
            return "status " + std::to_string(status);
    }
}

// Ends the error message in feed. Another light number has no option of its own to suggest, so the
// hint is empty.
std::string missingFrameHint(int light) {
    switch (light) {
        case kLightOff:
            return ": the off frame is missing (--off FILE)";
        case kLightWhite:
            return ": the white frame is missing (--white FILE)";
        case kLightInfrared:
            return ": the ir frame is missing (--ir FILE)";
        default:
            return "";
    }
}

// The option that names a light for the file after it.
std::optional<int> lightOption(const std::string& arg) {
    if (arg == "--ir")
        return kLightInfrared;
    if (arg == "--off")
        return kLightOff;
    if (arg == "--white")
        return kLightWhite;
    return std::nullopt;
}

std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "12x" stops at the x and is refused. Empty text needs its
    // own test, since strtod then leaves end on the terminator, as after a full read.
    if (text.empty() || end == nullptr || *end != '\0')
        return std::nullopt;
    return value;
}

std::optional<Json::Value> parse(const char* text) {
    if (text == nullptr)
        return std::nullopt;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    const std::string source(text);
    // Anything but an object is refused as well, because askState looks members up by name, which
    // JsonCpp allows only on an object or null.
    if (!reader->parse(source.data(), source.data() + source.size(), &root, nullptr) ||
        !root.isObject())
        return std::nullopt;
    return root;
}

// A failed call, a null reply and a reply that doesn't parse all come back as the default state,
// with -1 in both numbers. Callers therefore test needLight and need no separate error.
DetectorState askState(const LibraryHandle& library) {
    DetectorState state;
    const char* reply = nullptr;
    if (library.processgl(1403, nullptr, nullptr, 0, &reply) != 0)
        return state;
    if (const auto root = parse(reply)) {
        state.needLight = (*root).get("NeedLight", -1).asInt();
        state.status = (*root).get("DetectStatus", -1).asInt();
        // A reply without DocPos leaves a null value here, which docPosText prints as zeros.
        state.docPos = (*root)["DocPos"];
    }
    return state;
}

// Reads corners0x, corners0y and so on up to corners3y. A missing member counts as 0, so a null
// position still gives a full line.
std::string docPosText(const Json::Value& pos) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(4) << "DocPos: corners";
    for (int i = 0; i < 4; ++i) {
        const std::string corner = "corners" + std::to_string(i);
        out << " (" << pos.get(corner + "x", 0.0).asFloat() << ", "
            << pos.get(corner + "y", 0.0).asFloat() << ")";
    }
    // The precision stays set until changed: the angle gets two decimals, then the area goes back
    // to four. An angle of 8 prints as 8.00.
    out << std::setprecision(2) << ", angle " << pos.get("ugol", 0.0).asFloat() << ", area "
        << std::setprecision(4) << pos.get("area", 0.0).asFloat() << ", docType "
        << pos.get("docType", 0).asInt();
    return out.str();
}

void start(const LibraryHandle& library, const Settings& settings) {
    // A stream rather than std::to_string, which keeps only six decimals: 0.13003175 would become
    // 0.130032. Nine significant digits keep it whole.
    std::ostringstream first;
    first << R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0},"VideodetectionKResolution":)"
          << std::setprecision(9) << settings.kResolution << "}";
    library.processgl(1406, nullptr, first.str().c_str(), 0, nullptr);
    library.processgl(1400, nullptr, nullptr, 0, nullptr);
    // The detector exists only once the worker runs, so its mode follows the start.
    const std::string detectMode = "{\"DetectMode\":" + std::to_string(settings.mode) + "}";
    library.processgl(1406, nullptr, detectMode.c_str(), 0, nullptr);
    flushLog();
}

// Until the worker asks for its first frame, 1403 shows the light of a module at rest (off),
// which no pass asks for first.
DetectorState firstRequest(const LibraryHandle& library) {
    // A failed state has light -1, not off, so it ends the wait at once. If the light is still off
    // after the last poll, that state is returned too, and feed takes it as a request for an off
    // frame.
    DetectorState state = askState(library);
    for (int poll = 0; poll < kFirstRequestPolls && state.needLight == kLightOff; ++poll) {
        std::this_thread::sleep_for(kFirstRequestPoll);
        state = askState(library);
    }
    flushLog();
    return state;
}

// Several files of one light take turns by round number: with three of them, round 4 picks index
// 1. The number counts all rounds, not just those that asked for this light. The result points
// into frames, which must not change while it is used.
const Frame* frameInLight(const std::vector<Frame>& frames, int light, int round) {
    std::vector<const Frame*> matching;
    for (const Frame& frame : frames)
        if (frame.light == light)
            matching.push_back(&frame);
    // Also keeps the modulo below from dividing by zero.
    if (matching.empty())
        return nullptr;
    return matching[static_cast<std::size_t>(round) % matching.size()];
}

// Hands over the frame of the light asked for until a document lies at rest, a light no
// frame gives is asked for, or the rounds end.
int feed(const LibraryHandle& library, const std::vector<Frame>& frames, const Settings& settings) {
    // Each round asks for the state, reports a change, stops on a final status and otherwise hands
    // over one frame. The first round uses the state firstRequest waited for.
    DetectorState state = firstRequest(library);
    // The same -1 values as a failed state, so a library that gives no state from the start brings
    // up only the error below and no round line.
    int shownStatus = -1;
    int shownLight = -1;
    // The worker's first pass began before the mode was set, in the infrared of mode 0. In
    // another mode the first file answers it (in place of an ir frame there may be none) until
    // the worker moves on to the mode's own lights.
    bool firstPass = settings.mode != 0;
    for (int round = 0; round < settings.rounds; ++round) {
        if (round > 0)
            state = askState(library);
        // Printed only on a change, so a long wait in one state doesn't fill the output with equal
        // lines.
        if (state.status != shownStatus || state.needLight != shownLight) {
            std::cout << "round " << round << ": " << statusText(state.status) << ", needs "
                      << lightText(state.needLight) << "\n";
            shownStatus = state.status;
            shownLight = state.needLight;
        }
        // Tested before the light, so a finished detection ends the run even if no file would give
        // the light it names.
        if (state.status == kReady || state.status == kUnknownDocument) {
            std::cout << docPosText(state.docPos) << "\n";
            flushLog();
            return state.status == kReady ? 0 : 1;
        }
        if (state.needLight < 0) {
            std::cerr << "pellaw-host: the detection module gave no state (1403)\n";
            flushLog();
            return 1;
        }
        const int light = state.needLight;
        firstPass = firstPass && light == kLightInfrared;
        const Frame* chosen = frameInLight(frames, light, round);
        if (chosen == nullptr && firstPass)
            chosen = &frames.front();
        if (chosen == nullptr) {
            std::cerr << "pellaw-host: the detector asks for a frame in " << lightText(light)
                      << " and no file gives one" << missingFrameHint(light) << "\n";
            flushLog();
            return 1;
        }
        const VideoFrameDesc desc{chosen->grey.cols, chosen->grey.rows, chosen->grey.data,
                                  kGreyFrame};
        // The light asked for, not the light of the chosen file: a white file standing in during
        // the first pass is announced as 2.
        const std::string text = "{\"ImageLigthType\":" + std::to_string(light) + "}";
        const char* reply = nullptr;
        const int result =
            library.processgl(1405, const_cast<VideoFrameDesc*>(&desc), text.c_str(), 0, &reply);
        // The result is only shown. A frame the library turns down doesn't end the loop; the next
        // state decides how it goes on.
        if (settings.verbose)
            std::cout << "round " << round << ": 1405 " << chosen->name << " (" << lightText(light)
                      << ") = " << result << ": " << (reply != nullptr ? reply : "") << "\n";
        flushLog();
        // With the default 250 rounds these pauses add up to at least 5 seconds.
        std::this_thread::sleep_for(kFrameInterval);
    }
    std::cout << statusText(state.status) << ": no document at rest after " << settings.rounds
              << " rounds\n"
              << docPosText(state.docPos) << "\n";
    flushLog();
    return 1;
}

// The options followed by a number. Those followed by a file are in lightOption.
bool isValueOption(const std::string& arg) {
    return arg == "--mode" || arg == "--kres" || arg == "--light" || arg == "--rounds";
}

}  // namespace

int runDetect(const LibraryHandle& library, const std::vector<std::string>& args) {
    Settings settings;
    // Set by --light for the files after it, until the next --light.
    std::optional<int> light;
    std::vector<Frame> frames;
    // Arguments are taken in order and each image is read as it is met, so a bad option after a
    // good file is reported only once that file has been read. The first argument is skipped.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--verbose") {
            settings.verbose = true;
            continue;
        }
        if (isValueOption(arg)) {
            // i moves on to the value only when there is one; an option at the end of the line
            // gives no value and is refused below.
            const auto value = i + 1 < args.size() ? number(args[++i]) : std::nullopt;
            // At least one round, so feed hands over a frame or says why not. The casts below drop
            // fractions: 2.7 rounds become 2, while 0.5 is refused here.
            if (!value || (arg == "--rounds" && *value < 1)) {
                std::cerr << "pellaw-host: bad value for " << arg << "\n";
                return 2;
            }
            if (arg == "--mode")
                settings.mode = static_cast<int>(*value);
            else if (arg == "--kres")
                settings.kResolution = *value;
            else if (arg == "--rounds")
                settings.rounds = static_cast<int>(*value);
            else
                light = static_cast<int>(*value);
            continue;
        }
        std::optional<int> fileLight = lightOption(arg);
        std::string path = arg;
        if (fileLight) {
            if (i + 1 >= args.size()) {
                std::cerr << "pellaw-host: " << arg << " needs a file\n";
                return 2;
            }
            // Taken as a file name whatever it looks like: "--ir -x.png" reads -x.png, while a
            // bare -x.png is refused as an unknown option.
            path = args[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "pellaw-host: unknown detect option '" << arg << "'\n";
            return 2;
        }
        // The system's reason first, without OpenCV's own warning about the file.
        if (std::ifstream probe(path, std::ios::binary); !probe) {
            std::cerr << "pellaw-host: cannot read image '" << path << "' (" << std::strerror(errno)
                      << ")\n";
            return 1;
        }
        tools::output::LibraryLines printed;
        // Grey reading gives one 8-bit channel, as the pixel pointer of the frame record needs. A
        // file that can't be decoded gives an empty image. The light 0 is a placeholder until the
        // choice below.
        Frame frame{cv::imread(path, cv::IMREAD_GRAYSCALE), 0, path};
        const std::string said = tools::output::joined(printed.lines());
        if (frame.grey.empty()) {
            // The file is there but no image; the codec library's words where it printed some.
            std::cerr << "pellaw-host: cannot read image '" << path
                      << "' (not an image the codecs read" << (said.empty() ? "" : ": " + said)
                      << ")\n";
            return 1;
        }
        // The option right before the file comes first, then --light, then the name. In "--light 1
        // a.png --ir b.png c_off.png", a is white, b infrared and c white despite its name.
        frame.light = fileLight ? *fileLight : light ? *light : lightFromName(path);
        std::cout << "frame " << path << ": " << lightText(frame.light) << ", " << frame.grey.cols
                  << " x " << frame.grey.rows << "\n";
        frames.push_back(frame);
    }
    if (frames.empty()) {
        std::cerr << "pellaw-host: detect needs at least one image\n";
        return 2;
    }
    start(library, settings);
    const int result = feed(library, frames, settings);
    // Sent whatever feed returned, and while frames still holds the pixels that were handed over.
    library.processgl(1401, nullptr, nullptr, 0, nullptr);
    flushLog();
    return result;
}

void demoDetection(const LibraryHandle& library) {
    sim::scene::SceneSettings scene;
    // The corner output at the end divides by the same 640 and 480; change them together.
    scene.frameSize = cv::Size(640, 480);
    scene.kResolution = 0.13003175;
    scene.noiseSigma = 2.0f;
    sim::scene::SimScene rendered(scene);
    rendered.addDocument({sim::scene::kId1, cv::Point2f(330.0f, 250.0f), 8.0f});
    // There is no white frame, so a request for white would end feed with its missing-frame error.
    const std::vector<Frame> frames = {
        {rendered.render(sim::scene::Light::Infrared), kLightInfrared, "rendered infrared"},
        {rendered.render(sim::scene::Light::Off), kLightOff, "rendered dark"},
    };
    Settings settings;
    settings.kResolution = scene.kResolution;
    start(library, settings);
    feed(library, frames, settings);
    const auto truth = rendered.truthCorners(0);
    // Printed as fractions of the frame, whatever feed returned: a corner at (320, 240) shows as
    // (0.5, 0.5).
    std::cout << "rendered corners:";
    for (const cv::Point2f& corner : truth)
        std::cout << " (" << corner.x / 640.0f << ", " << corner.y / 480.0f << ")";
    std::cout << "\n";
    library.processgl(1401, nullptr, nullptr, 0, nullptr);
    flushLog();
}

}  // namespace pellawhost
