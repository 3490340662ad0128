// Registry values under the service key: defaults, ranges and write-back.
#include "mirbeck/Parameters.h"

#include <cstdio>
#include <cstring>

#include "mirbeck/DebugLog.h"
#include "mirbeck/Driver.h"

namespace {

// Where a value lands once read and range-checked.
using Store = void (*)(DEVICE_EXTENSION& extension, ULONG value);

// Loads driver settings from the service key into the device extension and writes them back. Each
// numeric setting is one table row that readSetting runs through read, range check, store and
// optional write-back, so adding one normally means adding a row. Values in RegistryParameters are
// guarded by ParameterLock and are read as a whole through a snapshot, while the scan order is
// changed under ExchangeMutex. The bulk detection read and the RF tuning read set
// ParametersChangedEvent only after their values are stored. Registry access and the mutex wait
// need a low IRQL, so neither happens while the spin lock is held.
struct UlongSetting {
    PCSTR name;
    ULONG defaultValue;
    ULONG minimum;
    ULONG maximum;
    bool writeBack;  // default written to the registry when missing, unreadable or out of range
    Store store;
};

// The field is a template argument, so every instantiation is a plain function that fits the Store
// pointer in a constexpr row. The lock keeps a snapshot from copying the block in the middle of a
// change.
template <ULONG PARAMETER_BLOCK::*Field>
void storeInRegistryBlock(DEVICE_EXTENSION& extension, ULONG value) {
    KIRQL irql;
    KeAcquireSpinLock(&extension.ParameterLock, &irql);
    extension.RegistryParameters.*Field = value;
    KeReleaseSpinLock(&extension.ParameterLock, irql);
}

// For fields that sit directly in the extension. Each is published on its own through WriteShared
// without ParameterLock, so a reader gets no guarantee that two of them belong to the same load.
template <ULONG DEVICE_EXTENSION::*Field>
void storeInExtension(DEVICE_EXTENSION& extension, ULONG value) {
    WriteShared(&(extension.*Field), value);
}

// The scan reads the order and moves its start to the type it last found, all under the
// exchange lock; a change made beside it would be undone by the scan under way.
void setScanOrder(DEVICE_EXTENSION& extension, ULONG typesPerScan, USHORT firstType) {
    // Waits without a timeout, so the caller must be below DISPATCH_LEVEL and must not hold a spin
    // lock. Both fields change in one hold, so a scan can't pair the new count with the old first
    // type.
    KeWaitForSingleObject(&extension.ExchangeMutex, Executive, KernelMode, FALSE, nullptr);
    extension.TypesPerScan = typesPerScan;
    extension.CardType = firstType;
    KeReleaseMutex(&extension.ExchangeMutex, FALSE);
}

// The block's spin lock is already released when setScanOrder waits for the mutex; waiting with it
// held would block at DISPATCH_LEVEL.
void storeTypeScan(DEVICE_EXTENSION& extension, ULONG value) {
    storeInRegistryBlock<&PARAMETER_BLOCK::TypeScan>(extension, value);
    // Reading only narrows the search; 0 keeps the start-up order (both types, A first).
    if (value == 1)
        setScanOrder(extension, 1, kCardTypeA);
    else if (value == 2)
        setScanOrder(extension, 1, kCardTypeB);
}

void storeSlowDown(DEVICE_EXTENSION& extension, ULONG value) {
    extension.FailSlowDown = static_cast<UCHAR>(value);
}

// As a maximum together with minimum 0 it lets every ULONG through, so such a row falls back to
// its default only when the read fails.
constexpr ULONG kAny = 0xFFFFFFFF;

// The settings up to kTypeScan are named constants because they are used outside the tables too:
// read singly, or for their value name when writing.
constexpr UlongSetting kDebugLevel{
    "DebugLevel", 47, 0, 0xFFFF, true, storeInRegistryBlock<&PARAMETER_BLOCK::DebugLevel>};
constexpr UlongSetting kDeviceMode{
    "R_Work_DeviceMode", 0, 0, 1, true, storeInExtension<&DEVICE_EXTENSION::DeviceMode>};
constexpr UlongSetting kPcscMode{
    "R_Work_PCSCMode", 0, 0, 1, true, storeInExtension<&DEVICE_EXTENSION::PcscMode>};
constexpr UlongSetting kTypeScan{"R_Card_TypeScan", 0, 0, 2, true, storeTypeScan};

// Read at device add, in this order, before ParametersChangedEvent is set.
constexpr UlongSetting kDetectionSettings[] = {
    {"R_Detect_Delay_CardAbsent", 200, 10, 60000, true,
     storeInRegistryBlock<&PARAMETER_BLOCK::CardAbsentDelay>},
    {"R_Card_MaxDelayResponseMs", 16000, 0, 60000, true,
     storeInRegistryBlock<&PARAMETER_BLOCK::MaxResponseDelayMs>},
    {"R_Card_MaxSpeed", 2, 0, 3, true, storeInRegistryBlock<&PARAMETER_BLOCK::MaxSpeed>},
    kTypeScan,
    {"R_Detect_PowerOffAfter", 1, 0, kAny, false,
     storeInRegistryBlock<&PARAMETER_BLOCK::PowerOffAfter>},
    {"R_Detect_Delay_CardPresent", 300, 10, 60000, true,
     storeInRegistryBlock<&PARAMETER_BLOCK::CardPresentDelay>},
    {"R_Work_SupportMifare", 0, 0, kAny, false,
     storeInRegistryBlock<&PARAMETER_BLOCK::SupportMifare>},
    {"R_Detect_RNACK_Wait_Time", 0, 0, 14, true,
     storeInExtension<&DEVICE_EXTENSION::PresenceWaitCode>},
    {"R_Detect_RNACK_First_Dalay", 1000, 0, 16000, true,
     storeInExtension<&DEVICE_EXTENSION::FirstPresenceDelay>},
    {"R_Detect_RNACK_Repeat_Dalay", 100, 0, 16000, true,
     storeInExtension<&DEVICE_EXTENSION::RepeatPresenceDelay>},
    {"R_Detect_After_APDU_Dalay", 5000, 0, 16000, true,
     storeInExtension<&DEVICE_EXTENSION::AfterApduDelay>},
};

// Rows with writeBack false leave the registry untouched: a missing value gives the default in
// memory only, and the same default is applied again at the next read.
constexpr UlongSetting kCardOptions[] = {
    {"Sert", 0, 0, kAny, false, storeInExtension<&DEVICE_EXTENSION::Sert>},
    {"R_Detect_PowerOffBefore", 1, 0, kAny, false,
     storeInExtension<&DEVICE_EXTENSION::PowerOffBefore>},
    {"R_Card_Fail_SlowDown", 1, 0, 4, true, storeSlowDown},
    {"R_Detect_4Level_Delay", 1, 0, kAny, false,
     storeInExtension<&DEVICE_EXTENSION::DeferredBitRate>},
};

// Applies a usable value in every case, but returns the status of the read alone. A missing value
// therefore returns a failure although the default is in force, and an out-of-range one returns
// success although it was replaced.
NTSTATUS readSetting(PDEVICE_OBJECT deviceObject, const UlongSetting& setting) {
    ULONG value = 0;
    const NTSTATUS status =
        ReadULongParameter(deviceObject, setting.name, &value, setting.defaultValue);
    bool writeDefault = !NT_SUCCESS(status);
    // The slow-down is kept in one byte, so only the low byte is range-checked.
    if (setting.store == storeSlowDown)
        value &= 0xFF;
    // For the slow-down, 0x101 has been cut to 1 and is accepted, with the registry left as it is;
    // 0x105 becomes 5, exceeds 4 and is replaced by the default 1, which is written back. A
    // default from a failed read passes, since each row's default lies within its own range.
    if (value < setting.minimum || value > setting.maximum) {
        value = setting.defaultValue;
        writeDefault = true;
    }
    setting.store(*GetDeviceExtension(deviceObject), value);
    if (writeDefault && setting.writeBack) {
        // Only the default 0 gets here for the type scan. A stored 7, for example, becomes 0:
        // storeTypeScan leaves the search order alone, then WriteTypeScan sets it to both types, A
        // first, and writes 0.
        if (setting.store == storeTypeScan)
            WriteTypeScan(deviceObject, value);
        else
            WriteULongParameter(deviceObject, setting.name, value);  // failure ignored
    }
    return status;
}

// Opens the service key; STATUS_INVALID_ADDRESS when the framework has no registry path.
NTSTATUS openServiceKey(ACCESS_MASK access, WDFKEY* key) {
    const PCWSTR path = WdfDriverGetRegistryPath(WdfGetDriver());
    if (path == nullptr)
        return STATUS_INVALID_ADDRESS;
    UNICODE_STRING keyName;
    // Only points keyName at the framework's string; nothing is allocated, so there is nothing to
    // free. On success the caller owns the key and must close it.
    RtlInitUnicodeString(&keyName, path);
    return WdfRegistryOpenKey(nullptr, &keyName, access, WDF_NO_OBJECT_ATTRIBUTES, key);
}

// Converts an ANSI value name for the registry calls; free with RtlFreeUnicodeString.
NTSTATUS toUnicodeName(PCSTR name, UNICODE_STRING* unicodeName) {
    ANSI_STRING ansiName;
    RtlInitAnsiString(&ansiName, name);
    // TRUE makes the call allocate the result, so callers free it only after success. It needs
    // PASSIVE_LEVEL, as the registry calls do.
    return RtlAnsiStringToUnicodeString(unicodeName, &ansiName, TRUE);
}

// Truncates to fit and always terminates unless size is 0, when size - 1 would wrap round. With
// size 4 and length 10, three characters and the terminator are written.
void copyTerminated(PCHAR buffer, ULONG size, PCSTR text, ULONG length) {
    if (size == 0)
        return;
    const ULONG count = length < size - 1 ? length : size - 1;
    RtlCopyMemory(buffer, text, count);
    buffer[count] = '\0';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower case and everything else is not a digit here
}

// Expects at least 23 characters: eight digit pairs with one separator between them, which is
// skipped unchecked. "12 34 56 78 9A BC DE F0" is stored as 12 34 9A BC 56 78 DE F0.
void parseRfTuning(PCSTR text, UCHAR tuning[8]) {
    // Text order is A set-up, A PPS, B set-up, B ATTRIB; the block keeps both set-ups first.
    constexpr int kBlockIndex[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    int high = 0;
    int low = 0;
    for (int i = 0; i < 8; ++i) {
        const int h = hexDigit(text[3 * i]);
        const int l = hexDigit(text[3 * i + 1]);
        // A character that is no digit keeps the last valid digit of the same position, 0 at the
        // start. After "12", the pair "a5" gives 0x15.
        if (h >= 0)
            high = h;
        if (l >= 0)
            low = l;
        tuning[kBlockIndex[i]] = static_cast<UCHAR>((high << 4) | low);
    }
}

}  // namespace

// Field is assigned on every path, with the stored value on success and Default on any failure, so
// callers may use it without checking the status.
NTSTATUS ReadULongParameter(PDEVICE_OBJECT, PCSTR Name, PULONG Field, ULONG Default) {
    UNICODE_STRING valueName;
    NTSTATUS status = toUnicodeName(Name, &valueName);
    if (!NT_SUCCESS(status)) {
        *Field = Default;
        return status;
    }
    WDFKEY key = nullptr;
    status = openServiceKey(KEY_READ, &key);
    if (NT_SUCCESS(status)) {
        ULONG value = 0;
        status = WdfRegistryQueryULong(key, &valueName, &value);
        WdfRegistryClose(key);
        if (NT_SUCCESS(status))
            *Field = value;
    }
    if (!NT_SUCCESS(status))
        *Field = Default;
    RtlFreeUnicodeString(&valueName);
    return status;
}

NTSTATUS WriteULongParameter(PDEVICE_OBJECT, PCSTR Name, ULONG Value) {
    UNICODE_STRING valueName;
    NTSTATUS status = toUnicodeName(Name, &valueName);
    if (!NT_SUCCESS(status))
        return status;
    WDFKEY key = nullptr;
    status = openServiceKey(KEY_WRITE, &key);
    if (NT_SUCCESS(status)) {
        status = WdfRegistryAssignULong(key, &valueName, Value);
        WdfRegistryClose(key);
    }
    RtlFreeUnicodeString(&valueName);
    return status;
}

// Default goes into the buffer first, so each failure below leaves a terminated, usable string.
// The status tells whether it was replaced; a longer registry string is cut to Size without an
// error.
NTSTATUS ReadStringFromReg(PDEVICE_OBJECT, PCSTR Name, PCHAR Buffer, ULONG Size, PCSTR Default) {
    copyTerminated(Buffer, Size, Default, static_cast<ULONG>(std::strlen(Default)));
    UNICODE_STRING valueName;
    NTSTATUS status = toUnicodeName(Name, &valueName);
    if (!NT_SUCCESS(status))
        return status;
    WDFSTRING string = nullptr;
    status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string);
    if (NT_SUCCESS(status)) {
        WDFKEY key = nullptr;
        status = openServiceKey(KEY_READ, &key);
        if (NT_SUCCESS(status)) {
            status = WdfRegistryQueryString(key, &valueName, string);
            WdfRegistryClose(key);
        }
        if (NT_SUCCESS(status)) {
            UNICODE_STRING text;
            // The result points into the string object's own memory, so the object may be deleted
            // only after the conversion to ANSI.
            WdfStringGetUnicodeString(string, &text);
            ANSI_STRING ansi;
            status = RtlUnicodeStringToAnsiString(&ansi, &text, TRUE);
            if (NT_SUCCESS(status)) {
                copyTerminated(Buffer, Size, ansi.Buffer, ansi.Length);
                DebugLog(1, "ReadStringFromReg: String = ", ansi.Buffer, ansi.Length);
                RtlFreeAnsiString(&ansi);
            }
        }
        // Without a parent given, the string belongs to the driver object and would otherwise stay
        // allocated until the driver unloads.
        WdfObjectDelete(string);
    }
    RtlFreeUnicodeString(&valueName);
    return status;
}

