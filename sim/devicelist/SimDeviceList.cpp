// The simulated camera reader list.
#include "sim_devicelist/SimDeviceList.h"

namespace sim::devicelist {

SimDeviceList::SimDeviceList() {
    devices::access::setDevicesListSource([this](std::vector<DeviceListRecord>& records) {
        std::lock_guard lock(mutex_);
        ++calls_;
        records = records_;
        return result_;
    });
}

SimDeviceList::~SimDeviceList() {
    devices::access::setDevicesListSource(nullptr);
}

DeviceListRecord SimDeviceList::recordWithSerial(std::uint32_t serial) {
    DeviceListRecord record{};
    record.size = sizeof(DeviceListRecord);
    record.serialNumber = serial;
    return record;
}

void SimDeviceList::setSerials(const std::vector<std::uint32_t>& serials) {
    std::vector<DeviceListRecord> records;
    for (std::uint32_t serial : serials)
        records.push_back(recordWithSerial(serial));
    setRecords(std::move(records));
}

void SimDeviceList::setRecords(std::vector<DeviceListRecord> records) {
    std::lock_guard lock(mutex_);
    records_ = std::move(records);
}

void SimDeviceList::setResult(int result) {
    std::lock_guard lock(mutex_);
    result_ = result;
}

int SimDeviceList::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace sim::devicelist
