// The camera reader simulator seen through the driver calls: I/O controls, vendor requests,
// frame reads, plug and unplug.
#include <gtest/gtest.h>
#include <platform/win32.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camreader/SimCameraReader.h"

namespace {

using namespace sim::camreader;
using Bytes = std::vector<std::uint8_t>;

// Drives the simulated camera reader through the Win32 calls that a client of its driver would
// make. The fixture plugs a reader in, opens its path for overlapped I/O and clears the shared
// platform state afterwards. Vendor requests travel through DeviceIoControl and frame data through
// ReadFile, while the tests prepare answers, faults and frames directly on the reader's bridge,
// driver and frame source. Results are checked from both ends: the bytes and last error the caller
// receives, and the counters the simulator keeps.
class SimCameraReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock setting outlives the fixture object, so TearDown must switch back to real time
        // or later tests would run on the virtual clock.
        platform::clock::useVirtual(0);
        SimCameraReaderConfig config;
        config.vendorId = 0x3A8D;
        config.productId = 0xE2A5;
        reader_ = std::make_unique<SimCameraReader>(config);
        // Plugging in comes before the open, because the path cannot be opened while the reader is
        // unplugged.
        reader_->plug();
        handle_ = CreateFileA(reader_->pathA().c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // The handle is closed while its reader still exists, and the reader goes before the
        // device and device tree registries are reset.
        CloseHandle(handle_);
        reader_.reset();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::clock::useReal();
    }
    // A vendor request through the driver; the answer's bytes, or nullopt with the last error.
    bool vendor(std::uint8_t request, std::uint8_t dir, std::uint16_t value, std::uint16_t index,
                const Bytes& payload, std::size_t replySize, Bytes* reply, DWORD* error = nullptr) {
        // The input buffer starts with six bytes: request, direction (1 writes, 0 reads), then
        // value and index, each low byte first. Index 0xE005 becomes 0x05, 0xE0. The payload
        // follows directly.
        Bytes in = {request,
                    dir,
                    static_cast<std::uint8_t>(value),
                    static_cast<std::uint8_t>(value >> 8),
                    static_cast<std::uint8_t>(index),
                    static_cast<std::uint8_t>(index >> 8)};
        in.insert(in.end(), payload.begin(), payload.end());
        Bytes out(replySize);
        DWORD got = 0;
        const BOOL ok =
            DeviceIoControl(handle_, kIoctlVendorRequest, in.data(), static_cast<DWORD>(in.size()),
                            out.data(), static_cast<DWORD>(out.size()), &got, nullptr);
        // The last error is taken straight after the call, before another API call can overwrite
        // it.
        if (error != nullptr)
            *error = ok ? ERROR_SUCCESS : GetLastError();
        // Cutting the buffer to the reported count lets a test see a short reply by its size: 4
        // bytes asked and 1 delivered leaves a vector of 1.
        out.resize(got);
        if (reply != nullptr)
            *reply = out;
        return ok != FALSE;
    }
    std::unique_ptr<SimCameraReader> reader_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(SimCameraReaderTest, PathCarriesIdsAndInterfaceClass) {
    // The ids appear in the path as lower-case hex, so vendor 0x3A8D becomes vid_3a8d.
    EXPECT_EQ(reader_->path(),
              L"\\\\?\\usb#vid_3a8d&pid_e2a5#5&1a2b3c&0&1#{d27c4f81-96be-4a05-83f2-5e1b0c7a94d6}");
    EXPECT_EQ(reader_->bridge().kind(), SimBridge::Kind::Fx3);
}

TEST_F(SimCameraReaderTest, DriverAnswersVersionDescriptorAndPath) {
    Bytes out(18);
    DWORD got = 0;
    ASSERT_TRUE(
        DeviceIoControl(handle_, kIoctlDriverVersion, nullptr, 0, out.data(), 6, &got, nullptr));
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{10, 0, 5, 0, 10, 0}));
    ASSERT_TRUE(DeviceIoControl(handle_, kIoctlDeviceDescriptor, nullptr, 0, out.data(), 18, &got,
                                nullptr));
    // A USB device descriptor holds the vendor id at offset 8 and the product id at offset 10, low
    // byte first, so 0x3A8D reads as 0x8D, 0x3A.
    EXPECT_EQ(out[8], 0x8D);
    EXPECT_EQ(out[9], 0x3A);
    EXPECT_EQ(out[10], 0xA5);
    EXPECT_EQ(out[11], 0xE2);
    char path[256] = {};
    ASSERT_TRUE(DeviceIoControl(handle_, kIoctlDevicePath, nullptr, 0, path, 256, &got, nullptr));
    EXPECT_EQ(std::string(path), reader_->pathA());
}

