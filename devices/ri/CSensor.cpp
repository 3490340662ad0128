// The older readers' presence sensors: binding only.
#include "ri/CSensor.h"

namespace ri {

int CSensor::Initialize(IReaderDevice* reader, int) {
    return binding_.bind(reader) ? kOk : kBadArgument;
}

int CSensor::Uninitialize() {
    return kOk;
}
int CSensor::RunSensor() {
    return kOk;
}
int CSensor::StopSensor() {
    return kOk;
}
bool CSensor::IsRunning() {
    return false;
}

int CSensor::GetState(int* state) {
    if (state == nullptr)
        return kBadArgument;
    *state = SS_DOCUMENT_ABSENT;
    return kOk;
}

int CSensor::GetExtendedState(int* value) {
    if (value == nullptr)
        return kBadArgument;
    *value = 0;
    return kOk;
}

int CSensor::SetParameter(int, void*) {
    return kOk;
}

}  // namespace ri
