// The reader's touch display: a graphics controller behind the bridge's I2C that shows a status
// screen and the pictures a caller adds, with a bottom bar of charge gauges and a screen
// counter, and a polling thread that follows taps and charge changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ci/IDisplay.h"
#include "ci/IReaderDevice.h"
#include "ci/ThreadStops.h"

class II2C;
class ILight;

namespace ci {

// Borrows the reader, its transport, its I2C accessor and its light; owns its pictures and the
// polling thread. Thread-safe. Controller traffic and the screen state are guarded by the
// reader's recursive device lock; the polling thread only ever tries that lock, so it may be
// stopped and joined by a thread that holds it. The thread mutex guards only the pause and
// stop flags; it is taken after the device lock, never before.
class CCamDisplay final : public IDisplay {
public:
    static constexpr int kDeviceId = 0x3621;
    static constexpr int kTouchCalibrationParam = 22;
    static constexpr int kMaxPictures = 254;  // the screen count, status screen included, is 8-bit

    CCamDisplay();
    ~CCamDisplay();
    CCamDisplay(const CCamDisplay&) = delete;
    CCamDisplay& operator=(const CCamDisplay&) = delete;

    int Initialize(IReaderDevice* reader, int displayType) override;
    int Uninitialize() override;
    int RunTouchThread() override;
    int StopTouchThread() override;
    int ClrAll() override;
    int AddScreen(const std::uint8_t* data, unsigned byteCount, bool formatFlag) override;
    int GetScreenSize(int* width, int* height) override;
    int TouchCalibration() override;
    int SetFirstActiveScreen() override;
    int ChangeStatusString(int status) override;

    // Controller access. Each takes the device lock for its run; before Initialize found the
    // reader's parts they answer -11.
    int HostCommand(std::uint8_t command);
    int SetAddress(std::uint32_t address);
    int Write8(std::uint32_t address, std::uint8_t value);
    int Write16(std::uint32_t address, std::uint16_t value);
    int Write32(std::uint32_t address, std::uint32_t value);
    int Read32(std::uint32_t address, std::uint32_t* out);
    // One word into the co-processor's ring: 0, or -45 when it stayed full.
    int CmdWrite(std::uint32_t word);
    // A byte stream into the ring in 64-byte chunks, each written only where the ring has room
    // and never across its end: the last write's result, or -45 when no room came.
    int CmdStream(const std::uint8_t* data, unsigned size);
    // -2 for an empty text, which sends nothing.
    int CmdText(int x, int y, int font, int options, const std::string& text);

    // Drawing, under the device lock; the results of the single words are not examined.
    int Redraw(int screen, bool redraw, bool reload);
    void DrawStatusScreen();
    void DrawPictureScreen(int picture, bool reload);
    void DrawBottomBar();
    void DrawChargeGauge(int x, std::uint8_t level);

    int displayType() const { return m_displayType; }
    bool failed() const { return m_failed; }

private:
    int getDisplayDirection(int* direction);
    int loadTouchCalibration();
    void CamDisplayThread(std::uint64_t generation);
    void pollOnce(bool& redraw, bool& reload, std::uint32_t& period);
    void stopAndJoinThread();
    std::recursive_mutex* lockOrNull() const { return m_deviceLock.load(); }
    int writeLocked(std::uint32_t address, std::uint32_t value, int width);

    std::atomic<std::recursive_mutex*> m_deviceLock{nullptr};
    std::atomic<IReaderDevice*> m_reader{nullptr};
    std::atomic<IUsbDevice*> m_usb{nullptr};
    std::atomic<II2C*> m_i2c{nullptr};
    std::atomic<ILight*> m_light{nullptr};
    std::atomic<int> m_displayType{0};
    // Guarded by the device lock.
    std::uint8_t m_currentScreen = 0;
    std::uint8_t m_screenCount = 1;
    std::uint8_t m_chargeLevel[2] = {0xFF, 0xFF};
    std::vector<std::vector<std::uint8_t>> m_pictures;
    std::uint8_t m_statusIndex = 0;
    std::atomic<bool> m_failed{false};
    const int m_pictureWidth = 320;
    const int m_pictureHeight = 210;
    const std::vector<std::string> m_statusTexts;

    std::mutex m_threadObjectMutex;  // guards m_thread against concurrent start and join
    std::thread m_thread;
    std::mutex m_threadMutex;  // guards the two members below
    std::condition_variable_any m_threadCondition;
    bool m_paused = false;
    ThreadStops m_stops;
    std::atomic<bool> m_touchThreadRunning{false};
};

}  // namespace ci
