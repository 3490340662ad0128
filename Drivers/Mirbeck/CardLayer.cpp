// Reader commands of the card layer: reset and identification, activation of type A and B
// cards, the ATRs built for them and the bit-rate selection.
#include "mirbeck/CardLayer.h"

#include <algorithm>
#include <initializer_list>

#include "mirbeck/DebugLog.h"
#include "mirbeck/Smartcard.h"
#include "mirbeck/UsbTransfer.h"

namespace {

// 256 x 16 / 13.56 MHz x 2^index, in microseconds.
constexpr ULONG kFrameTimeUs[15] = {302,   604,    1208,   2417,   4833,    9666,    19332,  38664,
                                    77329, 154657, 309314, 618629, 1237258, 2474516, 4949031};
constexpr ULONG kFsc[16] = {16,  24,  32,  40,  48,  64,  96,  128,
                            256, 256, 256, 256, 256, 256, 256, 256};
constexpr ULONG kMaxHistoricalBytes = 15;  // the ATR's T0 has four bits for their number
constexpr int kMaxCascadeLevels = 3;
constexpr ULONG kMaxUidBytes = 10;  // three cascade levels

UCHAR major(PDEVICE_OBJECT DeviceObject) {
    return GetDeviceExtension(DeviceObject)->ReaderInfo.FirmwareMajor;
}

bool olderThan513(PDEVICE_OBJECT DeviceObject) {
    const READER_INFO& info = GetDeviceExtension(DeviceObject)->ReaderInfo;
    return info.FirmwareMajor < 5 || (info.FirmwareMajor == 5 && info.FirmwareMinor < 13);
}

// One reader command from the work area's command buffer; the answer lands in its reply
// buffer. The caller holds the exchange lock until it has read the reply.
NTSTATUS send(PDEVICE_OBJECT DeviceObject, std::initializer_list<UCHAR> bytes) {
    READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    RtlZeroMemory(reader->CommandBuffer, kPacketSize);
    std::copy(bytes.begin(), bytes.end(), reader->CommandBuffer);
    reader->CommandLength = static_cast<USHORT>(bytes.size());
    reader->ReplyLength = kExchangeBufferSize;
    return ReaderExchange(DeviceObject, reader->CommandBuffer, reader->CommandLength,
                          reader->ReplyBuffer, &reader->ReplyLength);
}

const UCHAR* reply(PDEVICE_OBJECT DeviceObject) {
    return GetReaderExtension(DeviceObject)->ReplyBuffer;
}

bool hasPresenceCheck(UCHAR majorVersion, UCHAR minorVersion) {
    if (majorVersion == 5)
        return minorVersion >= 25;
    if (majorVersion == 10)
        return minorVersion >= 15;
    return false;
}

NTSTATUS rfSetUp(PDEVICE_OBJECT DeviceObject, USHORT type) {
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    const UCHAR* t = active.RfTuning;
    NTSTATUS status;
    if (type == kCardTypeA)
        status = olderThan513(DeviceObject) ? send(DeviceObject, {0x54, 0x02, t[0], t[1]})
                                            : send(DeviceObject, {0x5B, t[0], t[1]});
    else
        status = olderThan513(DeviceObject) ? send(DeviceObject, {0x53, 0x02, t[2], t[3]})
                                            : send(DeviceObject, {0x5C, t[2], t[3]});
    if (NT_SUCCESS(status))
        GetDeviceExtension(DeviceObject)->LastRfSetupType = type;
    return status;
}

NTSTATUS request(PDEVICE_OBJECT DeviceObject, USHORT type, bool wake) {
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    NTSTATUS status;
    if (type == kCardTypeA) {
        status = send(DeviceObject, {static_cast<UCHAR>(wake ? 0x3D : 0x26), 0x00});
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(card->Atq, reply(DeviceObject) + 2, 2);
            card->AtqLength = 2;
            DebugLog(1, wake ? "CmdWUPAi: ATQA" : "CmdREQAi: ATQA", card->Atq, 2);
        }
    } else {
        status = send(DeviceObject, {static_cast<UCHAR>(wake ? 0x58 : 0x50), 0x00, 0x00, 0x00});
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(card->Atq, reply(DeviceObject) + 2, 12);
            card->AtqLength = 12;
            DebugLog(1, wake ? "ATQB" : "CmdREQBi: ATQB", card->Atq, 12);
        }
    }
    card->CardType = type;
    card->State = NT_SUCCESS(status) ? 4 : 1;
    return status;
}

