// The binding, caches and inactive operations both bridge firmware components share.
#include "ci/CCamBridgeFirmware.h"

#include "FirmwareBinding.h"

namespace ci {

using namespace firmware;

int CCamBridgeFirmware::bindReader(IReaderDevice* reader, int missingResult) {
    Binding binding;
    const int result = bind(reader, missingResult, binding);
    m_mutex = binding.mutex;
    m_usb = binding.usb;
    m_memory = binding.memory;
    return result;
}

int CCamBridgeFirmware::writeBootRecord(const std::uint8_t* data, int length) {
    return firmware::writeBootRecord({m_mutex, m_usb, m_memory}, data, length);
}

int CCamBridgeFirmware::DownloadFirmwareFile(const char*) {
    return kOk;
}

int CCamBridgeFirmware::DownloadEepromLoader() {
    return kOk;
}

int CCamBridgeFirmware::ReadEeprom(int, std::uint8_t*, int* length) {
    if (length != nullptr)
        *length = 0;  // nothing is read on these bridges
    return kOk;
}

int CCamBridgeFirmware::WriteEepromFile(const char*) {
    return kOk;
}

int CCamBridgeFirmware::ResetCpu(bool) {
    return kOk;
}

int CCamBridgeFirmware::GetVersion(int* version) {
    return cachedVersion({m_mutex, m_usb, m_memory}, m_version, version);
}

int CCamBridgeFirmware::GetMemorySize(int* size) {
    return memorySize({m_mutex, m_usb, m_memory}, m_memorySize, size);
}

int CCamBridgeFirmware::GetStringDescriptor(wchar_t*, int* size) {
    if (size != nullptr)
        *size = 0;  // these bridges have no string descriptor to give
    return kOk;
}

}  // namespace ci
