// A simulated camera reader for the presence sensors: the illumination controller on the bus,
// the real transport, I2C accessor and port opened on it, a light that records the diode
// records and light switches it is sent, a chip that records standby switches, and the
// reader's answers (device type, GUID record, plain-name flag) set by the test; virtual time.
#pragma once

#include <gtest/gtest.h>
#include <platform/win32.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeReader.h"
#include "IdleVideoChip.h"
#include "LoggedDeviceTest.h"
#include "access/CCamI2C.h"
#include "access/MakerIds.h"
#include "access/UsbDeviceCommon.h"
#include "camreader/SimCameraReader.h"
#include "camreader/SimI2CBus.h"
#include "camreader/SimLightController.h"
#include "camreader/SimReaderMemory.h"
#include "ci/CCamPort.h"
#include "ci/ILight.h"
#include "ci/ISensor.h"
#include "ci/IVideoChip.h"

namespace sensortest {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::camreader;

// Something the test waits for: every change notifies, and a wait ends when its condition
// holds (the real-time bound only turns a hang into a failure).
class Signal {
public:
    void notify() {
        { std::lock_guard lock(mutex_); }
        cv_.notify_all();
    }
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), condition);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

struct Diode {
    int colour;
    int diode;
    int mode;
    bool operator==(const Diode& o) const {
        return colour == o.colour && diode == o.diode && mode == o.mode;
    }
};
inline std::ostream& operator<<(std::ostream& os, const Diode& d) {
    return os << "{" << d.colour << "," << d.diode << "," << d.mode << "}";
}

// Takes the device lock as a real light does for each operation.
class RecordingLight final : public ILight {
public:
    RecordingLight(std::recursive_mutex*& lock, Signal& signal) : lock_(lock), signal_(signal) {}
    void setVersion(std::uint16_t version) { version_ = version; }
    std::vector<Diode> diodes() const {
        std::lock_guard lock(mutex_);
        return diodes_;
    }
    std::vector<int> lightSwitches() const {
        std::lock_guard lock(mutex_);
        return switches_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        diodes_.clear();
        switches_.clear();
    }
    // The mode of the last switch, 0 before any.
    int currentMode() const {
        std::lock_guard lock(mutex_);
        return switches_.size() >= 2 ? switches_[switches_.size() - 2] : 0;
    }
    void onDiode(std::function<void(const Diode&)> hook) { hook_ = std::move(hook); }

    int Initialize(IReaderDevice*, const LightInitParams*) override { return 0; }
    int SetLight(int mode, int mask) override {
        std::lock_guard device(*lock_);
        {
            std::lock_guard lock(mutex_);
            switches_.push_back(mode);
            switches_.push_back(mask);
        }
        signal_.notify();
        return 0;
    }
    int GetVersion(std::uint16_t* version, bool) override {
        *version = version_;
        return 0;
    }
    int ExecuteCommand(int command, void* data) override {
        if (command != LEC_DIODE_COLOR)
            return -2;
        std::lock_guard device(*lock_);
        const auto* p = static_cast<const DiodeColorParams*>(data);
        const Diode d{p->colour, p->diode, p->mode};
        {
            std::lock_guard lock(mutex_);
            diodes_.push_back(d);
        }
        if (hook_)
            hook_(d);
        signal_.notify();
        return 0;
    }

private:
    std::recursive_mutex*& lock_;
    Signal& signal_;
    std::uint16_t version_ = 0x2C10;
    mutable std::mutex mutex_;
    std::vector<Diode> diodes_;
    std::vector<int> switches_;
    std::function<void(const Diode&)> hook_;
};

// The standby switches a presence sensor asks of the image sensor; nothing else is used.
class StandbyChip final : public citest::IdleVideoChip {
public:
    std::vector<bool> standby() const {
        std::lock_guard lock(mutex_);
        return standby_;
    }
    int SetSensorStandby(bool on) override {
        std::lock_guard lock(mutex_);
        standby_.push_back(on);
        return 0;
    }
    int ExecuteCommand(int, void*) override { return -1; }

private:
    mutable std::mutex mutex_;
    std::vector<bool> standby_;
};

inline constexpr GUID kReaderGuid = {
    0x1A2B3C4D, 0x5E6F, 0x7A8B, {0x9C, 0xAD, 0xBE, 0xCF, 0xD0, 0xE1, 0xF2, 0x03}};
inline constexpr wchar_t kGuidEventName[] =
    L"RdrPassUSBEvent_Passport{1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F203}";
inline constexpr wchar_t kPlainEventName[] = L"RdrPassUSBEvent_Passport";

class SensorRig : public citest::EmptyReader {
public:
    explicit SensorRig(std::uint16_t version) : controller_(version), light_(lock_, signal_) {
        light_.setVersion(version);
        controller_.attachTo(bus_);
        SimCameraReaderConfig config;
        config.vendorId = devices::access::kMakerVendorId;
        config.productId = citest::kFx3Product;
        config.firmwareVersion = 0x3312;
        sim_ = std::make_unique<SimCameraReader>(config);
        simAttachI2CBus(sim_->bridge(), bus_);
        sim_->plug();
        opened_ =
            transport_.Open(sim_->pathA().c_str(), 0) == 0 && i2c_.Initialize(&transport_) == 0;
        lock_ = transport_.GetMutex();
        controller_.onQuery([this](std::uint8_t query) {
            {
                std::lock_guard lock(mutex_);
                if (query == 0x07)
                    ++statusQueries_;
            }
            if (query == 0x07 && queryHook_)
                queryHook_();
            signal_.notify();
        });
    }
    virtual ~SensorRig() {
        controller_.onQuery(nullptr);
        if (opened_)
            transport_.Close();
    }
    bool opened() const { return opened_; }
    int usePort(std::int32_t deviceType) {
        const PortInitParams params{0x3312, deviceType};
        return port_.Initialize(&transport_, &params);
    }

