// The bench catalogue and the seeding of each reader's device memory.
#include "bench/SimBench.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "access/MakerIds.h"
#include "camreader/SimAr1335.h"
#include "camreader/SimAr1820hs.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimMt9p031.h"
#include "camreader/SimMt9t001.h"
#include "camreader/SimOv5640.h"
#include "camreader/SimReaderMemory.h"

namespace sim::bench {
namespace {

using camreader::SimSensorKind;

// A type-coded FX3 product: the model follows from the device type in the memory.
constexpr std::uint16_t kFx3Product = 0xE2A5;
constexpr std::uint16_t kFx2Product = 0xE0A1;
// Device type 1 with the MT9T001 sensor is the parallel-bus reader of the basic model.
constexpr std::uint16_t kBasicDeviceType = 1;
// Bit 20, set by firstFx3() and so carried by the setups built from it in this file. seed() writes
// the abilities as four big-endian bytes, here 00 10 00 00.
constexpr std::uint32_t kAbilityBit20 = 0x00100000;
// Bit 25 of the same abilities word. It only marks the display in the stored record; the display
// model is attached through the setup's display flag, so the two have to be set together.
constexpr std::uint32_t kAbilityDisplay = 0x02000000;
constexpr std::uint16_t kWhiteAndInfrared = 0x0003;

// The base that the other setups in this file copy and then override. A field changed here also
// changes in each setup that does not set it again, such as the timeline, the description or the
// installed lights. Calibration is left unset, which is how the blank bench gets a memory without
// a calibration record.
SimBenchReaderSetup firstFx3() {
    SimBenchReaderSetup s;
    s.productId = kFx3Product;
    s.instance = L"5&1a2b3c&0&1";
    s.description = L"Camera reader";
    s.sensor = SimSensorKind::Mt9t001;
    s.lightsVersion = 0x2C10;
    s.identity.guid = {
        0x5A3C9E17, 0x42B8, 0x4D21, {0x9F, 0x64, 0x1D, 0x07, 0x8B, 0x3E, 0xC2, 0x55}};
    // The third value is the weekday counted from Sunday as 0 and the fourth is the day of the
    // month, here 4 and 14. The label serial repeats year, month and day as six digits, so a
    // change to one calls for a change to the other.
    s.identity.time = {2024, 3, 4, 14, 10, 21, 5, 0};
    s.identity.deviceType = kBasicDeviceType;
    s.identity.abilities = kAbilityBit20;
    s.identity.installedLights = kWhiteAndInfrared;
    s.identity.serial = 0xBC614E;
    s.identity.labelSerial = "T1-240314-017";
    s.timeline = scene::SceneTimeline::presence();
    return s;
}

// The table the default reader left the factory with: video mode 1 under white and infrared.
const std::vector<std::uint8_t>& factoryCalibration() {
    // Built on the first call and returned by reference from then on. It holds 32 bytes, two
    // entries of 16; a table whose length is not a multiple of 16 would shift every entry joined
    // behind it.
    static const std::vector<std::uint8_t> table = {
        0x01, 0x01, 0x01, 0x4D, 0x00, 0x24, 0x00, 0x09, 0x00, 0x07, 0x00,
        0x05, 0x00, 0x05, 0x00, 0x00, 0x01, 0x02, 0x01, 0x4B, 0x00, 0x2A,
        0x00, 0x08, 0x00, 0x07, 0x00, 0x08, 0x00, 0x08, 0x00, 0x00,
    };
    return table;
}

// One 16-byte entry of a camera reader's calibration table: video mode, light, then exposure,
// gain, blue, red, green-blue and green-red, each 16-bit big-endian, and a zero camera group.
std::vector<std::uint8_t> calibrationEntry(std::uint8_t mode, std::uint8_t light,
                                           std::uint16_t exposure, std::uint16_t gain,
                                           std::uint16_t blue, std::uint16_t red,
                                           std::uint16_t greenBlue, std::uint16_t greenRed) {
    std::vector<std::uint8_t> entry = {mode, light};
    // Each field goes out high byte first, so 0x014D becomes 01 4D. Mode, light and seven fields
    // of two bytes make the 16 bytes of an entry. The last zero is spelled as a std::uint16_t
    // because the elements of the braced list must all have one type.
    for (std::uint16_t field : {exposure, gain, blue, red, greenBlue, greenRed, std::uint16_t{0}}) {
        entry.push_back(static_cast<std::uint8_t>(field >> 8));
        entry.push_back(static_cast<std::uint8_t>(field & 0xFF));
    }
    return entry;
}

// Appends the parts in the order given, without separators or a length check. Each part must
// therefore be whole 16-byte entries, as calibrationRecord() finds the entries by offset alone.
std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> table;
    for (const std::vector<std::uint8_t>& part : parts)
        table.insert(table.end(), part.begin(), part.end());
    return table;
}

// The live-video presence sensor restores its sensor's preferred video mode (the MT9T001's 15,
// the MT9P031's 21, the MT9J003's 28) under the infrared light, and under white where the mode
// has it. The factory measures those modes on the same glass as the full-resolution ones, so
// they hold the full-resolution settings.
const std::vector<std::uint8_t>& mt9t001LiveCalibration() {
    static const std::vector<std::uint8_t> table =
        joined({calibrationEntry(15, 1, 0x014D, 0x24, 9, 7, 5, 5),
                calibrationEntry(15, 2, 0x014B, 0x2A, 8, 7, 8, 8)});
    return table;
}

// The default reader: the two factory entries first, then the two live-video ones, 64 bytes in
// all. make() uses it for the default bench, for the first reader of the pair and for the mixed
// bench.
SimBenchReaderSetup calibratedFx3() {
    SimBenchReaderSetup s = firstFx3();
    s.calibration = joined({factoryCalibration(), mt9t001LiveCalibration()});
    return s;
}

// An FX2 reader of the older board: the five-megapixel sensor, records in the I2C EEPROM.
SimBenchReaderSetup fx2() {
    SimBenchReaderSetup s = firstFx3();
    s.productId = kFx2Product;
    // Decides which memory model the SimBenchReader constructor attaches, and with it where seed()
    // writes and where calibrationRecord() reads.
    s.memory = SimBenchMemory::Eeprom;
    s.instance = L"5&2c4d6e&0&3";
    s.sensor = SimSensorKind::Mt9p031;
    s.lightsVersion = 0x2A08;
    s.identity.guid = {
        0x6E2B1C90, 0x3F54, 0x47A2, {0x8D, 0x11, 0x5C, 0x39, 0x02, 0xB7, 0xE4, 0x6A}};
    s.identity.time = {2019, 6, 2, 11, 9, 30, 12, 0};
    s.identity.serial = 0x5F5E0FF;
    s.identity.labelSerial = "P5-190611-122";
    // The settings are given in decimal here; calibrationEntry() turns the exposure 443, which is
    // 0x01BB, into the bytes 01 BB.
    s.calibration = joined({calibrationEntry(21, 1, 443, 11, 2, 1, 0, 0),
                            calibrationEntry(21, 2, 350, 10, 5, 5, 5, 5)});
    // Its presence sensor watches the unlit glass too: full-strength grain there looks like an
    // open lid.
    s.liveVideo = true;
    return s;
}

// An FX3 reader with the fourteen-megapixel sensor, records in flash, no calibration.
SimBenchReaderSetup fx3Mt9f002() {
    // Device type, abilities, lights and timeline stay those of firstFx3(). As its calibration
    // stays unset too, seed() stores no record 12 for this reader.
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&3e5f70&0&4";
    s.sensor = SimSensorKind::Mt9f002;
    s.identity.guid = {
        0x2C7D4E81, 0x9A06, 0x4B3F, {0x85, 0x2E, 0x71, 0xC4, 0x0B, 0x93, 0x5D, 0xE8}};
    s.identity.time = {2022, 9, 3, 21, 15, 2, 44, 0};
    s.identity.serial = 0x2D5F3A;
    s.identity.labelSerial = "F14-220921-031";
    return s;
}

// An FX3 reader with the ten-megapixel sensor, records in flash, no calibration.
SimBenchReaderSetup fx3Mt9j003() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&5b7c9d&0&6";
    s.sensor = SimSensorKind::Mt9j003;
    s.identity.guid = {
        0x4B19D6E2, 0x7E30, 0x41C8, {0xA6, 0x3D, 0x92, 0x0F, 0x5E, 0xB8, 0x17, 0xC4}};
    s.identity.time = {2023, 2, 2, 7, 13, 55, 18, 0};
    s.identity.serial = 0x3A2B1C;
    s.identity.labelSerial = "J10-230207-112";
    // Mode 28 is calibrated under infrared only.
    s.calibration = calibrationEntry(28, 2, 92, 4096, 40, 40, 40, 40);
    s.liveVideo = true;  // as the FX2 reader's: the unlit glass stays dark
    return s;
}

