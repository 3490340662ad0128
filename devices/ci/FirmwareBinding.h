// What the two bridge firmware components share: binding to the reader, the cached version,
// the memory size and the write of a boot record.
#pragma once

#include <cstdint>
#include <mutex>

#include "ComponentCommon.h"

class IMemory;
class IReaderDevice;
class IUsbDevice;

namespace ci::firmware {

// The shared result codes, by the names these classes use.
using ci::kBadArgument;
using ci::kBridgeUnsupported;
using ci::kMissingComponent;
using ci::kNoDeviceLock;
using ci::kOk;

// The boot records live in this device-memory record.
inline constexpr int kBootRecord = 13;

struct Binding {
    std::recursive_mutex* mutex = nullptr;
    IUsbDevice* usb = nullptr;
    IMemory* memory = nullptr;
};

// Takes the reader's transport, memory and device lock. Binds all or nothing: on failure the
// binding is cleared. missingResult answers a missing transport or memory.
int bind(IReaderDevice* reader, int missingResult, Binding& binding);

// The bridge firmware version, asked once; a failed read leaves the cache at 0.
int cachedVersion(const Binding& binding, std::int32_t& cache, int* version);

int memorySize(const Binding& binding, std::int32_t& copy, int* size);

// Writes data as record 13 under the device lock.
int writeBootRecord(const Binding& binding, const std::uint8_t* data, int length);

}  // namespace ci::firmware
