// The card detection thread and the notification thread, and their hand-over.
#pragma once

#include "mirbeck/Driver.h"

NTSTATUS StartDetectionThread(PDEVICE_OBJECT DeviceObject);
NTSTATUS StartNotificationThread(PDEVICE_OBJECT DeviceObject);
// The notification thread pauses and resumes the detection thread during a search, so it is
// stopped first: a search still running would otherwise wait on, or wake, a detection thread
// that is being torn down.
NTSTATUS StopNotificationThread(PDEVICE_OBJECT DeviceObject);
NTSTATUS StopDetectionThread(PDEVICE_OBJECT DeviceObject);
NTSTATUS PauseDetection(PDEVICE_OBJECT DeviceObject);
NTSTATUS PauseDetectionKeepField(PDEVICE_OBJECT DeviceObject);
NTSTATUS ResumeDetection(PDEVICE_OBJECT DeviceObject);
bool NotificationThreadRunning(PDEVICE_OBJECT DeviceObject);
void SetPcscMode(PDEVICE_OBJECT DeviceObject, ULONG Value);
void ApplyParameters(PDEVICE_OBJECT DeviceObject);
NTSTATUS ScanOnce(PDEVICE_OBJECT DeviceObject);
// One card search; SCARD_PRESENT when a card was found, else SCARD_ABSENT.
ULONG FindCards(PDEVICE_OBJECT DeviceObject);
// The service is told the card is absent, and the card reported present before is gone for
// good: whatever card comes next is another, whatever it claims to be.
void RecordCardGone(PDEVICE_OBJECT DeviceObject);
// A power-up names the card its ATR came from, when no scan has reported one yet. Called with
// the exchange lock held.
void RememberPoweredCard(PDEVICE_OBJECT DeviceObject, const CARD_RECORD& Card);