// The default reader with the touch display fitted.
SimBenchReaderSetup fx3Display() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&6c8d0e&0&7";
    s.display = true;
    // Adds the display bit to the inherited one instead of replacing it: 0x00100000 becomes
    // 0x02100000, stored as 02 10 00 00.
    s.identity.abilities |= kAbilityDisplay;
    s.identity.guid = {
        0x58A2E4F7, 0x0B6C, 0x4D93, {0xB1, 0x7F, 0x46, 0x2A, 0xC9, 0x05, 0xE3, 0x8D}};
    s.identity.time = {2024, 1, 3, 17, 11, 3, 27, 0};
    s.identity.serial = 0x6ACFC0;
    s.identity.labelSerial = "D1-240117-054";
    s.calibration = mt9t001LiveCalibration();
    return s;
}

// The live-video readers watch the glass with the full-video presence sensor.
constexpr std::uint16_t kMipiDeviceType = 21;     // the 18-megapixel model
constexpr std::uint16_t kCompactDeviceType = 53;  // the co-processor and the OV5640 models

// The factory tables of the live-video readers: white (1) and the video infrared (27) in the
// modes their presence sensor and captures use (the OV5640's mode 29 takes mode 7's entries).
const std::vector<std::uint8_t>& ar1820hsCalibration() {
    // Four entries of 16 bytes, 64 in all, in the layout described at calibrationEntry().
    static const std::vector<std::uint8_t> table = {
        0x28, 0x01, 0x00, 0x59, 0x00, 0x14, 0x00, 0x69, 0x00, 0x5E, 0x00, 0x4E, 0x00,
        0x4E, 0x00, 0x00, 0x28, 0x1B, 0x02, 0xAC, 0x00, 0x14, 0x00, 0x80, 0x00, 0x80,
        0x00, 0x40, 0x00, 0x40, 0x00, 0x00, 0x27, 0x01, 0x00, 0x59, 0x00, 0x14, 0x00,
        0x69, 0x00, 0x5E, 0x00, 0x4E, 0x00, 0x4E, 0x00, 0x00, 0x27, 0x1B, 0x02, 0xAC,
        0x00, 0x14, 0x00, 0x80, 0x00, 0x80, 0x00, 0x40, 0x00, 0x40, 0x00, 0x00,
    };
    return table;
}