// One request case. Direction 1 sends a write before the read back; direction 0 goes straight to
// the read, and value and index are then unused.
struct BridgeCase {
    const char* name;
    std::uint8_t request;
    std::uint8_t direction;
    std::uint16_t value;
    std::uint16_t index;
    Bytes payload;
    std::size_t replySize;
    Bytes expected;  // the reply of a following read of the same request at index readIndex
    std::uint16_t readIndex;
};

class SimBridgeRequestTest : public SimCameraReaderTest,
                             public ::testing::WithParamInterface<BridgeCase> {};

TEST_P(SimBridgeRequestTest, WriteThenReadBack) {
    const BridgeCase& c = GetParam();
    // These levels stand for the outside world. For the port data case the written 0x35 counts
    // only on the driven pins, 0x35 & 0x0F = 0x05, and the other pins give 0xF0, which together
    // read as 0xF5.
    reader_->bridge().setPortInputs(0xA7, 0xF0);
    reader_->bridge().setGpioInputs(0xFFFF0000);
    // Index 1 addresses the port's direction and index 0 its data. The direction is set before the
    // case's own write, so the direction case can still replace it with 0x3C.
    ASSERT_TRUE(vendor(0xA7, 1, 0x0F, 1, {}, 0, nullptr));  // low four pins of port 0xA7 drive
    if (c.direction == 1) {
        ASSERT_TRUE(vendor(c.request, 1, c.value, c.index, c.payload, 0, nullptr));
    }
    Bytes reply;
    // The read sends the case's payload again but always value 0, so an expected byte can't be an
    // echo of the value.
    ASSERT_TRUE(vendor(c.request, 0, 0, c.readIndex, c.payload, c.replySize, &reply));
    EXPECT_EQ(reply, c.expected);
}

// In the GPIO row the payload is two 32-bit words, low byte first: 0x0000FFFF and 0x0000000F. The
// direction then reads back as 0x0000000F in the same byte order.
const BridgeCase kBridgeCases[] = {
    {"VersionLowByteFirst", 0xA8, 0, 0, 0, {}, 2, {0x12, 0x33}, 0},
    {"SpeedByte", 0xB4, 0, 0, 0, {}, 1, {4}, 0},
    // Outputs 0x0F drive 0x05 (0x30 is written to input pins); inputs 0xF0 come from outside.
    {"PortDataMixesInputs", 0xA7, 1, 0x35, 0, {}, 1, {0xF5}, 0},
    {"PortDirectionReadsBack", 0xA9, 1, 0x3C, 1, {}, 1, {0x3C}, 1},
    {"GpioDirectionMasked",
     0xB8,
     1,
     0,
     1,
     {0xFF, 0xFF, 0, 0, 0x0F, 0, 0, 0},
     4,
     {0x0F, 0, 0, 0},
     1},
    {"RamWriteReadsBack", 0xA2, 1, 0, 0xE005, {1, 2, 3, 4}, 4, {1, 2, 3, 4}, 0xE005},
    {"I2cStubReadsZeros", 0xA1, 0, 0x0351, 0, {}, 3, {0, 0, 0}, 0},
};

// The name field becomes the test name's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, SimBridgeRequestTest, ::testing::ValuesIn(kBridgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimCameraReaderTest, FifoTailAndStartsAreKept) {
    // The order matters for the final state: 0xA5 counts as the stop and 0xA4, sent last, as the
    // start, so the FIFO ends up running. The tail of 576 travels in the index of 0xB6.
    ASSERT_TRUE(vendor(0xA5, 1, 0, 0, {}, 0, nullptr));
    ASSERT_TRUE(vendor(0xB6, 1, 1, 576, {}, 0, nullptr));
    ASSERT_TRUE(vendor(0xA4, 1, 0, 0, {}, 0, nullptr));
    const auto fifo = reader_->bridge().fifo();
    EXPECT_TRUE(fifo.running);
    EXPECT_EQ(fifo.tail, 576);
    EXPECT_EQ(fifo.starts, 1);
    EXPECT_EQ(fifo.stops, 1);
    EXPECT_EQ(reader_->bridge().requestCodes(), (Bytes{0xA5, 0xB6, 0xA4}));
}

