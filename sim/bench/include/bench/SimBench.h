// Named benches of simulated camera readers and older readers: each reader with its chips and
// device memory, seeded with an identity, ready to plug.
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <functional>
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
#include "legacy/SimLegacyGlassTarget.h"
#include "legacy/SimLegacyLights.h"
#include "legacy/SimLegacyReader.h"
#include "legacy/SimLegacyScene.h"
#include "legacy/SimLegacyTarget.h"
#include "legacy/SimLegacyVideo.h"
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

// What an older reader of a bench is made of. The reader object chooses its presence sensor
// from the device type and the sensor chip in the records.
struct SimBenchOlderSetup {
    std::uint16_t productId = 0xC002;
    std::wstring instance;
    std::wstring description;
    int deviceNumber = 1;  // the driver's "#n" device name
    legacy::SimLegacyRecords records;
    // The calibration records the reader left the factory with, 16 bytes each, in order.
    std::vector<std::vector<std::uint8_t>> calibration;
    // What happens on the glass while a presence sensor watches (readertool watch).
    scene::SceneTimeline timeline;
};

// One simulated older reader with its sensor, frame pipe and lights controller. What its frames
// show follows the presence sensor its device type calls for: the document scene through the
// live-video window on device type 1, the printed bar target on type 2, the glass target in the strip
// frames of type 12 (full frames show the document scene), the document scene alone elsewhere,
// each as bright as the sensor's exposure and gains make it; the controller's document switch
// follows the documents on the glass. The glass starts empty, where the sensors calibrate, except
// on the live-video reader, which starts with an ID card in the middle. The parts exist from the
// first plug on. Not thread-safe itself; its parts are.
class SimBenchOlderReader final {
public:
    // The bar target's top-left corner in the XGA frame, and the glass target's in the strip
    // frame: where the sensors of types 2 and 12 find them.
    static constexpr int kBarTargetX = 300;
    static constexpr int kBarTargetY = 200;
    static constexpr int kGlassTargetX = 641;
    static constexpr int kGlassTargetY = 187;

    explicit SimBenchOlderReader(const SimBenchOlderSetup& setup);
    SimBenchOlderReader(const SimBenchOlderReader&) = delete;
    SimBenchOlderReader& operator=(const SimBenchOlderReader&) = delete;
    ~SimBenchOlderReader();

    void plug();
    void unplug();
    bool isPlugged() const { return plugged_; }

    legacy::SimLegacyReader& reader() { return *reader_; }
    legacy::SimLegacyVideo& video() { return *video_; }
    legacy::SimLegacyLights& lights() { return *lights_; }
    // Runs change on the scene the reader's frames show, under its renderer's lock.
    void withScene(const std::function<void(scene::SimScene&)>& change);
    // The path of the driver's interface (\\?\usb#vid_...).
    std::string path() const { return reader_->pathA(); }
    // Plays one step of a timeline: the scene changes, and the document switch and the glass
    // target's cover follow the document.
    void applyStep(const scene::SceneStep& step);
    const SimBenchOlderSetup& setup() const { return setup_; }

private:
    void showDocument(bool present);
    bool documentShown();

    SimBenchOlderSetup setup_;
    // Declared before the parts that install themselves on it, so that it outlives them.
    std::unique_ptr<legacy::SimLegacyReader> reader_;
    std::unique_ptr<legacy::SimLegacyVideo> video_;
    std::unique_ptr<legacy::SimLegacyLights> lights_;
    // The document scene as the sensor's exposure and gains show it (device types 3 and 12).
    std::shared_ptr<legacy::SimLegacyLiveRenderer> documents_;
    std::shared_ptr<legacy::SimLegacyLiveRenderer> liveVideo_;   // device type 1
    std::unique_ptr<legacy::SimLegacyTargetScene> barTarget_;    // device type 2
    std::shared_ptr<legacy::SimLegacyGlassTarget> glassTarget_;  // device type 12
    bool plugged_ = false;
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
    // The older readers, plugged after the camera readers.
    std::size_t olderSize() const { return olderReaders_.size(); }
    SimBenchOlderReader& olderReader(std::size_t index) { return *olderReaders_.at(index); }

private:
    // Adds the older readers of a bench whose name the older catalogue holds; false otherwise.
    bool addOlderReaders(std::string_view name);

    explicit SimBench(std::string name) : name_(std::move(name)) {}

    std::string name_;
    std::vector<std::unique_ptr<SimBenchReader>> readers_;
    std::vector<std::unique_ptr<SimBenchOlderReader>> olderReaders_;
};

// The benches with older readers, for the catalogue.
const std::vector<SimBenchInfo>& simOlderBenches();

}  // namespace sim::bench
