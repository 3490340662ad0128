// Detection and card parameters kept in the driver's service key.
#pragma once

#include <kernel/Ntddk.h>

#include <cstddef>
#include <type_traits>

// The 44-byte block of tunables the card logic reads; the driver keeps an active copy and a
// registry copy, with the same layout.
struct PARAMETER_BLOCK {
    ULONG Size;                // always sizeof(PARAMETER_BLOCK)
    ULONG CardAbsentDelay;     // ms between scans while no card is present
    ULONG MaxResponseDelayMs;  // transfer time-out; 0 derives it from the card's FWT
    ULONG DebugLevel;
    ULONG MaxSpeed;          // highest bit-rate index, 0 = 106 ... 3 = 848 kbit/s
    ULONG TypeScan;          // 0 both types, 1 type A only, 2 type B only
    ULONG PowerOffAfter;     // field off after a search that found nothing
    UCHAR RfTuning[8];       // t0 t1 RF set-up A, t2 t3 RF set-up B, t4 t5 PPS A, t6 t7 ATTRIB B
    ULONG CardPresentDelay;  // ms between scans while a card is present
    ULONG SupportMifare;
};
static_assert(sizeof(PARAMETER_BLOCK) == 44);
static_assert(offsetof(PARAMETER_BLOCK, RfTuning) == 28);
static_assert(offsetof(PARAMETER_BLOCK, CardPresentDelay) == 36);
static_assert(std::is_trivially_copyable_v<PARAMETER_BLOCK>);

inline constexpr ULONG kRfTuningTextSize = 512;
inline constexpr ULONG kVendorTextSize = 32;

NTSTATUS ReadULongParameter(PDEVICE_OBJECT DeviceObject, PCSTR Name, PULONG Field, ULONG Default);
NTSTATUS WriteULongParameter(PDEVICE_OBJECT DeviceObject, PCSTR Name, ULONG Value);
NTSTATUS ReadStringFromReg(PDEVICE_OBJECT DeviceObject, PCSTR Name, PCHAR Buffer, ULONG Size,
                           PCSTR Default);

// Readers: each stores its value (or default) in the device extension, writes the default back
// where the value has a write-back rule, and returns the status of the registry read.
NTSTATUS ReadDebugLevel(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReadDeviceMode(PDEVICE_OBJECT DeviceObject);
NTSTATUS ReadPcscMode(PDEVICE_OBJECT DeviceObject);
// The detection and card block, then sets ParametersChangedEvent.
void ReadDetectionParameters(PDEVICE_OBJECT DeviceObject);
// "Sert", field off before a search, failure slow-down and deferred bit-rate selection.
void ReadCardOptions(PDEVICE_OBJECT DeviceObject);
// Tuning bytes for firmware major.minor, falling back to older minors of the same major.
void ReadRfTuning(PDEVICE_OBJECT DeviceObject, UCHAR Major, UCHAR Minor);

// Writers of values the driver changes itself.
NTSTATUS WriteDeviceMode(PDEVICE_OBJECT DeviceObject, ULONG Value);
NTSTATUS WriteTypeScan(PDEVICE_OBJECT DeviceObject, ULONG Value);
// The registry block's values (not the tuning bytes) after a vendor command changed them.
NTSTATUS WriteParameterBlock(PDEVICE_OBJECT DeviceObject);

// Copies of the blocks taken under the parameter lock.
PARAMETER_BLOCK SnapshotRegistryParameters(PDEVICE_OBJECT DeviceObject);
PARAMETER_BLOCK SnapshotActiveParameters(PDEVICE_OBJECT DeviceObject);
