// The smart-card library glue: set-up, the I/O-control path and card tracking.
#pragma once

#include "mirbeck/Driver.h"

// Fills the smart-card extension, initialises the library and picks the unit number.
NTSTATUS SetUpSmartcard(PDEVICE_OBJECT DeviceObject);

void EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, SIZE_T OutputLength, SIZE_T InputLength,
                        ULONG IoControlCode);
// Reads and writes of raw device mode: one bulk transfer of at most one packet.
void EvtIoReadWrite(WDFQUEUE Queue, WDFREQUEST Request, SIZE_T Length);
NTSTATUS IoctlCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
void EvtIoCanceledOnTrackingQueue(WDFQUEUE Queue, WDFREQUEST Request);

NTSTATUS ReaderCardTracking(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS ReaderPower(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS ReaderSetProtocol(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension);

// Reports the card absent (1) or present (2) to the smart-card service.
void SetCardState(PDEVICE_OBJECT DeviceObject, ULONG State);
// The smart-card library's CurrentState, read under its lock.
ULONG GetCardState(PDEVICE_OBJECT DeviceObject);
// A host's session holds the reported card: a protocol is in force on it, or the service's own
// power cycle of such a session is under way (powered down, no change of card since). Called
// with the exchange lock held.
bool SessionInForce(PDEVICE_OBJECT DeviceObject);
// Whether a card-tracking request is parked. The service parks and cancels one from its own
// threads while the driver's threads look.
bool TrackingRequestPending(PDEVICE_OBJECT DeviceObject);
void CompleteTrackingRequest(PSMARTCARD_EXTENSION SmartcardExtension);
// Empties the tracking slot if it still holds this request's IRP.
void ReleaseTrackingSlot(PSMARTCARD_EXTENSION SmartcardExtension, WDFREQUEST Request);
