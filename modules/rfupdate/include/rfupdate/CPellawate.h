// The updater module: the RFID reader's firmware commands 2100-2106.
#pragma once

#include <modularity/IProcessFunction.h>
#include <modularity/ReplyTexts.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rfupdate/RfidDevice.h"

namespace rfupdate {

// Command numbers the module serves.
enum UpdaterCommand : unsigned {
    kClearDeviceVersion = 2100,
    kConnectAndReadVersion = 2101,
    kUpdateFirmware = 2102,
    kDisconnectReader = 2103,
    kReadFileVersion = 2104,
    kSyncSerial = 2105,
    kReadSerial = 2106,
};

// Update modes of 2102 (p1).
inline constexpr std::intptr_t kModeMassStorage = 1;
inline constexpr std::intptr_t kModeDfu = 2;

// Serves the firmware commands on the caller's thread: host threads may call it together, and
// a status callback may call in. No lock is held while the callback runs; one update at a time.
// Owns the reader connection and the texts it hands out through p4; a text handed out stays
// valid until the same thread calls again or ends. Reports go to the process-wide status
// callback.
class CPellawate : public moduleprocessgl::IProcessFunction {
public:
    // Drive searches of a mass-storage update, 2 seconds apart.
    static constexpr int kDefaultRetryCount = 20;

    CPellawate();
    ~CPellawate() override = default;

    // 0 success, 1 not handled, or a negative updater result. p3 is not read; p4, when set,
    // is a const char** that receives one of the module's texts.
    int process(unsigned command, void* p1, const char* p2, int p3, void* p4) override;

    int UpdateViaMassStorage(const std::string& path);
    int UpdateViaDfu(const std::string& path);
    std::string SyncSerial();
    // Host threads that hold a text handed out by the module.
    std::size_t handedOutTextCount() const { return handedOut_->count(); }

private:
    int connectAndReadVersion(void* p4);
    int update(std::intptr_t mode, const char* path);
    int readFileVersion(const char* path, void* p4);
    int readSerial(void* p4);
    // The connected reader's serial text, asked without a report; empty when it cannot be.
    std::string readerSerial();
    // The reader that answered before now answers after: what is known or kept of it follows.
    void followNewSerial(const std::string& before, const std::string& after);
    int run(unsigned command, void* p1, const char* p2, void* p4);
    // A copy of text for the calling thread, whose pointer goes out through p4.
    void handOut(void* p4, const std::string& text);

    int retryCount_ = kDefaultRetryCount;
    std::string deviceVersion_;
    std::string deviceSerial_;  // the serial text of the reader whose version that is
    std::string serialText_;
    std::string fileVersion_;
    // Guards the texts and the update mark; held for moments, never across a device exchange or
    // a report.
    std::mutex mutex_;
    bool updating_ = false;  // a 2102 is running; no other may start
    // The last text handed out to each host thread.
    std::shared_ptr<common::modularity::ReplyTexts> handedOut_ =
        std::make_shared<common::modularity::ReplyTexts>();
    RfidDevice reader_;  // declared last: it goes first, reporting its disconnection
};

// The largest firmware image there can be: what the biggest flash of the reader's controllers
// holds. A larger file is no reader firmware, and the updates' time bounds rest on it.
inline constexpr std::size_t kLargestFirmwareBytes = 512 * 1024;

// The firmware file's version "major.minor" from the two bytes after its first "FWRFID".
// Empties version first; 0, or result::kBadArgument for an empty path, a file that cannot be
// read, or a missing or zero major version.
int GetFileVersion(const std::string& path, std::string& version);

}  // namespace rfupdate
