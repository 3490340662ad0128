// I/O manager: driver and device objects, file objects, IRPs and their stack locations.
#pragma once

#include "kernel/Dispatcher.h"
#include "kernel/Types.h"

// Declares the records a request travels in and the calls that move it through a stack of devices.
// An IRP carries one stack location per driver, and IoCallDriver hands it to a lower device, whose
// driver object supplies the dispatch routine for the location's MajorFunction. Before that call
// the sender prepares the next location by setting it up, copying its own or skipping.
// IoCompleteRequest sends the IRP back up through the completion routines set on the way down.
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;
struct FILE_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PIRP = IRP*;
using PFILE_OBJECT = FILE_OBJECT*;

using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT deviceObject, PIRP irp);

inline constexpr UCHAR IRP_MJ_CREATE = 0x00;
inline constexpr UCHAR IRP_MJ_CLOSE = 0x02;
inline constexpr UCHAR IRP_MJ_READ = 0x03;
inline constexpr UCHAR IRP_MJ_WRITE = 0x04;
inline constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
inline constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
inline constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
// The highest index, not a count, so MajorFunction has 0x1B + 1 = 28 entries.
inline constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

// These bits belong in the Control field of a stack location, not in its Flags.
inline constexpr UCHAR SL_PENDING_RETURNED = 0x01;
inline constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
inline constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
inline constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

inline constexpr ULONG FILE_DEVICE_SMARTCARD = 0x00000031;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;
inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;

// Nothing is masked, so function must stay below 0x1000 and method and access below 4, or their
// bits run into the neighbouring field. For FILE_DEVICE_SMARTCARD, function 5, buffered, any
// access: 0x310000 | 0 | 0x14 | 0 = 0x310014.
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access) {
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

struct DEVICE_OBJECT {
    USHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    DEVICE_OBJECT* NextDevice;  // the driver's devices, newest first
    DEVICE_OBJECT* AttachedDevice;
    ULONG Flags;
    ULONG DeviceType;
    CHAR StackSize;  // I/O stack locations an IRP sent here needs
    PVOID DeviceExtension;
    PVOID DeviceObjectExtension;  // the system's own: the framework device, when there is one
};

struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;  // newest device first
    ULONG Flags;
    PUNICODE_STRING HardwareDatabase;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct FILE_OBJECT {
    USHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID FsContext2;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // MajorFunction decides which member is valid; the members share storage, so reading another
    // one reinterprets its bytes.
    union {
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// Stack locations are numbered 1..StackCount; CurrentLocation starts at StackCount + 1 (none
// current) and goes down as the IRP is passed to lower drivers.
struct IRP {
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    CHAR StackCount;
    CHAR CurrentLocation;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    PDRIVER_CANCEL CancelRoutine;
    struct {
        struct {
            PVOID DriverContext[4];
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
    // Location n is Stack[n - 1]. With StackCount 2, CurrentLocation starts at 3, which has no
    // entry; the first driver gets location 2 (Stack[1]), the one below it location 1 (Stack[0]).
    IO_STACK_LOCATION* Stack;  // StackCount entries, index 0 = location 1
};

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp);
void IoSetNextIrpStackLocation(PIRP irp);
// Steps back one location so that the next IoCallDriver lands on the caller's own again. A
// completion routine set after skipping would overwrite the one belonging to the driver above.
void IoSkipCurrentIrpStackLocation(PIRP irp);
// Leaves the completion routine out of the copy; call this before IoSetCompletionRoutine.
void IoCopyCurrentIrpStackLocationToNext(PIRP irp);
// Call before another thread can complete the IRP, and then return STATUS_PENDING from the
// dispatch routine.
void IoMarkIrpPending(PIRP irp);
void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            BOOLEAN invokeOnSuccess, BOOLEAN invokeOnError, BOOLEAN invokeOnCancel);
// Swaps atomically and returns the previous routine. When clearing with null, a null result for a
// routine set earlier means cancellation has already claimed it.
PDRIVER_CANCEL IoSetCancelRoutine(PIRP irp, PDRIVER_CANCEL cancelRoutine);

PIRP IoAllocateIrp(CHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(PIRP irp);
// An IRP that the I/O manager frees itself once it is completed all the way up; its status
// goes to ioStatusBlock and event is set then.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject,
                                   PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                   ULONG outputBufferLength, BOOLEAN internalDeviceIoControl,
                                   PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock);
NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
    return IofCallDriver(deviceObject, irp);
}
// The IRP may be freed during this call, so the caller must not touch it afterwards.
void IofCompleteRequest(PIRP irp, CHAR priorityBoost);
inline void IoCompleteRequest(PIRP irp, CHAR priorityBoost) {
    IofCompleteRequest(irp, priorityBoost);
}
BOOLEAN IoCancelIrp(PIRP irp);