TEST_F(SimCameraReaderTest, UnacknowledgedI2cGivesStatusOrFailure) {
    reader_->bridge().setStubI2cAcks(false);
    Bytes reply;
    // A refused read still succeeds: 16 bytes are asked for and a single status byte comes back. A
    // write has no reply to carry a status, so below it fails with an error instead.
    ASSERT_TRUE(vendor(0xA1, 0, 0x0351, 0, {}, 16, &reply));
    EXPECT_EQ(reply, Bytes{SimBridge::kI2cNackStatus});
    DWORD error = 0;
    EXPECT_FALSE(vendor(0xA1, 1, 0x0351, 0, {1}, 0, nullptr, &error));
    EXPECT_EQ(error, ERROR_GEN_FAILURE);
}

TEST_F(SimCameraReaderTest, HandlerWinsOverStub) {
    // The handler fills the whole reply, whose capacity is the caller's output size, with the low
    // index byte: index 7 and two bytes give 7, 7.
    reader_->bridge().onRequest(0xB5, [](const SimVendorRequest& r) {
        return SimVendorReply::bytes(Bytes(r.replyCapacity, static_cast<std::uint8_t>(r.wIndex)));
    });
    Bytes reply;
    ASSERT_TRUE(vendor(0xB5, 0, 0, 7, {}, 2, &reply));
    EXPECT_EQ(reply, (Bytes{7, 7}));
}

TEST_F(SimCameraReaderTest, InjectedFaultsCountDown) {
    // The final 1 limits the fault to one request, so the same request succeeds the second time.
    // The short reply likewise affects only the first 0xB9.
    reader_->bridge().failRequest(0xA8, ERROR_BUSY, 1);
    reader_->bridge().shortReply(0xB9, 1, 1);
    DWORD error = 0;
    EXPECT_FALSE(vendor(0xA8, 0, 0, 0, {}, 2, nullptr, &error));
    EXPECT_EQ(error, ERROR_BUSY);
    EXPECT_TRUE(vendor(0xA8, 0, 0, 0, {}, 2, nullptr));
    Bytes reply;
    ASSERT_TRUE(vendor(0xB9, 0, 0, 0, {}, 4, &reply));
    EXPECT_EQ(reply.size(), 1u);
    ASSERT_TRUE(vendor(0xB9, 0, 0, 0, {}, 4, &reply));
    EXPECT_EQ(reply.size(), 4u);

    // kAlways never counts down, which the three failing calls in the loop check.
    reader_->driver().failIoctl(kIoctlResetPipe, ERROR_GEN_FAILURE, SimCameraDriver::kAlways);
    BYTE zero = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(
            DeviceIoControl(handle_, kIoctlResetPipe, &zero, 1, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    }
}

TEST_F(SimCameraReaderTest, ReadsFollowTheirBehaviour) {
    Bytes frame(40);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i);
    reader_->frames().pushFrame(frame);
    // Behaviours are keyed by the number of the read, counted from 0. Read 0 has none set and is
    // simply filled from the queued frame.
    reader_->frames().setReadBehaviour(1, SimReadBehaviour::shortRead(3));
    reader_->frames().setReadBehaviour(2, SimReadBehaviour::fail(ERROR_GEN_FAILURE));
    reader_->frames().setReadBehaviour(3, SimReadBehaviour::pending());

    Bytes buffer(40, 0xEE);
    OVERLAPPED ov[4] = {};
    DWORD bytes = 0;
    for (int i = 0; i < 4; ++i) {
        // Each read has its own auto-reset event, so one completion can't be mistaken for another.
        ov[i].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        // The return value is ignored because an overlapped read may report FALSE while it is
        // still pending; the outcome is collected through GetOverlappedResult.
        ReadFile(handle_, buffer.data() + 10 * i, 10, nullptr, &ov[i]);
    }
    ASSERT_TRUE(GetOverlappedResult(handle_, &ov[0], &bytes, FALSE));
    EXPECT_EQ(bytes, 10u);
    EXPECT_EQ(buffer[9], 9);
    ASSERT_TRUE(GetOverlappedResult(handle_, &ov[1], &bytes, FALSE));
    EXPECT_EQ(bytes, 3u);
    // The second read goes on where the first stopped, so its first byte is frame byte 10.
    EXPECT_EQ(buffer[10], 10);
    EXPECT_FALSE(GetOverlappedResult(handle_, &ov[2], &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_EQ(WaitForSingleObject(ov[3].hEvent, 500), WAIT_TIMEOUT);
    EXPECT_EQ(reader_->frames().pendingCount(), 1u);
    // The pending read still refers to ov[3] and the buffer, so it is cancelled before the event
    // is closed and both go out of scope.
    ASSERT_TRUE(CancelIoEx(handle_, &ov[3]));
    EXPECT_EQ(reader_->frames().pendingCount(), 0u);
    EXPECT_EQ(reader_->frames().cancelledCount(), 1u);
    // The log keeps the sizes asked for, not those delivered: the short read counts as 10 although
    // 3 bytes arrived.
    EXPECT_EQ(reader_->frames().readSizes(), (std::vector<DWORD>{10, 10, 10, 10}));
    for (auto& o : ov)
        CloseHandle(o.hEvent);
}

// A sensor on its own thread puts out a frame of 15 bytes while three reads of 10 wait: the
// first fills, the second ends short with the frame, the third waits on for the next frame.
TEST_F(SimCameraReaderTest, SensorDrivenReadsWaitForTheFramesDelivered) {
    // In this mode reads wait for a delivered frame, so all three are still outstanding when the
    // count is checked below.
    reader_->frames().setSensorDriven(true);
    Bytes buffer(30, 0xEE);
    OVERLAPPED ov[3] = {};
    for (int i = 0; i < 3; ++i) {
        ov[i].hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ReadFile(handle_, buffer.data() + 10 * i, 10, nullptr, &ov[i]);
    }
    EXPECT_EQ(reader_->frames().waitingCount(), 3u);
    Bytes frame(15);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i + 1);
    std::size_t delivered = 0;
    // The frame is delivered from another thread while this one blocks in GetOverlappedResult. The
    // thread writes delivered by reference, so that value may be read only after the join.
    std::thread sensor(
        [&] { delivered = reader_->frames().deliverFrame(frame.data(), frame.size()); });
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(handle_, &ov[0], &bytes, TRUE));
    EXPECT_EQ(bytes, 10u);
    ASSERT_TRUE(GetOverlappedResult(handle_, &ov[1], &bytes, TRUE));
    EXPECT_EQ(bytes, 5u);
    sensor.join();
    EXPECT_EQ(delivered, 15u);
    // The 15 frame bytes fill the first read and half of the second. Byte 14 is the last one
    // delivered, and byte 15 keeps its 0xEE fill, showing that nothing was written past the frame.
    EXPECT_EQ(buffer[14], 15);
    EXPECT_EQ(buffer[15], 0xEE);
    EXPECT_EQ(WaitForSingleObject(ov[2].hEvent, 100), WAIT_TIMEOUT);
    ASSERT_TRUE(CancelIoEx(handle_, &ov[2]));
    EXPECT_EQ(reader_->frames().waitingCount(), 0u);
    EXPECT_EQ(reader_->frames().cancelledCount(), 1u);
    EXPECT_EQ(reader_->frames().deliverFrame(frame.data(), frame.size()), 0u)
        << "no read waits: the frame is lost";
    // The dropped frame adds its 15 bytes to the lost count and leaves the delivered frame count
    // at 1.
    EXPECT_EQ(reader_->frames().lostBytes(), 15u);
    EXPECT_EQ(reader_->frames().deliveredFrames(), 1u);
    for (auto& o : ov)
        CloseHandle(o.hEvent);
}

