// The firmware-update bench.
#include "sim_updateworld/SimUpdateWorld.h"

#include <errno.h>
#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "sim_pcsc/SimFiles.h"

namespace sim::updateworld {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the version marker sits in a generated image.
constexpr std::size_t kMarkerOffset = 16;
// Four 16-bit fields (8 bytes), the three signature letters, one length byte and a 4-byte CRC.
constexpr std::size_t kSuffixSize = 16;

// Low byte first: 0x0100 is appended as 00 01.
void putLe16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// DFU 1.1 appendix B: bcdDevice, idProduct, idVendor, bcdDFU, "UFD", bLength, dwCRC. 0xFFFF
// ids fit any device.
void appendDfuSuffix(Bytes& image) {
    putLe16(image, 0xFFFF);
    putLe16(image, 0xFFFF);
    putLe16(image, 0xFFFF);
    putLe16(image, 0x0100);
    image.insert(image.end(), {'U', 'F', 'D', kSuffixSize});
    // The CRC covers the image and the 12 suffix bytes already appended, so it must be computed
    // before its own four bytes go in. zlib complements its result at the end, while the DFU
    // suffix stores the value without that step; the ~ undoes it.
    const auto crc =
        static_cast<std::uint32_t>(~crc32(0L, image.data(), static_cast<uInt>(image.size())));
    for (int shift = 0; shift < 32; shift += 8)
        image.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// The version the reader reports once it runs this image: the two bytes after its marker.
std::optional<std::pair<std::uint8_t, std::uint8_t>> imageVersion(const Bytes& image) {
    static const Bytes marker = {'F', 'W', 'R', 'F', 'I', 'D'};
    const auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
    // Six marker bytes and two version bytes must fit, or at[6] and at[7] would read past the end
    // of a truncated image.
    if (at == image.end() || image.end() - at < 8)
        return std::nullopt;
    return std::make_pair(at[6], at[7]);
}

// The signature sits 8 bytes into the 16-byte suffix, hence n - 8. The size test comes first
// because n is unsigned and would wrap for a shorter file.
bool hasDfuSuffix(const Bytes& file) {
    const std::size_t n = file.size();
    return n >= kSuffixSize && file[n - 8] == 'U' && file[n - 7] == 'F' && file[n - 6] == 'D';
}

}  // namespace

// reader_ is built from *pcsc_, so pcsc_ must stay declared before it in the class. The hooks
// installed here capture this, which is why the destructor takes them off again.
SimUpdateWorld::SimUpdateWorld(Start start)
    : pcsc_(std::make_shared<sim::pcsc::SimPcscService>()), reader_(*pcsc_) {
    // Without a folder of its own the bench would put its drives wherever it was started, so it
    // refuses before it changes anything shared.
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaw-world-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so from here on pattern holds the name of
    // the directory it made.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    directory_ = pattern + "/";
    current() = this;
    // A bench already on virtual time (the reader tool's) keeps it running: its waits and
    // timestamps go on where they were.
    clockWasVirtual_ = platform::clock::isVirtual();
    if (!clockWasVirtual_)
        platform::clock::useVirtual();
    platform::volumes::reset();
    // A machine on which no update was ever cut: the updater's record of one is not there.
    if (start == Start::Fresh)
        for (const wchar_t* key : {L"Software\\Pellaw\\RfUpdate", L"Software\\Tarvik\\RfUpdate"})
            RegDeleteTreeW(HKEY_CURRENT_USER, key);
    platform::pcsc::useSimulated(pcsc_);
    platform::volumes::Volume system;
    system.label = "SYSTEM";
    system.fileSystem = "NTFS";
    addDrive("system", system);
    reader_.setVersion(22, 7);
    reader_.plug();
    setDfuOptions(defaultDfuOptions());
    pcsc_->setListHook([this] { massStorageTakesWhatWasCopied(); });
}

// The first serial byte is the lowest: 78 56 34 12 gives "12345678". A reply shorter than four
// bytes leaves the upper digits zero.
std::string SimUpdateWorld::readerSerialText() const {
    const Bytes serial = reader_.serialReply();
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4 && i < serial.size(); ++i)
        value |= static_cast<std::uint32_t>(serial[i]) << (8 * i);
    char text[9] = {};
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

void SimUpdateWorld::leaveReaderInDfuBootLoader() {
    reader_.unplug();
    dfu_->setSerialNumber(readerSerialText());
    dfu_->powerCycle(platform::clock::nowMs());
}

// Both boot loaders end here. The version is set before the reader is plugged, so a host that
// finds it again reads the new one; an image without a marker leaves the version as it was. With a
// delay set, only the due time is noted, and massStorageTakesWhatWasCopied() plugs the reader once
// a call finds that time reached.
void SimUpdateWorld::restartReader(const Bytes& image) {
    if (!restartsIntoOldImage_) {
        if (const auto version = imageVersion(image))
            reader_.setVersion(version->first, version->second);
    }
    if (comesBackAfterMs_ != 0) {
        const std::lock_guard lock(imageLock_);
        comesBackAt_ = platform::clock::nowMs() + comesBackAfterMs_;
        return;
    }
    reader_.plug();
}

void SimUpdateWorld::massStorageTakesWhatWasCopied() {
    {
        // A unique_lock, so that it can be released before plug() runs. Clearing the time while
        // still locked makes sure the reader is plugged once for each restart.
        std::unique_lock lock(imageLock_);
        if (comesBackAt_ && platform::clock::nowMs() >= *comesBackAt_) {
            comesBackAt_.reset();
            lock.unlock();
            reader_.plug();
        }
    }
    const std::string root = massStorage().root();
    if (root.empty() || !massStorageTakesImage_)
        return;
    // The boot loader takes the first file on its drive that is a new firmware image.
    std::vector<std::filesystem::path> files;
    // The error_code overloads end the scan quietly if the drive cannot be read, where the plain
    // ones would throw out of the hook.
    std::error_code error;
    for (std::filesystem::directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored))
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the choice of the first image repeatable.
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& path : files) {
        const Bytes file = readFile(path.string());
        if (!imageVersion(file) || file == massStorage().oldImage())
            continue;
        {
            // The lock ends with this block because restartReader() may take imageLock_ itself,
            // and a std::mutex locked twice by one thread can deadlock.
            const std::lock_guard lock(imageLock_);
            massStorageImage_ = file;
            massStorageFiles_.clear();
            for (const std::filesystem::path& p : files)
                massStorageFiles_.push_back(p.filename().string());
        }
        massStorage().remove();
        restartReader(file);
        return;
    }
}

