// The firmware-update bench in one object: the RFID reader behind a simulated PC/SC service,
// its mass-storage and DFU boot loaders, the volume table and the USB bus, on virtual time,
// with a recorder for the host's status callback.
#pragma once

#include <platform/win32.h>
#include <sim_pcsc/SimPcscService.h>
#include <sim_pcsc/SimRfidReaderFirmware.h>
#include <sim_usb/SimDfuDevice.h>
#include <sim_usb/SimUsbBus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim::updateworld {

struct StatusReport {
    const void* sender;
    int code;
    std::string text;
};

// The host's status function, as the library's SetStatusCallback takes it.
using StatusFunction = void(STDCALL*)(const void* sender, int code, const char* text);

// Routes the platform's PC/SC calls, libusb table, volume table and clock to the bench for its
// lifetime and puts them back afterwards; one world at a time. A clock already on virtual time
// keeps its time; a real one turns virtual at 0 and real again afterwards. The reader
// (version 22.7) is plugged; command 247 presents the mass-storage drive 3 s later, command 249
// plugs the DFU boot loader (run-time mode first) 800 ms later; each boot loader shows the
// reader's serial (the DFU device's serial string, the drive's volume serial number). The mass-
// storage boot loader takes a firmware image copied onto its drive and restarts the reader on it,
// as the DFU boot loader does after its reset; the reader then answers the image's version. A
// second drive, "SYSTEM", is always there. Everything lives in a temporary directory the world
// deletes. Not thread-safe, but for its status recorder, which host threads may call together.
class SimUpdateWorld final {
public:
    // The reader's DFU boot loader enumerates with the maker's id.
    static constexpr std::uint16_t kBootLoaderVendor = 0x3A8D;
    static constexpr std::uint16_t kBootLoaderProduct = 0x70FF;
    static constexpr std::uint32_t kDfuDelayMs = 800;

    // A host that restarted finds the machine as the last one left it: the registry's record
    // of a cut update is kept.
    enum class Start { Fresh, HostRestarted };
    explicit SimUpdateWorld(Start start = Start::Fresh);
    SimUpdateWorld(const SimUpdateWorld&) = delete;
    SimUpdateWorld& operator=(const SimUpdateWorld&) = delete;
    ~SimUpdateWorld();

    sim::pcsc::SimPcscService& pcsc() { return *pcsc_; }
    sim::pcsc::SimRfidReaderFirmware& reader() { return reader_; }
    sim::pcsc::SimMassStorageBootLoader& massStorage() { return reader_.massStorage(); }
    sim::usb::SimUsbBus& usb() { return bus_; }
    // Replaces the DFU boot loader that command 249 plugs.
    void setDfuOptions(const sim::usb::SimDfuOptions& options);
    sim::usb::SimDfuDevice& dfuDevice() { return *dfu_; }
    static sim::usb::SimDfuOptions defaultDfuOptions();
    // The reader as a cut update leaves it: gone from PC/SC, its DFU boot loader on the bus in
    // DFU mode, idle, showing the reader's serial.
    void leaveReaderInDfuBootLoader();
    // A boot loader that restarts the reader on its old image whatever it was given.
    void setRestartsIntoOldImage(bool on) { restartsIntoOldImage_ = on; }
    // The mass-storage boot loader ignores what is copied onto its drive: the reader never
    // comes back.
    void setMassStorageTakesImage(bool on) { massStorageTakesImage_ = on; }
    // The reader answers on PC/SC only this long after its boot loader restarted it (0: at
    // once), as a slow one does.
    void setComesBackAfterMs(std::uint64_t ms) { comesBackAfterMs_ = ms; }
    // The image the mass-storage boot loader took, empty before.
    std::vector<std::uint8_t> massStorageImage() const;
    // The names of the files on its drive when it took the image, sorted.
    std::vector<std::string> massStorageFiles() const;
    // The reader's serial as its boot loaders show it.
    std::string readerSerialText() const;

    // The world's own directory (ends in "/").
    const std::string& directory() const { return directory_; }
    // A new directory in the world mounted as a drive with this label; returns its root.
    std::string addDrive(const std::string& name, const platform::volumes::Volume& volume);
    // A firmware file in the world: imageSize bytes holding "FWRFID", major and minor near the
    // start, optionally followed by a DFU suffix for any device. Returns its path; throws
    // std::system_error, leaving no file, when it cannot be written whole.
    std::string writeFirmware(const std::string& name, std::uint8_t major, std::uint8_t minor,
                              std::size_t imageSize = 1000, bool dfuSuffix = false);
    // The image part of a file written by writeFirmware (without its suffix).
    std::vector<std::uint8_t> firmwareImage(const std::string& path) const;
    static std::vector<std::uint8_t> readFile(const std::string& path);

    // Status reports through statusFunction(), in order; the listener, when set, sees each
    // one as it comes, on the reporting thread, with no lock of the world held. Reports may
    // come from several host threads at once.
    static StatusFunction statusFunction();
    std::vector<StatusReport> reports() const;
    std::vector<std::pair<int, std::string>> codesAndTexts() const;
    void clearReports();
    void setReportListener(std::function<void(const StatusReport&)> listener);

private:
    static void STDCALL record(const void* sender, int code, const char* text);
    // The list hook: a drive holding a new image restarts the reader on it.
    void massStorageTakesWhatWasCopied();
    // The reader back from a boot loader, on the image or (by option) its old firmware.
    void restartReader(const std::vector<std::uint8_t>& image);
    static SimUpdateWorld*& current();

    std::shared_ptr<sim::pcsc::SimPcscService> pcsc_;
    sim::pcsc::SimRfidReaderFirmware reader_;
    sim::usb::SimUsbBus bus_;
    std::shared_ptr<sim::usb::SimDfuDevice> dfu_;
    std::string directory_;
    // The clock mode in force before the world, put back after it.
    bool clockWasVirtual_ = false;
    bool restartsIntoOldImage_ = false;
    bool massStorageTakesImage_ = true;
    std::uint64_t comesBackAfterMs_ = 0;
    // When the reader restarted late comes back; guarded by imageLock_.
    std::optional<std::uint64_t> comesBackAt_;
    mutable std::mutex imageLock_;  // guards massStorageImage_
    std::vector<std::uint8_t> massStorageImage_;
    std::vector<std::string> massStorageFiles_;
    mutable std::mutex reportsLock_;  // guards reports_
    std::vector<StatusReport> reports_;
    std::function<void(const StatusReport&)> listener_;
};

}  // namespace sim::updateworld