NTSTATUS activate(PDEVICE_OBJECT DeviceObject, USHORT type) {
    GetDeviceExtension(DeviceObject)->FieldOff = 0;
    const NTSTATUS status = rfSetUp(DeviceObject, type);
    if (!NT_SUCCESS(status))
        return status;
    return request(DeviceObject, type, false);
}

NTSTATUS wake(PDEVICE_OBJECT DeviceObject, USHORT type) {
    if (GetDeviceExtension(DeviceObject)->LastRfSetupType != type) {
        const NTSTATUS status = rfSetUp(DeviceObject, type);
        if (!NT_SUCCESS(status))
            return status;
    }
    return request(DeviceObject, type, true);
}

// The ATR of a type A card from its ATS (TL first, received bytes of it): 3B, T0 with the
// number of historical bytes, 81 11 FC, the historical bytes, TCK. What a host is handed, and
// what tells one card of a make from another. False for an ATS that does not hold together:
// the interface bytes T0 announces must lie inside TL, and TL inside what arrived.
bool atrFromAts(const UCHAR* ats, ULONG received, UCHAR* atr, ULONG* atrLength) {
    const ULONG tl = received > 0 ? ats[0] : 0;
    const UCHAR t0 = received > 1 ? ats[1] : 0;
    const ULONG p =
        2 + ((t0 & 0x10) != 0 ? 1 : 0) + ((t0 & 0x20) != 0 ? 1 : 0) + ((t0 & 0x40) != 0 ? 1 : 0);
    if (tl < p || tl > received)
        return false;
    const ULONG k = std::min(tl - p, kMaxHistoricalBytes);
    atr[0] = 0x3B;
    atr[1] = static_cast<UCHAR>(0x80 | k);
    atr[2] = 0x81;
    atr[3] = 0x11;
    atr[4] = 0xFC;
    RtlCopyMemory(atr + 5, ats + p, k);
    UCHAR tck = 0;
    for (ULONG i = 1; i <= k + 4; ++i)
        tck ^= atr[i];
    atr[k + 5] = tck;
    *atrLength = k + 6;
    return true;
}

UCHAR rateFromBits(UCHAR bits, UCHAR bit3, UCHAR bit2, UCHAR bit1Shift) {
    if ((bits & bit3) != 0)
        return 3;
    if ((bits & bit2) != 0)
        return 2;
    return (bits >> bit1Shift) & 1;
}

// Caps the offered rates by the configured maximum and, after a failed APDU on a card of
// this type, by the failure slow-down.
void chooseRates(PDEVICE_OBJECT DeviceObject, CARD_RECORD* card, USHORT type) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const ULONG maxSpeed = SnapshotActiveParameters(DeviceObject).MaxSpeed;
    card->Rate1 = static_cast<UCHAR>(std::min<ULONG>(card->Rate1Max, maxSpeed));
    card->Rate2 = static_cast<UCHAR>(std::min<ULONG>(card->Rate2Max, maxSpeed));
    const UCHAR slowDown = e->FailSlowDown;
    if (slowDown != 0 && e->LastApduFailed != 0 && e->FailedCardType == type) {
        const UCHAR cap = static_cast<UCHAR>(slowDown - 1);
        if (card->Rate1Max > cap)
            card->Rate1 = std::min(card->Rate1, cap);
        if (card->Rate2Max > cap)
            card->Rate2 = std::min(card->Rate2, cap);
    }
}

NTSTATUS deselectOrHalt(PDEVICE_OBJECT DeviceObject) {
    NTSTATUS status = CmdDeselect(DeviceObject);
    if (!NT_SUCCESS(status))
        status = CmdHalt(DeviceObject);
    return status;
}