std::vector<std::string> SimUpdateWorld::massStorageFiles() const {
    const std::lock_guard lock(imageLock_);
    return massStorageFiles_;
}

std::vector<std::uint8_t> SimUpdateWorld::massStorageImage() const {
    const std::lock_guard lock(imageLock_);
    return massStorageImage_;
}

// The hooks go first, since they call into this object. current() is cleared at the end, after
// which record() drops whatever is still reported.
SimUpdateWorld::~SimUpdateWorld() {
    pcsc_->setListHook(nullptr);
    reader_.setBootHook(nullptr);
    reader_.massStorage().remove();
    platform::pcsc::useSystem();
    platform::volumes::reset();
    if (!clockWasVirtual_)
        platform::clock::useReal();
    // A destructor must not throw, so a directory that cannot be removed is left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    current() = nullptr;
}

sim::usb::SimDfuOptions SimUpdateWorld::defaultDfuOptions() {
    sim::usb::SimDfuOptions o;
    o.vendorId = kBootLoaderVendor;
    o.runtimeProductId = kBootLoaderProduct;
    // Run-time and DFU mode share one product id, so a host cannot tell the modes apart by ids
    // alone.
    o.dfuProductId = kBootLoaderProduct;
    o.startInDfuMode = false;
    o.stallRuntimeStatus = true;
    return o;
}

