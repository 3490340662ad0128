// The presence sensor wired to a bridge input pin.
#pragma once

#include "sensors/PresenceSensorBase.h"

namespace ci {

class CamSensorGPIO final : public PresenceSensorBase {};

}  // namespace ci
