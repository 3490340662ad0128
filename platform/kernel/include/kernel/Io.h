// Driver and device objects of the I/O manager.
#pragma once

#include "kernel/Types.h"

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;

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
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;

struct DRIVER_OBJECT {
    USHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;  // newest device first
    ULONG Flags;
    PUNICODE_STRING HardwareDatabase;
};

inline constexpr ULONG FILE_DEVICE_SMARTCARD = 0x00000031;
