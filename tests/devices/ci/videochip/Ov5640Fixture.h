// The OV5640 driver's test fixtures: the driver and the simulated sensor pair over a simulated
// reader, with the device parameters the driver reads, and the same with the sensor streaming.
#pragma once

#include <gtest/gtest.h>
#include <platform/Time.h>
#include <platform/win32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFixture.h"
#include "camreader/SimFrameSource.h"
#include "camreader/SimMemoryRecords.h"
#include "camreader/SimOv5640.h"
#include "chips/CCamOV5640_2.h"
#include "ci/CCamFirmwareFX3.h"
#include "ci/CCamPort.h"
#include "ci/TimeStamp.h"
#include "devices/GaveUpLines.h"

namespace citest {
namespace ov5640test {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;
using Writes = std::vector<SimRegisterWrite>;

inline constexpr std::uint16_t kCam1 = 0x073C;
inline constexpr std::uint16_t kCam2 = 0x073D;
inline constexpr std::uint8_t kMipiLink = 0xBA;

// What the reader hands its video chip, with the device parameters the driver reads: 10 (the
// installed lights) and the lens patch, 33 (header) and 34 (as many data bytes as the reader
// reads for the header: 2 or 3 a count, half as much again for 16-bit registers, at most 512).
class ChipReader final : public EmptyReader {
public:
    explicit ChipReader(FakeReader& reader) : reader_(reader) {
        const PortInitParams params{0x3312, 30};
        port_.Initialize(reader.GetUsbDevice(), &params);
    }
    IUsbDevice* GetUsbDevice() override { return reader_.GetUsbDevice(); }
    II2C* GetI2C() override { return reader_.GetI2C(); }
    IMemory* GetMemory() override { return reader_.GetMemory(); }
    IFirmware* GetFirmware() override { return &firmware_; }
    IPort* GetPort() override { return &port_; }
    int ReadDeviceParam(int id, void* data) override {
        if (id == 10) {
            *static_cast<int*>(data) = lights;
            return 0;
        }
        if (id == 33) {
            std::memcpy(data, lensHeader.data(), 4);
            return 0;
        }
        if (id == 34) {
            if (lensHeader[0] != 1)
                return -49;
            const int count = lensHeader[1] | (lensHeader[2] << 8);
            int length = (lensHeader[3] & 1) != 0 ? count * 3 : count * 2;
            if ((lensHeader[3] & 2) != 0)
                length += length / 2;
            if (length > 512)
                return -2;
            Bytes padded = lensData;
            padded.resize(static_cast<std::size_t>(length), 0);
            std::memcpy(data, padded.data(), padded.size());
            ++lensReads;
            return 0;
        }
        return -1;
    }

