// Attached camera readers as the device library would list them: settable records and result.
#pragma once

#include <access/DeviceListApi.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace sim::devicelist {

// Installs itself as the device list's source for its lifetime (one at a time). Thread-safe.
class SimDeviceList final {
public:
    SimDeviceList();
    SimDeviceList(const SimDeviceList&) = delete;
    SimDeviceList& operator=(const SimDeviceList&) = delete;
    ~SimDeviceList();

    // One initialised record per serial number.
    void setSerials(const std::vector<std::uint32_t>& serials);
    void setRecords(std::vector<DeviceListRecord> records);
    // The result the list call gives (0 unless set), with whatever records are set.
    void setResult(int result);
    int calls() const;

    static DeviceListRecord recordWithSerial(std::uint32_t serial);

private:
    mutable std::mutex mutex_;  // guards every member below
    std::vector<DeviceListRecord> records_;
    int result_ = kDeviceListOk;
    int calls_ = 0;
};

}  // namespace sim::devicelist