const std::vector<std::uint8_t>& ar1335Calibration() {
    static const std::vector<std::uint8_t> table = {
        0x32, 0x01, 0x00, 0x9B, 0x00, 0x05, 0x00, 0x6A, 0x00, 0x5F, 0x00,
        0x50, 0x00, 0x50, 0x00, 0x00, 0x32, 0x1B, 0x00, 0xFF, 0x00, 0x05,
        0x00, 0x6C, 0x00, 0x39, 0x00, 0x63, 0x00, 0x63, 0x00, 0x00,
    };
    return table;
}

const std::vector<std::uint8_t>& ov5640Calibration() {
    // calibrationEntry() cannot build these two entries: it closes each one with 00 00, while both
    // of these end in 00 01.
    static const std::vector<std::uint8_t> table = {
        0x07, 0x01, 0x01, 0x23, 0x00, 0x2E, 0x05, 0x40, 0x06, 0x00, 0x05,
        0xB0, 0x04, 0x00, 0x00, 0x01, 0x07, 0x1B, 0x02, 0x1E, 0x00, 0x1A,
        0x05, 0x40, 0x06, 0x00, 0x05, 0xB0, 0x04, 0x00, 0x00, 0x01,
    };
    return table;
}

// Leaves the camera choice as firstFx3() has it and changes only the sensor kind, so
// attachCamera() takes the route by kind and the scene size comes from arrayOf().
SimBenchReaderSetup fx3Ar1820hs() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&7d9e1f&0&8";
    s.sensor = SimSensorKind::Ar1820hs;
    s.identity.deviceType = kMipiDeviceType;
    s.identity.guid = {
        0x71C3A5E0, 0x2D48, 0x4F16, {0x9B, 0x52, 0x0E, 0x8A, 0x3C, 0xD7, 0x64, 0x19}};
    s.identity.time = {2024, 5, 2, 8, 9, 40, 3, 0};
    s.identity.serial = 0x7B2E91;
    s.identity.labelSerial = "H18-240508-009";
    s.liveVideo = true;
    s.fieldWidthM = 0.14294055;
    s.calibration = ar1820hsCalibration();
    return s;
}

