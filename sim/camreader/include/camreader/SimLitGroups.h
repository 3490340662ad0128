// Which LED groups of a simulated reader are lit, from everything that can drive them: the
// illumination controller, the I/O expander and the bridge's port D and GPIO pins.
#pragma once

#include <cstdint>
#include <optional>

#include "camreader/SimLightController.h"

namespace sim::camreader {

class SimBridge;
class SimIoExpander;

// The pins of one source that light each group; a group is lit when any of its pins sits at
// its active level (high, or low for the pins in activeLow).
struct SimPinGroups {
    std::uint32_t white = 0;
    std::uint32_t infrared = 0;
    std::uint32_t ultraviolet = 0;
    std::uint32_t others = 0;
    std::uint32_t activeLow = 0;
};

// How one reader board wires its groups. Only driven pins count: port D and GPIO outputs, the
// expander's output latch.
struct SimLightWiring {
    bool controller = true;
    std::optional<SimPinGroups> expander;
    std::optional<SimPinGroups> portD;
    std::optional<SimPinGroups> gpio;
};

// The boards the readers are built on.
namespace wiring {
inline const SimLightWiring kController{};
// Expander boards: controllers up to 0x2B05 drive the three group pins low, later ones high.
inline const SimLightWiring kExpanderLowActive{false, SimPinGroups{0x20, 0x40, 0x80, 0x06, 0xE0}, {}, {}};
inline const SimLightWiring kExpander{false, SimPinGroups{0x20, 0x40, 0x80, 0x06, 0}, {}, {}};
inline const SimLightWiring kPortDFour{false, {}, SimPinGroups{0xC0, 0x28, 0, 0, 0}, {}};
inline const SimLightWiring kPortDTwo{false, {}, SimPinGroups{0x40, 0x80, 0, 0, 0}, {}};
inline const SimLightWiring kGpioFour{false, {}, {}, SimPinGroups{0x600000, 0x840000, 0, 0x24, 0}};
inline const SimLightWiring kGpioPair{false, {}, {}, SimPinGroups{0x10, 0x20, 0, 0, 0}};
inline const SimLightWiring kGpioPairSwapped{false, {}, {}, SimPinGroups{0x20, 0x10, 0, 0, 0}};
inline const SimLightWiring kCombined{true, {}, {}, SimPinGroups{0, 0, 0x1000000, 0x7C0000, 0}};
}  // namespace wiring

// Any source may be null when the board has none. The filter is the controller's.
SimLitGroups simLitGroups(const SimLightWiring& wiring, const SimLightController* controller,
                          const SimIoExpander* expander, const SimBridge* bridge);

}  // namespace sim::camreader
