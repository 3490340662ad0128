#include "Detect.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <thread>

#include "scene/SimScene.h"

namespace pellawhost {

namespace {

// The frame record of command 1405 as a host fills it.
struct VideoFrameDesc {
    std::int32_t width;
    std::int32_t height;
    const std::uint8_t* pixels;
    std::int32_t kind;
};
constexpr std::int32_t kGreyFrame = 7;
constexpr int kLightOff = 0;
constexpr int kLightWhite = 1;
constexpr int kLightInfrared = 2;
constexpr int kReadyStatus = 11;
constexpr int kMaxRounds = 250;

struct Frame {
    cv::Mat grey;
    int light;
    std::string name;
};

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "off", "white" or "ir" in the file name, else infrared.
int lightFromName(const std::string& path) {
    const std::string name = lower(path.substr(path.find_last_of('/') + 1));
    if (name.find("off") != std::string::npos)
        return kLightOff;
    if (name.find("white") != std::string::npos)
        return kLightWhite;
    return kLightInfrared;
}

int needLight(const LibraryHandle& library, std::string& text) {
    const char* reply = nullptr;
    if (library.processgl(1403, nullptr, nullptr, 0, &reply) != 0 || reply == nullptr)
        return -1;
    text = reply;
    const auto at = text.find("\"NeedLight\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 12);
}

bool ready(const std::string& text) {
    return text.find("\"DetectStatus\":" + std::to_string(kReadyStatus)) != std::string::npos;
}

// Hands over the frame of the light asked for until the document is ready or the rounds end.
int feed(const LibraryHandle& library, std::vector<Frame>& frames) {
    std::string state;
    for (int round = 0; round < kMaxRounds; ++round) {
        const int light = needLight(library, state);
        if (ready(state)) {
            std::cout << "1403: " << state << "\n";
            return 0;
        }
        const Frame* chosen = &frames[static_cast<size_t>(round) % frames.size()];
        for (const Frame& frame : frames) {
            if (frame.light == light)
                chosen = &frame;
        }
        const VideoFrameDesc desc{chosen->grey.cols, chosen->grey.rows, chosen->grey.data,
                                  kGreyFrame};
        const std::string text = "{\"ImageLigthType\":" + std::to_string(chosen->light) + "}";
        const char* reply = nullptr;
        const int result =
            library.processgl(1405, const_cast<VideoFrameDesc*>(&desc), text.c_str(), 0, &reply);
        std::cout << "1405 " << chosen->name << " = " << result << ": "
                  << (reply != nullptr ? reply : "") << "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::cout << "1403: " << state << "\nno ready document after " << kMaxRounds << " frames\n";
    return 1;
}

void start(const LibraryHandle& library, int mode, double kResolution) {
    std::string settings =
        R"({"ImageROI":{"left":0,"top":1,"right":1,"bottom":0},"VideodetectionKResolution":)" +
        std::to_string(kResolution) + "}";
    library.processgl(1406, nullptr, settings.c_str(), 0, nullptr);
    library.processgl(1400, nullptr, nullptr, 0, nullptr);
    const std::string detectMode = "{\"DetectMode\":" + std::to_string(mode) + "}";
    library.processgl(1406, nullptr, detectMode.c_str(), 0, nullptr);
}

std::optional<double> number(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0')
        return std::nullopt;
    return value;
}

}  // namespace

int runDetect(const LibraryHandle& library, const std::vector<std::string>& args) {
    int mode = 0;
    double kResolution = 0.13003175;
    std::optional<int> light;
    std::vector<Frame> frames;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if ((arg == "--mode" || arg == "--kres" || arg == "--light") && i + 1 < args.size()) {
            const auto value = number(args[++i]);
            if (!value) {
                std::cerr << "pellaw-host: bad value for " << arg << "\n";
                return 2;
            }
            if (arg == "--mode")
                mode = static_cast<int>(*value);
            else if (arg == "--kres")
                kResolution = *value;
            else
                light = static_cast<int>(*value);
            continue;
        }
        Frame frame{cv::imread(arg, cv::IMREAD_GRAYSCALE), 0, arg};
        if (frame.grey.empty()) {
            std::cerr << "pellaw-host: cannot read image '" << arg << "'\n";
            return 1;
        }
        frame.light = light ? *light : lightFromName(arg);
        frames.push_back(frame);
    }
    if (frames.empty()) {
        std::cerr << "pellaw-host: detect needs at least one image\n";
        return 2;
    }
    start(library, mode, kResolution);
    const int result = feed(library, frames);
    library.processgl(1401, nullptr, nullptr, 0, nullptr);
    return result;
}

void demoDetection(const LibraryHandle& library) {
    sim::scene::SceneSettings settings;
    settings.frameSize = cv::Size(640, 480);
    settings.kResolution = 0.13003175;
    settings.noiseSigma = 2.0f;
    sim::scene::SimScene scene(settings);
    scene.addDocument({sim::scene::kId1, cv::Point2f(330.0f, 250.0f), 8.0f});
    std::vector<Frame> frames = {
        {scene.render(sim::scene::Light::Infrared), kLightInfrared, "rendered infrared"},
        {scene.render(sim::scene::Light::Off), kLightOff, "rendered dark"},
    };
    start(library, 0, settings.kResolution);
    feed(library, frames);
    const auto truth = scene.truthCorners(0);
    std::cout << "rendered corners:";
    for (const cv::Point2f& corner : truth)
        std::cout << " (" << corner.x / 640.0f << ", " << corner.y / 480.0f << ")";
    std::cout << "\n";
    library.processgl(1401, nullptr, nullptr, 0, nullptr);
}

}  // namespace pellawhost
