// Opening, starting and releasing a reader for a command; a reader argument to its path.
#include "StartedReader.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "OlderReaders.h"
#include "access/DeviceListApi.h"
#include "access/ReaderLibrary.h"
#include "ci/IReaderDevice.h"

namespace readertool {

// Turns a command's reader argument into a device path, opens and starts the reader there, and
// looks for a cause when opening fails. readerPath and openFailureCause both search the camera
// device list first and the older readers after it. open hands back a reader only once Initialize
// has returned 0, and the destructor gives the device to the library for release.
StartedReader::StartedReader(std::shared_ptr<IReaderDevice> device) : device_(std::move(device)) {}

StartedReader::~StartedReader() {
    ReleaseReaderDevice(std::move(device_), true);
}

std::unique_ptr<StartedReader> StartedReader::open(const std::string& path, const StartFlags& flags,
                                                   int& result, std::string& step) {
    step = "open";
    std::shared_ptr<IReaderDevice> device = OpenReaderDevice(path.c_str(), 0);
    result = 0;  // the library tells no reason for a failed open
    if (!device)
        return nullptr;
    // Ownership passes to the wrapper before the start, so the early return after a failed
    // Initialize still releases the device through the destructor.
    std::unique_ptr<StartedReader> reader(new StartedReader(std::move(device)));
    step = "start";
    result = reader->device_->Initialize(flags.light, flags.sensor, flags.videoSensor,
                                         flags.onlyEnumerate, false);
    if (result != 0)
        return nullptr;
    return reader;
}

std::optional<std::string> readerPath(const std::string& argument) {
    char* end = nullptr;
    const long index = std::strtol(argument.c_str(), &end, 10);
    // "3" is read to its end and is an index; "3a" stops at the a and is returned as a path. An
    // empty string also leaves end at the terminator, hence its own test.
    if (argument.empty() || *end != '\0')
        return argument;
    DeviceList list{};
    const int listed = GetDevicesListLocked(&list);
    const long count = listed == kDeviceListNoReader || list.records == nullptr ? 0 : list.count;
    if (index < 0)
        return std::nullopt;
    if (index >= count) {
        // The older readers follow the camera readers, as the list command numbers them.
        const std::vector<OlderReaderPath> older = olderReaderPaths();
        // With 2 camera readers, index 3 gives 1, the second older reader. Negative indexes are
        // already turned away, so the cast cannot wrap.
        const auto at = static_cast<std::size_t>(index - count);
        if (at >= older.size())
            return std::nullopt;
        return older[at].path;
    }
    const DeviceListRecord& record = list.records[index];
    if (record.size == 0)
        return std::nullopt;
    // strnlen stops at the array's size, so a path that fills it without a terminator is not read
    // past its end.
    return std::string(record.devicePath, strnlen(record.devicePath, sizeof record.devicePath));
}

std::string openFailureCause(const std::string& path) {
    // Device paths name no case, as on the target system.
    auto same = [&path](const std::string& other) {
        return strcasecmp(path.c_str(), other.c_str()) == 0;
    };
    DeviceList list{};
    if (GetDevicesListLocked(&list) == kDeviceListOk && list.records != nullptr) {
        for (int i = 0; i < list.count; ++i) {
            const DeviceListRecord& record = list.records[i];
            if (same(std::string(record.devicePath,
                                 strnlen(record.devicePath, sizeof record.devicePath))))
                return {};
        }
    }
    // A path found in either list gives an empty cause: the reader is there, so the failure has
    // another reason.
    for (const OlderReaderPath& older : olderReaderPaths()) {
        if (same(older.path))
            return {};
    }
    return "no reader is plugged at this path on the bench (readertool list shows the bench's "
           "readers)";
}

}  // namespace readertool
