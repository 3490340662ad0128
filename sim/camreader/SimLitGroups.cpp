/*
 * Works out which lamp groups are lit by combining the light controller's own state with the
 * output pins of the I/O expander and the bridge. The wiring says which sources count, and each
 * pin source only adds lit groups to those already found.
 */
#include "camreader/SimLitGroups.h"

#include "camreader/SimBridge.h"
#include "camreader/SimIoExpander.h"

namespace sim::camreader {

namespace {

// driven: the pins the source drives; levels: their levels.
void addPins(SimLitGroups& lit, const SimPinGroups& pins, std::uint32_t driven,
             std::uint32_t levels) {
    // Exclusive-or with activeLow turns levels into on/off: driven 0b011, levels 0b101 and
    // activeLow 0b010 give 0b011. The high third pin is dropped because nothing drives it.
    const std::uint32_t active = driven & (levels ^ pins.activeLow);
    lit.white = lit.white || (active & pins.white) != 0;
    lit.infrared = lit.infrared || (active & pins.infrared) != 0;
    lit.ultraviolet = lit.ultraviolet || (active & pins.ultraviolet) != 0;
    lit.others = lit.others || (active & pins.others) != 0;
}

}  // namespace

SimLitGroups simLitGroups(const SimLightWiring& wiring, const SimLightController* controller,
                          const SimIoExpander* expander, const SimBridge* bridge) {
    SimLitGroups lit;
    if (controller != nullptr) {
        const SimLitGroups own = controller->litGroups();
        // The filter follows the controller even when the lamps are wired elsewhere.
        lit.filter = own.filter;
        if (wiring.controller)
            lit = own;
    }
    if (expander != nullptr && wiring.expander) {
        // A set direction bit means input, hence the inversion. The cast drops the high bits that
        // integer promotion sets, which would otherwise count as driven pins.
        const std::uint8_t outputs = static_cast<std::uint8_t>(~expander->reg(SimIoExpander::kIoDir));
        addPins(lit, *wiring.expander, outputs, expander->reg(SimIoExpander::kGpio));
    }
    if (bridge != nullptr && wiring.portD) {
        const SimBridge::Port port = bridge->port(SimBridge::kPortD);
        addPins(lit, *wiring.portD, port.direction, port.data);
    }
    if (bridge != nullptr && wiring.gpio) {
        const SimBridge::GpioWord gpio = bridge->gpio();
        addPins(lit, *wiring.gpio, gpio.direction, gpio.value);
    }
    return lit;
}

}  // namespace sim::camreader
