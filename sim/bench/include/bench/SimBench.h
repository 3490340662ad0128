// Named benches of simulated camera readers: each reader with its I2C chips and device memory,
// seeded with an identity, ready to plug.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camreader/SimCameraReader.h"
#include "camreader/SimDisplayController.h"
#include "camreader/SimEeprom.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimSensorBase.h"
#include "camreader/SimSpiFlash.h"
#include "camscene/SimSceneRenderer.h"
#include "scene/SceneTimeline.h"

namespace sim::camreader {
class SimAp1302;
class SimOv5640Pair;
}  // namespace sim::camreader

namespace sim::bench {

// What a bench reader holds in its device memory.
struct SimBenchIdentity {
    GUID guid{};
    SYSTEMTIME time{};
    std::uint16_t deviceType = 0;
    std::uint32_t abilities = 0;        // the low 12 bits are not part of the value
    std::uint16_t installedLights = 0;  // light-group mask
    std::uint64_t serial = 0;           // the 64-bit device serial number
    std::string labelSerial;            // at most 63 characters
};

// Where a bench reader keeps its records: SPI flash on the FX3 bridge, I2C EEPROM on the FX2.
enum class SimBenchMemory : std::uint8_t { SpiFlash, Eeprom };

// The camera a bench reader carries: a sensor on the bus by its kind (the parallel sensors and
// the AR1820HS), the 13-megapixel sensor behind its image co-processor (JPEG frames), or the
// OV5640 streaming its frames.
enum class SimBenchCamera : std::uint8_t { BySensorKind, Ar1335, Ov5640 };

// What a reader of a bench is made of.
struct SimBenchReaderSetup {
    std::uint16_t productId = 0;
    SimBenchMemory memory = SimBenchMemory::SpiFlash;
    std::wstring instance;
    std::wstring description;
    camreader::SimSensorKind sensor = camreader::SimSensorKind::Mt9t001;  // BySensorKind
    SimBenchCamera camera = SimBenchCamera::BySensorKind;
    std::uint16_t lightsVersion = 0;  // the light controller's answer to its version query
    SimBenchIdentity identity;
    // A touch display on the bus (with the ability bit that announces it); its calibration
    // memory is left erased.
    bool display = false;
    // The calibration table the reader left the factory with (record 12); empty: none.
    std::vector<std::uint8_t> calibration;
    // What happens on the glass while a presence sensor watches (readertool watch); empty: the
    // bench has no timeline.
    scene::SceneTimeline timeline;
    // Watched by the video presence sensor: the grain follows the light level and a still scene
    // serves the same frame again, so that the sensor sees neither motion nor an open lid that
    // is not there.
    bool liveVideo = false;
    // The width of glass the sensor's array sees, metres: the model's optics.
    double fieldWidthM = 0.13;
};

// The scene every bench camera looks at: one ID card in the middle of the glass, seeded noise.
// arrayWidth x arrayHeight is the sensor's pixel array.
scene::SceneSettings simBenchScene(int arrayWidth, int arrayHeight);

// One simulated reader with its I2C bus, device memory, light controller and image sensor; the
// sensor's frames show the bench scene under the lights the controller switches on.
// The models are declared before the reader so that they outlive the bridge's use of them.
// Not thread-safe itself; its models are.
class SimBenchReader final {
public:
    explicit SimBenchReader(const SimBenchReaderSetup& setup);
    SimBenchReader(const SimBenchReader&) = delete;
    SimBenchReader& operator=(const SimBenchReader&) = delete;
    ~SimBenchReader();

    camreader::SimCameraReader& reader() { return *reader_; }
    camreader::SimI2CBus& bus() { return bus_; }
    camreader::SimSpiFlash& flash() { return flash_; }
    // Null on a reader that keeps its records in flash.
    camreader::SimEeprom* eeprom() { return eeprom_; }
    camreader::SimLightController& lights() { return lights_; }
    // Sensors with a model render the scene; the others answer their chip id only.
    camreader::SimSensorBase& sensor() { return *sensor_; }
    camscene::SimSceneRenderer& scene() { return *renderer_; }
    // The sensor's whole pixel array, which the scene's frame is.
    cv::Size pixelArray() const { return arraySize_; }
    // Plays one step of a timeline: the scene changes and the light controller's presence
    // switch follows the document.
    void applyStep(const scene::SceneStep& step);
    // Serves one rendering again while the sensor's settings, the lights and the scene stay the
    // same (for benchmarks: no fresh noise per frame).
    void reuseFrames(bool reuse);
    // Record 12 as stored: entries of 16 bytes, up to the first whose video mode is 0xFF.
    std::vector<std::uint8_t> calibrationRecord() const;
    const SimBenchReaderSetup& setup() const { return setup_; }

private:
    void attachCamera();
    void seed();

    SimBenchReaderSetup setup_;
    camreader::SimI2CBus bus_;
    camreader::SimDisplayController display_;  // on the bus only where the setup asks for it
    camreader::SimSpiFlash flash_{camreader::SimSpiFlash::Capacity::Small512K};
    camreader::SimEeprom* eeprom_ = nullptr;  // owned by the bus
    camreader::SimLightController lights_;
    std::shared_ptr<camreader::SimSensorBase> sensor_;
    std::shared_ptr<camreader::SimAp1302> coProcessor_;     // Ar1335 only
    std::unique_ptr<camreader::SimOv5640Pair> ov5640Pair_;  // Ov5640 only
    cv::Size arraySize_;
    std::shared_ptr<camscene::SimSceneRenderer> renderer_;
    bool reuse_ = false;
    std::unique_ptr<camreader::SimCameraReader> reader_;
};

struct SimBenchInfo {
    const char* name;
    const char* description;
};

// A set of readers, unplugged until plug(). Unplugs what it plugged when it goes.
class SimBench final {
public:
    static constexpr const char* kDefault = "fx3";
    // Every bench, the default first.
    static const std::vector<SimBenchInfo>& catalogue();
    // Null for a name the catalogue does not hold.
    static std::unique_ptr<SimBench> make(std::string_view name);

    SimBench(const SimBench&) = delete;
    SimBench& operator=(const SimBench&) = delete;
    ~SimBench();

    void plug();
    void unplug();
    const std::string& name() const { return name_; }
    std::size_t size() const { return readers_.size(); }
    SimBenchReader& reader(std::size_t index) { return *readers_.at(index); }

private:
    explicit SimBench(std::string name) : name_(std::move(name)) {}

    std::string name_;
    std::vector<std::unique_ptr<SimBenchReader>> readers_;
};

}  // namespace sim::bench
