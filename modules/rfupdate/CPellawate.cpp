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
#include "rfupdate/UpdateRun.h"
#include "rfupdate/UpdaterResults.h"
#include "rfupdate/VendorEscapeRequest.h"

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

CPellawate::CPellawate() : IProcessFunction(updaterCommands()) {
    // A record an earlier version left inside the configuration tree hides the machine's
    // settings from every program that reads them, updater or not.
    moveOldUpdateRecords();
}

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
            deviceSerial_.clear();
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
            std::string replaced;
            const std::string text = rfupdate::SyncSerial(reader_, this, &replaced);
            if (!replaced.empty() && !sameReader(replaced, text))
                followNewSerial(replaced, text);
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
    // A reader running a version newer than the one kept for it has taken an update since: its
    // record is over. The same version or an older one says nothing (an update of it may be
    // about to send it to its boot loader, from another thread or this one's callback).
    const std::string serial = version.empty() ? std::string() : readerSerial();
    if (!serial.empty() && anyUpdateRecord()) {
        const std::string kept = readUpdateRecord(serial);
        if (!kept.empty() && newerVersion(version, kept))
            clearUpdateRecord(serial);
    }
    const std::lock_guard lock(mutex_);
    deviceVersion_ = version;
    deviceSerial_ = serial;
    handOut(p4, deviceVersion_);
    return result::kOk;
}

std::string CPellawate::readerSerial() {
    std::vector<std::uint8_t> reply;
    if (!reader_.Transceive(makeVendorEscapeRequest(VendorCommand::ReadSerial), reply))
        return {};
    return readerSerialText(reply);
}

void CPellawate::followNewSerial(const std::string& before, const std::string& after) {
    {
        // The version a 2101 read is still that reader's; its boot loader will show the new
        // serial.
        const std::lock_guard lock(mutex_);
        if (sameReader(deviceSerial_, before))
            deviceSerial_ = after;
    }
    const std::string kept = readUpdateRecord(before);
    if (kept.empty())
        return;
    if (readUpdateRecord(after).empty() && !writeUpdateRecord(after, kept))
        return;  // the old record still stands for the reader rather than none
    clearUpdateRecord(before);
}

