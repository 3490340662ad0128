// The older reader's video chip: binding and the chip id.
#include "ri/CVideoChip.h"

#include <mutex>

#include "ri/CommandChannel.h"

namespace ri {

int CVideoChip::Initialize(IReaderDevice* reader, const VideoChipInitParams* params) {
    if (params == nullptr || !binding_.bind(reader))
        return kBadArgument;
    params_ = *params;
    return kOk;
}

int CVideoChip::GetVersion(int* chipId, int* secondId) {
    if (chipId == nullptr)
        return kBadArgument;
    *chipId = 0;
    if (secondId != nullptr)
        *secondId = 0;
    if (!binding_.bound())
        return kBadArgument;
    std::lock_guard lock(*binding_.lock);
    const std::uint8_t command[1] = {0xF0};
    std::uint8_t reply[4] = {};
    if (const int r = Exchange(binding_.usb, command, sizeof command, reply, sizeof reply); r != 0)
        return r;
    *chipId = (reply[2] << 8) | reply[3];
    return kOk;
}

bool CVideoChip::IsContinuousOutput() {
    return continuousOutput_;
}

int CVideoChip::Uninitialize() {
    return kOk;
}
int CVideoChip::SetVideoMode(int) {
    return kOk;
}
int CVideoChip::GetVideoMode() {
    return 0;
}
int CVideoChip::GetRawFrame(void*, unsigned) {
    return kOk;
}
int CVideoChip::GetRegisters(std::uint8_t*, unsigned*, std::uint8_t) {
    return kOk;
}
int CVideoChip::SetRegisters(const std::uint8_t*, unsigned) {
    return kOk;
}
int CVideoChip::ReadReg(int, std::uint8_t*, std::uint8_t*) {
    return kOk;
}
int CVideoChip::WriteReg(int, std::uint8_t, std::uint8_t) {
    return kOk;
}
int CVideoChip::ReadRegICP(int, std::uint8_t*, std::uint8_t*) {
    return kOk;
}
int CVideoChip::WriteRegICP(int, std::uint8_t, std::uint8_t) {
    return kOk;
}
int CVideoChip::CalibrateV(int, int, std::uint8_t) {
    return kOk;
}
int CVideoChip::RestoreSettings(int, int, int, std::uint8_t) {
    return kOk;
}
int CVideoChip::ClearSettings() {
    return kOk;
}
int CVideoChip::SaveSettingsV() {
    return kOk;
}
int CVideoChip::FastCalibrateV(std::uint8_t, int, int, int, std::uint32_t*, unsigned) {
    return kOk;
}
int CVideoChip::SetSensorStandby(bool) {
    return kOk;
}
int CVideoChip::GetFrameInfo(FrameInfo*) {
    return kOk;
}
int CVideoChip::GetPreferredVideoMode(int, int*) {
    return kOk;
}
int CVideoChip::GetCameraCount(std::uint8_t*) {
    return kOk;
}
int CVideoChip::ExecuteCommand(int, void*) {
    return kOk;
}
int CVideoChip::CalibrateFocus(std::uint16_t*) {
    return kOk;
}
int CVideoChip::LoadSettings() {
    return kOk;
}
int CVideoChip::GetFrameBuffer(void**, unsigned) {
    return kOk;
}
void CVideoChip::SetFrameWaitAbort(std::uint8_t*, std::condition_variable_any**) {}
int CVideoChip::ResyncVideo() {
    return kOk;
}
int CVideoChip::GetVideoFrequency() {
    return 0;
}
int CVideoChip::SetVideoFrequency(int, bool) {
    return kOk;
}
int CVideoChip::SetModeOption(int) {
    return kOk;
}
int CVideoChip::GetModeOption() {
    return 0;
}
int CVideoChip::EnableDataBus(bool, int) {
    return kOk;
}
int CVideoChip::SetWindow(int, int, int, int) {
    return kOk;
}

}  // namespace ri
