// The 13-megapixel sensor behind the image co-processor: its gain registers, reached through
// the co-processor's I2C master, and the frames the co-processor's output stage puts out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "camreader/SimAp1302.h"
#include "camreader/SimSensorBase.h"

namespace sim::camreader {

class SimBridge;
class SimI2CBus;

// Registers at their power-on values: the chip id at 0x0000, the global gain 0x305E (low 7 bits
// in sixteenths), the colour gains 0x3056 (green of red rows), 0x3058 (blue), 0x305A (red) and
// 0x305C (green of blue rows) with the gain in bits 7-15 in 64ths, and the lens-shading enable
// 0x3780. Each frame start puts out one frame of the whole array scaled to the co-processor's
// output size: GRBG sites, each scaled by the co-processor's exposure (0x500C) over
// kReferenceExposureUs, the global gain, the site's colour gain and the co-processor's output
// gain (0x1010). In JPEG format the frame goes out as a grey JPEG stream padded with zeros to the
// raw frame's size. In virtual time a frame moves the clock on by the co-processor's frame
// period (0x60E8).
class SimAr1335 final : public SimSensorBase {
public:
    static constexpr std::uint16_t kChipId = 0x0153;
    static constexpr int kArrayWidth = 4208;
    static constexpr int kArrayHeight = 3120;
    static constexpr double kReferenceExposureUs = 50000;

    explicit SimAr1335(std::weak_ptr<SimAp1302> coProcessor);

    // The bridge's frame-start request; the bridge handler calls it.
    void startFrame();

protected:
    const std::vector<std::uint8_t>* encodeLocked(const SimFrameRequest& request,
                                                  const std::vector<std::uint8_t>& frame) override;

private:
    const std::weak_ptr<SimAp1302> coProcessor_;
    bool jpeg_ = false;  // the frame being put out goes as JPEG
    std::vector<std::uint8_t> encoded_;
};

// The co-processor at its ids with its reset line, and the sensor behind it at sensorAddress,
// reachable through the co-processor and directly on bus 0x42.
struct SimAr1335Camera {
    std::shared_ptr<SimAp1302> coProcessor;
    std::shared_ptr<SimAr1335> sensor;
};
SimAr1335Camera simAttachAr1335Camera(SimI2CBus& bus, std::uint8_t sensorAddress = 0x36);
// Makes the bridge's frame-start request (0xB1) start the sensor's frames; the bridge keeps only
// a weak reference.
void simConnectFrameStart(SimBridge& bridge, const std::shared_ptr<SimAr1335>& sensor);
// Wires the bridge's GPIO line 4 to the co-processor's reset input: driven low it holds the
// co-processor in reset, released it boots into its boot ROM.
void simConnectResetLine(SimBridge& bridge, const std::shared_ptr<SimAp1302>& coProcessor);

}  // namespace sim::camreader
