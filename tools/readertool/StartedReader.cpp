// Opening, starting and releasing a reader for a command; a reader argument to its path.
#include "StartedReader.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "access/DeviceListApi.h"
#include "access/ReaderLibrary.h"
#include "ci/IReaderDevice.h"

namespace readertool {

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
    if (argument.empty() || *end != '\0')
        return argument;
    DeviceList list{};
    GetDevicesListLocked(&list);
    if (index < 0 || list.records == nullptr || index >= list.count ||
        list.records[index].size == 0)
        return std::nullopt;
    const DeviceListRecord& record = list.records[index];
    return std::string(record.devicePath, strnlen(record.devicePath, sizeof record.devicePath));
}

}  // namespace readertool
