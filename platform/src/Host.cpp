// Host facts and small host services, settable by tests.
#include "platform/Host.h"

#include <utf8.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "WideText.h"
#include "platform/Errors.h"
#include "platform/Time.h"

namespace platform::host {
namespace {

// Answers processor, version, power, sound, COM memory and text conversion calls without asking
// the real host. The settable facts live in one Machine behind a mutex: the setters change them,
// the Windows-style calls read them, and reset puts the defaults back. Beeps and live COM
// allocations are recorded there as well, for beeps and comAllocations to report. GUID formatting
// and code page conversion use none of these facts, though StringFromCLSID takes its memory from
// the counted allocator.
struct Machine {
    std::mutex mutex;  // guards everything below
    std::string cpuVendor;
    DWORD major = 0;
    DWORD minor = 0;
    WORD servicePackMajor = 0;
    DWORD build = 0;
    SYSTEM_POWER_STATUS power{};
    std::vector<BeepRecord> beeps;
    std::size_t comAllocations = 0;

    Machine() { setDefaults(); }
    // Takes no lock itself: the constructor runs before the object is shared, and reset calls it
    // with the mutex held. comAllocations is left alone, since blocks still in use will be
    // subtracted when they are freed.
    void setDefaults() {
        cpuVendor = "GenuineIntel";
        major = 6;
        minor = 1;
        servicePackMajor = 0;
        build = 7601;
        power = SYSTEM_POWER_STATUS{1, 128, 255, 0, 0xFFFFFFFF, 0xFFFFFFFF};
        beeps.clear();
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

}  // namespace

void reset() {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    m.setDefaults();
}

void setCpuVendor(const std::string& vendor) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    m.cpuVendor = vendor;
}

void setOsVersion(DWORD major, DWORD minor, WORD servicePackMajor, DWORD build) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    m.major = major;
    m.minor = minor;
    m.servicePackMajor = servicePackMajor;
    m.build = build;
}

void setPowerStatus(BYTE acLineStatus, BYTE batteryLifePercent, bool batterySaver) {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    m.power.ACLineStatus = acLineStatus;
    m.power.BatteryLifePercent = batteryLifePercent;
    // The flag follows from the percentage so that the two agree: 255, meaning unknown, gives 128
    // (no battery), 20 gives 2 (low) and 80 gives 1 (high).
    m.power.BatteryFlag = batteryLifePercent == 255 ? 128 : (batteryLifePercent < 33 ? 2 : 1);
    m.power.SystemStatusFlag = batterySaver ? 1 : 0;
}

std::vector<BeepRecord> beeps() {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    return m.beeps;
}

std::size_t comAllocations() {
    Machine& m = machine();
    std::lock_guard lock(m.mutex);
    return m.comAllocations;
}

}  // namespace platform::host

