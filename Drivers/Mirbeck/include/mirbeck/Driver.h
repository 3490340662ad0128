// The reader device's context and the driver-wide constants.
#pragma once

#include <kernel/Ntddk.h>

#include "mirbeck/Parameters.h"

// Pool tag of everything the driver allocates: the value MSVC gives the literal 'MBK'.
inline constexpr ULONG MIRBECK_POOL_TAG = ('M' << 16) | ('B' << 8) | 'K';

enum DEVICE_STATE : ULONG {
    DeviceStateNone = 0,
    DeviceStateWorking = 2,
    DeviceStateStopPending = 3,
    DeviceStateRemovePending = 4,
    DeviceStateSurpriseRemoved = 5,
};

inline constexpr USHORT kCardTypeA = 1;
inline constexpr USHORT kCardTypeB = 2;
inline constexpr ULONG kUidTableEntries = 16;
inline constexpr ULONG kUidEntrySize = 10;

// Firmware version, features and serial number the reader reported at start.
struct READER_INFO {
    UCHAR FirmwareMajor;
    UCHAR FirmwareMinor;
    UCHAR Reserved[2];
    ULONG Features;  // bit 0: the firmware has the presence-check command
    UCHAR Serial[4];
};
static_assert(sizeof(READER_INFO) == 12);

inline constexpr ULONG kFeaturePresenceCheck = 0x00000001;

// The device's framework context, zero-filled when the device is created. The WDM device
// object's DeviceExtension points at it.
struct DEVICE_EXTENSION {
    ULONG ControlWords[3];
    KEVENT StartedEvent;

    PKTHREAD DetectionThread;
    KEVENT DetectionStopEvent;
    KEVENT DetectionWakeEvent;
    KEVENT DetectionRunEvent;
    KEVENT DetectionIdleEvent;
    KEVENT DetectionSleepingEvent;
    KEVENT AtrReadyEvent;
    KEVENT RemovedEvent;

    // ParameterLock guards both blocks: vendor commands write the registry block while the
    // scan loop copies it over the active one.
    KSPIN_LOCK ParameterLock;
    PARAMETER_BLOCK ActiveParameters;
    KEVENT ParametersChangedEvent;
    PARAMETER_BLOCK RegistryParameters;

    ULONG DeviceMode;  // 0 smart-card reader, 1 raw device
    ULONG PcscMode;    // 0 background polling, 1 search on demand
    ULONG PresenceWaitCode;
    ULONG FirstPresenceDelay;
    ULONG RepeatPresenceDelay;
    ULONG AfterApduDelay;
    LARGE_INTEGER LastApduTime;
    USHORT CardType;     // kCardTypeA or kCardTypeB
    ULONG TypesPerScan;  // 1 or 2
    ULONG Sert;
    ULONG ForceAbsent;
    ULONG FieldOff;
    ULONG LastStatusWord;
    ULONG MifareFound;
    HANDLE UserEventHandle;
    PKEVENT UserEvent;

    KSPIN_LOCK StateLock;  // guards DeviceState and PreviousDeviceState
    ULONG DeviceState;
    ULONG PreviousDeviceState;

    READER_INFO ReaderInfo;

    ULONG SingleTypeScan;
    USHORT SearchCardType;
    UCHAR UidTable[kUidTableEntries][kUidEntrySize];
    ULONG UidLength[kUidTableEntries];
    ULONG UidCount;

    ULONG BitRateSelected;
    ULONG PowerOffBefore;
    UCHAR FailSlowDown;
    ULONG DeferredBitRate;  // R_Detect_4Level_Delay
    ULONG LastApduFailed;
    USHORT FailedCardType;
    UCHAR PresencePollState;  // 0 normal, 1 first poll after an APDU, 2 repeated polls
    UCHAR SkipNextScan;
};

inline DEVICE_EXTENSION* GetDeviceExtension(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DEVICE_EXTENSION*>(DeviceObject->DeviceExtension);
}

// Start-up values of the driver's own part of the context.
void InitializeDeviceExtension(DEVICE_EXTENSION* Extension);
