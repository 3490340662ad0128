// watch: the presence sensor of one bench reader, the bench's timeline played on the glass.
#include "Watch.h"

#include <platform/win32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Commands.h"
#include "FailureLog.h"
#include "OlderReaders.h"
#include "StartedReader.h"
#include "bench/SimBench.h"
#include "ci/ILight.h"
#include "ci/IReaderDevice.h"
#include "ci/ISensor.h"
#include "ci/IVideoChip.h"
#include "logging/Logger.h"
#include "modularity/ResultContainer.h"
#include "platform/ProcessWatch.h"
#include "sensors/CCamSensorFullVideo.h"

namespace readertool {
namespace {

constexpr int kPositionType = KDPM_ResultType_Internal_DocumentPositionVD;

struct Collected {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::vector<SensorReport> reports;
    bool open = false;  // a collector exists
    ReportCollector::ArrivalHook hook;
};
Collected& collected() {
    static Collected c;
    return c;
}

void readList(const void* data, SensorReport& report) {
    const auto* list = static_cast<const ci::ResultContainerList*>(data);
    if (list == nullptr || list->items == nullptr)
        return;
    for (std::int32_t i = 0; i < list->count && i < 2; ++i) {
        const ResultContainer* c = list->items[i];
        if (c == nullptr)
            continue;
        if (c->type == KDPM_ResultType_RawImage && c->payload != nullptr) {
            const auto* image = static_cast<const RawImageContainer*>(c->payload);
            if (image->header != nullptr) {
                report.hasImage = true;
                report.imageWidth = image->header->bmiHeader.biWidth;
                report.imageHeight = std::abs(image->header->bmiHeader.biHeight);
            }
            report.imageLight = c->light;
            report.status = c->status;
        } else if (c->type == kPositionType && c->payload != nullptr &&
                   static_cast<std::size_t>(c->length) >= sizeof(ci::DocumentBounds)) {
            ci::DocumentBounds b{};
            std::memcpy(&b, c->payload, sizeof b);
            report.hasPosition = true;
            report.corners = {cv::Point2f{b.corners0x, b.corners0y},
                              {b.corners1x, b.corners1y},
                              {b.corners2x, b.corners2y},
                              {b.corners3x, b.corners3y}};
            report.angle = b.ugol;
            report.area = b.area;
        }
    }
}

void WINAPI onSensor(HANDLE, int kind, unsigned value, void* data) {
    SensorReport report;
    report.atMs = platform::clock::nowMs();
    report.kind = kind;
    report.value = value;
    if (kind != kSensorCallbackState)
        readList(data, report);
    Collected& c = collected();
    {
        std::lock_guard lock(c.mutex);
        if (!c.open)
            return;
        c.reports.push_back(report);
        if (c.hook) {
            std::vector<SensorReport> following;
            c.hook(report, following);
            c.reports.insert(c.reports.end(), following.begin(), following.end());
        }
    }
    c.arrived.notify_all();
}

// The sensor reads this variable at every notification.
SensorCallback g_holder = onSensor;

std::string formatText(const char* pattern, double a, double b) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

std::string cornersText(const sim::scene::Corners& corners) {
    std::string text;
    for (const cv::Point2f& p : corners)
        text += formatText(text.empty() ? "(%.3f, %.3f)" : " (%.3f, %.3f)", p.x, p.y);
    return text;
}

}  // namespace

StepWitness witnessOf(const sim::scene::SceneStep& step, const sim::scene::SceneSettings& scene,
                      bool video) {
    using sim::scene::SceneEvent;
    StepWitness w;
    switch (step.event) {
        case SceneEvent::Empty:
            break;
        case SceneEvent::Place:
            w.state = SS_DOCUMENT_PRESENT;
            break;
        case SceneEvent::Move:
            if (video)
                w.position = sim::scene::SceneTimeline::truth(step, scene);
            break;
        case SceneEvent::Remove:
            w.state = SS_DOCUMENT_ABSENT;
            break;
        case SceneEvent::Open:
            if (video)
                w.state = ci::SS_READER_OPEN;
            break;
        case SceneEvent::Close:
            if (video)
                w.state = ci::SS_READER_CLOSED;
            break;
    }
    return w;
}

bool confirms(const StepWitness& witness, const SensorReport& report, float tolerance) {
    if (witness.state)
        return report.kind == kSensorCallbackState &&
               report.value == static_cast<unsigned>(*witness.state);
    if (witness.position)
        return report.hasPosition &&
               sim::scene::cornerDistance(*witness.position, report.corners) <= tolerance;
    return true;
}

ReportCollector::ReportCollector(ISensor& sensor) {
    {
        Collected& c = collected();
        std::lock_guard lock(c.mutex);
        c.reports.clear();
        c.open = true;
    }
    sensor.SetParameter(SP_CALLBACK, &g_holder);
    // Only the video sensors take the position callbacks; the others refuse them.
    sensor.SetParameter(SP_CALLBACK_IMAGE, &g_holder);
    sensor.SetParameter(SP_CALLBACK_ALL, &g_holder);
}

ReportCollector::~ReportCollector() {
    Collected& c = collected();
    std::lock_guard lock(c.mutex);
    c.open = false;
    c.reports.clear();
    c.hook = nullptr;
}

void ReportCollector::setArrivalHook(ArrivalHook hook) {
    Collected& c = collected();
    std::lock_guard lock(c.mutex);
    c.hook = std::move(hook);
}

std::vector<SensorReport> ReportCollector::takeWithoutTime(unsigned realMs) {
    Collected& c = collected();
    std::unique_lock lock(c.mutex);
    c.arrived.wait_for(lock, std::chrono::milliseconds(realMs),
                       [&c] { return !c.reports.empty(); });
    std::vector<SensorReport> out;
    out.swap(c.reports);
    return out;
}

std::vector<SensorReport> ReportCollector::take(unsigned timeoutMs) {
    Collected& c = collected();
    std::unique_lock lock(c.mutex);
    platform::clock::waitFor(c.arrived, lock, timeoutMs, [&c] { return !c.reports.empty(); });
    std::vector<SensorReport> out;
    out.swap(c.reports);
    return out;
}

bool watchWholeFrame(ISensor& sensor) {
    // Left, top, right, bottom, counted up from the bottom edge.
    float region[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    constexpr int kRegionOfInterest = 19;
    ci::DocBoundsCommand command{kRegionOfInterest, 0, region};
    return sensor.SetParameter(SP_BOUNDS_COMMAND, &command) == 0;
}

std::string describeState(int value) {
    switch (value) {
        case 0:
            return "document absent";
        case 1:
            return "document present";
        case 2:
            return "document moving";
        case 4:
            return "unknown document present";
        case 5:
            return "reader closed";
        case 6:
            return "reader open";
        default:
            return "state " + std::to_string(value);
    }
}

std::string describe(const SensorReport& r) {
    if (r.kind == 0)
        return r.text;
    std::string text = "callback kind " + std::to_string(r.kind) + ": ";
    if (r.kind == kSensorCallbackState)
        return text + std::to_string(r.value) + " (" + describeState(static_cast<int>(r.value)) +
               ")";
    text += "value " + std::to_string(r.value);
    if (r.hasImage)
        text += ", image " + std::to_string(r.imageWidth) + " x " + std::to_string(r.imageHeight) +
                " light " + std::to_string(r.imageLight);
    else
        text += ", no image";
    if (r.kind == ci::kSensorCallbackAll)
        text += ", status " + std::to_string(r.status);
    if (r.hasPosition)
        text += ", position " + cornersText(r.corners) +
                formatText(", angle %.2f, area %.3f", r.angle, r.area);
    return text;
}

namespace {

// A command's time on the platform clock, from the watch's start.
std::string stamp(std::uint64_t atMs, std::uint64_t startMs) {
    char text[32];
    std::snprintf(text, sizeof text, "%8.3f s  ", static_cast<double>(atMs - startMs) / 1000.0);
    return text;
}

std::string stepText(const sim::scene::SceneStep& step) {
    std::string text = std::string("scene: ") + sim::scene::sceneEventName(step.event);
    if (step.event == sim::scene::SceneEvent::Place || step.event == sim::scene::SceneEvent::Move)
        text += formatText(step.event == sim::scene::SceneEvent::Move ? " to (%.2f, %.2f)"
                                                                      : " at (%.2f, %.2f)",
                           step.x, step.y) +
                formatText(", turned %.1f degrees", step.angle, 0.0);
    return text;
}

// How close a reported position must come to the scene's document to confirm a move.
constexpr float kPositionTolerance = 0.02f;
// A reader that grabs and decodes large frames takes several passes of the bench's clock to see
// a step; a timeline without --seconds gets this long after its last step to show it.
constexpr std::uint64_t kGraceMs = 60000;
constexpr unsigned kPollMs = 100;

// The glass of the bench reader at a path, camera or older: its timeline, its scene and how a
// step is played on it.
struct BenchGlass {
    std::vector<sim::scene::SceneStep> steps;
    sim::scene::SceneSettings scene;
    std::function<void(const sim::scene::SceneStep&)> apply;
};

std::optional<BenchGlass> benchGlassAt(sim::bench::SimBench& bench, const std::string& path) {
    BenchGlass glass;
    for (std::size_t i = 0; i < bench.size(); ++i) {
        sim::bench::SimBenchReader& r = bench.reader(i);
        if (r.reader().pathA() != path)
            continue;
        glass.steps = r.setup().timeline.steps();
        r.scene().withScene([&glass](sim::scene::SimScene& s) { glass.scene = s.settings(); });
        glass.apply = [&r](const sim::scene::SceneStep& step) { r.applyStep(step); };
        return glass;
    }
    for (std::size_t i = 0; i < bench.olderSize(); ++i) {
        sim::bench::SimBenchOlderReader& r = bench.olderReader(i);
        if (r.path() != path)
            continue;
        glass.steps = r.setup().timeline.steps();
        r.withScene([&glass](sim::scene::SimScene& s) { glass.scene = s.settings(); });
        glass.apply = [&r](const sim::scene::SceneStep& step) { r.applyStep(step); };
        return glass;
    }
    return std::nullopt;
}

// The older readers' live-video sensor keeps the position of the document it last saw and
// gives it on request; nothing for the sensors that have none.
std::optional<SensorReport> keptPosition(ISensor& sensor) {
    float bounds[12] = {};
    if (sensor.SetParameter(SP_DOCUMENT_BOUNDS, bounds) != 0)
        return std::nullopt;
    SensorReport report;
    report.hasPosition = true;
    for (int k = 0; k < 4; ++k)
        report.corners[static_cast<std::size_t>(k)] = {bounds[2 * k], bounds[2 * k + 1]};
    report.angle = bounds[8];
    report.area = bounds[9];
    return report;
}

// The library's log, kept while the watch runs (unless the user sees it already) to find the
// calibration pairs the sensor asked for and the reader did not hold.
class RestoreWatch final {
public:
    explicit RestoreWatch(bool shown) : shown_(shown) {
        if (shown_)
            return;
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    ~RestoreWatch() {
        if (shown_)
            return;
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->setEnabled(false);
    }
    RestoreWatch(const RestoreWatch&) = delete;
    RestoreWatch& operator=(const RestoreWatch&) = delete;

    // Reads what was logged since the last call.
    void scan() {
        if (shown_)
            return;
        for (const std::string& line : platform::debugOutput::takeCaptured()) {
            unsigned mode = 0, light = 0;
            const std::size_t at = line.find("Calibration data for Video Mode 0x");
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at,
                            "Calibration data for Video Mode 0x%X and Light Mode 0x%X", &mode,
                            &light) == 2) {
                asked_ = {static_cast<int>(mode), static_cast<int>(light)};
            } else if (line.find("Calibration data was not found") != std::string::npos && asked_ &&
                       std::find(missing_.begin(), missing_.end(), *asked_) == missing_.end()) {
                missing_.push_back(*asked_);
            }
        }
    }
    const std::vector<std::pair<int, int>>& missing() const { return missing_; }

private:
    const bool shown_;
    std::optional<std::pair<int, int>> asked_;
    std::vector<std::pair<int, int>> missing_;
};

}  // namespace

int watchReader(Session& session, const std::vector<std::string>& args) {
    std::optional<std::uint64_t> seconds;
    bool videoAsked = true;
    bool jpeg = false;
    std::vector<std::string> plain;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--no-video") {
            videoAsked = false;
        } else if (args[i] == "--jpeg") {
            jpeg = true;
        } else if (args[i] == "--seconds" && i + 1 < args.size()) {
            char* end = nullptr;
            const long value = std::strtol(args[i + 1].c_str(), &end, 10);
            if (args[i + 1].empty() || *end != '\0' || value <= 0 || value > 3600) {
                session.err << "readertool: " << args[i + 1] << " is not a number of seconds\n";
                return kExitUsage;
            }
            seconds = static_cast<std::uint64_t>(value);
            ++i;
        } else {
            plain.push_back(args[i]);
        }
    }
    if (plain.size() != 1) {
        session.err << "readertool: watch needs PATH [--seconds N] [--no-video] [--jpeg]\n";
        return kExitUsage;
    }
    const std::optional<std::string> path = readerPath(plain[0]);
    if (!path) {
        session.err << "readertool: the list has no reader " << plain[0] << "\n";
        return kExitFailure;
    }
    int result = 0;
    std::string step;
    std::unique_ptr<StartedReader> reader;
    {
        FailureLog log(session.logShown);
        // Lights and the presence sensor: the video one where the reader has it, unless not
        // asked.
        reader = StartedReader::open(*path, {1, 1, videoAsked, false}, result, step);
        if (!reader) {
            reportNotStarted(session, *path, step, result, log);
            return kExitFailure;
        }
    }
    ISensor* sensor = reader->device().GetSensor(false);
    if (sensor == nullptr) {
        session.err << "readertool: " << *path << ": the reader has no presence sensor\n";
        return kExitFailure;
    }
    if (jpeg) {
        std::int32_t on = 1;
        IVideoChip* chip = reader->device().GetVideoChip();
        if (chip == nullptr || chip->ExecuteCommand(VEC_SET_JPEG_MODE, &on) != 0) {
            session.err << "readertool: " << *path << ": the camera delivers no JPEG frames\n";
            return kExitFailure;
        }
    }
    std::uint8_t videoFlag = 0;
    const bool video = sensor->SetParameter(SP_IS_VIDEO_SENSOR, &videoFlag) == 0 && videoFlag != 0;

    const std::optional<BenchGlass> glass = benchGlassAt(session.bench, *path);
    const std::vector<sim::scene::SceneStep> steps =
        glass ? glass->steps : std::vector<sim::scene::SceneStep>{};
    const sim::scene::SceneSettings scene = glass ? glass->scene : sim::scene::SceneSettings{};
    const bool older = isOlderReader(reader->device());

    session.out << "watching " << *path << "\n"
                << "presence sensor: "
                << (older   ? olderSensorKind(*sensor)
                    : video ? "live video"
                            : "switch")
                << ", timeline of " << steps.size() << " steps\n";
    const std::uint64_t start = platform::clock::nowMs();
    const std::uint64_t lastStepMs = steps.empty() ? 0 : steps.back().atMs;
    const std::uint64_t limitMs = seconds ? *seconds * 1000 : lastStepMs + kGraceMs;

    if (video && !watchWholeFrame(*sensor)) {
        session.err << "readertool: the detection module refuses the watched region\n";
        return kExitFailure;
    }
    RestoreWatch restores(session.logShown);
    ReportCollector collector(*sensor);
    if (older)
        watchWholeGlass(*sensor);

    // The timeline's progress: the next step to play and whether the last one played has
    // shown up.
    struct Progress {
        std::mutex mutex;
        std::size_t next = 0;
        bool witnessed = true;
        StepWitness witness;
    } progress;
    // Plays the next step when it is due at atMs and the last one has been seen (progress.mutex
    // held); its line goes to out.
    auto playDue = [&](std::uint64_t atMs, std::vector<SensorReport>& out) {
        if (progress.next >= steps.size() || !progress.witnessed ||
            atMs - start < steps[progress.next].atMs)
            return;
        const sim::scene::SceneStep& step = steps[progress.next];
        if (glass)
            glass->apply(step);
        SensorReport line;
        line.atMs = atMs;
        line.text = stepText(step);
        out.push_back(line);
        progress.witness = witnessOf(step, scene, video);
        progress.witnessed = !progress.witness.state && !progress.witness.position;
        ++progress.next;
    };
    auto confirm = [&](const SensorReport& r) {
        if (!progress.witnessed && r.kind != 0 && confirms(progress.witness, r, kPositionTolerance))
            progress.witnessed = true;
    };
    // A video sensor calls back with every frame it judges: the steps are played between two of
    // its callbacks, on its thread, so that on the virtual clock every run sees the same frames.
    // Other sensors call back only on a change; this thread plays their steps.
    const bool pacedBySensor = video;
    if (pacedBySensor) {
        collector.setArrivalHook([&](const SensorReport& r, std::vector<SensorReport>& out) {
            std::lock_guard lock(progress.mutex);
            confirm(r);
            playDue(r.atMs, out);
        });
    }
    // This thread plays the steps of a sensor that calls back on a change only: a step due at
    // the time of one of the sensor's frames is played before that frame, in every run.
    std::optional<platform::clock::lockstep::FirstAtEqualDeadlines> stepsFirst;
    if (!pacedBySensor)
        stepsFirst.emplace();
    std::vector<SensorReport> lines;
    {
        std::lock_guard lock(progress.mutex);
        playDue(start, lines);
    }
    for (const SensorReport& r : lines)
        session.out << stamp(r.atMs, start) << describe(r) << "\n";
    if (const int r = sensor->RunSensor(); r != 0) {
        session.err << "readertool: the presence sensor does not run (" << r << ")\n";
        return kExitFailure;
    }
    // When the sensor's own waits leave the virtual clock standing for this long while every
    // other thread sleeps, it is moved on here: a sensor waiting for nothing must not hold the
    // watch for ever. A sensor thread at work, or one a busy machine keeps waiting for a
    // processor, holds the clock however long that takes, so what is watched does not depend on
    // the machine's load.
    constexpr auto kStandstill = std::chrono::seconds(5);
    std::uint64_t lastClock = platform::clock::nowMs();
    auto lastMove = std::chrono::steady_clock::now();
    while (true) {
        const std::uint64_t clock = platform::clock::nowMs();
        if (clock - start >= limitMs)
            break;
        lines.clear();
        if (!pacedBySensor) {
            std::lock_guard lock(progress.mutex);
            playDue(clock, lines);
        }
        for (const SensorReport& r : lines)
            session.out << stamp(r.atMs, start) << describe(r) << "\n";
        // A sensor that calls back only on a change is polled, and woken for exactly when the
        // next step is due. A poll may end at the very time the sensor's next frame is due:
        // this thread's waits go first at equal deadlines, so the step is played before that
        // frame in every run. The poll stays short: a thread briefly in a wait the clock does not
        // know must not let the clock leap far past it.
        std::uint64_t wakeMs = std::min<std::uint64_t>(start + limitMs, clock + kPollMs);
        if (!pacedBySensor) {
            std::lock_guard lock(progress.mutex);
            if (progress.next < steps.size() && progress.witnessed)
                wakeMs = std::min(wakeMs, start + steps[progress.next].atMs);
        }
        const std::vector<SensorReport> reports =
            pacedBySensor
                ? collector.takeWithoutTime(kPollMs)
                : collector.take(static_cast<unsigned>(wakeMs > clock ? wakeMs - clock : 1));
        for (const SensorReport& r : reports) {
            session.out << stamp(r.atMs, start) << describe(r) << "\n";
            if (!pacedBySensor) {
                std::lock_guard lock(progress.mutex);
                confirm(r);
            }
            if (older && r.kind == kSensorCallbackState && r.value == SS_DOCUMENT_PRESENT) {
                if (const std::optional<SensorReport> kept = keptPosition(*sensor))
                    session.out << stamp(r.atMs, start) << "document position "
                                << cornersText(kept->corners)
                                << formatText(", angle %.2f, area %.3f", kept->angle, kept->area)
                                << "\n";
            }
        }
        session.out.flush();
        restores.scan();
        if (pacedBySensor) {
            const auto now = std::chrono::steady_clock::now();
            if (platform::clock::nowMs() != lastClock) {
                lastClock = platform::clock::nowMs();
                lastMove = now;
            } else if (!platform::process::othersAsleep()) {
                lastMove = now;
            } else if (now - lastMove >= kStandstill) {
                platform::clock::advance(kPollMs);
                lastMove = now;
            }
        }
        std::lock_guard lock(progress.mutex);
        if (!seconds && progress.next == steps.size() && progress.witnessed)
            break;
    }
    if (platform::clock::isLockstep()) {
        // Every report due by now reaches the watch before the stop: a stop overtakes what the
        // sensor has not yet sent, so the last lines would otherwise depend on the machine.
        platform::clock::lockstep::Wait settle(platform::clock::nowNs());
        while (!settle.due())
            settle.rest();
    }
    sensor->StopSensor();
    collector.setArrivalHook(nullptr);
    for (const SensorReport& r : collector.takeWithoutTime(0))
        session.out << stamp(r.atMs, start) << describe(r) << "\n";
    std::lock_guard lock(progress.mutex);
    const bool played = progress.next == steps.size() && progress.witnessed;
    if (!played) {
        session.out << "timeline: " << (progress.witnessed ? progress.next : progress.next - 1)
                    << " of " << steps.size() << " steps seen by the sensor\n";
        restores.scan();
        for (const auto& [mode, light] : restores.missing()) {
            if (light == LM_OFF)
                continue;  // an unlit frame keeps the settings in force
            session.err << "readertool: the reader holds no calibration for video mode " << mode
                        << " and light " << light
                        << ", which its presence sensor restores; watch a reader that holds the "
                           "pair (see --help for the benches), or watch with --no-video\n";
        }
        return kExitFailure;
    }
    // A switch tells only whether a document lies on the glass: a move or the lid goes by
    // without a callback, and the watch says so rather than count such a step as seen.
    std::string unseen;
    std::size_t unseenCount = 0;
    for (const sim::scene::SceneStep& step : steps) {
        const StepWitness w = witnessOf(step, scene, video);
        if (step.event == sim::scene::SceneEvent::Empty || w.state || w.position)
            continue;
        unseen +=
            (unseen.empty() ? "" : ", ") + std::string(sim::scene::sceneEventName(step.event));
        ++unseenCount;
    }
    if (unseenCount == 0) {
        session.out << "timeline: all " << steps.size() << " steps seen by the sensor\n";
    } else {
        session.out << "timeline: all " << steps.size() << " steps played; the sensor saw "
                    << steps.size() - unseenCount << " and cannot see the other " << unseenCount
                    << " (" << unseen << "): a switch reports only whether a document is present\n";
    }
    return kExitOk;
}

}  // namespace readertool
