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

// One card as the card layer sees it (656 bytes on the target).
struct CARD_RECORD {
    UCHAR Iso14443_4;
    ULONG Fsc;
    ULONG SfgtUs;
    ULONG FwtUs;  // kClearedFwtUs in a cleared record
    UCHAR Nad;
    UCHAR Cid;
    UCHAR SameD;
    UCHAR Rate1Max;
    UCHAR Rate2Max;
    UCHAR Rate1;
    UCHAR Rate2;
    UCHAR Atq[12];
    ULONG AtqLength;
    UCHAR Atr[512];
    ULONG AtrLength;
    UCHAR Sak[64];
    ULONG SakLength;
    UCHAR Uid[12];
    ULONG UidLength;
    ULONG State;  // 0 cleared, 1 failed, 3 halted, 4 answered, 5 identified, 6 ready for APDUs
    ULONG CardType;
};

// What tells one card from another. A random UID (ISO/IEC 14443-3: single size, first byte
// 08h) is drawn anew each time the card is powered, so it names the card only while the field
// stays on; across a field-off of the driver's own the card's kind stands in for it.
struct REPORTED_CARD {
    UCHAR Uid[12];
    ULONG UidLength;  // 0: no card reported
    ULONG CardType;
    UCHAR Atq[12];
    ULONG AtqLength;
    UCHAR Sak;
    UCHAR Atr[32];
    ULONG AtrLength;
    BOOLEAN FieldCycled;  // the driver switched the field off since a scan last saw the card
    // A further card that may be of its kind (random UID, the same ATQA and SAK) was seen
    // while this one was reported: after a field-off either may answer first, so the kind no
    // longer stands in for the card.
    BOOLEAN KindBeside;
};

inline constexpr ULONG kClearedFwtUs = 300000;
inline constexpr ULONG kCardRecords = 32;
inline constexpr ULONG kWorkingRecord = 0;
inline constexpr ULONG kPublishedRecord = 16;
inline constexpr ULONG kExchangeBufferSize = 0xFFFC;

// The work area: command and reply buffers of the exchange and the card records. One block
// from the pool per device, owned by the device.
struct READER_EXTENSION {
    UCHAR CommandBuffer[kExchangeBufferSize];
    USHORT CommandLength;
    UCHAR ReplyBuffer[kExchangeBufferSize];
    USHORT ReplyLength;
    ULONG LastReplyLength;
    ULONG CurrentRecord;  // always kWorkingRecord
    CARD_RECORD Cards[kCardRecords];
};

// Context of each configured pipe.
struct PIPE_CONTEXT {
    ULONG Reserved;
    ULONG Zero;
    ULONG MaximumPacketSize;
};

// The device's framework context, zero-filled when the device is created. The WDM device
// object's DeviceExtension points at it; the smart-card library works on its first member.
struct DEVICE_EXTENSION {
    SMARTCARD_EXTENSION SmartcardExtension;
    ULONG ControlWords[3];
    KEVENT StartedEvent;

    PKTHREAD DetectionThread;   // DetectionLock
    BOOLEAN DetectionStopping;  // DetectionLock; set while a stop joins the thread
    KEVENT DetectionStopEvent;
    KEVENT DetectionWakeEvent;
    KEVENT DetectionRunEvent;
    KEVENT DetectionIdleEvent;
    KEVENT DetectionSleepingEvent;
    KEVENT AtrReadyEvent;
    KEVENT RemovedEvent;
    // Orders a holder's reset of run against the thread's reset of idle, so a holder never
    // takes an idle the thread is about to give up; guards both thread pointers and the
    // stopping mark, so a holder never waits on a thread a stop is joining.
    KSPIN_LOCK DetectionLock;

    // ParameterLock guards both blocks: vendor commands write the registry block while the
    // scan loop copies it over the active one.
    KSPIN_LOCK ParameterLock;
    PARAMETER_BLOCK ActiveParameters;
    KEVENT ParametersChangedEvent;
    PARAMETER_BLOCK RegistryParameters;

