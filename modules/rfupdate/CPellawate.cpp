// The updater module's commands.
#include "rfupdate/CPellawate.h"

#include <logging/Log.h>
#include <text/ScopeGuard.h>
#include <text/StringUtils.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "rfupdate/Dfu.h"
#include "rfupdate/MassStorageUpdate.h"
#include "rfupdate/SerialSync.h"
#include "rfupdate/StatusCallback.h"
#include "rfupdate/UpdateRecord.h"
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

// The leading decimal number of a version text; none for a text without one (a device version
// that no 2101 has read, since load or since 2100).
std::optional<long> majorOf(const std::string& version) {
    const char* begin = version.c_str();
    char* end = nullptr;
    errno = 0;
    const long major = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return major;
}

}  // namespace

CPellawate::CPellawate() : IProcessFunction(updaterCommands()) {}

int CPellawate::process(unsigned command, void* p1, const char* p2, int /*p3*/, void* p4) {
    if (command < kClearDeviceVersion || command > kReadSerial)
        return ePCR_NotHandled;
    return run(command, p1, p2, p4);
}

void CPellawate::handOut(void* p4, const std::string& text) {
    if (p4 == nullptr || text.empty())
        return;
    *static_cast<const char**>(p4) = handedOut_->store(text);
}

// The module's lock guards its texts and the update mark only: the reader has its own, and no
// lock of either is held while the host's callback runs. A host thread's command that comes
// while another one runs (or from its callback) meets the reader as the callback would.
int CPellawate::run(unsigned command, void* p1, const char* p2, void* p4) {
    switch (command) {
        case kClearDeviceVersion: {
            const std::lock_guard lock(mutex_);
            deviceVersion_.clear();
            return result::kOk;
        }
        case kConnectAndReadVersion:
            return connectAndReadVersion(p4);
        case kUpdateFirmware:
            return update(reinterpret_cast<std::intptr_t>(p1), p2);
        case kDisconnectReader:
            reader_.Disconnect();
            return result::kOk;
        case kReadFileVersion:
            return readFileVersion(p2, p4);
        case kSyncSerial: {
            const std::string text = SyncSerial();
            const std::lock_guard lock(mutex_);
            serialText_ = text;
            handOut(p4, serialText_);
            return result::kOk;
        }
        case kReadSerial:
            return readSerial(p4);
        default:
            return ePCR_NotHandled;
    }
}

int CPellawate::connectAndReadVersion(void* p4) {
    if (const int rc = reader_.Reconnect(); rc != result::kOk)
        return rc;
    const std::string version = reader_.GetFirmwareVersion();
    // The reader runs firmware again: whatever an earlier update left behind is over.
    if (!version.empty())
        forgetReaderVersionBeforeUpdate();
    const std::lock_guard lock(mutex_);
    deviceVersion_ = version;
    handOut(p4, deviceVersion_);
    return result::kOk;
}

int CPellawate::update(std::intptr_t mode, const char* path) {
    std::string deviceVersion;
    {
        // A second update, from the callback of this one or from another host thread, would
        // pull the reader and the engine's state from under this one.
        const std::lock_guard lock(mutex_);
        if (updating_) {
            common::log::print("", 1, "RfUpdate", "2102 refused: an update is already running");
            return result::kUpdateRunning;
        }
        updating_ = true;
        deviceVersion = deviceVersion_;
    }
    const common::text::ScopeGuard done([this] {
        const std::lock_guard lock(mutex_);
        updating_ = false;
    });
    if (mode == 0 || path == nullptr)
        return result::kBadArgument;
    // A host that restarted while an update it had begun left the reader in its boot loader
    // cannot ask the reader: the version the reader had then stands for it.
    const bool versionKnown = majorOf(deviceVersion).has_value();
    if (!versionKnown)
        deviceVersion = readerVersionBeforeUpdate();
    // The rule looks at the file about to be installed, never at whatever file was last
    // asked about. An empty path installs nothing; the update step reports it.
    std::string fileVersion;
    if (*path != '\0') {
        if (GetFileVersion(path, fileVersion) != result::kOk)
            return result::kBadArgument;
        const std::optional<long> fileMajor = majorOf(fileVersion);
        const std::optional<long> deviceMajor = majorOf(deviceVersion);
        const bool newBootLoaderNeeded = fileMajor && *fileMajor > kLastOldBootLoaderMajor;
        if (newBootLoaderNeeded && deviceMajor == kLastOldBootLoaderMajor)
            return result::kVersionRefused;
        // A reader that could not be asked (one left in its boot loader by a cut update, after
        // the host restarted) may run firmware 22: only a file any reader takes goes to it.
        if (newBootLoaderNeeded && !deviceMajor) {
            reportStatus(this, status::kError, status::kDeviceVersionUnknown);
            return result::kVersionRefused;
        }
    }

    // Kept until the update ends well: a cut one leaves the reader in its boot loader, where
    // nothing can ask it which boot loader it has.
    if (versionKnown && (mode == kModeMassStorage || mode == kModeDfu))
        rememberReaderVersionBeforeUpdate(deviceVersion);
    int rc = result::kBadArgument;
    if (mode == kModeMassStorage)
        rc = UpdateViaMassStorage(path);
    else if (mode == kModeDfu)
        rc = UpdateViaDfu(path);
    else
        reportStatus(this, status::kError, status::kWrongUpdateMode);
    if (rc == result::kOk)
        forgetReaderVersionBeforeUpdate();
    // The reader has left its PC/SC mode (or is about to): the connection is stale.
    reader_.Disconnect();
    return rc;
}

int CPellawate::readFileVersion(const char* path, void* p4) {
    if (path == nullptr)
        return result::kOk;
    std::string version;
    const int rc = GetFileVersion(path, version);
    const std::lock_guard lock(mutex_);
    fileVersion_ = version;
    if (rc == result::kOk)
        handOut(p4, fileVersion_);
    return rc;
}

int CPellawate::readSerial(void* p4) {
    std::vector<std::uint8_t> bytes = reader_.ReadSerial();
    std::reverse(bytes.begin(), bytes.end());
    const std::lock_guard lock(mutex_);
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
