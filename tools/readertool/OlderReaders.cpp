// Finding the older readers at their driver's interface class.
#include "OlderReaders.h"

#include <platform/win32.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "ci/IReaderDevice.h"
#include "ci/ISensor.h"
#include "ri/CSensorFullVideo.h"
#include "ri/CSensorZ14.h"
#include "ri/DriverInterface.h"
#include "ri/TargetWindowSensor.h"

namespace readertool {
namespace {

// The detection module's command that sets the region of the frame it looks at.
constexpr std::int32_t kRegionOfInterest = 19;

// The set of present interfaces; destroyed with the object.
class InterfaceSet final {
public:
    InterfaceSet()
        : set_(SetupDiGetClassDevsA(&ri::kReaderInterfaceGuid, nullptr, nullptr,
                                    DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {}
    ~InterfaceSet() {
        if (valid())
            SetupDiDestroyDeviceInfoList(set_);
    }
    InterfaceSet(const InterfaceSet&) = delete;
    InterfaceSet& operator=(const InterfaceSet&) = delete;

    bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
    HDEVINFO get() const { return set_; }

private:
    HDEVINFO set_;
};

}  // namespace

std::vector<OlderReaderPath> olderReaderPaths() {
    std::vector<OlderReaderPath> found;
    const InterfaceSet set;
    if (!set.valid())
        return found;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0;
         SetupDiEnumDeviceInterfaces(set.get(), nullptr, &ri::kReaderInterfaceGuid, index, &data);
         ++index) {
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set.get(), &data, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
            continue;
        std::vector<BYTE> buffer(required + 1, 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        if (!SetupDiGetDeviceInterfaceDetailA(set.get(), &data, detail, required, nullptr, &device))
            continue;
        char description[256] = {};
        SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_DEVICEDESC, nullptr,
                                          reinterpret_cast<PBYTE>(description),
                                          sizeof description - 1, nullptr);
        const std::size_t room = required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        found.push_back({std::string(detail->DevicePath, strnlen(detail->DevicePath, room)),
                         std::string(description)});
    }
    return found;
}

std::string olderSensorKind(ISensor& sensor) {
    if (dynamic_cast<ri::CSensorFullVideo*>(&sensor) != nullptr)
        return "live video";
    // Types 2 and 5 on every chip judge a printed target through a window of the image sensor.
    if (dynamic_cast<ri::TargetWindowSensor*>(&sensor) != nullptr)
        return "target window";
    if (dynamic_cast<ri::CSensorZ14*>(&sensor) != nullptr)
        return "glass target";
    return "lights-controller switch";
}

int watchWholeGlass(ISensor& sensor) {
    if (dynamic_cast<ri::CSensorFullVideo*>(&sensor) == nullptr)
        return 0;
    // Left, top, right, bottom as fractions of the frame; top and bottom counted from below.
    static const float kWholeFrame[4] = {0.0f, 1.0f, 1.0f, 0.0f};
    ri::DocBoundsCommand roi{kRegionOfInterest, 0, kWholeFrame};
    return sensor.SetParameter(SP_BOUNDS_COMMAND, &roi);
}

bool isOlderReader(IReaderDevice& device) {
    int isCamera = 1;
    return device.IsCamReader(&isCamera) == 0 && isCamera == 0;
}

}  // namespace readertool