// Steps 1 and 2 of a detection: put a card that is still active to rest, then bring a card
// into the answered state. True in *woken when a halted card answered a wake-up.
NTSTATUS prepareDetection(PDEVICE_OBJECT DeviceObject, USHORT type, bool* woken) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    *woken = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (card->State == 5 || card->State == 6) {
        status = deselectOrHalt(DeviceObject);
        if (!NT_SUCCESS(status)) {
            // An active card that answers neither has been out of the field: if it is back,
            // it was reset, and a session it had is gone.
            e->CardLostState = TRUE;
            status = CmdReaderReset(DeviceObject);
        }
    }
    // Passing over the card just found: a request wakes only cards not yet put to rest.
    if (e->SingleTypeScan != 0 || e->PassingOverCard != FALSE)
        return NT_SUCCESS(status) ? activate(DeviceObject, type) : status;
    switch (card->State) {
        case 0:
        case 1:
        case 4:
            return activate(DeviceObject, type);
        case 3:
            status = wake(DeviceObject, type);
            if (NT_SUCCESS(status)) {
                *woken = true;
                return status;
            }
            CmdReaderReset(DeviceObject);
            return activate(DeviceObject, type);
        default:
            return status;
    }
}

}  // namespace

ULONG FrameTimeUs(UCHAR Index, bool GuardTime) {
    if (Index >= 15)
        Index = GuardTime ? 0 : 4;
    return kFrameTimeUs[Index];
}

void ClearCardRecord(CARD_RECORD* Record) {
    RtlZeroMemory(Record, sizeof(CARD_RECORD));
    Record->FwtUs = kClearedFwtUs;
}

namespace {

// With the reported card put to rest, any card that answers a request is another one; the
// reader talks to the one of lowest UID first, so each is put to rest in turn until none
// answers. True when one of them may be taken for the reported card after the field-off: a
// random UID with its ATQA and SAK, and the ATR its ATS gives the same as the one the reported
// card's session was handed (ATQA and SAK are shared by every card of a make: a phone or a bank
// card is told apart by its ATS, as the scan after the field-off does). Also true when a card
// that answered could not be told or put aside: what lies behind it is unknown. Asks nothing of
// the working record, which still describes the reported card.
//
// A card with a fixed UID that answers again right after it was put to rest never halts. The
// anticollision order of two cards follows their UIDs, and every random UID begins with the
// same byte: random UIDs come all before such a card or all after it, before the field-off and
// after. Those before it have been asked; those after it are out of reach of the scan after the
// field-off as well, which passes over cards the same way. Nothing behind it can be taken for
// the reported card.
bool anotherOfItsKindAnswers(PDEVICE_OBJECT DeviceObject, const REPORTED_CARD& reported) {
    const bool old = major(DeviceObject) < 5;
    UCHAR lastUid[kMaxUidBytes] = {};
    ULONG lastLength = 0;
    // Every card in the field answers once and is then at rest: more rounds than cards.
    for (ULONG round = 0; round < kUidTableEntries; ++round) {
        if (!NT_SUCCESS(send(DeviceObject, {0x26, 0x00})))
            return false;
        const bool sameAtq = reported.AtqLength == 2 &&
                             RtlCompareMemory(reply(DeviceObject) + 2, reported.Atq, 2) == 2;
        bool random = false;
        UCHAR uid[kMaxUidBytes] = {};
        ULONG length = 0;
        for (int level = 0;; ++level) {
            if (!NT_SUCCESS(send(DeviceObject, {static_cast<UCHAR>(old ? 0x31 : 0x60)})))
                return true;
            const UCHAR* r = reply(DeviceObject);
            const bool cascade = r[2] == 0x88;
            if ((cascade && level + 1 >= kMaxCascadeLevels) || (r[2] ^ r[3] ^ r[4] ^ r[5]) != r[6])
                return true;
            random = level == 0 && !cascade && IsRandomUid(kCardTypeA, r + 2, 4);
            RtlCopyMemory(uid + length, r + (cascade ? 3 : 2), cascade ? 3 : 4);
            length += cascade ? 3 : 4;
            if (!NT_SUCCESS(send(DeviceObject, {static_cast<UCHAR>(old ? 0x31 : 0x61)})))
                return true;
            if (!cascade)
                break;
        }
        if (!random && length == lastLength && RtlCompareMemory(uid, lastUid, length) == length)
            return false;
        RtlCopyMemory(lastUid, uid, length);
        lastLength = random ? 0 : length;
        if (sameAtq && random && reply(DeviceObject)[2] == reported.Sak) {
            if (!NT_SUCCESS(send(DeviceObject, {static_cast<UCHAR>(old ? 0x31 : 0x62)})))
                return true;
            const READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
            const ULONG received = reader->ReplyLength > 2 ? reader->ReplyLength - 2u : 0;
            UCHAR atr[5 + kMaxHistoricalBytes + 1];
            ULONG atrLength = 0;
            if (!atrFromAts(reader->ReplyBuffer + 2, received, atr, &atrLength) ||
                (atrLength == reported.AtrLength &&
                 RtlCompareMemory(atr, reported.Atr, atrLength) == atrLength))
                return true;
            // Active with the protocol now: a deselect puts it to rest (the working record,
            // which a deselect of its own would mark, is not its).
            if (!NT_SUCCESS(send(DeviceObject, {0x3C})) && !NT_SUCCESS(send(DeviceObject, {0x3A})))
                return true;
            continue;
        }
        if (!NT_SUCCESS(send(DeviceObject, {0x3A})))
            return true;
    }
    return true;
}

// Before the field goes off under a card reported present with a random UID: whether that very
// card still answers, asked while it still can. After the field-off it comes back with a new
// UID, and a card of its kind is taken for it only when it was there just before; one that had
// gone (another of its kind may be in its place) ends its session at the next scan, and so
// does one with a further card of its kind beside it while a session is open on it.
bool reportedCardStillThere(PDEVICE_OBJECT DeviceObject) {
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    const REPORTED_CARD& reported = e->ReportedCard;
    const CARD_RECORD* card = WorkingRecord(DeviceObject);
    if (e->CardLostState != FALSE || reported.UidLength == 0 ||
        !IsRandomUid(reported.CardType, reported.Uid, reported.UidLength))
        return false;
    if ((card->State != 5 && card->State != 6) || card->UidLength != reported.UidLength ||
        RtlCompareMemory(card->Uid, reported.Uid, reported.UidLength) != reported.UidLength)
        return false;
    if (!NT_SUCCESS(deselectOrHalt(DeviceObject))) {
        e->CardLostState = TRUE;
        return false;
    }
    // The look guards a session's APDUs alone. With none, nothing is at stake, and a card of
    // the same make lying beside must not make the reader look empty at every scan (nor a
    // power-up of the service's own, to read the ATR, before any host has the card).
    if (SessionInForce(DeviceObject) && anotherOfItsKindAnswers(DeviceObject, reported))
        e->ReportedCard.KindBeside = TRUE;
    return e->ReportedCard.KindBeside == FALSE;
}

}  // namespace

