// Binding, version cache, memory size and boot-record write of the bridge firmware components.
#include "FirmwareBinding.h"

#include "access/IMemory.h"
#include "access/IUsbDevice.h"
#include "ci/IReaderDevice.h"

namespace ci::firmware {

int bind(IReaderDevice* reader, int missingResult, Binding& binding) {
    // Cleared before the first check, so each early return leaves a null mutex, which the
    // functions below take as "not bound".
    binding = {};
    if (reader == nullptr)
        return kBadArgument;
    IUsbDevice* usb = reader->GetUsbDevice();
    IMemory* memory = reader->GetMemory();
    if (usb == nullptr || memory == nullptr)
        return missingResult;
    std::recursive_mutex* mutex = usb->GetMutex();
    if (mutex == nullptr)
        return kNoDeviceLock;
    // All three pointers are set together and only once known to be non-null. That is why the
    // other functions test the mutex alone before using usb or memory.
    binding = {mutex, usb, memory};
    return kOk;
}

int cachedVersion(const Binding& binding, std::int32_t& cache, int* version) {
    if (version == nullptr)
        return kBadArgument;
    if (binding.mutex == nullptr) {
        *version = 0;
        return kBadArgument;  // no transport yet
    }
    std::lock_guard lock(*binding.mutex);
    // Zero stands for "not known yet", so only a non-zero version is answered without asking the
    // device. The cache is read and filled under the device lock.
    if (cache != 0) {
        *version = cache;
        return kOk;
    }
    std::uint16_t value = 0;
    const int result = binding.usb->GetInfo(3, &value);
    // A failed read stores 0, so the next call asks the device again.
    cache = result == kOk ? value : 0;
    *version = cache;
    return result;
}

// The device is asked on each call; copy is only written here, never used as a cache.
int memorySize(const Binding& binding, std::int32_t& copy, int* size) {
    if (size == nullptr)
        return kBadArgument;
    if (binding.mutex == nullptr)
        return kNoDeviceLock;
    std::lock_guard lock(*binding.mutex);
    const int result = binding.memory->GetSize(size);
    copy = *size;
    return result;
}

int writeBootRecord(const Binding& binding, const std::uint8_t* data, int length) {
    if (binding.mutex == nullptr)
        return kNoDeviceLock;
    std::lock_guard lock(*binding.mutex);
    return binding.memory->Write(kBootRecord, data, length, 0);
}

}  // namespace ci::firmware
