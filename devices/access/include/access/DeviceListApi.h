// The reader device library's list of attached camera readers, as the other subsystems use it.
#pragma once

#include <platform/win32.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One attached camera reader. Little-endian, fields back to back: the offsets are a contract
// (the firmware updater reads serialNumber at byte 748 directly).
struct DeviceListRecord {
    std::uint32_t size;  // 804 once the reader was initialised, else 0
    char devicePath[256];
    char description[256];
    GUID deviceGuid;
    SYSTEMTIME manufactureTime;
    std::uint8_t reserved1[68];
    std::uint32_t firmwareVersion;
    std::uint32_t modelIndex;
    std::uint32_t lightsCode;
    std::uint32_t abilityBits;
    std::uint8_t reserved2[8];
    std::uint32_t data1;
    std::uint8_t data2[16];
    char labelSerial[64];
    std::uint8_t reserved3[16];
    std::uint32_t flags;
    std::uint8_t reserved4[4];
    std::uint32_t serialNumber;
    std::uint32_t displayType;
    std::uint32_t abilityBits2;
    std::uint8_t userData[16];
    std::uint8_t highLevelSettingsStatus[16];
    std::uint32_t magneticData;
    std::uint32_t modelLightCode;
    std::uint16_t lightsVersion;
    std::uint8_t reserved5[2];
};
static_assert(sizeof(DeviceListRecord) == 804);
static_assert(offsetof(DeviceListRecord, devicePath) == 4);
static_assert(offsetof(DeviceListRecord, description) == 260);
static_assert(offsetof(DeviceListRecord, deviceGuid) == 516);
static_assert(offsetof(DeviceListRecord, manufactureTime) == 532);
static_assert(offsetof(DeviceListRecord, firmwareVersion) == 616);
static_assert(offsetof(DeviceListRecord, modelIndex) == 620);
static_assert(offsetof(DeviceListRecord, lightsCode) == 624);
static_assert(offsetof(DeviceListRecord, abilityBits) == 628);
static_assert(offsetof(DeviceListRecord, data1) == 640);
static_assert(offsetof(DeviceListRecord, data2) == 644);
static_assert(offsetof(DeviceListRecord, labelSerial) == 660);
static_assert(offsetof(DeviceListRecord, flags) == 740);
static_assert(offsetof(DeviceListRecord, serialNumber) == 748);
static_assert(offsetof(DeviceListRecord, displayType) == 752);
static_assert(offsetof(DeviceListRecord, abilityBits2) == 756);
static_assert(offsetof(DeviceListRecord, userData) == 760);
static_assert(offsetof(DeviceListRecord, highLevelSettingsStatus) == 776);
static_assert(offsetof(DeviceListRecord, magneticData) == 792);
static_assert(offsetof(DeviceListRecord, modelLightCode) == 796);
static_assert(offsetof(DeviceListRecord, lightsVersion) == 800);
static_assert(std::is_trivially_copyable_v<DeviceListRecord>);

// Filled by the list call; the record array belongs to the library and stays valid until
// its next list call.
struct DeviceList {
    DeviceListRecord* records;
    std::int32_t count;
};

inline constexpr int kDeviceListOk = 0;
inline constexpr int kDeviceListNoList = -19618;
// An identity read failed: the records before are whole, the failing one is cleared again.
inline constexpr int kDeviceListReadFailed = -19619;
inline constexpr int kDeviceListNoReader = -19621;

// Lists the attached camera readers (see KD_LB_GetDevicesListAll in access/ReaderLibrary.h)
// with the library lock held for the whole call. Defined by the `devices_library` component.
int GetDevicesListLocked(DeviceList* list);

// True when the readers' driver installation asks for logging: a non-zero DWORD "Logging"
// under the camera driver's service key, else under the older readers' one. Read at every call.
bool IsLoggingEnabled();
