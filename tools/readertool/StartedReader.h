// One reader of the bench, opened through the reader library and started, for one command.
#pragma once

#include <memory>
#include <optional>
#include <string>

class IReaderDevice;

namespace readertool {

// The start a command asks for; the default is the enumeration-only start the list uses.
struct StartFlags {
    int light = 0;
    int sensor = 0;
    bool videoSensor = false;
    bool onlyEnumerate = true;
};

// Owns the reader from a successful open until it goes: then it is stopped (also after a start
// that failed part-way), closed and released. Not thread-safe.
class StartedReader final {
public:
    StartedReader(const StartedReader&) = delete;
    StartedReader& operator=(const StartedReader&) = delete;
    ~StartedReader();

    // Null when a step fails: step names it ("open" or "start"); result holds a failed start's
    // result.
    static std::unique_ptr<StartedReader> open(const std::string& path, const StartFlags& flags,
                                               int& result, std::string& step);
    IReaderDevice& device() { return *device_; }

private:
    explicit StartedReader(std::shared_ptr<IReaderDevice> device);

    std::shared_ptr<IReaderDevice> device_;
};

// A command's reader argument: a device path as it stands, or the index of a listed reader,
// whose path the device list gives; nothing when the list has no reader there.
std::optional<std::string> readerPath(const std::string& argument);

// Why the reader at path could not be opened, where the tool can tell (no reader is plugged
// there); empty otherwise.
std::string openFailureCause(const std::string& path);

}  // namespace readertool