NTSTATUS ReadDebugLevel(PDEVICE_OBJECT DeviceObject) {
    return readSetting(DeviceObject, kDebugLevel);
}

NTSTATUS ReadDeviceMode(PDEVICE_OBJECT DeviceObject) {
    return readSetting(DeviceObject, kDeviceMode);
}

NTSTATUS ReadPcscMode(PDEVICE_OBJECT DeviceObject) {
    return readSetting(DeviceObject, kPcscMode);
}

void ReadDetectionParameters(PDEVICE_OBJECT DeviceObject) {
    for (const UlongSetting& setting : kDetectionSettings)
        readSetting(DeviceObject, setting);
    // Set once after the whole table, so a thread woken by it finds all the values of this load in
    // place.
    KeSetEvent(&GetDeviceExtension(DeviceObject)->ParametersChangedEvent, IO_NO_INCREMENT, FALSE);
}

void ReadCardOptions(PDEVICE_OBJECT DeviceObject) {
    for (const UlongSetting& setting : kCardOptions)
        readSetting(DeviceObject, setting);
}

// Looks for the nearest tuning at or below the given minor version. For 4.03 it tries R_K_04.03,
// then 04.02, 04.01 and 04.00, and stops at the first one found.
void ReadRfTuning(PDEVICE_OBJECT DeviceObject, UCHAR Major, UCHAR Minor) {
    char text[kRfTuningTextSize];
    for (int minor = Minor; minor >= 0; --minor) {
        char name[16];
        std::snprintf(name, sizeof(name), "R_K_%02u.%02u", static_cast<unsigned>(Major),
                      static_cast<unsigned>(minor));
        // "_" marks a value that could not be read, so a stored text beginning with that character
        // also counts as missing and the search goes on.
        ReadStringFromReg(DeviceObject, name, text, sizeof(text), "_");
        if (text[0] != '_')
            break;
    }
    // Stays all zero when nothing was found or the text is shorter than eight pairs and seven
    // separators, 8 * 2 + 7 = 23; the zeros then replace any earlier tuning in the block.
    UCHAR tuning[8] = {};
    if (std::strlen(text) >= 23)
        parseRfTuning(text, tuning);

    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ParameterLock, &irql);
    RtlCopyMemory(extension->RegistryParameters.RfTuning, tuning, sizeof(tuning));
    KeReleaseSpinLock(&extension->ParameterLock, irql);
    KeSetEvent(&extension->ParametersChangedEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS WriteDeviceMode(PDEVICE_OBJECT DeviceObject, ULONG Value) {
    // Takes effect in memory before the registry write, and stays in force if that write fails;
    // the returned status speaks only for the registry.
    GetDeviceExtension(DeviceObject)->DeviceMode = Value;
    return WriteULongParameter(DeviceObject, kDeviceMode.name, Value);
}

NTSTATUS WriteTypeScan(PDEVICE_OBJECT DeviceObject, ULONG Value) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    // Writing fixes the whole search order, unlike reading.
    if (Value == 1)
        setScanOrder(*extension, 1, kCardTypeA);
    else if (Value == 2)
        setScanOrder(*extension, 1, kCardTypeB);
    else
        setScanOrder(*extension, 2, kCardTypeA);
    // The new search order already applies here, whatever the outcome of this write.
    return WriteULongParameter(DeviceObject, kTypeScan.name, Value);
}

