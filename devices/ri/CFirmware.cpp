// The older reader's bridge firmware access: binding and the version record.
#include "ri/CFirmware.h"

#include <mutex>

#include "ri/CommandChannel.h"

namespace ri {

int CFirmware::Initialize(IReaderDevice* reader) {
    return binding_.bind(reader) ? kOk : kBadArgument;
}

int CFirmware::readVersionRecord(int* version, int* memorySize) {
    if (!binding_.bound())
        return kBadArgument;
    std::lock_guard lock(*binding_.lock);
    const std::uint8_t command[1] = {0xEE};
    std::uint8_t reply[6] = {};
    if (const int r = Exchange(binding_.usb, command, sizeof command, reply, sizeof reply); r != 0)
        return r;
    if (version != nullptr)
        *version = reply[2] | (reply[3] << 8);
    if (memorySize != nullptr)
        *memorySize = reply[4] | (reply[5] << 8);
    return kOk;
}

int CFirmware::GetVersion(int* version) {
    if (version == nullptr)
        return kBadArgument;
    return readVersionRecord(version, nullptr);
}

int CFirmware::GetMemorySize(int* size) {
    if (size == nullptr)
        return kBadArgument;
    return readVersionRecord(nullptr, size);
}

int CFirmware::DownloadFirmwareFile(const char*) {
    return kOk;
}
int CFirmware::DownloadEepromLoader() {
    return kOk;
}
int CFirmware::WriteImage(int, const std::uint8_t*, int) {
    return kOk;
}
int CFirmware::ReadEeprom(int, std::uint8_t*, int*) {
    return kOk;
}
int CFirmware::WriteEepromFile(const char*) {
    return kOk;
}
int CFirmware::InitEEPROM(std::uint16_t, int) {
    return kOk;
}
int CFirmware::WriteBootHeader(int, int, int, bool, std::uint16_t*) {
    return kOk;
}
int CFirmware::ResetCpu(bool) {
    return kOk;
}
int CFirmware::GetStringDescriptor(wchar_t*, int*) {
    return kOk;
}
int CFirmware::GetBootFlag(bool*) {
    return kOk;
}

}  // namespace ri