namespace {

using platform::host::machine;

int compareVersion(ULONGLONG actual, ULONGLONG wanted) {
    return actual < wanted ? -1 : (actual > wanted ? 1 : 0);
}

bool holds(BYTE condition, int comparison) {
    switch (condition) {
        case VER_EQUAL:
            return comparison == 0;
        case VER_GREATER:
            return comparison > 0;
        case VER_GREATER_EQUAL:
            return comparison >= 0;
        case VER_LESS:
            return comparison < 0;
        case VER_LESS_EQUAL:
            return comparison <= 0;
        default:
            return false;
    }
}

// Reads back the three bits that VerSetConditionMask stored for one version field. typeBit must
// have a bit set, or the search for its index would not end.
BYTE conditionFor(ULONGLONG mask, DWORD typeBit) {
    int index = 0;
    while (((typeBit >> index) & 1) == 0)
        ++index;
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

}  // namespace

void __cpuid(int info[4], int function) {
    info[0] = info[1] = info[2] = info[3] = 0;
    if (function != 0)
        return;
    // Zero-filled, so a vendor shorter than 12 characters is padded with nulls; a longer one is
    // cut at 12. There is no terminating null.
    char vendor[12] = {};
    {
        auto& m = machine();
        std::lock_guard lock(m.mutex);
        std::memcpy(vendor, m.cpuVendor.data(), std::min<std::size_t>(12, m.cpuVendor.size()));
    }
    info[0] = 0x16;
    // CPUID function 0 returns the vendor in EBX, EDX, ECX order while info is ordered EAX, EBX,
    // ECX, EDX. "GenuineIntel" therefore puts "Genu" in info[1], "ineI" in info[3] and "ntel" in
    // info[2].
    std::memcpy(&info[1], vendor, 4);
    std::memcpy(&info[3], vendor + 4, 4);
    std::memcpy(&info[2], vendor + 8, 4);
}

ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask, BYTE condition) {
    for (int index = 0; index < 8; ++index)
        if ((typeMask >> index) & 1) {
            // Each type bit owns three bits of the mask, cleared first so that a second call
            // replaces a condition and does not mix with it. VER_MAJORVERSION is bit 1, so
            // VER_GREATER_EQUAL (3) is stored as 3 << 3, or 0x18.
            conditionMask &= ~(ULONGLONG{7} << (index * 3));
            conditionMask |= ULONGLONG{condition & 7u} << (index * 3);
        }
    return conditionMask;
}

BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW info, DWORD typeMask, ULONGLONG conditionMask) {
    if (info == nullptr || typeMask == 0 || conditionMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD major = 0;
    DWORD minor = 0;
    WORD servicePack = 0;
    DWORD build = 0;
    {
        auto& m = machine();
        std::lock_guard lock(m.mutex);
        major = m.major;
        minor = m.minor;
        servicePack = m.servicePackMajor;
        build = m.build;
    }
    // The version parts asked for, packed most significant first, compared under the
    // condition of the most significant one.
    constexpr DWORD kOrder[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR,
                                VER_SERVICEPACKMINOR};
    // The order must match kOrder, as both are indexed by k. The machine has no minor service
    // pack, so that part is 0.
    const ULONGLONG actualParts[] = {major, minor, servicePack, 0};
    const ULONGLONG wantedParts[] = {info->dwMajorVersion, info->dwMinorVersion,
                                     info->wServicePackMajor, info->wServicePackMinor};
    ULONGLONG actual = 0;
    ULONGLONG wanted = 0;
    BYTE condition = 0;
    for (int k = 0; k < 4; ++k) {
        if ((typeMask & kOrder[k]) == 0)
            continue;
        if (condition == 0)
            condition = conditionFor(conditionMask, kOrder[k]);
        // Sixteen bits per part let all four fit in 64. Packing makes a higher part outweigh the
        // lower ones: 6.1 against a wanted 5.2 compares 0x60001 with 0x50002 and is greater,
        // though minor 1 is below 2.
        actual = (actual << 16) | (actualParts[k] & 0xFFFF);
        wanted = (wanted << 16) | (wantedParts[k] & 0xFFFF);
    }
    // condition stays 0 when only the build or platform was asked for, and the packed comparison
    // then has no say.
    bool ok = condition == 0 || holds(condition, compareVersion(actual, wanted));
    // Build and platform are not packed with the rest: each is compared under its own condition,
    // and all the requested tests must hold.
    if (typeMask & VER_BUILDNUMBER)
        ok = ok && holds(conditionFor(conditionMask, VER_BUILDNUMBER),
                         compareVersion(build, info->dwBuildNumber));
    if (typeMask & VER_PLATFORMID)
        ok = ok && holds(conditionFor(conditionMask, VER_PLATFORMID),
                         compareVersion(VER_PLATFORM_WIN32_NT, info->dwPlatformId));
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

BOOL Beep(DWORD frequency, DWORD durationMs) {
    if (frequency < 37 || frequency > 32767) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        auto& m = machine();
        std::lock_guard lock(m.mutex);
        m.beeps.push_back({frequency, durationMs});
    }
    // Sleeps for the length of the tone, as the Windows call does. The record is already stored
    // and the mutex released, so other threads can read it meanwhile.
    Sleep(durationMs);
    return TRUE;
}

BOOL GetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    *status = m.power;
    return TRUE;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // malloc(0) may return null, which callers would take for lack of memory, so an empty request
    // gets one byte.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        auto& m = machine();
        std::lock_guard lock(m.mutex);
        ++m.comAllocations;
    }
    return memory;
}

