// Start-up values of the device context.
#include "mirbeck/Driver.h"

#include "mirbeck/CardLayer.h"

// Gives a device context its starting state and guards the card record that scans hand to other
// threads. The events and locks must be set up here before a thread starts or a state is set,
// since both use them at once. After that, a scan publishes its result as a copy under
// PublishLock, and readers take a copy back under the same lock, so neither side works on the
// other's memory.
void InitializeDeviceExtension(DEVICE_EXTENSION* Extension) {
    RtlZeroMemory(Extension->ControlWords, sizeof(Extension->ControlWords));
    KeInitializeEvent(&Extension->StartedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->RemovedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&Extension->ParametersChangedEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&Extension->ParameterLock);
    KeInitializeSpinLock(&Extension->StateLock);
    KeInitializeSpinLock(&Extension->UserEventLock);
    KeInitializeSpinLock(&Extension->DetectionLock);
    KeInitializeSpinLock(&Extension->PublishLock);
    KeInitializeMutex(&Extension->ExchangeMutex, 0);
    Extension->DetectionThread = nullptr;
    Extension->NotificationThread = nullptr;
    // Notification events stay set until reset, so a waiter that comes late still sees a stop or
    // an idle signal.
    for (PKEVENT event : {&Extension->DetectionStopEvent, &Extension->DetectionWakeEvent,
                          &Extension->DetectionRunEvent, &Extension->DetectionIdleEvent,
                          &Extension->DetectionSleepingEvent, &Extension->AtrReadyEvent,
                          &Extension->NotificationStopEvent, &Extension->NotificationTriggerEvent})
        KeInitializeEvent(event, NotificationEvent, FALSE);

    PARAMETER_BLOCK& active = Extension->ActiveParameters;
    RtlZeroMemory(&active, sizeof(active));
    active.Size = sizeof(PARAMETER_BLOCK);
    // In milliseconds: with no card present, the detection thread sleeps 200 between scans.
    active.CardAbsentDelay = 200;
    active.MaxResponseDelayMs = 16000;
    active.DebugLevel = 47;
    active.MaxSpeed = 2;
    active.TypeScan = 0;
    active.PowerOffAfter = 1;
    active.CardPresentDelay = 0;
    active.SupportMifare = 0;
    // Both blocks start equal, so copying the registry block over the active one carries a full
    // set of values.
    Extension->RegistryParameters = active;

    Extension->FirstPresenceDelay = 1000;
    Extension->RepeatPresenceDelay = 100;
    Extension->DeviceMode = 0;
    Extension->PcscMode = 0;
    Extension->PresenceWaitCode = 0;
    Extension->CardType = kCardTypeA;
    Extension->TypesPerScan = 2;
    Extension->PowerOffBefore = 0;
    Extension->FailSlowDown = 0;
    Extension->DeferredBitRate = 1;
}

// Record and Mifare flag are copied under one lock hold, so they come from the same scan.
PUBLISHED_CARD SnapshotPublishedCard(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    PUBLISHED_CARD snapshot;
    KIRQL irql;
    KeAcquireSpinLock(&e->PublishLock, &irql);
    snapshot.Card = GetReaderExtension(DeviceObject)->Cards[kPublishedRecord];
    snapshot.MifareFound = e->MifareFound;
    KeReleaseSpinLock(&e->PublishLock, irql);
    return snapshot;
}

// Replaces record and flag together; a reader gets the old pair or the new one, never a mixture.
void PublishCard(PDEVICE_OBJECT DeviceObject, const CARD_RECORD& Record, ULONG MifareFound) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&e->PublishLock, &irql);
    GetReaderExtension(DeviceObject)->Cards[kPublishedRecord] = Record;
    e->MifareFound = MifareFound;
    KeReleaseSpinLock(&e->PublishLock, irql);
}

// Clears the record only; MifareFound keeps the value last published.
void ClearPublishedCard(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&e->PublishLock, &irql);
    ClearCardRecord(&GetReaderExtension(DeviceObject)->Cards[kPublishedRecord]);
    KeReleaseSpinLock(&e->PublishLock, irql);
}