    ULONG DeviceMode;  // 0 smart-card reader, 1 raw device
    ULONG PcscMode;    // 0 background polling, 1 search on demand; ReadShared/WriteShared
    ULONG PresenceWaitCode;
    ULONG FirstPresenceDelay;
    ULONG RepeatPresenceDelay;
    ULONG AfterApduDelay;
    LARGE_INTEGER LastApduTime;
    USHORT CardType;     // kCardTypeA or kCardTypeB; ExchangeLock
    ULONG TypesPerScan;  // 1 or 2; ExchangeLock
    ULONG Sert;
    ULONG ForceAbsent;
    ULONG FieldOff;
    USHORT LastRfSetupType;  // type of the last RF set-up, 0 after the field went off
    ULONG LastStatusWord;
    // The card the smart-card service was last told is present (ExchangeLock): a scan that
    // finds another card, or none, ends its session.
    REPORTED_CARD ReportedCard;
    // Counts the reported cards recorded gone (ExchangeLock). A power-down taken while a
    // protocol was in force notes the count: a card change before the power-up that follows
    // ends that session, and the power-up fails instead of handing out another card's ATR.
    ULONG CardChanges;
    ULONG ChangesAtPowerDown;
    // The count when a power-up last handed out an ATR (ExchangeLock): a protocol is set only
    // for that card, not for one a scan found in its place before the request came.
    ULONG ChangesAtPowerUp;
    BOOLEAN SessionPoweredDown;
    // Counts the removals a tracking request was answered with (interlocked): the service
    // heard of them, so a session powered down before one is over and the next power-up is
    // for whatever card is there.
    LONG ReportedRemovals;
    LONG RemovalsAtPowerDown;  // ExchangeLock
    // Set (interlocked) while the card is absent and no tracking request was answered with the
    // removal: the service hears of it from the state, answered by the library, and that counts
    // as reported too.
    LONG AbsenceUntold;
    // Set for one scan of the detection (ExchangeLock) while a reported card is looked for:
    // other cards that answer first are put to rest, so that one of several cards in the field
    // keeps its session.
    BOOLEAN SeekingReportedCard;
    BOOLEAN PassingOverCard;  // the detection repeats after putting such a card to rest
    // Set by a scan (ExchangeLock) when the card the working record held active answered
    // neither deselect nor halt: it lost power, so whatever comes next is a fresh card.
    BOOLEAN CardLostState;
    // PublishLock guards the published card record and MifareFound: the scan publishes both
    // together and vendor commands read them together.
    KSPIN_LOCK PublishLock;
    ULONG MifareFound;
    KSPIN_LOCK UserEventLock;  // guards UserEventHandle and UserEvent
    HANDLE UserEventHandle;
    PKEVENT UserEvent;

    // One exchange at a time: the command and reply buffers of the work area and the working
    // record are shared by the reader functions, vendor commands and both threads. Held from
    // building a command to reading its reply (ExchangeLock), and for a whole scan. Recursive;
    // never taken by a thread before it waits for the detection thread to go idle.
    KMUTEX ExchangeMutex;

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
    LONG PresencePollState;  // 0 normal, 1 first poll after an APDU, 2 repeated polls
    LONG SkipNextScan;       // interlocked

    WDFDEVICE Device;
    PDEVICE_OBJECT DeviceObject;
    LONG ReferenceCount;
    WDFQUEUE DefaultQueue;
    WDFQUEUE TrackingQueue;  // manual: holds the parked card-tracking request
    // A file whose cleanup found the slot taken, and the request in it then: that request may
    // not have been on the queue yet, and is not queued once the driver takes it over. Set and
    // taken under the OsData spin lock; the IRP (interlocked) is cleared with the slot.
    PIRP CleanedUpSlotIrp;
    WDFFILEOBJECT CleanedUpFile;
    WDFQUEUE SequentialQueue;  // receives no requests
    WDFUSBDEVICE UsbDevice;
    USB_DEVICE_DESCRIPTOR UsbDeviceDescriptor;
    WDFMEMORY ConfigDescriptor;
    WDFUSBINTERFACE UsbInterface;
    UCHAR AlternateSetting;
    UCHAR ConfiguredPipes;
    PDEVICE_OBJECT LowerDeviceObject;
    USBD_PIPE_HANDLE BulkInPipe;
    USBD_PIPE_HANDLE BulkOutPipe;

    PKTHREAD NotificationThread;  // DetectionLock

    BOOLEAN NotificationStopping;  // DetectionLock; set while a stop joins the thread
    KEVENT NotificationStopEvent;
    KEVENT NotificationTriggerEvent;
    ULONG NotificationMode;  // ReadShared/WriteShared
    ULONG SearchCount;
};

