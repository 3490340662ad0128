// The updater module's commands.
#include "rfupdate/CPellawate.h"

#include <text/StringUtils.h>

#include <algorithm>
#include <vector>

#include "rfupdate/Dfu.h"
#include "rfupdate/MassStorageUpdate.h"
#include "rfupdate/SerialSync.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdaterResults.h"

namespace rfupdate {
namespace {

// Firmware 23 and later needs a boot loader that reader firmware 22 does not have.
constexpr int kLastOldBootLoaderMajor = 22;

std::vector<eProcessGlCommands> updaterCommands() {
    std::vector<eProcessGlCommands> commands;
    for (unsigned c = kClearDeviceVersion; c <= kReadSerial; ++c)
        commands.push_back(static_cast<eProcessGlCommands>(c));
    return commands;
}

// The leading decimal number of a version text. A text without one throws
// std::invalid_argument (std::out_of_range beyond int), which the module host turns into
// "not handled".
int majorOf(const std::string& version) {
    return std::stoi(version, nullptr, 10);
}

}  // namespace

CPellawate::CPellawate() : IProcessFunction(updaterCommands()) {}

int CPellawate::process(unsigned command, void* p1, const char* p2, int /*p3*/, void* p4) {
    if (command < kClearDeviceVersion || command > kReadSerial)
        return ePCR_NotHandled;
    const std::scoped_lock lock(mutex_);
    return run(command, p1, p2, p4);
}

void CPellawate::handOut(void* p4, const std::string& text) {
    if (p4 == nullptr || text.empty())
        return;
    *static_cast<const char**>(p4) = handedOut_->store(handedOut_, text);
}

int CPellawate::run(unsigned command, void* p1, const char* p2, void* p4) {
    switch (command) {
        case kClearDeviceVersion:
            deviceVersion_.clear();
            return result::kOk;
        case kConnectAndReadVersion:
            return connectAndReadVersion(p4);
        case kUpdateFirmware:
            return update(reinterpret_cast<std::intptr_t>(p1), p2);
        case kDisconnectReader:
            reader_.Disconnect();
            return result::kOk;
        case kReadFileVersion:
            return readFileVersion(p2, p4);
        case kSyncSerial:
            serialText_ = SyncSerial();
            handOut(p4, serialText_);
            return result::kOk;
        case kReadSerial:
            return readSerial(p4);
        default:
            return ePCR_NotHandled;
    }
}

int CPellawate::connectAndReadVersion(void* p4) {
    if (const int rc = reader_.Reconnect(); rc != result::kOk)
        return rc;
    deviceVersion_ = reader_.GetFirmwareVersion();
    handOut(p4, deviceVersion_);
    return result::kOk;
}

int CPellawate::update(std::intptr_t mode, const char* path) {
    if (mode == 0 || path == nullptr)
        return result::kBadArgument;
    // The rule looks at the file about to be installed, never at whatever file was last
    // asked about. An empty path installs nothing; the update step reports it.
    const int deviceMajor = majorOf(deviceVersion_);
    if (*path != '\0') {
        std::string fileVersion;
        if (GetFileVersion(path, fileVersion) != result::kOk)
            return result::kBadArgument;
        if (deviceMajor == kLastOldBootLoaderMajor &&
            majorOf(fileVersion) > kLastOldBootLoaderMajor)
            return result::kVersionRefused;
    }

    int rc = result::kBadArgument;
    if (mode == kModeMassStorage)
        rc = UpdateViaMassStorage(path);
    else if (mode == kModeDfu)
        rc = UpdateViaDfu(path);
    else
        reportStatus(this, status::kError, status::kWrongUpdateMode);
    // The reader has left its PC/SC mode (or is about to): the connection is stale.
    reader_.Disconnect();
    return rc;
}

int CPellawate::readFileVersion(const char* path, void* p4) {
    if (path == nullptr)
        return result::kOk;
    const int rc = GetFileVersion(path, fileVersion_);
    if (rc == result::kOk)
        handOut(p4, fileVersion_);
    return rc;
}

int CPellawate::readSerial(void* p4) {
    std::vector<std::uint8_t> bytes = reader_.ReadSerial();
    std::reverse(bytes.begin(), bytes.end());
    serialText_ = common::text::bytesToHex(bytes, true);
    handOut(p4, serialText_);
    return result::kOk;
}

int CPellawate::UpdateViaMassStorage(const std::string& path) {
    return rfupdate::UpdateViaMassStorage(reader_, path, retryCount_, this);
}

int CPellawate::UpdateViaDfu(const std::string& path) {
    return rfupdate::UpdateViaDfu(reader_, path, this);
}

std::string CPellawate::SyncSerial() {
    return rfupdate::SyncSerial(reader_, this);
}

}  // namespace rfupdate