// Chosen through the camera field, not the sensor kind. The kind copied from firstFx3() stays in
// the setup, but attachCamera() does not read it on this route.
SimBenchReaderSetup fx3Ar1335() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&8e0f2a&0&9";
    s.camera = SimBenchCamera::Ar1335;
    s.identity.deviceType = kCompactDeviceType;
    s.identity.guid = {
        0x3E84B2D7, 0x6A15, 0x4C09, {0xA2, 0x7D, 0x58, 0x13, 0xF6, 0x0B, 0x9E, 0x41}};
    s.identity.time = {2024, 7, 1, 15, 13, 5, 51, 0};
    s.identity.serial = 0x8C3F02;
    s.identity.labelSerial = "C13-240715-027";
    s.liveVideo = true;
    s.fieldWidthM = 0.14754963;
    s.calibration = ar1335Calibration();
    return s;
}

// Shares its device type with the AR1335 reader, so the stored type alone does not tell the two
// apart. As there, the camera field decides which models are attached.
SimBenchReaderSetup fx3Ov5640() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&9f1a3b&0&10";
    s.camera = SimBenchCamera::Ov5640;
    s.identity.deviceType = kCompactDeviceType;
    s.identity.guid = {
        0x0A96C4E3, 0x5B27, 0x4E8D, {0x83, 0x1C, 0x6F, 0x24, 0xD9, 0x50, 0xAB, 0x72}};
    s.identity.time = {2023, 10, 5, 19, 16, 22, 8, 0};
    s.identity.serial = 0x4D7A13;
    s.identity.labelSerial = "V5-231019-061";
    s.liveVideo = true;
    s.fieldWidthM = 0.1450151;
    s.calibration = ov5640Calibration();
    return s;
}

// Where the reader's probe first reads the co-processor's sensor, and where the sensor answers.
constexpr std::uint16_t kAr1335ProbeId = 0x4237;
constexpr std::uint16_t kAr1335DirectId = 0x4236;

// The OV5640's addressable array, as its window registers reach it.
constexpr int kOv5640ArrayWidth = 2624;
constexpr int kOv5640ArrayHeight = 1952;

// The ten-megapixel sensor's active array.
constexpr int kMt9j003ArrayWidth = 3664;
constexpr int kMt9j003ArrayHeight = 2748;

// The fourteen-megapixel sensor's active array.
constexpr int kMt9f002ArrayWidth = 4384;
constexpr int kMt9f002ArrayHeight = 3288;