inline constexpr const char* kDeviceContextName = "DEVICE_EXTENSION";
inline constexpr const char* kPipeContextName = "PIPE_CONTEXT";

inline DEVICE_EXTENSION* GetDeviceContext(WDFDEVICE Device) {
    return WdfObjectGetTypedContext<DEVICE_EXTENSION>(Device, kDeviceContextName);
}
inline PIPE_CONTEXT* GetPipeContext(WDFUSBPIPE Pipe) {
    return WdfObjectGetTypedContext<PIPE_CONTEXT>(Pipe, kPipeContextName);
}

// A random UID (ISO/IEC 14443-3: single size, first byte 08h) is drawn anew each time the card
// is powered.
inline bool IsRandomUid(ULONG CardType, const UCHAR* Uid, ULONG Length) {
    return CardType == kCardTypeA && Length == 4 && Uid[0] == 0x08;
}

inline DEVICE_EXTENSION* GetDeviceExtension(PDEVICE_OBJECT DeviceObject) {
    return static_cast<DEVICE_EXTENSION*>(DeviceObject->DeviceExtension);
}
// Words one thread writes while another reads them, through the interlocked operations.
inline ULONG ReadShared(ULONG* Field) {
    return static_cast<ULONG>(
        InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(Field), 0, 0));
}
inline LONG ReadShared(LONG* Field) {
    return InterlockedCompareExchange(Field, 0, 0);
}
inline void WriteShared(ULONG* Field, ULONG Value) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(Field), static_cast<LONG>(Value));
}
inline void WriteShared(LONG* Field, LONG Value) {
    InterlockedExchange(Field, Value);
}

// Holds the exchange mutex for its scope.
class ExchangeLock {
public:
    explicit ExchangeLock(PDEVICE_OBJECT DeviceObject)
        : mutex_(&GetDeviceExtension(DeviceObject)->ExchangeMutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~ExchangeLock() { KeReleaseMutex(mutex_, FALSE); }
    ExchangeLock(const ExchangeLock&) = delete;
    ExchangeLock& operator=(const ExchangeLock&) = delete;

private:
    PKMUTEX mutex_;
};

// The card the last scan published, with the Mifare flag of that scan, taken as one.
struct PUBLISHED_CARD {
    CARD_RECORD Card;
    ULONG MifareFound;
};
PUBLISHED_CARD SnapshotPublishedCard(PDEVICE_OBJECT DeviceObject);
void PublishCard(PDEVICE_OBJECT DeviceObject, const CARD_RECORD& Record, ULONG MifareFound);
// Clears the published record; the Mifare flag stays.
void ClearPublishedCard(PDEVICE_OBJECT DeviceObject);

inline READER_EXTENSION* GetReaderExtension(PDEVICE_OBJECT DeviceObject) {
    return GetDeviceExtension(DeviceObject)->SmartcardExtension.ReaderExtension;
}
inline CARD_RECORD* WorkingRecord(PDEVICE_OBJECT DeviceObject) {
    return &GetReaderExtension(DeviceObject)->Cards[kWorkingRecord];
}
inline PDEVICE_OBJECT DeviceObjectOf(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SmartcardExtension->OsData->DeviceObject;
}

// Interface classes the device registers.
inline constexpr GUID GUID_DEVINTERFACE_SMARTCARD_READER = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
inline constexpr GUID MirbeckInterface = {
    0x8E2B5A17, 0xC3D9, 0x4F46, {0xA0, 0xB8, 0x71, 0xD4, 0xE9, 0x62, 0x3C, 0x05}};

// Framework entry points and callbacks of the driver shell.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS EvtDriverDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                  WDFCMRESLIST ResourcesTranslated);
NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
NTSTATUS EvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
NTSTATUS EvtDeviceQueryStop(WDFDEVICE Device);
NTSTATUS EvtDeviceQueryRemove(WDFDEVICE Device);
void EvtDeviceSurpriseRemoval(WDFDEVICE Device);
void EvtFileCleanup(WDFFILEOBJECT FileObject);
void EvtDeviceContextCleanup(WDFOBJECT Device);

// Moves the current device state to the previous one and stores State, under StateLock.
void SetDeviceState(PDEVICE_OBJECT DeviceObject, ULONG State);
ULONG GetDeviceState(PDEVICE_OBJECT DeviceObject);

// Start-up values of the driver's own part of the context.
void InitializeDeviceExtension(DEVICE_EXTENSION* Extension);
