// The simulated 13-megapixel sensor behind the image co-processor.
#include "camreader/SimAr1335.h"

#include <platform/Time.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>

// libjpeg's header needs <cstdio> before it, and the platform's TRUE and FALSE before its own.
// clang-format off
#include <jpeglib.h>
// clang-format on

#include "camreader/SimBridge.h"
#include "camreader/SimI2CBus.h"

namespace sim::camreader {
namespace {

// Models a sensor that takes its frame size, exposure and output format from the co-processor and
// its colour gains from its own registers. On a frame start, startFrame snapshots the
// co-processor's output, turns both sets of gains into one brightness factor per Bayer site and
// emits a frame request through the base class. When the snapshot asks for JPEG, encodeLocked
// supplies a compressed form of the frame. The free functions do the wiring: one puts the chips on
// the I2C bus, the others tie bridge requests and GPIO writes to the models through weak pointers,
// so the bridge does not keep them alive.
constexpr std::uint16_t kGreenRed = 0x3056, kBlue = 0x3058, kRed = 0x305A, kGreenBlue = 0x305C,
                        kGlobalGain = 0x305E, kLensShading = 0x3780;
constexpr std::uint16_t kCoProcessorDirectBus = 0x4200;
constexpr int kJpegQuality = 90;

// The gains start at unity. 64 << 7 is 0x2000, which startFrame shifts back to 64 and divides by
// 64; the low seven bits of 0x2010 are 16, which it divides by 16.
const std::map<std::uint16_t, std::uint16_t> kPowerOn = {
    {0x0000, SimAr1335::kChipId},
    {kGlobalGain, 0x2010},
    {kGreenRed, 64 << 7},
    {kBlue, 64 << 7},
    {kRed, 64 << 7},
    {kGreenBlue, 64 << 7},
    {kLensShading, 0},
};

struct JpegErrors {
    jpeg_error_mgr pub;  // first, so the library's pointer is also ours
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default one ends the process. Jumping
// back into encodeGrey turns an encoder error into a false result.
[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// A grey baseline JPEG of the frame. The one function that calls setjmp; its locals are
// trivially destructible.
bool encodeGrey(const std::uint8_t* pixels, int width, int height, unsigned char** out,
                unsigned long* size) {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = jpegFail;
    // This must come before the first library call that can fail, since jpegFail jumps to whatever
    // errors.jump holds. After such a jump setjmp yields 1 and this branch runs.
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // Given a null buffer and size 0, as encodeLocked passes, libjpeg allocates the output itself
    // and grows it as needed. The caller then owns it.
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    // The defaults depend on in_color_space, so that is set first. They also reset the quality, so
    // jpeg_set_quality has to follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row:
        // at width 100, row 2 starts at byte 200. The cast only satisfies the library's non-const
        // row type.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(cinfo.next_scanline) *
                                                         static_cast<std::size_t>(width));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

SimAr1335::SimAr1335(std::weak_ptr<SimAp1302> coProcessor)
    : SimSensorBase(kPowerOn), coProcessor_(std::move(coProcessor)) {}

void SimAr1335::startFrame() {
    // Without a co-processor there are no output settings to work from, so no frame is produced.
    const std::shared_ptr<SimAp1302> coProcessor = coProcessor_.lock();
    if (!coProcessor)
        return;
    // Read before taking the sensor's lock: the co-processor calls the sensor under its own.
    const SimAp1302Output out = coProcessor->output();
    std::lock_guard lock(mutex_);
    if (platform::clock::isVirtual())
        platform::clock::spend(out.framePeriodMs);
    SimFrameRequest frame;
    frame.width = out.width;
    frame.height = out.height;
    frame.order = SimBayerOrder::GRBG;
    // The view stays the whole pixel array whatever output size the co-processor has chosen.
    frame.viewWidth = static_cast<float>(kArrayWidth);
    frame.viewHeight = static_cast<float>(kArrayHeight);
    // The sensor's global gain is its low seven bits in sixteenths: 0x2020 gives 32 / 16 = 2.0. It
    // multiplies the exposure ratio and the co-processor's own gain.
    const double scale =
        out.exposureUs / kReferenceExposureUs * (getLocked(kGlobalGain) & 0x7F) / 16.0 * out.gain;
    // The sites are listed in GRBG order to match frame.order, so the two must change together. A
    // site register of 0x4000 gives 128 / 64 = 2.0.
    const std::uint16_t sites[4] = {kGreenRed, kRed, kBlue, kGreenBlue};
    for (int i = 0; i < 4; ++i)
        frame.siteScale[i] = static_cast<float>(scale * (getLocked(sites[i]) >> 7) / 64.0);
    // Stored before the frame is emitted, because encodeLocked tests it.
    jpeg_ = out.jpeg;
    emitFrameLocked(frame);
}

// Returns null when the frame is to stay raw. Otherwise the result points at encoded_, which the
// next call overwrites. The frame must hold at least width times height bytes, since encodeGrey
// reads one byte per pixel.
const std::vector<std::uint8_t>* SimAr1335::encodeLocked(const SimFrameRequest& request,
                                                         const std::vector<std::uint8_t>& frame) {
    if (!jpeg_)
        return nullptr;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    const bool ok = encodeGrey(frame.data(), request.width, request.height, &data, &size);
    encoded_.assign(frame.size(), 0);  // padded to what the raw frame would take
    if (ok) {
        // A JPEG larger than the raw frame grows the buffer instead of being cut. If encoding
        // failed, the buffer stays all zeros at the raw size.
        if (size > encoded_.size())
            encoded_.resize(size);
        std::copy(data, data + size, encoded_.begin());
    }
    // libjpeg allocates this buffer with malloc, so it goes back through free.
    std::free(data);
    return &encoded_;
}

SimAr1335Camera simAttachAr1335Camera(SimI2CBus& bus, std::uint8_t sensorAddress) {
    SimAr1335Camera camera;
    camera.coProcessor = std::make_shared<SimAp1302>();
    // The co-processor has to exist first, because the sensor is built with a weak reference to
    // it.
    camera.sensor = std::make_shared<SimAr1335>(camera.coProcessor);
    bus.attach(SimAp1302::kDeviceId, camera.coProcessor);
    bus.alias(SimAp1302::kDirectDeviceId, SimAp1302::kDeviceId);
    bus.attach(SimAp1302::kResetLineId, camera.coProcessor->resetLine());
    camera.coProcessor->attachSensor(sensorAddress, camera.sensor);
    // The sensor is reachable both through the co-processor and directly on the bus. An address of
    // 0x36 gives the direct id 0x4236.
    bus.attach(static_cast<std::uint16_t>(kCoProcessorDirectBus | sensorAddress), camera.sensor);
    return camera;
}

void simConnectFrameStart(SimBridge& bridge, const std::shared_ptr<SimAr1335>& sensor) {
    std::weak_ptr<SimAr1335> weak = sensor;
    // The bridge keeps one handler per request code, so connecting another sensor replaces this
    // one. The handler also stands in for the bridge's built-in 0xB1 answer, so gpifStarts does
    // not count these requests.
    bridge.onRequest(0xB1, [weak](const SimVendorRequest&) {
        if (auto model = weak.lock())
            model->startFrame();
        return SimVendorReply{};
    });
}

void simConnectResetLine(SimBridge& bridge, const std::shared_ptr<SimAp1302>& coProcessor) {
    constexpr std::uint32_t kResetLine = 1u << 4;
    std::weak_ptr<SimAp1302> weak = coProcessor;
    bridge.onGpioWrite([weak](const SimBridge::GpioWord& word) {
        const auto chip = weak.lock();
        if (!chip)
            return;
        // Reset is held only while the pin is an output driven low. Direction 0x10 with value 0
        // holds it; value 0x10, or a pin left as an input, releases it.
        const bool held = (word.direction & kResetLine) != 0 && (word.value & kResetLine) == 0;
        const std::vector<std::uint8_t> line = {0, static_cast<std::uint8_t>(held ? 0 : 2)};
        chip->resetLine()->writeReg(SimAp1302::kResetRegister, line);
    });
}

}  // namespace sim::camreader