// Null is ignored before the count is touched; each other pointer must come from CoTaskMemAlloc,
// or the count drifts.
void CoTaskMemFree(LPVOID memory) {
    if (memory == nullptr)
        return;
    std::free(memory);
    auto& m = machine();
    std::lock_guard lock(m.mutex);
    --m.comAllocations;
}

namespace {

std::wstring guidText(const GUID& g) {
    // The text is 38 characters with braces and hyphens, so 39 elements with the null.
    wchar_t text[40];
    std::swprintf(text, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return text;
}

}  // namespace

// The caller owns the result and releases it with CoTaskMemFree, which also balances
// comAllocations. When memory runs out, *text is set to null.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (text == nullptr)
        return E_INVALIDARG;
    const std::wstring formatted = guidText(clsid);
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((formatted.size() + 1) * sizeof(OLECHAR)));
    *text = out;
    if (out == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(out, formatted.c_str(), (formatted.size() + 1) * sizeof(OLECHAR));
    return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int units) {
    const std::wstring formatted = guidText(guid);
    // The returned length includes the null, so success gives 39 and a smaller buffer gives 0 with
    // nothing written.
    const int needed = static_cast<int>(formatted.size()) + 1;
    if (buffer == nullptr || units < needed)
        return 0;
    std::memcpy(buffer, formatted.c_str(), static_cast<std::size_t>(needed) * sizeof(OLECHAR));
    return needed;
}

namespace {

bool knownCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8;
}

// Copies count units into out (size units) or, with size 0, only reports count.
template <typename Unit>
int deliver(const std::basic_string<Unit>& text, Unit* out, int size) {
    const int count = static_cast<int>(text.size());
    if (size == 0)
        return count;
    if (out == nullptr || size < count) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.data(), text.size() * sizeof(Unit));
    return count;
}

}  // namespace

// A length of -1 means null-terminated and is the one negative value accepted. "abc" passed with
// -1 gives 4 because the null is converted too; passed with 3 it gives 3 and the output has no
// terminator. The three known code pages all go through the same conversion.
int WideCharToMultiByte(UINT codePage, DWORD, LPCWCH wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCCH, LPBOOL usedDefaultChar) {
    if (!knownCodePage(codePage) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
        narrowSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefaultChar != nullptr)
        *usedDefaultChar = FALSE;
    std::wstring units;
    if (wideLength == -1)
        units.assign(wide, std::wcslen(wide) + 1);  // the null travels with the text
    else
        units.assign(wide, static_cast<std::size_t>(wideLength));
    std::string text = platform::detail::narrow(units);
    return deliver(text, narrow, narrowSize);
}

// Mirrors WideCharToMultiByte: narrowLength counts bytes, while wideSize and the result count wide
// units.
int MultiByteToWideChar(UINT codePage, DWORD, LPCCH narrow, int narrowLength, LPWSTR wide,
                        int wideSize) {
    if (!knownCodePage(codePage) || narrow == nullptr || narrowLength == 0 || narrowLength < -1 ||
        wideSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string bytes;
    if (narrowLength == -1)
        bytes.assign(narrow, std::strlen(narrow) + 1);
    else
        bytes.assign(narrow, static_cast<std::size_t>(narrowLength));
    const std::wstring units = platform::detail::widen(bytes);
    return deliver(units, wide, wideSize);
}