    int lights = 0;
    std::array<std::uint8_t, 4> lensHeader{0, 0, 0, 0};
    Bytes lensData;
    int lensReads = 0;

private:
    FakeReader& reader_;
    ci::CCamFirmwareFX3 firmware_;
    ci::CCamPort port_;
};

// One 16-byte calibration record: video mode, light mode, then exposure, gain, blue, red,
// green-blue, green-red and camera, each big-endian.
inline Bytes calibration(int video, int light, int exposure, int gain = 0x10, int blue = 0x400,
                         int red = 0x400, int greenRed = 0x400, int camera = 1) {
    const int words[] = {exposure, gain, blue, red, 0x400, greenRed, camera};
    Bytes r = {static_cast<std::uint8_t>(video), static_cast<std::uint8_t>(light)};
    for (int w : words) {
        r.push_back(static_cast<std::uint8_t>(w >> 8));
        r.push_back(static_cast<std::uint8_t>(w));
    }
    return r;
}

inline Bytes focusRecord(std::initializer_list<std::array<int, 3>> entries) {
    Bytes record(40, 0xFF);
    std::size_t i = 0;
    for (const auto& e : entries) {
        record[i] = static_cast<std::uint8_t>(e[0]);
        record[i + 1] = static_cast<std::uint8_t>(e[1]);
        record[i + 2] = static_cast<std::uint8_t>(e[2] >> 8);
        record[i + 3] = static_cast<std::uint8_t>(e[2]);
        i += 4;
    }
    return record;
}

struct StartOptions {
    int deviceType = 1;
    Bytes calibration;  // record 12
    Bytes focus;        // record 17
    std::array<std::uint8_t, 4> lensHeader{0, 0, 0, 0};
    Bytes lensData;
    int lights = 0;
    bool nackDuringStart = false;  // camera 1 refuses every transfer while it starts
    std::uint8_t linkByte = 4;     // the bridge's answer to 0xB4 at open
};

class Ov5640Driver : public ComponentFixture {
protected:
    void TearDown() override {
        chip_.reset();
        hub_.reset();
        ComponentFixture::TearDown();
        pair_.reset();
    }
    void start(const StartOptions& options = {}) {
        const bool two = options.deviceType == 30;
        reader_ = std::make_unique<FakeReader>(fakeReaderConfig(kFx3Product));
        if (!options.calibration.empty()) {
            ASSERT_TRUE(simSeedFlashRecord(reader_->flash(), 12, options.calibration));
        }
        if (!options.focus.empty()) {
            ASSERT_TRUE(simSeedFlashRecord(reader_->flash(), 17, options.focus));
        }
        reader_->bridge().setSpeedByte(options.linkByte);
        ASSERT_EQ(reader_->open(), 0);
        pair_ = std::make_unique<SimOv5640Pair>([two] { return two; });
        pair_->attachTo(reader_->bus());
        if (two) {
            // The reader's start-up moved one camera to 0x3D earlier.
            ASSERT_EQ(pair_->alwaysPowered().writeReg(SimOv5640::kRegBusAddress, {0x7A}),
                      SimI2CAck::Ack);
        }
        simConnectBlockWrites(reader_->bridge(), reader_->bus());
        hub_ = std::make_unique<ChipReader>(*reader_);
        hub_->lights = options.lights;
        hub_->lensHeader = options.lensHeader;
        hub_->lensData = options.lensData;
        camera(1).clearWrites();
        if (two)
            camera(2).clearWrites();
        reader_->bus().clearLog();
        if (options.nackDuringStart)
            reader_->bus().nack(kCam1);
        chip_ = std::make_unique<ci::CCamOV5640_2>();
        const VideoChipInitParams params{options.deviceType, 0, 0, 0, 1};
        ASSERT_EQ(chip_->Initialize(hub_.get(), &params), 0);
        if (options.nackDuringStart)
            reader_->bus().clearNack(kCam1);
    }
    // After start: the logs, the models' writes and the bridge's requests start empty.
    void quiet() {
        for (int c = 1; c <= 2; ++c) {
            if (SimOv5640* model = find(c))
                model->clearWrites();
        }
        reader_->bridge().clearLog();
        reader_->bus().clearLog();
        reader_->clearLogs();
        logLines();
    }
    SimOv5640* find(int c) {
        const std::uint8_t address = c == 1 ? 0x3C : 0x3D;
        if (pair_->alwaysPowered().busAddress() == address)
            return &pair_->alwaysPowered();
        if (pair_->switched().busAddress() == address)
            return &pair_->switched();
        return nullptr;
    }
    SimOv5640& camera(int c) { return *find(c); }
    Writes writesTo(int c, std::initializer_list<std::uint16_t> regs) {
        Writes picked;
        for (const auto& w : camera(c).writes()) {
            if (std::find(regs.begin(), regs.end(), w.reg) != regs.end())
                picked.push_back(w);
        }
        return picked;
    }
    // The writes a camera got before the focus program's load began (0x3000 = 0x20).
    Writes startUpWrites(int c) {
        Writes all = camera(c).writes();
        const auto end = std::find(all.begin(), all.end(), SimRegisterWrite{0x3000, 0x20});
        return Writes(all.begin(), end);
    }
    int lastWrite(int c, std::uint16_t reg) {
        int value = -1;
        for (const auto& w : camera(c).writes()) {
            if (w.reg == reg)
                value = w.value;
        }
        return value;
    }
    std::vector<SimBridgeLogEntry> requests(std::uint8_t bRequest) const {
        std::vector<SimBridgeLogEntry> picked;
        for (const auto& e : reader_->bridge().log()) {
            if (e.bRequest == bRequest)
                picked.push_back(e);
        }
        return picked;
    }
    // Makes the next reads fail in a way the recovery counts, raising the divider to `to`.
    void raiseDividerTo(int to) {
        SimFrameSource& frames = reader_->sim().frames();
        frames.clear();
        for (int i = 0; i < 2 * to; ++i)
            frames.setReadBehaviour(static_cast<std::size_t>(i), SimReadBehaviour::pending());
        std::vector<std::uint8_t> buffer(64);
        ASSERT_EQ(chip_->GetRawFrame(buffer.data(), 64), 0);
        ASSERT_EQ(chip_->frequencyDivider(), to);
        frames.clear();
    }
    int setJpeg(int on) { return chip_->ExecuteCommand(VEC_SET_JPEG_MODE, &on); }
    int setPlay(int on) { return chip_->ExecuteCommand(VEC_SET_PLAY, &on); }

