// The device-access interfaces that the reader contracts hand out, declared but not defined here.
#pragma once

// Defined by the reader device access: the USB transport, the I2C accessor and the device
// memory. The contracts only pass pointers to them.
class IUsbDevice;
class II2C;
class IMemory;
