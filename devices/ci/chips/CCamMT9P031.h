// The MT9P031 five-megapixel parallel-bus sensor driver: register shadow, pixel-clock fallback,
// video modes, frame timing and the triggered frame grab with its recovery ladder.
#pragma once

#include <cstdint>

#include "ci/CCamVideoChip.h"
#include "chips/CCamMT9P031Registers.h"

class IFirmware;

namespace ci {

// Borrows the reader's transport, I2C access, memory and firmware component; every operation
// but GetPreferredVideoMode holds the reader's recursive device mutex, which also guards all
// members. Thread-safe in that sense; it runs no threads of its own.
class CCamMT9P031 final : public CCamVideoChip {
public:
    CCamMT9P031();

    int Initialize(IReaderDevice* reader, const VideoChipInitParams* params) override;
    int GetVersion(int* chipId, int* secondId) override;
    int SetVideoMode(int videoMode) override;
    int GetVideoMode() override;
    int GetRawFrame(void* buffer, unsigned byteCount) override;
    int GetRegisters(std::uint8_t* out, unsigned* byteCount, std::uint8_t address) override;
    // Entries of three bytes {register, value high byte, value low byte}.
    int SetRegisters(const std::uint8_t* entries, unsigned byteCount) override;
    int ReadReg(int address, std::uint8_t* high, std::uint8_t* low) override;
    int WriteReg(int address, std::uint8_t high, std::uint8_t low) override;
    // {failures since the last pixel-clock step, consecutive failures, FreqDiv}.
    int GetFrameInfo(FrameInfo* out) override;
    int GetPreferredVideoMode(int kind, int* videoMode) override;
    int ExecuteCommand(int code, void* data) override;

    // Sensor-level operations, shared with the calibration.
    int WriteRegister(int address, const std::uint16_t* value);
    int ReadRegister(int address, std::uint16_t* value);
    void UpdateFrameTiming();
    // Exposure in 100 us units; the rows are cut to what the shutter register holds.
    void ExposureToShutterRows(std::uint32_t exposure, std::uint16_t* rows);
    static void GainRegisterValue(int gainIndex, int colourGain, std::uint16_t* value);
    // Waits out the vertical blank after a frame, then programs the exposure (kept within
    // the range the shutter arithmetic represents). Returns the register write's result.
    int CalculateAndSetExpose(std::uint32_t exposure);
    int SensorReset();

    // State the frame grab and calibration read.
    std::uint8_t freqDiv() const { return FreqDiv; }
    int interfaceKind() const { return m_interfaceKind; }
    std::uint32_t exposeDelay() const { return m_nExposeDelay; }
    std::uint32_t doubleFramePeriod() const { return m_doubleFramePeriod; }
    std::uint32_t exposure() const { return m_exposure; }
    std::uint32_t readTimeout() const { return m_readTimeout; }
    double exposeCoefficient() const { return m_exposeCoefficient; }
    std::uint16_t shadow(int address) const;

private:
    const mt9p031::PixelClock& pixelClock() const { return m_pixelClocks[FreqDiv]; }
    bool wideBlanking() const { return pixelClock().wideBlanking != 0; }
    void blankingFor(mt9p031::Blanking blanking, std::uint16_t* horizontal,
                     std::uint16_t* vertical) const;
    int write(int address, std::uint16_t value);
    int writeTable(const mt9p031::RegValue* table, int count);
    int WriteTuningFull();
    int WriteTuningBinned();
    int programMode(const mt9p031::VideoMode& mode);
    int rewriteGains();
    int GetRawFrameInternal(void* buffer, unsigned byteCount);
    int drainFifo();
    std::uint32_t computeReadTimeout() const;
    int restartFifoAfterFailure();
    int switchToAlternateInterface();
    int stepPixelClockDown();
    int giveUp(void* buffer, unsigned byteCount);
    std::uint32_t millisecondsSinceTrigger() const;

    IFirmware* m_firmware = nullptr;
    int m_videoMode = 0;
    std::int32_t m_deviceType = 0;
    std::int32_t m_interfaceKind = 3;
    std::uint8_t FreqDiv = 0;
    std::uint16_t m_sensorId = mt9p031::kSensorIdUnbound;
    std::uint16_t m_shadow[mt9p031::kShadowSize] = {};
    std::uint32_t m_nExposeDelay = 0;
    std::uint32_t m_doubleFramePeriod = 1000;
    std::uint32_t m_exposure = 860;
    std::uint64_t m_triggerTime = 0;  // virtual-clock milliseconds at the end of the last read
    std::uint32_t m_readTimeout = 3000;
    double m_exposeCoefficient = 1.4;
    std::uint8_t m_consecutiveFailures = 0;
    std::int32_t m_failuresSinceDividerChange = 0;
    std::uint8_t m_reapply = 0;
    std::uint16_t m_previousExposure = 0;
    std::uint8_t m_previousGainIndex = 0;
    std::int32_t m_previousError = 0;
    std::uint8_t m_fx2Pacing = 0;
    mt9p031::PixelClock m_pixelClocks[mt9p031::kPixelClockSteps] = {};
};

}  // namespace ci
