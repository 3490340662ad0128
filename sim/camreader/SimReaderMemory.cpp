// Wiring of the I2C bus and the SPI flash models to a simulated reader's bridge.
#include "camreader/SimReaderMemory.h"

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimSpiFlash.h"

namespace sim::camreader {

void simAttachI2CBus(SimBridge& bridge, SimI2CBus& bus) {
    for (const std::uint8_t request : SimI2CBus::kRequests)
        bridge.onRequest(request, bus.handler());
}

void simAttachSpiFlash(SimBridge& bridge, SimSpiFlash& flash) {
    for (const std::uint8_t request : SimSpiFlash::kRequests)
        bridge.onRequest(request, flash.handler());
}

}  // namespace sim::camreader
