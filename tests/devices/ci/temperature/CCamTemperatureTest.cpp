// The temperature sensor against the simulated TMP75 on the reader's bus, on virtual time.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ComponentFixture.h"
#include "access/IUsbDevice.h"
#include "camreader/SimTemperatureSensor.h"
#include "ci/CCamTemperature.h"

namespace citest {
namespace {

using sim::camreader::SimI2CAck;
using sim::camreader::SimTemperatureSensor;

// Passes everything to the sensor, but refuses configuration writes while told to.
class RefusingConfiguration final : public sim::camreader::SimI2CDevice {
public:
    // The refusal is answered here, so the wrapped sensor does not see the write and keeps the
    // configuration it had. Writes to other registers, and configuration writes once refuse is
    // false, go through to it.
    SimI2CAck writeReg(std::uint16_t reg, const std::vector<std::uint8_t>& data) override {
        if (refuse && reg == SimTemperatureSensor::kConfigurationRegister)
            return SimI2CAck::Nack;
        return sensor.writeReg(reg, data);
    }
    SimI2CAck readReg(std::uint16_t reg, std::size_t length,
                      std::vector<std::uint8_t>& out) override {
        return sensor.readReg(reg, length, out);
    }
    // Public so that a test can set the measured value directly while the driver talks to the
    // wrapper on the bus.
    SimTemperatureSensor sensor;
    bool refuse = true;
};

class CCamTemperatureTest : public ComponentFixture {
protected:
    // The sensor goes on the bus before the reader opens, and the logs are cleared afterwards so
    // that a test sees the traffic of its own calls. The reference points at the device attached
    // to reader_'s bus, so it must not be used once reader_ is replaced.
    SimTemperatureSensor& openWithSensor(
        SimTemperatureSensor::Presence presence = SimTemperatureSensor::Presence::Present) {
        FakeReaderConfig config = fakeReaderConfig(kFx3Product);
        config.initializeMemory = false;
        reader_ = std::make_unique<FakeReader>(config);
        auto& sensor =
            reader_->bus().attach<SimTemperatureSensor>(SimTemperatureSensor::kDeviceId, presence);
        EXPECT_EQ(reader_->open(), 0);
        reader_->clearLogs();
        logLines();
        return sensor;
    }