// Gives the width and height that the scene is sized to. A kind not tested here falls through to
// the MT9T001's array, so a new sensor kind with another size needs its own branch. The AR1335 and
// OV5640 cameras do not pass through here; attachCamera() sets their sizes itself.
std::pair<int, int> arrayOf(SimSensorKind kind) {
    if (kind == SimSensorKind::Ar1820hs)
        return {camreader::SimAr1820hs::kArrayWidth, camreader::SimAr1820hs::kArrayHeight};
    if (kind == SimSensorKind::Mt9f002)
        return {kMt9f002ArrayWidth, kMt9f002ArrayHeight};
    if (kind == SimSensorKind::Mt9j003)
        return {kMt9j003ArrayWidth, kMt9j003ArrayHeight};
    if (kind == SimSensorKind::Mt9p031)
        return {camreader::SimMt9p031::kArrayWidth, camreader::SimMt9p031::kArrayHeight};
    return {camreader::SimMt9t001::kArrayWidth, camreader::SimMt9t001::kArrayHeight};
}

// Keeps the product, description and sensor of the first reader. The instance path, GUID, serial
// and label differ, so that two readers of the same model on one bench can be told apart.
SimBenchReaderSetup secondFx3() {
    SimBenchReaderSetup s = firstFx3();
    s.instance = L"5&1a2b3c&0&2";
    s.lightsVersion = 0x2C12;
    s.identity.guid = {
        0x0D41F2A6, 0x7C19, 0x4E0B, {0x21, 0x7A, 0x34, 0xE5, 0x60, 0x9D, 0x18, 0xAF}};
    s.identity.time = {2023, 11, 4, 2, 8, 45, 30, 0};
    s.identity.serial = 0x1E240;
    s.identity.labelSerial = "T1-231102-004";
    s.calibration = mt9t001LiveCalibration();
    return s;
}

// Writes the lowest `bytes` bytes of the value, highest first, and drops whatever lies above them.
// For bigEndian(1, 2) the shift is 8 and then 0, which gives 00 01. A count of 0 gives an empty
// vector; more than 4 is not allowed, as it would shift a 32-bit value by 32 or more.
std::vector<std::uint8_t> bigEndian(std::uint32_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    return out;
}

// Copies the value's bytes as they lie in memory, in the host's byte order and with any padding.
// It suits plain structs and integers only: for a string or a vector it would store the object's
// internals, not its contents.
template <typename T>
void append(std::vector<std::uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

}  // namespace

// The frame size is the sensor's array, so scene positions are counted in sensor pixels. The seed
// is a constant, so each bench scene starts from the same one.
scene::SceneSettings simBenchScene(int arrayWidth, int arrayHeight) {
    scene::SceneSettings settings;
    settings.frameSize = cv::Size(arrayWidth, arrayHeight);
    // The paper's grain spreads its greys, so the share of bright pixels moves smoothly with the
    // exposure, as on real documents.
    settings.noiseSigma = 18.0f;
    settings.seed = 7;
    return settings;
}

// The order of the steps matters. The memory, lights and camera must be attached first:
// attachCamera() sets the array size that the scene is built from and the sensor that
// reuseFrames() connects. The renderer must exist before the frames are connected, and seed()
// needs the memory choice already made.
SimBenchReader::SimBenchReader(const SimBenchReaderSetup& setup)
    : setup_(setup), lights_(setup.lightsVersion) {
    camreader::SimCameraReaderConfig config;
    config.vendorId = devices::access::kMakerVendorId;
    config.productId = setup.productId;
    config.instance = setup.instance;
    config.description = setup.description;
    reader_ = std::make_unique<camreader::SimCameraReader>(config);
    camreader::simAttachI2CBus(reader_->bridge(), bus_);
    // After this, eeprom_ is also the switch for the memory kind: seed() and calibrationRecord()
    // use the EEPROM when it is set and flash_ when it is null.
    if (setup.memory == SimBenchMemory::Eeprom)
        eeprom_ = &bus_.attach<camreader::SimEeprom>(camreader::SimEeprom::kLowerBlockId);
    else
        camreader::simAttachSpiFlash(reader_->bridge(), flash_);
    lights_.attachTo(bus_);
    if (setup.display)
        display_.attachTo(bus_);
    // Must come before arraySize_ is read below: the scene and its document are placed by that
    // size.
    attachCamera();
    const int width = arraySize_.width;
    const int height = arraySize_.height;
    scene::SceneSettings settings = simBenchScene(width, height);
    // Tied to live video because that presence sensor watches the unlit glass, where grain of full
    // strength would look like an open lid.
    settings.grainFollowsLevel = setup.liveVideo;
    settings.kResolution = setup.fieldWidthM;
    renderer_ = std::make_shared<camscene::SimSceneRenderer>(settings);
    // Puts one document in the middle of the array, for example at (1832, 1374) on the MT9J003's
    // 3664 by 2748.
    renderer_->withScene([width, height](scene::SimScene& scene) {
        scene.addDocument(
            {scene::kId1, {static_cast<float>(width) / 2, static_cast<float>(height) / 2}, 4.0f});
    });
    reuseFrames(setup.liveVideo);
    seed();
}

