// The mass-storage boot loader's drive in the platform's volume table.
#include "sim_pcsc/SimMassStorageBootLoader.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "sim_pcsc/SimFiles.h"

namespace sim::pcsc {

SimMassStorageBootLoader::~SimMassStorageBootLoader() {
    std::lock_guard lock(mutex_);
    removeLocked();
}

// The setters only store values that present reads, so a change shows at the next present.
void SimMassStorageBootLoader::setDelayMs(std::uint64_t delayMs) {
    std::lock_guard lock(mutex_);
    delayMs_ = delayMs;
}

void SimMassStorageBootLoader::setLabel(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void SimMassStorageBootLoader::setOldImage(std::vector<std::uint8_t> image) {
    std::lock_guard lock(mutex_);
    oldImage_ = std::move(image);
}

std::vector<std::uint8_t> SimMassStorageBootLoader::oldImage() const {
    std::lock_guard lock(mutex_);
    return oldImage_;
}

void SimMassStorageBootLoader::setWriteProtected(bool on) {
    std::lock_guard lock(mutex_);
    writeProtected_ = on;
}

void SimMassStorageBootLoader::setVolumeSerial(std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    volumeSerial_ = serial;
}

void SimMassStorageBootLoader::setEnabled(bool on) {
    std::lock_guard lock(mutex_);
    enabled_ = on;
}

void SimMassStorageBootLoader::present() {
    std::lock_guard lock(mutex_);
    // Comes before the enabled check, so presenting while disabled still takes the previous drive
    // away.
    removeLocked();
    if (!enabled_)
        return;
    std::string pattern = (std::filesystem::temp_directory_path() / "pellaw-msd-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the real directory.
    if (mkdtemp(pattern.data()) == nullptr)
        return;  // like a boot loader that never comes up
    if (writeWholeFile(pattern + "/" + kOldImageName, oldImage_) != 0) {
        ::rmdir(pattern.c_str());
        return;  // a drive without its image: the boot loader never comes up either
    }
    // Recorded before mounting, so removeLocked deletes the directory whatever root mount returns.
    directory_ = pattern;
    platform::volumes::Volume volume;
    volume.label = label_;
    // An absolute time: with the clock at 10000 and the default delay of 3000, the volume is due
    // at 13000.
    volume.mountAtMs = platform::clock::nowMs() + delayMs_;
    volume.writeProtected = writeProtected_;
    volume.serialNumber = volumeSerial_;
    root_ = platform::volumes::mount(directory_, volume);
    ++presentations_;
}

void SimMassStorageBootLoader::remove() {
    std::lock_guard lock(mutex_);
    removeLocked();
}

std::string SimMassStorageBootLoader::root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

int SimMassStorageBootLoader::presentations() const {
    std::lock_guard lock(mutex_);
    return presentations_;
}

// The caller must hold mutex_. Each step is skipped while its string is empty and both strings are
// cleared at the end, so a repeated call does nothing. Unmounting comes first, so the volume is
// not left pointing at a deleted directory.
void SimMassStorageBootLoader::removeLocked() {
    if (!root_.empty())
        platform::volumes::unmount(root_);
    if (!directory_.empty()) {
        // The error_code overload reports a failed deletion here instead of throwing, which
        // matters because the destructor takes this path.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }
    root_.clear();
    directory_.clear();
}

}  // namespace sim::pcsc