    // Reader answers.
    void setDeviceType(int type) { deviceType_ = type; }
    void setPlainName(bool plain) { plain_ = plain; }
    void failGuidRead() { guidFails_ = true; }

    int statusQueries() {
        std::lock_guard lock(mutex_);
        return statusQueries_;
    }
    void resetStatusQueries() {
        std::lock_guard lock(mutex_);
        statusQueries_ = 0;
    }
    // Returns once n status queries were made since the last reset: the cycle of query n-1
    // has then reported.
    bool waitForStatusQueries(int n) {
        return signal_.waitUntil([&] {
            std::lock_guard lock(mutex_);
            return statusQueries_ >= n;
        });
    }
    // Runs on the polling thread inside each status query, with the device lock held.
    void onStatusQuery(std::function<void()> hook) { queryHook_ = std::move(hook); }

    SimLightController& controller() { return controller_; }
    SimBridge& bridge() { return sim_->bridge(); }
    RecordingLight& light() { return light_; }
    StandbyChip& chip() { return chip_; }
    Signal& signal() { return signal_; }
    std::recursive_mutex& deviceLock() { return *lock_; }
    // The commands the controller took since the last clear, status queries included.
    std::vector<Bytes> commands() { return controller_.commandBytes(); }

    IUsbDevice* GetUsbDevice() override { return &transport_; }
    ILight* GetLight(bool) override { return &light_; }
    IPort* GetPort() override { return &port_; }
    II2C* GetI2C() override { return &i2c_; }
    IVideoChip* GetVideoChip() override { return &chip_; }
    int ReadDeviceParam(int id, void* data) override {
        if (id == 4) {
            *static_cast<int*>(data) = deviceType_;
            return 0;
        }
        if (id == 1) {
            if (guidFails_)
                return -4;
            std::memset(data, 0, 32);
            std::memcpy(data, &kReaderGuid, sizeof kReaderGuid);
            return 0;
        }
        return -1;
    }
    void GetPassportEventFlag(bool* flag) override { *flag = plain_; }

private:
    std::recursive_mutex* lock_ = nullptr;
    Signal signal_;
    SimI2CBus bus_;
    SimLightController controller_;
    std::unique_ptr<SimCameraReader> sim_;
    hwdevicetvk::UsbDeviceCommon transport_;
    hwdevicetvk::CCamI2C i2c_;
    ci::CCamPort port_;
    RecordingLight light_;
    StandbyChip chip_;
    int deviceType_ = 1;
    bool plain_ = false;
    bool guidFails_ = false;
    std::mutex mutex_;
    int statusQueries_ = 0;
    std::function<void()> queryHook_;
    bool opened_ = false;
};

// The host's side: a variable holding its function, and the notifications it received.
struct Note {
    int kind;
    unsigned value;
    bool operator==(const Note& o) const { return kind == o.kind && value == o.value; }
};
inline std::ostream& operator<<(std::ostream& os, const Note& n) {
    return os << "(" << n.kind << "," << n.value << ")";
}

// The starts ('S') and ends ('E') of the calls whose lines begin with name ("<Class>::<call>: "),
// in the order logged: two calls that ran one after the other never show "SS".
inline std::string callOrder(const std::vector<std::string>& lines, const std::string& name) {
    std::string order;
    for (const std::string& line : lines) {
        if (line.find(name + "START") != std::string::npos)
            order += 'S';
        else if (line.find(name + "END(") != std::string::npos)
            order += 'E';
    }
    return order;
}

class Host {
public:
    static Host*& current() {
        static Host* host = nullptr;
        return host;
    }
    explicit Host(Signal& signal) : signal_(signal) { current() = this; }
    ~Host() { current() = nullptr; }
    static void WINAPI callback(HANDLE, int kind, unsigned value, void*) {
        Host* host = current();
        {
            std::lock_guard lock(host->mutex_);
            host->notes_.push_back({kind, value});
        }
        if (host->reenter_)
            host->reenter_();
        host->signal_.notify();
    }
    std::vector<Note> notes() {
        std::lock_guard lock(mutex_);
        return notes_;
    }
    bool waitForNotes(std::size_t n) {
        return signal_.waitUntil([&] {
            std::lock_guard lock(mutex_);
            return notes_.size() >= n;
        });
    }
    void onCallback(std::function<void()> f) { reenter_ = std::move(f); }
    void clear() { __atomic_store_n(&function, nullptr, __ATOMIC_RELEASE); }

    SensorCallback function = &Host::callback;  // the variable whose address the sensor keeps

private:
    Signal& signal_;
    std::mutex mutex_;
    std::vector<Note> notes_;
    std::function<void()> reenter_;
};

// Two host threads that end a sensor at once while the host's function holds the sensor's thread
// until both ends have returned.
class EndsFromTwoHosts {
public:
    EndsFromTwoHosts(Host& host, Signal& signal) : signal_(signal) {
        host.onCallback([this] {
            signal_.notify();  // the note is in
            signal_.waitUntil([this] { return returned_.load() == 2; });
        });
    }
    // Once the host's function holds the thread: both ends' results.
    std::vector<int> run(ISensor& sensor) {
        std::vector<int> results(2, 1);
        std::vector<std::thread> hosts;
        for (std::size_t i = 0; i < 2; ++i) {
            hosts.emplace_back([&, i] {
                results[i] = sensor.Uninitialize();
                ++returned_;
                signal_.notify();
            });
        }
        for (std::thread& h : hosts)
            h.join();
        return results;
    }

private:
    Signal& signal_;
    std::atomic<int> returned_{0};
};

}  // namespace sensortest