NTSTATUS CmdReaderReset(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    if (extension->FieldOff != 0)
        return STATUS_SUCCESS;
    const bool stillThere = reportedCardStillThere(DeviceObject);
    const NTSTATUS status = send(DeviceObject, {kCmdReaderReset});
    READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    reader->CurrentRecord = kWorkingRecord;
    extension->ForceAbsent = 0;
    extension->FieldOff = 1;
    extension->ReportedCard.FieldCycled = stillThere ? TRUE : FALSE;
    // With the field off the next wake-up needs its RF set-up again.
    extension->LastRfSetupType = 0;
    ClearCardRecord(&reader->Cards[kWorkingRecord]);
    return status;
}

NTSTATUS CmdReaderRestart(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const bool stillThere = reportedCardStillThere(DeviceObject);
    send(DeviceObject, {kCmdReaderReset});
    GetDeviceExtension(DeviceObject)->ReportedCard.FieldCycled = stillThere ? TRUE : FALSE;
    return send(DeviceObject, {kCmdReaderRestart});
}

NTSTATUS ReaderIdentify(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    DEVICE_EXTENSION* extension = GetDeviceExtension(DeviceObject);
    WorkingRecord(DeviceObject)->State = 4;
    CmdReaderReset(DeviceObject);
    // The reader needs half a second after its first reset before it answers reliably.
    LARGE_INTEGER interval;
    interval.QuadPart = -500LL * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    extension->FieldOff = 0;
    WorkingRecord(DeviceObject)->State = 4;
    const NTSTATUS status = CmdReaderReset(DeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    const UCHAR* answer = reply(DeviceObject);
    READER_INFO& info = extension->ReaderInfo;
    info.FirmwareMajor = answer[2];
    info.FirmwareMinor = answer[3];
    RtlCopyMemory(info.Serial, answer + 6, sizeof(info.Serial));
    info.Features =
        hasPresenceCheck(info.FirmwareMajor, info.FirmwareMinor) ? kFeaturePresenceCheck : 0;
    return status;
}

NTSTATUS ActivateA(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    return activate(DeviceObject, kCardTypeA);
}
NTSTATUS ActivateB(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    return activate(DeviceObject, kCardTypeB);
}
NTSTATUS WakeA(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    return wake(DeviceObject, kCardTypeA);
}
NTSTATUS WakeB(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    return wake(DeviceObject, kCardTypeB);
}

NTSTATUS CmdAC(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const bool old = major(DeviceObject) < 5;
    card->UidLength = 0;
    ULONG offset = 0;
    for (int level = 0;; ++level) {
        NTSTATUS status = send(DeviceObject, {static_cast<UCHAR>(old ? 0x31 : 0x60)});
        if (!NT_SUCCESS(status)) {
            card->State = 1;
            return status;
        }
        const UCHAR* r = reply(DeviceObject);
        const bool cascade = r[2] == 0x88;
        // A cascade tag on the last level would announce a UID longer than 10 bytes.
        if ((cascade && level + 1 >= kMaxCascadeLevels) || (r[2] ^ r[3] ^ r[4] ^ r[5]) != r[6]) {
            card->State = 1;
            return STATUS_UNSUCCESSFUL;
        }
        const ULONG count = cascade ? 3 : 4;
        RtlCopyMemory(card->Uid + offset, r + (cascade ? 3 : 2), count);
        offset += count;
        status = send(DeviceObject, {static_cast<UCHAR>(old ? 0x31 : 0x61)});
        if (!NT_SUCCESS(status)) {
            card->State = 1;
            return status;
        }
        if (!cascade)
            break;
    }
    card->State = 5;
    card->UidLength = offset;
    DebugLog(1, "CmdAC: UID", card->Uid, offset);
    card->Sak[0] = reply(DeviceObject)[2];
    card->SakLength = 1;
    DebugLog(1, "CmdAC: SAK", card->Sak, 1);
    card->Iso14443_4 = card->Sak[0] & 0x20;
    return card->Iso14443_4 != 0 ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_MEDIA;
}

NTSTATUS CmdRats(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const NTSTATUS status =
        send(DeviceObject, {static_cast<UCHAR>(major(DeviceObject) < 5 ? 0x31 : 0x62)});
    if (NT_SUCCESS(status))
        WorkingRecord(DeviceObject)->State = 6;
    return status;
}

NTSTATUS BuildAtrTypeA(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const READER_EXTENSION* reader = GetReaderExtension(DeviceObject);
    const UCHAR* ats = reader->ReplyBuffer + 2;
    const ULONG received = reader->ReplyLength > 2 ? reader->ReplyLength - 2u : 0;
    if (!atrFromAts(ats, received, card->Atr, &card->AtrLength)) {
        card->Iso14443_4 = 0;
        card->AtrLength = 0;
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    const UCHAR t0 = ats[1];
    card->Fsc = kFsc[t0 & 0x0F];
    card->Rate1Max = card->Rate2Max = 0;
    card->SameD = 1;
    ULONG p = 2;
    if ((t0 & 0x10) != 0) {
        const UCHAR ta = ats[p++];
        card->SameD = (ta >> 7) & 1;
        card->Rate2Max = rateFromBits(ta, 0x04, 0x02, 0);
        card->Rate1Max = rateFromBits(ta, 0x40, 0x20, 4);
    }
    chooseRates(DeviceObject, card, kCardTypeA);
    if ((t0 & 0x20) != 0) {
        const UCHAR tb = ats[p++];
        card->SfgtUs = FrameTimeUs(tb & 0x0F, true);
        card->FwtUs = FrameTimeUs(tb >> 4, false);
    }
    if ((t0 & 0x40) != 0) {
        const UCHAR tc = ats[p++];
        card->Nad = tc & 1;
        card->Cid = (tc >> 1) & 1;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CmdATSPasceB(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const UCHAR* atqb = reply(DeviceObject) + 2;
    RtlCopyMemory(card->Uid, atqb, 4);
    card->UidLength = 4;
    DebugLog(1, "CmdATSPasceB: UID", card->Uid, 4);
    const UCHAR p1 = atqb[8];
    const UCHAR p2 = atqb[9];
    const UCHAR p3 = atqb[10];
    card->SameD = (p1 >> 7) & 1;
    card->Rate2Max = rateFromBits(p1, 0x40, 0x20, 4);
    card->Rate1Max = rateFromBits(p1, 0x04, 0x02, 0);
    chooseRates(DeviceObject, card, kCardTypeB);
    card->Fsc = kFsc[p2 >> 4];
    card->Iso14443_4 = p2 & 1;
    card->FwtUs = FrameTimeUs(p3 >> 4, false);
    card->Cid = p3 & 1;
    card->Nad = (p3 >> 1) & 1;
    card->SfgtUs = FrameTimeUs(atqb[11] >> 4, true);
    UCHAR* atr = card->Atr;
    const UCHAR head[5] = {0x3B, 0x88, 0x81, 0x11, 0xFC};
    RtlCopyMemory(atr, head, sizeof(head));
    RtlCopyMemory(atr + 5, atqb + 4, 4);
    atr[9] = p1;
    atr[10] = p2;
    atr[11] = p3;
    atr[12] = 0x00;  // MBLI, once ATTRIB has answered
    UCHAR tck = 0;
    for (int i = 1; i <= 12; ++i)
        tck ^= atr[i];
    atr[13] = tck;
    card->AtrLength = 14;
    return card->Iso14443_4 != 0 ? STATUS_SUCCESS : STATUS_UNRECOGNIZED_MEDIA;
}

UCHAR BitRateParameter(PDEVICE_OBJECT DeviceObject) {
    const CARD_RECORD* card = WorkingRecord(DeviceObject);
    if (major(DeviceObject) <= 4)
        return card->Rate2Max;
    if (card->SameD != 0)
        return std::min(card->Rate1, card->Rate2);
    return static_cast<UCHAR>(0x80 | (card->Rate2 << 2) | card->Rate1);
}

NTSTATUS CmdPpsA(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    const UCHAR* t = active.RfTuning;
    const UCHAR code = major(DeviceObject) <= 4 ? 0x55 : 0x63;
    return send(DeviceObject, {code, BitRateParameter(DeviceObject), t[4], t[5]});
}

NTSTATUS CmdAttribB(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const PARAMETER_BLOCK active = SnapshotActiveParameters(DeviceObject);
    const NTSTATUS status = send(DeviceObject, {0x51, BitRateParameter(DeviceObject),
                                                active.RfTuning[6], active.RfTuning[7]});
    if (!NT_SUCCESS(status))
        return status;
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const UCHAR mbli = reply(DeviceObject)[2] & 0xF0;
    card->Atr[12] = mbli;
    card->Atr[13] ^= mbli;
    card->State = 6;
    return status;
}

NTSTATUS CmdDeselect(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const NTSTATUS status = send(DeviceObject, {0x3C});
    if (NT_SUCCESS(status))
        WorkingRecord(DeviceObject)->State = 3;
    return status;
}

NTSTATUS CmdHalt(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    const NTSTATUS status =
        send(DeviceObject, {static_cast<UCHAR>(card->CardType == kCardTypeB ? 0x52 : 0x3A)});
    if (NT_SUCCESS(status))
        card->State = 3;
    return status;
}

NTSTATUS CmdPresenceCheck(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    const ULONG waitCode = GetDeviceExtension(DeviceObject)->PresenceWaitCode;
    return send(DeviceObject, {0x65, static_cast<UCHAR>(waitCode)});
}

NTSTATUS SelectBitRate(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    if (card->Iso14443_4 == 0)
        return STATUS_UNRECOGNIZED_MEDIA;
    const bool typeA = card->CardType != kCardTypeB;
    if (typeA) {
        // The card may not be addressed before its start-up frame guard time has passed.
        LARGE_INTEGER guard;
        guard.QuadPart = -static_cast<LONGLONG>(card->SfgtUs / 1000) * 10000;
        if (guard.QuadPart != 0)
            KeDelayExecutionThread(KernelMode, FALSE, &guard);
    }
    NTSTATUS status = typeA ? CmdPpsA(DeviceObject) : CmdAttribB(DeviceObject);
    if (!NT_SUCCESS(status)) {
        card->Rate1 = card->Rate2 = 0;
        status = typeA ? CmdPpsA(DeviceObject) : CmdAttribB(DeviceObject);
    }
    if (NT_SUCCESS(status))
        GetDeviceExtension(DeviceObject)->BitRateSelected = 1;
    return status;
}

NTSTATUS DetectTypeA(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    CARD_RECORD* card = WorkingRecord(DeviceObject);
    bool woken = false;
    NTSTATUS status = prepareDetection(DeviceObject, kCardTypeA, &woken);
    if (!NT_SUCCESS(status)) {
        KeSetEvent(&e->AtrReadyEvent, IO_NO_INCREMENT, FALSE);
        return status;
    }
    status = CmdAC(DeviceObject);
    if (NT_SUCCESS(status)) {
        status = CmdRats(DeviceObject);
        if (!NT_SUCCESS(status))
            status = CmdRats(DeviceObject);
        if (!NT_SUCCESS(status)) {
            deselectOrHalt(DeviceObject);
            card->State = 0;
        } else {
            KeResetEvent(&e->AtrReadyEvent);
            status = BuildAtrTypeA(DeviceObject);
        }
    }
    KeSetEvent(&e->AtrReadyEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

NTSTATUS DetectTypeB(PDEVICE_OBJECT DeviceObject) {
    const ExchangeLock lock(DeviceObject);
    DEVICE_EXTENSION* e = GetDeviceExtension(DeviceObject);
    bool woken = false;
    NTSTATUS status = prepareDetection(DeviceObject, kCardTypeB, &woken);
    if (NT_SUCCESS(status)) {
        KeResetEvent(&e->AtrReadyEvent);
        status = CmdATSPasceB(DeviceObject);
        if (NT_SUCCESS(status))
            WorkingRecord(DeviceObject)->State = 5;
    }
    KeSetEvent(&e->AtrReadyEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

ULONG MifareMemorySize(const UCHAR* Atq) {
    const USHORT atqa = static_cast<USHORT>(Atq[0] | (Atq[1] << 8));
    switch (atqa) {
        case 0x0002:
            return 4096;
        case 0x0004:
            return 1024;
        case 0x0044:
            return 64;
        default:
            return 0;
    }
}

ULONG MifareBlockCount(PDEVICE_OBJECT DeviceObject) {
    switch (WorkingRecord(DeviceObject)->Atq[0]) {
        case 0x02:
            return 256;
        case 0x04:
            return 64;
        case 0x44:
            return 16;
        default:
            return 0;
    }
}

ULONG MifareDumpSize(PDEVICE_OBJECT DeviceObject) {
    const ULONG blocks = MifareBlockCount(DeviceObject);
    const bool ultralight = WorkingRecord(DeviceObject)->Atq[0] == 0x44;
    return kMifareDumpHeader + 16 * (ultralight ? blocks / 4 : blocks);
}

NTSTATUS MifareDump(PDEVICE_OBJECT DeviceObject, const UCHAR* Keys, PUCHAR Out, ULONG OutLength) {
    const ExchangeLock lock(DeviceObject);
    const ULONG blocks = MifareBlockCount(DeviceObject);
    const bool ultralight = WorkingRecord(DeviceObject)->Atq[0] == 0x44;
    if (OutLength < MifareDumpSize(DeviceObject))
        return STATUS_BUFFER_TOO_SMALL;
    // The whole dump area, not just the header: blocks that cannot be read must not show what
    // the buffer held before.
    RtlZeroMemory(Out, MifareDumpSize(DeviceObject));
    ULONG count = 0;
    for (ULONG c = 0; c < blocks; c += ultralight ? 4 : 1) {
        const bool sectorStart = c < 128 ? c % 4 == 0 : c % 16 == 0;
        if (!ultralight && sectorStart) {
            const UCHAR* key = Keys + 6 * (c < 128 ? c / 4 : 32 + (c - 128) / 16);
            send(DeviceObject,
                 {0x32, static_cast<UCHAR>(c), key[0], key[1], key[2], key[3], key[4], key[5]});
        }
        const NTSTATUS status = send(DeviceObject, {0x34, static_cast<UCHAR>(c), 0, 0, 0, 0, 0, 0});
        const ULONG i = ultralight ? c / 4 : c;
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Out + kMifareDumpHeader + 16 * i, reply(DeviceObject) + 2, 16);
            Out[i] = 1;
            DebugLog(1, "part", reply(DeviceObject) + 2, 16);
        }
        count += 16;
    }
    RtlCopyMemory(Out + 256, &count, sizeof(count));
    DebugLog(1, "BUFFER", Out + kMifareDumpHeader, count);
    return STATUS_SUCCESS;
}

namespace {

constexpr USHORT kLengthUnknown = 0xFFFF;

// Bytes of the data object at pos (tag, length field, value), or 0 when it does not fit.
ULONG dataObjectSize(const UCHAR* data, ULONG pos, ULONG available) {
    if (pos + 2 > available)
        return 0;
    const UCHAR first = data[pos + 1];
    ULONG size = 0;
    if (first < 0x80) {
        size = 2 + first;
    } else if (first == 0x81) {
        if (pos + 3 > available)
            return 0;
        size = 3 + data[pos + 2];
    } else if (first == 0x82) {
        if (pos + 4 > available)
            return 0;
        size = 4 + ((static_cast<ULONG>(data[pos + 2]) << 8) | data[pos + 3]);
    } else {
        return 0;
    }
    return pos + size <= available ? size : 0;
}

void logLength(PCSTR label, ULONG value) {
    const UCHAR bytes[2] = {static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
    DebugLog(1, label, bytes, 2);
}

}  // namespace

USHORT CalculationLengthPacket(const UCHAR* Data, ULONG Available) {
    ULONG pos = 0;
    if (Available > 0 && (Data[0] == 0x87 || Data[0] == 0x85)) {
        const ULONG size = dataObjectSize(Data, pos, Available);
        if (size == 0)
            return kLengthUnknown;
        pos += size;
    }
    logLength("CalculationLengthPacket DO87", pos);
    for (const UCHAR tag : {static_cast<UCHAR>(0x99), static_cast<UCHAR>(0x8E)}) {
        if (pos < Available && Data[pos] == tag) {
            const ULONG size = dataObjectSize(Data, pos, Available);
            if (size == 0)
                return kLengthUnknown;
            pos += size;
        }
        logLength(tag == 0x99 ? "CalculationLengthPacket DO99" : "CalculationLengthPacket DO8E",
                  pos);
    }
    logLength("CalculationLengthPacket SW1SW2", pos + 2);
    return static_cast<USHORT>(pos + 2);
}

void SecureMessagingFixUp(PDEVICE_OBJECT DeviceObject, const UCHAR* Command, PUCHAR Reply,
                          PUSHORT ReplyLength) {
    if (Command[2] != 0x0C || Command[3] != 0xB0)
        return;
    const LONG length = *ReplyLength;
    if (length < 4)
        return;
    const LONG h = Reply[0] | (Reply[1] << 8);
    const LONG c = Reply[3] - 2 * h + (h > 4 ? 64 * h - 64 : 0) - 2;
    const LONG fsc = static_cast<LONG>(WorkingRecord(DeviceObject)->Fsc);
    // The move reads c + 4 bytes from the start of the reply; all of them must be there.
    if (c < 0 || fsc > c + 2 || c + 4 > length)
        return;
    const USHORT expected = CalculationLengthPacket(Reply + 4, static_cast<ULONG>(length - 4));
    if (expected == kLengthUnknown || c - expected != 2)
        return;
    RtlMoveMemory(Reply + fsc, Reply + fsc + 2, static_cast<SIZE_T>(c - fsc + 2));
    *ReplyLength = static_cast<USHORT>(length - 2);
}