NTSTATUS WriteParameterBlock(PDEVICE_OBJECT DeviceObject) {
    // Works from a copy, because the registry can't be written with the spin lock held. A change
    // made to the block meanwhile is not part of this write.
    const PARAMETER_BLOCK block = SnapshotRegistryParameters(DeviceObject);
    // The null name marks the type scan, which goes through WriteTypeScan and so sets the live
    // search order again as well as the registry value.
    const struct {
        PCSTR name;
        ULONG value;
    } values[] = {
        {"R_Detect_Delay_CardAbsent", block.CardAbsentDelay},
        {"R_Card_MaxDelayResponseMs", block.MaxResponseDelayMs},
        {"DebugLevel", block.DebugLevel},
        {"R_Card_MaxSpeed", block.MaxSpeed},
        {nullptr, block.TypeScan},
        {"R_Detect_PowerOffAfter", block.PowerOffAfter},
        {"R_Detect_Delay_CardPresent", block.CardPresentDelay},
        {"R_Work_SupportMifare", block.SupportMifare},
    };
    NTSTATUS result = STATUS_SUCCESS;
    for (const auto& entry : values) {
        const NTSTATUS status = entry.name == nullptr
                                    ? WriteTypeScan(DeviceObject, entry.value)
                                    : WriteULongParameter(DeviceObject, entry.name, entry.value);
        // Keeps the first failure but goes on, so one value that can't be written doesn't stop the
        // rest from being saved.
        if (NT_SUCCESS(result) && !NT_SUCCESS(status))
            result = status;
    }
    return result;
}

// Returns a copy taken in one hold of the lock, so its fields belong together and the caller can
// use them at any IRQL without locking.
PARAMETER_BLOCK SnapshotRegistryParameters(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ParameterLock, &irql);
    const PARAMETER_BLOCK block = extension->RegistryParameters;
    KeReleaseSpinLock(&extension->ParameterLock, irql);
    return block;
}

// Same locking as SnapshotRegistryParameters, but for the separate active set; loading or storing
// registry values in this code does not change it.
PARAMETER_BLOCK SnapshotActiveParameters(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&extension->ParameterLock, &irql);
    const PARAMETER_BLOCK block = extension->ActiveParameters;
    KeReleaseSpinLock(&extension->ParameterLock, irql);
    return block;
}
