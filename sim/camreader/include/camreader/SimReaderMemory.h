// Wiring of the I2C bus and the SPI flash models to a simulated reader's bridge.
#pragma once

namespace sim::camreader {

class SimBridge;
class SimI2CBus;
class SimSpiFlash;

// The bridge routes its I2C requests (0xA1, 0xA6, 0xBF) to the bus, and its flash requests
// (0xB5, 0xB7) to the flash, from then on. The models must outlive the bridge's use of them.
void simAttachI2CBus(SimBridge& bridge, SimI2CBus& bus);
void simAttachSpiFlash(SimBridge& bridge, SimSpiFlash& flash);

}  // namespace sim::camreader