    std::unique_ptr<SimOv5640Pair> pair_;
    std::unique_ptr<ChipReader> hub_;
    std::unique_ptr<ci::CCamOV5640_2> chip_;
};

// The sensor streams its own frames: each frame start (0xB1) puts one out and moves virtual
// time on by the frame's period.
class Ov5640Stream : public Ov5640Driver {
protected:
    void startStreaming(bool jpeg, int mode = 6,
                        std::shared_ptr<SimFrameRenderer> scene = nullptr) {
        start();
        if (!scene)
            scene = std::make_shared<SimFlatRenderer>(120.0f);
        scene_ = scene;
        sendFrames();
        simConnectFrameStart(reader_->bridge(), *pair_, false);
        ASSERT_EQ(chip_->SetVideoMode(mode), 0);
        if (jpeg) {
            ASSERT_EQ(setJpeg(1), 0);
        }
    }
    void sendFrames() {
        camera(1).connectFrames({&reader_->sim().frames(), &reader_->bridge(), nullptr, scene_});
    }
    // The sensor stops sending; returns once the thread's next read waits for a frame, with the
    // device lock let go. The test ends that read with deliverFrame, or sends frames again.
    void holdTheThreadsRead() {
        camera(1).connectFrames({});
        // Only against a hang: the streaming thread reads again within milliseconds.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (reader_->sim().frames().waitingCount() == 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the thread never read again";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The least the JPEG check takes for a whole picture: start, scan and end markers.
    static Bytes tinyJpeg() { return {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x01, 0xFF, 0xD9}; }
    // JPEG frames stream, then the thread's reads never end again: a copy waits.
    void streamThenStarve() {
        startStreaming(true);
        ASSERT_EQ(capture(640 * 480), 0);
        chip_->pause();
        reader_->sim().frames().setDefaultBehaviour(SimReadBehaviour::pending());
        camera(1).connectFrames({});
        ASSERT_EQ(setPlay(1), 0);
    }
    // The log lines up to the one that shows a copy waiting for the thread's next frame.
    static std::vector<std::string> untilACopyWaits() {
        std::vector<std::string> lines;
        if (!hostsequences::waitForLine(lines, "GetRawFrame: Wait for new frame = 0"))
            ADD_FAILURE() << "no copy waited for the thread's next frame";
        return lines;
    }
    static std::size_t passesIn(const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("GetRawFrame: From thread") != std::string::npos;
            }));
    }
    int capture(std::size_t bytes) {
        buffer_.assign(bytes, 0xAB);
        return chip_->GetRawFrame(buffer_.data(), static_cast<unsigned>(bytes));
    }
    std::uint32_t jpegLength() const {
        std::uint32_t length = 0;
        std::memcpy(&length, buffer_.data(), 4);
        return length;
    }
    Bytes buffer_;
    std::shared_ptr<SimFrameRenderer> scene_;
};

}  // namespace ov5640test
}  // namespace citest
