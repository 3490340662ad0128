// A simulated older reader plugged in, log lines captured, virtual time; everything is taken
// away again after the test.
#pragma once

#include <gtest/gtest.h>
#include <legacy/SimLegacyReader.h>
#include <platform/win32.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "access/MakerIds.h"
#include "logging/Logger.h"

namespace legacytest {

using sim::legacy::Bytes;
using sim::legacy::SimLegacyReader;
using sim::legacy::SimLegacyReaderConfig;

inline SimLegacyReaderConfig makerReader(std::uint16_t productId) {
    SimLegacyReaderConfig c;
    c.vendorId = devices::access::kMakerVendorId;
    c.productId = productId;
    return c;
}

class LegacyReaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::useVirtual(0);
        platform::registry::reset();
        common::log::Logger::instance()->resetForTesting();
        common::log::Logger::instance()->setEnabled(true);
        platform::debugOutput::startCapture();
    }
    // A fixture that owns transports or readers releases them first, then calls this.
    void TearDown() override {
        sims_.clear();
        platform::devices::reset();
        platform::devicetree::reset();
        platform::registry::reset();
        platform::debugOutput::stopCapture();
        common::log::Logger::instance()->resetForTesting();
        platform::clock::useReal();
    }

    SimLegacyReader& plug(const SimLegacyReaderConfig& config) {
        sims_.push_back(std::make_unique<SimLegacyReader>(config));
        sims_.back()->plug();
        return *sims_.back();
    }
    SimLegacyReader& sim(std::size_t index = 0) { return *sims_.at(index); }

    // The lines logged since the last call.
    static std::vector<std::string> logLines() { return platform::debugOutput::takeCaptured(); }
    static bool contains(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    static bool logged(const std::string& text) { return contains(logLines(), text); }

    std::vector<std::unique_ptr<SimLegacyReader>> sims_;
};

}  // namespace legacytest

#include <ri/CReaderDevice.h>

namespace legacytest {

// An older reader object opened on a plugged simulated reader.
class ReaderFixture : public LegacyReaderFixture {
protected:
    void TearDown() override {
        reader_.reset();
        LegacyReaderFixture::TearDown();
    }
    // Plugs the reader, creates the reader object and opens its transport; logs start empty.
    int open(const SimLegacyReaderConfig& config) {
        SimLegacyReader& simReader = plug(config);
        reader_ = ri::CreateReaderDevice();
        const int r = reader_->GetUsbDevice()->Open(simReader.pathA().c_str(), 0);
        simReader.driver().clearLog();
        simReader.firmware().clearLog();
        logLines();
        return r;
    }
    ri::CReaderDevice& reader() { return static_cast<ri::CReaderDevice&>(*reader_); }
    std::vector<Bytes> commands(std::uint8_t code) { return sim().firmware().commandsWith(code); }
    std::vector<Bytes> commands() { return sim().firmware().commands(); }

    std::shared_ptr<IReaderDevice> reader_;
};

}  // namespace legacytest
