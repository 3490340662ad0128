// The version marker of a firmware file.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "rfupdate/CPellawate.h"
#include "rfupdate/UpdaterResults.h"

namespace rfupdate {
namespace {

constexpr const char kMarker[] = "FWRFID";
constexpr std::size_t kMarkerSize = sizeof kMarker - 1;
constexpr std::size_t kChunkSize = 64 * 1024;

// Major and minor after the first marker; 0 where the file ends first or has no marker. The
// file is read in pieces, so its size does not matter.
std::pair<unsigned, unsigned> versionBytes(std::ifstream& in) {
    std::string window;
    std::string chunk(kChunkSize, '\0');
    std::size_t at = std::string::npos;
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        window.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (at == std::string::npos) {
            at = window.find(kMarker);
            if (at == std::string::npos) {
                // Keep what may be the start of a marker cut by the chunk boundary.
                if (window.size() >= kMarkerSize)
                    window.erase(0, window.size() - (kMarkerSize - 1));
                continue;
            }
        }
        if (window.size() >= at + kMarkerSize + 2)
            break;
    }
    if (at == std::string::npos)
        return {0, 0};
    auto byteAt = [&window](std::size_t i) {
        return i < window.size() ? static_cast<unsigned char>(window[i]) : 0u;
    };
    return {byteAt(at + kMarkerSize), byteAt(at + kMarkerSize + 1)};
}

}  // namespace

int GetFileVersion(const std::string& path, std::string& version) {
    version.clear();
    if (path.empty())
        return result::kBadArgument;
    // Only an ordinary file: a pipe would block the open and a device may never end, either
    // with the module's lock held.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        return result::kBadArgument;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return result::kBadArgument;
    const auto [major, minor] = versionBytes(in);
    if (major == 0)
        return result::kBadArgument;
    version = std::to_string(major) + "." + std::to_string(minor);
    return result::kOk;
}

}  // namespace rfupdate
