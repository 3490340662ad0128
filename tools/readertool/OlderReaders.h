// The older readers: the device list reaches only the camera readers' driver, so the tool finds
// the older ones at their own driver's interface class and names them by that path.
#pragma once

#include <string>
#include <vector>

class IReaderDevice;
class ISensor;

namespace readertool {

struct OlderReaderPath {
    std::string path;
    std::string description;
};

// The present interfaces of the older readers' driver, in the order the system gives them.
std::vector<OlderReaderPath> olderReaderPaths();

// Whether the reader object is one of the older family.
bool isOlderReader(IReaderDevice& device);

// What an older reader's presence sensor watches: "live video", "target window" (every window
// sensor), "glass target" or "lights-controller switch" (any other).
std::string olderSensorKind(ISensor& sensor);

// What a host does before it runs an older live-video sensor: the detection module is told to
// look at the whole frame. The sensor's result; 0 for the other sensors.
int watchWholeGlass(ISensor& sensor);

}  // namespace readertool
