// The RFID reader's mass-storage boot loader: a drive that shows up a while after the reader
// restarted, labelled "CRP DISABLD", holding the old image "firmware.bin".
#pragma once

#include <platform/win32.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim::pcsc {

// Owns the drive's host directory (a new temporary one each time it is presented) and its
// entry in the platform's volume table; the destructor removes both. Thread-safe.
class SimMassStorageBootLoader final {
public:
    static constexpr const char* kLabel = "CRP DISABLD";
    static constexpr const char* kOldImageName = "firmware.bin";

    SimMassStorageBootLoader() = default;
    SimMassStorageBootLoader(const SimMassStorageBootLoader&) = delete;
    SimMassStorageBootLoader& operator=(const SimMassStorageBootLoader&) = delete;
    ~SimMassStorageBootLoader();

    // How long after the restart the drive is listed (default 3 s).
    void setDelayMs(std::uint64_t delayMs);
    void setLabel(std::string label);
    void setOldImage(std::vector<std::uint8_t> image);
    std::vector<std::uint8_t> oldImage() const;
    void setWriteProtected(bool on);
    // The drive's volume serial number (the boot loader shows its reader's serial there).
    void setVolumeSerial(std::uint32_t serial);
    // When off, the restart presents no drive at all.
    void setEnabled(bool on);

    // The restart: a fresh directory with the old image, listed delayMs from now.
    void present();
    // The drive goes away and its directory is deleted.
    void remove();

    // Empty until presented.
    std::string root() const;
    int presentations() const;

private:
    void removeLocked();

    mutable std::mutex mutex_;  // guards every member below
    std::uint64_t delayMs_ = 3000;
    std::string label_ = kLabel;
    std::vector<std::uint8_t> oldImage_{'O', 'L', 'D', 'F', 'W', 'R', 'F', 'I', 'D', 21, 3};
    bool writeProtected_ = false;
    bool enabled_ = true;
    std::uint32_t volumeSerial_ = 0x1234ABCD;
    std::string directory_;
    std::string root_;
    int presentations_ = 0;
};

}  // namespace sim::pcsc
