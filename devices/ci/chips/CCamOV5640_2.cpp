#include "chips/CCamOV5640_2.h"

#include <platform/win32.h>

#include <mutex>

#include "access/II2C.h"
#include "ci/TimeStamp.h"

namespace ci {

CCamOV5640_2::CCamOV5640_2() {
    for (auto& stamp : m_lightTimes) {
        TimeStamp now{};
        now.SetNow();
        stamp = now.time;
    }
}

int CCamOV5640_2::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    const int r = MipiChipBase::Initialize(reader, params);
    if (r == 0)
        m_twoCameras = params->deviceType == 30;
    return r;
}

int CCamOV5640_2::writeRegister(int device, int reg, std::uint8_t value) {
    return m_i2c->WriteReg(device, reg, &value, 1);
}

void CCamOV5640_2::waitFocusDone(int device, int polls, unsigned intervalMs) {
    for (int i = 0; i < polls; ++i) {
        std::uint8_t status = 0xFF;
        if (m_i2c->ReadReg(device, 0x3023, &status, 1) == 0 && status == 0)
            return;
        Sleep(intervalMs);
    }
}

int CCamOV5640_2::ExecuteCommand(int code, void* data) {
    if (code == VEC_SET_AUTOFOCUS || code == VEC_SET_FOCUS) {
        if (data == nullptr)
            return -2;
        const auto* command = static_cast<const FocusCommand*>(data);
        if (command->camera != 1 && command->camera != 2)
            return -2;
        const int index = command->camera - 1;
        if (code == VEC_SET_FOCUS && m_position[index] == command->value)
            return 0;
        if (m_i2c == nullptr || m_deviceMutex == nullptr)
            return -11;
        std::lock_guard lock(*m_deviceMutex);
        const int device = cameraDevice(command->camera);
        int r = 0;
        if (code == VEC_SET_AUTOFOCUS) {
            r |= writeRegister(device, 0x3023, 1);
            r |= writeRegister(device, 0x3022, command->value == 1 ? 4 : 6);
            waitFocusDone(device, 50, 10);
            m_autofocus[index] = command->value;
        } else {
            r |= writeRegister(device, 0x3027, 0);
            r |= writeRegister(device, 0x3028, static_cast<std::uint8_t>(command->value));
            r |= writeRegister(device, 0x3023, 1);
            r |= writeRegister(device, 0x3022, 0x1A);
            waitFocusDone(device, 50, 2);
            m_position[index] = command->value;
        }
        return r;
    }
    if (code == VEC_GET_FOCUS) {
        if (data == nullptr)
            return -2;
        const auto* query = static_cast<const FocusQuery*>(data);
        if ((query->camera != 1 && query->camera != 2) || query->out == nullptr)
            return -2;
        const int index = query->camera - 1;
        if (query->lightMode == 1 || query->lightMode == 2)
            *query->out = m_groupFocus[index][query->lightMode - 1];
        else
            *query->out = static_cast<std::int16_t>(m_position[index].load());
        return 0;
    }
    return -2;
}

int CCamOV5640_2::CalibrateFocus(std::uint16_t* focusValue) {
    if (focusValue == nullptr)
        return -2;
    *focusValue = calibratedFocus_;
    return 0;
}

int CCamOV5640_2::LoadSettings() {
    // The shared loader keeps every entry's camera group as stored.
    return LoadCalibrationTable();
}

int CCamOV5640_2::GetCameraCount(std::uint8_t* count) {
    if (count == nullptr)
        return -2;
    *count = m_twoCameras ? 2 : 1;
    return 0;
}

void CCamOV5640_2::setGroupFocus(int camera, int lightGroup, std::int16_t value) {
    if ((camera == 1 || camera == 2) && (lightGroup == 1 || lightGroup == 2))
        m_groupFocus[camera - 1][lightGroup - 1] = value;
}

}  // namespace ci
