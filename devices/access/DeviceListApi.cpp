// The device list, standing in for the reader library's enumeration until that exists.
#include "access/DeviceListApi.h"

#include <mutex>

namespace {

struct Library {
    std::mutex mutex;  // the library lock; guards everything below
    std::vector<DeviceListRecord> records;
    devices::access::DevicesListSource source;
};

Library& library() {
    static Library l;
    return l;
}

}  // namespace

namespace devices::access {

void setDevicesListSource(DevicesListSource source) {
    Library& l = library();
    std::lock_guard lock(l.mutex);
    l.source = std::move(source);
}

}  // namespace devices::access

int GetDevicesListLocked(DeviceList* list) {
    Library& l = library();
    // The enumeration (here: the source) runs with the library lock held, as the real one does.
    std::lock_guard lock(l.mutex);
    l.records.clear();
    if (list == nullptr)
        return kDeviceListNoList;
    list->records = nullptr;
    list->count = 0;
    if (!l.source)
        return kDeviceListNoReader;
    const int result = l.source(l.records);
    if (!l.records.empty())
        list->records = l.records.data();
    list->count = static_cast<std::int32_t>(l.records.size());
    return result;
}