SimBenchReader::~SimBenchReader() {
    // The bridge's handlers reach the models: the reader goes first.
    reader_.reset();
}

// Every case must set sensor_ and arraySize_, since the constructor uses both right afterwards.
// coProcessor_ and ov5640Pair_ are filled only by the camera that has them.
void SimBenchReader::attachCamera() {
    camreader::SimBridge& bridge = reader_->bridge();
    switch (setup_.camera) {
        case SimBenchCamera::BySensorKind: {
            sensor_ = camreader::simAttachSensor(bus_, setup_.sensor);
            const auto [width, height] = arrayOf(setup_.sensor);
            arraySize_ = cv::Size(width, height);
            // The cast below is unchecked, so it may only run for this kind. The other kinds
            // chosen here get no frame-start connection.
            if (setup_.sensor == SimSensorKind::Ar1820hs)
                camreader::simConnectFrameStart(
                    bridge, std::static_pointer_cast<camreader::SimAr1820hs>(sensor_));
            break;
        }
        case SimBenchCamera::Ar1335: {
            camreader::SimAr1335Camera camera = camreader::simAttachAr1335Camera(bus_);
            // The reader's probe reads the sensor's id on the co-processor's bus at 0x37 first and
            // takes any answer for the id: the fitted module answers there too.
            bus_.alias(kAr1335ProbeId, kAr1335DirectId);
            camreader::simConnectFrameStart(bridge, camera.sensor);
            // The bridge's reset line goes to the co-processor, while the frame start goes to the
            // sensor behind it.
            camreader::simConnectResetLine(bridge, camera.coProcessor);
            coProcessor_ = camera.coProcessor;
            sensor_ = camera.sensor;
            arraySize_ =
                cv::Size(camreader::SimAr1335::kArrayWidth, camreader::SimAr1335::kArrayHeight);
            break;
        }
        case SimBenchCamera::Ov5640: {
            // One camera: the switched one stays without power.
            ov5640Pair_ = std::make_unique<camreader::SimOv5640Pair>([] { return false; });
            // The pair is held by ov5640Pair_ alone: sensor_ below has an empty owner and does not
            // keep the camera alive. The pair must stay in place for as long as sensor_ is used.
            ov5640Pair_->attachTo(bus_);
            camreader::simConnectBlockWrites(bridge, bus_);
            camreader::simConnectFrameStart(bridge, *ov5640Pair_, false);
            // The pair owns its cameras; this pointer only borrows the one that sees.
            sensor_ = std::shared_ptr<camreader::SimSensorBase>(std::shared_ptr<void>(),
                                                                &ov5640Pair_->alwaysPowered());
            arraySize_ = cv::Size(kOv5640ArrayWidth, kOv5640ArrayHeight);
            break;
        }
    }
}