    ci::CCamTemperature temperature_;
};

struct ReadingCase {
    const char* name;
    // Signed, in 1/256 of a degree: 0x1940 is 6464, and 6464 / 256 = 25.25. 0xE780 is -6272 as a
    // signed 16-bit value, which gives -24.5.
    std::uint16_t raw;  // the register's left-justified form
    float celsius;
    // The log line carries the value cut toward zero: -24.5 is logged as -24 and -0.25 as 0, while
    // the caller still gets the exact float.
    const char* endLine;
};

class CCamTemperatureReadingTest : public CCamTemperatureTest,
                                   public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(CCamTemperatureReadingTest, ConvertsOnceAndReadsTheRegister) {
    const ReadingCase& c = GetParam();
    SimTemperatureSensor& sensor = openWithSensor();
    sensor.setRaw(c.raw);
    ASSERT_EQ(temperature_.Initialize(reader_.get()), 0);
    EXPECT_TRUE(temperature_.IsPresent());
    EXPECT_EQ(sensor.configuration(), 0x21);
    logLines();

    // Virtual time makes the wait exact: 60 ms, five more than the 55 ms the model needs for a
    // conversion. With a wait below 55 ms the register would still hold the previous result.
    const std::uint64_t before = platform::clock::nowMs();
    // Far from the expected values, so a call that returned 0 without storing a reading would be
    // caught.
    float value = 1000.0f;
    EXPECT_EQ(temperature_.GetTemperatureValue(&value), 0);
    EXPECT_EQ(value, c.celsius);
    EXPECT_EQ(platform::clock::nowMs() - before, 60u);
    EXPECT_EQ(sensor.conversionsStarted(), 1);
    const auto lines = logLines();
    EXPECT_TRUE(contains(lines, "CCamTemperature::GetTemperatureValue: Start"));
    EXPECT_TRUE(contains(lines, c.endLine));
}

// In the last case 0x1970 would be 25.4375 in full. Ten bits keep what the mask 0xFFC0 covers,
// which leaves 0x1940, or 25.25.
const ReadingCase kReadings[] = {
    {"Warm", 0x1940, 25.25f, "CCamTemperature::GetTemperatureValue: END 0, value = 25"},
    {"Zero", 0x0000, 0.0f, "CCamTemperature::GetTemperatureValue: END 0, value = 0"},
    {"BelowZero", 0xE780, -24.5f, "CCamTemperature::GetTemperatureValue: END 0, value = -24"},
    {"JustBelowZero", 0xFFC0, -0.25f, "CCamTemperature::GetTemperatureValue: END 0, value = 0"},
    // Finer bits than the configured ten are not converted.
    {"TenBitsOnly", 0x1970, 25.25f, "CCamTemperature::GetTemperatureValue: END 0, value = 25"},
};
INSTANTIATE_TEST_SUITE_P(Registers, CCamTemperatureReadingTest, ::testing::ValuesIn(kReadings),
                         [](const auto& info) { return std::string(info.param.name); });

// The result of a conversion appears 55 ms after its start, not before.
TEST_F(CCamTemperatureTest, ModelHoldsTheOldResultUntilTheConversionEnds) {
    // The model is driven directly here, without reader or driver, because the readings above rely
    // on its timing.
    SimTemperatureSensor sensor;
    sensor.setRaw(0x1940);
    ASSERT_EQ(sensor.writeReg(1, {0x21}), SimI2CAck::Ack);
    sensor.setRaw(0xE780);
    // 0xA1 is 0x21 with the one-shot bit 0x80 added. This write starts the conversion of 0xE780;
    // setRaw alone leaves the old result in the register, as the read at 54 ms shows.
    ASSERT_EQ(sensor.writeReg(1, {0xA1}), SimI2CAck::Ack);
    EXPECT_EQ(sensor.configuration(), 0x21);  // the one-shot bit reads back 0
    std::vector<std::uint8_t> out;
    // 54 ms and then 1 ms more put the two reads on either side of the 55 ms bound. The first
    // still gives 0x1900, which is 0x1940 cut to nine bits.
    platform::clock::advance(54);
    ASSERT_EQ(sensor.readReg(0, 2, out), SimI2CAck::Ack);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x19, 0x00}));  // nine bits at power-on
    platform::clock::advance(1);
    ASSERT_EQ(sensor.readReg(0, 2, out), SimI2CAck::Ack);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xE7, 0x80}));
}

// A one-byte read that nothing acknowledges comes back from the simulated bridge as a one-byte
// status, which reads like data; the probe's failure is therefore the request's own failure here.
void failProbe(FakeReader& reader) {
    reader.bridge().failRequest(sim::camreader::SimI2CBus::kRegisterRequest, ERROR_GEN_FAILURE);
}

TEST_F(CCamTemperatureTest, AbsentSensorIsNeverReadAndTakesNoLock) {
    openWithSensor(SimTemperatureSensor::Presence::Absent);
    failProbe(*reader_);
    EXPECT_NE(temperature_.Initialize(reader_.get()), 0);
    ASSERT_FALSE(temperature_.IsPresent());
    reader_->clearLogs();

    // Another thread holds the device lock throughout; a reading must not wait for it.
    std::recursive_mutex& lock = *reader_->GetUsbDevice()->GetMutex();
    // The lock is recursive, so it has to be held by a second thread: the test's own thread could
    // take it again without waiting. One promise reports that the lock is taken, the other lets
    // the holder give it up.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        std::lock_guard guard(lock);
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait the reading could run before the holder has the lock, and the test would
    // prove nothing.
    held.get_future().wait();
    float value = 7.5f;
    // The code for a part that was not found. If the reading waited for the lock, the test would
    // hang here, since release is set only after the call returns.
    EXPECT_EQ(temperature_.GetTemperatureValue(&value), -19630);
    release.set_value();
    holder.join();
    EXPECT_EQ(value, 7.5f);
    EXPECT_TRUE(reader_->bus().log().empty());
}