// The boot hook reads dfu_ when it fires, so it plugs the latest device. A reference taken earlier
// from dfuDevice() still means the replaced one.
void SimUpdateWorld::setDfuOptions(const sim::usb::SimDfuOptions& options) {
    dfu_ = std::make_shared<sim::usb::SimDfuDevice>(bus_, options);
    // The reader restarts from its boot loader into the image it took, and reports its version.
    dfu_->setRestartHook([this](const Bytes& image) { restartReader(image); });
    reader_.setBootHook([this](sim::pcsc::SimRfidReaderFirmware::BootMode mode) {
        if (mode == sim::pcsc::SimRfidReaderFirmware::BootMode::Dfu) {
            dfu_->setSerialNumber(readerSerialText());
            // On virtual time 5000 the device is due on the bus at 5800.
            dfu_->plug(platform::clock::nowMs() + kDfuDelayMs);
        }
    });
}

std::string SimUpdateWorld::addDrive(const std::string& name,
                                     const platform::volumes::Volume& volume) {
    const std::string path = directory_ + name;
    std::filesystem::create_directories(path);
    return platform::volumes::mount(path, volume);
}

std::string SimUpdateWorld::writeFirmware(const std::string& name, std::uint8_t major,
                                          std::uint8_t minor, std::size_t imageSize,
                                          bool dfuSuffix) {
    // At least 24 bytes, so that marker and version fit after offset 16 however small imageSize
    // is.
    Bytes image(std::max<std::size_t>(imageSize, kMarkerOffset + 8));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(0x30 + (i * 13) % 71);
    const Bytes marker = {'F', 'W', 'R', 'F', 'I', 'D', major, minor};
    std::copy(marker.begin(), marker.end(), image.begin() + kMarkerOffset);
    if (dfuSuffix)
        appendDfuSuffix(image);
    const std::string path = directory_ + name;
    if (const int error = sim::pcsc::writeWholeFile(path, image); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot write " + path);
    return path;
}

// A file that cannot be opened reads as empty, which imageVersion() then treats as no firmware.
std::vector<std::uint8_t> SimUpdateWorld::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of 1016 bytes with a suffix comes back as 1000; one without is returned whole.
std::vector<std::uint8_t> SimUpdateWorld::firmwareImage(const std::string& path) const {
    Bytes file = readFile(path);
    if (hasDfuSuffix(file))
        file.resize(file.size() - kSuffixSize);
    return file;
}

// The status callback is a plain function pointer with no room for an object, so record() finds
// its world through this static.
SimUpdateWorld*& SimUpdateWorld::current() {
    static SimUpdateWorld* world = nullptr;
    return world;
}

StatusFunction SimUpdateWorld::statusFunction() {
    return &SimUpdateWorld::record;
}

void STDCALL SimUpdateWorld::record(const void* sender, int code, const char* text) {
    SimUpdateWorld* world = current();
    if (world == nullptr)
        return;
    const StatusReport report{sender, code, text != nullptr ? text : ""};
    {
        // Held only for the append, so the listener can call reports() or clearReports() without
        // deadlocking.
        const std::lock_guard lock(world->reportsLock_);
        world->reports_.push_back(report);
    }
    if (world->listener_)
        world->listener_(report);
}

std::vector<StatusReport> SimUpdateWorld::reports() const {
    const std::lock_guard lock(reportsLock_);
    return reports_;
}

void SimUpdateWorld::clearReports() {
    const std::lock_guard lock(reportsLock_);
    reports_.clear();
}

std::vector<std::pair<int, std::string>> SimUpdateWorld::codesAndTexts() const {
    const std::lock_guard lock(reportsLock_);
    std::vector<std::pair<int, std::string>> out;
    for (const StatusReport& r : reports_)
        out.emplace_back(r.code, r.text);
    return out;
}

// Set the listener while no host thread can report: record() reads it without taking a lock.
void SimUpdateWorld::setReportListener(std::function<void(const StatusReport&)> listener) {
    listener_ = std::move(listener);
}

}  // namespace sim::updateworld