// Changes the scene first, then reconnects the frames so that no frame of the old scene is reused,
// and last brings the light controller's document flag in line. Steps other than placing, emptying
// and removing leave that flag as it was.
void SimBenchReader::applyStep(const scene::SceneStep& step) {
    renderer_->withScene(
        [&step](scene::SimScene& scene) { scene::SceneTimeline::apply(step, scene); });
    // A frame kept for reuse shows the scene as it was.
    reuseFrames(reuse_);
    if (step.event == scene::SceneEvent::Place)
        lights_.setDocumentPresent(true);
    else if (step.event == scene::SceneEvent::Empty || step.event == scene::SceneEvent::Remove)
        lights_.setDocumentPresent(false);
}

// Remembers the choice so that applyStep() can reconnect with the same one. The sensor receives
// pointers into reader_ and a lambda that holds `this`, so a SimBenchReader must stay at its
// address; SimBench keeps each in a unique_ptr, which holds even when its vector grows.
void SimBenchReader::reuseFrames(bool reuse) {
    reuse_ = reuse;
    sensor_->connectFrames({&reader_->frames(), &reader_->bridge(),
                            [this] { return lights_.litGroups(); }, renderer_, reuse});
}

// Reads record 12 back from the device memory, not from the setup, so it shows what the memory
// holds now. It goes entry by entry at offsets 0, 16, 32 and so on, for at most 60 entries or 960
// bytes.
std::vector<std::uint8_t> SimBenchReader::calibrationRecord() const {
    constexpr std::size_t kEntry = 16;
    constexpr std::size_t kMostEntries = 60;
    std::vector<std::uint8_t> table;
    for (std::size_t i = 0; i < kMostEntries; ++i) {
        const auto offset = static_cast<std::uint32_t>(i * kEntry);
        const std::vector<std::uint8_t> entry =
            eeprom_ != nullptr ? camreader::simEepromRecord(*eeprom_, nullptr, 12, kEntry, offset)
                               : camreader::simFlashRecord(flash_, 12, kEntry, offset);
        // A short read is the end of the record, and a first byte of 0xFF is erased memory. 0xFF
        // can therefore never serve as a video mode in a stored entry. With nothing stored the
        // loop ends at once and the table is empty.
        if (entry.size() != kEntry || entry[0] == 0xFF)
            break;
        table.insert(table.end(), entry.begin(), entry.end());
    }
    return table;
}

// Turns the setup into numbered records in the reader's own memory. The device type, abilities and
// lights are written big-endian, while the GUID, time and serial are copied as they lie in host
// memory.
void SimBenchReader::seed() {
    const SimBenchIdentity& id = setup_.identity;
    std::vector<std::uint8_t> identity;
    append(identity, id.guid);
    append(identity, id.time);
    std::vector<std::uint8_t> serial;
    append(serial, id.serial);
    // Zero-filled and given at most 63 characters, so at least one zero always ends the text. A
    // label of 13 characters is followed by 51 zeros; a longer one than 63 is cut.
    std::vector<std::uint8_t> label(64, 0);
    std::memcpy(label.data(), id.labelSerial.data(),
                std::min<std::size_t>(id.labelSerial.size(), 63));
    const std::pair<int, std::vector<std::uint8_t>> records[] = {
        {1, bigEndian(id.deviceType, 2)},      {2, identity}, {3, bigEndian(id.abilities, 4)},
        {5, bigEndian(id.installedLights, 2)}, {16, serial},  {20, label},
    };
    auto store = [this](int record, const std::vector<std::uint8_t>& bytes) {
        const bool stored = eeprom_ != nullptr
                                ? camreader::simSeedEepromRecord(*eeprom_, nullptr, record, bytes)
                                : camreader::simSeedFlashRecord(flash_, record, bytes);
        // Throwing here ends the construction of the reader, so a setup too large for its memory
        // shows up when the bench is made and not as a missing record later.
        if (!stored)
            throw std::logic_error("bench record does not fit the device memory");
    };
    for (const auto& [record, bytes] : records)
        store(record, bytes);
    // An empty table writes no record at all, which is how a reader without calibration is made.
    if (!setup_.calibration.empty())
        store(12, setup_.calibration);
}

