// What the older readers' window presence sensors share. Each polling cycle captures a small
// window of the image sensor and judges its bar profile; a document is present when two
// analyses in a row miss the bars. The sensors whose window a template search places also share
// that calibration: the search frame, the window, and the gain steps that bring the bars into
// the brightness band.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ci/IVideoChip.h"
#include "ri/CSensor.h"
#include "ri/SensorBrightness.h"
#include "sensors/TargetAnalysis.h"
#include "sensors/TargetTemplates.h"

namespace ri {

inline constexpr int kSensorDocumentPresent = -20;

class WindowSensor : public CSensor {
public:
    int Uninitialize() override;
    // Starts polling: the lamp on, the window mode set, the thread resumed.
    int RunSensor() override;
    // Parks the thread, switches the lamp off and restores the video mode RunSensor found.
    int StopSensor() override;

protected:
    struct Timing {
        int startDelayMs;  // before the first cycle after the first resume
        int absentMs;      // also after a failed measurement
        int presentMs;
        bool diodes;  // whether changes and stops show on the indicator diode
    };
    // The frame a template search looks at, by chip.
    struct SearchFrame {
        int videoMode;
        int width;
        int height;
        int pixelMode;          // device parameter 11 during the search (1: 10-bit pixels)
        const char* modeError;  // after the class name: "...= %d" with the mode's code
        ci::TargetTemplate target;
    };

    // name starts every log line of the class; rules lay the window out and judge it; band is
    // what the gain steps aim for; windowMode is the video mode that puts the window out.
    WindowSensor(const char* name, const ci::StripProfileRules& rules, const BrightnessBand& band,
                 int windowMode, Timing timing);
    // A subclass whose measurement its thread calls ends the thread in its own destructor.
    ~WindowSensor() override = default;

    // Under the lock: the event, then, without a thread, the calibration and a parked thread.
    // eventOwner names the END line logged when no event can be made.
    int prepareThread(const char* eventOwner);
    virtual int calibrate() = 0;
    virtual int getStateReal(int* state) = 0;
    virtual void switchLamp(bool on) = 0;
    // Where the window starts for a target found at (x, y) of the search frame.
    virtual ci::TargetOrigin windowOrigin(int x, int y) const { return {2 * x, 2 * y}; }

    // Template-placed windows: finds the target, sets the window, steps the gain and judges the
    // last window; restores pixel width, frequency and video mode on every way out.
    int calibrateOnTarget(const SearchFrame& search);
    // Template-placed windows: one capture at video frequency 3.
    int measureAtFrequency(int* state);

    // Data bus on and the bridge met with the frame signal; 0 or a code.
    int synchronize();
    // Up to three captures into buffer; 0 or the last code. With resync the frame signal is met
    // again before each retry.
    int capture(std::uint8_t* buffer, unsigned bytes, bool resync);
    // True when the window buffer does not show the bars.
    bool barsHidden() const;
    // Moves the two-analysis history on; done once a cycle, whether the capture works or not.
    void advanceHistory() { ring_ ^= 1; }
    // Writes this cycle's analysis; present when both analyses missed the bars.
    int judgeWindow();
    std::string text(const char* rest) const { return name_ + rest; }

    const std::string name_;
    const ci::StripProfileRules& rules_;
    const BrightnessBand& band_;
    const int windowMode_;
    const Timing timing_;
    // The type 2 target sensor leaves a continuous-output chip unsynchronised.
    bool syncOnlyWhenTriggered_ = false;
    // Whether RunSensor puts chip 0x1621 back to 8-bit pixels.
    bool eightBitToRun_ = true;
    IVideoChip* chip_ = nullptr;
    int chipId_ = 0;
    int savedMode_ = 0;

private:
    int placeWindow(const SearchFrame& search);
    int stepGain();
    int cycle();

    std::array<int, 2> history_{{0, 0}};
    int ring_ = 0;
};

}  // namespace ri
