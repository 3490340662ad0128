// The older readers: the device list reaches only the camera readers' driver, so the tool finds
// the older ones at their own driver's interface class and names them by that path.
#pragma once

#include <string>
#include <vector>

class IReaderDevice;

namespace readertool {

struct OlderReaderPath {
    std::string path;
    std::string description;
};

// The present interfaces of the older readers' driver, in the order the system gives them.
std::vector<OlderReaderPath> olderReaderPaths();

// Whether the reader object is one of the older family.
bool isOlderReader(IReaderDevice& device);

}  // namespace readertool