int CPellawate::update(std::intptr_t mode, const char* path) {
    std::string deviceVersion;
    std::string deviceSerial;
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
        deviceSerial = deviceSerial_;
    }
    const common::text::ScopeGuard done([this] {
        const std::lock_guard lock(mutex_);
        updating_ = false;
    });
    // The connection this update began with; one another thread makes meanwhile is its own.
    const std::uint64_t connection = reader_.connection();
    if (mode == 0 || path == nullptr)
        return result::kBadArgument;
    UpdateRun run;
    // A host that restarted while an update it had begun left the reader in its boot loader
    // cannot ask the reader: the version kept for that reader stands for it.
    const bool versionKnown = majorOf(deviceVersion).has_value();
    // The rule looks at the file about to be installed, never at whatever file was last
    // asked about. An empty path installs nothing; the update step reports it.
    if (*path != '\0') {
        if (GetFileVersion(path, run.fileVersion) != result::kOk)
            return result::kBadArgument;
        const std::optional<long> fileMajor = majorOf(run.fileVersion);
        const bool newBootLoaderNeeded = fileMajor && *fileMajor > kLastOldBootLoaderMajor;
        if (newBootLoaderNeeded && versionKnown &&
            majorOf(deviceVersion) == kLastOldBootLoaderMajor)
            return result::kVersionRefused;
        // A reader that could not be asked may run firmware 22: a file that needs the newer
        // boot loader goes only to a boot loader that shows the serial of a reader whose
        // version was kept, and only when that version had the newer boot loader.
        const auto judgeByRecord = [this, newBootLoaderNeeded](const std::string& bootSerial) {
            if (!newBootLoaderNeeded)
                return result::kOk;
            const std::optional<long> keptMajor = majorOf(readUpdateRecord(bootSerial));
            if (!keptMajor) {
                reportStatus(this, status::kError, status::kDeviceVersionUnknown);
                return result::kVersionRefused;
            }
            return *keptMajor == kLastOldBootLoaderMajor ? result::kVersionRefused : result::kOk;
        };
        if (newBootLoaderNeeded && !versionKnown) {
            if (!anyUpdateRecord()) {
                reportStatus(this, status::kError, status::kDeviceVersionUnknown);
                return result::kVersionRefused;
            }
            run.admit = judgeByRecord;
        } else if (versionKnown) {
            // The version read belongs to the reader it was read from: a boot loader that shows
            // another reader's serial (a reader swapped since, whose 2101 failed) is judged as
            // a reader that could not be asked.
            run.admit = [judgeByRecord, deviceSerial](const std::string& bootSerial) {
                if (bootSerial.empty() || sameReader(bootSerial, deviceSerial))
                    return result::kOk;
                return judgeByRecord(bootSerial);
            };
        }
    }

    // Kept until the update ends well: a cut one leaves the reader in its boot loader, where
    // nothing can ask it which boot loader it has.
    std::string recorded;
    if (versionKnown && (mode == kModeMassStorage || mode == kModeDfu) && run.allowsStep()) {
        // A reader with the newer boot loader cut off in it could never again take the
        // firmware it needs: only its record tells what it ran.
        const std::optional<long> major = majorOf(deviceVersion);
        const bool recordNeeded = major && *major > kLastOldBootLoaderMajor;
        const std::string serial = readerSerial();
        std::string fault;
        if (sameReader(serial, deviceSerial)) {
            if (!writeUpdateRecord(serial, deviceVersion))
                fault = recordStoreFault();
            else
                recorded = serial;
        } else if (recordNeeded && !serial.empty()) {
            // Its boot loader would show the serial it answers now (another program wrote one
            // since the version was read), which is not the one the version belongs to. A reader
            // that does not answer cannot be asked for its boot loader either.
            fault = "the reader answers serial '" + serial + "', not " +
                    (deviceSerial.empty() ? std::string("the one") : deviceSerial) +
                    " whose version was read";
        }
        if (!fault.empty()) {
            const std::string text = "the update's record cannot be kept: " + fault +
                                     (recordNeeded ? "; the update is not started"
                                                   : "; it is kept only while this process runs");
            common::log::print("", 1, "RfUpdate", "%s", text.c_str());
            reportStatus(this, status::kError, text.c_str());
            if (recordNeeded) {
                if (sameReader(serial, deviceSerial))
                    clearUpdateRecord(serial);
                return result::kVersionRefused;
            }
            recorded = serial;
        }
    }
    int rc = result::kBadArgument;
    if (mode == kModeMassStorage)
        rc = rfupdate::UpdateViaMassStorage(reader_, path, retryCount_, this, run);
    else if (mode == kModeDfu)
        rc = rfupdate::UpdateViaDfu(reader_, path, this, run);
    else
        reportStatus(this, status::kError, status::kWrongUpdateMode);
    // The reader back on the new image: its update is over. So is one whose reader refused to
    // leave its firmware, when no boot loader was found either.
    if (rc == result::kOk)
        clearUpdateRecord(run.readerBack);
    else if (!recorded.empty() && run.bootRequestRefused &&
             (mode == kModeMassStorage || rc == result::kDeviceNotFound))
        clearUpdateRecord(recorded);
    // The reader has left its PC/SC mode (or is about to): the connection is stale.
    reader_.DisconnectUnlessReconnected(connection);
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
    UpdateRun run;
    GetFileVersion(path, run.fileVersion);
    return rfupdate::UpdateViaMassStorage(reader_, path, retryCount_, this, run);
}

int CPellawate::UpdateViaDfu(const std::string& path) {
    UpdateRun run;
    GetFileVersion(path, run.fileVersion);
    return rfupdate::UpdateViaDfu(reader_, path, this, run);
}

std::string CPellawate::SyncSerial() {
    return rfupdate::SyncSerial(reader_, this);
}

}  // namespace rfupdate
