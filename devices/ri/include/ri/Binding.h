// What every component of an older reader takes from the reader at its Initialize: the reader,
// its transport and its critical section. Non-owning; valid while the reader lives.
#pragma once

#include "access/IUsbDevice.h"
#include "ci/IReaderDevice.h"
#include "ri/CUsbDevice.h"

namespace ri {

struct Binding {
    IReaderDevice* reader = nullptr;
    IUsbDevice* usb = nullptr;
    CriticalSection* lock = nullptr;

    // False (and nothing bound) when the reader, its transport or its lock is missing.
    bool bind(IReaderDevice* from) {
        IUsbDevice* u = from != nullptr ? from->GetUsbDevice() : nullptr;
        CriticalSection* l = u != nullptr ? CriticalSectionOf(u->GetCriticalSection()) : nullptr;
        if (l == nullptr) {
            *this = Binding{};
            return false;
        }
        // Written only when they change: bound again to the same reader, a running sensor
        // thread may be reading them.
        if (reader != from)
            reader = from;
        if (usb != u)
            usb = u;
        if (lock != l)
            lock = l;
        return true;
    }
    bool bound() const { return usb != nullptr && lock != nullptr; }
};

}  // namespace ri
