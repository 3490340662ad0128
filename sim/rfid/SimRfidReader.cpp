// Reader firmware model: reset and restart; every other command is refused for now.
#include "rfid/SimRfidReader.h"

namespace sim::rfid {

namespace {

constexpr std::uint8_t kCmdRestart = 0x20;
constexpr std::uint8_t kCmdReset = 0x3F;
constexpr std::uint8_t kCmdApdu = 0x41;

}  // namespace

SimRfidReader::SimRfidReader(ReaderIdentity identity) : identity_(identity) {}

ReaderAnswer SimRfidReader::execute(const Bytes& command) {
    std::scoped_lock lock(mutex_);
    log_.push_back(command);
    ReaderAnswer answer;
    if (command.empty())
        return answer;
    switch (command[0]) {
        case kCmdRestart:
            fieldOn_ = false;
            return answer;  // restarts without answering
        case kCmdReset:
            fieldOn_ = false;
            answer.kind = ReaderAnswer::Kind::Plain;
            answer.data = {identity_.firmwareMajor,
                           identity_.firmwareMinor,
                           0x00,
                           0x00,
                           identity_.serial[0],
                           identity_.serial[1],
                           identity_.serial[2],
                           identity_.serial[3]};
            return answer;
        case kCmdApdu:
            if (!apduHandler_) {
                answer.kind = ReaderAnswer::Kind::Error;  // no card answers
                return answer;
            }
            answer.kind = ReaderAnswer::Kind::Apdu;
            answer.data = apduHandler_(Bytes(command.begin() + 2, command.end()));
            return answer;
        default:
            answer.kind = ReaderAnswer::Kind::Error;
            answer.errorCode = 0xFF;
            return answer;
    }
}

void SimRfidReader::setApduHandler(ApduHandler handler) {
    std::scoped_lock lock(mutex_);
    apduHandler_ = std::move(handler);
}

ReaderIdentity SimRfidReader::identity() const {
    std::scoped_lock lock(mutex_);
    return identity_;
}

void SimRfidReader::setIdentity(const ReaderIdentity& identity) {
    std::scoped_lock lock(mutex_);
    identity_ = identity;
}

bool SimRfidReader::fieldOn() const {
    std::scoped_lock lock(mutex_);
    return fieldOn_;
}

std::vector<Bytes> SimRfidReader::commandLog() const {
    std::scoped_lock lock(mutex_);
    return log_;
}

void SimRfidReader::clearLog() {
    std::scoped_lock lock(mutex_);
    log_.clear();
}

}  // namespace sim::rfid