TEST_F(SimCameraReaderTest, GeneratorFollowsQueuedFrames) {
    reader_->frames().pushFrame({1, 2});
    // The generator receives the stream offset, which includes queued bytes already read. After
    // the two pushed bytes the offset is 2, so the read is completed with 0x82 and 0x83.
    reader_->frames().setGenerator([](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>(0x80 + offset + i);
    });
    Bytes buffer(4);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ReadFile(handle_, buffer.data(), 4, nullptr, &ov);
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(handle_, &ov, &bytes, TRUE));
    EXPECT_EQ(buffer, (Bytes{1, 2, 0x82, 0x83}));
    CloseHandle(ov.hEvent);
}

TEST_F(SimCameraReaderTest, UnplugFailsOpenHandlesAndHidesInterface) {
    // The code passed to unplug is the last error that requests on the already open handle then
    // report.
    reader_->unplug(ERROR_FILE_NOT_FOUND);
    DWORD error = 0;
    EXPECT_FALSE(vendor(0xB4, 0, 0, 0, {}, 1, nullptr, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA(reader_->pathA().c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(platform::devicetree::isPresent(reader_->node()));
    reader_->plug();
    // After plugging in again the same path opens anew. The fixture's old handle is separate and
    // is still closed by TearDown.
    HANDLE again = CreateFileA(reader_->pathA().c_str(), FILE_READ_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

}  // namespace