// Presence follows the probe and not the configuration write, so Initialize can return an error
// and still leave the part usable. The device keeps refusing during the reading too, and the
// reading succeeds all the same.
TEST_F(CCamTemperatureTest, RefusedConfigurationStillCountsAsPresent) {
    FakeReaderConfig config = fakeReaderConfig(kFx3Product);
    config.initializeMemory = false;
    reader_ = std::make_unique<FakeReader>(config);
    auto& device = reader_->bus().attach<RefusingConfiguration>(SimTemperatureSensor::kDeviceId);
    device.sensor.setRaw(0x1940);
    ASSERT_EQ(reader_->open(), 0);
    EXPECT_NE(temperature_.Initialize(reader_.get()), 0);
    EXPECT_TRUE(temperature_.IsPresent());
    float value = 0.0f;
    EXPECT_EQ(temperature_.GetTemperatureValue(&value), 0);
    EXPECT_EQ(value, 25.0f);  // unconfigured, the part keeps converting at nine bits
}

TEST_F(CCamTemperatureTest, FailedReadingLeavesTheValue) {
    SimTemperatureSensor& sensor = openWithSensor();
    ASSERT_EQ(temperature_.Initialize(reader_.get()), 0);
    // The part disappears after a good Initialize, so the reading gets as far as the bus and fails
    // there. Its error must differ from -19630, which stands for a part that was not found at
    // Initialize.
    sensor.setPresent(false);
    logLines();
    float value = 42.0f;
    const int r = temperature_.GetTemperatureValue(&value);
    EXPECT_NE(r, 0);
    EXPECT_NE(r, -19630);
    EXPECT_EQ(value, 42.0f);
    EXPECT_TRUE(contains(logLines(), "CCamTemperature::GetTemperatureValue: END "));
}

// A second Initialize that fails does not take back the presence found by the first, and the
// sensor keeps the configuration it was given then.
TEST_F(CCamTemperatureTest, FailedProbeKeepsTheEarlierPresence) {
    SimTemperatureSensor& sensor = openWithSensor();
    ASSERT_EQ(temperature_.Initialize(reader_.get()), 0);
    failProbe(*reader_);
    reader_->bus().clearLog();
    EXPECT_NE(temperature_.Initialize(reader_.get()), 0);
    EXPECT_TRUE(temperature_.IsPresent());
    EXPECT_TRUE(reader_->bus().log().empty());  // no configuration after a failed probe
    EXPECT_EQ(sensor.configuration(), 0x21);
    EXPECT_EQ(temperature_.Reserved(0x12345678), 0);
}

struct RefusedInitCase {
    const char* name;
    bool withReader;  // an unopened reader hands out no transport
    int expected;
    const char* logLine;
};

class CCamTemperatureRefusedTest : public CCamTemperatureTest,
                                   public ::testing::WithParamInterface<RefusedInitCase> {};

TEST_P(CCamTemperatureRefusedTest, InitializeWithoutItsParts) {
    const RefusedInitCase& c = GetParam();
    // Not opened on purpose: the driver gets a valid reader pointer but no transport from it,
    // which has its own error code, -32, apart from the -2 for a null reader.
    FakeReader unopened;
    EXPECT_EQ(temperature_.Initialize(c.withReader ? &unopened : nullptr), c.expected);
    EXPECT_FALSE(temperature_.IsPresent());
    if (*c.logLine != '\0') {
        EXPECT_TRUE(contains(logLines(), c.logLine));
    }
}

const RefusedInitCase kRefusedInits[] = {
    {"NullReader", false, -2, ""},
    {"NoTransport", true, -32, "CCamTemperature::Initialize: ERROR - USBDevice interface is NULL"},
};
INSTANTIATE_TEST_SUITE_P(Parts, CCamTemperatureRefusedTest, ::testing::ValuesIn(kRefusedInits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace citest
