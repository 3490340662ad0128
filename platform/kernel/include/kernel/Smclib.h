// The smart-card driver library: the extension it shares with a reader driver and its calls.
#pragma once

#include <functional>

#include "kernel/Dispatcher.h"
#include "kernel/Io.h"
#include "kernel/Types.h"

constexpr ULONG SCARD_CTL_CODE(ULONG code) {
    return CTL_CODE(FILE_DEVICE_SMARTCARD, code, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
inline constexpr ULONG IOCTL_SMARTCARD_POWER = SCARD_CTL_CODE(1);
inline constexpr ULONG IOCTL_SMARTCARD_GET_ATTRIBUTE = SCARD_CTL_CODE(2);
inline constexpr ULONG IOCTL_SMARTCARD_TRANSMIT = SCARD_CTL_CODE(5);
inline constexpr ULONG IOCTL_SMARTCARD_IS_PRESENT = SCARD_CTL_CODE(10);
inline constexpr ULONG IOCTL_SMARTCARD_IS_ABSENT = SCARD_CTL_CODE(11);
inline constexpr ULONG IOCTL_SMARTCARD_SET_PROTOCOL = SCARD_CTL_CODE(12);
inline constexpr ULONG IOCTL_SMARTCARD_GET_STATE = SCARD_CTL_CODE(14);

inline constexpr ULONG SCARD_UNKNOWN = 0;
inline constexpr ULONG SCARD_ABSENT = 1;
inline constexpr ULONG SCARD_PRESENT = 2;
inline constexpr ULONG SCARD_SWALLOWED = 3;
inline constexpr ULONG SCARD_POWERED = 4;
inline constexpr ULONG SCARD_NEGOTIABLE = 5;
inline constexpr ULONG SCARD_SPECIFIC = 6;

inline constexpr ULONG SCARD_POWER_DOWN = 0;
inline constexpr ULONG SCARD_COLD_RESET = 1;
inline constexpr ULONG SCARD_WARM_RESET = 2;

inline constexpr ULONG SCARD_PROTOCOL_UNDEFINED = 0;
inline constexpr ULONG SCARD_PROTOCOL_T0 = 1;
inline constexpr ULONG SCARD_PROTOCOL_T1 = 2;
inline constexpr ULONG SCARD_READER_TYPE_USB = 0x20;

inline constexpr ULONG SCARD_ATTR_VENDOR_NAME = 0x00010100;
inline constexpr ULONG SCARD_ATTR_VENDOR_IFD_TYPE = 0x00010101;
inline constexpr ULONG SCARD_ATTR_DEVICE_UNIT = 0x7FFF0001;
inline constexpr ULONG SCARD_ATTR_ATR_STRING = 0x00090303;
inline constexpr ULONG SCARD_ATTR_CURRENT_PROTOCOL_TYPE = 0x80000201;

inline constexpr ULONG SMCLIB_VERSION = 0x150;
inline constexpr ULONG MAXIMUM_ATTR_STRING_LENGTH = 32;

enum READER_FUNCTION_INDEX {
    RDF_CARD_POWER = 0,
    RDF_TRANSMIT = 1,
    RDF_CARD_EJECT = 2,
    RDF_READER_SWALLOW = 3,
    RDF_CARD_TRACKING = 4,
    RDF_SET_PROTOCOL = 5,
    RDF_DEBUG_LEVEL = 6,
    RDF_CARD_CONFISCATE = 7,
    RDF_IOCTL_VENDOR = 8,
    RDF_ATR_PARSE = 9,
    RDF_FUNCTION_COUNT = 16,
};

struct SMARTCARD_EXTENSION;
using PSMARTCARD_EXTENSION = SMARTCARD_EXTENSION*;
struct READER_EXTENSION;  // defined by the reader driver
using PREADER_EXTENSION = READER_EXTENSION*;
using PREADER_FUNCTION = NTSTATUS (*)(PSMARTCARD_EXTENSION);

struct OS_DEP_DATA {
    PDEVICE_OBJECT DeviceObject;
    PIRP CurrentIrp;       // the request being served, while the mutex is held
    PIRP NotificationIrp;  // the parked card-tracking request, if any
    KSPIN_LOCK SpinLock;
    KMUTEX Mutex;  // one reader function at a time
    ULONG Information;
};
using POS_DEP_DATA = OS_DEP_DATA*;

struct SCARD_CARD_CAPABILITIES {
    BOOLEAN InversConvention;
    ULONG etu;
    struct {
        UCHAR Buffer[64];
        UCHAR Length;
    } ATR;
    struct {
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    struct {
        ULONG Supported;
        ULONG Selected;
    } Protocol;
};

struct SCARD_READER_CAPABILITIES {
    ULONG SupportedProtocols;
    ULONG Reserved;
    ULONG ReaderType;
    ULONG MechProperties;
    ULONG CurrentState;
    ULONG Channel;
    struct {
        ULONG Default;
        ULONG Max;
    } CLKFrequency;
    struct {
        ULONG Default;
        ULONG Max;
    } DataRate;
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
};

struct VENDOR_ATTR {
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    ULONG UnitNo;
};

struct SMARTCARD_REQUEST {
    PUCHAR Buffer;
    ULONG BufferSize;
    ULONG BufferLength;
};
using SMARTCARD_REPLY = SMARTCARD_REQUEST;

struct SMARTCARD_EXTENSION {
    ULONG Version;
    VENDOR_ATTR VendorAttr;
    PREADER_FUNCTION ReaderFunction[RDF_FUNCTION_COUNT];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    struct {
        PULONG Information;
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode;
    ULONG MinorIoControlCode;
    POS_DEP_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PREADER_EXTENSION ReaderExtension;
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
};

// The 8-byte protocol header in front of every APDU, as on 32-bit Windows.
struct SCARD_IO_REQUEST {
    ULONG dwProtocol;
    ULONG cbPciLength;
};
static_assert(sizeof(SCARD_IO_REQUEST) == 8);

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION smartcardExtension);
void SmartcardExit(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION smartcardExtension, PIRP irp);
NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION smartcardExtension);
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION smartcardExtension);
void SmartcardSetDebugLevel(ULONG debugLevel);
ULONG SmartcardGetDebugLevel();

namespace platform::kernel::smclib {

std::size_t exitCalls();
// Also takes the parking hook away.
void reset();

// Runs on the requesting thread between the library's parking of a card-tracking request in
// the notification slot and its call of the reader's tracking function: the window in which a
// state change, a cancel or a file cleanup meets a request the driver has not yet taken over.
// Tests pin races there; an empty function removes the hook.
using ParkingHook = std::function<void(PSMARTCARD_EXTENSION extension, PIRP irp)>;
void setParkingHook(ParkingHook hook);

}  // namespace platform::kernel::smclib