// The names here are matched by hand in make(): a bench added to one must be added to the other,
// or it is listed but cannot be made, or the reverse.
const std::vector<SimBenchInfo>& SimBench::catalogue() {
    static const std::vector<SimBenchInfo> benches = {
        {"fx3", "one FX3 reader: MT9T001 sensor, light controller, SPI flash, calibrated"},
        {"two-fx3",
         "two FX3 readers like the default one, the second calibrated for live video only"},
        {"fx3-blank", "the default reader with no calibration stored, not even for live video"},
        {"fx2",
         "one FX2 reader: MT9P031 sensor, light controller, I2C EEPROM, calibrated for live "
         "video only"},
        {"fx3-mt9j003",
         "one FX3 reader: MT9J003 sensor, light controller, SPI flash, calibrated for live "
         "video only"},
        {"fx3-display",
         "the default reader with a touch display fitted, calibrated for live video only"},
        {"fx3-mt9f002",
         "one FX3 reader: MT9F002 sensor, light controller, SPI flash, no calibration"},
        {"fx3-ar1820hs", "one FX3 reader: AR1820HS sensor (raw frames), video presence sensor"},
        {"fx3-ar1335", "one FX3 reader: AR1335 sensor (JPEG frames), video presence sensor"},
        {"fx3-ov5640", "one FX3 reader: OV5640 camera (streamed), video presence sensor"},
    };
    // Joined once, on the first call: the benches above, then the older ones, and the empty bench
    // last. The lambda needs no capture because `benches` is static.
    static const std::vector<SimBenchInfo> all = [] {
        std::vector<SimBenchInfo> list = benches;
        const std::vector<SimBenchInfo>& older = simOlderBenches();
        list.insert(list.end(), older.begin(), older.end());
        list.push_back({"none", "no reader plugged"});
        return list;
    }();
    return all;
}

// Builds the readers, whose constructors also seed their memories, but plugs none in; that is left
// to plug(). The name "none" gives a bench without camera readers, and an unknown name gives null,
// so the caller must check the result.
std::unique_ptr<SimBench> SimBench::make(std::string_view name) {
    std::unique_ptr<SimBench> bench(new SimBench(std::string(name)));
    if (name == "fx3") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(calibratedFx3()));
    } else if (name == "two-fx3") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(calibratedFx3()));
        bench->readers_.push_back(std::make_unique<SimBenchReader>(secondFx3()));
    } else if (name == "fx3-blank") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(firstFx3()));
    } else if (name == "fx2") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx2()));
    } else if (name == "fx3-mt9j003") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Mt9j003()));
    } else if (name == "fx3-display") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Display()));
    } else if (name == "fx3-mt9f002") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Mt9f002()));
    } else if (name == "fx3-ar1820hs") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Ar1820hs()));
    } else if (name == "fx3-ar1335") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Ar1335()));
    } else if (name == "fx3-ov5640") {
        bench->readers_.push_back(std::make_unique<SimBenchReader>(fx3Ov5640()));
    } else if (bench->addOlderReaders(name)) {
        // The mixed bench has the default camera reader beside its older one.
        if (name == "mixed")
            bench->readers_.push_back(std::make_unique<SimBenchReader>(calibratedFx3()));
    } else if (name != "none") {
        // Reached only when no branch matched and addOlderReaders() did not take the name either.
        // That call is made for each name not matched above it, "none" included.
        return nullptr;
    }
    return bench;
}

// Unplugs while the readers and their models still exist, before the members are destroyed.
SimBench::~SimBench() {
    unplug();
}

// Camera readers already plugged in are skipped, so a repeated call does not plug them twice. The
// older readers are called each time without such a test.
void SimBench::plug() {
    for (auto& reader : readers_)
        if (!reader->reader().isPlugged())
            reader->reader().plug();
    for (auto& reader : olderReaders_)
        reader->plug();
}

// Also called by the destructor, so it often runs after an explicit unplug; the test keeps it from
// unplugging a camera reader a second time.
void SimBench::unplug() {
    for (auto& reader : readers_)
        if (reader->reader().isPlugged())
            reader->reader().unplug();
    for (auto& reader : olderReaders_)
        reader->unplug();
}

}  // namespace sim::bench
