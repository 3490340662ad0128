// watch: a reader's presence sensor running while the bench's scene plays its timeline; what
// the sensor reports, as the host's callbacks receive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scene/SceneTimeline.h"

class ISensor;

namespace readertool {

// One notification as the host's callback received it, copied out of the sensor's records
// (they stay valid only until the sensor's next pass).
struct SensorReport {
    std::uint64_t atMs = 0;  // on the platform clock
    int kind = 0;  // 0: a line of the tool's own (text), such as a step played between callbacks
    std::string text;
    unsigned value = 0;
    // Kinds 2 and 6: the image and the document position that came with it.
    bool hasImage = false;
    int imageWidth = 0;
    int imageHeight = 0;
    int imageLight = 0;
    int status = 0;  // kind 6: the image container's status
    bool hasPosition = false;
    sim::scene::Corners corners{};
    float angle = 0.0f;
    float area = 0.0f;
};

// The report a step of the timeline shows up as, when the sensor can see it: a present or
// absent state, the lid's state, or a position near the step's document.
struct StepWitness {
    std::optional<int> state;  // a kind-1 value
    std::optional<sim::scene::Corners> position;
};

// What confirms the step to a sensor that watches the video (video) or only a switch.
StepWitness witnessOf(const sim::scene::SceneStep& step, const sim::scene::SceneSettings& scene,
                      bool video);
// Whether the report confirms the step within tolerance (fractions of the frame).
bool confirms(const StepWitness& witness, const SensorReport& report, float tolerance);

// Registers the tool's callback for kinds 1, 2 and 6 with the sensor (ids 10, 11 and 12, those
// it takes) and collects what it receives; one collector at a time in a process. Stops the
// sensor's callbacks reaching it when it goes: call StopSensor first.
class ReportCollector final {
public:
    explicit ReportCollector(ISensor& sensor);
    ~ReportCollector();
    ReportCollector(const ReportCollector&) = delete;
    ReportCollector& operator=(const ReportCollector&) = delete;

    // Reports received since the last call, in order; waits up to timeoutMs on the platform
    // clock for the first.
    std::vector<SensorReport> take(unsigned timeoutMs);
    // The same, waiting up to realMs of real time and never moving the platform clock on: the
    // sensor's own waits alone move a virtual clock, so its cadence does not depend on this
    // thread's.
    std::vector<SensorReport> takeWithoutTime(unsigned realMs);
    // Called on the sensor's thread with each report as it arrives, before any later one; what
    // it appends to its second argument follows the report. Null: none.
    using ArrivalHook = std::function<void(const SensorReport&, std::vector<SensorReport>&)>;
    void setArrivalHook(ArrivalHook hook);
};

// What a host tells a video sensor before it runs: the whole frame is the region the module
// searches. Other sensors refuse it; false then.
bool watchWholeFrame(ISensor& sensor);

std::string describeState(int value);
std::string describe(const SensorReport& report);

}  // namespace readertool
