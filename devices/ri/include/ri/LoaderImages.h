// The two bridge programs built into the library, generated from data/legacy-bridge.
#pragma once

#include <cstddef>

#include "ri/IntelHex.h"

namespace ri::builtin {

// Serves the bridge EEPROM through vendor request 0xA2; downloaded before every EEPROM access.
extern const LoaderHexRecord kEepromLoader[];
extern const std::size_t kEepromLoaderCount;
// The reader firmware that serves the command channel.
extern const LoaderHexRecord kReaderFirmware[];
extern const std::size_t kReaderFirmwareCount;

}  // namespace ri::builtin
